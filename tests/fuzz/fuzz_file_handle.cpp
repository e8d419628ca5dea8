// Fuzz target: NFS file handles decoded by a kernel-level mount of devcluster, to an entry and to
// its parent. The input's first byte picks the handle the rest changes (a striped file's, a
// mirrored file's, a directory's, the root's, or none), whether NFSv4's longer handles are
// accepted and whether the owner fields may change too; the second the handle type; the third
// its length in words; the rest is XORed onto the picked handle. A handle may only name an entry
// or be refused: no read past its length, no crash, no leak of what a refused decode looked up.
// A handle of a metadata group the client does not know waits for it to appear as every request
// to an unknown owner does (up to the retry time, 1 s here), so owners change only now and then.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kernel/exportfs.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/fs/export.h"
#include "tests/fuzz/fuzz_mount_env.h"

namespace {

struct handle {
  u8 bytes[MAX_HANDLE_SZ] = {};
  int words = 0;
};

handle handle_of(struct dentry* d, struct dentry* parent) {
  handle h;
  int max = MAX_HANDLE_SZ / 4;
  const int type = exportfs_encode_inode_fh(d_inode(d), reinterpret_cast<struct fid*>(h.bytes), &max,
                                            parent ? d_inode(parent) : nullptr, 0);
  if (type != QELT_NFS_FH_TYPE) __builtin_trap();
  h.words = max;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 3 + MAX_HANDLE_SZ) return 0;
  fuzz_mount::env* e = fuzz_mount::the_env();
  struct super_block* sb = e->mnt->mnt_sb;
  static const handle bases[] = {handle_of(e->file, e->mnt->mnt_root), handle_of(e->mirror, e->mnt->mnt_root),
                                 handle_of(e->dir, e->mnt->mnt_root), handle_of(e->mnt->mnt_root, nullptr), handle{}};
  const handle& base = bases[(data[0] & 0x3f) % 5];
  const bool new_owner = (data[0] & 0x40) && (data[1] & 0x0f) == 0;
  static_cast<struct app*>(sb->s_fs_info)->conn.cfg->enable_nfsv4 = (data[0] & 0x80) != 0;
  const int type = data[1] < 0xe0 ? QELT_NFS_FH_TYPE : data[1];
  const int words = data[2] % (MAX_HANDLE_SZ / 4 + 1);

  // Exactly the handle's bytes, so that any read past its length is caught.
  std::unique_ptr<u8[]> fh(new u8[(size_t)words * 4]);
  memcpy(fh.get(), base.bytes, (size_t)words * 4);
  for (size_t i = 3; i < size && i - 3 < (size_t)words * 4; i++) fh[i - 3] ^= data[i];
  // The parent's owner (bytes 24-27) and the entry's (28-29) of the root's handle, a known group.
  for (size_t i = 24; !new_owner && i < 30 && i < (size_t)words * 4; i++) fh[i] = bases[3].bytes[i];
  struct fid* fid = reinterpret_cast<struct fid*>(fh.get());

  const struct export_operations* ops = sb->s_export_op;
  for (bool parent : {false, true}) {
    struct dentry* d = parent ? ops->fh_to_parent(sb, fid, words, type) : ops->fh_to_dentry(sb, fid, words, type);
    if (IS_ERR_OR_NULL(d)) continue;
    if (d_is_dir(d)) {
      struct dentry* up = ops->get_parent(d);
      if (!IS_ERR_OR_NULL(up)) dput(up);
    } else {
      char name[NAME_MAX + 1];
      ops->get_name(e->mnt->mnt_root, name, d);
    }
    dput(d);
  }
  return 0;
}

// The export operations of a kernel-level mount against devcluster: 32-byte handles of type 0xf3
// checked against byte vectors written from the handle's field table, handles decoded into
// dentries also for entries this client never looked up, the refusals of short, long and
// foreign handles, a removed entry, the parent and name searches, and the switch into
// NFS-export mode on the first export request (never on an encode).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/dcache.h"
#include "kernel/exportfs.h"
#include "kernel/namei.h"
#include "source/app/config/cfg.h"
#include "source/fs/export.h"
#include "tests/mount/qelt_mount_fixture.h"

namespace {

using qelt_test::owned_ei;

// The three numbers of an entry id text: the last 8 hex digits, the 4 before them, the rest.
struct id_parts {
  u32 first, middle, last;
};
id_parts parts_of(const std::string& eid) {
  if (eid == "qecf") return {0, 0, 0};
  const size_t n = eid.size();
  return {(u32)std::stoul(eid.substr(0, n - 12), nullptr, 16), (u32)std::stoul(eid.substr(n - 12, 4), nullptr, 16),
          (u32)std::stoul(eid.substr(n - 8), nullptr, 16)};
}

void put32(std::vector<u8>& b, size_t at, u32 v) {
  for (int i = 0; i < 4; i++) b[at + i] = (u8)(v >> (8 * i));
}

// A handle as its field table describes it.
std::vector<u8> handle_bytes(const std::string& peid, const std::string& eid, u32 parent_owner, u16 owner, u8 type,
                             u8 mirror) {
  std::vector<u8> b(32, 0);
  const id_parts p = parts_of(peid), e = parts_of(eid);
  put32(b, 0, p.first);
  put32(b, 4, p.last);
  put32(b, 8, e.first);
  put32(b, 12, e.last);
  put32(b, 16, p.middle);
  put32(b, 20, e.middle);
  put32(b, 24, parent_owner);
  b[28] = (u8)owner;
  b[29] = (u8)(owner >> 8);
  b[30] = type;
  b[31] = mirror;
  return b;
}

struct QeltExport : qelt_test::qelt_mount_test {
  const struct export_operations* ops = nullptr;

  void SetUp() override {
    boot_and_mount();
    if (HasFatalFailure()) return;
    ops = mnt->mnt_sb->s_export_op;
    ASSERT_EQ(ops, &qelt_export_ops);
    qelt_ops_export_module_load();
  }
  struct app* app() const {
    return app_of(mnt);
  }
  struct dentry* lookup(struct dentry* dir, const std::string& name) {
    struct dentry* d = lookup_one_len_unlocked(name.c_str(), dir, (int)name.size());
    EXPECT_FALSE(IS_ERR_OR_NULL(d));
    return d;
  }
  std::vector<u8> encode(struct inode* inode, struct inode* parent, int* type) {
    struct fid fid = {};
    int len = 8;
    *type = ops->encode_fh(inode, fid.raw, &len, parent);
    EXPECT_EQ(len, 8);
    const u8* raw = reinterpret_cast<const u8*>(fid.raw);
    return std::vector<u8>(raw, raw + 32);
  }
  struct dentry* decode(const std::vector<u8>& bytes, int words, int type, bool parent = false) {
    struct fid fid = {};
    memcpy(fid.raw, bytes.data(), bytes.size() < sizeof(fid.raw) ? bytes.size() : sizeof(fid.raw));
    return parent ? ops->fh_to_parent(mnt->mnt_sb, &fid, words, type)
                  : ops->fh_to_dentry(mnt->mnt_sb, &fid, words, type);
  }
  static std::string eid_of(struct dentry* d) { return QELT_I(d_inode(d))->entry_info.eid; }
};

TEST_F(QeltExport, HandlesCarryTheFieldsOfTheTableAndDecodeBack) {
  owned_ei dir, file;
  ASSERT_EQ(mkdir(root, "dir", &dir), 0u);
  ASSERT_EQ(mkfile(dir, "file", &file), 0u);
  struct dentry* droot = mnt->mnt_root;
  int type = 0;
  // The root: zeros for both ids, its group owner 1, a directory, mirrored.
  EXPECT_EQ(encode(d_inode(droot), nullptr, &type), handle_bytes("qecf", "qecf", 0, 1, 1, 1));
  EXPECT_EQ(type, 0xf3);
  struct dentry* d = lookup(droot, "dir");
  struct dentry* f = lookup(d, "file");
  // A file with its parent: the parent's owner in word 6.
  EXPECT_EQ(encode(d_inode(f), d_inode(d), &type), handle_bytes(dir.eid, file.eid, 1, 1, 2, 1));
  EXPECT_EQ(encode(d_inode(d), nullptr, &type), handle_bytes("qecf", dir.eid, 0, 1, 1, 1));
  // Room for fewer than 8 words: the length needed and 0xff.
  struct fid fid = {};
  int len = 7;
  EXPECT_EQ(ops->encode_fh(d_inode(f), fid.raw, &len, nullptr), 0xff);
  EXPECT_EQ(len, 8);
  const unsigned long file_ino = d_inode(f)->i_ino;
  dput(f);
  dput(d);

  // Encodes switch nothing.
  EXPECT_FALSE(app()->nfs_export);
  // The root's handle finds the root inode.
  struct dentry* r = decode(handle_bytes("qecf", "qecf", 0, 1, 1, 1), 8, 0xf3);
  ASSERT_FALSE(IS_ERR_OR_NULL(r));
  EXPECT_EQ(d_inode(r)->i_ino, 2ul);
  dput(r);
  // A hand-made handle of the file decodes to its inode.
  struct dentry* got = decode(handle_bytes(dir.eid, file.eid, 1, 1, 2, 1), 8, 0xf3);
  ASSERT_FALSE(IS_ERR_OR_NULL(got));
  EXPECT_EQ(d_inode(got)->i_ino, file_ino);
  EXPECT_TRUE(S_ISREG(d_inode(got)->i_mode));
  dput(got);
  // The parent half of a handle gives the directory.
  struct dentry* par = decode(handle_bytes(dir.eid, file.eid, 1, 1, 2, 1), 8, 0xf3, true);
  ASSERT_FALSE(IS_ERR_OR_NULL(par));
  EXPECT_EQ(eid_of(par), dir.eid);
  EXPECT_TRUE(S_ISDIR(d_inode(par)->i_mode));
  dput(par);
}

TEST_F(QeltExport, EntriesNeverLookedUpAreStatedAtTheirOwner) {
  owned_ei a, b, f;
  ASSERT_EQ(mkdir(root, "a", &a), 0u);
  ASSERT_EQ(mkdir(a, "b", &b), 0u);
  ASSERT_EQ(mkfile(b, "f", &f), 0u);
  // Nothing of a, b or f is in the inode cache: the handle alone brings them.
  struct dentry* fd = decode(handle_bytes(b.eid, f.eid, 1, 1, 2, 1), 8, 0xf3);
  ASSERT_FALSE(IS_ERR_OR_NULL(fd)) << log_text();
  struct qelt_inode* qi = QELT_I(d_inode(fd));
  EXPECT_EQ(std::string(qi->entry_info.eid), f.eid);
  EXPECT_EQ(std::string(qi->entry_info.peid), b.eid);
  EXPECT_EQ(std::string(qi->entry_info.name), "<nfs_fh>");
  EXPECT_TRUE(S_ISREG(d_inode(fd)->i_mode));
  // Its name, found by listing the parent, and the parent of a directory from its entry info.
  struct dentry* bd = decode(handle_bytes(a.eid, b.eid, 1, 1, 1, 1), 8, 0xf3);
  ASSERT_FALSE(IS_ERR_OR_NULL(bd));
  char name[256] = "";
  EXPECT_EQ(ops->get_name(bd, name, fd), 0);
  EXPECT_STREQ(name, "f");
  struct dentry* ad = ops->get_parent(bd);
  ASSERT_FALSE(IS_ERR_OR_NULL(ad)) << log_text();
  EXPECT_EQ(eid_of(ad), a.eid);
  EXPECT_TRUE(S_ISDIR(d_inode(ad)->i_mode));
  // The root has no parent to ask for.
  EXPECT_EQ(PTR_ERR(ops->get_parent(mnt->mnt_root)), -EINVAL);
  // Another client moves the file away: two listings of b find no name for it.
  ASSERT_EQ(rename(b, "f", a, "moved"), 0u);
  EXPECT_EQ(ops->get_name(bd, name, fd), -ENOENT);
  EXPECT_EQ(ops->get_name(fd, name, bd), -ENOTDIR);
  dput(ad);
  dput(bd);
  dput(fd);
  // A removed entry is not found.
  owned_ei gone;
  ASSERT_EQ(mkfile(a, "gone", &gone), 0u);
  ASSERT_EQ(unlink(a, "gone"), 0u);
  EXPECT_EQ(PTR_ERR(decode(handle_bytes(a.eid, gone.eid, 1, 1, 2, 1), 8, 0xf3)), -ENOENT);
}

TEST_F(QeltExport, ShortLongAndForeignHandlesAreRefused) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  std::vector<u8> h = handle_bytes("qecf", f.eid, 1, 1, 2, 1);
  h.resize(96, 0);
  EXPECT_EQ(decode(h, 7, 0xf3), nullptr);  // 28 bytes
  EXPECT_EQ(decode(h, 9, 0xf3), nullptr);  // 36 bytes
  EXPECT_EQ(decode(h, 8, 0xf2), nullptr);
  EXPECT_EQ(decode(h, 8, 0xf2, true), nullptr);
  EXPECT_EQ(decode(h, 7, 0xf3, true), nullptr);
  EXPECT_FALSE(app()->nfs_export);
  // With enable_nfsv4 handles of up to 96 bytes are taken.
  app()->conn.cfg->enable_nfsv4 = true;
  struct dentry* d = decode(h, 24, 0xf3);
  ASSERT_FALSE(IS_ERR_OR_NULL(d));
  dput(d);
  EXPECT_EQ(decode(h, 25, 0xf3), nullptr);
  app()->conn.cfg->enable_nfsv4 = false;
}

TEST_F(QeltExport, TheFirstExportRequestSwitchesItsMountAndNoOther) {
  struct vfsmount* second = mount("qelt:/", options());
  ASSERT_NE(second, nullptr);
  struct app* a = app();
  WRITE_ONCE(a->ro_open, true);
  WRITE_ONCE(a->remote_fsync, true);
  int type;
  encode(d_inode(mnt->mnt_root), nullptr, &type);
  EXPECT_FALSE(a->nfs_export);
  EXPECT_TRUE(a->ro_open);
  struct dentry* r = decode(handle_bytes("qecf", "qecf", 0, 1, 1, 1), 8, 0xf3);
  ASSERT_FALSE(IS_ERR_OR_NULL(r));
  dput(r);
  EXPECT_TRUE(a->nfs_export);
  EXPECT_FALSE(a->ro_open);
  EXPECT_FALSE(a->remote_fsync);
  EXPECT_EQ(a->cache_page_valid_ms, 10000u);
  EXPECT_GE(a->cache_dir_valid_ms, 2000u);
  EXPECT_GE(a->cache_inode_valid_ms, 1000u);
  EXPECT_GE(a->defer_close_interval_ms, 1000u);
  EXPECT_EQ(mnt->mnt_sb->s_dev, (dev_t)0x013463BA);
  EXPECT_TRUE(a->conn.cfg->refresh_when_get_attr);
  // A second mount asked later keeps its settings.
  struct fid fid = {};
  memcpy(fid.raw, handle_bytes("qecf", "qecf", 0, 1, 1, 1).data(), 32);
  struct dentry* r2 = second->mnt_sb->s_export_op->fh_to_dentry(second->mnt_sb, &fid, 8, 0xf3);
  ASSERT_FALSE(IS_ERR_OR_NULL(r2));
  dput(r2);
  EXPECT_FALSE(app_of(second)->nfs_export);
  EXPECT_NE(second->mnt_sb->s_dev, (dev_t)0x013463BA);
  kern_unmount(second);
}

}  // namespace

// Requests on open directories, listings in readdir's form among them, and the file system's
// statfs.
#include <fcntl.h>

#include <memory>
#include <string>

#include "host/lib/vfs_bridge_internal.h"
#include "host/lib/vfs_statfs.h"
#include "kernel/fs.h"

namespace vfs_bridge_internal {

void b_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct dentry* d = node_dentry(m, ino);
  if (!d) return reply_err(req, -ESTALE);
  struct file* f = open_dentry(m, d, O_RDONLY | O_DIRECTORY, false);
  dput(d);
  if (IS_ERR(f)) return reply_err(req, PTR_ERR(f));
  fi->fh = (uintptr_t)f;
  file_track(m, f);
  if (fuse_reply_open(req, fi) != 0) file_put(m, f);
}

namespace {

// Entries of one readdir reply. FUSE gives each entry the offset of the one after it, the VFS
// the position of the entry itself, so an entry is written once the next position is known.
struct bridge_dir_ctx {
  struct dir_context ctx;
  fuse_req_t req;
  std::unique_ptr<char[]> buf;
  size_t size = 0;
  size_t used = 0;
  bool have_pending = false;
  std::string pending_name;
  size_t pending_need = 0;  // its room in the reply
  struct stat pending_st = {};
};

bool put_pending(bridge_dir_ctx* b, loff_t next) {
  if (b->used + b->pending_need > b->size) return false;
  fuse_add_direntry(b->req, b->buf.get() + b->used, b->size - b->used, b->pending_name.c_str(), &b->pending_st, next);
  b->used += b->pending_need;
  b->have_pending = false;
  return true;
}

bool bridge_filldir(struct dir_context* ctx, const char* name, int namelen, loff_t offset, u64 ino,
                    unsigned int d_type) {
  bridge_dir_ctx* b = (bridge_dir_ctx*)ctx;
  if (b->have_pending && !put_pending(b, offset)) return false;
  b->pending_name.assign(name, (size_t)namelen);
  b->pending_need = fuse_add_direntry(b->req, nullptr, 0, b->pending_name.c_str(), nullptr, 0);
  // Only the number and the type go into a readdir entry.
  b->pending_st.st_ino = ino;
  b->pending_st.st_mode = (mode_t)(d_type << 12);
  b->have_pending = true;
  // One entry is kept back until the next position is known; stop when it could not fit.
  return b->used + b->pending_need <= b->size;
}

}  // namespace

void b_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  request_scope rs(req);
  struct file* f = file_of(fi);
  bridge_dir_ctx b{};
  b.ctx.actor = bridge_filldir;
  b.req = req;
  // Filled entry by entry; only the part written is sent.
  b.buf.reset(new char[size]);
  b.size = size;
  mutex_lock(&f->f_pos_lock);
  int err = 0;
  if (off != f->f_pos) {
    loff_t r = f->f_op->llseek ? f->f_op->llseek(f, off, SEEK_SET) : (f->f_pos = off);
    if (r < 0) err = (int)r;
  }
  if (!err) err = iterate_dir(f, &b.ctx);
  // The entry held back ends where the listing stopped.
  if (!err && b.have_pending && put_pending(&b, b.ctx.pos)) f->f_pos = b.ctx.pos;
  mutex_unlock(&f->f_pos_lock);
  if (err && b.used == 0) return reply_err(req, err);
  fuse_reply_buf(req, b.buf.get(), b.used);
}

void b_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  request_scope rs(req);
  file_put(mount_of(req), file_of(fi));
  reply_err(req, 0);
}

void b_statfs(fuse_req_t req, fuse_ino_t ino) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct dentry* d = node_dentry(m, ino);
  if (!d) d = dget(m->mnt->mnt_root);
  struct qelt_vfs_statfs ks = {};
  int err = qelt_vfs_statfs_of(m->mnt, d, &ks);
  dput(d);
  if (err) return reply_err(req, err);
  struct statvfs sv = {};
  sv.f_bsize = ks.bsize;
  sv.f_frsize = ks.frsize;
  sv.f_blocks = ks.blocks;
  sv.f_bfree = ks.bfree;
  sv.f_bavail = ks.bavail;
  sv.f_files = ks.files;
  sv.f_ffree = ks.ffree;
  sv.f_favail = ks.ffree;
  sv.f_namemax = ks.namelen;
  fuse_reply_statfs(req, &sv);
}

void b_fsyncdir(fuse_req_t req, fuse_ino_t, int datasync, struct fuse_file_info* fi) {
  request_scope rs(req);
  reply_err(req, vfs_fsync(file_of(fi), datasync));
}

}  // namespace vfs_bridge_internal

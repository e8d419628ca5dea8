// Requests for extended attributes and for locks (POSIX locks and flock), as the kernel's VFS
// would make them of fcntl's, flock's and the xattr calls' arguments.
#include <fcntl.h>
#include <sys/file.h>

#include <vector>

#include "host/lib/vfs_bridge_internal.h"
#include "kernel/filelock.h"
#include "kernel/fs.h"
#include "kernel/xattr.h"

namespace vfs_bridge_internal {

namespace {

// A lock of the request as the kernel's VFS builds it from fcntl's struct flock. The kernel
// sends an unlock without the process id; the lock's process is the caller's then.
void posix_lock_of(fuse_req_t req, struct file_lock* fl, struct file* f, const struct fuse_file_info* fi,
                   const struct flock* lock) {
  locks_init_lock(fl);
  fl->fl_flags = FL_POSIX;
  fl->fl_owner = (fl_owner_t)(uintptr_t)fi->lock_owner;
  fl->fl_pid = (unsigned int)(lock->l_pid > 0 ? lock->l_pid : caller_tgid(req));
  fl->fl_file = f;
  fl->fl_type = (unsigned char)lock->l_type;
  fl->fl_start = lock->l_start;
  fl->fl_end = lock->l_len == 0 ? OFFSET_MAX : lock->l_start + lock->l_len - 1;
}

}  // namespace

void b_getlk(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi, struct flock* lock) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  struct file_lock fl;
  posix_lock_of(req, &fl, f, fi, lock);
  int err = vfs_test_lock(f, &fl);
  if (err) return reply_err(req, err);
  struct flock out = *lock;
  out.l_type = fl.fl_type;
  if (fl.fl_type != F_UNLCK) {
    out.l_start = fl.fl_start;
    out.l_len = fl.fl_end == OFFSET_MAX ? 0 : fl.fl_end - fl.fl_start + 1;
    out.l_pid = (pid_t)fl.fl_pid;
  }
  fuse_reply_lock(req, &out);
}

namespace {

// A lock that may wait: the file system's lock call, or the kernel's table when it has none.
int set_lock(struct file* f, struct file_lock* fl, bool sleep, bool is_flock) {
  if (sleep) fl->fl_flags |= FL_SLEEP;
  int (*op)(struct file*, int, struct file_lock*) = is_flock ? f->f_op->flock : f->f_op->lock;
  if (op) return op(f, sleep ? F_SETLKW : F_SETLK, fl);
  return locks_lock_file_wait(f, fl);
}

}  // namespace

void b_setlk(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi, struct flock* lock, int sleep) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  struct file_lock fl;
  posix_lock_of(req, &fl, f, fi, lock);
  if (fl.fl_type == F_UNLCK) mapped_writes_in(mount_of(req), file_inode(f));
  const int err = set_lock(f, &fl, sleep != 0, false);
  invals_sent_now(mount_of(req));
  attrs_follow(mount_of(req), file_inode(f));
  reply_err(req, err);
}

void b_flock(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi, int op) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  struct file_lock fl;
  locks_init_lock(&fl);
  fl.fl_flags = FL_FLOCK;
  fl.fl_owner = (fl_owner_t)f;
  fl.fl_pid = (unsigned int)fuse_req_ctx(req)->pid;
  fl.fl_file = f;
  fl.fl_start = 0;
  fl.fl_end = OFFSET_MAX;
  switch (op & ~LOCK_NB) {
    case LOCK_SH:
      fl.fl_type = F_RDLCK;
      break;
    case LOCK_EX:
      fl.fl_type = F_WRLCK;
      break;
    case LOCK_UN:
      fl.fl_type = F_UNLCK;
      break;
    default:
      return reply_err(req, -EINVAL);
  }
  if (fl.fl_type == F_UNLCK) mapped_writes_in(mount_of(req), file_inode(f));
  const int err = set_lock(f, &fl, !(op & LOCK_NB) && fl.fl_type != F_UNLCK, true);
  invals_sent_now(mount_of(req));
  attrs_follow(mount_of(req), file_inode(f));
  reply_err(req, err);
}

namespace {

// getxattr and listxattr: size 0 asks for the length, otherwise the bytes are sent.
template <typename F>
void reply_xattr(fuse_req_t req, fuse_ino_t ino, size_t size, F get) {
  struct dentry* d = node_dentry(mount_of(req), ino);
  if (!d) return reply_err(req, -ESTALE);
  std::vector<char> buf(size);
  ssize_t n = is_bad_inode(d_inode(d)) ? -EIO : get(d, size ? buf.data() : nullptr, size);
  dput(d);
  if (n < 0) return reply_err(req, n);
  if (size == 0) return (void)fuse_reply_xattr(req, (size_t)n);
  fuse_reply_buf(req, buf.data(), (size_t)n);
}

}  // namespace

void b_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  request_scope rs(req);
  // A mount without extended attributes answers every name alike, as the kernel's own VFS does
  // without asking the file system: told so once, the host kernel answers EOPNOTSUPP itself from
  // then on (ls -l asks for every file it lists).
  if (!mount_of(req)->mnt->mnt_sb->s_xattr) return reply_err(req, -ENOSYS);
  reply_xattr(req, ino, size,
              [&](struct dentry* d, char* buf, size_t len) { return vfs_getxattr(&nop_mnt_idmap, d, name, buf, len); });
}

void b_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  request_scope rs(req);
  reply_xattr(req, ino, size, [](struct dentry* d, char* buf, size_t len) { return vfs_listxattr(d, buf, len); });
}

void b_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  request_scope rs(req);
  struct dentry* d = node_dentry(mount_of(req), ino);
  if (!d) return reply_err(req, -ESTALE);
  int err = is_bad_inode(d_inode(d)) ? -EIO : vfs_setxattr(&nop_mnt_idmap, d, name, value, size, flags);
  attrs_follow(mount_of(req), d_inode(d));
  dput(d);
  reply_err(req, err);
}

void b_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  request_scope rs(req);
  struct dentry* d = node_dentry(mount_of(req), ino);
  if (!d) return reply_err(req, -ESTALE);
  int err = is_bad_inode(d_inode(d)) ? -EIO : vfs_removexattr(&nop_mnt_idmap, d, name);
  attrs_follow(mount_of(req), d_inode(d));
  dput(d);
  reply_err(req, err);
}

}  // namespace vfs_bridge_internal

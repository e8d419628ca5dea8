// Requests on open files: open and create, reads and writes (also from a pipe), flush, release,
// fsync, seeks and ioctls.
#include <fcntl.h>
#include <sys/uio.h>

#include <memory>
#include <string>

#include "host/lib/vfs_bridge_internal.h"
#include "kernel/dcache.h"
#include "kernel/filelock.h"
#include "kernel/fs.h"
#include "kernel/host/user_window.h"
#include "kernel/namei.h"
#include "kernel/uio.h"

namespace vfs_bridge_internal {

// Opens the dentry as the kernel's open would (do_open). Stores through the kernel's shared
// mappings, written back after the servers' cut, would bring the old bytes back: before a
// truncating open they reach the file system, and the cut removes them.
struct file* open_dentry(struct qelt_vfs_mount* m, struct dentry* d, int flags, bool created) {
  struct inode* inode = d_inode(d);
  if ((flags & O_TRUNC) && !created && !is_bad_inode(inode) && S_ISREG(inode->i_mode)) mapped_writes_in(m, inode);
  struct path path = {m->mnt, d};
  return do_open(&path, flags, created);
}

void b_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  struct dentry* d = node_dentry(m, ino);
  if (!d) return reply_err(req, -ESTALE);
  struct file* f = open_dentry(m, d, fi->flags, false);
  // The file the kernel found by its name went at the servers since (the name was replaced by a
  // rename): the file the name holds now is opened in its place, as a local open of the name
  // would have found one of the two. An ESTALE instead has the kernel walk the name once more,
  // and that walk meets the same race again when the name is replaced every few milliseconds.
  struct inode* found = d_inode(d);
  for (int again = 0; IS_ERR(f) && PTR_ERR(f) == -ENOENT && S_ISREG(d_inode(d)->i_mode) && again < 3; again++) {
    struct dentry* now = name_now(m, d);
    if (!now) break;
    dput(d);
    d = now;
    f = open_dentry(m, d, fi->flags, false);
  }
  if (IS_ERR(f)) f = ERR_PTR<struct file>(stale_if_gone(m, d, (int)PTR_ERR(f)));
  const bool replaced = !IS_ERR(f) && file_inode(f) != found;
  dput(d);
  if (IS_ERR(f)) return reply_err(req, PTR_ERR(f));
  // What the kernel keeps of its node is the gone file's: it asks again, and its requests on the
  // descriptor name the file opened (b_getattr answers by the descriptor).
  if (replaced) inval_attrs_now(m, found);
  // The kernel walks the path again on ESTALE, asking for the entry, which brings it the size
  // this open found; it then opens anew. A truncating open sets the kernel's size itself.
  if (!(fi->flags & O_TRUNC) && S_ISREG(file_inode(f)->i_mode) &&
      open_sees_closes(m, file_inode(f), (fi->flags & O_ACCMODE) != O_WRONLY)) {
    fput(f);
    return reply_err(req, -ESTALE);
  }
  fi->fh = (uintptr_t)f;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  file_track(m, f);
  invals_sent_now(m);
  attrs_follow(m, file_inode(f));
  if (fuse_reply_open(req, fi) != 0) file_put(m, f);
}

void b_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
  request_scope rs(req);
  struct qelt_vfs_mount* m = mount_of(req);
  bool created = false;
  struct file* f = nullptr;
  int err;
  // The kernel checks an open of the name only when it finds it there; a name taken since is
  // checked here (lookup_open), and its truncation waits for those checks.
  auto create = [&](struct inode*, struct dentry* d) {
    struct path dir = {m->mnt, d->d_parent};
    return lookup_open(&dir, d, fi->flags, (umode_t)mode, &f, &created);
  };
  struct dentry* d = with_child(m, parent, name, &err, create);
  // The file system found the name taken by a file it did not know of and dropped its entry:
  // looked up afresh, the file is opened as an existing one.
  if (err == -ESTALE && !d) d = with_child(m, parent, name, &err, create);
  if (!err && !f) {
    f = open_dentry(m, d, fi->flags, created);
    if (IS_ERR(f)) err = (int)PTR_ERR(f), f = nullptr;
  }
  if (err) {
    if (d) dput(d);
    // The name was taken after all (its entry dropped): the kernel, which may keep it as absent,
    // walks to it again on ESTALE and finds it, instead of keeping a name that failed to open.
    return reply_err(req, t_names_dropped ? -ESTALE : err);
  }
  fi->fh = (uintptr_t)f;
  fi->direct_io = 1;
  reply_entry(req, d, fi);
}

namespace {

// A buffer of this worker of at least size bytes, kept for its next requests: a fresh, zeroed
// one per request cost more than a read.
char* worker_buffer(size_t size) {
  static thread_local std::unique_ptr<char[]> buf;
  static thread_local size_t cap = 0;
  if (cap < size) {
    buf.reset(new char[size]);
    cap = size;
  }
  return buf.get();
}

}  // namespace

void b_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  if (!f->f_op->read_iter) return reply_err(req, -EINVAL);
  // On a ring entry, straight into the buffer the kernel copies the reply from.
  char* buf = fuse_ring_reply_buffer(size);
  if (!buf) buf = worker_buffer(size);
  struct kvec kv = {buf, size};
  struct iov_iter iter;
  iov_iter_kvec(&iter, ITER_DEST, &kv, 1, size);
  struct kiocb kio;
  init_sync_kiocb(&kio, f);
  kio.ki_pos = off;
  ssize_t n = f->f_op->read_iter(&kio, &iter);
  if (n < 0) return reply_err(req, n);
  fuse_reply_buf(req, buf, (size_t)n);
}

namespace {

// The kernel grows its own size to the end of a write that it sent at off; the size it keeps
// then is one this open of the file system's found, not one that is behind. The file's times
// move with the write. A caller's write (not a mapping's write-back) has the kernel drop the size
// and times it kept.
void reply_written(fuse_req_t req, struct fuse_file_info* fi, off_t off, ssize_t n) {
  if (n < 0) return reply_err(req, n);
  if (n > 0) size_written(mount_of(req), file_inode(file_of(fi)), (int64_t)off + n, !fi->writepage);
  fuse_reply_write(req, (size_t)n);
}

}  // namespace

void b_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, struct fuse_file_info* fi) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  if (!f->f_op->write_iter) return reply_err(req, -EINVAL);
  struct kvec kv = {(void*)data, size};
  struct iov_iter iter;
  iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, size);
  struct kiocb kio;
  init_sync_kiocb(&kio, f);
  kio.ki_pos = off;
  kio.ki_flags |= IOCB_WRITE;
  reply_written(req, fi, off, f->f_op->write_iter(&kio, &iter));
}

// A write whose bytes the kernel handed over in a pipe: the file system gets them as a pipe
// iterator and sends them on by splice; one that wants them as memory has them read into a
// buffer of this thread. Whatever it leaves in the pipe is taken out before the next request.
void b_write_buf(fuse_req_t req, fuse_ino_t ino, struct fuse_bufvec* bufv, off_t off, struct fuse_file_info* fi) {
  const struct fuse_buf& b = bufv->buf[bufv->idx];
  const size_t size = fuse_buf_size(bufv);
  if (bufv->count - bufv->idx == 1 && !(b.flags & FUSE_BUF_IS_FD) && bufv->off == 0)
    return b_write(req, ino, static_cast<const char*>(b.mem), size, off, fi);
  char* buf = worker_buffer(size);
  if (bufv->count - bufv->idx != 1 || (b.flags & FUSE_BUF_FD_SEEK) || bufv->off) {
    struct fuse_bufvec dst = FUSE_BUFVEC_INIT(size);
    dst.buf[0].mem = buf;
    const ssize_t got = fuse_buf_copy(&dst, bufv, (enum fuse_buf_copy_flags)0);
    if (got < 0) return reply_err(req, (int)got);
    return b_write(req, ino, buf, (size_t)got, off, fi);
  }
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  struct iov_pipe p;
  iov_pipe_init(&p, b.fd, size, buf);
  struct iov_iter iter;
  iov_iter_pipe(&iter, &p, size);
  struct kiocb kio;
  init_sync_kiocb(&kio, f);
  kio.ki_pos = off;
  kio.ki_flags |= IOCB_WRITE;
  const ssize_t n = f->f_op->write_iter ? f->f_op->write_iter(&kio, &iter) : -EINVAL;
  iov_pipe_finish(&p);
  bufv->idx = bufv->count;  // the pipe is empty: libfuse keeps it for the next request
  bufv->off = 0;
  reply_written(req, fi, off, n);
}

void b_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  struct qelt_vfs_mount* m = mount_of(req);
  struct file* f = file_of(fi);
  // A close lets go of the closing process's POSIX locks on the file (the kernel sends no
  // unlock); with the file system's own locks its release cancels them for that process too.
  const bool locks = (file_inode(f)->i_sb->s_iflags & SB_I_FS_LOCKS) || locks_inode_has_locks(file_inode(f));
  const pid_t tgid = locks ? caller_tgid(req) : fuse_req_ctx(req)->pid;
  file_set_flusher(m, f, tgid);
  request_scope rs(req, false, locks ? tgid : 0);
  const int err = filp_flush(f, (fl_owner_t)(uintptr_t)fi->lock_owner);
  attrs_follow(m, file_inode(f));
  reply_err(req, err);
}

void b_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  struct qelt_vfs_mount* m = mount_of(req);
  request_scope rs(req, false, file_flusher(m, file_of(fi)));
  struct inode* inode = igrab(file_inode(file_of(fi)));
  file_put(m, file_of(fi));
  attrs_follow(m, inode);
  if (inode) iput(inode);
  reply_err(req, 0);
}

void b_fsync(fuse_req_t req, fuse_ino_t, int datasync, struct fuse_file_info* fi) {
  request_scope rs(req, false);
  const int err = vfs_fsync(file_of(fi), datasync);
  attrs_follow(mount_of(req), file_inode(file_of(fi)));
  reply_err(req, err);
}

void b_lseek(fuse_req_t req, fuse_ino_t, off_t off, int whence, struct fuse_file_info* fi) {
  request_scope rs(req, false);
  struct file* f = file_of(fi);
  loff_t r = f->f_op->llseek ? f->f_op->llseek(f, off, whence) : -ESPIPE;
  if (r < 0) return reply_err(req, r);
  fuse_reply_lseek(req, r);
}

// The kernel sends restricted ioctls only: the argument's bytes, as many as its _IOC size names,
// come with the request and go back with the answer; the file system reaches them through
// copy_from_user and copy_to_user at the caller's address.
void b_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, struct fuse_file_info* fi, unsigned flags,
             const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
  request_scope rs(req);
  if (flags & FUSE_IOCTL_UNRESTRICTED) return reply_err(req, -ENOSYS);
  struct file* f = file_of(fi);
  if (!f->f_op->unlocked_ioctl) return reply_err(req, -ENOTTY);
  // The bytes go back whole: those the file system leaves alone keep what the caller had there.
  std::vector<char> out(out_bufsz);
  const pid_t caller = fuse_req_ctx(req)->pid;
  if (out_bufsz) {
    const size_t have = in_bufsz < out_bufsz ? in_bufsz : out_bufsz;
    if (have) memcpy(out.data(), in_buf, have);
    struct iovec local = {out.data() + have, out_bufsz - have};
    struct iovec remote = {(char*)arg + have, out_bufsz - have};
    if (have < out_bufsz && caller > 0) process_vm_readv(caller, &local, 1, &remote, 1, 0);
  }
  struct kuser_window w = {(unsigned long)(uintptr_t)arg,    in_buf, in_bufsz, out.data(), out_bufsz,
                           (flags & FUSE_IOCTL_COMPAT) != 0, caller};
  kuser_window_begin(&w);
  // A 32-bit caller reaches the compat entry, as in the kernel.
  const bool compat = (flags & FUSE_IOCTL_COMPAT) && f->f_op->compat_ioctl;
  long r = (compat ? f->f_op->compat_ioctl : f->f_op->unlocked_ioctl)(f, cmd, (unsigned long)(uintptr_t)arg);
  kuser_window_end();
  if (r < 0) return reply_err(req, r);
  // An ioctl may change a directory behind the kernel's back (a file made in it): the attributes
  // the kernel keeps of it go.
  struct inode* inode = file_inode(f);
  if (S_ISDIR(inode->i_mode))
    queue_inval(inode->i_sb, inode, nullptr, 0, -1, 0);
  else
    attrs_follow(mount_of(req), inode);
  // A name it made: the kernel drops the entry it kept for it (absent) before the caller goes on.
  // The kernel holds no lock of the directory for an ioctl.
  if (t_names_dropped) invals_sent_now(mount_of(req));
  fuse_reply_ioctl(req, (int)r, out_bufsz ? out.data() : nullptr, out_bufsz);
}

}  // namespace vfs_bridge_internal

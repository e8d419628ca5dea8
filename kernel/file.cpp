// Open files: their making and release, seeks, write limits, directory listing and the
// iterator read and write calls.
#include <csignal>

#include "kernel/dcache.h"
#include "kernel/filelock.h"
#include "kernel/fs.h"
#include "kernel/resource.h"
#include "kernel/uio.h"

namespace {

// The inode whose size and limits bound the file's data. It is the host of the file's mapping when
// there is one, which need not be the inode that was opened.
struct inode* mapping_host(const struct file* file) {
  return file->f_mapping && file->f_mapping->host ? file->f_mapping->host : file->f_inode;
}

// Turns the access mode into FMODE bits, which the read and write calls test later. An access mode
// that is none of the three gives neither bit.
fmode_t open_fmode(int flags) {
  fmode_t m = 0;
  int acc = flags & O_ACCMODE;
  if (acc == O_RDONLY || acc == O_RDWR) m |= FMODE_READ;
  if (acc == O_WRONLY || acc == O_RDWR) m |= FMODE_WRITE;
  return m;
}

// Shared tail of dentry_open and finish_open. On failure it takes back its own write count and
// leaves FMODE_OPENED clear; the file and its dentry reference stay with the caller.
int do_dentry_open(struct file* f, struct inode* inode, int (*open)(struct inode*, struct file*)) {
  f->f_inode = inode;
  f->f_mapping = inode->i_mapping;
  // The error cursor is taken at open, so that this file is later measured against writeback
  // errors from its own lifetime.
  f->f_wb_err = filemap_sample_wb_err(f->f_mapping);
  // Set before the open call runs, so that an open function can still clear what its file cannot
  // do.
  f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
  f->f_op = inode->i_fop;
  if (!f->f_op) return -ENODEV;
  bool writer = (f->f_mode & FMODE_WRITE) && S_ISREG(inode->i_mode);
  if (writer) atomic_inc(&inode->i_writecount);
  if (!open) open = f->f_op->open;
  if (open) {
    int error = open(inode, f);
    if (error) {
      if (writer) atomic_dec(&inode->i_writecount);
      return error;
    }
  }
  // From here on fput has an open to undo: without this bit it skips the lock removal, release and
  // the write count.
  f->f_mode |= FMODE_OPENED;
  file_ra_state_init(&f->f_ra, f->f_mapping);
  // These flags matter just to the act of opening; f_flags keeps the lasting ones.
  f->f_flags &= ~(unsigned int)(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  return 0;
}

void file_free(struct file* file) {
  dput(file->f_path.dentry);
  delete file;
}

}  // namespace

// Returns a file with one reference and no inode, dentry or operations yet. The f_hostfd of -1
// matters: fput takes a value of 0 or more without a dentry for a host file.
struct file* alloc_empty_file(int flags, const struct cred*) {
  struct file* f = new file{};
  spin_lock_init(&f->f_lock);
  mutex_init(&f->f_pos_lock);
  atomic_long_set(&f->f_count, 1);
  f->f_flags = (unsigned int)flags;
  f->f_mode = open_fmode(flags);
  f->f_hostfd = -1;
  return f;
}

struct file* dentry_open(const struct path* path, int flags, const struct cred* cred) {
  struct inode* inode = d_inode(path->dentry);
  if (!inode) return ERR_PTR<struct file>(-ENOENT);
  struct file* f = alloc_empty_file(flags, cred);
  f->f_path = *path;
  path_get(path);
  int error = do_dentry_open(f, inode, nullptr);
  if (error) {
    // Freed directly instead of through fput: do_dentry_open has undone its part, so just the
    // dentry reference and the memory are left.
    file_free(f);
    return ERR_PTR<struct file>(error);
  }
  return f;
}

// Opens file on dentry, taking a reference of its own when that dentry replaces the one in the
// file; the caller keeps its reference. A null open falls back to the inode's own open operation.
int finish_open(struct file* file, struct dentry* dentry, int (*open)(struct inode*, struct file*)) {
  if (file->f_path.dentry != dentry) {
    dput(file->f_path.dentry);
    file->f_path.dentry = dget(dentry);
  }
  return do_dentry_open(file, d_inode(dentry), open);
}

int finish_no_open(struct file* file, struct dentry* dentry) {
  // The caller opens afresh on file->f_path.dentry; a dentry passed here replaces the one it
  // looked up (its reference moves into the file).
  if (dentry) {
    dput(file->f_path.dentry);
    file->f_path.dentry = dentry;
  }
  return 0;
}

struct file* get_file(struct file* f) {
  atomic_long_inc(&f->f_count);
  return f;
}

// Drops a reference; the last one ends the file. Null and error pointers are accepted, so callers
// may pass a failed open's result.
void fput(struct file* file) {
  if (IS_ERR_OR_NULL(file)) return;
  if (!atomic_long_dec_and_test(&file->f_count)) return;
  // A file of filp_open has no dentry; it ends through filp_close.
  if (file->f_hostfd >= 0 && !file->f_path.dentry) {
    filp_close(file, nullptr);
    return;
  }
  struct inode* inode = file->f_inode;
  if (file->f_mode & FMODE_OPENED) {
    // Locks go before release, because removing them may call the file system's lock operations
    // with this file, which may need the state that release tears down.
    locks_remove_file(file);
    if (file->f_op && file->f_op->release) file->f_op->release(inode, file);
    // The same test as in do_dentry_open, so the count drops just for files that raised it.
    if ((file->f_mode & FMODE_WRITE) && S_ISREG(inode->i_mode)) atomic_dec(&inode->i_writecount);
  }
  file_free(file);
}

// Runs at a close by owner id, which need not be the last reference. The owner's POSIX locks go
// even when flush fails, and the flush error is still returned.
int filp_flush(struct file* file, fl_owner_t id) {
  int retval = 0;
  if (file->f_op && file->f_op->flush) retval = file->f_op->flush(file, id);
  locks_remove_posix(file, id);
  return retval;
}

int vfs_fsync_range(struct file* file, loff_t start, loff_t end, int datasync) {
  if (!file->f_op || !file->f_op->fsync) return -EINVAL;
  return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file* file, int datasync) { return vfs_fsync_range(file, 0, LLONG_MAX, datasync); }

// Reads at *ppos, or at 0 when ppos is null, and leaves file->f_pos alone. The position is written
// back even after an error, as read_iter left it.
ssize_t vfs_iter_read(struct file* file, struct iov_iter* iter, loff_t* ppos, int) {
  if (!(file->f_mode & FMODE_READ)) return -EBADF;
  if (!file->f_op || !file->f_op->read_iter) return -EINVAL;
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = ppos ? *ppos : 0;
  ssize_t ret = file->f_op->read_iter(&kiocb, iter);
  if (ppos) *ppos = kiocb.ki_pos;
  return ret;
}

ssize_t vfs_iter_write(struct file* file, struct iov_iter* iter, loff_t* ppos, int) {
  if (!(file->f_mode & FMODE_WRITE)) return -EBADF;
  if (!file->f_op || !file->f_op->write_iter) return -EINVAL;
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = ppos ? *ppos : 0;
  ssize_t ret = file->f_op->write_iter(&kiocb, iter);
  if (ppos) *ppos = kiocb.ki_pos;
  return ret;
}

// Shortens *count to what fits below both limits, or fails when pos is already at one. With a
// resource limit of 100, s_maxbytes of 95, pos 90 and count 20, the count becomes 10, then 5.
ssize_t generic_write_check_limits(struct file* file, loff_t pos, loff_t* count) {
  struct inode* inode = mapping_host(file);
  loff_t max_size = inode->i_sb->s_maxbytes;
  unsigned long limit = rlimit(RLIMIT_FSIZE);
  if (limit != RLIM_INFINITY) {
    if (pos >= (loff_t)limit) {
      send_sig_k(SIGXFSZ, current);
      return -EFBIG;
    }
    *count = kmin(*count, (loff_t)limit - pos);
  }
  // Every open on a 64-bit host is a large-file open, so only s_maxbytes bounds the size.
  if (pos >= max_size) return -EFBIG;
  *count = kmin(*count, max_size - pos);
  return 0;
}

// Returns the bytes that may be written, 0 for an empty request, or an error. The append position
// is set first, since the limits must be checked where the data will land.
ssize_t generic_write_checks(struct kiocb* iocb, struct iov_iter* from) {
  struct file* file = iocb->ki_filp;
  struct inode* inode = mapping_host(file);
  if (!iov_iter_count(from)) return 0;
  if (iocb->ki_flags & IOCB_APPEND) iocb->ki_pos = i_size_read(inode);
  if ((iocb->ki_flags & IOCB_NOWAIT) && !(iocb->ki_flags & IOCB_DIRECT)) return -EINVAL;
  loff_t count = (loff_t)iov_iter_count(from);
  ssize_t ret = generic_write_check_limits(file, iocb->ki_pos, &count);
  if (ret) return ret;
  // The iterator itself is cut, so the write that follows cannot pass the limit even if it ignores
  // the returned count.
  iov_iter_truncate(from, (u64)count);
  return (ssize_t)iov_iter_count(from);
}

loff_t vfs_setpos(struct file* file, loff_t offset, loff_t maxsize) {
  if (offset < 0) return -EINVAL;
  if (offset > maxsize) return -EINVAL;
  if (offset != file->f_pos) {
    file->f_pos = offset;
    // A real move resets f_version, so a position check that a file system cached there is not
    // taken as still valid.
    file->f_version = 0;
  }
  return offset;
}

loff_t generic_file_llseek_size(struct file* file, loff_t offset, int whence, loff_t maxsize, loff_t eof) {
  switch (whence) {
    case SEEK_SET:
      break;
    case SEEK_END:
      offset += eof;
      break;
    case SEEK_CUR: {
      // A query for the current position changes nothing, so it skips the lock and the range
      // check.
      if (offset == 0) return file->f_pos;
      // The lock makes reading and moving f_pos one step; otherwise two relative seeks at once
      // could lose one of the moves.
      spin_lock(&file->f_lock);
      offset = vfs_setpos(file, file->f_pos + offset, maxsize);
      spin_unlock(&file->f_lock);
      return offset;
    }
    case SEEK_DATA:
      // The whole file counts as data with one hole at its end. With eof 100, SEEK_DATA from 40
      // gives 40, SEEK_HOLE from 40 gives 100, and either from 100 gives -ENXIO.
      if (offset < 0 || offset >= eof) return -ENXIO;
      break;
    case SEEK_HOLE:
      if (offset < 0 || offset >= eof) return -ENXIO;
      offset = eof;
      break;
    default:
      return -EINVAL;
  }
  return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file* file, loff_t offset, int whence) {
  struct inode* inode = mapping_host(file);
  return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

// size serves as both limit and end: SEEK_END with 0 lands on size, and a positive offset from
// there is refused.
loff_t fixed_size_llseek(struct file* file, loff_t offset, int whence, loff_t size) {
  return generic_file_llseek_size(file, offset, whence, size, size);
}

loff_t noop_llseek(struct file* file, loff_t, int) { return file->f_pos; }

loff_t default_llseek(struct file* file, loff_t offset, int whence) {
  struct inode* inode = file_inode(file);
  // Holding the inode lock keeps a size change made under that lock from falling between the size
  // read and the move.
  inode_lock(inode);
  loff_t ret = generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
  inode_unlock(inode);
  return ret;
}

ssize_t generic_read_dir(struct file*, char __user*, size_t, loff_t*) { return -EISDIR; }
int generic_file_open(struct inode*, struct file*) { return 0; }
int noop_fsync(struct file*, loff_t, loff_t, int) { return 0; }

bool dir_emit_dot(struct file* file, struct dir_context* ctx) {
  return ctx->actor(ctx, ".", 1, ctx->pos, file_inode(file)->i_ino, DT_DIR);
}

bool dir_emit_dotdot(struct file* file, struct dir_context* ctx) {
  struct dentry* d = file->f_path.dentry;
  u64 ino = file_inode(file)->i_ino;
  if (d) {
    // A root is its own parent, so its \"..\" carries its own inode number. The reference keeps
    // the parent alive while its inode is read.
    struct dentry* parent = dget_parent(d);
    if (d_inode(parent)) ino = d_inode(parent)->i_ino;
    dput(parent);
  }
  return ctx->actor(ctx, "..", 2, ctx->pos, ino, DT_DIR);
}

// Positions 0 and 1 belong to the two dot entries, so real entries start at 2. When the actor has
// no room, pos stays put and the next call offers the same entry again.
bool dir_emit_dots(struct file* file, struct dir_context* ctx) {
  if (ctx->pos == 0) {
    if (!dir_emit_dot(file, ctx)) return false;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit_dotdot(file, ctx)) return false;
    ctx->pos = 2;
  }
  return true;
}

int iterate_dir(struct file* file, struct dir_context* ctx) {
  struct inode* inode = file_inode(file);
  if (!file->f_op || !file->f_op->iterate_shared) return -ENOTDIR;
  if (down_read_killable(&inode->i_rwsem)) return -EINTR;
  int res = -ENOENT;
  // Tested under the lock, so a removal that holds it for writing cannot slip in between the test
  // and the listing.
  if (!IS_DEADDIR(inode)) {
    ctx->pos = file->f_pos;
    res = file->f_op->iterate_shared(file, ctx);
    // Stored even when the listing failed, so the next call goes on after the entries already
    // handed out.
    file->f_pos = ctx->pos;
  }
  up_read(&inode->i_rwsem);
  return res;
}

// This platform has no pipe objects: nothing splices.
ssize_t iter_file_splice_write(struct pipe_inode_info*, struct file*, loff_t*, size_t, unsigned int) { return -EINVAL; }
ssize_t copy_splice_read(struct file*, loff_t*, struct pipe_inode_info*, size_t, unsigned int) { return -EINVAL; }

// The host's own file system as the VFS sees it: each inode holds an O_PATH descriptor of its
// file, and every operation works relative to descriptors (openat with O_NOFOLLOW, mkdirat,
// fchownat, unlinkat, renameat2, getdents64), one component at a time. A cached dentry is
// revalidated against the directory before reuse; unused dentries and inodes are not kept, so
// that no descriptor stays open for a file nobody holds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/namei.h"
#include "kernel/statfs.h"
#include "kernel/uio.h"
#include "kernel/uio_internal.h"

namespace {

struct host_inode {
  struct inode vfs;
  int fd;  // O_PATH, close-on-exec
  dev_t host_dev;
};

host_inode* HI(struct inode* inode) { return container_of(inode, host_inode, vfs); }
int fd_of(struct inode* inode) { return HI(inode)->fd; }

struct inode* hostfs_alloc_inode(struct super_block*) {
  host_inode* hi = new host_inode{};
  hi->fd = -1;
  return &hi->vfs;
}

void hostfs_destroy_inode(struct inode* inode) {
  host_inode* hi = HI(inode);
  if (hi->fd >= 0) ::close(hi->fd);
  delete hi;
}

// Under the inode's lock: two loaders of the client cache may refresh one host inode at once, and
// a getattr copies the fields out under the same lock.
void fill_from_stat(struct inode* inode, const struct stat& st) {
  spin_lock(&inode->i_lock);
  inode->i_mode = (umode_t)st.st_mode;
  inode->i_uid = kuid_t{st.st_uid};
  inode->i_gid = kgid_t{st.st_gid};
  set_nlink(inode, (unsigned int)st.st_nlink);
  i_size_write(inode, st.st_size);
  inode->i_blocks = (blkcnt_t)st.st_blocks;
  inode->i_rdev = st.st_rdev;
  inode->i_atime = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
  inode->i_mtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  inode->i_ctime = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  spin_unlock(&inode->i_lock);
}

int refresh(struct inode* inode) {
  struct stat st;
  if (fstat(fd_of(inode), &st) != 0) return -errno;
  fill_from_stat(inode, st);
  return 0;
}

struct host_key {
  dev_t dev;
  ino_t ino;
};
int test_key(struct inode* inode, void* data) {
  auto* k = static_cast<host_key*>(data);
  return HI(inode)->host_dev == k->dev && inode->i_ino == k->ino;
}
int set_key(struct inode* inode, void* data) {
  auto* k = static_cast<host_key*>(data);
  HI(inode)->host_dev = k->dev;
  inode->i_ino = k->ino;
  return 0;
}

extern const struct inode_operations hostfs_dir_iops;
extern const struct inode_operations hostfs_iops;
extern const struct file_operations hostfs_dir_fops;
extern const struct file_operations hostfs_file_fops;

// The inode for an O_PATH descriptor (taken over: kept or closed), or ERR_PTR.
struct inode* inode_for_fd(struct super_block* sb, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = -errno;
    ::close(fd);
    return ERR_PTR<struct inode>(err);
  }
  host_key key = {st.st_dev, st.st_ino};
  struct inode* inode = iget5_locked(sb, (unsigned long)(st.st_ino ^ st.st_dev), test_key, set_key, &key);
  if (!inode) {
    ::close(fd);
    return ERR_PTR<struct inode>(-ENOMEM);
  }
  if (!(inode->i_state & I_NEW)) {
    ::close(fd);
    fill_from_stat(inode, st);
    return inode;
  }
  HI(inode)->fd = fd;
  fill_from_stat(inode, st);
  if (S_ISDIR(st.st_mode)) {
    inode->i_op = &hostfs_dir_iops;
    inode->i_fop = &hostfs_dir_fops;
  } else if (S_ISREG(st.st_mode)) {
    inode->i_op = &hostfs_iops;
    inode->i_fop = &hostfs_file_fops;
  } else {
    inode->i_op = &hostfs_iops;
    init_special_inode(inode, inode->i_mode, inode->i_rdev);
  }
  unlock_new_inode(inode);
  return inode;
}

int open_child(struct inode* dir, const struct dentry* dentry, int flags, umode_t mode = 0) {
  int fd;
  do {
    fd = openat(fd_of(dir), reinterpret_cast<const char*>(dentry->d_name.name), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

const char* name_of(const struct dentry* d) { return reinterpret_cast<const char*>(d->d_name.name); }

// A descriptor open for real on the dentry's file: a directory through its own O_PATH
// descriptor, anything else by name in its parent.
int reopen(struct dentry* dentry, int flags) {
  struct inode* inode = d_inode(dentry);
  int fd;
  if (S_ISDIR(inode->i_mode)) {
    fd = openat(fd_of(inode), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  if (IS_ROOT(dentry)) return -EINVAL;
  struct dentry* parent = dget_parent(dentry);
  // Non-blocking: a fifo put in place of the name since the lookup must not hold the open.
  fd = open_child(d_inode(parent), dentry, flags | O_NONBLOCK | O_NOCTTY);
  dput(parent);
  if (fd < 0) return fd;
  // The name may have been given to another file since the lookup.
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_ino != inode->i_ino || st.st_dev != HI(inode)->host_dev) {
    ::close(fd);
    return -ESTALE;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Gives dentry the inode of its name in dir, as it is on the host now.
int instantiate(struct inode* dir, struct dentry* dentry) {
  int fd = open_child(dir, dentry, O_PATH);
  if (fd < 0) return fd;
  struct inode* inode = inode_for_fd(dir->i_sb, fd);
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  d_instantiate(dentry, inode);
  return 0;
}

struct dentry* hostfs_lookup(struct inode* dir, struct dentry* dentry, unsigned int) {
  int fd = open_child(dir, dentry, O_PATH);
  if (fd == -ENOENT) {
    d_add(dentry, nullptr);
    return nullptr;
  }
  if (fd < 0) return ERR_PTR<struct dentry>(fd);
  struct inode* inode = inode_for_fd(dir->i_sb, fd);
  if (IS_ERR(inode)) return reinterpret_cast<struct dentry*>(inode);
  return d_splice_alias(inode, dentry);
}

int hostfs_create(struct mnt_idmap*, struct inode* dir, struct dentry* dentry, umode_t mode, bool excl) {
  int fd = open_child(dir, dentry, O_CREAT | O_RDONLY | (excl ? O_EXCL : 0), mode);
  if (fd < 0) return fd;
  // The host's umask may have narrowed the mode; the caller's mode stands.
  int ret = fchmod(fd, mode & 07777) != 0 ? -errno : 0;
  ::close(fd);
  if (ret) return ret;
  ret = instantiate(dir, dentry);
  if (!ret) refresh(dir);
  return ret;
}

int hostfs_mkdir(struct mnt_idmap*, struct inode* dir, struct dentry* dentry, umode_t mode) {
  if (mkdirat(fd_of(dir), name_of(dentry), mode) != 0) return -errno;
  int fd = open_child(dir, dentry, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fd;
  int ret = fchmod(fd, mode & 07777) != 0 ? -errno : 0;
  ::close(fd);
  if (ret) return ret;
  ret = instantiate(dir, dentry);
  if (!ret) refresh(dir);
  return ret;
}

int hostfs_unlink(struct inode* dir, struct dentry* dentry) {
  if (unlinkat(fd_of(dir), name_of(dentry), 0) != 0) return -errno;
  refresh(d_inode(dentry));
  refresh(dir);
  return 0;
}

int hostfs_rmdir(struct inode* dir, struct dentry* dentry) {
  if (unlinkat(fd_of(dir), name_of(dentry), AT_REMOVEDIR) != 0) return -errno;
  clear_nlink(d_inode(dentry));
  refresh(dir);
  return 0;
}

int hostfs_rename(struct mnt_idmap*, struct inode* old_dir, struct dentry* old_dentry, struct inode* new_dir,
                  struct dentry* new_dentry, unsigned int flags) {
  if (flags & ~RENAME_NOREPLACE) return -EINVAL;
  if (syscall(SYS_renameat2, fd_of(old_dir), name_of(old_dentry), fd_of(new_dir), name_of(new_dentry), flags) != 0)
    return -errno;
  if (d_really_is_positive(new_dentry)) refresh(d_inode(new_dentry));
  refresh(old_dir);
  if (new_dir != old_dir) refresh(new_dir);
  return 0;
}

int hostfs_setattr(struct mnt_idmap* idmap, struct dentry* dentry, struct iattr* attr) {
  struct inode* inode = d_inode(dentry);
  int error = setattr_prepare(idmap, dentry, attr);
  if (error) return error;
  int fd = fd_of(inode);
  if (attr->ia_valid & (ATTR_UID | ATTR_GID)) {
    uid_t uid = (attr->ia_valid & ATTR_UID) ? attr->ia_uid.val : (uid_t)-1;
    gid_t gid = (attr->ia_valid & ATTR_GID) ? attr->ia_gid.val : (gid_t)-1;
    // The host clears the set-id bits of a regular file whose owner changes, as chown(2) does.
    if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) return -errno;
  }
  if (attr->ia_valid & ATTR_SIZE) {
    int wfd = reopen(dentry, O_WRONLY);
    if (wfd < 0) return wfd;
    int ret = ftruncate(wfd, attr->ia_size) != 0 ? -errno : 0;
    ::close(wfd);
    if (ret) return ret;
  }
  if (attr->ia_valid & ATTR_MODE) {
    // fchmod needs a descriptor that is open for real; symbolic links have no mode to change.
    if (S_ISLNK(inode->i_mode)) return -EOPNOTSUPP;
    int rfd = reopen(dentry, O_RDONLY);
    if (rfd < 0) return rfd;
    int ret = fchmod(rfd, attr->ia_mode & 07777) != 0 ? -errno : 0;
    ::close(rfd);
    if (ret) return ret;
  }
  if ((attr->ia_valid & (ATTR_ATIME | ATTR_MTIME)) && !IS_ROOT(dentry)) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (attr->ia_valid & ATTR_ATIME) ts[0] = {attr->ia_atime.tv_sec, attr->ia_atime.tv_nsec};
    if (attr->ia_valid & ATTR_MTIME) ts[1] = {attr->ia_mtime.tv_sec, attr->ia_mtime.tv_nsec};
    struct dentry* parent = dget_parent(dentry);
    int r = utimensat(fd_of(d_inode(parent)), name_of(dentry), ts, AT_SYMLINK_NOFOLLOW);
    dput(parent);
    if (r != 0) return -errno;
  }
  return refresh(inode);
}

int hostfs_getattr(struct mnt_idmap* idmap, const struct path* path, struct kstat* stat, u32 mask, unsigned int) {
  struct inode* inode = d_inode(path->dentry);
  int ret = refresh(inode);
  if (ret) return ret;
  spin_lock(&inode->i_lock);
  generic_fillattr(idmap, mask, inode, stat);
  spin_unlock(&inode->i_lock);
  // The host's device, so that a caller can tell which of the host's file systems holds it.
  stat->dev = HI(inode)->host_dev;
  return 0;
}

int hostfs_revalidate(struct dentry* dentry, unsigned int) {
  if (IS_ROOT(dentry)) return 1;
  struct dentry* parent = dget_parent(dentry);
  struct stat st;
  int r = fstatat(fd_of(d_inode(parent)), name_of(dentry), &st, AT_SYMLINK_NOFOLLOW);
  dput(parent);
  struct inode* inode = d_inode(dentry);
  if (r != 0) return inode ? 0 : 1;  // gone: a positive dentry is stale, a negative one holds
  if (!inode) return 0;
  return (st.st_ino == inode->i_ino && st.st_dev == HI(inode)->host_dev) ? 1 : 0;
}

int hostfs_statfs(struct dentry* dentry, struct kstatfs* buf) {
  struct statfs st;
  if (fstatfs(fd_of(d_inode(dentry)), &st) != 0) return -errno;
  buf->f_type = st.f_type;
  buf->f_bsize = st.f_bsize;
  buf->f_blocks = st.f_blocks;
  buf->f_bfree = st.f_bfree;
  buf->f_bavail = st.f_bavail;
  buf->f_files = st.f_files;
  buf->f_ffree = st.f_ffree;
  memcpy(&buf->f_fsid, &st.f_fsid, sizeof(buf->f_fsid));
  buf->f_namelen = st.f_namelen;
  buf->f_frsize = st.f_frsize;
  return 0;
}

int hostfs_open(struct inode* inode, struct file* file) {
  struct dentry* dentry = file->f_path.dentry;
  if (!dentry) return -EINVAL;
  int flags =
      S_ISDIR(inode->i_mode) ? O_RDONLY : (int)(file->f_flags & (O_ACCMODE | O_APPEND | O_DIRECT | O_SYNC | O_DSYNC));
  int fd = reopen(dentry, flags);
  if (fd < 0) return fd;
  file->f_hostfd = fd;
  return 0;
}

int hostfs_release(struct inode*, struct file* file) {
  if (file->f_hostfd >= 0) ::close(file->f_hostfd);
  file->f_hostfd = -1;
  return 0;
}

ssize_t hostfs_rw_iter(struct kiocb* iocb, struct iov_iter* iter, bool write) {
  struct file* file = iocb->ki_filp;
  ssize_t done = 0;
  while (iov_iter_count(iter)) {
    struct iovec pieces[UIO_FASTIOV];
    int n = kernel_internal::iov_iter_to_pieces(iter, pieces, UIO_FASTIOV, iov_iter_count(iter));
    if (n <= 0) break;
    ssize_t r;
    do {
      r = write ? pwritev(file->f_hostfd, pieces, n, iocb->ki_pos) : preadv(file->f_hostfd, pieces, n, iocb->ki_pos);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return done ? done : -errno;
    if (r == 0) break;
    iov_iter_advance(iter, (size_t)r);
    iocb->ki_pos += r;
    done += r;
  }
  if (write) refresh(file_inode(file));
  return done;
}

ssize_t hostfs_read_iter(struct kiocb* iocb, struct iov_iter* to) { return hostfs_rw_iter(iocb, to, false); }

ssize_t hostfs_write_iter(struct kiocb* iocb, struct iov_iter* from) {
  if (iocb->ki_flags & IOCB_APPEND) {
    refresh(file_inode(iocb->ki_filp));
    iocb->ki_pos = i_size_read(file_inode(iocb->ki_filp));
  }
  return hostfs_rw_iter(iocb, from, true);
}

int hostfs_fsync(struct file* file, loff_t, loff_t, int datasync) {
  int r = datasync ? fdatasync(file->f_hostfd) : fsync(file->f_hostfd);
  return r != 0 ? -errno : 0;
}

struct linux_dirent64 {
  u64 d_ino;
  s64 d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

int hostfs_iterate(struct file* file, struct dir_context* ctx) {
  int fd = file->f_hostfd;
  if (lseek(fd, ctx->pos, SEEK_SET) < 0) return -errno;
  alignas(8) char buf[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
    if (n < 0) return -errno;
    if (n == 0) return 0;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct linux_dirent64*>(buf + off);
      if (!ctx->actor(ctx, d->d_name, (int)strlen(d->d_name), ctx->pos, d->d_ino, d->d_type)) return 0;
      ctx->pos = d->d_off;
      off += d->d_reclen;
    }
  }
}

loff_t hostfs_llseek(struct file* file, loff_t offset, int whence) {
  refresh(file_inode(file));
  return generic_file_llseek(file, offset, whence);
}

int hostfs_d_delete(const struct dentry*) { return 1; }

const struct dentry_operations hostfs_dops = {.d_revalidate = hostfs_revalidate, .d_delete = hostfs_d_delete};
const struct super_operations hostfs_sops = {
    .alloc_inode = hostfs_alloc_inode,
    .destroy_inode = hostfs_destroy_inode,
    .drop_inode = generic_delete_inode,
    .statfs = hostfs_statfs,
};
const struct inode_operations hostfs_dir_iops = {
    .lookup = hostfs_lookup,
    .create = hostfs_create,
    .unlink = hostfs_unlink,
    .mkdir = hostfs_mkdir,
    .rmdir = hostfs_rmdir,
    .rename = hostfs_rename,
    .setattr = hostfs_setattr,
    .getattr = hostfs_getattr,
};
const struct inode_operations hostfs_iops = {
    .setattr = hostfs_setattr,
    .getattr = hostfs_getattr,
};
const struct file_operations hostfs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = hostfs_iterate,
    .open = hostfs_open,
    .release = hostfs_release,
    .fsync = hostfs_fsync,
};
const struct file_operations hostfs_file_fops = {
    .llseek = hostfs_llseek,
    .read_iter = hostfs_read_iter,
    .write_iter = hostfs_write_iter,
    .open = hostfs_open,
    .release = hostfs_release,
    .fsync = hostfs_fsync,
};

int hostfs_fill_super(struct super_block* sb, void*, int) {
  sb->s_op = &hostfs_sops;
  sb->s_d_op = &hostfs_dops;
  sb->s_maxbytes = MAX_LFS_FILESIZE;
  sb->s_time_gran = 1;
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct inode* root = inode_for_fd(sb, fd);
  if (IS_ERR(root)) return (int)PTR_ERR(root);
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

struct dentry* hostfs_mount(struct file_system_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, hostfs_fill_super);
}

struct file_system_type hostfs_type = {.name = "host", .mount = hostfs_mount, .kill_sb = kill_anon_super};

}  // namespace

struct vfsmount* host_fs_mnt() {
  // One mount for each root that threads resolve "/" from (a thread in a mount namespace of its
  // own has another), made at first use and kept for the life of the process, as the kernel's
  // root mounts are: a descriptor of one namespace would walk that namespace's mounts.
  struct statx sx;
  if (statx(AT_FDCWD, "/", AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) != 0) return nullptr;
  struct root_key {
    u64 mnt_id, ino;
    u32 dev_major, dev_minor;
    bool operator==(const root_key&) const = default;
  } key = {sx.stx_mnt_id, sx.stx_ino, sx.stx_dev_major, sx.stx_dev_minor};
  static std::mutex lock;
  static auto* mounts = new std::vector<std::pair<root_key, struct vfsmount*>>;  // never destroyed, as the mounts
  std::lock_guard<std::mutex> g(lock);
  for (const auto& m : *mounts)
    if (m.first == key) return m.second;
  struct vfsmount* m = vfs_kern_mount(&hostfs_type, 0, "host", nullptr);
  if (IS_ERR(m)) return nullptr;
  mounts->push_back({key, m});
  return m;
}

// Descriptor-relative host calls: thin wrappers over the *at system calls.
#include "kernel/hostdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Wraps single system calls on descriptors the caller holds, folding errno into a negative return
// value. Calls that take a name first check it with one_component, so the kernel resolves one step
// below the directory descriptor; host_dir_open_path builds a longer walk from such steps. No
// state is kept between calls, and a returned descriptor is the caller's to close.
int ret_fd(int r) { return r < 0 ? -errno : r; }
int ret_0(int r) { return r != 0 ? -errno : 0; }

void fill(struct host_stat* out, const struct stat& st) {
  out->mode = st.st_mode;
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  out->nlink = st.st_nlink;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = st.st_size;
}

// One component: not empty, not "." or "..", no slash.
bool one_component(const char* name) {
  // A slash would let openat walk several components while O_NOFOLLOW guards just the last, and a
  // leading slash would make it ignore dirfd altogether.
  if (!name || !name[0] || strchr(name, '/')) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

}  // namespace

int host_dir_openat(int dirfd, const char* name) {
  if (!one_component(name)) return -EINVAL;
  int fd;
  do {
    fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return ret_fd(fd);
}

int host_dir_open_path(const char* path) {
  if (!path || path[0] != '/') return -EINVAL;
  int fd = ret_fd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const char* p = path;
  // For "/a//b" the loop opens "a" below "/", then "b" below "a". A failed step leaves -errno in
  // fd, which ends the loop and is returned.
  while (fd >= 0) {
    while (*p == '/') p++;
    // Reached at once for "/" and after trailing slashes; the caller then owns fd.
    if (!*p) return fd;
    const char* end = strchr(p, '/');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    char name[NAME_MAX + 1];
    // Checked before the copy, since name has room for NAME_MAX bytes and the NUL.
    if (len > NAME_MAX) {
      close(fd);
      return -ENAMETOOLONG;
    }
    memcpy(name, p, len);
    name[len] = '\0';
    int next = host_dir_openat(fd, name);
    // The parent must stay open until the child has been opened relative to it. The errno of a
    // failed open is already stored in next, so close cannot disturb it.
    close(fd);
    fd = next;
    p += len;
  }
  return fd;
}

int host_file_openat(int dirfd, const char* name, bool create, umode_t mode) {
  if (!one_component(name)) return -EINVAL;
  // With O_EXCL an existing name gives -EEXIST, even if it is a dangling link. O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
  int fd;
  do {
    fd = openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  // Reads and writes of a regular file do not block anyway; later calls wait as usual.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// The copy shares its file offset with fd; host_pread and host_pwrite pass their own position and
// do not depend on it.
int host_dup(int fd) { return ret_fd(fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

void host_close(int fd) {
  // Negative values are ignored, so the result of a failed open can be passed in.
  if (fd >= 0) close(fd);
}

int host_fstat(int fd, struct host_stat* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  fill(out, st);
  return 0;
}

int host_fstatat(int dirfd, const char* name, struct host_stat* out) {
  if (!one_component(name)) return -EINVAL;
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  fill(out, st);
  return 0;
}

int host_fstatfs(int fd, struct host_statfs* buf) {
  struct statfs st;
  if (fstatfs(fd, &st) != 0) return -errno;
  buf->bsize = (u64)st.f_bsize;
  buf->blocks = (u64)st.f_blocks;
  buf->bavail = (u64)st.f_bavail;
  return 0;
}

int host_mkdirat(int dirfd, const char* name, umode_t mode) {
  if (!one_component(name)) return -EINVAL;
  return ret_0(mkdirat(dirfd, name, mode));
}

int host_unlinkat(int dirfd, const char* name, bool dir) {
  if (!one_component(name)) return -EINVAL;
  return ret_0(unlinkat(dirfd, name, dir ? AT_REMOVEDIR : 0));
}

int host_renameat_noreplace(int olddirfd, const char* oldname, int newdirfd, const char* newname) {
  if (!one_component(oldname) || !one_component(newname)) return -EINVAL;
  // The kernel tests for the name and renames in one step, so no entry can appear in between and
  // be overwritten.
  return ret_0((int)syscall(SYS_renameat2, olddirfd, oldname, newdirfd, newname, RENAME_NOREPLACE));
}

int host_fchown(int fd, u32 uid, u32 gid) { return ret_0(fchown(fd, uid, gid)); }

int host_fchmod(int fd, umode_t mode) { return ret_0(fchmod(fd, mode)); }

ssize_t host_pread(int fd, void* buf, size_t count, loff_t pos) {
  ssize_t r;
  do {
    r = pread(fd, buf, count, pos);
  } while (r < 0 && errno == EINTR);
  // The count may be short, and 0 means end of file; only an interrupted call is repeated.
  return r < 0 ? -errno : r;
}

ssize_t host_pwrite(int fd, const void* buf, size_t count, loff_t pos) {
  ssize_t r;
  do {
    r = pwrite(fd, buf, count, pos);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -errno : r;
}

namespace {
// Must match the layout of the records getdents64 writes; d_name is NUL-terminated and d_reclen
// covers the padding up to the next record.
struct dirent64_rec {
  u64 d_ino;
  s64 d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};
}  // namespace

int host_dir_list(int dirfd, int (*actor)(void* ctx, const char* name, unsigned char type), void* ctx) {
  // A descriptor of its own, so that the caller's offset stays where it was.
  int fd = ret_fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return fd;
  alignas(8) char buf[8192];
  int ret = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
    if (n < 0) {
      ret = -errno;
      break;
    }
    if (n == 0) break;
    for (long off = 0; off < n && !ret;) {
      auto* d = reinterpret_cast<struct dirent64_rec*>(buf + off);
      // Advanced before the skip below, so that "." and ".." cannot stall the loop.
      off += d->d_reclen;
      if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
      ret = actor(ctx, d->d_name, d->d_type);
    }
    if (ret) break;
  }
  close(fd);
  return ret;
}

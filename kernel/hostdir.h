// Descriptor-relative calls on the host's own file system, for module code that works as root
// inside directory trees that other users can write to. Every name is one path component taken
// relative to a directory held open; symbolic links are never followed; what was opened can be
// checked (type, links, owner, device) on the descriptor itself, so no path text of such a tree
// is resolved twice. Descriptors are close-on-exec. Results: 0, a descriptor or a byte count, or
// -errno.
#pragma once

#include "kernel/types.h"

struct host_stat {
  u32 mode;
  u32 uid;
  u32 gid;
  u64 nlink;
  u64 dev;
  u64 ino;
  s64 size;
};

// Opens an absolute path as a directory, one component at a time from "/", refusing a symbolic
// link anywhere on the way.
int host_dir_open_path(const char* path);
// A directory in dirfd (O_DIRECTORY | O_NOFOLLOW).
int host_dir_openat(int dirfd, const char* name);
// A file in dirfd for reading and writing, never following a link and never blocking on a
// special file: create makes it with O_EXCL and mode.
int host_file_openat(int dirfd, const char* name, bool create, umode_t mode);
int host_dup(int fd);
void host_close(int fd);

int host_fstat(int fd, struct host_stat* st);
int host_fstatat(int dirfd, const char* name, struct host_stat* st);  // the name itself, not a link's target
struct host_statfs {
  u64 bsize;
  u64 blocks;
  u64 bavail;  // blocks available to unprivileged users
};
int host_fstatfs(int fd, struct host_statfs* buf);

int host_mkdirat(int dirfd, const char* name, umode_t mode);
// dir: remove a directory (empty) instead of any other kind of entry.
int host_unlinkat(int dirfd, const char* name, bool dir);
// Refuses to replace an existing name (-EEXIST).
int host_renameat_noreplace(int olddirfd, const char* oldname, int newdirfd, const char* newname);
int host_fchown(int fd, u32 uid, u32 gid);
int host_fchmod(int fd, umode_t mode);

ssize_t host_pread(int fd, void* buf, size_t count, loff_t pos);
ssize_t host_pwrite(int fd, const void* buf, size_t count, loff_t pos);

// Calls actor for every entry of the directory but "." and ".." (type: a DT_* value, DT_UNKNOWN
// when the file system does not say); a non-zero answer of the actor ends the listing with it.
int host_dir_list(int dirfd, int (*actor)(void* ctx, const char* name, unsigned char type), void* ctx);

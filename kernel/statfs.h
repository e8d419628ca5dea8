// The answer of a file system's statfs.
#pragma once

#include <sys/statfs.h>

#include "kernel/types.h"

struct path;
struct dentry;

// __kernel_fsid_t comes from the C library's headers, with the kernel's layout.
#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_VALID 0x0020
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800

struct kstatfs {
  long f_type;
  long f_bsize;
  u64 f_blocks;
  u64 f_bfree;
  u64 f_bavail;
  u64 f_files;
  u64 f_ffree;
  __kernel_fsid_t f_fsid;
  long f_namelen;
  long f_frsize;
  long f_flags;
  long f_spare[4];
};

// The file system's statfs for the place, with f_flags from the mount: 0 or -errno.
int vfs_statfs(const struct path* path, struct kstatfs* buf);
int statfs_by_dentry(struct dentry* dentry, struct kstatfs* buf);

// The file system's statfs for the VFS bridge, in a form without the kernel's ST_* names:
// kernel/statfs.h and libc's <sys/statvfs.h> (which libfuse's low-level header includes)
// define the same names, so they live in different translation units.
#pragma once

#include <cstdint>

struct dentry;
struct vfsmount;

struct qelt_vfs_statfs {
  uint64_t bsize, frsize, blocks, bfree, bavail, files, ffree, namelen;
};

// vfs_statfs of dentry on mnt: 0 or -errno.
int qelt_vfs_statfs_of(struct vfsmount* mnt, struct dentry* dentry, struct qelt_vfs_statfs* out);

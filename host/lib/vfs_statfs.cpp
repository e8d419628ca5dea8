// statfs of a mounted type, copied out of the kernel's record.
#include "host/lib/vfs_statfs.h"

#include "kernel/fs.h"
#include "kernel/path.h"
#include "kernel/statfs.h"

// Queries the file system through vfs_statfs and widens its answer field by field; on an error
// *out is left untouched.
int qelt_vfs_statfs_of(struct vfsmount* mnt, struct dentry* dentry, struct qelt_vfs_statfs* out) {
  struct kstatfs ks = {};
  struct path path = {mnt, dentry};
  int err = vfs_statfs(&path, &ks);
  if (err) return err;
  out->bsize = (uint64_t)ks.f_bsize;
  // A zero f_frsize falls back to the block size: f_bsize 4096 with f_frsize 0 gives 4096.
  out->frsize = (uint64_t)(ks.f_frsize ? ks.f_frsize : ks.f_bsize);
  out->blocks = ks.f_blocks;
  out->bfree = ks.f_bfree;
  out->bavail = ks.f_bavail;
  out->files = ks.f_files;
  out->ffree = ks.f_ffree;
  out->namelen = (uint64_t)ks.f_namelen;
  return 0;
}

// Encoding and decoding of file handles through a super block's export operations.
#include "kernel/exportfs.h"

#include "kernel/dcache.h"
#include "kernel/fs.h"

// The unnamed last parameter, the flags, is ignored; parent alone tells encode_fh whether to add
// the parent.
int exportfs_encode_inode_fh(struct inode* inode, struct fid* fid, int* max_len, struct inode* parent, int) {
  const struct export_operations* nop = inode->i_sb->s_export_op;
  if (!nop || !nop->encode_fh) return -EOPNOTSUPP;
  return nop->encode_fh(inode, fid->raw, max_len, parent);
}

struct dentry* exportfs_decode_fh(struct vfsmount* mnt, struct fid* fid, int fh_len, int fileid_type) {
  const struct export_operations* nop = mnt->mnt_sb->s_export_op;
  if (!nop || !nop->fh_to_dentry) return ERR_PTR<struct dentry>(-ESTALE);
  struct dentry* result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
  // A nullptr from the file system becomes an error pointer here, so callers need one IS_ERR test
  // and no null case.
  if (!result) return ERR_PTR<struct dentry>(-ESTALE);
  return result;
}

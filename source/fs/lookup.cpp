#include "kernel/errno.h"
#include "source/fs/inode_ops.h"
struct dentry* qelt_ops_lookup(struct inode*, struct dentry*, unsigned int) { return ERR_PTR<struct dentry>(-EOPNOTSUPP); }
int qelt_ops_revalidate_dentry(struct dentry*, unsigned int) { return 0; }

// The mount's four inode-operation tables. Lookup, getattr and permission are the inode layer's;
// the namespace operations that are not built yet answer that they are not supported.
#include "source/app/client_iops.h"

#include "kernel/errno.h"
#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/fs/inode_ops.h"
#include "source/os/os_mem.h"

int qelt_ops_setattr(struct mnt_idmap*, struct dentry*, struct iattr*) { return -EOPNOTSUPP; }
const char* qelt_ops_get_link(struct dentry*, struct inode*, struct delayed_call*) {
  return ERR_PTR<const char>(-EOPNOTSUPP);
}
int qelt_ops_create(struct mnt_idmap*, struct inode*, struct dentry*, umode_t, bool) { return -EOPNOTSUPP; }
int qelt_ops_link(struct dentry*, struct inode*, struct dentry*) { return -EOPNOTSUPP; }
int qelt_ops_unlink(struct inode*, struct dentry*) { return -EOPNOTSUPP; }
int qelt_ops_mknod(struct mnt_idmap*, struct inode*, struct dentry*, umode_t, dev_t) { return -EOPNOTSUPP; }
int qelt_ops_symlink(struct mnt_idmap*, struct inode*, struct dentry*, const char*) { return -EOPNOTSUPP; }
int qelt_ops_mkdir(struct mnt_idmap*, struct inode*, struct dentry*, umode_t) { return -EOPNOTSUPP; }
int qelt_ops_rmdir(struct inode*, struct dentry*) { return -EOPNOTSUPP; }
int qelt_ops_rename(struct mnt_idmap*, struct inode*, struct dentry*, struct inode*, struct dentry*, unsigned int) {
  return -EOPNOTSUPP;
}
ssize_t qelt_ops_listxattr(struct dentry*, char*, size_t) { return -EOPNOTSUPP; }
struct posix_acl* qelt_ops_get_acl(struct inode*, int, bool) {
  return nullptr;
}
int qelt_ops_set_acl(struct mnt_idmap*, struct dentry*, struct posix_acl*, int) { return -EOPNOTSUPP; }

static struct inode_operations* client_iops_alloc() {
  auto* ops = static_cast<struct inode_operations*>(os_kzalloc(sizeof(struct inode_operations)));
  ops->permission = qelt_ops_permission;
  ops->setattr = qelt_ops_setattr;
  ops->getattr = qelt_ops_getattr;
  return ops;
}

static void client_iops_add_xattr(struct inode_operations* ops, const struct cfg* cfg) {
  if (!cfg->enable_xattr) return;
  ops->listxattr = qelt_ops_listxattr;
  if (!cfg->enable_acl) return;
  ops->get_inode_acl = qelt_ops_get_acl;
  ops->set_acl = qelt_ops_set_acl;
}

void client_iops_build(struct app* app) {
  app->file_iops = client_iops_alloc();
  app->symlink_iops = client_iops_alloc();
  app->symlink_iops->get_link = qelt_ops_get_link;
  struct inode_operations* dir = client_iops_alloc();
  dir->lookup = qelt_ops_lookup;
  dir->create = qelt_ops_create;
  dir->link = qelt_ops_link;
  dir->unlink = qelt_ops_unlink;
  dir->mknod = qelt_ops_mknod;
  dir->symlink = qelt_ops_symlink;
  dir->mkdir = qelt_ops_mkdir;
  dir->rmdir = qelt_ops_rmdir;
  dir->rename = qelt_ops_rename;
  app->dir_iops = dir;
  app->special_iops = client_iops_alloc();
  client_iops_add_xattr(app->file_iops, app->conn.cfg);
  client_iops_add_xattr(app->dir_iops, app->conn.cfg);
}

void client_iops_free(struct app* app) {
  kfree(app->file_iops);
  kfree(app->symlink_iops);
  kfree(app->dir_iops);
  kfree(app->special_iops);
  app->file_iops = app->symlink_iops = app->dir_iops = app->special_iops = nullptr;
}

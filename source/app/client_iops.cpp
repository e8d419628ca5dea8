// The mount's four inode-operation tables. Lookup, getattr and permission are the inode layer's;
// the namespace operations are namei_ops'.
#include "source/app/client_iops.h"

#include "kernel/errno.h"
#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/fs/inode_ops.h"
#include "source/fs/namei_ops.h"
#include "source/fs/xattr.h"
#include "source/os/os_mem.h"

// Builds and frees the inode-operation tables a mount uses for files, symlinks, directories and
// special files. A table starts zeroed with the three operations common to the four kinds, and
// client_iops_build adds what a kind needs on top. Slots left null tell the kernel that the
// operation is not provided. The tables are per mount because their xattr and ACL slots depend on
// that mount's configuration.
static struct inode_operations* client_iops_alloc() {
  auto* ops = static_cast<struct inode_operations*>(os_kzalloc(sizeof(struct inode_operations)));
  ops->permission = qelt_ops_permission;
  ops->setattr = qelt_ops_setattr;
  ops->getattr = qelt_ops_getattr;
  return ops;
}

// ACL slots are filled only when xattrs are on too: with enable_acl set and enable_xattr clear,
// the table gets neither.
static void client_iops_add_xattr(struct inode_operations* ops, const struct cfg* cfg) {
  if (!cfg->enable_xattr) return;
  ops->listxattr = qelt_ops_listxattr;
  if (!cfg->enable_acl) return;
  ops->get_inode_acl = qelt_ops_get_acl;
  ops->set_acl = qelt_ops_set_acl;
}

// Reads app->conn.cfg, so client_start calls it after __client_data_obj_init.
void client_iops_build(struct app* app) {
  app->file_iops = client_iops_alloc();
  app->symlink_iops = client_iops_alloc();
  app->symlink_iops->get_link = qelt_ops_get_link;
  struct inode_operations* dir = client_iops_alloc();
  dir->lookup = qelt_ops_lookup;
  dir->create = qelt_ops_create;
  // A create through it costs one request to the metadata server for the name and the handle.
  dir->atomic_open = qelt_ops_atomic_open;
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

// No inode may still use the tables here, as inodes point at them. Clearing the pointers makes a
// second call harmless.
void client_iops_free(struct app* app) {
  kfree(app->file_iops);
  kfree(app->symlink_iops);
  kfree(app->dir_iops);
  kfree(app->special_iops);
  app->file_iops = app->symlink_iops = app->dir_iops = app->special_iops = nullptr;
}

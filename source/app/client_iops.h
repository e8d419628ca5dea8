// The inode operations that a mount places into the kernel's inode-operation tables, and the
// four tables that client start builds per mount.
#pragma once

#include "kernel/fs.h"
#include "kernel/types.h"

struct app;

int qelt_ops_setattr(struct mnt_idmap* idmap, struct dentry* dentry, struct iattr* attr);
const char* qelt_ops_get_link(struct dentry* dentry, struct inode* inode, struct delayed_call* done);
int qelt_ops_create(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode, bool excl);
int qelt_ops_link(struct dentry* old, struct inode* dir, struct dentry* dentry);
int qelt_ops_unlink(struct inode* dir, struct dentry* dentry);
int qelt_ops_mknod(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode, dev_t rdev);
int qelt_ops_symlink(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, const char* target);
int qelt_ops_mkdir(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode);
int qelt_ops_rmdir(struct inode* dir, struct dentry* dentry);
int qelt_ops_rename(struct mnt_idmap* idmap, struct inode* old_dir, struct dentry* old_dentry, struct inode* new_dir,
                    struct dentry* new_dentry, unsigned int flags);

// Allocates and fills the mount's four tables (xattr and ACL slots by the configuration).
void client_iops_build(struct app* app);
void client_iops_free(struct app* app);

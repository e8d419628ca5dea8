// The inode-operation record of the kernel's VFS with the slots a mount fills, the inode
// operations placed into them, and the four tables that client start builds per mount.
#pragma once

#include "kernel/fs.h"
#include "kernel/types.h"

struct app;
struct inode;
struct dentry;
struct iattr;
struct kstat;
struct path;
struct delayed_call;
struct posix_acl;
struct mnt_idmap;

struct inode_operations {
  struct dentry* (*lookup)(struct inode*, struct dentry*, unsigned int);
  const char* (*get_link)(struct dentry*, struct inode*, struct delayed_call*);
  int (*permission)(struct mnt_idmap*, struct inode*, int);
  struct posix_acl* (*get_inode_acl)(struct inode*, int, bool);
  int (*create)(struct mnt_idmap*, struct inode*, struct dentry*, umode_t, bool);
  int (*link)(struct dentry*, struct inode*, struct dentry*);
  int (*unlink)(struct inode*, struct dentry*);
  int (*symlink)(struct mnt_idmap*, struct inode*, struct dentry*, const char*);
  int (*mkdir)(struct mnt_idmap*, struct inode*, struct dentry*, umode_t);
  int (*rmdir)(struct inode*, struct dentry*);
  int (*mknod)(struct mnt_idmap*, struct inode*, struct dentry*, umode_t, dev_t);
  int (*rename)(struct mnt_idmap*, struct inode*, struct dentry*, struct inode*, struct dentry*, unsigned int);
  int (*setattr)(struct mnt_idmap*, struct dentry*, struct iattr*);
  int (*getattr)(struct mnt_idmap*, const struct path*, struct kstat*, u32, unsigned int);
  ssize_t (*listxattr)(struct dentry*, char*, size_t);
  int (*set_acl)(struct mnt_idmap*, struct dentry*, struct posix_acl*, int);
};

int qelt_ops_permission(struct mnt_idmap* idmap, struct inode* inode, int mask);
int qelt_ops_setattr(struct mnt_idmap* idmap, struct dentry* dentry, struct iattr* attr);
int qelt_ops_getattr(struct mnt_idmap* idmap, const struct path* path, struct kstat* stat, u32 mask,
                     unsigned int flags);
const char* qelt_ops_get_link(struct dentry* dentry, struct inode* inode, struct delayed_call* done);
struct dentry* qelt_ops_lookup(struct inode* dir, struct dentry* dentry, unsigned int flags);
int qelt_ops_create(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode, bool excl);
int qelt_ops_link(struct dentry* old, struct inode* dir, struct dentry* dentry);
int qelt_ops_unlink(struct inode* dir, struct dentry* dentry);
int qelt_ops_mknod(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode, dev_t rdev);
int qelt_ops_symlink(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, const char* target);
int qelt_ops_mkdir(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode);
int qelt_ops_rmdir(struct inode* dir, struct dentry* dentry);
int qelt_ops_rename(struct mnt_idmap* idmap, struct inode* old_dir, struct dentry* old_dentry, struct inode* new_dir,
                    struct dentry* new_dentry, unsigned int flags);
ssize_t qelt_ops_listxattr(struct dentry* dentry, char* buf, size_t size);
struct posix_acl* qelt_ops_get_acl(struct inode* inode, int type, bool rcu);
int qelt_ops_set_acl(struct mnt_idmap* idmap, struct dentry* dentry, struct posix_acl* acl, int type);

// Allocates and fills the mount's four tables (xattr and ACL slots by the configuration).
void client_iops_build(struct app* app);
void client_iops_free(struct app* app);

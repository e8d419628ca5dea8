// Extended attributes and POSIX ACLs: the attributes live on the metadata server and nothing is
// kept here; every call asks the server. ACLs are the attributes "system.posix_acl_access" and
// "system.posix_acl_default" in the kernel's xattr form and are never left in the ACL cache.
#pragma once

#include "kernel/fs.h"
#include "kernel/types.h"
#include "kernel/xattr.h"

// The server's own limits of names and values; the kernel's limits apply first, the server
// answers for the rest.
#define __QELTOPS_REMOTING_MAX_XATTR_NAME_SIZE 245
#define __QELTOPS_REMOTING_MAX_XATTR_VALUE_SIZE 60000

extern const struct xattr_handler qelt_xattr_acl_access_handler;
extern const struct xattr_handler qelt_xattr_acl_default_handler;
extern const struct xattr_handler qelt_xattr_user_handler;
extern const struct xattr_handler qelt_xattr_security_handler;
// Null-terminated: access ACL, default ACL, user, security; and user, security. No other
// prefix is served.
extern const struct xattr_handler* const qelt_xattr_handlers[];
extern const struct xattr_handler* const qelt_xattr_handlers_noacl[];

// The shared operations on full names: a size (list, get) or 0, or a negative errno. A buffer of
// none asks for the size.
ssize_t qelt_ops_listxattr(struct dentry* dentry, char* buf, size_t size);
ssize_t qelt_ops_getxattr(struct dentry* dentry, const char* name, void* buf, size_t size);
int qelt_ops_setxattr(struct dentry* dentry, const char* name, const void* value, size_t size, int flags);
int qelt_ops_removexattr(struct dentry* dentry, const char* name);
int qelt_ops_removexattr_inode(struct inode* inode, const char* name);

// get_inode_acl and set_acl of the inode-operation tables.
struct posix_acl* qelt_ops_get_acl(struct inode* inode, int type, bool rcu);
int qelt_ops_set_acl(struct mnt_idmap* idmap, struct dentry* dentry, struct posix_acl* acl, int type);

int qelt_xattr_get_user(const struct xattr_handler* handler, struct dentry* dentry, struct inode* inode,
                        const char* name, void* buf, size_t size);
int qelt_xattr_set_user(const struct xattr_handler* handler, struct mnt_idmap* idmap, struct dentry* dentry,
                        struct inode* inode, const char* name, const void* value, size_t size, int flags);
int qelt_xattr_get_security(const struct xattr_handler* handler, struct dentry* dentry, struct inode* inode,
                            const char* name, void* buf, size_t size);
int qelt_xattr_set_security(const struct xattr_handler* handler, struct mnt_idmap* idmap, struct dentry* dentry,
                            struct inode* inode, const char* name, const void* value, size_t size, int flags);
int qelt_xattr_get_acl(const struct xattr_handler* handler, struct dentry* dentry, struct inode* inode,
                       const char* name, void* buf, size_t size);
int qelt_xattr_set_acl(const struct xattr_handler* handler, struct mnt_idmap* idmap, struct dentry* dentry,
                       struct inode* inode, const char* name, const void* value, size_t size, int flags);

// Extended-attribute handlers: a file system's list of handlers, each owning one full name or
// every name with its prefix; the VFS picks the handler for a name and calls it with the rest.
#pragma once

#include "kernel/fs.h"
#include "kernel/types.h"

#define XATTR_CREATE 0x1
#define XATTR_REPLACE 0x2

#define XATTR_OS2_PREFIX "os2."
#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)
#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

struct xattr_handler {
  const char* name = nullptr;    // a full name, or nullptr when prefix is used
  const char* prefix = nullptr;  // every name that starts with it
  int flags = 0;                 // for the handler's own use (the ACL type, for instance)
  bool (*list)(struct dentry* dentry) = nullptr;
  int (*get)(const struct xattr_handler*, struct dentry*, struct inode*, const char* name, void* buffer,
             size_t size) = nullptr;
  int (*set)(const struct xattr_handler*, struct mnt_idmap*, struct dentry*, struct inode*, const char* name,
             const void* buffer, size_t size, int flags) = nullptr;
};

static inline const char* xattr_prefix(const struct xattr_handler* handler) {
  return handler->prefix ? handler->prefix : handler->name;
}

// The handler of the list for name; *name is moved past the prefix (a full-name handler leaves
// ""). ERR_PTR(-EOPNOTSUPP) when none owns it or the list is empty.
const struct xattr_handler* xattr_resolve_name(const struct xattr_handler* const* handlers, const char** name);

// The VFS calls, through the super block's s_xattr: the value's size (size 0 asks for it), 0,
// or -errno (-ENODATA for a missing attribute, -ERANGE for a short buffer, -EOPNOTSUPP).
ssize_t __vfs_getxattr(struct dentry* dentry, struct inode* inode, const char* name, void* value, size_t size);
int __vfs_setxattr(struct mnt_idmap* idmap, struct dentry* dentry, struct inode* inode, const char* name,
                   const void* value, size_t size, int flags);
int __vfs_removexattr(struct mnt_idmap* idmap, struct dentry* dentry, const char* name);
// With permission checks ("user." needs a regular file or directory and MAY_READ / MAY_WRITE,
// "trusted." and "security." writes need CAP_SYS_ADMIN), and, for the ACL names, the codec and
// the file system's get_acl/set_acl when it has them.
ssize_t vfs_getxattr(struct mnt_idmap* idmap, struct dentry* dentry, const char* name, void* value, size_t size);
int vfs_setxattr(struct mnt_idmap* idmap, struct dentry* dentry, const char* name, const void* value, size_t size,
                 int flags);
int vfs_removexattr(struct mnt_idmap* idmap, struct dentry* dentry, const char* name);
ssize_t vfs_listxattr(struct dentry* dentry, char* list, size_t size);
// The names of the handlers that list themselves, for a listxattr without a file system list.
ssize_t generic_listxattr(struct dentry* dentry, char* buffer, size_t buffer_size);

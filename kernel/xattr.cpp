// Extended attributes: the handler of a name, the permission rules of each namespace, and the
// VFS calls through a super block's handler list.
#include "kernel/xattr.h"

#include <cstring>

#include "kernel/cred.h"
#include "kernel/dcache.h"
#include "kernel/posix_acl.h"

namespace {

// Routes extended-attribute calls on an inode to the handler that owns the name, chosen from the
// super block's list. The vfs_ get, set and remove calls check the name's length and the caller's
// permission, then go through the matching __vfs_ function, which resolves the handler and passes
// it the rest of the name. Set and remove hold the inode lock around the handler; the __vfs_ forms
// neither check nor lock, so that is left to their callers. Reading an ACL name can fall back to
// the inode's get_acl, and listing uses the file system's own listxattr or else the handlers' full
// names.
const char* strcmp_prefix(const char* a, const char* a_prefix) {
  while (*a_prefix && *a == *a_prefix) {
    a++;
    a_prefix++;
  }
  return *a_prefix ? nullptr : a;
}

bool has_prefix(const char* name, const char* prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

// Returns 0 when access is allowed. Refused reads of "trusted." and "user." names give -ENODATA,
// as if the attribute were missing, while refused writes give -EPERM. "user." names that pass
// their own tests, and names in no listed namespace, still go on to inode_permission.
int xattr_permission(struct mnt_idmap* idmap, struct inode* inode, const char* name, int mask) {
  if (mask & MAY_WRITE) {
    if (IS_IMMUTABLE(inode) || IS_APPEND(inode)) return -EPERM;
  }
  if (has_prefix(name, XATTR_TRUSTED_PREFIX)) {
    if (!capable(CAP_SYS_ADMIN)) return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
    return 0;
  }
  if (has_prefix(name, XATTR_USER_PREFIX)) {
    if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode)) return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
    // In a sticky directory, write permission on the directory is not enough: only its owner or a
    // suitably capable caller may change "user." attributes.
    if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
        !inode_owner_or_capable(idmap, inode))
      return -EPERM;
  }
  if (has_prefix(name, XATTR_SYSTEM_PREFIX) || has_prefix(name, XATTR_SECURITY_PREFIX)) {
    // ACLs are the owner's to set; reading them, like security labels, is open.
    if ((mask & MAY_WRITE) && has_prefix(name, XATTR_SYSTEM_PREFIX) && !inode_owner_or_capable(idmap, inode))
      return -EPERM;
    return 0;
  }
  return inode_permission(idmap, inode, mask);
}

// A null or empty name fails like an overlong one: 255 bytes pass, 256 give -ERANGE.
int check_name(const char* name) {
  size_t len = name ? strlen(name) : 0;
  if (len == 0 || len > XATTR_NAME_MAX) return -ERANGE;
  return 0;
}

}  // namespace

// The first handler that fits wins, so list order matters where prefixes overlap. *name moves only
// on success; with a "user." prefix handler, "user.foo" leaves "foo".
const struct xattr_handler* xattr_resolve_name(const struct xattr_handler* const* handlers, const char** name) {
  if (!handlers || !*name) return ERR_PTR<const struct xattr_handler>(-EOPNOTSUPP);
  for (const struct xattr_handler* const* h = handlers; *h; h++) {
    const struct xattr_handler* handler = *h;
    const char* n = strcmp_prefix(*name, xattr_prefix(handler));
    if (!n) continue;
    // A full-name handler owns only its exact name; a prefix handler needs something after it.
    if (!handler->prefix ^ !*n) {
      // Text left after a full name means a longer, different name, so the search goes on. A bare
      // prefix such as "user." ends it with -EINVAL.
      if (*n) continue;
      return ERR_PTR<const struct xattr_handler>(-EINVAL);
    }
    *name = n;
    return handler;
  }
  return ERR_PTR<const struct xattr_handler>(-EOPNOTSUPP);
}

ssize_t __vfs_getxattr(struct dentry* dentry, struct inode* inode, const char* name, void* value, size_t size) {
  const struct xattr_handler* handler = xattr_resolve_name(inode->i_sb->s_xattr, &name);
  if (IS_ERR(handler)) return PTR_ERR(handler);
  if (!handler->get) return -EOPNOTSUPP;
  return handler->get(handler, dentry, inode, name, value, size);
}

int __vfs_setxattr(struct mnt_idmap* idmap, struct dentry* dentry, struct inode* inode, const char* name,
                   const void* value, size_t size, int flags) {
  const struct xattr_handler* handler = xattr_resolve_name(inode->i_sb->s_xattr, &name);
  if (IS_ERR(handler)) return (int)PTR_ERR(handler);
  if (!handler->set) return -EOPNOTSUPP;
  // Handlers receive a null value for removal (see __vfs_removexattr), so an empty value needs a
  // non-null pointer.
  if (size == 0 && !value) value = "";  // an empty value, not a removal
  return handler->set(handler, idmap, dentry, inode, name, value, size, flags);
}

int __vfs_removexattr(struct mnt_idmap* idmap, struct dentry* dentry, const char* name) {
  struct inode* inode = d_inode(dentry);
  const struct xattr_handler* handler = xattr_resolve_name(inode->i_sb->s_xattr, &name);
  if (IS_ERR(handler)) return (int)PTR_ERR(handler);
  if (!handler->set) return -EOPNOTSUPP;
  return handler->set(handler, idmap, dentry, inode, name, nullptr, 0, XATTR_REPLACE);
}

ssize_t vfs_getxattr(struct mnt_idmap* idmap, struct dentry* dentry, const char* name, void* value, size_t size) {
  struct inode* inode = d_inode(dentry);
  if (int err = check_name(name)) return err;
  if (int err = xattr_permission(idmap, inode, name, MAY_READ)) return err;
  // An oversized read buffer is harmless and is just clamped; vfs_setxattr refuses an oversized
  // value instead, since cutting it would store different data.
  if (size > XATTR_SIZE_MAX) size = XATTR_SIZE_MAX;
  ssize_t ret = __vfs_getxattr(dentry, inode, name, value, size);
  // Any other result, including -ENODATA or -ERANGE, is final. __vfs_getxattr advanced only its
  // own copy of name, so the full name is still here to compare.
  if (ret != -EOPNOTSUPP || !inode->i_op || !inode->i_op->get_acl) return ret;
  // No handler took the name: an ACL name goes to the file system's ACL operations.
  int type;
  if (strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) == 0)
    type = ACL_TYPE_ACCESS;
  else if (strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT) == 0)
    type = ACL_TYPE_DEFAULT;
  else
    return ret;
  struct posix_acl* acl = inode->i_op->get_acl(idmap, dentry, type);
  if (IS_ERR(acl)) return PTR_ERR(acl);
  if (!acl) return -ENODATA;
  // Size 0 passes a null buffer, to ask only for the encoded size.
  ret = posix_acl_to_xattr(&init_user_ns, acl, size ? value : nullptr, size);
  posix_acl_release(acl);
  return ret;
}

int vfs_setxattr(struct mnt_idmap* idmap, struct dentry* dentry, const char* name, const void* value, size_t size,
                 int flags) {
  struct inode* inode = d_inode(dentry);
  if (int err = check_name(name)) return err;
  if (size > XATTR_SIZE_MAX) return -E2BIG;
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return -EINVAL;
  if (int err = xattr_permission(idmap, inode, name, MAY_WRITE)) return err;
  inode_lock(inode);
  int ret = __vfs_setxattr(idmap, dentry, inode, name, value, size, flags);
  inode_unlock(inode);
  return ret;
}

int vfs_removexattr(struct mnt_idmap* idmap, struct dentry* dentry, const char* name) {
  struct inode* inode = d_inode(dentry);
  if (int err = check_name(name)) return err;
  if (int err = xattr_permission(idmap, inode, name, MAY_WRITE)) return err;
  inode_lock(inode);
  int ret = __vfs_removexattr(idmap, dentry, name);
  inode_unlock(inode);
  return ret;
}

ssize_t vfs_listxattr(struct dentry* dentry, char* list, size_t size) {
  struct inode* inode = d_inode(dentry);
  if (size > XATTR_LIST_MAX) size = XATTR_LIST_MAX;
  if (inode->i_op && inode->i_op->listxattr) return inode->i_op->listxattr(dentry, list, size);
  return generic_listxattr(dentry, list, size);
}

// Names are packed one after another, each with its NUL. Names of 3 and 5 characters return 10,
// the second starting at offset 4.
ssize_t generic_listxattr(struct dentry* dentry, char* buffer, size_t buffer_size) {
  const struct xattr_handler* const* handlers = dentry->d_sb->s_xattr;
  if (!handlers) return -EOPNOTSUPP;
  size_t total = 0;
  for (const struct xattr_handler* const* h = handlers; *h; h++) {
    const struct xattr_handler* handler = *h;
    // Only full-name handlers have one name to list.
    if (!handler->name || (handler->list && !handler->list(dentry))) continue;
    size_t len = strlen(handler->name) + 1;
    // A null buffer only adds up the size needed. With a buffer too short, names already copied
    // stay in it when -ERANGE is returned.
    if (buffer) {
      if (total + len > buffer_size) return -ERANGE;
      memcpy(buffer + total, handler->name, len);
    }
    total += len;
  }
  return (ssize_t)total;
}

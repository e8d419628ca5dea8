// Extended attributes and POSIX ACLs on the metadata server. Each request holds the inode's
// entry-info lock shared so that a rename of the entry waits; the refresh before it does not.
#include "source/fs/xattr.h"

#include "kernel/cred.h"
#include "kernel/dcache.h"
#include "kernel/errno.h"
#include "kernel/mnt_idmapping.h"
#include "kernel/posix_acl.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/module/qos_node.h"
#include "source/net/fs/reqresp_xattr.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Turns the kernel's extended attribute and ACL calls into get, set, list and remove requests to
// the metadata server. The handler tables at the end lead to small wrappers that rebuild or select
// the full attribute name and then meet in qelt_ops_getxattr, qelt_ops_setxattr and
// qelt_ops_removexattr. Those, like the list and ACL operations, refresh the inode first, then
// send the request and convert its status to an errno. A missing attribute has a status of its
// own: plain get and remove report it as -ENODATA, while removing an ACL counts it as success.
#define XATTR_STATUS_NO_DATA 28

namespace {

// Only the attributes' own staleness sends a refresh; a refresh never flushes pages here.
int xattr_refresh(struct inode* inode) { return maybe_refresh_inode(inode, true, false, false); }

bool xattr_link_op_events(struct inode* inode) {
  return READ_ONCE(qelt_inode_app(inode)->conn.cfg->file_event_log_mask) & CFG_FILE_EVENT_LINK_OP;
}

// Null for any other type, which the callers answer with -EOPNOTSUPP.
const char* xattr_acl_name(int type) {
  if (type == ACL_TYPE_ACCESS) return XATTR_NAME_POSIX_ACL_ACCESS;
  if (type == ACL_TYPE_DEFAULT) return XATTR_NAME_POSIX_ACL_DEFAULT;
  return nullptr;
}

// The remove request with its file event (no path) when link operations are logged: a status.
int xattr_remove_request(struct inode* inode, const char* name) {
  struct file_event ev;
  // The mask is read once into a local, so that the event is released exactly when it was set up,
  // even if the mask changes during the request.
  const bool with_event = xattr_link_op_events(inode);
  if (with_event) file_event_init(&ev, FILE_EVENT_RMXATTR, nullptr);
  qelt_inode_entry_info_read_lock(inode);
  const int st =
      qelt_ops_reqresp_rm_xattr(qelt_inode_app(inode), &QELT_I(inode)->entry_info, name, with_event ? &ev : nullptr);
  qelt_inode_entry_info_read_unlock(inode);
  if (with_event) file_event_uninit(&ev);
  return st;
}

// prefix + name in a buffer of their joint length; freed by the caller.
char* xattr_full_name(const char* prefix, const char* name) {
  const size_t plen = strlen(prefix);
  const size_t nlen = strlen(name);
  // The kernel gives a prefix handler only the part after the prefix, but the requests carry the
  // whole name. For user. and tag that is 5 + 3 + 1 = 9 bytes; the second copy brings the
  // terminating zero along.
  auto* full = static_cast<char*>(os_kmalloc(plen + nlen + 1));
  memcpy(full, prefix, plen);
  memcpy(full + plen, name, nlen + 1);
  return full;
}

int xattr_get_prefixed(const char* prefix, struct dentry* dentry, const char* name, void* buf, size_t size) {
  char* full = xattr_full_name(prefix, name);
  qelt_trace("file path: %s name: %s; size: %llu", QELT_I(d_inode(dentry))->entry_info.name, full,
             (unsigned long long)size);
  const int ret = (int)qelt_ops_getxattr(dentry, full, buf, size);
  kfree(full);
  return ret;
}

int xattr_set_prefixed(const char* prefix, struct dentry* dentry, const char* name, const void* value, size_t size,
                       int flags) {
  char* full = xattr_full_name(prefix, name);
  qelt_trace("file path: %s name: %s", QELT_I(d_inode(dentry))->entry_info.name, full);
  // A null value is how the kernel asks a handler for removal. An empty attribute arrives as a
  // non-null pointer with size 0 and is stored.
  const int ret = value ? qelt_ops_setxattr(dentry, full, value, size, flags) : qelt_ops_removexattr(dentry, full);
  kfree(full);
  return ret;
}

}  // namespace

// Returns the length of the name list in bytes or a negative errno. A call without a buffer is a
// query for the length, so its size is forced to 0.
ssize_t qelt_ops_listxattr(struct dentry* dentry, char* buf, size_t size) {
  struct inode* inode = d_inode(dentry);
  struct qelt_inode* qi = QELT_I(inode);
  int err = xattr_refresh(inode);
  if (err) return err;
  check_dir_mds_qos_throttling(dentry);
  if (!buf) size = 0;
  qelt_debug("file path: %s size %llu", qi->entry_info.name, (unsigned long long)size);
  u64 len = 0;
  qelt_inode_entry_info_read_lock(inode);
  const int st = qelt_ops_reqresp_list_xattr(qelt_inode_app(inode), &qi->entry_info, buf, size, &len);
  qelt_inode_entry_info_read_unlock(inode);
  if (st == 0) return (ssize_t)len;
  err = qelt_err_to_sys_err(st);
  qelt_warn("failed to listxattr, eid: %s name: %s ret: %d", qi->entry_info.eid, qi->entry_info.name, err);
  return err;
}

ssize_t qelt_ops_getxattr(struct dentry* dentry, const char* name, void* buf, size_t size) {
  struct inode* inode = d_inode(dentry);
  struct qelt_inode* qi = QELT_I(inode);
  int err = xattr_refresh(inode);
  if (err) return err;
  check_dir_mds_qos_throttling(dentry);
  if (!buf) size = 0;
  u64 len = 0;
  qelt_inode_entry_info_read_lock(inode);
  const int st =
      qelt_ops_reqresp_get_xattr(qelt_inode_app(inode), &qi->entry_info, name, static_cast<char*>(buf), size, &len);
  qelt_inode_entry_info_read_unlock(inode);
  // An absent attribute is an ordinary answer, so it leaves before the warning below.
  if (st == XATTR_STATUS_NO_DATA) return -ENODATA;
  if (st) {
    err = qelt_err_to_sys_err(st);
    qelt_warn("failed to getxattr, eid: %s name: %s ret: %d", qi->entry_info.eid, qi->entry_info.name, err);
    return err;
  }
  qelt_trace("res size %llu", (unsigned long long)len);
  return (ssize_t)len;
}

// The flags, such as XATTR_CREATE or XATTR_REPLACE, go along with the request; whether the
// attribute already exists is not tested here.
int qelt_ops_setxattr(struct dentry* dentry, const char* name, const void* value, size_t size, int flags) {
  struct inode* inode = d_inode(dentry);
  struct qelt_inode* qi = QELT_I(inode);
  int err = xattr_refresh(inode);
  if (err) return err;
  struct file_event ev;
  const bool with_event = xattr_link_op_events(inode);
  if (with_event) file_event_init(&ev, FILE_EVENT_SETXATTR, dentry);
  qelt_inode_entry_info_read_lock(inode);
  const int st = qelt_ops_reqresp_set_xattr(qelt_inode_app(inode), &qi->entry_info, name, value, size, (u32)flags,
                                            with_event ? &ev : nullptr);
  // The trace reads the ids and the name from the entry info, so it comes before the unlock.
  struct entry_id_u32 id = {};
  convert_entry_id_to_u32(qi->entry_info.eid, &id);
  qelt_trace("eid: %X%04X%08X peid: %s filename: %s append attr size: %d", id.first, id.middle, id.last,
             qi->entry_info.peid, qi->entry_info.name, (int)size);
  qelt_inode_entry_info_read_unlock(inode);
  if (with_event) file_event_uninit(&ev);
  if (st == 0) return 0;
  err = qelt_err_to_sys_err(st);
  qelt_warn("failed to set xattr, eid: %s name: %s ret: %d", qi->entry_info.eid, qi->entry_info.name, err);
  return err;
}

// Throttling needs the dentry and happens here; the removal itself works on the inode alone, so
// qelt_ops_removexattr_inode can also serve a caller that has no dentry.
int qelt_ops_removexattr(struct dentry* dentry, const char* name) {
  qelt_debug("file path: %s name: %s", QELT_I(d_inode(dentry))->entry_info.name, name);
  check_dir_mds_qos_throttling(dentry);
  return qelt_ops_removexattr_inode(d_inode(dentry), name);
}

int qelt_ops_removexattr_inode(struct inode* inode, const char* name) {
  struct qelt_inode* qi = QELT_I(inode);
  int err = xattr_refresh(inode);
  if (err) return err;
  const int st = xattr_remove_request(inode, name);
  if (st == 0) return 0;
  if (st == XATTR_STATUS_NO_DATA) return -ENODATA;
  err = qelt_err_to_sys_err(st);
  qelt_warn("failed to request remove xattr, eid: %s name: %s ret: %d", qi->entry_info.eid, qi->entry_info.name, err);
  return err;
}

// Returns an ACL, null when there is none, or an error pointer. Two requests are made under one
// hold of the lock: the first has no buffer and only learns the length, the second fills a buffer
// of that length.
struct posix_acl* qelt_ops_get_acl(struct inode* inode, int type, bool) {
  // Whatever is returned must not stay in the kernel's cache: the server may change it.
  forget_all_cached_acls(inode);
  const int err = xattr_refresh(inode);
  if (err) return ERR_PTR<struct posix_acl>(err);
  const char* name = xattr_acl_name(type);
  if (!name) return ERR_PTR<struct posix_acl>(-EOPNOTSUPP);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  struct posix_acl* acl = nullptr;
  u64 len = 0;
  qelt_inode_entry_info_read_lock(inode);
  int st = qelt_ops_reqresp_get_xattr(app, &qi->entry_info, name, nullptr, 0, &len);
  if (st) {
    const int e = qelt_err_to_sys_err(st);
    // A missing attribute and an unsupported request both mean that there is no ACL, so acl stays
    // null. Other failures must not look like that and become error pointers.
    if (e != -ENODATA && e != -ENOSYS) acl = ERR_PTR<struct posix_acl>(e);
  } else {
    auto* value = static_cast<char*>(os_kmalloc(len ? len : 1));
    st = qelt_ops_reqresp_get_xattr(app, &qi->entry_info, name, value, len, &len);
    acl = st ? ERR_PTR<struct posix_acl>(qelt_err_to_sys_err(st)) : posix_acl_from_xattr(&init_user_ns, value, len);
    kfree(value);
  }
  qelt_inode_entry_info_read_unlock(inode);
  return acl;
}

// A null acl removes the attribute. Otherwise the ACL is converted in two passes, first for its
// size and then into a buffer of that size, and sent with flags 0, which asks for neither
// create-only nor replace-only.
int qelt_ops_set_acl(struct mnt_idmap*, struct dentry* dentry, struct posix_acl* acl, int type) {
  struct inode* inode = d_inode(dentry);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  int err = xattr_refresh(inode);
  if (err) return err;
  const char* name = xattr_acl_name(type);
  if (!name) return -EOPNOTSUPP;
  if (acl) {
    const int size = posix_acl_to_xattr(&init_user_ns, acl, nullptr, 0);
    if (size < 0) return size;
    auto* value = static_cast<char*>(os_kmalloc(size ? (size_t)size : 1));
    const int got = posix_acl_to_xattr(&init_user_ns, acl, value, (size_t)size);
    if (got == size) {
      qelt_inode_entry_info_read_lock(inode);
      const int st = qelt_ops_reqresp_set_xattr(app, &qi->entry_info, name, value, (u64)size, 0, nullptr);
      qelt_inode_entry_info_read_unlock(inode);
      err = st ? qelt_err_to_sys_err(st) : 0;
    } else {
      err = got;
    }
    kfree(value);
    return err;
  }
  const int st = xattr_remove_request(inode, name);
  // Nothing to remove is what was asked for.
  return st == 0 || st == XATTR_STATUS_NO_DATA ? 0 : qelt_err_to_sys_err(st);
}

int qelt_xattr_get_user(const struct xattr_handler*, struct dentry* dentry, struct inode*, const char* name, void* buf,
                        size_t size) {
  return xattr_get_prefixed(XATTR_USER_PREFIX, dentry, name, buf, size);
}

int qelt_xattr_set_user(const struct xattr_handler*, struct mnt_idmap*, struct dentry* dentry, struct inode*,
                        const char* name, const void* value, size_t size, int flags) {
  return xattr_set_prefixed(XATTR_USER_PREFIX, dentry, name, value, size, flags);
}

int qelt_xattr_get_security(const struct xattr_handler*, struct dentry* dentry, struct inode*, const char* name,
                            void* buf, size_t size) {
  return xattr_get_prefixed(XATTR_SECURITY_PREFIX, dentry, name, buf, size);
}

int qelt_xattr_set_security(const struct xattr_handler*, struct mnt_idmap*, struct dentry* dentry, struct inode*,
                            const char* name, const void* value, size_t size, int flags) {
  return xattr_set_prefixed(XATTR_SECURITY_PREFIX, dentry, name, value, size, flags);
}

int qelt_xattr_get_acl(const struct xattr_handler* handler, struct dentry* dentry, struct inode* inode,
                       const char* name, void* buf, size_t size) {
  qelt_trace("file path: %s called", QELT_I(inode)->entry_info.name);
  // The ACL handlers match a complete name, so the kernel passes an empty rest; anything else is
  // refused.
  if (*name) return -EINVAL;
  const char* full = xattr_acl_name(handler->flags);
  if (!full) return -EOPNOTSUPP;
  return (int)qelt_ops_getxattr(dentry, full, buf, size);
}

// Checks come first, then the ACL is parsed, then the mode is set and last the attribute. A
// failure in parsing or in setting the mode leaves the stored ACL as it was. The value pointer
// also carries the decision: null at the end means remove, otherwise store.
int qelt_xattr_set_acl(const struct xattr_handler* handler, struct mnt_idmap*, struct dentry* dentry,
                       struct inode* inode, const char* name, const void* value, size_t size, int flags) {
  qelt_trace("file path: %s called", QELT_I(inode)->entry_info.name);
  if (*name) return -EINVAL;
  if (!inode_owner_or_capable(&nop_mnt_idmap, inode)) return -EPERM;
  if (S_ISLNK(inode->i_mode)) return -EOPNOTSUPP;
  const char* full = xattr_acl_name(handler->flags);
  if (!full) return -EOPNOTSUPP;
  if (value) {
    // An empty value is no ACL, as the system call's value of none for size 0 would be.
    struct posix_acl* acl = posix_acl_from_xattr(&init_user_ns, size ? value : nullptr, size);
    if (IS_ERR(acl)) return (int)PTR_ERR(acl);
    // Only the access ACL is tied to the mode bits; a default ACL just supplies what new children
    // inherit.
    if (handler->flags == ACL_TYPE_ACCESS && acl) {
      umode_t mode = inode->i_mode;
      // Puts the permissions the ACL implies into mode and keeps the file type. The result is 0
      // when there are only owner, group and other entries: rw-, r-- and --- give 0640 and need no
      // attribute. It is positive with named entries or a mask, and then the mode is set and the
      // ACL stored as well.
      const int equiv = posix_acl_equiv_mode(acl, &mode);
      if (equiv < 0) {
        posix_acl_release(acl);
        return -EINVAL;
      }
      // An ACL that says no more than the mode bits is stored as the mode alone.
      if (equiv == 0) value = nullptr;
      struct iattr ia = {};
      ia.ia_valid = ATTR_MODE;
      ia.ia_mode = mode;
      // The table's setattr is the mount's qelt_ops_setattr.
      const int err = inode->i_op->setattr(&nop_mnt_idmap, dentry, &ia);
      if (err < 0) {
        posix_acl_release(acl);
        return err;
      }
    }
    // Parsing gives null for an empty value and also for a header without entries; both mean
    // removal. Releasing a null ACL does nothing.
    if (!acl) value = nullptr;
    posix_acl_release(acl);
  }
  if (value) return qelt_ops_setxattr(dentry, full, value, size, flags);
  const int err = qelt_ops_removexattr(dentry, full);
  // There may be nothing to remove, for instance when a mode-only ACL is set on a file that had
  // none, and that is success.
  return err == -ENODATA ? 0 : err;
}

// With .name instead of .prefix the kernel matches the complete attribute name. The get and set
// functions are shared by both ACL handlers, and .flags tells them which ACL is meant.
const struct xattr_handler qelt_xattr_acl_access_handler = {
    .name = XATTR_NAME_POSIX_ACL_ACCESS,
    .flags = ACL_TYPE_ACCESS,
    .get = qelt_xattr_get_acl,
    .set = qelt_xattr_set_acl,
};
const struct xattr_handler qelt_xattr_acl_default_handler = {
    .name = XATTR_NAME_POSIX_ACL_DEFAULT,
    .flags = ACL_TYPE_DEFAULT,
    .get = qelt_xattr_get_acl,
    .set = qelt_xattr_set_acl,
};
// The kernel strips the matched .prefix from the name, and the get and set functions put it back.
const struct xattr_handler qelt_xattr_user_handler = {
    .prefix = XATTR_USER_PREFIX,
    .get = qelt_xattr_get_user,
    .set = qelt_xattr_set_user,
};
const struct xattr_handler qelt_xattr_security_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .get = qelt_xattr_get_security,
    .set = qelt_xattr_set_security,
};

// The kernel walks this table up to the null entry, which must stay last. A name that no handler
// matches, such as one under trusted., is answered with -EOPNOTSUPP.
const struct xattr_handler* const qelt_xattr_handlers[] = {&qelt_xattr_acl_access_handler,
                                                           &qelt_xattr_acl_default_handler, &qelt_xattr_user_handler,
                                                           &qelt_xattr_security_handler, nullptr};
// Without the ACL handlers, the two POSIX ACL names find no match in this table.
const struct xattr_handler* const qelt_xattr_handlers_noacl[] = {&qelt_xattr_user_handler, &qelt_xattr_security_handler,
                                                                 nullptr};

// POSIX access control lists: the in-memory record, the checks and mode rules built on it, the
// per-inode ACL cache, and the extended-attribute codec ("system.posix_acl_access" and
// "system.posix_acl_default": a 4-byte little-endian version 2, then 8-byte entries of tag,
// permissions and id).
#pragma once

#include "kernel/fs.h"
#include "kernel/refcount.h"
#include "kernel/types.h"

#define ACL_UNDEFINED_ID (-1)

#define ACL_TYPE_ACCESS 0x8000
#define ACL_TYPE_DEFAULT 0x4000

#define ACL_USER_OBJ 0x01
#define ACL_USER 0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP 0x08
#define ACL_MASK 0x10
#define ACL_OTHER 0x20

#define ACL_READ 0x04
#define ACL_WRITE 0x02
#define ACL_EXECUTE 0x01

#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"
#define POSIX_ACL_XATTR_VERSION 0x0002

struct posix_acl_entry {
  short e_tag;
  unsigned short e_perm;
  union {
    kuid_t e_uid;
    kgid_t e_gid;
  };
};

struct posix_acl {
  refcount_t a_refcount;
  unsigned int a_count;
  struct posix_acl_entry a_entries[];
};

#define FOREACH_ACL_ENTRY(pa, acl, pe) for (pa = (acl)->a_entries, pe = pa + (acl)->a_count; pa < pe; pa++)

// The xattr layout.
struct posix_acl_xattr_header {
  __le32 a_version;
};
struct posix_acl_xattr_entry {
  __le16 e_tag;
  __le16 e_perm;
  __le32 e_id;
};
static inline size_t posix_acl_xattr_size(int count) {
  return sizeof(struct posix_acl_xattr_header) + (size_t)count * sizeof(struct posix_acl_xattr_entry);
}
// Entries in an xattr value of size bytes; -1 when the size is not one of a whole list.
static inline int posix_acl_xattr_count(size_t size) {
  if (size < sizeof(struct posix_acl_xattr_header)) return -1;
  size -= sizeof(struct posix_acl_xattr_header);
  if (size % sizeof(struct posix_acl_xattr_entry)) return -1;
  return (int)(size / sizeof(struct posix_acl_xattr_entry));
}

// Sentinels of the per-inode ACL cache (i_acl, i_default_acl).
#define ACL_NOT_CACHED ((struct posix_acl*)(-1))
#define ACL_DONT_CACHE ((struct posix_acl*)(-3))
static inline bool is_uncached_acl(struct posix_acl* acl) { return (long)acl & 1; }

struct posix_acl* posix_acl_alloc(int count, gfp_t flags);
struct posix_acl* posix_acl_dup(struct posix_acl* acl);
void posix_acl_release(struct posix_acl* acl);
void posix_acl_init(struct posix_acl* acl, int count);

// 0 when the entries form a valid ACL (one owner, group and other entry, named entries in
// their places, a mask where named entries need one, permission bits rwx only), else -EINVAL.
int posix_acl_valid(struct user_namespace* user_ns, const struct posix_acl* acl);
// The mode bits that the ACL stands for go into *mode_p (other bits kept); returns 0 when the
// mode says all the ACL says, 1 when it has named entries or a mask, -EINVAL on a bad tag.
int posix_acl_equiv_mode(const struct posix_acl* acl, umode_t* mode_p);
struct posix_acl* posix_acl_from_mode(umode_t mode, gfp_t flags);
// 0 when the current task may access the inode for want (MAY_*) by the ACL, else -EACCES.
int posix_acl_permission(struct mnt_idmap* idmap, struct inode* inode, const struct posix_acl* acl, int want);
// The ACL's owner, group (or mask) and other entries follow mode: on a copy, *acl replaced.
int __posix_acl_chmod(struct posix_acl** acl, gfp_t gfp, umode_t mode);
// The access ACL of a new inode from the directory's default ACL and *mode_p, which it narrows.
int __posix_acl_create(struct posix_acl** acl, gfp_t gfp, umode_t* mode_p);
// After a chmod: the inode's access ACL follows the new mode and is stored with set_acl.
int posix_acl_chmod(struct mnt_idmap* idmap, struct dentry* dentry, umode_t mode);
// For a new inode in dir: its default and access ACLs, and *mode narrowed by the umask or ACL.
int posix_acl_create(struct inode* dir, umode_t* mode, struct posix_acl** default_acl, struct posix_acl** acl);
// The mode an ACL being set gives the inode; *acl becomes nullptr when the mode says it all.
int posix_acl_update_mode(struct mnt_idmap* idmap, struct inode* inode, umode_t* mode_p, struct posix_acl** acl);

// The xattr codec. from_xattr: nullptr for an empty value, the ACL, or ERR_PTR(-EINVAL) for a
// malformed one and ERR_PTR(-EOPNOTSUPP) for another version. to_xattr: the size needed
// (buffer nullptr), the bytes written, or -ERANGE.
struct posix_acl* posix_acl_from_xattr(struct user_namespace* user_ns, const void* value, size_t size);
int posix_acl_to_xattr(struct user_namespace* user_ns, const struct posix_acl* acl, void* buffer, size_t size);

// The per-inode ACL cache: get returns a reference or ACL_NOT_CACHED.
struct posix_acl* get_cached_acl(struct inode* inode, int type);
struct posix_acl* get_cached_acl_rcu(struct inode* inode, int type);
void set_cached_acl(struct inode* inode, int type, struct posix_acl* acl);
void forget_cached_acl(struct inode* inode, int type);
void forget_all_cached_acls(struct inode* inode);
static inline void cache_no_acl(struct inode* inode) {
  inode->i_acl = nullptr;
  inode->i_default_acl = nullptr;
}
// The inode's ACL of that type: cached, or asked of get_inode_acl (and cached unless the
// inode says ACL_DONT_CACHE). nullptr when there is none.
struct posix_acl* get_inode_acl(struct inode* inode, int type);

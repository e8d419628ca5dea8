// POSIX ACLs: checks, mode rules, the per-inode cache and the xattr codec.
#include "kernel/posix_acl.h"

#include <cstring>

#include "kernel/byteorder.h"
#include "kernel/cred.h"
#include "kernel/dcache.h"
#include "kernel/slab.h"

// Implements POSIX ACLs as reference-counted entry arrays: checking access against them, keeping
// them in step with the file mode, converting them to and from the xattr form, and caching them
// per inode. An ACL starts with one reference, and code that changes entries works on a private
// clone, because a cached ACL may be shared. The chmod and create paths fetch an ACL through
// get_inode_acl, clone it and run a masq helper over the copy. Cache slots are read and replaced
// under i_lock, and may hold a marker instead of an ACL, which must never be dereferenced or
// counted.
void posix_acl_init(struct posix_acl* acl, int count) {
  refcount_set(&acl->a_refcount, 1);
  acl->a_count = (unsigned int)count;
}

// The entries are left uninitialised, so the caller must fill all count of them before the ACL is
// used. Returns null, not an error pointer, when allocation fails.
struct posix_acl* posix_acl_alloc(int count, gfp_t flags) {
  auto* acl = static_cast<struct posix_acl*>(
      kmalloc(sizeof(struct posix_acl) + (size_t)count * sizeof(struct posix_acl_entry), flags));
  if (acl) posix_acl_init(acl, count);
  return acl;
}

struct posix_acl* posix_acl_dup(struct posix_acl* acl) {
  if (acl) refcount_inc(&acl->a_refcount);
  return acl;
}

void posix_acl_release(struct posix_acl* acl) {
  if (acl && refcount_dec_and_test(&acl->a_refcount)) kfree(acl);
}

// Copies the entries only; the clone has its own count of 1, whatever the source's count is. Null
// comes back both for a null source and for a failed allocation.
static struct posix_acl* posix_acl_clone(const struct posix_acl* acl, gfp_t flags) {
  if (!acl) return nullptr;
  struct posix_acl* clone = posix_acl_alloc((int)acl->a_count, flags);
  if (clone) memcpy(clone->a_entries, acl->a_entries, acl->a_count * sizeof(struct posix_acl_entry));
  return clone;
}

// Walks the entries as a state machine that enforces the order owner, named users, owning group,
// named groups, mask, other. Any named user or group makes the mask mandatory. Duplicate ids among
// named entries are not detected.
int posix_acl_valid(struct user_namespace*, const struct posix_acl* acl) {
  enum { DONE, USER_OBJ, USER, GROUP, OTHER } state = USER_OBJ;
  bool needs_mask = false;
  const struct posix_acl_entry *pa, *pe;
  FOREACH_ACL_ENTRY(pa, acl, pe) {
    if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE)) return -EINVAL;
    switch (pa->e_tag) {
      case ACL_USER_OBJ:
        if (state != USER_OBJ) return -EINVAL;
        state = USER;
        break;
      case ACL_USER:
        if (state != USER || pa->e_uid.val == (uid_t)ACL_UNDEFINED_ID) return -EINVAL;
        needs_mask = true;
        break;
      case ACL_GROUP_OBJ:
        if (state != USER) return -EINVAL;
        state = GROUP;
        break;
      case ACL_GROUP:
        if (state != GROUP || pa->e_gid.val == (gid_t)ACL_UNDEFINED_ID) return -EINVAL;
        needs_mask = true;
        break;
      case ACL_MASK:
        if (state != GROUP) return -EINVAL;
        state = OTHER;
        break;
      case ACL_OTHER:
        // State OTHER means a mask was seen; coming straight from GROUP is allowed only without
        // named entries. After DONE every further entry fails its state test, so nothing may
        // follow this one.
        if (state == OTHER || (state == GROUP && !needs_mask)) {
          state = DONE;
          break;
        }
        return -EINVAL;
      default:
        return -EINVAL;
    }
  }
  return state == DONE ? 0 : -EINVAL;
}

// Returns 0 when the mode bits express the whole ACL, 1 when they can't, and -EINVAL for an
// unknown tag, with *mode_p then untouched. A null ACL also gives 0 and leaves the mode as it is.
int posix_acl_equiv_mode(const struct posix_acl* acl, umode_t* mode_p) {
  umode_t mode = 0;
  int not_equiv = 0;
  if (!acl) return 0;
  const struct posix_acl_entry *pa, *pe;
  FOREACH_ACL_ENTRY(pa, acl, pe) {
    switch (pa->e_tag) {
      case ACL_USER_OBJ:
        mode |= (pa->e_perm & S_IRWXO) << 6;
        break;
      case ACL_GROUP_OBJ:
        mode |= (pa->e_perm & S_IRWXO) << 3;
        break;
      case ACL_OTHER:
        mode |= pa->e_perm & S_IRWXO;
        break;
      case ACL_MASK:
        // The mask takes the place of the owning group's bits, which relies on it coming later in
        // the list: entries 6, 4, mask 7 and other 4 give 0674, not 0644.
        mode = (umode_t)((mode & ~S_IRWXG) | ((pa->e_perm & S_IRWXO) << 3));
        not_equiv = 1;
        break;
      case ACL_USER:
      case ACL_GROUP:
        not_equiv = 1;
        break;
      default:
        return -EINVAL;
    }
  }
  if (mode_p) *mode_p = (umode_t)((*mode_p & ~(S_IRWXU | S_IRWXG | S_IRWXO)) | mode);
  return not_equiv;
}

struct posix_acl* posix_acl_from_mode(umode_t mode, gfp_t flags) {
  struct posix_acl* acl = posix_acl_alloc(3, flags);
  if (!acl) return ERR_PTR<struct posix_acl>(-ENOMEM);
  acl->a_entries[0].e_tag = ACL_USER_OBJ;
  acl->a_entries[0].e_perm = (mode & S_IRWXU) >> 6;
  acl->a_entries[1].e_tag = ACL_GROUP_OBJ;
  acl->a_entries[1].e_perm = (mode & S_IRWXG) >> 3;
  acl->a_entries[2].e_tag = ACL_OTHER;
  acl->a_entries[2].e_perm = mode & S_IRWXO;
  for (int i = 0; i < 3; i++) acl->a_entries[i].e_uid.val = (uid_t)ACL_UNDEFINED_ID;
  return acl;
}

// The first matching user entry decides alone, while group entries are tried until one grants
// everything wanted. Rights of several groups don't add up: with r from one and w from another, a
// request for rw is refused.
int posix_acl_permission(struct mnt_idmap*, struct inode* inode, const struct posix_acl* acl, int want) {
  const struct posix_acl_entry *pa, *pe, *mask_obj;
  bool found = false;
  want &= MAY_READ | MAY_WRITE | MAY_EXEC;
  kuid_t fsuid = current_fsuid();
  FOREACH_ACL_ENTRY(pa, acl, pe) {
    switch (pa->e_tag) {
      case ACL_USER_OBJ:
        if (uid_eq(inode->i_uid, fsuid)) goto check_perm;
        break;
      case ACL_USER:
        if (uid_eq(pa->e_uid, fsuid)) goto mask;
        break;
      case ACL_GROUP_OBJ:
        if (in_group_p(inode->i_gid)) {
          found = true;
          if ((pa->e_perm & want) == want) goto mask;
        }
        break;
      case ACL_GROUP:
        if (in_group_p(pa->e_gid)) {
          found = true;
          if ((pa->e_perm & want) == want) goto mask;
        }
        break;
      case ACL_MASK:
        break;
      case ACL_OTHER:
        // A caller who matched some group, though none granted enough, must not fall back to the
        // rights of everyone else.
        if (found) return -EACCES;
        goto check_perm;
      default:
        return -EIO;
    }
  }
  return -EIO;

mask:
  // pa stays on the matched entry while the search looks for the mask behind it. An entry of rw
  // (6) under a mask of r (4) refuses a write (2), since 6 & 4 & 2 is 0. Without a mask, control
  // runs on into check_perm and the entry counts alone.
  for (mask_obj = pa + 1; mask_obj < pe; mask_obj++) {
    if (mask_obj->e_tag == ACL_MASK) {
      if ((pa->e_perm & mask_obj->e_perm & want) == want) return 0;
      return -EACCES;
    }
  }

check_perm:
  if ((pa->e_perm & want) == want) return 0;
  return -EACCES;
}

// Changes the entries in place, so the ACL must not be shared. Named entries keep their bits.
static int posix_acl_chmod_masq(struct posix_acl* acl, umode_t mode) {
  struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
  struct posix_acl_entry *pa, *pe;
  FOREACH_ACL_ENTRY(pa, acl, pe) {
    switch (pa->e_tag) {
      case ACL_USER_OBJ:
        pa->e_perm = (mode & S_IRWXU) >> 6;
        break;
      case ACL_USER:
      case ACL_GROUP:
        break;
      case ACL_GROUP_OBJ:
        group_obj = pa;
        break;
      case ACL_MASK:
        mask_obj = pa;
        break;
      case ACL_OTHER:
        pa->e_perm = mode & S_IRWXO;
        break;
      default:
        return -EIO;
    }
  }
  if (mask_obj) {
    // With a mask present, the group bits of the mode stand for the mask, and the owning group's
    // own entry is left alone. Mode 0640 thus sets the mask to 4.
    mask_obj->e_perm = (mode & S_IRWXG) >> 3;
  } else {
    if (!group_obj) return -EIO;
    group_obj->e_perm = (mode & S_IRWXG) >> 3;
  }
  return 0;
}

// Consumes the caller's reference on *acl in every case and leaves a changed clone there, or null
// on failure. The caller must therefore not release the old pointer after an error.
int __posix_acl_chmod(struct posix_acl** acl, gfp_t gfp, umode_t mode) {
  struct posix_acl* clone = posix_acl_clone(*acl, gfp);
  int err = -ENOMEM;
  if (clone) {
    err = posix_acl_chmod_masq(clone, mode);
    if (err) {
      posix_acl_release(clone);
      clone = nullptr;
    }
  }
  posix_acl_release(*acl);
  *acl = clone;
  return err;
}

// Narrows the ACL and the creation mode to what both allow; neither gains a bit. Returns 1 when
// the ACL holds more than the mode can express, 0 when it doesn't, or a negative error.
static int posix_acl_create_masq(struct posix_acl* acl, umode_t* mode_p) {
  struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
  struct posix_acl_entry *pa, *pe;
  unsigned int mode = *mode_p;
  int not_equiv = 0;
  FOREACH_ACL_ENTRY(pa, acl, pe) {
    switch (pa->e_tag) {
      case ACL_USER_OBJ:
        // OR-ing in ~S_IRWXO keeps the AND from touching anything but the three permission bits.
        // For mode 0640 and an entry of 5, the entry becomes 6 & 5 = 4, and the next line brings
        // the mode down to 0440.
        pa->e_perm &= (mode >> 6) | ~S_IRWXO;
        mode &= (pa->e_perm << 6) | ~S_IRWXU;
        break;
      case ACL_USER:
      case ACL_GROUP:
        not_equiv = 1;
        break;
      case ACL_GROUP_OBJ:
        group_obj = pa;
        break;
      case ACL_OTHER:
        pa->e_perm &= mode | ~S_IRWXO;
        mode &= pa->e_perm | ~S_IRWXO;
        break;
      case ACL_MASK:
        mask_obj = pa;
        not_equiv = 1;
        break;
      default:
        return -EIO;
    }
  }
  // The mask, when there is one, is the entry that the group bits of the mode describe.
  struct posix_acl_entry* g = mask_obj ? mask_obj : group_obj;
  if (!g) return -EIO;
  g->e_perm &= (mode >> 3) | ~S_IRWXO;
  mode &= (g->e_perm << 3) | ~S_IRWXG;
  *mode_p = (umode_t)((*mode_p & ~(S_IRWXU | S_IRWXG | S_IRWXO)) | (mode & (S_IRWXU | S_IRWXG | S_IRWXO)));
  return not_equiv;
}

// Takes over the reference on *acl as __posix_acl_chmod does, but success may be 0 or 1, so only a
// negative result is an error.
int __posix_acl_create(struct posix_acl** acl, gfp_t gfp, umode_t* mode_p) {
  struct posix_acl* clone = posix_acl_clone(*acl, gfp);
  int err = -ENOMEM;
  if (clone) {
    err = posix_acl_create_masq(clone, mode_p);
    if (err < 0) {
      posix_acl_release(clone);
      clone = nullptr;
    }
  }
  posix_acl_release(*acl);
  *acl = clone;
  return err;
}

int posix_acl_chmod(struct mnt_idmap* idmap, struct dentry* dentry, umode_t mode) {
  struct inode* inode = d_inode(dentry);
  if (!IS_POSIXACL(inode)) return 0;
  if (!inode->i_op->set_acl) return -EOPNOTSUPP;
  struct posix_acl* acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
  if (IS_ERR_OR_NULL(acl)) {
    if (acl == ERR_PTR<struct posix_acl>(-EOPNOTSUPP)) return 0;
    // For a null ACL this is 0: there is nothing to adjust, and chmod goes ahead.
    return (int)PTR_ERR(acl);
  }
  int ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
  // No release is needed here, because the failed call has already dropped the ACL and set the
  // pointer to null.
  if (ret) return ret;
  ret = inode->i_op->set_acl(idmap, dentry, acl, ACL_TYPE_ACCESS);
  posix_acl_release(acl);
  return ret;
}

// Works out the ACLs of a new object from its directory's default ACL. On success the caller owns
// whatever references *acl and *default_acl hold; either may be null.
int posix_acl_create(struct inode* dir, umode_t* mode, struct posix_acl** default_acl, struct posix_acl** acl) {
  *acl = nullptr;
  *default_acl = nullptr;
  if (S_ISLNK(*mode) || !IS_POSIXACL(dir)) return 0;
  struct posix_acl* p = get_inode_acl(dir, ACL_TYPE_DEFAULT);
  if (IS_ERR(p)) return p == ERR_PTR<struct posix_acl>(-EOPNOTSUPP) ? 0 : (int)PTR_ERR(p);
  if (!p) {
    *mode &= ~current_umask();
    return 0;
  }
  // p may be the cached ACL of the directory, so the masking must be done on a copy.
  struct posix_acl* clone = posix_acl_clone(p, GFP_NOFS);
  if (!clone) {
    posix_acl_release(p);
    return -ENOMEM;
  }
  int ret = posix_acl_create_masq(clone, mode);
  if (ret < 0) {
    posix_acl_release(clone);
    posix_acl_release(p);
    return ret;
  }
  // The mode now says everything the clone does, so no access ACL needs storing.
  if (ret == 0) {
    posix_acl_release(clone);
    clone = nullptr;
  }
  // Only a new directory passes the default ACL on, unmasked; the reference on p moves to the
  // caller.
  if (S_ISDIR(*mode))
    *default_acl = p;
  else
    posix_acl_release(p);
  *acl = clone;
  return 0;
}

int posix_acl_update_mode(struct mnt_idmap*, struct inode* inode, umode_t* mode_p, struct posix_acl** acl) {
  umode_t mode = inode->i_mode;
  int error = posix_acl_equiv_mode(*acl, &mode);
  if (error < 0) return error;
  // Tells the caller that the mode suffices. The reference isn't dropped here, so a caller that
  // owns one must keep its own copy of the pointer.
  if (error == 0) *acl = nullptr;
  if (!in_group_p(inode->i_gid) && !capable(CAP_FSETID)) mode &= ~S_ISGID;
  *mode_p = mode;
  return 0;
}

// Three outcomes: an ACL with one reference, null for no value or no entries, or an error pointer.
// Order of entries and range of permission bits are not checked here; posix_acl_valid does that.
struct posix_acl* posix_acl_from_xattr(struct user_namespace*, const void* value, size_t size) {
  if (!value) return nullptr;
  if (size < sizeof(struct posix_acl_xattr_header)) return ERR_PTR<struct posix_acl>(-EINVAL);
  struct posix_acl_xattr_header header;
  memcpy(&header, value, sizeof(header));
  if (le32_to_cpu(header.a_version) != POSIX_ACL_XATTR_VERSION) return ERR_PTR<struct posix_acl>(-EOPNOTSUPP);
  int count = posix_acl_xattr_count(size);
  if (count < 0) return ERR_PTR<struct posix_acl>(-EINVAL);
  if (count == 0) return nullptr;
  struct posix_acl* acl = posix_acl_alloc(count, GFP_NOFS);
  if (!acl) return ERR_PTR<struct posix_acl>(-ENOMEM);
  const char* p = static_cast<const char*>(value) + sizeof(header);
  for (int i = 0; i < count; i++, p += sizeof(struct posix_acl_xattr_entry)) {
    struct posix_acl_xattr_entry e;
    // Copied out rather than read in place, since the buffer need not be aligned for the struct.
    memcpy(&e, p, sizeof(e));
    struct posix_acl_entry* acl_e = &acl->a_entries[i];
    acl_e->e_tag = (short)le16_to_cpu(e.e_tag);
    acl_e->e_perm = le16_to_cpu(e.e_perm);
    switch (acl_e->e_tag) {
      case ACL_USER_OBJ:
      case ACL_GROUP_OBJ:
      case ACL_MASK:
      case ACL_OTHER:
        // Any id stored with these tags is ignored, as they refer to the file's owner, its group,
        // the mask or everyone else.
        acl_e->e_uid.val = (uid_t)ACL_UNDEFINED_ID;
        break;
      case ACL_USER:
        acl_e->e_uid.val = le32_to_cpu(e.e_id);
        if (acl_e->e_uid.val == (uid_t)ACL_UNDEFINED_ID) goto fail;
        break;
      case ACL_GROUP:
        acl_e->e_gid.val = le32_to_cpu(e.e_id);
        if (acl_e->e_gid.val == (gid_t)ACL_UNDEFINED_ID) goto fail;
        break;
      default:
        goto fail;
    }
  }
  return acl;
fail:
  posix_acl_release(acl);
  return ERR_PTR<struct posix_acl>(-EINVAL);
}

int posix_acl_to_xattr(struct user_namespace*, const struct posix_acl* acl, void* buffer, size_t size) {
  size_t real_size = posix_acl_xattr_size((int)acl->a_count);
  // A null buffer asks for the size only, so a caller can allocate and call again.
  if (!buffer) return (int)real_size;
  if (real_size > size) return -ERANGE;
  char* p = static_cast<char*>(buffer);
  struct posix_acl_xattr_header header = {cpu_to_le32(POSIX_ACL_XATTR_VERSION)};
  memcpy(p, &header, sizeof(header));
  p += sizeof(header);
  for (unsigned int n = 0; n < acl->a_count; n++, p += sizeof(struct posix_acl_xattr_entry)) {
    const struct posix_acl_entry* acl_e = &acl->a_entries[n];
    struct posix_acl_xattr_entry e;
    e.e_tag = cpu_to_le16((u16)acl_e->e_tag);
    e.e_perm = cpu_to_le16(acl_e->e_perm);
    if (acl_e->e_tag == ACL_USER)
      e.e_id = cpu_to_le32(acl_e->e_uid.val);
    else if (acl_e->e_tag == ACL_GROUP)
      e.e_id = cpu_to_le32(acl_e->e_gid.val);
    else
      e.e_id = cpu_to_le32((u32)ACL_UNDEFINED_ID);
    memcpy(p, &e, sizeof(e));
  }
  return (int)real_size;
}

static struct posix_acl** acl_by_type(struct inode* inode, int type) {
  return type == ACL_TYPE_ACCESS ? &inode->i_acl : &inode->i_default_acl;
}

// The reference is taken under i_lock, so that a concurrent replacement can't free the ACL first.
// A marker is returned as it is, and the caller must test is_uncached_acl before using the result.
struct posix_acl* get_cached_acl(struct inode* inode, int type) {
  spin_lock(&inode->i_lock);
  struct posix_acl* acl = *acl_by_type(inode, type);
  if (!is_uncached_acl(acl)) posix_acl_dup(acl);
  spin_unlock(&inode->i_lock);
  return acl;
}

struct posix_acl* get_cached_acl_rcu(struct inode* inode, int type) {
  struct posix_acl* acl = get_cached_acl(inode, type);
  if (!is_uncached_acl(acl)) posix_acl_release(acl);
  return acl;
}

void set_cached_acl(struct inode* inode, int type, struct posix_acl* acl) {
  // The cache takes its own reference and the caller keeps theirs. Taking it before the old one is
  // dropped also covers setting the ACL that is already cached.
  posix_acl_dup(acl);
  spin_lock(&inode->i_lock);
  struct posix_acl** p = acl_by_type(inode, type);
  struct posix_acl* old = *p;
  *p = acl;
  spin_unlock(&inode->i_lock);
  // Released after unlocking, so a final free never runs under i_lock.
  if (!is_uncached_acl(old)) posix_acl_release(old);
}

// The caller must hold i_lock and takes over the slot's reference through old, which may also be a
// marker.
static void forget_acl_locked(struct inode* inode, int type, struct posix_acl** old) {
  struct posix_acl** p = acl_by_type(inode, type);
  *old = *p;
  *p = ACL_NOT_CACHED;
}

void forget_cached_acl(struct inode* inode, int type) {
  struct posix_acl* old;
  spin_lock(&inode->i_lock);
  forget_acl_locked(inode, type, &old);
  spin_unlock(&inode->i_lock);
  if (!is_uncached_acl(old)) posix_acl_release(old);
}

void forget_all_cached_acls(struct inode* inode) {
  struct posix_acl *a, *d;
  spin_lock(&inode->i_lock);
  forget_acl_locked(inode, ACL_TYPE_ACCESS, &a);
  forget_acl_locked(inode, ACL_TYPE_DEFAULT, &d);
  spin_unlock(&inode->i_lock);
  if (!is_uncached_acl(a)) posix_acl_release(a);
  if (!is_uncached_acl(d)) posix_acl_release(d);
}

// Returns a reference the caller must release, null when there is no ACL, or an error pointer from
// the file system.
struct posix_acl* get_inode_acl(struct inode* inode, int type) {
  struct posix_acl* acl = get_cached_acl(inode, type);
  if (!is_uncached_acl(acl)) return acl;
  if (!IS_POSIXACL(inode)) return nullptr;
  if (!inode->i_op->get_inode_acl) {
    // Caches the absence of an ACL, so later calls are answered by the first lookup.
    if (acl == ACL_NOT_CACHED) set_cached_acl(inode, type, nullptr);
    return nullptr;
  }
  if (acl == ACL_DONT_CACHE) return inode->i_op->get_inode_acl(inode, type, false);
  // A sentinel of this task marks the slot while the file system reads: the result is cached
  // only when the slot still holds it, so a file system that forgets the inode's ACLs during
  // the call (or a set that raced with it) keeps the result out of the cache.
  struct posix_acl* sentinel = reinterpret_cast<struct posix_acl*>(reinterpret_cast<uintptr_t>(current) | 1);
  struct posix_acl** p = acl_by_type(inode, type);
  spin_lock(&inode->i_lock);
  // If another task's marker is already here, it stays: this call still reads and returns the ACL,
  // but doesn't cache it.
  if (*p == ACL_NOT_CACHED) *p = sentinel;
  spin_unlock(&inode->i_lock);
  acl = inode->i_op->get_inode_acl(inode, type, false);
  spin_lock(&inode->i_lock);
  const bool cache = *p == sentinel && !IS_ERR(acl);
  // The cache gets a reference of its own beside the one returned. After an error the slot goes
  // back to ACL_NOT_CACHED, so the next call tries again.
  if (*p == sentinel) *p = cache ? posix_acl_dup(acl) : ACL_NOT_CACHED;
  spin_unlock(&inode->i_lock);
  return acl;
}

// Attributes and permissions: the mode and ACL checks with the current task's credentials,
// the rules of setattr, and notify_change that applies a change through the file system.
#include <csignal>

#include "kernel/cred.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/posix_acl.h"
#include "kernel/resource.h"

// Decides whether the current task may use or change an inode, then carries out attribute changes.
// Access questions enter through inode_permission, which normally reaches generic_permission: mode
// bits and ACL first, capabilities only after a refusal. Changes enter through notify_change,
// which fills in timestamps, turns requests to kill set-id bits into a new mode, and hands the
// iattr to the file system's setattr or to simple_setattr. There setattr_prepare must succeed
// before setattr_copy stores anything. The iattr is edited in place along the way.
struct mnt_idmap nop_mnt_idmap = {};

namespace {

// Returns the ACL's verdict, or -EAGAIN when the inode has none, which tells acl_permission_check
// to use the mode bits. With MAY_NOT_BLOCK only the cached ACL is consulted, and one that is not
// cached yet gives -ECHILD so that the caller can retry where blocking is allowed.
int check_acl(struct mnt_idmap* idmap, struct inode* inode, int mask) {
  if (mask & MAY_NOT_BLOCK) {
    struct posix_acl* acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
    if (!acl) return -EAGAIN;
    if (is_uncached_acl(acl)) return -ECHILD;
    return posix_acl_permission(idmap, inode, acl, mask);
  }
  struct posix_acl* acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
  if (IS_ERR(acl)) return (int)PTR_ERR(acl);
  if (!acl) return -EAGAIN;
  int error = posix_acl_permission(idmap, inode, acl, mask);
  posix_acl_release(acl);
  return error;
}

int acl_permission_check(struct mnt_idmap* idmap, struct inode* inode, int mask) {
  unsigned int mode = inode->i_mode;
  if (uid_eq(current_fsuid(), inode->i_uid)) {
    // The owner is judged by the owner bits alone: with mode 0077 the owner is refused although
    // everyone else gets in. Mode 0640 shifts to 06, so read (4) passes and execute (1) fails.
    mask &= 7;
    mode >>= 6;
    return (mask & ~mode) ? -EACCES : 0;
  }
  // With an ACL the group bits act as its mask, so when they are all zero its named users and
  // groups could be granted nothing and the lookup is skipped.
  if (IS_POSIXACL(inode) && (mode & S_IRWXG)) {
    int error = check_acl(idmap, inode, mask);
    if (error != -EAGAIN) return error;
  }
  mask &= 7;
  if (in_group_p(inode->i_gid)) mode >>= 3;
  return (mask & ~mode & 7) ? -EACCES : 0;
}

bool chown_ok(const struct inode* inode, kuid_t uid) {
  if (uid_eq(current_fsuid(), inode->i_uid) && uid_eq(uid, inode->i_uid)) return true;
  if (capable(CAP_CHOWN)) return true;
  return false;
}

bool chgrp_ok(const struct inode* inode, kgid_t gid) {
  if (uid_eq(current_fsuid(), inode->i_uid) && (in_group_p(gid) || gid_eq(gid, inode->i_gid))) return true;
  if (capable(CAP_CHOWN)) return true;
  return false;
}

}  // namespace

int generic_permission(struct mnt_idmap* idmap, struct inode* inode, int mask) {
  int ret = acl_permission_check(idmap, inode, mask);
  // Only a plain refusal can be overruled by capabilities; -ECHILD and other errors must reach the
  // caller unchanged.
  if (ret != -EACCES) return ret;
  if (S_ISDIR(inode->i_mode)) {
    if (!(mask & MAY_WRITE) && capable(CAP_DAC_READ_SEARCH)) return 0;
    if (capable(CAP_DAC_OVERRIDE)) return 0;
    return -EACCES;
  }
  // Other flag bits must go first, or the comparison with MAY_READ below would miss a pure read.
  mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
  if (mask == MAY_READ && capable(CAP_DAC_READ_SEARCH)) return 0;
  // Execute needs one execute bit set even for root.
  if (!(mask & MAY_EXEC) || (inode->i_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
    if (capable(CAP_DAC_OVERRIDE)) return 0;
  return -EACCES;
}

int inode_permission(struct mnt_idmap* idmap, struct inode* inode, int mask) {
  if (mask & MAY_WRITE) {
    umode_t mode = inode->i_mode;
    // Devices, pipes and sockets stay writable on a read-only mount, since writing to them does
    // not change the file system's data.
    if (IS_RDONLY(inode) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode))) return -EROFS;
    if (IS_IMMUTABLE(inode)) return -EPERM;
  }
  if (inode->i_op && inode->i_op->permission) return inode->i_op->permission(idmap, inode, mask);
  return generic_permission(idmap, inode, mask);
}

bool inode_owner_or_capable(struct mnt_idmap*, const struct inode* inode) {
  return uid_eq(current_fsuid(), inode->i_uid) || capable(CAP_FOWNER);
}

int inode_newsize_ok(const struct inode* inode, loff_t offset) {
  if (offset < 0) return -EINVAL;
  // Only growth is limited; shrinking or keeping the size passes even above the limit. A size
  // equal to the limit is allowed, and one byte more raises SIGXFSZ.
  if (inode->i_size < offset) {
    unsigned long limit = rlimit(RLIMIT_FSIZE);
    if (limit != RLIM_INFINITY && (unsigned long)offset > limit) {
      send_sig_k(SIGXFSZ, current);
      return -EFBIG;
    }
    if (offset > inode->i_sb->s_maxbytes) return -EFBIG;
  }
  return 0;
}

int setattr_prepare(struct mnt_idmap* idmap, struct dentry* dentry, struct iattr* attr) {
  struct inode* inode = d_inode(dentry);
  unsigned int ia_valid = attr->ia_valid;
  if (ia_valid & ATTR_SIZE) {
    int error = inode_newsize_ok(inode, attr->ia_size);
    if (error) return error;
  }
  // The size check above holds even for forced changes; the ownership and mode checks below do
  // not.
  if (ia_valid & ATTR_FORCE) return 0;
  if ((ia_valid & ATTR_UID) && !chown_ok(inode, attr->ia_uid)) return -EPERM;
  if ((ia_valid & ATTR_GID) && !chgrp_ok(inode, attr->ia_gid)) return -EPERM;
  if (ia_valid & ATTR_MODE) {
    if (!inode_owner_or_capable(idmap, inode)) return -EPERM;
    // A group change in the same request counts, since the mode will apply to the new group. A
    // caller outside that group silently loses the set-group-ID bit instead of getting an error.
    kgid_t gid = (ia_valid & ATTR_GID) ? attr->ia_gid : inode->i_gid;
    if (!in_group_p(gid) && !capable(CAP_FSETID)) attr->ia_mode &= ~S_ISGID;
  }
  if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET))
    if (!inode_owner_or_capable(idmap, inode)) return -EPERM;
  return 0;
}

void setattr_copy(struct mnt_idmap*, struct inode* inode, const struct iattr* attr) {
  unsigned int ia_valid = attr->ia_valid;
  if (ia_valid & ATTR_UID) inode->i_uid = attr->ia_uid;
  if (ia_valid & ATTR_GID) inode->i_gid = attr->ia_gid;
  if (ia_valid & ATTR_ATIME) inode->i_atime = attr->ia_atime;
  if (ia_valid & ATTR_MTIME) inode->i_mtime = attr->ia_mtime;
  if (ia_valid & ATTR_CTIME) inode->i_ctime = attr->ia_ctime;
  if (ia_valid & ATTR_MODE) {
    umode_t mode = attr->ia_mode;
    // i_gid already holds the new group here, so the stores above must come first. Forced changes
    // skipped the same test in setattr_prepare and meet it here.
    if (!in_group_p(inode->i_gid) && !capable(CAP_FSETID)) mode &= ~S_ISGID;
    inode->i_mode = mode;
  }
}

static int simple_setattr(struct mnt_idmap* idmap, struct dentry* dentry, struct iattr* iattr) {
  struct inode* inode = d_inode(dentry);
  int error = setattr_prepare(idmap, dentry, iattr);
  if (error) return error;
  if (iattr->ia_valid & ATTR_SIZE) i_size_write(inode, iattr->ia_size);
  setattr_copy(idmap, inode, iattr);
  return 0;
}

int notify_change(struct mnt_idmap* idmap, struct dentry* dentry, struct iattr* attr, struct inode** delegated) {
  (void)delegated;
  struct inode* inode = d_inode(dentry);
  umode_t mode = inode->i_mode;
  unsigned int ia_valid = attr->ia_valid;
  // Tests the flags as the caller passed them. Kill requests add ATTR_MODE only later, so a write
  // to an append-only file can still strip its set-id bits.
  if ((ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) && (IS_IMMUTABLE(inode) || IS_APPEND(inode)))
    return -EPERM;
  struct timespec64 now = current_time(inode);
  attr->ia_ctime = now;
  if (!(ia_valid & ATTR_ATIME_SET))
    attr->ia_atime = now;
  else
    attr->ia_atime = timestamp_truncate(attr->ia_atime, inode);
  if (!(ia_valid & ATTR_MTIME_SET))
    attr->ia_mtime = now;
  else
    attr->ia_mtime = timestamp_truncate(attr->ia_mtime, inode);
  if ((ia_valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
    ia_valid = attr->ia_valid |= ATTR_MODE;
    attr->ia_mode = mode & ~S_ISUID;
  }
  // Set-group-ID is killed only together with group execute. If the step above already chose a
  // mode, this one edits it: 06755 with both kill flags becomes 02755, then 0755.
  if ((ia_valid & ATTR_KILL_SGID) && (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
    if (!(ia_valid & ATTR_MODE)) {
      ia_valid = attr->ia_valid |= ATTR_MODE;
      attr->ia_mode = inode->i_mode;
    }
    attr->ia_mode &= ~S_ISGID;
  }
  if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID))) return 0;
  if (inode->i_op && inode->i_op->setattr) return inode->i_op->setattr(idmap, dentry, attr);
  return simple_setattr(idmap, dentry, attr);
}

int should_remove_suid(struct dentry* dentry) {
  umode_t mode = d_inode(dentry)->i_mode;
  int kill = 0;
  if (mode & S_ISUID) kill = ATTR_KILL_SUID;
  if ((mode & S_ISGID) && (mode & S_IXGRP)) kill |= ATTR_KILL_SGID;
  if (kill && !capable(CAP_FSETID) && S_ISREG(mode)) return kill;
  return 0;
}

int file_remove_privs(struct file* file) {
  struct dentry* dentry = file_dentry(file);
  struct inode* inode = file_inode(file);
  if (!dentry || (inode->i_flags & S_NOSEC) || !S_ISREG(inode->i_mode)) return 0;
  int kill = should_remove_suid(dentry);
  if (!kill) return 0;
  struct iattr newattrs = {};
  // ATTR_FORCE is needed because the writer may not be the owner, and setattr_prepare would then
  // refuse the mode change.
  newattrs.ia_valid = (unsigned int)(ATTR_FORCE | kill | ATTR_FILE);
  newattrs.ia_file = file;
  return notify_change(&nop_mnt_idmap, dentry, &newattrs, nullptr);
}

int file_update_time(struct file* file) {
  struct inode* inode = file_inode(file);
  if (IS_NOCMTIME(inode)) return 0;
  struct timespec64 now = current_time(inode);
  inode->i_mtime = inode->i_ctime = now;
  return 0;
}

void touch_atime(const struct path*) {}

int vfs_getattr(const struct path* path, struct kstat* stat, u32 request_mask, unsigned int query_flags) {
  struct inode* inode = d_backing_inode(path->dentry);
  *stat = {};
  if (inode->i_op && inode->i_op->getattr)
    return inode->i_op->getattr(&nop_mnt_idmap, path, stat, request_mask, query_flags);
  generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
  return 0;
}

void generic_fillattr(struct mnt_idmap*, u32, struct inode* inode, struct kstat* stat) {
  stat->dev = READ_ONCE(inode->i_sb->s_dev);  // an NFS export may renumber a mounted super block
  stat->ino = inode->i_ino;
  stat->mode = inode->i_mode;
  stat->nlink = inode->i_nlink;
  stat->uid = inode->i_uid;
  stat->gid = inode->i_gid;
  stat->rdev = inode->i_rdev;
  stat->size = i_size_read(inode);
  stat->atime = inode->i_atime;
  stat->mtime = inode->i_mtime;
  stat->ctime = inode->i_ctime;
  stat->blksize = 1u << inode->i_blkbits;
  stat->blocks = inode->i_blocks;
  // Adds to the bits already there, so the caller must pass a cleared stat, as vfs_getattr does.
  stat->result_mask |= STATX_BASIC_STATS;
}

// Lookups, the namespace calls of the VFS over any file system's inode operations, and the last
// step of an open: the name made when the open asks, the checks, the open and its truncation.
#include "kernel/namei.h"

#include <cstring>

#include "kernel/cred.h"
#include "kernel/mutex.h"

namespace {

// Names are looked up, made, removed, renamed and opened here by checking the request, calling the
// directory's inode operation and then bringing the dentry cache in line with the result. Failures
// come back as negative errno values, or as ERR_PTR where a pointer is returned. An open that may
// create goes through lookup_open, and do_open follows when that returned 0 without a file. The
// create and remove calls do not lock the parent directory themselves; for a rename, lock_rename
// and unlock_rename lock both parents in a fixed order.
int may_create(struct mnt_idmap* idmap, struct inode* dir, struct dentry* child) {
  if (d_really_is_positive(child)) return -EEXIST;
  // A removed directory can still be referenced; S_DEAD, set by vfs_rmdir and vfs_rename, stops
  // new names from appearing in it.
  if (IS_DEADDIR(dir)) return -ENOENT;
  return inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
}

// Decides whether victim may leave dir, for unlink and rmdir and for both ends of a rename. isdir
// says which kind the caller expects, and a mismatch gives -ENOTDIR or -EISDIR.
int may_delete(struct mnt_idmap* idmap, struct inode* dir, struct dentry* victim, bool isdir) {
  struct inode* inode = d_inode(victim);
  if (!inode) return -ENOENT;
  int error = inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
  if (error) return error;
  // Sticky directories: only the owner of the entry or of the directory removes it.
  if ((dir->i_mode & S_ISVTX) && !uid_eq(current_fsuid(), inode->i_uid) && !uid_eq(current_fsuid(), dir->i_uid) &&
      !capable(CAP_FOWNER))
    return -EPERM;
  // An append-only directory may gain names but not lose them.
  if (IS_APPEND(dir) || IS_APPEND(inode) || IS_IMMUTABLE(inode)) return -EPERM;
  if (isdir) {
    if (!S_ISDIR(inode->i_mode)) return -ENOTDIR;
    if (IS_ROOT(victim)) return -EBUSY;
  } else if (S_ISDIR(inode->i_mode)) {
    return -EISDIR;
  }
  if (IS_DEADDIR(dir)) return -ENOENT;
  return 0;
}

// Accepts a single path component, so "." and ".." are refused along with slashes and embedded
// NULs; kern_path handles the two dot names itself.
int check_name(const char* name, int len) {
  if (len <= 0) return -EACCES;
  if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))) return -EACCES;
  for (int i = 0; i < len; i++)
    if (name[i] == '/' || name[i] == '\0') return -EACCES;
  return 0;
}

// A cached dentry that the file system no longer vouches for is dropped; nullptr then.
struct dentry* revalidated(struct dentry* dentry, unsigned int flags) {
  // Takes over the caller's reference: it is either returned with the dentry or dropped below. A
  // null result sends lookup_one_len on to ask the file system.
  if (!dentry || !(dentry->d_flags & DCACHE_OP_REVALIDATE)) return dentry;
  int valid = dentry->d_op->d_revalidate(dentry, flags);
  if (valid > 0) return dentry;
  d_invalidate(dentry);
  dput(dentry);
  return valid < 0 ? ERR_PTR<struct dentry>(valid) : nullptr;
}

}  // namespace

// Returns a referenced dentry, which is negative when the name does not exist, or an ERR_PTR. The
// caller holds the directory's lock, as lookup_one_len_unlocked and kern_path do.
struct dentry* lookup_one_len(const char* name, struct dentry* base, int len) {
  if (int err = check_name(name, len)) return ERR_PTR<struct dentry>(err);
  struct inode* dir = d_inode(base);
  if (!dir || !S_ISDIR(dir->i_mode)) return ERR_PTR<struct dentry>(-ENOTDIR);
  if (int err = inode_permission(&nop_mnt_idmap, dir, MAY_EXEC)) return ERR_PTR<struct dentry>(err);
  struct qstr q = QSTR_INIT(name, len);
  struct dentry* dentry = revalidated(d_lookup(base, &q), 0);
  // An ERR_PTR from revalidation is not null either, so errors leave here as well.
  if (dentry) return dentry;
  if (IS_DEADDIR(dir)) return ERR_PTR<struct dentry>(-ENOENT);
  if (!dir->i_op || !dir->i_op->lookup) return ERR_PTR<struct dentry>(-ENOTDIR);
  dentry = d_alloc(base, &q);
  if (!dentry) return ERR_PTR<struct dentry>(-ENOMEM);
  struct dentry* old = dir->i_op->lookup(dir, dentry, 0);
  // A null result means the file system used the dentry it was given. Otherwise its answer,
  // another dentry or an ERR_PTR, replaces the new one, which is released.
  if (old) {
    dput(dentry);
    dentry = old;
  }
  return dentry;
}

struct dentry* lookup_one_len_unlocked(const char* name, struct dentry* base, int len) {
  struct inode* dir = d_inode(base);
  // base must have an inode, since its lock is taken before lookup_one_len tests for one.
  inode_lock_shared(dir);
  struct dentry* d = lookup_one_len(name, base, len);
  inode_unlock_shared(dir);
  return d;
}

int vfs_create(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode, bool want_excl) {
  int error = may_create(idmap, dir, dentry);
  if (error) return error;
  if (!dir->i_op->create) return -EACCES;
  // Only permission, set-id and sticky bits survive from the caller, and the type is forced: 0644
  // becomes 0100644.
  mode = (umode_t)((mode & (S_IRWXU | S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX)) | S_IFREG);
  return dir->i_op->create(idmap, dir, dentry, mode, want_excl);
}

int vfs_mkdir(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode) {
  int error = may_create(idmap, dir, dentry);
  if (error) return error;
  if (!dir->i_op->mkdir) return -EPERM;
  // Set-id bits are dropped and the sticky bit is kept: 02755 becomes 0755, while 01777 stays.
  mode = (umode_t)(mode & (S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX));
  return dir->i_op->mkdir(idmap, dir, dentry, mode);
}

int vfs_unlink(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, struct inode**) {
  int error = may_delete(idmap, dir, dentry, false);
  if (error) return error;
  if (!dir->i_op->unlink) return -EPERM;
  struct inode* target = d_inode(dentry);
  inode_lock(target);
  error = dir->i_op->unlink(dir, dentry);
  inode_unlock(target);
  // With DCACHE_NFSFS_RENAMED set the dentry is left as the file system arranged it.
  if (!error && !(dentry->d_flags & DCACHE_NFSFS_RENAMED)) d_delete(dentry);
  return error;
}

int vfs_rmdir(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry) {
  int error = may_delete(idmap, dir, dentry, true);
  if (error) return error;
  if (!dir->i_op->rmdir) return -EPERM;
  // The extra reference keeps the dentry usable through d_delete, until the dput at the end.
  dget(dentry);
  struct inode* target = d_inode(dentry);
  inode_lock(target);
  error = dir->i_op->rmdir(dir, dentry);
  if (!error) {
    shrink_dcache_parent(dentry);
    // Set under the directory's own lock, so whoever locks it next sees that it is dead. A failed
    // rmdir leaves it and its cached children alone.
    target->i_flags |= S_DEAD;
  }
  inode_unlock(target);
  if (!error) d_delete(dentry);
  dput(dentry);
  return error;
}

int vfs_rename(struct renamedata* rd) {
  struct inode* old_dir = rd->old_dir;
  struct inode* new_dir = rd->new_dir;
  struct dentry* old_dentry = rd->old_dentry;
  struct dentry* new_dentry = rd->new_dentry;
  struct inode* source = d_inode(old_dentry);
  struct inode* target = d_inode(new_dentry);
  // Two names of one inode: the rename succeeds and both names stay.
  if (source == target) return 0;
  const bool is_dir = source && S_ISDIR(source->i_mode);
  // The old name must be removable. The new one must be creatable if absent or removable if
  // present, and of the same kind, since is_dir is passed for both: a file over a directory gives
  // -EISDIR, a directory over a file -ENOTDIR.
  int error = may_delete(rd->old_mnt_idmap, old_dir, old_dentry, is_dir);
  if (error) return error;
  if (!target)
    error = may_create(rd->new_mnt_idmap, new_dir, new_dentry);
  else if (rd->flags & RENAME_NOREPLACE)
    return -EEXIST;
  else
    error = may_delete(rd->new_mnt_idmap, new_dir, new_dentry, is_dir);
  if (error) return error;
  if (!old_dir->i_op->rename) return -EPERM;
  // A directory that changes parent has its ".." rewritten.
  if (is_dir && new_dir != old_dir && (error = inode_permission(rd->old_mnt_idmap, source, MAY_WRITE))) return error;
  if (target) inode_lock(target);
  error = old_dir->i_op->rename(rd->new_mnt_idmap, old_dir, old_dentry, new_dir, new_dentry, rd->flags);
  // A replaced directory ends as in vfs_rmdir, with its cached children dropped and itself marked
  // dead under its lock.
  if (!error && target && is_dir) {
    shrink_dcache_parent(new_dentry);
    target->i_flags |= S_DEAD;
  }
  if (target) inode_unlock(target);
  // The cache follows only after the file system has succeeded, so a failed rename leaves both
  // dentries in place.
  if (!error) d_move(old_dentry, new_dentry);
  return error;
}

namespace {

// The permissions an open's access mode asks for; a truncation writes.
int acc_mode_of(int flag) {
  // O_RDONLY gives read, O_WRONLY write and O_RDWR both; O_RDONLY with O_TRUNC also gives both.
  int mask = 0;
  if ((flag & O_ACCMODE) != O_WRONLY) mask |= MAY_READ;
  if ((flag & O_ACCMODE) != O_RDONLY || (flag & O_TRUNC)) mask |= MAY_WRITE;
  return mask;
}

// An open with O_CREAT of a name that is there: the checks of an open of it.
int may_open_existing(struct vfsmount* mnt, struct dentry* dentry, int open_flag) {
  if (open_flag & O_EXCL) return -EEXIST;
  if (d_is_dir(dentry)) return -EISDIR;
  struct path path = {mnt, dentry};
  return may_open(&nop_mnt_idmap, &path, acc_mode_of(open_flag), open_flag);
}

// The name made and the file opened by one call of the file system. A file it opened that was
// there already goes, as does the file it left to the open of the file's own.
int atomic_open(const struct path* dir, struct dentry* dentry, int open_flag, umode_t mode, struct file** filp,
                bool* created) {
  struct inode* dir_inode = d_inode(dir->dentry);
  // Truncation is kept from the file system here; do_open carries it out for a file that was
  // already there.
  const int oflags = open_flag & ~O_TRUNC;
  struct file* file = alloc_empty_file(oflags & ~(O_CREAT | O_EXCL | O_NOCTTY), nullptr);
  file->f_path = {dir->mnt, dentry};
  path_get(&file->f_path);
  const int error = dir_inode->i_op->atomic_open(dir_inode, dentry, file, (unsigned)oflags, mode);
  *created = (file->f_mode & FMODE_CREATED) != 0;
  if (!error && *created && (file->f_mode & FMODE_OPENED)) {
    *filp = file;
    return 0;
  }
  // f_mode was read into *created above because the file may be gone after this.
  fput(file);
  if (error) return error;
  if (d_really_is_negative(dentry)) return -ENOENT;
  // Returning 0 with *filp still null tells the caller to open the file itself. A file just made
  // skips the permission checks, so a mode of 0400 does not stop its creator's first open for
  // writing.
  return *created ? 0 : may_open_existing(dir->mnt, dentry, open_flag);
}

}  // namespace

int may_open(struct mnt_idmap* idmap, const struct path* path, int acc_mode, int flag) {
  struct inode* inode = d_inode(path->dentry);
  if (!inode) return -ENOENT;
  if (S_ISLNK(inode->i_mode)) return -ELOOP;
  if (S_ISDIR(inode->i_mode) && (acc_mode & MAY_WRITE)) return -EISDIR;
  int error = inode_permission(idmap, inode, MAY_OPEN | acc_mode);
  if (error) return error;
  // An append-only file may be written only with O_APPEND and never truncated: O_WRONLY fails,
  // O_WRONLY with O_APPEND passes, and O_RDONLY with O_TRUNC fails.
  if (IS_APPEND(inode) && (((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND)) || (flag & O_TRUNC))) return -EPERM;
  return 0;
}

// On 0, a set *filp is the opened file, and a null one leaves the opening to do_open, which needs
// *created to decide about truncation.
int lookup_open(const struct path* dir, struct dentry* dentry, int open_flag, umode_t mode, struct file** filp,
                bool* created) {
  struct inode* dir_inode = d_inode(dir->dentry);
  *filp = nullptr;
  *created = false;
  if (d_really_is_positive(dentry)) return may_open_existing(dir->mnt, dentry, open_flag);
  mode = (umode_t)((mode & (S_IRWXU | S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX)) | S_IFREG);
  // With POSIX ACLs on the directory the umask is left to the file system, as a default ACL takes
  // its place. Otherwise 0666 under umask 022 becomes 0644.
  if (!IS_POSIXACL(dir_inode)) mode &= (umode_t)~current_umask();
  if (dir_inode->i_op->atomic_open) return atomic_open(dir, dentry, open_flag, mode, filp, created);
  const int error = vfs_create(&nop_mnt_idmap, dir_inode, dentry, mode, open_flag & O_EXCL);
  *created = !error;
  // A create that reports success but leaves the dentry without an inode gives nothing to open.
  return !error && d_really_is_negative(dentry) ? -ENOENT : error;
}

struct file* do_open(const struct path* path, int open_flag, bool created) {
  struct inode* inode = d_inode(path->dentry);
  if (!inode) return ERR_PTR<struct file>(-ENOENT);
  if (is_bad_inode(inode)) return ERR_PTR<struct file>(-EIO);
  // A file just created is already empty, and only regular files are truncated; in the other cases
  // O_TRUNC is masked out of the open flags.
  const bool trunc = (open_flag & O_TRUNC) && !created && S_ISREG(inode->i_mode);
  struct file* f = dentry_open(path, (open_flag & ~(O_CREAT | O_EXCL | O_NOCTTY)) & (trunc ? ~0 : ~O_TRUNC), nullptr);
  if (IS_ERR(f) || !trunc) return f;
  struct iattr ia = {};
  ia.ia_valid = ATTR_SIZE | ATTR_OPEN | ATTR_MTIME | ATTR_CTIME | ATTR_FILE;
  ia.ia_size = 0;
  ia.ia_file = f;
  // The size change and the removal of set-id bits share one hold of the inode lock. If either
  // fails, the opened file is released and the error returned.
  inode_lock(inode);
  int error = notify_change(&nop_mnt_idmap, path->dentry, &ia, nullptr);
  // The set-id bits go as a truncation by a write would take them.
  if (!error) error = file_remove_privs(f);
  inode_unlock(inode);
  if (error) {
    fput(f);
    return ERR_PTR<struct file>(error);
  }
  return f;
}

namespace {
// Held from lock_rename to unlock_rename when the parents differ, so no other such rename can
// change the ancestry that child_on_path walks and the lock order depends on. A rename within one
// directory changes no parent and does without it.
DEFINE_MUTEX(g_rename_mutex);

// The child of ancestor on the way up from d, or nullptr when ancestor is not above d.
struct dentry* child_on_path(struct dentry* ancestor, struct dentry* d) {
  for (; !IS_ROOT(d); d = d->d_parent)
    if (d->d_parent == ancestor) return d;
  return nullptr;
}
}  // namespace

// Returns the child of the upper directory that leads to the lower one, or null when neither is
// above the other. For p1 = /a/b/c and p2 = /a it locks /a, then c, and returns /a/b. Moving that
// dentry would put a directory inside itself; vfs_rename does not test for this, so the caller
// must. No reference is taken on the result.
struct dentry* lock_rename(struct dentry* p1, struct dentry* p2) {
  if (p1 == p2) {
    inode_lock_nested(d_inode(p1), 0);
    return nullptr;
  }
  mutex_lock(&g_rename_mutex);
  // The upper directory is locked first.
  if (struct dentry* p = child_on_path(p2, p1)) {
    inode_lock_nested(d_inode(p2), 0);
    inode_lock_nested(d_inode(p1), 1);
    return p;
  }
  struct dentry* p = child_on_path(p1, p2);
  // Here p1 is either above p2 or unrelated to it, so p1 goes first in both cases.
  inode_lock_nested(d_inode(p1), 0);
  inode_lock_nested(d_inode(p2), 1);
  return p;
}

// Takes the same pair as lock_rename. The mutex goes last, after both directories are released.
void unlock_rename(struct dentry* p1, struct dentry* p2) {
  inode_unlock(d_inode(p1));
  if (p1 == p2) return;
  inode_unlock(d_inode(p2));
  mutex_unlock(&g_rename_mutex);
}

// Walks an absolute path from the root of the host mount, one component at a time, holding a
// reference on the current dentry. Symbolic links are not followed: one in the middle gives
// -ENOTDIR, one at the end is returned itself. Of the flags only LOOKUP_DIRECTORY matters. On
// success the caller owns the reference in path->dentry; on failure path is untouched.
int kern_path(const char* name, unsigned int flags, struct path* path) {
  if (!name || name[0] != '/') return -EINVAL;
  struct vfsmount* mnt = host_fs_mnt();
  if (!mnt) return -ENOENT;
  struct dentry* cur = dget(mnt->mnt_root);
  const char* p = name;
  for (;;) {
    while (*p == '/') p++;
    // Runs of slashes were skipped, so "/" ends here at once with the root, and "//a///b" visits
    // just a and b.
    if (!*p) break;
    const char* end = strchrnul(p, '/');
    int len = (int)(end - p);
    struct inode* dir = d_inode(cur);
    if (!S_ISDIR(dir->i_mode)) {
      dput(cur);
      return -ENOTDIR;
    }
    struct dentry* next;
    if (len == 1 && p[0] == '.') {
      next = dget(cur);
    } else if (len == 2 && p[0] == '.' && p[1] == '.') {
      next = dget_parent(cur);
    } else {
      if (len > NAME_MAX) {
        dput(cur);
        return -ENAMETOOLONG;
      }
      inode_lock_shared(dir);
      next = lookup_one_len(p, cur, len);
      inode_unlock_shared(dir);
    }
    // Dropped only now, because cur's reference kept dir valid while it was locked; next holds its
    // own.
    dput(cur);
    if (IS_ERR(next)) return (int)PTR_ERR(next);
    if (d_really_is_negative(next)) {
      dput(next);
      return -ENOENT;
    }
    cur = next;
    p = end;
  }
  if ((flags & LOOKUP_DIRECTORY) && !S_ISDIR(d_inode(cur)->i_mode)) {
    dput(cur);
    return -ENOTDIR;
  }
  path->mnt = mnt;
  path->dentry = cur;
  return 0;
}

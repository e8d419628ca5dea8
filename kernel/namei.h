// Names to dentries, and the namespace calls that file systems serve through their inode
// operations. kern_path resolves an absolute path of the host's own file system: each component
// is opened relative to the directory before it, never following a symbolic link, so that no
// path text is followed twice and a link swapped in underneath is not walked through.
#pragma once

#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/path.h"

// Resolves name (absolute) on the host's file system into path (referenced; path_put ends it).
// LOOKUP_DIRECTORY: the last component must be a directory. Symbolic links are never followed:
// one in the middle gives -ENOTDIR, one at the end is the result itself.
int kern_path(const char* name, unsigned int flags, struct path* path);

// The child of base called name (len bytes), negative when there is none; the caller holds
// base's inode lock. A cached child is revalidated first. ERR_PTR(-EACCES) for an empty name,
// "." and "..", or a name with '/'; other lookup errors as the file system gives them.
struct dentry* lookup_one_len(const char* name, struct dentry* base, int len);
struct dentry* lookup_one_len_unlocked(const char* name, struct dentry* base, int len);

// The namespace calls; the caller holds the directory's inode lock. Each checks that the
// caller may write and search the directory, then calls the file system.
int vfs_create(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode, bool want_excl);
int vfs_mkdir(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, umode_t mode);
int vfs_unlink(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry, struct inode** delegated_inode);
int vfs_rmdir(struct mnt_idmap* idmap, struct inode* dir, struct dentry* dentry);

// The open of a path's last component, as open(2) takes it once the walk reached the directory.
// may_open: whether the caller may open the inode at path as an open with flag asks (acc_mode:
// MAY_READ and MAY_WRITE as its access mode asks; O_TRUNC asks to write too): -ELOOP for a
// symbolic link, -EISDIR for a directory opened to write, -EPERM for an append-only file opened
// to write without O_APPEND or to truncate, else the permission check.
int may_open(struct mnt_idmap* idmap, const struct path* path, int acc_mode, int flag);
// The step of an open with O_CREAT: dentry, the child of dir (path of the directory) looked up
// under the directory's inode lock, which the caller holds, is made when negative, through the
// directory's atomic_open where it has one (else its create), with mode cut by the umask unless
// the directory has ACLs. A name that is there is refused to O_EXCL (-EEXIST), to a directory
// (-EISDIR), and otherwise checked as an open of it (may_open). Returns 0 with *filp the file when
// the atomic open made and opened it, else *filp nullptr and the dentry is left to do_open;
// *created says whether the file is new. A file that the atomic open found there is opened again
// by do_open, after its checks: its truncation is not given to the atomic open, which would cut
// before checking.
int lookup_open(const struct path* dir, struct dentry* dentry, int open_flag, umode_t mode, struct file** filp,
                bool* created);
// The open that the last step ends with, of path's positive dentry: the file system's open sees
// O_TRUNC (and may cut the file where it keeps it), then an existing regular file is cut by a
// setattr with ATTR_OPEN under its inode lock. A file made by this open (created) is not cut. The
// checks are the caller's (may_open, or lookup_open's).
struct file* do_open(const struct path* path, int open_flag, bool created);

// A rename of old_dentry in old_dir to new_dentry in new_dir; the caller holds both directories
// through lock_rename. flags: RENAME_NOREPLACE refuses a positive new_dentry with -EEXIST.
struct renamedata {
  struct mnt_idmap* old_mnt_idmap;
  struct inode* old_dir;
  struct dentry* old_dentry;
  struct mnt_idmap* new_mnt_idmap;
  struct inode* new_dir;
  struct dentry* new_dentry;
  struct inode** delegated_inode;
  unsigned int flags;
};
int vfs_rename(struct renamedata* rd);
// Locks both directories of a rename, one rename between directories at a time. Returns the
// child of one directory on the path to the other when one holds the other, else nullptr.
struct dentry* lock_rename(struct dentry* p1, struct dentry* p2);
void unlock_rename(struct dentry* p1, struct dentry* p2);

// The mount of the host's own file system that kern_path resolves on: the one of the calling
// thread's root, which a thread in a mount namespace of its own does not share (made at first
// use; nullptr when that root cannot be opened).
struct vfsmount* host_fs_mnt();

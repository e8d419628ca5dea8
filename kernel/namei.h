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

// Export operations: how a file system turns an inode into a file handle and a handle back
// into a dentry, for exports of the mount (the host's FUSE export support).
#pragma once

#include "kernel/types.h"

struct dentry;
struct inode;
struct super_block;
struct vfsmount;

enum fid_type {
  FILEID_ROOT = 0,
  FILEID_INO32_GEN = 1,
  FILEID_INO32_GEN_PARENT = 2,
  FILEID_BTRFS_WITHOUT_PARENT = 0x4d,
  FILEID_INO64_GEN = 0x81,
  FILEID_INO64_GEN_PARENT = 0x82,
  FILEID_INVALID = 0xff,
};

// Handles are at most 128 bytes, counted in 32-bit words.
#define MAX_HANDLE_SZ 128

struct fid {
  union {
    struct {
      u32 ino;
      u32 gen;
      u32 parent_ino;
      u32 parent_gen;
    } i32;
    u32 raw[MAX_HANDLE_SZ / 4];
  };
};

#define EXPORT_FH_CONNECTABLE 0x1
#define EXPORT_FH_FID 0x2

struct export_operations {
  // Writes the handle of inode (with its parent when given) into fh; *max_len is the room in
  // words, set to the words used (or needed). Returns the handle type, FILEID_INVALID when the
  // room is short.
  int (*encode_fh)(struct inode* inode, u32* fh, int* max_len, struct inode* parent) = nullptr;
  struct dentry* (*fh_to_dentry)(struct super_block* sb, struct fid* fid, int fh_len, int fh_type) = nullptr;
  struct dentry* (*fh_to_parent)(struct super_block* sb, struct fid* fid, int fh_len, int fh_type) = nullptr;
  // The name of child in parent, into name (NAME_MAX + 1 bytes): 0 or -errno.
  int (*get_name)(struct dentry* parent, char* name, struct dentry* child) = nullptr;
  struct dentry* (*get_parent)(struct dentry* child) = nullptr;
  int (*commit_metadata)(struct inode* inode) = nullptr;
  unsigned long flags = 0;
};

// The handle of inode through its super block's s_export_op: the handle type, FILEID_INVALID
// when the room is short, -EOPNOTSUPP when the file system cannot export.
int exportfs_encode_inode_fh(struct inode* inode, struct fid* fid, int* max_len, struct inode* parent, int flags);
// The dentry of a handle through fh_to_dentry: a dentry, or ERR_PTR (-ESTALE for nothing found).
struct dentry* exportfs_decode_fh(struct vfsmount* mnt, struct fid* fid, int fh_len, int fileid_type);

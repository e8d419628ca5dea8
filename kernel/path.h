// A place in the tree: a mount and a dentry within it.
#pragma once

struct dentry;
struct super_block;

#define MNT_NOSUID 0x01
#define MNT_NODEV 0x02
#define MNT_NOEXEC 0x04
#define MNT_NOATIME 0x08
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40

struct vfsmount {
  struct dentry* mnt_root;
  struct super_block* mnt_sb;
  int mnt_flags;
};

struct path {
  struct vfsmount* mnt;
  struct dentry* dentry;
};

// A counted reference on the dentry of the path (the mount is not counted here).
void path_get(const struct path* path);
void path_put(const struct path* path);
static inline bool path_equal(const struct path* a, const struct path* b) {
  return a->dentry == b->dentry && a->mnt == b->mnt;
}

// A small file system for the VFS tests: a registered type whose super blocks count their
// operations, with helpers to mount it, make inodes and dentries, and read dentry paths.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kernel/dcache.h"
#include "kernel/fs.h"

namespace vfs_test {

struct counters {
  std::atomic<int> evicted{0};
  std::atomic<int> put_super{0};
  std::atomic<int> kill_sb{0};
  std::atomic<int> fill_super{0};
  std::atomic<int> fill_error{0};   // fill_super fails with this when set
  std::atomic<int> drop_always{0};  // drop_inode answers 1
  std::string dev_name;
  std::string options;
};
inline counters g;

inline int drop_inode(struct inode* inode) { return g.drop_always ? 1 : generic_drop_inode(inode); }
inline void evict_inode(struct inode* inode) {
  g.evicted++;
  clear_inode(inode);
}
inline void put_super(struct super_block*) { g.put_super++; }

inline const struct super_operations sops = {
    .drop_inode = drop_inode,
    .evict_inode = evict_inode,
    .put_super = put_super,
};

inline int fill_super(struct super_block* sb, void*, int) {
  g.fill_super++;
  sb->s_op = &sops;
  sb->s_maxbytes = MAX_LFS_FILESIZE;
  if (g.fill_error) return g.fill_error;
  struct inode* root = new_inode(sb);
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

inline struct dentry* mount(struct file_system_type* t, int flags, const char* dev, void* data) {
  g.dev_name = dev ? dev : "";
  g.options = data ? static_cast<const char*>(data) : "";
  return mount_nodev(t, flags, data, fill_super);
}
inline void kill_sb(struct super_block* sb) {
  g.kill_sb++;
  kill_anon_super(sb);
}

inline struct file_system_type type = {.name = "vfstest", .mount = mount, .kill_sb = kill_sb};

// A mounted instance for one test; unmounted at the end of the scope.
struct mounted {
  struct vfsmount* mnt = nullptr;
  mounted() {
    g.evicted = g.put_super = g.kill_sb = g.fill_super = g.fill_error = g.drop_always = 0;
    EXPECT_EQ(register_filesystem(&type), 0);
    mnt = vfs_kern_mount_by_name("vfstest", 0, "none", nullptr);
    EXPECT_FALSE(IS_ERR_OR_NULL(mnt));
  }
  ~mounted() {
    if (mnt) kern_unmount(mnt);
    unregister_filesystem(&type);
  }
  struct super_block* sb() const {
    return mnt->mnt_sb;
  }
  struct dentry* root() const {
    return mnt->mnt_root;
  }
};

// A new hashed inode of the super block.
inline struct inode* make_inode(struct super_block* sb, unsigned long ino, umode_t mode) {
  struct inode* inode = new_inode(sb);
  inode->i_ino = ino;
  inode->i_mode = mode;
  insert_inode_hash(inode);
  return inode;
}

// A child dentry of parent holding a new inode (or negative when mode is 0), referenced.
inline struct dentry* add_child(struct dentry* parent, const char* name, unsigned long ino, umode_t mode) {
  struct dentry* d = d_alloc_name(parent, name);
  d_add(d, mode ? make_inode(parent->d_sb, ino, mode) : nullptr);
  return d;
}

inline std::string path_of(const struct dentry* d) {
  char buf[256];
  char* p = dentry_path_raw(d, buf, sizeof(buf));
  return IS_ERR(p) ? std::string("<err>") : std::string(p);
}

}  // namespace vfs_test

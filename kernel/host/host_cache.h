// The host's face of a super block's host-cache record (struct host_cache in kernel/fs.h): the
// windows the FUSE bridge gives the host kernel, the file system's refresh, and the bridge's hook
// for changes. The file system fills the record through kernel/fs.h; only the host and its tests
// include this header.
#pragma once

#include "kernel/fs.h"

// How long the host kernel may keep inode's attributes and the entries that lead to it (ms); 0
// when the file system keeps none for it.
static inline unsigned int host_cache_attr_ms(struct inode* inode) {
  const struct host_cache_operations* ops = inode->i_sb->s_host_cache.ops;
  return ops && ops->attr_ms ? ops->attr_ms(inode) : 0;
}

// Whether the file system gives attribute windows at all.
static inline bool host_cache_keeps_attrs(const struct super_block* sb) {
  return sb->s_host_cache.ops && sb->s_host_cache.ops->attr_ms;
}

// Whether the file system can refresh an inode for the host kernel.
static inline bool host_cache_refreshes(const struct super_block* sb) {
  return sb->s_host_cache.ops && sb->s_host_cache.ops->refresh;
}

// The file system's refresh of inode (host_cache_refreshes says there is one): 0 or -errno.
static inline int host_cache_refresh(struct inode* inode, bool force) {
  return inode->i_sb->s_host_cache.ops->refresh(inode, force);
}

// How long the host kernel may keep a negative entry of sb (ms); 0: not at all.
static inline unsigned int host_cache_neg_ms(struct super_block* sb) {
  return __atomic_load_n(&sb->s_host_cache.neg_dentry_ms, __ATOMIC_RELAXED);
}

// Sets the hook the file system tells of changes unless one is set already.
static inline void host_cache_watch(struct super_block* sb, void (*changed)(struct inode* inode)) {
  if (!__atomic_load_n(&sb->s_host_cache.changed, __ATOMIC_ACQUIRE))
    __atomic_store_n(&sb->s_host_cache.changed, changed, __ATOMIC_RELEASE);
}

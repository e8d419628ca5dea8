// The inode cache: one hash over (super block, hash value) for every super block, I_NEW
// hand-over to the first caller with waits for the others, and the last-reference path that
// keeps or evicts an inode. Lock order: the hash lock, then an inode's i_lock, then the super
// block's s_inode_list_lock.
#include <mutex>

#include "kernel/filelock.h"
#include "kernel/fs.h"
#include "kernel/posix_acl.h"
#include "kernel/printk.h"
#include "kernel/wait.h"

namespace {

constexpr unsigned kInodeHashBits = 12;
constexpr unsigned kInodeHashSize = 1u << kInodeHashBits;

std::mutex g_hash_lock;
struct hlist_head g_hash[kInodeHashSize];
// Moves each time an inode leaves the hash, so that a caller waiting for an inode being freed
// can wait for that without touching the inode, whose memory may be gone by then.
unsigned long g_hash_seq;
DECLARE_WAIT_QUEUE_HEAD(g_inode_wq);

struct hlist_head* hash_head(struct super_block* sb, unsigned long hashval) {
  unsigned long h = (hashval ^ (reinterpret_cast<unsigned long>(sb) >> 4)) * 0x9e3779b97f4a7c15UL;
  return &g_hash[h >> (64 - kInodeHashBits)];
}

unsigned long state_of(struct inode* inode) {
  spin_lock(&inode->i_lock);
  unsigned long s = inode->i_state;
  spin_unlock(&inode->i_lock);
  return s;
}

unsigned long hash_seq() {
  std::lock_guard<std::mutex> g(g_hash_lock);
  return g_hash_seq;
}

bool unhashed_locked(struct inode* inode) {
  std::lock_guard<std::mutex> g(g_hash_lock);
  return inode_unhashed(inode);
}

// Operations of a bad inode: everything fails with -EIO.
struct dentry* bad_lookup(struct inode*, struct dentry*, unsigned int) {
  return ERR_PTR<struct dentry>(-EIO);
}
int bad_permission(struct mnt_idmap*, struct inode*, int) { return -EIO; }
int bad_getattr(struct mnt_idmap*, const struct path*, struct kstat*, u32, unsigned int) { return -EIO; }
int bad_setattr(struct mnt_idmap*, struct dentry*, struct iattr*) { return -EIO; }
int bad_open(struct inode*, struct file*) { return -EIO; }

const struct inode_operations bad_inode_ops = {
    .lookup = bad_lookup,
    .permission = bad_permission,
    .setattr = bad_setattr,
    .getattr = bad_getattr,
};
const struct file_operations bad_file_ops = {
    .open = bad_open,
};

const struct inode_operations empty_iops = {};
int no_open(struct inode*, struct file*) { return -ENXIO; }
const struct file_operations no_open_fops = {.open = no_open};

// An inode of a super block whose file system brings no alloc_inode.
struct plain_inode {
  struct inode inode;
};

struct inode* alloc_inode(struct super_block* sb) {
  const struct super_operations* ops = sb->s_op;
  struct inode* inode;
  if (ops && ops->alloc_inode) {
    inode = ops->alloc_inode(sb);
  } else {
    plain_inode* p = new plain_inode{};
    inode = &p->inode;
  }
  if (!inode) return nullptr;
  if (inode_init_always(sb, inode) != 0) {
    if (ops && ops->destroy_inode) ops->destroy_inode(inode);
    return nullptr;
  }
  return inode;
}

void destroy_inode(struct inode* inode) {
  const struct super_operations* ops = inode->i_sb->s_op;
  if (!is_uncached_acl(inode->i_acl)) posix_acl_release(inode->i_acl);
  if (!is_uncached_acl(inode->i_default_acl)) posix_acl_release(inode->i_default_acl);
  inode->i_acl = inode->i_default_acl = ACL_NOT_CACHED;
  locks_free_lock_context(inode);
  if (ops && ops->destroy_inode) {
    ops->destroy_inode(inode);
    if (!ops->free_inode) return;
  }
  if (ops && ops->free_inode) {
    ops->free_inode(inode);
    return;
  }
  delete container_of(inode, plain_inode, inode);
}

void sb_list_add(struct inode* inode) {
  struct super_block* sb = inode->i_sb;
  spin_lock(&sb->s_inode_list_lock);
  list_add(&inode->i_sb_list, &sb->s_inodes);
  spin_unlock(&sb->s_inode_list_lock);
}

void sb_list_del(struct inode* inode) {
  struct super_block* sb = inode->i_sb;
  spin_lock(&sb->s_inode_list_lock);
  if (!list_empty(&inode->i_sb_list)) list_del_init(&inode->i_sb_list);
  spin_unlock(&sb->s_inode_list_lock);
}

// Called with I_FREEING set and no reference left.
void evict(struct inode* inode) {
  const struct super_operations* ops = inode->i_sb->s_op;
  sb_list_del(inode);
  if (ops && ops->evict_inode)
    ops->evict_inode(inode);
  else {
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
  }
  // Stays hashed until here, so that a lookup of the same inode waits for the eviction.
  remove_inode_hash(inode);
  wake_up_all(&g_inode_wq);
  destroy_inode(inode);
}

// Finds the inode under the hash lock. Returns it referenced; nullptr when not cached; sets
// *freeing when the match is being freed (the caller waits and retries).
struct inode* find_inode(struct super_block* sb, struct hlist_head* head, int (*test)(struct inode*, void*), void* data,
                         bool* freeing) {
  struct inode* inode;
  *freeing = false;
  hlist_for_each_entry(inode, head, i_hash) {
    if (inode->i_sb != sb) continue;
    if (!test(inode, data)) continue;
    struct inode* held = igrab(inode);
    if (!held) *freeing = true;
    return held;
  }
  return nullptr;
}

int test_ino(struct inode* inode, void* data) { return inode->i_ino == *static_cast<unsigned long*>(data); }
int set_ino(struct inode* inode, void* data) {
  inode->i_ino = *static_cast<unsigned long*>(data);
  return 0;
}

// The cached inode after its I_NEW wait, or nullptr; with wait false the I_NEW wait is skipped.
struct inode* lookup_cached(struct super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*),
                            void* data, bool wait) {
  struct hlist_head* head = hash_head(sb, hashval);
  for (;;) {
    bool freeing;
    unsigned long seq;
    struct inode* inode;
    {
      std::lock_guard<std::mutex> g(g_hash_lock);
      inode = find_inode(sb, head, test, data, &freeing);
      seq = g_hash_seq;
    }
    if (freeing) {
      wait_event(g_inode_wq, hash_seq() != seq);
      continue;
    }
    if (!inode || !wait) return inode;
    wait_on_inode(inode);
    if (unhashed_locked(inode)) {
      // Its maker gave up on it or it went bad: look again.
      iput(inode);
      continue;
    }
    return inode;
  }
}

}  // namespace

void inode_init_once(struct inode* inode) {
  spin_lock_init(&inode->i_lock);
  init_rwsem(&inode->i_rwsem);
  INIT_HLIST_NODE(&inode->i_hash);
  INIT_LIST_HEAD(&inode->i_sb_list);
  INIT_LIST_HEAD(&inode->i_dentry);
  address_space_init_once(&inode->i_data);
}

int inode_init_always(struct super_block* sb, struct inode* inode) {
  inode_init_once(inode);
  inode->i_sb = sb;
  inode->i_blkbits = sb->s_blocksize_bits;
  inode->i_flags = 0;
  inode->i_state = 0;
  atomic_set(&inode->i_count, 1);
  atomic_set(&inode->i_writecount, 0);
  inode->i_op = &empty_iops;
  inode->i_fop = &no_open_fops;
  inode->i_opflags = 0;
  inode->i_nlink = 1;
  inode->i_uid = GLOBAL_ROOT_UID;
  inode->i_gid = GLOBAL_ROOT_GID;
  inode->i_rdev = 0;
  inode->i_size = 0;
  inode->i_blocks = 0;
  inode->i_bytes = 0;
  inode->i_generation = 0;
  inode->i_version = 0;
  inode->i_flctx = nullptr;
  inode->i_private = nullptr;
  inode->dirtied_when = 0;
  inode->i_acl = inode->i_default_acl = ACL_NOT_CACHED;
  struct address_space* mapping = &inode->i_data;
  mapping->host = inode;
  mapping->a_ops = &empty_aops;
  mapping->flags = 0;
  mapping->gfp_mask = 0;
  mapping->private_data = nullptr;
  inode->i_mapping = mapping;
  return 0;
}

struct inode* new_inode(struct super_block* sb) {
  struct inode* inode = alloc_inode(sb);
  if (inode) sb_list_add(inode);
  return inode;
}

struct inode* iget5_locked(struct super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*),
                           int (*set)(struct inode*, void*), void* data) {
  struct inode* inode = lookup_cached(sb, hashval, test, data, true);
  if (inode) return inode;
  struct inode* fresh = alloc_inode(sb);
  if (!fresh) return nullptr;
  struct hlist_head* head = hash_head(sb, hashval);
  for (;;) {
    bool freeing;
    unsigned long seq;
    {
      std::lock_guard<std::mutex> g(g_hash_lock);
      inode = find_inode(sb, head, test, data, &freeing);
      seq = g_hash_seq;
      if (!inode && !freeing) {
        if (set && set(fresh, data) != 0) {
          inode = nullptr;
          break;
        }
        spin_lock(&fresh->i_lock);
        fresh->i_state = I_NEW;
        hlist_add_head(&fresh->i_hash, head);
        spin_unlock(&fresh->i_lock);
        sb_list_add(fresh);
        return fresh;
      }
    }
    if (freeing) {
      wait_event(g_inode_wq, hash_seq() != seq);
      continue;
    }
    // Another caller made it first.
    destroy_inode(fresh);
    wait_on_inode(inode);
    if (unhashed_locked(inode)) {
      iput(inode);
      return iget5_locked(sb, hashval, test, set, data);
    }
    return inode;
  }
  destroy_inode(fresh);
  return nullptr;
}

struct inode* iget_locked(struct super_block* sb, unsigned long ino) {
  return iget5_locked(sb, ino, test_ino, set_ino, &ino);
}

struct inode* ilookup5_nowait(struct super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*),
                              void* data) {
  return lookup_cached(sb, hashval, test, data, false);
}

struct inode* ilookup5(struct super_block* sb, unsigned long hashval, int (*test)(struct inode*, void*), void* data) {
  return lookup_cached(sb, hashval, test, data, true);
}

struct inode* ilookup(struct super_block* sb, unsigned long ino) {
  return ilookup5(sb, ino, test_ino, &ino);
}

void __insert_inode_hash(struct inode* inode, unsigned long hashval) {
  std::lock_guard<std::mutex> g(g_hash_lock);
  spin_lock(&inode->i_lock);
  if (inode_unhashed(inode)) hlist_add_head(&inode->i_hash, hash_head(inode->i_sb, hashval));
  spin_unlock(&inode->i_lock);
}

void remove_inode_hash(struct inode* inode) {
  {
    std::lock_guard<std::mutex> g(g_hash_lock);
    spin_lock(&inode->i_lock);
    if (!inode_unhashed(inode)) {
      hlist_del_init(&inode->i_hash);
      g_hash_seq++;
    }
    spin_unlock(&inode->i_lock);
  }
  wake_up_all(&g_inode_wq);
}

void unlock_new_inode(struct inode* inode) {
  spin_lock(&inode->i_lock);
  WARN_ON(!(inode->i_state & I_NEW));
  inode->i_state &= ~(unsigned long)I_NEW;
  spin_unlock(&inode->i_lock);
  wake_up_all(&g_inode_wq);
}

void discard_new_inode(struct inode* inode) {
  remove_inode_hash(inode);
  unlock_new_inode(inode);
  iput(inode);
}

void iget_failed(struct inode* inode) {
  make_bad_inode(inode);
  unlock_new_inode(inode);
  iput(inode);
}

void wait_on_inode(struct inode* inode) { wait_event(g_inode_wq, !(state_of(inode) & I_NEW)); }

void ihold(struct inode* inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

struct inode* igrab(struct inode* inode) {
  spin_lock(&inode->i_lock);
  if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
    spin_unlock(&inode->i_lock);
    return nullptr;
  }
  atomic_inc(&inode->i_count);
  spin_unlock(&inode->i_lock);
  return inode;
}

// Called under i_lock, which every change of the hash link also holds.
int generic_drop_inode(struct inode* inode) { return !inode->i_nlink || inode_unhashed(inode); }

void iput(struct inode* inode) {
  if (!inode) return;
  // The count reaches zero only under i_lock, and the keep-or-evict decision is made before
  // the lock is dropped, so a lookup or an unmount that finds the inode at zero under the same
  // lock sees either a cached inode or one marked I_FREEING.
  if (atomic_add_unless(&inode->i_count, -1, 1)) return;
  spin_lock(&inode->i_lock);
  if (!atomic_dec_and_test(&inode->i_count)) {
    spin_unlock(&inode->i_lock);
    return;
  }
  WARN_ON(inode->i_state & I_NEW);
  const struct super_operations* ops = inode->i_sb->s_op;
  // drop_inode runs under i_lock, as the kernel calls it: it must not sleep.
  int drop = (ops && ops->drop_inode) ? ops->drop_inode(inode) : generic_drop_inode(inode);
  if (!drop && (inode->i_sb->s_flags & SB_ACTIVE)) {
    inode->i_state |= I_REFERENCED;
    spin_unlock(&inode->i_lock);
    return;
  }
  inode->i_state |= I_FREEING;
  spin_unlock(&inode->i_lock);
  evict(inode);
}

void clear_inode(struct inode* inode) {
  spin_lock(&inode->i_lock);
  inode->i_state = I_FREEING | I_CLEAR;
  spin_unlock(&inode->i_lock);
}

void evict_inodes(struct super_block* sb) {
  LIST_HEAD(dispose);
  spin_lock(&sb->s_inode_list_lock);
  struct inode *inode, *next;
  list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
    if (atomic_read(&inode->i_count)) continue;
    spin_lock(&inode->i_lock);
    if (atomic_read(&inode->i_count) || (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))) {
      spin_unlock(&inode->i_lock);
      continue;
    }
    inode->i_state |= I_FREEING;
    spin_unlock(&inode->i_lock);
    list_move(&inode->i_sb_list, &dispose);
  }
  spin_unlock(&sb->s_inode_list_lock);
  list_for_each_entry_safe(inode, next, &dispose, i_sb_list) {
    list_del_init(&inode->i_sb_list);
    evict(inode);
  }
}

void make_bad_inode(struct inode* inode) {
  remove_inode_hash(inode);
  inode->i_mode = S_IFREG;
  struct timespec64 now = current_time(inode);
  inode->i_atime = inode->i_mtime = inode->i_ctime = now;
  inode->i_op = &bad_inode_ops;
  inode->i_fop = &bad_file_ops;
}

bool is_bad_inode(struct inode* inode) { return inode->i_op == &bad_inode_ops; }

// Changed under the inode's lock but read without it (a forget asks whether the file is gone):
// the stores are atomic so that such a read sees one value or the other.
void set_nlink(struct inode* inode, unsigned int nlink) { WRITE_ONCE(inode->i_nlink, nlink); }
void inc_nlink(struct inode* inode) { WRITE_ONCE(inode->i_nlink, inode->i_nlink + 1); }
void drop_nlink(struct inode* inode) {
  if (WARN_ON(inode->i_nlink == 0)) return;
  WRITE_ONCE(inode->i_nlink, inode->i_nlink - 1);
}
void clear_nlink(struct inode* inode) { WRITE_ONCE(inode->i_nlink, 0u); }

void inode_set_flags(struct inode* inode, unsigned int flags, unsigned int mask) {
  spin_lock(&inode->i_lock);
  inode->i_flags = (inode->i_flags & ~mask) | (flags & mask);
  spin_unlock(&inode->i_lock);
}

struct timespec64 timestamp_truncate(struct timespec64 t, struct inode* inode) {
  struct super_block* sb = inode->i_sb;
  if (sb->s_time_max || sb->s_time_min) {
    if (t.tv_sec < sb->s_time_min) t = {sb->s_time_min, 0};
    if (t.tv_sec > sb->s_time_max) t = {sb->s_time_max, 0};
  }
  u32 gran = sb->s_time_gran ? sb->s_time_gran : 1;
  if (gran >= NSEC_PER_SEC)
    t.tv_nsec = 0;
  else if (gran > 1)
    t.tv_nsec -= t.tv_nsec % gran;
  return t;
}

struct timespec64 current_time(struct inode* inode) {
  struct timespec64 now;
  ktime_get_coarse_real_ts64(&now);
  return timestamp_truncate(now, inode);
}

struct timespec64 inode_set_ctime_current(struct inode* inode) {
  return inode->i_ctime = current_time(inode);
}

namespace {
int special_open(struct inode*, struct file*) { return -ENXIO; }
const struct file_operations special_fops = {.open = special_open};
}  // namespace

void init_special_inode(struct inode* inode, umode_t mode, dev_t rdev) {
  inode->i_mode = mode;
  inode->i_fop = &special_fops;
  if (S_ISCHR(mode) || S_ISBLK(mode)) inode->i_rdev = rdev;
}

void inode_init_owner(struct mnt_idmap*, struct inode* inode, const struct inode* dir, umode_t mode) {
  inode->i_uid = current_fsuid();
  if (dir && (dir->i_mode & S_ISGID)) {
    inode->i_gid = dir->i_gid;
    if (S_ISDIR(mode))
      mode |= S_ISGID;
    else if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && !in_group_p(inode->i_gid) && !capable(CAP_FSETID))
      mode &= ~S_ISGID;
  } else {
    inode->i_gid = current_fsgid();
  }
  inode->i_mode = mode;
}

// The readdir entry cache of a mount: complete directory listings kept in memory per directory,
// keyed by the directory's entry id triple, so that a directory read again while the run-time
// cache_readdir_valid_ms lasts is listed without the metadata server, and a seek to a position
// that a listing reported finds its logical offset. A change of the directory marks its listing
// aborted; the core sync's expiry pass drops aborted and aged listings.
#pragma once

#include <atomic>

#include "kernel/fs.h"
#include "kernel/list.h"
#include "kernel/rbtree.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "source/common/storage/entry_info.h"

struct app;

// States of a cached listing (0 while it is being freed).
enum : u32 {
  DCACHE_STATE_FREE = 0,
  DCACHE_STATE_FILLING = 1,
  DCACHE_STATE_COMPLETE = 2,
  DCACHE_STATE_ABORTED = 3,
};

// One cached entry, in listing order on its node's list and, once the listing is complete, in
// the node's tree by position.
struct dcache_dentry {
  struct list_head link;
  struct rb_node by_pos;
  char* name;
  loff_t pos;  // the directory position after the entry (server offset)
  u64 ino;
  u8 type;             // DT_*
  s64 logical_offset;  // entries handed out up to and including this one
};

// The listing of one directory.
struct dcache_node {
  struct rb_node rb;
  struct entry_id_u32 key;
  std::atomic<s32> refs;  // 1 for the tree, one per user
  rwlock_t lock;          // state, entries, positions
  u32 state;
  struct list_head entries;
  struct rb_root positions;  // complete listings only
  loff_t next_pos;
  unsigned long created;  // jiffies
};

// Changes of directories counted by a hash of the directory's key: a listing keeps what it read
// only while no change of its directory came between the look at the count before its read from
// the server and the offer of what it read.
#define DCACHE_GEN_BUCKETS 64

struct dcache_mapper {
  struct app* app;  // its run-time cache_readdir_valid_ms bounds a listing's life
  std::atomic<bool> empty;
  rwlock_t tree_lock;
  struct rb_root tree;
  std::atomic<u64> gens[DCACHE_GEN_BUCKETS];
};

// Memory is requested as must-not-fail.
struct dcache_mapper* dcache_mapper_construct(struct app* app);
// Drops the tree's reference of every listing and frees the cache.
void dcache_mapper_destruct(struct dcache_mapper* dc);

// Fills a cached entry with an owned copy of the name.
void init_dentry_item(struct dcache_dentry* item, const char* name, loff_t pos, u64 ino, u8 type, s64 logical_offset);
// Unlinks and frees every entry of a list with its name.
void destory_dcache_dentry_list(struct list_head* list);

// Serves the listing of the directory from the cache when it is complete: the state of the
// directory's listing (DCACHE_STATE_COMPLETE when served), 0 when it has none. A complete listing
// that holds no entry at the directory's position is not served and reads DCACHE_STATE_ABORTED,
// so that the caller asks the server without offering what it reads. It notes the directory's
// change count in the open directory's record (dcache_gen) for the offer that follows.
int qelt_dcache_mapper_readdir(struct file* file, struct dir_context* ctx);
// Offers the entries one iterate call handed out, from start_pos on; entries the cache takes
// leave the list, the rest stay for the caller to free. listed_gen is the change count noted
// before they were read: a change since aborts the listing. 0.
int qelt_dcache_mapper_update(struct dcache_mapper* dc, const struct entry_info* dir, struct list_head* entries,
                              loff_t start_pos, bool reached_end, u64 listed_gen);
// The logical offset of the entry at pos in the directory's complete listing; 0 for position 0,
// -1 when unknown.
s64 qelt_dcache_mapper_get_logical_offset_by_physical_pos(struct file* file, loff_t pos);
// Marks the directory's listing aborted and counts a change of it; dentry names the changed
// entry for the log line. A change calls it before its request and again after the reply, so
// that no listing read meanwhile is kept.
void qelt_dcache_mapper_invalidate_cache(struct inode* dir, struct dentry* dentry);
// The same by the directory's entry id, for callers that hold no inode of it.
void dcache_mapper_invalidate_eid(struct dcache_mapper* dc, const char* eid, const char* name);
// The expiry pass: drops aborted listings and listings older than the run-time validity.
void dcache_mapper_core_sync(struct dcache_mapper* dc);
// The state of the directory's listing, 0 without one (for tests and the /proc views).
u32 dcache_mapper_state_of(struct dcache_mapper* dc, const char* eid);

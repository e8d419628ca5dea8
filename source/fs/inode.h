// The client inode `qelt_inode`: the kernel inode followed by what the client knows of the entry
// (entry info, stripe pattern, object-store record, server handles, cache time stamps and the
// page-cache state). Objects come from the slab cache "qelt_icache" behind a reserve pool, made
// at module load. Inode numbers are hashes of entry ids; the root is always 2.
#pragma once

#include <atomic>

#include "kernel/fs.h"
#include "kernel/mutex.h"
#include "kernel/rbtree.h"
#include "kernel/rwsem.h"
#include "kernel/slab.h"
#include "kernel/types.h"
#include "source/common/lib/codec_records.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/path_info.h"
#include "source/lib/bit_stor.h"
#include "source/module/svc_dentry.h"

struct app;
struct pattern_stripe;
struct pcc_file;

#define QELT_ICACHE_POOL_RESERVE 128
#define QELT_ROOT_INO 2ul

// Handle types, the index of an inode's three server-handle records.
enum : u32 {
  QELT_HANDLE_RO = 0,
  QELT_HANDLE_RW = 1,
  QELT_HANDLE_WO = 2,
  QELT_HANDLE_TYPES = 3,
};

// One server handle of an inode, shared by every open of its kind; under the handle mutex.
struct qelt_inode_file_handle {
  char* fh_id;    // the read-only record may point at the inode's ro_fh_id, which it does not own
  u32 ref_count;  // under the inode's handle_mutex, written with WRITE_ONCE for unlocked hints
  u8 append_locked;
  u8 server_held;       // the id is one the metadata server issued, and counts until its close
  s64 max_written_idx;  // -1: nothing written through it
  struct bit_stor written_targets;
};

// The object-store tiering record of a file; the key is an owned text.
struct qelt_s3info {
  u32 default_bid;
  u32 backup_bid;
  u16 default_state;
  u32 s3_seek_mode;
  u32 link_id;
  u32 strip_size;
  char s3_etag[S3INFO_ETAG_LEN];
  char* s3_key;
};

// Flag word of a client-cache handle.
#define CLIENT_CACHE_HANDLE_REF 0x2u  // a cached-file reference is held
#define CLIENT_CACHE_HANDLE_FD 0x4u   // a cached-file descriptor is held

// One user's reading of the file through the persistent client cache.
struct client_cache_handle {
  struct pcc_file* cached_file;
  struct rb_node node;
  u32 flags;
  u32 uid;  // the key
};

// One thread-group id of the range-lock pid set.
struct qelt_range_lock_pid {
  struct rb_node node;
  u32 pid;
};

// Page-cache flags bit: the size was grown by a page-cache write.
#define QELT_PCACHE_SIZE_GROWN 0x2u

struct qelt_inode {
  struct inode vfs_inode;  // first: a kernel inode and a qelt_inode convert into each other
  struct entry_info entry_info;
  struct rw_semaphore entry_info_lock;  // entry_info, the symlink target, the etag, the file version
  char* symlink_target;
  u32 parent_owner_id;           // known only for inodes made from a file handle
  struct qos_dir_cache qos_dir;  // the QoS directory that governs the inode
  struct path_info path_info;
  u64 project_id;
  char* ro_fh_id;
  u64 hardlink_mark;
  std::atomic<s64> nr_ro_open_ref;
  u64 unlink_pending;
  char* unlink_hold_fh_id;  // keeps an unlinked file at the server while read-only opens last
  struct pattern_stripe* pattern;
  struct qelt_s3info s3info;
  struct qelt_timespec btime;
  struct qelt_timespec attr_time;  // monotonic; zero makes the next check ask the server
  struct mutex handle_mutex;
  struct qelt_inode_file_handle handles[QELT_HANDLE_TYPES];
  struct mutex range_lock_mutex;
  std::atomic<s64> nr_range_lock_holders;
  struct rb_root range_lock_pids;
  u32 range_lock_pid_count;
  struct mutex append_mutex;
  std::atomic<u64> nr_append_opens;
  s64 cached_size;  // -1 when unknown; written with WRITE_ONCE (an open forgets it unlocked)
  std::atomic<u64> nr_uncached_writes;
  std::atomic<u64> pending_enospc;
  std::atomic<u64> nr_eio_writeback_pages;
  std::atomic<u64> nr_writeback_running;
  u64 size_grown_time;  // jiffies
  u64 size_pending;
  u32 pcache_flags;
  u64 file_version;
  std::atomic<u32> need_flush;
  std::atomic<u32> is_dirty;
  std::atomic<u32> mmap_read_flag;
  struct mutex client_cache_mutex;
  struct rb_root client_cache_handles;
  std::atomic<u32> nr_client_cache_handles;
  struct rw_semaphore burst_lock;
  std::atomic<bool> burst_present;  // set and cleared under burst_lock
  struct bit_stor burst_valid_pages;
  void* burst_image;   // vmalloc memory
  u32 burst_nr_pages;  // pages of the image
  std::atomic<bool> burst_released;
};

static inline struct qelt_inode* QELT_I(const struct inode* inode) {
  return container_of(const_cast<struct inode*>(inode), struct qelt_inode, vfs_inode);
}
static inline struct app* qelt_inode_app(const struct inode* inode) {
  return static_cast<struct app*>(inode->i_sb->s_fs_info);
}

extern struct kmem_cache* qelt_icache;
extern mempool_t* qelt_icache_pool;

// Creates the cache and its pool; when the pool cannot be made the cache goes again: false.
bool qelt_ops_init_inode_cache();
void qelt_ops_destroy_inode_cache();

// Super-block operations of the inode's life.
struct inode* qelt_ops_alloc_inode(struct super_block* sb);
void qelt_ops_init_inode_once(struct inode* inode);
void qelt_ops_destroy_inode(struct inode* inode);
void qelt_evict_inode(struct inode* inode);
void qelt_inode_init_once(struct qelt_inode* qi);
void qelt_inode_alloc_init(struct qelt_inode* qi);
void qelt_inode_free_uninit(struct qelt_inode* qi);

// The half-MD4 hash of the entry id (len bytes, no NUL); 0, 1 and 2 rehash with the NUL.
u64 qelt_inode_generate_inode_id(struct super_block* sb, const char* eid, size_t len);

// The entry-info lock; both lock operations first run the root-entry copy.
void qelt_inode_entry_info_read_lock(struct inode* inode);
void qelt_inode_entry_info_read_unlock(struct inode* inode);
void qelt_inode_entry_info_write_lock(struct inode* inode);
void qelt_inode_entry_info_write_unlock(struct inode* inode);
// Replaces the root inode's entry info by the mount's root entry info, once per mount.
void _qelt_inode_init_root_entry_info(struct inode* inode);

// The attribute-cache test for a file mode.
bool qelt_inode_cache_is_valid(struct inode* inode, umode_t mode);
// What is left of the attribute cache time (ms), 0 when the attributes are not valid.
u32 qelt_inode_cache_left_ms(struct inode* inode, umode_t mode);
// Whether the server's file version differs from the local one by at most 2^31 - 1.
bool qelt_inode_is_need_update_pattern_unlock(struct inode* inode, u64 version);
bool qelt_inode_is_need_update_pattern(struct inode* inode, u64 version);
void qelt_inode_update_version_unlock(struct inode* inode, u64 version);
void qelt_inode_update_version(struct inode* inode, u64 version);
// The caller holds the inode spinlock.
void qelt_inode_update_file_size_unlock(struct inode* inode, loff_t size);
// The caller holds the entry-info write lock. An etag of 64 characters or more is refused with
// a log line and the old one kept: false.
bool qelt_inode_update_s3_etag_unlock(struct inode* inode, const char* etag);
void qelt_inode_update_etag_and_file_size(struct inode* inode, const char* etag, loff_t size);
// After a rename; the caller holds the entry-info write lock.
void qelt_inode_update_entry_info_on_rename_unlocked(struct inode* inode, const struct entry_info* new_parent,
                                                     const char* new_name);

// Client-cache handles by user id; the caller holds the client-cache mutex.
struct client_cache_handle* qelt_inode_get_client_cache_handle_unlock(struct inode* inode, u32 uid);
struct client_cache_handle* qelt_inode_set_client_cache_handle_unlock(struct inode* inode, struct pcc_file* cached_file,
                                                                      u32 uid);
void qelt_inode_earse_client_cache_handle_unlock(struct inode* inode, struct pcc_file* cached_file, u32 uid);

// Monotonic "now" of the attribute-cache stamp.
struct qelt_timespec qelt_inode_now_mono();
// The attribute-cache stamp, read or cleared (the next check asks the server) under the inode
// spinlock, which its other writers hold; the caller does not hold it.
struct qelt_timespec qelt_inode_attr_time(struct inode* inode);
void qelt_inode_attr_time_clear(struct inode* inode);

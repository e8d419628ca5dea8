// The statfs cache of a mount: the cluster's total and free bytes with the time they were
// stored, refreshed when older than a time to live that grows with the size of the cluster, so
// that frequent statfs calls do not ask every storage target each time.
#pragma once

#include <atomic>

#include "kernel/completion.h"
#include "kernel/rwsem.h"
#include "kernel/time.h"
#include "kernel/types.h"

struct app;

#define STATFS_CACHE_TTL_MAX_SEC 60u

struct statfs_cache {
  struct app* app;  // not owned
  struct rw_semaphore rw_sem;
  // Written with the counts under the write lock, so a reader never sees a torn stamp.
  struct timespec64 last_update;
  u64 total_bytes;
  u64 free_bytes;
  // Inodes in use in the namespace, as the management server's capacity report gives them.
  u64 inodes_used;
  struct completion refresh_done;
  std::atomic<u32> refresh_busy;
  std::atomic<u32> refresh_ok;
  // Brings the counts up to date (the remote file operations' capacity refresh); none: the
  // counts stay as they were last stored.
  void (*refresh_capacity)(struct app* app);
};

struct statfs_cache* statfs_cache_construct(struct app* app);
void statfs_cache_destruct(struct statfs_cache* cache);

void set_statfs_cache_size(struct statfs_cache* cache, u64 total, u64 free);
void get_statfs_cache_size(struct statfs_cache* cache, u64* total, u64* free);
void set_statfs_cache_inodes(struct statfs_cache* cache, u64 used);
u64 get_statfs_cache_inodes(struct statfs_cache* cache);
// Refreshes stale counts first; always 0.
int statfs_cache_get_free_space(struct statfs_cache* cache, u64* total, u64* free);

// The time to live in seconds for a configured base, client count and storage server count.
u32 statfs_cache_ttl_sec(u32 base_sec, u32 nr_clients, u32 nr_oss);

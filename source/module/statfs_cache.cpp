// The statfs cache: store, read, and the staleness rule with its cluster-size time to live.
#include "source/module/statfs_cache.h"

#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/os/os_mem.h"

// The figures sit behind a read-write semaphore, and a reader that finds them too old triggers
// their refresh. statfs_cache_get_free_space works out the time to live, compares it with the
// stamp's age, calls refresh_capacity if needed and then returns whatever is stored. No lock is
// held around that call, since storing new figures takes the semaphore for writing. The zeroed
// allocation leaves a zero stamp, which counts as stale.
struct statfs_cache* statfs_cache_construct(struct app* app) {
  struct statfs_cache* cache = (struct statfs_cache*)os_kzalloc(sizeof(*cache));
  cache->app = app;
  init_rwsem(&cache->rw_sem);
  init_completion(&cache->refresh_done);
  cache->refresh_busy = 0;
  cache->refresh_ok = 0;
  return cache;
}

void statfs_cache_destruct(struct statfs_cache* cache) {
  if (cache) kfree(cache);
}

void set_statfs_cache_size(struct statfs_cache* cache, u64 total, u64 free) {
  struct timespec64 now;
  ktime_get_ts64(&now);
  down_write(&cache->rw_sem);
  cache->total_bytes = total;
  cache->free_bytes = free;
  cache->last_update = now;
  up_write(&cache->rw_sem);
}

void get_statfs_cache_size(struct statfs_cache* cache, u64* total, u64* free) {
  down_read(&cache->rw_sem);
  *total = cache->total_bytes;
  *free = cache->free_bytes;
  up_read(&cache->rw_sem);
}

void set_statfs_cache_inodes(struct statfs_cache* cache, u64 used) {
  down_write(&cache->rw_sem);
  cache->inodes_used = used;
  up_write(&cache->rw_sem);
}

u64 get_statfs_cache_inodes(struct statfs_cache* cache) {
  down_read(&cache->rw_sem);
  const u64 used = cache->inodes_used;
  up_read(&cache->rw_sem);
  return used;
}

// More than 10000 client-server pairs lengthen the base by one second per full 10000: base 10 with
// 500 clients and 50 servers gives 25000 pairs and 12 seconds. The cap covers the base too, so 90
// becomes 60.
u32 statfs_cache_ttl_sec(u32 base_sec, u32 nr_clients, u32 nr_oss) {
  u32 ttl = base_sec;
  u32 product = nr_clients * nr_oss;
  if (product > 10000) ttl += product / 10000;
  return ttl > STATFS_CACHE_TTL_MAX_SEC ? STATFS_CACHE_TTL_MAX_SEC : ttl;
}

// Ages are taken in 64 bits, so a stamp many days old still reads as old.
static bool statfs_cache_is_stale(struct statfs_cache* cache, u32 ttl_sec) {
  struct timespec64 stamp, now;
  down_read(&cache->rw_sem);
  stamp = cache->last_update;
  up_read(&cache->rw_sem);
  if (stamp.tv_sec == 0 && stamp.tv_nsec == 0) return true;
  ktime_get_ts64(&now);
  // The nanosecond part may be negative: from 5.9 s to 7.1 s is 2000 - 800 = 1200 ms.
  s64 age_ms = (now.tv_sec - stamp.tv_sec) * 1000 + (now.tv_nsec - stamp.tv_nsec) / 1000000;
  return (s64)ttl_sec * 1000 < age_ms;
}

int statfs_cache_get_free_space(struct statfs_cache* cache, u64* total, u64* free) {
  const struct cfg* cfg = cache->app->conn.cfg;
  u32 base = cfg ? cfg->statfs_cache_sec : 10;
  bool stale = true;
  // A configured base of 0 skips the age test, so each call asks for a refresh.
  if (base)
    stale = statfs_cache_is_stale(cache, statfs_cache_ttl_sec(base, cache->app->nr_clients, cache->app->nr_oss));
  if (stale && cache->refresh_capacity) cache->refresh_capacity(cache->app);
  get_statfs_cache_size(cache, total, free);
  return 0;
}

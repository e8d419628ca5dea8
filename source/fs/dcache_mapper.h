// The mount's directory-listing cache, in the least form the core sync needs: listings handed
// over by the readdir path, each with the time it was made and an aborted mark, and the sweep
// that the core sync loop runs every 5 s to drop aborted and expired listings.
#pragma once

#include <atomic>

#include "kernel/list.h"
#include "kernel/mutex.h"
#include "kernel/types.h"

struct app;

struct dcache_listing {
  struct list_head link;
  unsigned long made;  // jiffies
  std::atomic<bool> aborted;
};

struct dcache_mapper {
  struct mutex mutex;  // guards listings
  struct list_head listings;
  u32 count;
  struct app* app;  // its run-time cache_readdir_valid_ms bounds a listing's life
};

// Memory is requested as must-not-fail.
struct dcache_mapper* dcache_mapper_construct(struct app* app);
// Frees the cache with every listing left in it.
void dcache_mapper_destruct(struct dcache_mapper* dc);
// A listing (from kmalloc) taken over by the cache, stamped now.
void dcache_mapper_add(struct dcache_mapper* dc, struct dcache_listing* listing);
// Drops listings marked aborted and listings older than the run-time cache_readdir_valid_ms.
void dcache_mapper_core_sync(struct dcache_mapper* dc);

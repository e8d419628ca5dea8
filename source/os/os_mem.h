// The module's allocation convention: sleeping requests never fail (they log and retry as
// must-not-fail), so callers do not test them; only the atomic variant can return none.
#pragma once

#include "kernel/slab.h"
#include "kernel/types.h"

// Memory that is not zeroed; never none.
void* os_kmalloc(size_t size);
// Zeroed memory; never none.
void* os_kzalloc(size_t size);
// Zeroed memory from atomic context (no sleeping); none when the allocator fails.
void* os_kzalloc_atomic(size_t size);

// A process-wide slab cache of `size`-byte objects (reclaimable, spread, accounted) and a pool
// holding `reserve` of them; when the pool cannot be made the cache goes again: false, both none.
bool os_slab_pool_create(const char* name, unsigned int size, int reserve, struct kmem_cache** cache, mempool_t** pool);
// Destroys the pool, then its cache, where they exist, and leaves both none.
void os_slab_pool_destroy(struct kmem_cache** cache, mempool_t** pool);

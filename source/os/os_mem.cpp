// The allocation convention: file-system-safe first request, then a logged must-not-fail retry;
// and the slab cache with a reserve pool that the module's process-wide caches are made of.
#include "source/os/os_mem.h"

#include "source/os/log.h"

// The flags, zeroing included, go to both attempts, so a retried os_kzalloc is zeroed too.
static void* __os_alloc(size_t size, gfp_t flags) {
  void* p = kmalloc(size, flags);
  if (likely(p)) return p;
  qelt_info("failed to alloc mem: '%llu' bytes, retry", (unsigned long long)size);
  // With __GFP_NOFAIL the allocator keeps trying until it has memory, so p needs no test.
  p = kmalloc(size, flags | __GFP_NOFAIL);
  qelt_info("succ to alloc mem: '%llu' bytes", (unsigned long long)size);
  return p;
}

// GFP_NOFS keeps memory reclaim from calling back into file systems, which could deadlock on locks
// the caller holds.
void* os_kmalloc(size_t size) { return __os_alloc(size, GFP_NOFS); }

void* os_kzalloc(size_t size) { return __os_alloc(size, GFP_NOFS | __GFP_ZERO); }

// There is no must-not-fail retry here, because that may sleep; the caller has to test for none.
void* os_kzalloc_atomic(size_t size) {
  void* p = kzalloc(size, GFP_ATOMIC);
  if (unlikely(!p)) qelt_info("failed to alloc mem: '%llu' bytes", (unsigned long long)size);
  return p;
}

bool os_slab_pool_create(const char* name, unsigned int size, int reserve, struct kmem_cache** cache,
                         mempool_t** pool) {
  *cache = kmem_cache_create(name, size, 0, SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT, nullptr);
  if (!*cache) return false;
  *pool = mempool_create_slab_pool(reserve, *cache);
  if (!*pool) {
    kmem_cache_destroy(*cache);
    *cache = nullptr;
    return false;
  }
  return true;
}

void os_slab_pool_destroy(struct kmem_cache** cache, mempool_t** pool) {
  // The pool goes first, since its reserved objects belong to the cache and must be returned
  // before the cache is destroyed.
  if (*pool) mempool_destroy(*pool);
  *pool = nullptr;
  if (*cache) kmem_cache_destroy(*cache);
  *cache = nullptr;
}

// Page-cache mode pools.
#include "source/fs/pagecache.h"

#include "source/os/os_mem.h"

u32 pages_block_size;
struct kmem_cache* qelt_pcache;
mempool_t* qelt_pcache_pool;
struct kmem_cache* qelt_racache;
mempool_t* qelt_racache_pool;

bool qelt_pagecache_init() {
  pages_block_size = 256;
  if (!os_slab_pool_create("qelt_pcache", QELT_PAGE_BATCH_SIZE, QELT_PCACHE_POOL_RESERVE, &qelt_pcache,
                           &qelt_pcache_pool) ||
      !os_slab_pool_create("qelt_racache", QELT_RA_CTX_SIZE, QELT_PCACHE_POOL_RESERVE, &qelt_racache,
                           &qelt_racache_pool)) {
    qelt_pagecache_release();
    return false;
  }
  return true;
}

void qelt_pagecache_release() {
  os_slab_pool_destroy(&qelt_racache, &qelt_racache_pool);
  os_slab_pool_destroy(&qelt_pcache, &qelt_pcache_pool);
}

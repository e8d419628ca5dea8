// Page-cache mode pools.
#include "source/fs/pagecache.h"

u32 pages_block_size;
struct kmem_cache* qelt_pcache;
mempool_t* qelt_pcache_pool;
struct kmem_cache* qelt_racache;
mempool_t* qelt_racache_pool;

static const unsigned long QELT_PAGECACHE_SLAB_FLAGS = SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT;

bool qelt_pagecache_init() {
  pages_block_size = 256;
  qelt_pcache = kmem_cache_create("qelt_pcache", QELT_PAGE_BATCH_SIZE, 0, QELT_PAGECACHE_SLAB_FLAGS, nullptr);
  if (!qelt_pcache) goto fail;
  qelt_pcache_pool = mempool_create_slab_pool(QELT_PCACHE_POOL_RESERVE, qelt_pcache);
  if (!qelt_pcache_pool) goto fail;
  qelt_racache = kmem_cache_create("qelt_racache", QELT_RA_CTX_SIZE, 0, QELT_PAGECACHE_SLAB_FLAGS, nullptr);
  if (!qelt_racache) goto fail;
  qelt_racache_pool = mempool_create_slab_pool(QELT_PCACHE_POOL_RESERVE, qelt_racache);
  if (!qelt_racache_pool) goto fail;
  return true;
fail:
  qelt_pagecache_release();
  return false;
}

void qelt_pagecache_release() {
  if (qelt_racache_pool) mempool_destroy(qelt_racache_pool);
  qelt_racache_pool = nullptr;
  if (qelt_racache) kmem_cache_destroy(qelt_racache);
  qelt_racache = nullptr;
  if (qelt_pcache_pool) mempool_destroy(qelt_pcache_pool);
  qelt_pcache_pool = nullptr;
  if (qelt_pcache) kmem_cache_destroy(qelt_pcache);
  qelt_pcache = nullptr;
}

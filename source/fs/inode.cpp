// The client inode cache.
#include "source/fs/inode.h"

struct kmem_cache* qelt_icache;
mempool_t* qelt_icache_pool;

bool qelt_ops_init_inode_cache() {
  qelt_icache = kmem_cache_create("qelt_icache", QELT_INODE_OBJ_SIZE, 0,
                                  SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT, nullptr);
  if (!qelt_icache) return false;
  qelt_icache_pool = mempool_create_slab_pool(QELT_ICACHE_POOL_RESERVE, qelt_icache);
  if (!qelt_icache_pool) {
    kmem_cache_destroy(qelt_icache);
    qelt_icache = nullptr;
    return false;
  }
  return true;
}

void qelt_ops_destroy_inode_cache() {
  if (qelt_icache_pool) mempool_destroy(qelt_icache_pool);
  qelt_icache_pool = nullptr;
  if (qelt_icache) kmem_cache_destroy(qelt_icache);
  qelt_icache = nullptr;
}

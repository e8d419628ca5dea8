// The data-path engine's header-buffer pool.
#include "source/net/fs/opt_lib.h"

#include "source/os/log.h"

struct kmem_cache* qelt_bh_cache;
mempool_t* qelt_bh_pool;

bool qelt_ops_opt_lib_init_emergency_pools() {
  qelt_bh_cache = kmem_cache_create("qelt_bhcache", QELT_BH_BUF_SIZE, 0,
                                    SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT, nullptr);
  if (!qelt_bh_cache) return false;
  qelt_bh_pool = mempool_create_slab_pool(QELT_BH_POOL_RESERVE, qelt_bh_cache);
  if (!qelt_bh_pool) {
    qelt_ops_opt_lib_release_emergency_pools();
    return false;
  }
  return true;
}

void qelt_ops_opt_lib_release_emergency_pools() {
  if (qelt_bh_pool) mempool_destroy(qelt_bh_pool);
  qelt_bh_pool = nullptr;
  if (qelt_bh_cache) kmem_cache_destroy(qelt_bh_cache);
  qelt_bh_cache = nullptr;
}

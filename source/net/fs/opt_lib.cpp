// The data-path engine's header-buffer pool.
#include "source/net/fs/opt_lib.h"

#include "source/os/os_mem.h"

struct kmem_cache* qelt_bh_cache;
mempool_t* qelt_bh_pool;

bool qelt_ops_opt_lib_init_emergency_pools() {
  return os_slab_pool_create("qelt_bhcache", QELT_BH_BUF_SIZE, QELT_BH_POOL_RESERVE, &qelt_bh_cache, &qelt_bh_pool);
}

void qelt_ops_opt_lib_release_emergency_pools() { os_slab_pool_destroy(&qelt_bh_cache, &qelt_bh_pool); }

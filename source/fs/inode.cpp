// The client inode cache.
#include "source/fs/inode.h"

#include "source/os/os_mem.h"

struct kmem_cache* qelt_icache;
mempool_t* qelt_icache_pool;

bool qelt_ops_init_inode_cache() {
  return os_slab_pool_create("qelt_icache", QELT_INODE_OBJ_SIZE, QELT_ICACHE_POOL_RESERVE, &qelt_icache,
                             &qelt_icache_pool);
}

void qelt_ops_destroy_inode_cache() { os_slab_pool_destroy(&qelt_icache, &qelt_icache_pool); }

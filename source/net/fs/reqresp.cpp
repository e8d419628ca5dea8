// The chunk request record pool.
#include "source/net/fs/reqresp.h"

struct kmem_cache* qelt_iocache;
mempool_t* rw_file_state_pool;

bool qelt_ops_reqresp_init_msg_buff_cache() {
  qelt_iocache = kmem_cache_create("qelt_iocache", QELT_OPT_LIB_REQ_SIZE, 0,
                                   SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT, nullptr);
  if (!qelt_iocache) return false;
  rw_file_state_pool = mempool_create_slab_pool(QELT_IOCACHE_POOL_RESERVE, qelt_iocache);
  if (!rw_file_state_pool) {
    qelt_ops_reqresp_destroy_msg_buff_cache();
    return false;
  }
  return true;
}

void qelt_ops_reqresp_destroy_msg_buff_cache() {
  if (rw_file_state_pool) mempool_destroy(rw_file_state_pool);
  rw_file_state_pool = nullptr;
  if (qelt_iocache) kmem_cache_destroy(qelt_iocache);
  qelt_iocache = nullptr;
}

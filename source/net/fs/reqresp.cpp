// The chunk request record pool.
#include "source/net/fs/reqresp.h"

#include "source/net/fs/opt_lib.h"
#include "source/os/os_mem.h"

struct kmem_cache* qelt_iocache;
mempool_t* rw_file_state_pool;

bool qelt_ops_reqresp_init_msg_buff_cache() {
  // Pool elements have the size of one struct qelt_opt_lib_req. Both globals go by address, here
  // and on destroy, so the helper can update them.
  return os_slab_pool_create("qelt_iocache", sizeof(struct qelt_opt_lib_req), QELT_IOCACHE_POOL_RESERVE, &qelt_iocache,
                             &rw_file_state_pool);
}

void qelt_ops_reqresp_destroy_msg_buff_cache() { os_slab_pool_destroy(&qelt_iocache, &rw_file_state_pool); }

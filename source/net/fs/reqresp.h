// The request/response side of remote file operations: the process-wide slab cache of chunk
// request records of the data path and its reserve pool, made at module load.
#pragma once

#include "kernel/slab.h"

#define QELT_IOCACHE_POOL_RESERVE 256

extern struct kmem_cache* qelt_iocache;
extern mempool_t* rw_file_state_pool;

// Creates "qelt_iocache" and its pool; on failure undoes itself and returns false.
bool qelt_ops_reqresp_init_msg_buff_cache();
// Destroys the pool and the cache where they exist.
void qelt_ops_reqresp_destroy_msg_buff_cache();

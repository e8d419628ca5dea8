// The data-path engine's process-wide pools: the slab cache of 8192-byte message-header buffers
// and its reserve pool, made at module load so that a request under memory pressure still gets
// a header buffer.
#pragma once

#include "kernel/slab.h"

#define QELT_BH_BUF_SIZE 8192
#define QELT_BH_POOL_RESERVE 256

extern struct kmem_cache* qelt_bh_cache;
extern mempool_t* qelt_bh_pool;

// Creates "qelt_bhcache" and its pool; on failure destroys what it made and returns false.
bool qelt_ops_opt_lib_init_emergency_pools();
// Destroys the pool and the cache where they exist; harmless when they were never made.
void qelt_ops_opt_lib_release_emergency_pools();

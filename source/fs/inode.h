// The client inode's process-wide slab cache "qelt_icache" and its reserve pool, made at module
// load and destroyed at unload.
#pragma once

#include "kernel/slab.h"

// Room for one client inode with the kernel inode inside it.
#define QELT_INODE_OBJ_SIZE 2048
#define QELT_ICACHE_POOL_RESERVE 128

extern struct kmem_cache* qelt_icache;
extern mempool_t* qelt_icache_pool;

// Creates the cache and its pool; when the pool cannot be made the cache goes again: false.
bool qelt_ops_init_inode_cache();
void qelt_ops_destroy_inode_cache();

// The page-cache mode's process-wide pools: "qelt_pcache" of page batches and "qelt_racache"
// of readahead contexts, each with a reserve pool, made at module load.
#pragma once

#include "kernel/slab.h"

#define QELT_PCACHE_POOL_RESERVE 256
// A page batch: its header, then a region for the page array and one for the vector.
#define QELT_PAGE_BATCH_HDR_SIZE 512
#define QELT_PAGE_BATCH_SIZE (QELT_PAGE_BATCH_HDR_SIZE + 2 * 4096)
#define QELT_RA_CTX_SIZE 512

extern u32 pages_block_size;
extern struct kmem_cache* qelt_pcache;
extern mempool_t* qelt_pcache_pool;
extern struct kmem_cache* qelt_racache;
extern mempool_t* qelt_racache_pool;

// Sets the batch size and creates both caches and pools; at the first failure releases what it
// made and returns false.
bool qelt_pagecache_init();
// Destroys both pools and caches where they exist.
void qelt_pagecache_release();

// Page-cache mode pools.
#include "source/fs/pagecache.h"

#include "kernel/dcache.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/fs/file_cache.h"
#include "source/fs/inode.h"
#include "source/fs/pagecache_common.h"
#include "source/net/fs/reqresp_open.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Sets up and tears down the memory that readahead batches and contexts come from, and renews the
// etag of a tiered file so that a refused transfer can be repeated. Init has to succeed before a
// read allocates a batch. The asserts hold each state struct inside its reserved room, because a
// batch's page array starts right behind the header and a larger struct would overlap it.
static_assert(sizeof(struct writepages_state) <= QELT_PAGE_BATCH_HDR_SIZE, "batch header too large");
static_assert(sizeof(struct readpages_state) <= QELT_PAGE_BATCH_HDR_SIZE, "batch header too large");
static_assert(sizeof(struct qelt_ra_ctx) <= QELT_RA_CTX_SIZE, "readahead context too large");

u32 pages_block_size;
struct kmem_cache* qelt_pcache;
mempool_t* qelt_pcache_pool;
struct kmem_cache* qelt_racache;
mempool_t* qelt_racache_pool;

bool qelt_pagecache_init() {
  // With 64-bit pointers, 256 is the most the batch layout can hold: 256 vectors of 16 bytes fill
  // their 4096-byte region exactly.
  pages_block_size = 256;
  if (!os_slab_pool_create("qelt_pcache", QELT_PAGE_BATCH_SIZE, QELT_PCACHE_POOL_RESERVE, &qelt_pcache,
                           &qelt_pcache_pool) ||
      !os_slab_pool_create("qelt_racache", QELT_RA_CTX_SIZE, QELT_PCACHE_POOL_RESERVE, &qelt_racache,
                           &qelt_racache_pool)) {
    qelt_pagecache_release();
    return false;
  }
  return true;
}

void qelt_pagecache_release() {
  os_slab_pool_destroy(&qelt_racache, &qelt_racache_pool);
  os_slab_pool_destroy(&qelt_pcache, &qelt_pcache_pool);
}

bool qelt_pagecache_refresh_etag(struct inode* inode, struct dentry* dentry, struct remote_io_info* rio) {
  struct qelt_inode* qi = QELT_I(inode);
  if (!qi->s3info.default_bid) {
    WARN_ONCE(1, "invalid S3Info_Type when link_id: %d and default_bid is zero", (int)qi->s3info.link_id);
    return false;
  }
  // d_find_alias takes a reference, hence the dput below, and gives null when the inode has no
  // dentry.
  struct dentry* alias = dentry ? nullptr : d_find_alias(inode);
  char etag[S3INFO_ETAG_LEN] = {};
  u64 fsize = 0;
  qelt_inode_entry_info_read_lock(inode);
  int st = qelt_ops_reqresp_refresh_etag(qelt_inode_app(inode), &qi->entry_info, dentry ? dentry : alias,
                                         qi->s3info.s3_etag, etag, &fsize);
  qelt_inode_entry_info_read_unlock(inode);
  if (alias) dput(alias);
  if (st) return false;
  qelt_inode_update_etag_and_file_size(inode, etag, (loff_t)fsize);
  // The caller's retry loop sends this rio again, so it needs the new etag as well as the inode.
  strscpy(rio->s3.s3_etag, etag, sizeof(rio->s3.s3_etag));
  return true;
}

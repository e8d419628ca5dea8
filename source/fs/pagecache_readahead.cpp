// Reads of the page-cache mode: the kernel's readahead window becomes batches of up to 256
// consecutive pages, each one vectored read on the mount's "iq" workqueue straight into the
// cached pages; a single page is read in the caller after its own dirty range was written.
// Readahead also makes and fills the burst buffer of small files.
#include "kernel/dcache.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/file_cache.h"
#include "source/fs/file_info.h"
#include "source/fs/file_ops.h"
#include "source/fs/file_rw_common.h"
#include "source/fs/inode.h"
#include "source/fs/inode_handle.h"
#include "source/fs/pagecache.h"
#include "source/fs/pagecache_common.h"
#include "source/module/qos_node.h"
#include "source/module/sla_mgr.h"
#include "source/module/svc_dentry.h"
#include "source/net/fs/reqresp_open.h"
#include "source/net/fs/reqresp_rw.h"
#include "source/os/log.h"

// Fills locked cache pages from the storage servers, either as a readahead window cut into batches
// or as one page at a time. The batches of a window share a counted context that holds the open
// handle, the file and the inode, and the last one to finish releases them. Each batch read ends
// in a finish step that turns the byte count into page states, copies good pages into the burst
// image and unlocks them all. A page that a batch leaves without valid data can be read again
// singly.
static const char* __qelt_ra_path(struct file* file, char* buf, int len) {
  return file && file->f_path.dentry ? svc_dentry_path(file->f_path.dentry, buf, len) : "invalid";
}

static void __qelt_set_mmap_read_flag(struct qelt_inode* qi, loff_t off) {
  // The plain load comes first so that later reads don't keep writing to a shared variable. The
  // exchange lets just one of several racing readers log the change.
  if (qi->mmap_read_flag.load() || qi->mmap_read_flag.exchange(1)) return;
  qelt_trace("set file mmap_read_flag: true, page_offset: %lld", (long long)off);
}

// A small file read sequentially gets an image of its own pages.
static void __qelt_burst_create(struct file* file, struct inode* inode) {
  struct qelt_inode* qi = QELT_I(inode);
  const loff_t size = i_size_read(inode);
  // burst_present is looked at here without the lock, which spares most windows from taking it. It
  // is tested again under the lock, since another reader may have made the image in between.
  if (!READ_ONCE(qelt_inode_app(inode)->burst_buff) || (file->f_mode & FMODE_RANDOM) || size < 1 ||
      size > QELT_BURST_BUFF_MAX_SIZE || qi->burst_present)
    return;
  down_write(&qi->burst_lock);
  if (!qi->burst_present) {
    // Rounds up to whole pages: a file of 10000 bytes gets 3 pages, or 12288 bytes.
    const u32 nr = (u32)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    void* image = vmalloc((unsigned long)nr << PAGE_SHIFT);
    if (!image) {
      // The image is optional, so a failed allocation is only logged and the read goes on without
      // it.
      qelt_info("failed to malloc burst buf");
    } else {
      bit_stor_set_size(&qi->burst_valid_pages, nr);
      // The new image holds no file data yet. The valid bits start cleared and are set page by
      // page as reads finish.
      bit_stor_clear_bits(&qi->burst_valid_pages);
      qi->burst_image = image;
      qi->burst_nr_pages = nr;
      qi->burst_present = true;
    }
  }
  up_write(&qi->burst_lock);
}

// Drops one reference to the context. The last one gives the handle back first, because that call
// still needs the inode and the file's dentry, and only then lets go of the file, the inode and
// the memory.
static void __qelt_ra_ctx_put(struct qelt_ra_ctx* ctx) {
  if (!atomic_dec_and_test(&ctx->ref)) return;
  qelt_inode_release_handle(ctx->inode, ctx->handle_type, ctx->file->f_path.dentry, false);
  fput(ctx->file);
  iput(ctx->inode);
  mempool_free(ctx, qelt_racache_pool);
}

struct readpages_state* readpages_state_alloc(struct qelt_ra_ctx* ctx) {
  // With GFP_NOIO the pool may sleep until an element is free, so the result needs no null test,
  // and the allocation starts no I/O of its own.
  auto* st = static_cast<struct readpages_state*>(mempool_alloc(qelt_pcache_pool, GFP_NOIO));
  memset(st, 0, sizeof(*st));
  // One element holds everything: the header at 0, the page pointers at 512 and the vectors at
  // 4608. Only the header struct is cleared, so array entries from nr_pages on are leftovers and
  // must not be read.
  st->pages = reinterpret_cast<struct page**>(reinterpret_cast<char*>(st) + QELT_PAGE_BATCH_HDR_SIZE);
  st->iov = reinterpret_cast<struct kvec*>(reinterpret_cast<char*>(st) + QELT_PAGE_BATCH_HDR_SIZE + 4096);
  st->ctx = ctx;
  // Each batch owns a reference, which whoever runs the batch must drop before freeing it.
  atomic_inc(&ctx->ref);
  return st;
}

static void qelt_readpages_cb(struct work_struct* work) {
  auto* st = container_of(work, struct readpages_state, work);
  // Fetched before the put below, which may drop the last reference to the inode that leads to
  // app.
  struct app* app = qelt_inode_app(st->ctx->inode);
  qelt_readpages_work(st);
  __qelt_ra_ctx_put(st->ctx);
  mempool_free(st, qelt_pcache_pool);
  conn_ctx_inflight_dec(&app->conn);
  if (app->unmounting.load()) complete(&app->conn.async_works_done);
}

void qelt_readpages_submit(struct app* app, struct readpages_state* st) {
  // Copied now and not at allocation, because the first batch is allocated before the context's
  // rio is complete. A private copy also lets an etag refresh in one batch leave the others alone.
  st->rio = st->ctx->rio;
  INIT_WORK(&st->work, qelt_readpages_cb);
  // Counted before queueing: a worker could otherwise finish and decrement first.
  conn_ctx_inflight_inc(&app->conn);
  queue_work(app->iq_wq, &st->work);
}

// A batch the caller waits for, read in the caller: a work item would only add the wake-up of a
// worker and then of the caller to each read.
static void __qelt_readpages_run_here(struct readpages_state* st) {
  st->rio = st->ctx->rio;
  qelt_readpages_work(st);
  __qelt_ra_ctx_put(st->ctx);
  mempool_free(st, qelt_pcache_pool);
}

void qelt_readahead(struct readahead_control* rac) {
  struct file* file = rac->file;
  struct inode* inode = rac->mapping->host;
  struct app* app = qelt_inode_app(inode);
  auto* info = file ? static_cast<struct fs_file_info*>(file->private_data) : nullptr;
  // Pages not taken from the window stay with the kernel, which unlocks them, and the reader then
  // comes back through the single-page read.
  if (!info) return;
  __qelt_burst_create(file, inode);
  auto* ctx = static_cast<struct qelt_ra_ctx*>(mempool_alloc(qelt_racache_pool, GFP_NOIO));
  if (!ctx) return;
  ctx->rio = {};
  ctx->state = nullptr;
  ctx->handle_type = QELT_HANDLE_RO;
  const u32 access = info->access_flags & (QELT_OPEN_READ | QELT_OPEN_WRITE | QELT_OPEN_RDWR);
  int st = qelt_inode_ref_handle(inode, file->f_path.dentry, access, false, nullptr, &ctx->handle_type, nullptr);
  if (st) {
    qelt_err_to_sys_err(st);
    mempool_free(ctx, qelt_racache_pool);
    return;
  }
  // Queued batches can outlive this call, so the context takes its own references to the inode and
  // the file.
  ihold(inode);
  ctx->inode = inode;
  ctx->file = get_file(file);
  // This first reference belongs to the function itself and is dropped at its end. Without it, a
  // batch that finished early could free the context while the loop still makes new ones.
  atomic_set(&ctx->ref, 1);
  qelt_inode_get_ref_io_info(inode, ctx->handle_type, access, &ctx->rio);
  struct readpages_state* batch = readpages_state_alloc(ctx);
  char path[512];
  qelt_trace("file path: %s readahead first offset: %lld nr_pages: %u", __qelt_ra_path(file, path, sizeof(path)),
             (long long)readahead_pos(rac), readahead_count(rac));
  fs_file_info_get_io_info(file, &ctx->rio);
  // A window without a readahead marker is the reader's own request (a random read, or a file
  // read at random): the reader waits for it now, and its last batch is read here.
  bool marked = false;
  struct page* page;
  while ((page = readahead_page(rac)) != nullptr) {
    if (PageReadahead(page)) marked = true;
    // A batch is one read of one continuous byte range starting at its first page, so a gap closes
    // it just as a full batch does. Pages 10, 11 and 13 become the batches {10, 11} and {13}.
    if (batch->nr_pages &&
        (batch->nr_pages >= pages_block_size || page->index != batch->pages[batch->nr_pages - 1]->index + 1)) {
      qelt_debug("nr_pages: %d can't merge: %zd with %zd", (int)batch->nr_pages,
                 (ssize_t)batch->pages[batch->nr_pages - 1]->index, (ssize_t)page->index);
      qelt_readpages_submit(app, batch);
      batch = readpages_state_alloc(ctx);
    }
    batch->pages[batch->nr_pages] = page;
    batch->iov[batch->nr_pages] = {page_address(page), PAGE_SIZE};
    batch->nr_pages++;
    // Drops the reference that readahead_page handed over. The page is still locked, which keeps
    // it in the cache until the batch unlocks it.
    put_page(page);
  }
  // The last batch may be empty if the window gave no page. It is still run, since that is what
  // frees it and drops its context reference.
  if (marked)
    qelt_readpages_submit(app, batch);
  else
    __qelt_readpages_run_here(batch);
  __qelt_ra_ctx_put(ctx);
}

// Zeros from the first page to the end of its stripe chunk: a hole, or the end of the file.
static u64 __qelt_zero_to_chunk_end(struct qelt_inode* qi, loff_t off, u32 nr_pages) {
  // An empty answer speaks only for the chunk that holds the first page, as later chunks may have
  // data. Without a stripe size only one page is assumed empty.
  const u64 chunk = qi->pattern && qi->pattern->stripe_size ? qi->pattern->stripe_size : PAGE_SIZE;
  // With a chunk of 524288 bytes, a batch of 256 pages at offset 0 gets 128 pages of zeros. At
  // offset 520192 just 4096 bytes remain, which is one page.
  u64 w = chunk - (u64)off % chunk;
  const u64 most = (u64)nr_pages << PAGE_SHIFT;
  if (w > most) w = most;
  return w & ~(u64)(PAGE_SIZE - 1);
}

// Settles every page of the batch from the outcome of the read. A positive result is a byte count,
// zero means that zero_bytes counts from the first page, and a negative one leaves no page valid.
// All pages are unlocked in each case, or their readers would wait forever.
void qelt_readpages_finish(struct readpages_state* st, s64 result, u64 zero_bytes) {
  struct qelt_inode* qi = QELT_I(st->ctx->inode);
  u32 nr_read = 0;
  if (result > 0) {
    // A result of 5000 for 4 pages gives nr_read 2: the second page keeps 904 bytes and is zeroed
    // from there on. The other two stay not uptodate.
    nr_read = (u32)(((u64)result + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (nr_read > st->nr_pages) nr_read = st->nr_pages;
    if ((u64)result & (PAGE_SIZE - 1))
      zero_user_segment(st->pages[nr_read - 1], (unsigned)((u64)result & (PAGE_SIZE - 1)), PAGE_SIZE);
  } else if (result == 0) {
    nr_read = (u32)(zero_bytes >> PAGE_SHIFT);
    for (u32 i = 0; i < nr_read; i++) clear_highpage(st->pages[i]);
  }
  // The copy has to come before the unlocking below, because an unlocked page can be changed or
  // reclaimed.
  if (qi->burst_present && nr_read) {
    // The lock keeps the image from being freed under the copy.
    down_read(&qi->burst_lock);
    // burst_present is tested again because the image may have gone between the unlocked look and
    // taking the lock.
    for (u32 i = 0; qi->burst_present && i < nr_read; i++) {
      struct page* p = st->pages[i];
      // The image was sized when it was made, so pages of a file that has grown since may lie
      // beyond it.
      if (p->index >= qi->burst_nr_pages) continue;
      memcpy(static_cast<char*>(qi->burst_image) + (p->index << PAGE_SHIFT), page_address(p), PAGE_SIZE);
      // Set after the copy, so a set bit stands for bytes that are already in the image.
      bit_stor_set_bit(&qi->burst_valid_pages, (u32)p->index, true);
    }
    up_read(&qi->burst_lock);
  }
  for (u32 i = 0; i < st->nr_pages; i++) {
    struct page* p = st->pages[i];
    if (i < nr_read) {
      SetPageUptodate(p);
    } else {
      qelt_debug("read_res: %zd, page_offset: %lld, nr_pages: %d", (ssize_t)result, (long long)page_offset(p),
                 (int)st->nr_pages);
      ClearPageUptodate(p);
    }
    unlock_page(p);
  }
}

// One read of the batch into its pages, with the etag retries of a tiered file.
static s64 __qelt_readpages_read(struct readpages_state* st, loff_t off, u64 limit, u64 start) {
  struct qelt_ra_ctx* ctx = st->ctx;
  struct qelt_inode* qi = QELT_I(ctx->inode);
  const size_t bytes = (size_t)st->nr_pages << PAGE_SHIFT;
  s64 res;
  for (;;) {
    check_dir_stor_qos_throttling_cache(ctx->inode, bytes, QOS_TYPE_READ);
    struct iov_iter iter;
    // Built anew for each attempt, so a repeat fills from the first page whatever the last try
    // consumed.
    iov_iter_kvec(&iter, ITER_DEST, st->iov, st->nr_pages, bytes);
    res = qelt_ops_reqresp_readfile_vec(&iter, off, &st->rio, ctx->inode);
    // The result is still the servers' own status here, as the translation to an errno happens
    // only after this function returns.
    if (res != -QELT_STATUS_REMOTE_CHANGED || !qi->s3info.link_id) break;
    if (!qelt_pagecache_refresh_etag(ctx->inode, ctx->file->f_path.dentry, &st->rio)) break;
    if (qelt_rw_now_ms() - start > limit) break;
  }
  if (qelt_rw_now_ms() - start > limit) qelt_info("read timeout");
  return res;
}

void qelt_readpages_work(struct readpages_state* st) {
  // An empty batch has no valid pages[0] to take the offset from, and no page to unlock.
  if (!st->nr_pages) return;
  struct qelt_ra_ctx* ctx = st->ctx;
  struct inode* inode = ctx->inode;
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  const u64 limit = (u64)app->conn.cfg->conn_rw_retry_sec * 1000u;
  const bool sla = READ_ONCE(app->local_sla);
  const u64 t0 = sla ? qelt_rw_real_us() : 0;
  const loff_t off = page_offset(st->pages[0]);
  qelt_trace("first offset: %lld nr_pages %u", (long long)off, st->nr_pages);
  __qelt_set_mmap_read_flag(qi, off);
  // Shared by both reads below, so a second read after a migration gets no fresh time allowance.
  const u64 start = qelt_rw_now_ms();
  s64 res = __qelt_readpages_read(st, off, limit, start);
  u64 zero_bytes = 0;
  // No bytes can mean a hole or a file whose data has moved. If the check reports a move, the read
  // is done once more, and only a result that is still empty is turned into zeros.
  if (res == 0) {
    bool changed = false;
    if (!qelt_ops_handle_migrate(ctx->file, &changed) && changed) res = __qelt_readpages_read(st, off, limit, start);
    if (res == 0) zero_bytes = __qelt_zero_to_chunk_end(qi, off, st->nr_pages);
  }
  // The error still goes through the finish step, which has to unlock the pages.
  if (res < 0) {
    res = qelt_err_to_sys_err((int)-res);
    qelt_info("fail to readpages first offset: %lld nr_pages %u", (long long)off, st->nr_pages);
  }
  if (sla) {
    const u64 us = qelt_rw_real_us() - t0;
    sla_mgr_account_read(app, ctx->file, res > 0 ? (u64)res : 0, us);
    // Ten seconds in microseconds, measured over all attempts including throttling.
    if (us > 10000000ull)
      qelt_info("eid: %s read with io_size %zu time elapsed %ld second", qi->entry_info.eid,
                (size_t)st->nr_pages << PAGE_SHIFT, (long)(us / 1000000ull));
  }
  qelt_readpages_finish(st, res, zero_bytes);
}

// --- one page --------------------------------------------------------------------------------------

static s64 __qelt_readpage_read(struct file* file, struct page* page, struct remote_io_info* rio, u64 limit,
                                u64 start) {
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  s64 res;
  // Works like the batch loop, but on the caller's rio, so an etag renewed here also serves the
  // second read that follows a migration.
  for (;;) {
    check_dir_stor_qos_throttling(file->f_path.dentry, PAGE_SIZE, QOS_TYPE_READ);
    res = qelt_ops_assistant_readfile(static_cast<char*>(page_address(page)), PAGE_SIZE, page_offset(page), rio, inode);
    if (res != -QELT_STATUS_REMOTE_CHANGED || !qi->s3info.link_id) break;
    if (!qelt_pagecache_refresh_etag(inode, file->f_path.dentry, rio)) break;
    if (qelt_rw_now_ms() - start > limit) break;
  }
  if (qelt_rw_now_ms() - start > limit) {
    char path[512];
    qelt_info("file path: %s timeout", __qelt_ra_path(file, path, sizeof(path)));
  }
  return res;
}

// Common exit for a failed single read: the page is marked bad, unlocked exactly once, and err is
// handed back for the caller to return.
static int __qelt_readpage_fail(struct page* page, int err) {
  ClearPageUptodate(page);
  SetPageError(page);
  unlock_page(page);
  return err;
}

// Reads one locked page and unlocks it on every way out. A file without private data can't supply
// the I/O details a request needs, so it fails with -EBADF.
int qelt_readpage(struct file* file, struct page* page) {
  if (!file || !file->private_data) return __qelt_readpage_fail(page, -EBADF);
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  const loff_t off = page_offset(page);
  const u64 limit = (u64)app->conn.cfg->conn_rw_retry_sec * 1000u;
  const bool sla = READ_ONCE(app->local_sla);
  const u64 t0 = sla ? qelt_rw_real_us() : 0;
  char path[512];
  __qelt_set_mmap_read_flag(qi, off);
  struct remote_io_info rio;
  fs_file_info_get_io_info(file, &rio);
  // A page may carry newly written bytes while the rest of it was never read. They are sent first,
  // so that the read below brings them back along with the rest.
  if (qelt_page_has_range(page)) {
    qelt_trace("file path: %s readahead offset: %lld", __qelt_ra_path(file, path, sizeof(path)), (long long)off);
    int err = qelt_flush_page(page);
    // The range could not be written: reading the page over it would lose those bytes.
    if (!err && qelt_page_has_range(page)) {
      // The flush reported success although the range is still there. The error recorded in the
      // mapping is looked up without being cleared, so a later fsync can still report it, and -EIO
      // stands in when none is recorded.
      err = filemap_check_and_keep_errors(page->mapping);
      if (!err) err = -EIO;
    }
    if (err) {
      qelt_info("page_offset: %lld, result: %zd", (long long)off, (ssize_t)err);
      return __qelt_readpage_fail(page, err);
    }
  }
  const u64 start = qelt_rw_now_ms();
  s64 res = __qelt_readpage_read(file, page, &rio, limit, start);
  if (res == 0) {
    bool changed = false;
    if (!qelt_ops_handle_migrate(file, &changed) && changed) res = __qelt_readpage_read(file, page, &rio, limit, start);
  }
  if (res < 0) {
    const int err = qelt_err_to_sys_err((int)-res);
    qelt_info("file path: %s fail to readpage offset: %lld, res: %zd", __qelt_ra_path(file, path, sizeof(path)),
              (long long)off, (ssize_t)err);
    return __qelt_readpage_fail(page, err);
  }
  // A short answer is valid content here: with res 1000, bytes 1000 to 4095 become zeros, and with
  // res 0 the whole page does. This also keeps old memory contents from reaching the reader.
  if (res < (s64)PAGE_SIZE) zero_user_segment(page, (unsigned)res, PAGE_SIZE);
  if (sla) sla_mgr_account_read(app, file, PAGE_SIZE, qelt_rw_real_us() - t0);
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
}

// Only the folio's first page is filled and unlocked, so this relies on folios of a single page.
int qelt_read_folio(struct file* file, struct folio* folio) { return qelt_readpage(file, &folio->page); }

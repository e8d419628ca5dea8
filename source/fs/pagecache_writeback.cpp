// Writeback of the page-cache mode: every cached page remembers the byte range it holds that the
// storage servers do not have yet; dirty pages go out in batches of consecutive pages whose
// ranges join without a gap, each batch one vectored write run on the mount's "iq" workqueue.
// The writeback caller waits for all its batches. Small files may keep whole-page writes in the
// burst buffer until the file is released.
#include "kernel/completion.h"
#include "kernel/dcache.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "kernel/writeback.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/fs/file_cache.h"
#include "source/fs/file_rw_common.h"
#include "source/fs/inode.h"
#include "source/fs/inode_handle.h"
#include "source/fs/pagecache.h"
#include "source/fs/pagecache_common.h"
#include "source/module/qos_node.h"
#include "source/module/sla_mgr.h"
#include "source/net/fs/reqresp_open.h"
#include "source/net/fs/reqresp_rw.h"
#include "source/os/log.h"

// --- page ranges and the two write entry points -------------------------------------------------

int qelt_write_begin(struct file*, struct address_space* mapping, loff_t pos, unsigned len, struct page** pagep,
                     void**) {
  struct qelt_inode* qi = QELT_I(mapping->host);
  struct page* page = grab_cache_page_write_begin(mapping, (pgoff_t)(pos >> PAGE_SHIFT));
  if (!page) return -ENOMEM;
  if (!qi->is_dirty.load()) {
    qelt_trace("set file is_dirty: true, page_offset: %lld", (long long)page_offset(page));
    qi->is_dirty.store(1);
  }
  if (qelt_page_has_range(page)) {
    const u32 f = qelt_page_range_first(page), l = qelt_page_range_last(page);
    const u32 s = (u32)(pos & (PAGE_SIZE - 1)), e = s + len;
    const bool joins = l + 1 == s || e == f || (f <= s && s <= l) || (f <= e - 1 && e - 1 <= l);
    if (!joins) {
      int err = qelt_flush_page(page);
      // The old range could not be written: joining the new bytes across the gap would send
      // bytes that were never written, so the write fails with the mapping's error.
      if (!err && qelt_page_has_range(page)) {
        err = filemap_check_and_keep_errors(mapping);
        if (!err) err = -EIO;
      }
      if (err) {
        unlock_page(page);
        put_page(page);
        return err;
      }
    }
  }
  *pagep = page;
  return 0;
}

// Copies a page written whole into the burst image, or marks a partly written one stale there.
static void __qelt_burst_note_write(struct qelt_inode* qi, struct page* page, unsigned len, unsigned copied) {
  if (!qi->burst_present) return;
  // The lock keeps the image from being freed under the copy.
  down_read(&qi->burst_lock);
  if (qi->burst_present && page->index < qi->burst_nr_pages) {
    if (len == PAGE_SIZE && copied == PAGE_SIZE) {
      memcpy(static_cast<char*>(qi->burst_image) + (page->index << PAGE_SHIFT), page_address(page), PAGE_SIZE);
      bit_stor_set_bit(&qi->burst_valid_pages, (u32)page->index, true);
    } else {
      bit_stor_set_bit(&qi->burst_valid_pages, (u32)page->index, false);
    }
  }
  up_read(&qi->burst_lock);
}

int qelt_write_end(struct file*, struct address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                   struct page* page, void*) {
  struct inode* inode = mapping->host;
  struct qelt_inode* qi = QELT_I(inode);
  if (!copied) {
    unlock_page(page);
    put_page(page);
    return 0;
  }
  int ret = (int)copied;
  if (copied != len && qelt_page_has_range(page)) {
    qelt_err("unexpect short write!");
    ret = 0;
  } else {
    spin_lock(&inode->i_lock);
    if (pos + (loff_t)copied > i_size_read(inode)) {
      i_size_write(inode, pos + (loff_t)copied);
      WRITE_ONCE(qi->cached_size, pos + (loff_t)copied);  // an open forgets it without the lock
      qi->pcache_flags |= QELT_PCACHE_SIZE_GROWN;
      qi->size_grown_time = jiffies;
      qi->size_pending = 1;
    }
    spin_unlock(&inode->i_lock);
    const u32 s = (u32)(pos & (PAGE_SIZE - 1)), t = s + copied - 1;
    if (qelt_page_has_range(page)) {
      const u32 f = qelt_page_range_first(page), l = qelt_page_range_last(page);
      qelt_page_set_range(page, f < s ? f : s, l > t ? l : t);
    } else {
      qelt_page_set_range(page, s, t);
    }
  }
  // The bytes outside the range are not valid: a read goes through read_folio, which writes
  // the range first. A page whose range is the whole page has no such bytes: it stays readable
  // from the cache, so fresh data is not read back from the servers page by page.
  if (qelt_page_has_range(page) && qelt_page_range_first(page) == 0 && qelt_page_range_last(page) == PAGE_SIZE - 1)
    SetPageUptodate(page);
  else
    ClearPageUptodate(page);
  filemap_dirty_folio(mapping, page_folio(page));
  __qelt_burst_note_write(qi, page, len, copied);
  unlock_page(page);
  put_page(page);
  return ret;
}

// The range of a page dirtied without write_end: the whole page, or up to the end of the file
// on its last page.
static u32 __qelt_whole_page_last(struct inode* inode, pgoff_t index) {
  const loff_t size = i_size_read(inode);
  if ((size & (PAGE_SIZE - 1)) && index == (pgoff_t)(size >> PAGE_SHIFT)) return (u32)(size & (PAGE_SIZE - 1)) - 1;
  return PAGE_SIZE - 1;
}

bool qelt_set_dirty_folio(struct address_space* mapping, struct folio* folio) {
  if (folio_test_dirty(folio)) {
    if (!folio_test_private(folio)) WARN_ONCE(1, "already dirty_folio idx %lu\n", (unsigned long)folio->index);
    return false;
  }
  struct qelt_inode* qi = QELT_I(mapping->host);
  qi->need_flush.store(1);
  qi->is_dirty.store(1);
  qelt_page_set_range(&folio->page, 0, __qelt_whole_page_last(mapping->host, folio->index));
  return filemap_dirty_folio(mapping, folio);
}

// --- batches ------------------------------------------------------------------------------------

struct writepages_state* writepages_state_alloc(struct writepages_ctl* ctl) {
  auto* st = static_cast<struct writepages_state*>(mempool_alloc(qelt_pcache_pool, GFP_NOIO));
  memset(st, 0, sizeof(*st));
  st->pages = reinterpret_cast<struct page**>(reinterpret_cast<char*>(st) + QELT_PAGE_BATCH_HDR_SIZE);
  st->iov = reinterpret_cast<struct kvec*>(reinterpret_cast<char*>(st) + QELT_PAGE_BATCH_HDR_SIZE + 4096);
  st->ctl = ctl;
  return st;
}

bool qelt_writepages_state_must_flush_before(struct page* last, u32 nr, struct page* page) {
  if (!nr || !last) return false;
  if (nr >= pages_block_size) return true;
  if (page->index != last->index + 1) {
    qelt_debug("nr_pages: %d can't merge: %zd with %zd", (int)nr, (ssize_t)last->index, (ssize_t)page->index);
    return true;
  }
  // A page without a range of its own never joins: its bytes would shift the rest.
  if (!qelt_page_has_range(page)) return true;
  if (qelt_page_range_first(page) != 0) return true;
  if (qelt_page_range_last(last) != PAGE_SIZE - 1) return true;
  if (!PagePrivate(last)) return true;
  return PageOwnerPriv1(last);
}

static void qelt_writepages_cb(struct work_struct* work);

static void qelt_writepages_submit(struct writepages_ctl* ctl) {
  struct writepages_state* st = ctl->state;
  struct app* app = qelt_inode_app(ctl->inode);
  ctl->state = nullptr;
  ctl->nr_submitted++;
  st->rio = ctl->rio;
  INIT_WORK(&st->work, qelt_writepages_cb);
  conn_ctx_inflight_inc(&app->conn);
  queue_work(app->iq_wq, &st->work);
}

// One page joins the writeback call: a new batch first when the seam rule says so.
static void __qelt_writepages_add(struct writepages_ctl* ctl, struct page* page) {
  const bool has_range = qelt_page_has_range(page);
  if (!has_range) WARN_ONCE(1, "page state unexpect");
  struct writepages_state* st = ctl->state;
  if (qelt_writepages_state_must_flush_before(st->nr_pages ? st->pages[st->nr_pages - 1] : nullptr, st->nr_pages,
                                              page)) {
    qelt_writepages_submit(ctl);
    ctl->state = writepages_state_alloc(ctl);
    st = ctl->state;
  }
  // It goes alone at the head of its batch, as the whole page.
  if (!has_range) qelt_page_set_range(page, 0, __qelt_whole_page_last(ctl->inode, page->index));
  st->pages[st->nr_pages++] = page;
  set_page_writeback(page);
}

static int qelt_writepages_callback(struct folio* folio, struct writeback_control*, void* data) {
  __qelt_writepages_add(static_cast<struct writepages_ctl*>(data), &folio->page);
  return 0;
}

// Held by the burst buffer: the page stays dirty for a later writeback.
static bool __qelt_burst_holds(struct qelt_inode* qi, struct page* page) {
  down_read(&qi->burst_lock);
  const bool held = qi->burst_present && page->index < qi->burst_nr_pages &&
                    bit_stor_get_bit(&qi->burst_valid_pages, (u32)page->index);
  up_read(&qi->burst_lock);
  return held;
}

static int qelt_writepages_fill_bust_buff(struct folio* folio, struct writeback_control* wbc, void*) {
  folio_redirty_for_writepage(wbc, folio);
  folio_unlock(folio);
  return 0;
}

int qelt_writepages_prepare(struct writepages_state* st, s64* offset, size_t* bytes) {
  struct page* first = st->pages[0];
  struct qelt_inode* qi = QELT_I(first->mapping->host);
  if (!qelt_page_has_range(first)) {
    WARN_ONCE(1, "eid: %s with null page", qi->entry_info.eid);
    qelt_info("eid: %s writepages prepare failed and will retry, offset: %llu nr_pages: %u, ret: %d",
              qi->entry_info.eid, (unsigned long long)page_offset(first), st->nr_pages, -EIO);
    return -EIO;
  }
  size_t total = 0;
  for (u32 i = 0; i < st->nr_pages; i++) {
    struct page* p = st->pages[i];
    const u32 f = qelt_page_range_first(p), l = qelt_page_range_last(p);
    // A range that ends before it begins is not sent: its length would be nonsense.
    if (!qelt_page_has_range(p) || l < f) {
      static std::atomic<bool> once{false};
      if (!once.exchange(true))
        qelt_info("idx: %d iov_len: %d offset: %llu req_size: %zu isize: %llu", (int)i, (int)(l - f + 1),
                  (unsigned long long)page_offset(p), total, (unsigned long long)i_size_read(&qi->vfs_inode));
      for (u32 k = 0; k < st->nr_pages; k++) st->iov[k] = {nullptr, 0};
      return -EIO;
    }
    st->iov[i].iov_base = static_cast<char*>(page_address(p)) + f;
    st->iov[i].iov_len = l - f + 1;
    total += st->iov[i].iov_len;
  }
  *offset = (s64)page_offset(first) + qelt_page_range_first(first);
  *bytes = total;
  return 0;
}

void qelt_writepages_finish(struct writepages_state* st, s64 result, bool drop) {
  struct writepages_ctl* ctl = st->ctl;
  struct inode* inode = ctl->inode;
  struct qelt_inode* qi = QELT_I(inode);
  struct address_space* mapping = inode->i_mapping;
  u64 sum = 0;
  bool logged = false;
  for (u32 i = 0; i < st->nr_pages; i++) {
    struct page* p = st->pages[i];
    sum += st->iov[i].iov_len;
    if (result > 0 && (u64)result >= sum && !drop) {
      ClearPagePrivate(p);
      end_page_writeback(p);
    } else if (drop) {
      // Every open file of the inode hears of the lost bytes once, at its next fsync or close.
      mapping_set_error(mapping, result == -ENOSPC ? -ENOSPC : -EIO);
      qelt_info("eid: %s force to dropcaches result: %d", qi->entry_info.eid, (int)result);
      ClearPagePrivate(p);
      // The page holds bytes the servers never stored: the next read asks them.
      ClearPageUptodate(p);
      qelt_inode_attr_time_clear(inode);  // the size the lost bytes grew is asked again
      end_page_writeback(p);
    } else {
      qi->is_dirty.store(1);
      qi->need_flush.store(1);
      if (result < 0) {
        SetPageError(p);
        // Only this writeback's caller hears of it: the pages stay dirty and are written again,
        // so other open files have nothing lost to hear of.
        __atomic_fetch_or(&mapping->flags, 1UL << AS_EIO, __ATOMIC_SEQ_CST);
      }
      end_page_writeback(p);
      // Batches finish in parallel: the caller's writeback control is not theirs to count in.
      filemap_dirty_folio(mapping, page_folio(p));
      if (!logged) {
        logged = true;
        qelt_info("redirty eid: %s page_index: %lu idx/total: %u/%u for result: %d", qi->entry_info.eid,
                  (unsigned long)p->index, i, st->nr_pages, (int)result);
      }
    }
    if (ctl->unlock) unlock_page(p);
  }
}

static const char* __qelt_unalign(u64 v) { return (v & (PAGE_SIZE - 1)) ? "(unalign)" : ""; }

static void qelt_writepages_work(struct writepages_state* st) {
  if (!st->nr_pages) return;
  struct writepages_ctl* ctl = st->ctl;
  struct inode* inode = ctl->inode;
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  const u64 limit = (u64)app->conn.cfg->conn_rw_retry_sec * 1000u;
  const bool sla = READ_ONCE(app->local_sla);
  const u64 t0 = sla ? qelt_rw_real_us() : 0;
  qelt_trace("eid: %s, isize: %llu", qi->entry_info.eid, (unsigned long long)i_size_read(inode));
  s64 offset = 0;
  size_t bytes = 0;
  s64 res;
  bool drop = false;
  if (qelt_writepages_prepare(st, &offset, &bytes)) {
    res = -EIO;
  } else {
    const u64 first_off = page_offset(st->pages[0]);
    qelt_trace(
        "prepare to writefile eid: %s offset: %llu%s, io_size: %zu%s, first page index: %lu offset: %llu%s "
        "nr_pages: %u",
        qi->entry_info.eid, (unsigned long long)offset, __qelt_unalign((u64)offset), bytes, __qelt_unalign(bytes),
        (unsigned long)st->pages[0]->index, (unsigned long long)first_off, __qelt_unalign(first_off), st->nr_pages);
    const u64 start = qelt_rw_now_ms();
    for (;;) {
      check_dir_stor_qos_throttling_cache(inode, bytes, QOS_TYPE_WRITE);
      struct iov_iter iter;
      iov_iter_kvec(&iter, ITER_SOURCE, st->iov, st->nr_pages, bytes);
      res = qelt_ops_reqresp_writefile_vec(&iter, offset, &st->rio, false);
      if (res != -QELT_STATUS_REMOTE_CHANGED || !qi->s3info.link_id) break;
      if (!qelt_pagecache_refresh_etag(inode, nullptr, &st->rio)) break;
      if (qelt_rw_now_ms() - start > limit) break;
    }
    if (qelt_rw_now_ms() - start > limit) qelt_info("write pages timeout");
    if (res >= 0) {
      if (sla) {
        const u64 us = qelt_rw_real_us() - t0;
        sla_mgr_account_write(app, nullptr, (u64)res, us);
        if (us > 10000000ull)
          qelt_info("eid: %s write with io_size %zd time elapsed %ld second", qi->entry_info.eid, (ssize_t)res,
                    (long)(us / 1000000ull));
      }
    } else {
      const int st_code = (int)-res;
      const int err = qelt_err_to_sys_err(st_code);
      qelt_info(
          "failed to writefile eid: %s offset: %llu%s, io_size: %zu%s, first page index: %lu offset: %llu%s "
          "nr_pages: %u, ret: %s",
          qi->entry_info.eid, (unsigned long long)offset, __qelt_unalign((u64)offset), bytes, __qelt_unalign(bytes),
          (unsigned long)st->pages[0]->index, (unsigned long long)first_off, __qelt_unalign(first_off), st->nr_pages,
          qelt_err_to_err_str(st_code));
      res = err;
      if (err == -ENOSPC) {
        qi->pending_enospc.store(1);
        WARN_ONCE(1, "will lost data for No space left\n");
        drop = true;
      } else if (err == -EREMCHG || qi->nr_eio_writeback_pages.load() > 1024) {
        qelt_info("cancle to redirty eid: %s result: %d nr_eio_writeback_pages: %lld, page_offset: %llu nr_pages: %u",
                  qi->entry_info.eid, err, (long long)qi->nr_eio_writeback_pages.load(), (unsigned long long)first_off,
                  st->nr_pages);
        qi->nr_eio_writeback_pages.store(0);
        drop = true;
      } else {
        const u64 n = qi->nr_eio_writeback_pages.fetch_add(1) + 1;
        qelt_info(
            "will redirty eid: %s all pages page_index: %lu offset: %llu nr_pages: %u, nr_eio_writeback_pages: %lld",
            qi->entry_info.eid, (unsigned long)st->pages[0]->index, (unsigned long long)first_off, st->nr_pages,
            (long long)n);
      }
    }
  }
  qelt_writepages_finish(st, res, drop);
}

static void qelt_writepages_cb(struct work_struct* work) {
  auto* st = container_of(work, struct writepages_state, work);
  struct writepages_ctl* ctl = st->ctl;
  struct app* app = qelt_inode_app(ctl->inode);
  qelt_writepages_work(st);
  // The caller's control may be gone the moment its count reaches 0.
  if (atomic_inc_return(&ctl->nr_finished) == 0) complete(&ctl->done);
  mempool_free(st, qelt_pcache_pool);
  conn_ctx_inflight_dec(&app->conn);
  if (app->unmounting.load()) complete(&app->conn.async_works_done);
}

// --- the writeback driver -----------------------------------------------------------------------

int qelt_do_write_pages(struct address_space* mapping, struct writeback_control* wbc, struct page* page, bool unlock) {
  struct inode* inode = mapping->host;
  struct qelt_inode* qi = QELT_I(inode);
  if (page)
    qelt_trace("write one page idx: %lu, wbc nr_to_write: %zd", (unsigned long)page->index, (ssize_t)wbc->nr_to_write);
  else
    qelt_trace("write all pages, wbc range:[%lld, %lld], nr_to_write: %zd", (long long)(wbc->range_start >> PAGE_SHIFT),
               (long long)(wbc->range_end >> PAGE_SHIFT), (ssize_t)wbc->nr_to_write);
  struct dentry* dentry = d_find_alias(inode);
  u32 type = QELT_HANDLE_RW;
  int st = qelt_inode_ref_handle(inode, dentry, QELT_OPEN_RDWR, false, nullptr, &type, nullptr);
  if (st) {
    if (dentry) dput(dentry);
    // Nothing is written: the page stays dirty for a later writeback.
    if (page) {
      folio_redirty_for_writepage(wbc, page_folio(page));
      if (unlock) unlock_page(page);
    }
    return qelt_err_to_sys_err(st);
  }
  int ret = 0;
  // The burst buffer holds its pages back until the file is released.
  const bool hold = qi->burst_present && !qi->burst_released && (!page || __qelt_burst_holds(qi, page));
  if (hold) {
    if (!page) {
      ret = write_cache_pages(mapping, wbc, qelt_writepages_fill_bust_buff, nullptr);
    } else {
      qelt_trace("page->index: %lu", (unsigned long)page->index);
      folio_redirty_for_writepage(wbc, page_folio(page));
      if (unlock) unlock_page(page);
    }
    qelt_inode_release_handle(inode, type, dentry, false);
    if (dentry) dput(dentry);
    return ret;
  }
  struct writepages_ctl ctl = {};
  init_completion(&ctl.done);
  atomic_set(&ctl.nr_finished, 0);
  ctl.inode = inode;
  ctl.wbc = wbc;
  ctl.unlock = unlock;
  ctl.state = writepages_state_alloc(&ctl);
  qelt_inode_get_ref_io_info(inode, type, QELT_OPEN_RDWR, &ctl.rio);
  qi->nr_writeback_running.fetch_add(1);
  if (page) {
    __qelt_writepages_add(&ctl, page);
    wbc->nr_to_write--;
  } else {
    ret = write_cache_pages(mapping, wbc, qelt_writepages_callback, &ctl);
  }
  qelt_writepages_submit(&ctl);
  if (atomic_sub_return((int)ctl.nr_submitted, &ctl.nr_finished) == 0) complete(&ctl.done);
  wait_for_completion(&ctl.done);
  qelt_inode_release_handle(inode, type, dentry, false);
  if (dentry) dput(dentry);
  qi->nr_writeback_running.fetch_sub(1);
  spin_lock(&inode->i_lock);
  if (qi->size_pending && !qi->nr_writeback_running.load() && !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY) &&
      !mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK) && !mapping_writably_mapped(mapping))
    qi->size_pending = 0;
  spin_unlock(&inode->i_lock);
  return ret;
}

int qelt_writepage(struct page* page, struct writeback_control* wbc) {
  struct qelt_inode* qi = QELT_I(page->mapping->host);
  qelt_debug("file is dirty: %s", qi->is_dirty.load() ? "true" : "false");
  if (!qi->is_dirty.load()) {
    redirty_page_for_writepage(wbc, page);
    unlock_page(page);
    return 0;
  }
  return qelt_do_write_pages(page->mapping, wbc, page, true);
}

int qelt_writepages(struct address_space* mapping, struct writeback_control* wbc) {
  struct qelt_inode* qi = QELT_I(mapping->host);
  qelt_debug("file is dirty: %s", qi->is_dirty.load() ? "true" : "false");
  if (!qi->is_dirty.load()) return 0;
  return qelt_do_write_pages(mapping, wbc, nullptr, true);
}

int qelt_flush_page(struct page* page) {
  struct writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.nr_to_write = 1;
  wbc.range_start = page_offset(page);
  wbc.range_end = wbc.range_start + PAGE_SIZE - 1;
  if (!clear_page_dirty_for_io(page)) return 0;
  return qelt_do_write_pages(page->mapping, &wbc, page, false);
}

int qelt_launder_folio(struct folio* folio) { return qelt_flush_page(&folio->page); }

void qelt_invalidate_folio(struct folio* folio, size_t offset, size_t length) {
  if (offset || length < folio_size(folio)) return;
  if (qelt_page_has_range(&folio->page)) {
    folio_clear_private(folio);
    folio_clear_uptodate(folio);
  } else {
    WARN_ONCE(1, "unexpect here");
  }
}

bool qelt_release_folio(struct folio* folio, gfp_t) {
  if (qelt_page_has_range(&folio->page))
    folio_clear_private(folio);
  else
    WARN_ONCE(1, "unexpect here");
  return true;
}

const struct address_space_operations qelt_addrspace_ops = {
    .writepage = qelt_writepage,
    .read_folio = qelt_read_folio,
    .writepages = qelt_writepages,
    .dirty_folio = qelt_set_dirty_folio,
    .readahead = qelt_readahead,
    .write_begin = qelt_write_begin,
    .write_end = qelt_write_end,
    .invalidate_folio = qelt_invalidate_folio,
    .release_folio = qelt_release_folio,
    .direct_IO = qelt_direct_IO,
    .launder_folio = qelt_launder_folio,
};

// Writeback: dirtying folios and their accounting, the writeback state of a folio, the generic
// page walk and do_writepages, writing and waiting on mappings, write_inode_now, and the
// backing devices with their flushers (30 s dirty age, dirty limit).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "kernel/backing-dev.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/pagecache_internal.h"
#include "kernel/pagemap.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "kernel/wait.h"
#include "kernel/workqueue.h"
#include "kernel/writeback.h"

using namespace kernel_internal;

// --- dirtying ----------------------------------------------------------------------------------

// The dirty flag is set; count the folio and tag it when it is still in its mapping.
static void __folio_mark_dirty(struct folio* folio, struct address_space* mapping) {
  // Truncation can take the folio out of the cache between the flag change and this point, so its
  // mapping is checked again under the index lock. A folio that has left is neither counted nor
  // tagged, and its index may already belong to another folio.
  xa_lock_irq(&mapping->i_pages);
  if (folio->mapping == mapping) {
    // PG_dirty_accounted makes the count happen once per folio, however often this runs before
    // folio_unaccount_dirty drops it.
    if (!__pgflag_test_set(&folio->page, PG_dirty_accounted)) node_stat_mod(NR_FILE_DIRTY, 1);
    xa_set_tag_locked(mapping, folio->index, PAGECACHE_TAG_DIRTY);
  }
  xa_unlock_irq(&mapping->i_pages);
}

bool filemap_dirty_folio(struct address_space* mapping, struct folio* folio) {
  // Only the change from clean to dirty goes on to the accounting; a folio that was dirty already
  // returns false here.
  if (folio_test_set_dirty(folio)) return false;
  if (!mapping) return true;
  // The tag goes in before the mapping is listed. The other way round, a flusher could take the
  // mapping, find no DIRTY tag and leave it off the list, with a dirty folio that no later pass
  // would look for.
  __folio_mark_dirty(folio, mapping);
  mapping_mark_dirty(mapping);
  return true;
}

bool noop_dirty_folio(struct address_space*, struct folio* folio) { return !folio_test_set_dirty(folio); }

bool folio_mark_dirty(struct folio* folio) {
  struct address_space* mapping = folio_mapping(folio);
  // A folio without a mapping gets the flag alone: there is no index to tag and no device list to
  // join.
  if (!mapping) return !folio_test_set_dirty(folio);
  if (mapping->a_ops && mapping->a_ops->dirty_folio) return mapping->a_ops->dirty_folio(mapping, folio);
  return filemap_dirty_folio(mapping, folio);
}

bool folio_clear_dirty_for_io(struct folio* folio) {
  WARN_ON_ONCE(!folio_test_locked(folio));
  if (!folio_test_clear_dirty(folio)) return false;
  // Only the count is dropped here. The DIRTY tag may therefore stand on a folio whose flag is
  // clear, which is why write_cache_pages tests the flag again under the folio lock.
  folio_unaccount_dirty(folio);
  return true;
}

bool folio_redirty_for_writepage(struct writeback_control* wbc, struct folio* folio) {
  // The skipped pages are reported in the wbc, and going through filemap_dirty_folio restores the
  // count that folio_clear_dirty_for_io took away.
  wbc->pages_skipped += (long)folio_nr_pages(folio);
  return filemap_dirty_folio(folio_mapping(folio), folio);
}

void folio_cancel_dirty(struct folio* folio) {
  if (folio_test_clear_dirty(folio)) folio_unaccount_dirty(folio);
}

// --- writeback state of a folio -----------------------------------------------------------------

void __folio_start_writeback(struct folio* folio, bool keep_write) {
  WARN_ON_ONCE(!folio_test_locked(folio));
  // A folio already under writeback is left alone, so NR_WRITEBACK is not raised twice for the one
  // decrement in folio_end_writeback.
  if (WARN_ON_ONCE(__pgflag_test_set(&folio->page, PG_writeback))) return;
  struct address_space* mapping = folio_mapping(folio);
  if (mapping) {
    xa_lock_irq(&mapping->i_pages);
    if (folio->mapping == mapping) {
      xa_set_tag_locked(mapping, folio->index, PAGECACHE_TAG_WRITEBACK);
      // If the folio was dirtied again after folio_clear_dirty_for_io, its DIRTY tag must stay, or
      // the next pass would not find the newer data.
      if (!folio_test_dirty(folio)) xa_clear_tag_locked(mapping, folio->index, PAGECACHE_TAG_DIRTY);
      if (!keep_write) xa_clear_tag_locked(mapping, folio->index, PAGECACHE_TAG_TOWRITE);
    }
    xa_unlock_irq(&mapping->i_pages);
  }
  node_stat_mod(NR_WRITEBACK, 1);
}

void folio_end_writeback(struct folio* folio) {
  struct address_space* mapping = folio_mapping(folio);
  // The folio may be truncated the moment PG_writeback clears; keep it until we are done.
  folio_get(folio);
  // The tag goes before the flag. Once PG_writeback is clear, another writeback of this folio may
  // start and set the tag anew, and a late clear here would wipe that one out.
  if (mapping) {
    xa_lock_irq(&mapping->i_pages);
    if (folio->mapping == mapping) xa_clear_tag_locked(mapping, folio->index, PAGECACHE_TAG_WRITEBACK);
    xa_unlock_irq(&mapping->i_pages);
  }
  if (!WARN_ON_ONCE(!__pgflag_test_clear(&folio->page, PG_writeback))) node_stat_mod(NR_WRITEBACK, -1);
  // The wake-up comes after the flag is cleared, so a woken waiter that tests PG_writeback finds
  // this writeback finished.
  folio_wake_writeback(folio);
  folio_put(folio);
}

// --- the page walk ------------------------------------------------------------------------------

int write_cache_pages(struct address_space* mapping, struct writeback_control* wbc, writepage_t writepage, void* data) {
  int ret = 0;
  bool done = false;
  pgoff_t index, end;
  bool range_whole = false;
  if (wbc->range_cyclic) {
    // A cyclic pass runs from the saved index to the end of the mapping and does not wrap. Folios
    // before the index keep their DIRTY tag for a later pass.
    index = __atomic_load_n(&mapping->writeback_index, __ATOMIC_RELAXED);
    end = (pgoff_t)-1;
  } else {
    // Both ends are inclusive and round down to their page: with 4096-byte pages, bytes 5000 to
    // 9000 give pages 1 to 2.
    index = (pgoff_t)(wbc->range_start >> PAGE_SHIFT);
    end = (pgoff_t)(wbc->range_end >> PAGE_SHIFT);
    range_whole = wbc->range_start == 0 && wbc->range_end == LLONG_MAX;
  }
  xa_mark_t tag = (xa_mark_t)wbc_to_tag(wbc);
  // Marking the folios up front bounds the pass: those dirtied while it runs carry DIRTY but not
  // TOWRITE, so a steady writer cannot keep the walk going.
  if (tag == PAGECACHE_TAG_TOWRITE) tag_pages_for_writeback(mapping, index, end);
  // Where a cyclic pass resumes if it stops early. A pass that runs out of folios stores 0
  // instead: one that began at page 40 and reached the end leaves pages 0 to 39 to the next.
  pgoff_t done_index = index;
  struct folio_batch fbatch;
  folio_batch_init(&fbatch);
  unsigned batches = 0;
  while (!done && index <= end) {
    unsigned nr = filemap_get_folios_tag(mapping, &index, end, tag, &fbatch);
    if (nr == 0) break;
    for (unsigned k = 0; k < nr; k++) {
      struct folio* folio = fbatch.folios[k];
      done_index = folio->index;
      // The batch holds a reference, which keeps the folio alive but not in the cache. Only the
      // lock settles its place there, hence the test that follows.
      folio_lock(folio);
      // Truncated, or cleaned by someone else, meanwhile.
      if (folio->mapping != mapping || !folio_test_dirty(folio)) {
        folio_unlock(folio);
        continue;
      }
      if (folio_test_writeback(folio)) {
        // The write in flight may carry older data than the folio has now. A WB_SYNC_NONE pass
        // leaves the folio dirty for later; a data-integrity pass waits and then writes it again.
        if (wbc->sync_mode == WB_SYNC_NONE) {
          folio_unlock(folio);
          continue;
        }
        folio_wait_writeback(folio);
      }
      // The flag is cleared before the write starts, so a change made while the write runs sets it
      // again and is not lost.
      if (!folio_clear_dirty_for_io(folio)) {
        folio_unlock(folio);
        continue;
      }
      // The callback takes over the folio lock. Only when it returns AOP_WRITEPAGE_ACTIVATE is the
      // folio still locked and unlocked here; for other results the callback must have seen to the
      // unlock.
      int error = writepage(folio, wbc, data);
      long nr_pages = (long)folio_nr_pages(folio);
      if (error == AOP_WRITEPAGE_ACTIVATE) {
        folio_unlock(folio);
        error = 0;
      } else if (error && wbc->sync_mode != WB_SYNC_ALL) {
        // Outside a data-integrity pass the first error ends the walk. Resuming past the failed
        // folio (index 7 with one page gives 8) keeps the next cyclic pass from starting on the
        // same one.
        ret = error;
        done_index = folio->index + (pgoff_t)nr_pages;
        done = true;
        break;
      } else if (error && !ret) {
        // Data integrity: note the first error and write the rest.
        ret = error;
      }
      wbc->nr_to_write -= nr_pages;
      // The budget stops only WB_SYNC_NONE passes; a data-integrity pass goes on even when
      // nr_to_write falls to zero or below.
      if (wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
        done_index = folio->index + (pgoff_t)nr_pages;
        done = true;
        break;
      }
    }
    // The breaks above leave only the inner loop, so the references of the batch are dropped on an
    // early stop too.
    folio_batch_release(&fbatch);
    pagecache_resched(&batches);
  }
  // Several writebacks of one mapping may run at once; the last one to finish says where to go on.
  if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
    __atomic_store_n(&mapping->writeback_index, done ? done_index : 0, __ATOMIC_RELAXED);
  return ret;
}

static int writepage_cb(struct folio* folio, struct writeback_control* wbc, void* data) {
  // The mapping comes in through data and not from the folio, which may be truncated once
  // writepage has unlocked it.
  struct address_space* mapping = static_cast<struct address_space*>(data);
  int ret = mapping->a_ops->writepage(&folio->page, wbc);
  mapping_set_error(mapping, ret);
  return ret;
}

int do_writepages(struct address_space* mapping, struct writeback_control* wbc) {
  // A spent budget writes nothing and counts as success, for data-integrity callers as well.
  if (wbc->nr_to_write <= 0) return 0;
  const struct address_space_operations* a_ops = mapping->a_ops;
  for (;;) {
    int ret;
    // The file system's own writepages comes first, then its writepage driven by the generic walk.
    // A mapping with neither has nothing to write and gives 0.
    if (a_ops && a_ops->writepages)
      ret = a_ops->writepages(mapping, wbc);
    else if (a_ops && a_ops->writepage)
      ret = write_cache_pages(mapping, wbc, writepage_cb, mapping);
    else
      ret = 0;
    // Out of memory during a data-integrity pass: wait a little and go again.
    if (ret != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL) return ret;
    // There is no limit on the tries: a WB_SYNC_ALL caller stays here, in steps of about 20 ms,
    // for as long as the file system returns -ENOMEM.
    schedule_timeout_uninterruptible(msecs_to_jiffies(20));
  }
}

// --- writing and waiting on a mapping ----------------------------------------------------------------

int filemap_fdatawrite_wbc(struct address_space* mapping, struct writeback_control* wbc) {
  // The test is on the tag and not on the folios' flags, so a mapping with no tagged folio costs
  // no walk and no call into the file system.
  if (!mapping_can_writeback(mapping) || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) return 0;
  return do_writepages(mapping, wbc);
}

int __filemap_fdatawrite_range(struct address_space* mapping, loff_t start, loff_t end, int sync_mode) {
  struct writeback_control wbc = {};
  wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
  // With LONG_MAX as the budget, the range and not the page count decides where the write ends.
  wbc.nr_to_write = LONG_MAX;
  wbc.range_start = start;
  wbc.range_end = end;
  return filemap_fdatawrite_wbc(mapping, &wbc);
}

int filemap_fdatawrite(struct address_space* mapping) {
  return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}
int filemap_fdatawrite_range(struct address_space* mapping, loff_t start, loff_t end) {
  return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}
int filemap_flush(struct address_space* mapping) {
  // Starts the writes without waiting; the generic walk skips folios already under writeback, so
  // newer data in them can still be dirty on return.
  return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}

static void __filemap_fdatawait_range(struct address_space* mapping, loff_t start_byte, loff_t end_byte) {
  if (end_byte < start_byte) return;
  pgoff_t index = (pgoff_t)(start_byte >> PAGE_SHIFT), end = (pgoff_t)(end_byte >> PAGE_SHIFT);
  struct folio_batch fbatch;
  folio_batch_init(&fbatch);
  unsigned batches = 0;
  while (index <= end) {
    // The lookup moves index past the last folio it returned, so the walk only goes forward, and
    // folios that enter writeback behind it are not waited for.
    unsigned nr = filemap_get_folios_tag(mapping, &index, end, PAGECACHE_TAG_WRITEBACK, &fbatch);
    if (!nr) break;
    for (unsigned k = 0; k < nr; k++) folio_wait_writeback(fbatch.folios[k]);
    folio_batch_release(&fbatch);
    pagecache_resched(&batches);
  }
}

int filemap_fdatawait_range(struct address_space* mapping, loff_t start_byte, loff_t end_byte) {
  __filemap_fdatawait_range(mapping, start_byte, end_byte);
  // The error comes from the marks of the whole mapping, so it may stem from an earlier write
  // outside this range. Taking it clears the marks, and the next caller does not see it.
  return filemap_check_errors(mapping);
}
int filemap_fdatawait_range_keep_errors(struct address_space* mapping, loff_t start_byte, loff_t end_byte) {
  __filemap_fdatawait_range(mapping, start_byte, end_byte);
  return filemap_check_and_keep_errors(mapping);
}
int filemap_fdatawait(struct address_space* mapping) { return filemap_fdatawait_range(mapping, 0, LLONG_MAX); }
int filemap_fdatawait_keep_errors(struct address_space* mapping) {
  return filemap_fdatawait_range_keep_errors(mapping, 0, LLONG_MAX);
}

int filemap_write_and_wait_range(struct address_space* mapping, loff_t lstart, loff_t lend) {
  int err = 0;
  if (mapping_needs_writeback(mapping)) {
    err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
    // An I/O error here means the folios never went under writeback: nothing to wait for.
    if (err != -EIO) __filemap_fdatawait_range(mapping, lstart, lend);
  }
  // Called even when err is set: writepage_cb has recorded the same failure in the mapping, and
  // leaving the marks would report it again to the next caller.
  int err2 = filemap_check_errors(mapping);
  return err ? err : err2;
}
int filemap_write_and_wait(struct address_space* mapping) {
  return filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
}

int file_write_and_wait_range(struct file* file, loff_t start, loff_t end) {
  struct address_space* mapping = file->f_mapping;
  int err = 0;
  if (mapping_needs_writeback(mapping)) {
    err = __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
    if (err != -EIO) __filemap_fdatawait_range(mapping, start, end);
  }
  // Unlike filemap_write_and_wait_range, this reports through the file's own error position, so
  // each open file learns of a failure. It runs for an empty mapping too, as the failed folios may
  // be gone by now.
  int err2 = file_check_and_advance_wb_err(file);
  return err ? err : err2;
}

int file_fdatawait_range(struct file* file, loff_t start, loff_t end) {
  __filemap_fdatawait_range(file->f_mapping, start, end);
  return file_check_and_advance_wb_err(file);
}

int write_inode_now(struct inode* inode, int sync) {
  struct address_space* mapping = inode->i_mapping;
  struct writeback_control wbc = {};
  wbc.nr_to_write = LONG_MAX;
  wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
  wbc.range_start = 0;
  wbc.range_end = LLONG_MAX;
  int ret = filemap_fdatawrite_wbc(mapping, &wbc);
  if (sync) {
    __filemap_fdatawait_range(mapping, 0, LLONG_MAX);
    int err = filemap_check_errors(mapping);
    if (!ret) ret = err;
  }
  // The inode is written after the data, and with sync after the wait for it, even when the data
  // failed. The first error wins, in the order write, wait, inode.
  int err = sync_inode_metadata(inode, sync);
  return ret ? ret : err;
}

int sync_inode_metadata(struct inode* inode, int wait) {
  struct super_block* sb = inode->i_sb;
  if (!sb || !sb->s_op || !sb->s_op->write_inode) return 0;
  struct writeback_control wbc = {};
  wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
  // With a zero budget, a write_inode that passes this wbc on to do_writepages gets no pages
  // written: the call is for the inode alone.
  wbc.nr_to_write = 0;
  return sb->s_op->write_inode(inode, &wbc);
}

// --- backing devices and their flushers -----------------------------------------------------------

namespace {

// wb_state bits of a mapping.
constexpr int kWbQueued = 0;   // on its device's dirty list
// sb_mappings_writeback and bdi_unregister set this as well while they write a mapping.
// mapping_wb_detach waits for it to clear.
constexpr int kWbSyncing = 1;  // the flusher is writing it

// 0 means not set: the next read of the limit works out the default.
std::atomic<unsigned long> g_dirty_background{0};

unsigned long default_dirty_background() {
  long pages = sysconf(_SC_PHYS_PAGES);
  // A tenth of physical memory, but at least 1024 pages: 2000000 pages give 200000, while 8000
  // give 800, raised to 1024. A failed sysconf also ends at 1024.
  unsigned long tenth = pages > 0 ? (unsigned long)pages / 10 : 0;
  return tenth > 1024 ? tenth : 1024;
}

struct workqueue_struct* writeback_wq() {
  static struct workqueue_struct* wq = alloc_workqueue("writeback", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
  // Without memory for a queue of its own, writeback runs on the shared unbound one.
  return wq ? wq : system_unbound_wq;
}

bool wb_test(struct address_space* m, int bit) {
  return (__atomic_load_n(&m->wb_state, __ATOMIC_ACQUIRE) >> bit) & 1UL;
}
// The bits are changed atomically because not every access holds the list lock: bdi_unregister
// clears kWbSyncing and mapping_wb_detach waits on it without the lock.
void wb_set(struct address_space* m, int bit) { __atomic_fetch_or(&m->wb_state, 1UL << bit, __ATOMIC_SEQ_CST); }
void wb_clear(struct address_space* m, int bit) { __atomic_fetch_and(&m->wb_state, ~(1UL << bit), __ATOMIC_SEQ_CST); }

bool over_dirty_limit() { return global_node_page_state(NR_FILE_DIRTY) > writeback_dirty_background_pages(); }

void wb_workfn(struct work_struct* work);

// Takes a queued mapping off the dirty list for one writeback pass; called with the list lock,
// which it drops.
static void wb_take_mapping(struct bdi_writeback* wb, struct address_space* m) {
  list_del_init(&m->wb_list);
  // Both bits change under one hold of the list lock, so mapping_wb_detach, which takes that lock,
  // finds the mapping either queued or syncing. With kWbQueued clear, a folio dirtied during the
  // pass can list the mapping again.
  wb_clear(m, kWbQueued);
  wb_set(m, kWbSyncing);
  spin_unlock(&wb->list_lock);
}

// Ends a writeback pass: a mapping still dirty (redirtied, or skipped under writeback) waits a
// full age again; waiters for the pass are woken.
static void wb_return_mapping(struct bdi_writeback* wb, struct address_space* m) {
  spin_lock(&wb->list_lock);
  // An exiting mapping must not be listed again, as its inode is going away. One that
  // mapping_mark_dirty listed during the pass is already linked, and adding it twice would corrupt
  // the list.
  if (!mapping_exiting(m) && !wb_test(m, kWbQueued) && mapping_tagged(m, PAGECACHE_TAG_DIRTY)) {
    m->dirtied_when = jiffies;
    list_add_tail(&m->wb_list, &wb->b_dirty);
    wb_set(m, kWbQueued);
  }
  // The last access to the mapping: once this bit is clear, mapping_wb_detach may return and the
  // mapping may be freed. What follows uses only the device's own state.
  wb_clear(m, kWbSyncing);
  spin_unlock(&wb->list_lock);
  wake_up_all(&wb->sync_wait);
}

void bdi_wb_init(struct backing_dev_info* bdi) {
  bdi->wb.bdi = bdi;
  spin_lock_init(&bdi->wb.list_lock);
  INIT_LIST_HEAD(&bdi->wb.b_dirty);
  INIT_DELAYED_WORK(&bdi->wb.dwork, wb_workfn);
  init_waitqueue_head(&bdi->wb.sync_wait);
}

// One flusher pass: the mappings dirty for the expiry age, and while above the dirty limit
// the oldest ones whatever their age. Each mapping is written at most once per pass.
void wb_workfn(struct work_struct* work) {
  struct bdi_writeback* wb = container_of(to_delayed_work(work), struct bdi_writeback, dwork);
  // Cleared at the start, so that a writer who goes over the limit during this pass can ask for
  // another one.
  __atomic_store_n(&wb->bg_kicked, false, __ATOMIC_RELEASE);
  unsigned long budget = 0;
  spin_lock(&wb->list_lock);
  struct list_head* pos;
  // Mappings that are still dirty return to the tail, so above the limit the list might never run
  // empty. Its length at the start bounds the pass.
  list_for_each(pos, &wb->b_dirty) budget++;
  spin_unlock(&wb->list_lock);
  for (; budget > 0; budget--) {
    // Read again for each mapping: once enough has been written to fall below the limit, only
    // expired mappings are still taken.
    const bool background = over_dirty_limit();
    const unsigned long expired = jiffies - msecs_to_jiffies(DIRTY_EXPIRE_INTERVAL_MS);
    spin_lock(&wb->list_lock);
    struct address_space* m = nullptr;
    if (!list_empty(&wb->b_dirty)) {
      m = list_first_entry(&wb->b_dirty, struct address_space, wb_list);
      // Mappings are always appended with the current jiffies, so the list is in order of age.
      // When the head is too young, so are all behind it, and the pass can stop.
      if (!background && time_after(m->dirtied_when, expired)) m = nullptr;
    }
    if (!m) {
      spin_unlock(&wb->list_lock);
      break;
    }
    wb_take_mapping(wb, m);
    // The pass pins the mapping's super block against an unmount, which would otherwise shut it
    // down while the file system still holds dentries and inodes for this write; a super block
    // being unmounted is left to its unmount, which writes what it evicts.
    struct super_block* sb = m->host ? m->host->i_sb : nullptr;
    if (sb && !down_read_trylock(&sb->s_umount)) {
      // If still dirty, it goes to the tail with a new age, and the pass moves on to the mappings
      // of other super blocks.
      wb_return_mapping(wb, m);
      continue;
    }

    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = LONG_MAX;
    // The walk starts at the mapping's writeback_index, so a mapping written in parts moves
    // forward from pass to pass.
    wbc.range_cyclic = 1;
    wbc.range_end = LLONG_MAX;
    wbc.for_kupdate = !background;
    wbc.for_background = background;
    do_writepages(m, &wbc);
    if (sb) up_read(&sb->s_umount);

    wb_return_mapping(wb, m);
  }
  spin_lock(&wb->list_lock);
  // With an empty list the timer is not armed again; mapping_mark_dirty starts it when the next
  // mapping is listed.
  bool more = !list_empty(&wb->b_dirty) && wb->registered;
  spin_unlock(&wb->list_lock);
  if (more) queue_delayed_work(writeback_wq(), &wb->dwork, msecs_to_jiffies(DIRTY_WRITEBACK_INTERVAL_MS));
}

}  // namespace

struct backing_dev_info noop_backing_dev_info;

static struct backing_dev_info* noop_bdi() {
  static std::once_flag once;
  std::call_once(once, [] {
    bdi_wb_init(&noop_backing_dev_info);
    noop_backing_dev_info.ra_pages = VM_READAHEAD_PAGES;
    noop_backing_dev_info.io_pages = VM_READAHEAD_PAGES;
    noop_backing_dev_info.refcnt = 1;
    snprintf(noop_backing_dev_info.name, sizeof(noop_backing_dev_info.name), "noop");
    // Set directly, without bdi_register: mappings whose super block has no device of its own are
    // listed here and need a working flusher.
    noop_backing_dev_info.wb.registered = true;
  });
  return &noop_backing_dev_info;
}

// The shared record is set up on first use; super blocks point at it from their start.
static struct backing_dev_info* bdi_ready(struct backing_dev_info* bdi) {
  return !bdi || bdi == &noop_backing_dev_info ? noop_bdi() : bdi;
}

struct backing_dev_info* inode_to_bdi(struct inode* inode) {
  return bdi_ready(inode && inode->i_sb ? inode->i_sb->s_bdi : nullptr);
}

int super_setup_bdi_name(struct super_block* sb, const char* fmt, ...) {
  struct backing_dev_info* bdi = bdi_alloc(0);
  if (!bdi) return -ENOMEM;
  va_list args;
  va_start(args, fmt);
  int err = bdi_register_va(bdi, fmt, args);
  va_end(args);
  if (err) {
    // Drops the only reference, which frees the record. On success that reference passes to
    // sb->s_bdi.
    bdi_put(bdi);
    return err;
  }
  WARN_ON(sb->s_bdi && sb->s_bdi != &noop_backing_dev_info);
  sb->s_bdi = bdi;
  sb->s_iflags |= SB_I_PERSB_BDI;
  return 0;
}

int super_setup_bdi(struct super_block* sb) {
  static std::atomic<long> seq{0};
  // The type name is cut to 28 characters, and the counter, shared by all types, keeps names
  // apart: a first call for type "abc" gives "abc-0", the next call ends in "-1".
  return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type ? sb->s_type->name : "none", seq.fetch_add(1));
}

struct backing_dev_info* mapping_to_bdi(struct address_space* mapping) {
  return inode_to_bdi(mapping->host);
}

struct backing_dev_info* bdi_alloc(int) {
  auto* bdi = static_cast<struct backing_dev_info*>(kzalloc(sizeof(struct backing_dev_info), GFP_KERNEL));
  if (!bdi) return nullptr;
  bdi_wb_init(bdi);
  bdi->ra_pages = VM_READAHEAD_PAGES;
  bdi->io_pages = VM_READAHEAD_PAGES;
  bdi->capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
  bdi->refcnt = 1;
  return bdi;
}

int bdi_register_va(struct backing_dev_info* bdi, const char* fmt, va_list args) {
  // A second registration succeeds and keeps the first name.
  if (bdi->wb.registered) return 0;
  vsnprintf(bdi->name, sizeof(bdi->name), fmt, args);
  spin_lock(&bdi->wb.list_lock);
  bdi->wb.registered = true;
  spin_unlock(&bdi->wb.list_lock);
  return 0;
}

int bdi_register(struct backing_dev_info* bdi, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int ret = bdi_register_va(bdi, fmt, args);
  va_end(args);
  return ret;
}

void bdi_unregister(struct backing_dev_info* bdi) {
  spin_lock(&bdi->wb.list_lock);
  bool was = bdi->wb.registered;
  // Cleared before the cancel, so that neither wb_workfn nor mapping_mark_dirty finds a reason to
  // arm the timer again. A second call, such as the one from bdi_put after an explicit unregister,
  // returns early.
  bdi->wb.registered = false;
  spin_unlock(&bdi->wb.list_lock);
  if (!was) return;
  cancel_delayed_work_sync(&bdi->wb.dwork);
  // Whatever is still listed is written now, so that nothing dirty is left behind unseen.
  for (;;) {
    spin_lock(&bdi->wb.list_lock);
    if (list_empty(&bdi->wb.b_dirty)) {
      spin_unlock(&bdi->wb.list_lock);
      break;
    }
    struct address_space* m = list_first_entry(&bdi->wb.b_dirty, struct address_space, wb_list);
    // The same steps as wb_take_mapping, but the mapping is not put back afterwards: one whose
    // write keeps failing would otherwise hold this loop forever.
    list_del_init(&m->wb_list);
    wb_clear(m, kWbQueued);
    wb_set(m, kWbSyncing);
    spin_unlock(&bdi->wb.list_lock);
    filemap_write_and_wait(m);
    wb_clear(m, kWbSyncing);
    wake_up_all(&bdi->wb.sync_wait);
  }
}

void bdi_get(struct backing_dev_info* bdi) { __atomic_fetch_add(&bdi->refcnt, 1, __ATOMIC_RELAXED); }

void bdi_put(struct backing_dev_info* bdi) {
  // The shared record is static and must never reach kfree, whatever its count.
  if (!bdi || bdi == &noop_backing_dev_info) return;
  if (__atomic_sub_fetch(&bdi->refcnt, 1, __ATOMIC_ACQ_REL) != 0) return;
  bdi_unregister(bdi);
  kfree(bdi);
}

unsigned long bdi_nr_dirty_mappings(struct backing_dev_info* bdi) {
  unsigned long n = 0;
  // A snapshot only: mappings in the middle of a writeback pass are off the list and not counted.
  spin_lock(&bdi->wb.list_lock);
  struct list_head* pos;
  list_for_each(pos, &bdi->wb.b_dirty) n++;
  spin_unlock(&bdi->wb.list_lock);
  return n;
}

void wakeup_flusher_threads_bdi(struct backing_dev_info* bdi, int) {
  // mod_delayed_work moves a timer that is already pending to now, where queue_delayed_work would
  // leave it at its old time.
  if (bdi->wb.registered) mod_delayed_work(writeback_wq(), &bdi->wb.dwork, 0);
}

void bdi_start_background_writeback(struct backing_dev_info* bdi) {
  wakeup_flusher_threads_bdi(bdi, WB_REASON_BACKGROUND);
}

namespace kernel_internal {

void mapping_mark_dirty(struct address_space* mapping) {
  // A quick test without the lock, since this runs for every folio that turns dirty and the
  // mapping is usually listed already. The answer is checked again under the lock below.
  if (wb_test(mapping, kWbQueued) || mapping_exiting(mapping)) return;
  struct backing_dev_info* bdi = mapping_to_bdi(mapping);
  struct bdi_writeback* wb = &bdi->wb;
  spin_lock(&wb->list_lock);
  bool arm = false;
  if (!wb_test(mapping, kWbQueued) && !mapping_exiting(mapping)) {
    // Only the first mapping on an empty list arms the timer; for later ones it is pending, or the
    // running pass arms it again itself.
    arm = list_empty(&wb->b_dirty) && wb->registered;
    // The age counts from when the mapping was listed; folios dirtied later do not move it, so a
    // busy file still expires.
    mapping->dirtied_when = jiffies;
    // Remembered so that mapping_wb_detach takes the lock of the list the mapping is really on.
    mapping->wb_bdi = bdi;
    list_add_tail(&mapping->wb_list, &wb->b_dirty);
    wb_set(mapping, kWbQueued);
  }
  spin_unlock(&wb->list_lock);
  if (arm) queue_delayed_work(writeback_wq(), &wb->dwork, msecs_to_jiffies(DIRTY_WRITEBACK_INTERVAL_MS));
}

void mapping_wb_detach(struct address_space* mapping) {
  // Set before the lock is taken: from here on neither mapping_mark_dirty nor wb_return_mapping
  // lists the mapping again, so once it is off it stays off.
  mapping_set_exiting(mapping);
  struct backing_dev_info* bdi = mapping->wb_bdi;
  // No device was ever recorded, so the mapping has never been listed and no pass can hold it.
  if (!bdi) return;
  struct bdi_writeback* wb = &bdi->wb;
  spin_lock(&wb->list_lock);
  if (wb_test(mapping, kWbQueued)) {
    list_del_init(&mapping->wb_list);
    wb_clear(mapping, kWbQueued);
  }
  spin_unlock(&wb->list_lock);
  // The wait must be outside the list lock, which wb_return_mapping needs in order to clear the
  // bit.
  wait_event(wb->sync_wait, !wb_test(mapping, kWbSyncing));
}

}  // namespace kernel_internal

void writeback_set_dirty_background_pages(unsigned long pages) { g_dirty_background.store(pages); }

unsigned long writeback_dirty_background_pages() {
  unsigned long v = g_dirty_background.load();
  if (!v) {
    v = default_dirty_background();
    unsigned long zero = 0;
    // Replaces only a 0, so a limit set by another thread in the meantime wins over the default;
    // the load below picks up whichever is there.
    g_dirty_background.compare_exchange_strong(zero, v);
    v = g_dirty_background.load();
  }
  return v;
}

void balance_dirty_pages_ratelimited(struct address_space* mapping) {
  // The writer is never held back here: above the limit it only asks for a flusher pass and goes
  // on.
  if (!over_dirty_limit()) return;
  struct backing_dev_info* bdi = mapping_to_bdi(mapping);
  // One kick until the flusher has started its pass, not one per page written.
  if (!__atomic_exchange_n(&bdi->wb.bg_kicked, true, __ATOMIC_ACQ_REL)) bdi_start_background_writeback(bdi);
}

static void sb_mappings_writeback(struct super_block* sb, bool wait) {
  struct backing_dev_info* bdi = bdi_ready(sb->s_bdi);
  struct bdi_writeback* wb = &bdi->wb;
  // One pass over what is listed now; each mapping is taken off the list while it is written.
  unsigned long budget = bdi_nr_dirty_mappings(bdi);
  for (; budget > 0; budget--) {
    spin_lock(&wb->list_lock);
    struct address_space* m = nullptr;
    struct list_head* pos;
    // The list can hold mappings of several super blocks, as on the shared record. The search
    // starts from the head each round because the lock is dropped during the write and the list
    // may have changed.
    list_for_each(pos, &wb->b_dirty) {
      struct address_space* c = list_entry(pos, struct address_space, wb_list);
      if (c->host && c->host->i_sb == sb) {
        m = c;
        break;
      }
    }
    if (!m) {
      spin_unlock(&wb->list_lock);
      break;
    }
    wb_take_mapping(wb, m);
    if (wait)
      filemap_write_and_wait(m);
    else
      filemap_flush(m);
    wb_return_mapping(wb, m);
  }
}

// Both cover data pages only; the inodes themselves are not written here.
void sync_inodes_sb(struct super_block* sb) { sb_mappings_writeback(sb, true); }
void writeback_inodes_sb(struct super_block* sb, int) { sb_mappings_writeback(sb, false); }

// Truncation and invalidation of a mapping's folios. Truncation removes every folio of the range,
// waiting for locks and writeback, and drops dirty data; invalidation removes only what can go
// without losing data (invalidate_mapping_pages) or writes dirty folios first
// (invalidate_inode_pages2_range). unmap_mapping_range hands the range to the host bridge,
// which drops the kernel's own mapped pages of the file.
#include <atomic>

#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/host/kmm.h"
#include "kernel/pagecache_internal.h"
#include "kernel/pagemap.h"
#include "kernel/printk.h"
#include "kernel/sched.h"

using namespace kernel_internal;

namespace {
std::atomic<kmm_unmap_hook_t> g_unmap_hook{nullptr};
}

void kmm_set_unmap_hook(kmm_unmap_hook_t hook) { g_unmap_hook.store(hook); }

namespace kernel_internal {
void mapping_call_unmap_hook(struct address_space* mapping, loff_t start, loff_t len) {
  kmm_unmap_hook_t hook = g_unmap_hook.load();
  if (hook) hook(mapping, start, len);
}
}  // namespace kernel_internal

void unmap_mapping_range(struct address_space* mapping, loff_t holebegin, loff_t holelen, int) {
  mapping_call_unmap_hook(mapping, holebegin, holelen);
}

void unmap_mapping_pages(struct address_space* mapping, pgoff_t start, pgoff_t nr, bool) {
  mapping_call_unmap_hook(mapping, (loff_t)start << PAGE_SHIFT, (loff_t)nr << PAGE_SHIFT);
}

static void folio_invalidate(struct folio* folio, size_t offset, size_t length) {
  const struct address_space_operations* aops = folio->mapping ? folio->mapping->a_ops : nullptr;
  if (aops && aops->invalidate_folio) aops->invalidate_folio(folio, offset, length);
}

// A locked folio of the mapping leaves it: private data invalidated, dirty data dropped.
static void truncate_inode_folio(struct address_space* mapping, struct folio* folio) {
  if (folio->mapping != mapping) return;
  if (folio_has_private(folio)) folio_invalidate(folio, 0, folio_size(folio));
  folio_cancel_dirty(folio);
  folio_clear_mappedtodisk(folio);
  filemap_remove_folio(folio);
}

// The folio holding byte `start` (and perhaps `end`) keeps its place; the part of it in
// [start, end] is zeroed and invalidated. A folio wholly inside goes.
static void truncate_partial_folio(struct address_space* mapping, pgoff_t index, loff_t start, loff_t end) {
  struct folio* folio = filemap_lock_folio(mapping, index);
  if (IS_ERR(folio)) return;
  folio_wait_writeback(folio);
  loff_t pos = folio_pos(folio);
  size_t offset = start > pos ? (size_t)(start - pos) : 0;
  size_t length = folio_size(folio) - offset;
  if (end != -1 && end < pos + (loff_t)folio_size(folio) - 1) length = (size_t)(end + 1 - pos) - offset;
  if (length == folio_size(folio)) {
    truncate_inode_folio(mapping, folio);
  } else {
    folio_zero_range(folio, offset, length);
    if (folio_has_private(folio)) folio_invalidate(folio, offset, length);
  }
  folio_unlock(folio);
  folio_put(folio);
}

void truncate_inode_pages_range(struct address_space* mapping, loff_t lstart, loff_t lend) {
  if (mapping_empty(mapping) || (lend != -1 && lend < lstart)) return;
  // Whole pages are [start, end); the pages holding lstart and lend may be partial.
  pgoff_t start = (pgoff_t)((lstart + (loff_t)PAGE_SIZE - 1) >> PAGE_SHIFT);
  pgoff_t end = lend == -1 ? (pgoff_t)-1 : (pgoff_t)((lend + 1) >> PAGE_SHIFT);
  const bool partial_start = (lstart & (loff_t)(PAGE_SIZE - 1)) != 0;
  const bool partial_end = lend != -1 && ((lend + 1) & (loff_t)(PAGE_SIZE - 1)) != 0;
  const pgoff_t start_page = (pgoff_t)(lstart >> PAGE_SHIFT);
  if (partial_start) truncate_partial_folio(mapping, start_page, lstart, lend);
  if (partial_end) {
    pgoff_t end_page = (pgoff_t)(lend >> PAGE_SHIFT);
    if (!partial_start || end_page != start_page) truncate_partial_folio(mapping, end_page, lstart, lend);
  }
  if (start >= end) return;
  // Repeat until a pass from the start finds nothing: folios may be added while we wait.
  struct folio_batch fbatch;
  folio_batch_init(&fbatch);
  unsigned batches = 0;
  for (;;) {
    pgoff_t index = start;
    bool found = false;
    while (index < end && filemap_get_folios(mapping, &index, end - 1, &fbatch)) {
      found = true;
      for (unsigned k = 0; k < fbatch.nr; k++) {
        struct folio* folio = fbatch.folios[k];
        folio_lock(folio);
        folio_wait_writeback(folio);
        truncate_inode_folio(mapping, folio);
        folio_unlock(folio);
      }
      folio_batch_release(&fbatch);
      pagecache_resched(&batches);
    }
    if (!found) break;
  }
}

void truncate_inode_pages(struct address_space* mapping, loff_t lstart) {
  truncate_inode_pages_range(mapping, lstart, -1);
}

void truncate_inode_pages_final(struct address_space* mapping) {
  mapping_wb_detach(mapping);
  truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(struct inode* inode, loff_t newsize) {
  struct address_space* mapping = inode->i_mapping;
  loff_t holebegin = round_up(newsize, (loff_t)PAGE_SIZE);
  // Unmap before and after: a fault between the two could map a page being removed.
  unmap_mapping_range(mapping, holebegin, 0, 1);
  truncate_inode_pages(mapping, newsize);
  unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(struct inode* inode, loff_t newsize) {
  i_size_write(inode, newsize);
  truncate_pagecache(inode, newsize);
}

void truncate_pagecache_range(struct inode* inode, loff_t lstart, loff_t lend) {
  struct address_space* mapping = inode->i_mapping;
  loff_t unmap_start = round_up(lstart, (loff_t)PAGE_SIZE);
  loff_t unmap_end = round_up(1 + lend, (loff_t)PAGE_SIZE) - 1;
  if (unmap_end > unmap_start) unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
  truncate_inode_pages_range(mapping, lstart, lend);
}

bool filemap_release_folio(struct folio* folio, gfp_t gfp) {
  if (!folio_has_private(folio)) return true;
  if (folio_test_writeback(folio)) return false;
  struct address_space* mapping = folio->mapping;
  if (mapping && mapping->a_ops && mapping->a_ops->release_folio) return mapping->a_ops->release_folio(folio, gfp);
  return false;
}

// Removes a locked folio that nobody but the cache and the caller (one reference each, plus
// one for attached private data) uses and that is clean. 1 when it went.
int remove_mapping(struct address_space* mapping, struct folio* folio) {
  xa_lock_irq(&mapping->i_pages);
  int expected = 2 + (folio_test_private(folio) ? 1 : 0);
  if (folio->mapping != mapping || folio_test_dirty(folio) || folio_test_writeback(folio) ||
      folio_ref_count(folio) > expected) {
    xa_unlock_irq(&mapping->i_pages);
    return 0;
  }
  filemap_unlink_locked(mapping, folio);
  xa_unlock_irq(&mapping->i_pages);
  filemap_free_removed(mapping, folio);
  return 1;
}

static int mapping_evict_folio(struct address_space* mapping, struct folio* folio) {
  if (folio_test_dirty(folio) || folio_test_writeback(folio) || folio_mapped(folio)) return 0;
  if (folio_ref_count(folio) > 2 + (folio_has_private(folio) ? 1 : 0)) return 0;
  if (folio_has_private(folio) && !filemap_release_folio(folio, 0)) return 0;
  return remove_mapping(mapping, folio);
}

unsigned long invalidate_mapping_pages(struct address_space* mapping, pgoff_t start, pgoff_t end) {
  unsigned long count = 0;
  struct folio_batch fbatch;
  folio_batch_init(&fbatch);
  unsigned batches = 0;
  pgoff_t index = start;
  while (index <= end && filemap_get_folios(mapping, &index, end, &fbatch)) {
    for (unsigned k = 0; k < fbatch.nr; k++) {
      struct folio* folio = fbatch.folios[k];
      // Locked folios are in use (being read or written): they stay.
      if (!folio_trylock(folio)) continue;
      if (folio->mapping == mapping) count += (unsigned long)mapping_evict_folio(mapping, folio);
      folio_unlock(folio);
    }
    folio_batch_release(&fbatch);
    pagecache_resched(&batches);
    if (index == 0) break;  // wrapped past the last index
  }
  // The kernel's mapped pages of the range hold the old data as well.
  mapping_call_unmap_hook(mapping, (loff_t)start << PAGE_SHIFT,
                          end == (pgoff_t)-1 ? 0 : (loff_t)(end - start + 1) << PAGE_SHIFT);
  return count;
}

void invalidate_remote_inode(struct inode* inode) {
  umode_t mode = READ_ONCE(inode->i_mode);
  if (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)) invalidate_mapping_pages(inode->i_mapping, 0, (pgoff_t)-1);
}

static int folio_launder(struct address_space* mapping, struct folio* folio) {
  if (!folio_test_dirty(folio)) return 0;
  if (folio->mapping != mapping || !mapping->a_ops || !mapping->a_ops->launder_folio) return 0;
  return mapping->a_ops->launder_folio(folio);
}

static int invalidate_complete_folio2(struct address_space* mapping, struct folio* folio) {
  if (folio->mapping != mapping) return 0;
  if (folio_has_private(folio) && !filemap_release_folio(folio, GFP_KERNEL)) return 0;
  xa_lock_irq(&mapping->i_pages);
  if (folio_test_dirty(folio)) {
    xa_unlock_irq(&mapping->i_pages);
    return 0;
  }
  filemap_unlink_locked(mapping, folio);
  xa_unlock_irq(&mapping->i_pages);
  filemap_free_removed(mapping, folio);
  return 1;
}

int invalidate_inode_pages2_range(struct address_space* mapping, pgoff_t start, pgoff_t end) {
  int ret = 0;
  struct folio_batch fbatch;
  folio_batch_init(&fbatch);
  unsigned batches = 0;
  pgoff_t index = start;
  while (index <= end && filemap_get_folios(mapping, &index, end, &fbatch)) {
    for (unsigned k = 0; k < fbatch.nr; k++) {
      struct folio* folio = fbatch.folios[k];
      folio_lock(folio);
      if (folio->mapping != mapping) {
        folio_unlock(folio);
        continue;
      }
      folio_wait_writeback(folio);
      int ret2 = folio_launder(mapping, folio);
      if (ret2 == 0 && !invalidate_complete_folio2(mapping, folio)) ret2 = -EBUSY;
      if (ret2 < 0) ret = ret2;
      folio_unlock(folio);
    }
    folio_batch_release(&fbatch);
    pagecache_resched(&batches);
    if (index == 0) break;
  }
  mapping_call_unmap_hook(mapping, (loff_t)start << PAGE_SHIFT,
                          end == (pgoff_t)-1 ? 0 : (loff_t)(end - start + 1) << PAGE_SHIFT);
  return ret;
}

int invalidate_inode_pages2(struct address_space* mapping) {
  return invalidate_inode_pages2_range(mapping, 0, (pgoff_t)-1);
}

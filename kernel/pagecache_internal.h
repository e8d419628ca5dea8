// What the page-cache files of kernel/ share among themselves: the index under xa_lock, the
// page counters, the writeback wake-up and the flusher's hold on a mapping.
#pragma once

#include "kernel/pagemap.h"
#include "kernel/sched.h"

namespace kernel_internal {
void node_stat_mod(enum node_stat_item item, long delta);
// With mapping->i_pages.xa_lock held.
void xa_set_tag_locked(struct address_space* m, pgoff_t index, xa_mark_t tag);
void xa_clear_tag_locked(struct address_space* m, pgoff_t index, xa_mark_t tag);
bool xa_get_tag_locked(struct address_space* m, pgoff_t index, xa_mark_t tag);
struct folio* xa_load_locked(struct address_space* m, pgoff_t index);
void filemap_unlink_locked(struct address_space* m, struct folio* folio);
// After filemap_unlink_locked, without the lock: free_folio and the cache's reference.
void filemap_free_removed(struct address_space* m, struct folio* folio);
// Drops the folio from NR_FILE_DIRTY when it was counted there.
void folio_unaccount_dirty(struct folio* folio);
void folio_wake_writeback(struct folio* folio);
// The mapping became dirty: onto its device's dirty list (when not there yet).
void mapping_mark_dirty(struct address_space* mapping);
// The mapping is going away: off the dirty list, after a flusher pass on it has ended.
void mapping_wb_detach(struct address_space* mapping);
// Calls the host bridge's unmap hook, when one is set.
void mapping_call_unmap_hook(struct address_space* mapping, loff_t start, loff_t len);
// A yield is a system call here: the page walks yield once per 16 batches of folios.
static inline void pagecache_resched(unsigned* batches) {
  if (!(++*batches & 15)) cond_resched();
}
}  // namespace kernel_internal

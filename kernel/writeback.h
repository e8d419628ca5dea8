// Writeback: the writeback_control that a writeback pass hands to the file system, the generic
// page walk (write_cache_pages), writing and waiting on a mapping's dirty pages, and the dirty
// page limit that starts the flusher early (the flusher itself is in kernel/backing-dev.h).
#pragma once

#include "kernel/pagemap.h"
#include "kernel/types.h"

enum writeback_sync_modes {
  WB_SYNC_NONE,  // do what can be done without waiting: skip folios under writeback
  WB_SYNC_ALL,   // data integrity: wait for folios under writeback and write them again
};

enum wb_reason {
  WB_REASON_BACKGROUND,
  WB_REASON_VMSCAN,
  WB_REASON_SYNC,
  WB_REASON_PERIODIC,
  WB_REASON_LAPTOP_TIMER,
  WB_REASON_FS_FREE_SPACE,
  WB_REASON_FORKER_THREAD,
  WB_REASON_FOREIGN_FLUSH,
  WB_REASON_MAX,
};

struct writeback_control {
  long nr_to_write;    // pages left to write; lowered by each page written
  long pages_skipped;  // pages given back dirty
  loff_t range_start;  // bytes, inclusive, when not range_cyclic
  loff_t range_end;
  enum writeback_sync_modes sync_mode;
  unsigned for_kupdate : 1;  // the periodic pass of old dirty data
  unsigned for_background : 1;
  unsigned tagged_writepages : 1;
  unsigned for_reclaim : 1;
  unsigned range_cyclic : 1;  // from writeback_index to the end
  unsigned for_sync : 1;
  unsigned unpinned_netfs_wb : 1;
  unsigned no_cgroup_owner : 1;
};

static inline long wbc_to_tag(struct writeback_control* wbc) {
  return (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY;
}

// writepage returns this to say it kept the folio locked and dirty.
#define AOP_WRITEPAGE_ACTIVATE 0x80000

typedef int (*writepage_t)(struct folio* folio, struct writeback_control* wbc, void* data);
// Walks the dirty folios of wbc's range in index order (TOWRITE-tagged ones for WB_SYNC_ALL),
// locks each, waits for (WB_SYNC_ALL) or skips (WB_SYNC_NONE) one under writeback, clears its
// dirty flag and calls writepage with it locked. Stops early on an error or on nr_to_write for
// WB_SYNC_NONE; for WB_SYNC_ALL it goes on and returns the first error.
int write_cache_pages(struct address_space* mapping, struct writeback_control* wbc, writepage_t writepage, void* data);
// writepages of the mapping, or write_cache_pages over its writepage.
int do_writepages(struct address_space* mapping, struct writeback_control* wbc);

// Starting writeback of a mapping and waiting for it. The *wait* forms also take the mapping's
// AS_ error marks (filemap_check_errors); the range forms take inclusive byte ranges.
int filemap_fdatawrite_wbc(struct address_space* mapping, struct writeback_control* wbc);
int filemap_fdatawrite(struct address_space* mapping);
int filemap_fdatawrite_range(struct address_space* mapping, loff_t start, loff_t end);
int __filemap_fdatawrite_range(struct address_space* mapping, loff_t start, loff_t end, int sync_mode);
int filemap_flush(struct address_space* mapping);
int filemap_fdatawait_range(struct address_space* mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_range_keep_errors(struct address_space* mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait(struct address_space* mapping);
int filemap_fdatawait_keep_errors(struct address_space* mapping);
int filemap_write_and_wait_range(struct address_space* mapping, loff_t lstart, loff_t lend);
int filemap_write_and_wait(struct address_space* mapping);
// As filemap_write_and_wait_range, with the error reported through the file's errseq cursor.
int file_write_and_wait_range(struct file* file, loff_t start, loff_t end);
static inline int file_write_and_wait(struct file* file) { return file_write_and_wait_range(file, 0, LLONG_MAX); }
int file_fdatawait_range(struct file* file, loff_t start, loff_t end);
// Writes the inode's dirty pages for data integrity and, when sync, waits for them; then the
// super block's write_inode when there is one.
int write_inode_now(struct inode* inode, int sync);
int sync_inode_metadata(struct inode* inode, int wait);

// The dirty limit: above `background` dirty pages in all caches the flushers write back at
// once, oldest mappings first, until the count is below it again. The default is a tenth of
// the machine's memory, at least 1024 pages.
void balance_dirty_pages_ratelimited(struct address_space* mapping);
void writeback_set_dirty_background_pages(unsigned long pages);
unsigned long writeback_dirty_background_pages();
// The flusher's periods, in ticks: how often it wakes and how old dirty data may get.
#define DIRTY_WRITEBACK_INTERVAL_MS 5000
#define DIRTY_EXPIRE_INTERVAL_MS 30000

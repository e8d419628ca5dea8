// The page-cache mode of regular files: the file-operation table `qelt_file_pagecache_ops` that
// `enable_cache` gives every regular file, and the address-space table `qelt_addrspace_ops` that
// every regular file carries. Written bytes wait in pages that remember the range the servers do
// not have yet and go out in batches of consecutive pages; reads fill pages in batches; large
// requests go around the cache. Cached pages are trusted only between an acquire (write back,
// refresh the inode, drop the pages) and a release (write back and wait).
#pragma once

#include "kernel/completion.h"
#include "kernel/filelock.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/pagemap.h"
#include "kernel/types.h"
#include "kernel/uio.h"
#include "kernel/workqueue.h"
#include "kernel/writeback.h"
#include "source/net/fs/remote_io_info.h"

struct app;
struct writeback_control;

extern const struct file_operations qelt_file_pagecache_ops;
extern const struct address_space_operations qelt_addrspace_ops;

// Files of the burst buffer: 1 byte up to this size.
#define QELT_BURST_BUFF_MAX_SIZE 16777216ll

// The dirty range kept in a page's private word: first byte in bits 0-11, last byte (inclusive)
// in bits 12-23. Valid while PG_private is set and PG_owner_priv_1 clear.
static inline bool qelt_page_has_range(const struct page* p) { return PagePrivate(p) && !PageOwnerPriv1(p); }
static inline u32 qelt_page_range_first(const struct page* p) { return (u32)(page_private(p) & 0xfffu); }
static inline u32 qelt_page_range_last(const struct page* p) { return (u32)((page_private(p) >> 12) & 0xfffu); }
static inline void qelt_page_set_range(struct page* p, u32 first, u32 last) {
  set_page_private(p, (unsigned long)(first & 0xfffu) | ((unsigned long)(last & 0xfffu) << 12));
  SetPagePrivate(p);
  ClearPageOwnerPriv1(p);
}

// --- file operations (page-cache mode) ---------------------------------------------------------
ssize_t qelt_read_iter(struct kiocb* iocb, struct iov_iter* to);
ssize_t qelt_write_iter(struct kiocb* iocb, struct iov_iter* from);
ssize_t qelt_read_iter_sync(struct kiocb* iocb, struct iov_iter* to);
ssize_t qelt_write_iter_sync(struct kiocb* iocb, struct iov_iter* from);
int qelt_open(struct inode* inode, struct file* file);
int qelt_flush(struct file* file, fl_owner_t id);
int qelt_release(struct inode* inode, struct file* file);
int qelt_fsync(struct file* file, loff_t start, loff_t end, int datasync);
int qelt_flock(struct file* file, int cmd, struct file_lock* fl);
int qelt_lock(struct file* file, int cmd, struct file_lock* fl);
int qelt_mmap(struct file* file, struct vm_area_struct* vma);
// Writes back every dirty page of the file and waits: 0 or the writeback's errno.
int qelt_release_range(struct file* file);
// Release, refresh from the metadata server, drop every cached page (start and end unused).
int qelt_acquire_range(struct file* file, loff_t start, loff_t end);
struct qelt_inode;
// Frees the burst image of small files: bytes reached the servers around it, or it is done.
void qelt_burst_forget(struct qelt_inode* qi);

// --- writeback ------------------------------------------------------------------------------------
// One batch of consecutive pages: the page array and the vector live in the same pool object.
struct writepages_ctl;
struct writepages_state {
  struct page** pages;
  struct kvec* iov;
  u32 nr_pages;
  struct writepages_ctl* ctl;
  struct work_struct work;
  struct remote_io_info rio;  // the call's, copied at submission: the planner writes into it
};

// One writeback call, on its caller's stack.
struct writepages_ctl {
  struct remote_io_info rio;
  struct writepages_state* state;
  struct writeback_control* wbc;
  struct inode* inode;
  bool unlock;
  u32 nr_submitted;
  atomic_t nr_finished;
  struct completion done;
};

int qelt_write_begin(struct file* file, struct address_space* mapping, loff_t pos, unsigned len, struct page** pagep,
                     void** fsdata);
int qelt_write_end(struct file* file, struct address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                   struct page* page, void* fsdata);
bool qelt_set_dirty_folio(struct address_space* mapping, struct folio* folio);
int qelt_writepage(struct page* page, struct writeback_control* wbc);
int qelt_writepages(struct address_space* mapping, struct writeback_control* wbc);
int qelt_flush_page(struct page* page);
int qelt_launder_folio(struct folio* folio);
void qelt_invalidate_folio(struct folio* folio, size_t offset, size_t length);
bool qelt_release_folio(struct folio* folio, gfp_t gfp);
int qelt_do_write_pages(struct address_space* mapping, struct writeback_control* wbc, struct page* page, bool unlock);
// Whether page must start a new batch after the batch's last page (nr pages so far).
bool qelt_writepages_state_must_flush_before(struct page* last, u32 nr, struct page* page);
// The byte run that a batch of pages sends: offset and length, or -EIO when a page of the batch
// holds no valid range or a range that ends before it begins.
int qelt_writepages_prepare(struct writepages_state* st, s64* offset, size_t* bytes);
// How a finished batch leaves each page: the bytes the servers took, or a negative errno.
void qelt_writepages_finish(struct writepages_state* st, s64 result, bool drop);
struct writepages_state* writepages_state_alloc(struct writepages_ctl* ctl);

// --- readahead and page reads -------------------------------------------------------------------
struct qelt_ra_ctx;
struct readpages_state {
  struct page** pages;
  struct kvec* iov;
  u32 nr_pages;
  struct qelt_ra_ctx* ctx;
  struct work_struct work;
  struct remote_io_info rio;  // the context's, copied at submission
};

struct qelt_ra_ctx {
  struct remote_io_info rio;
  struct readpages_state* state;
  u32 handle_type;
  struct inode* inode;
  struct file* file;
  atomic_t ref;
};

void qelt_readahead(struct readahead_control* rac);
int qelt_read_folio(struct file* file, struct folio* folio);
int qelt_readpage(struct file* file, struct page* page);
struct readpages_state* readpages_state_alloc(struct qelt_ra_ctx* ctx);
void qelt_readpages_submit(struct app* app, struct readpages_state* st);
void qelt_readpages_work(struct readpages_state* st);
// Marks the pages of a read batch after a read of result bytes (0: nothing came back; zero_bytes
// of the stripe chunk then count as read) or an error.
void qelt_readpages_finish(struct readpages_state* st, s64 result, u64 zero_bytes);

// --- direct I/O ----------------------------------------------------------------------------------
ssize_t qelt_direct_IO(struct kiocb* iocb, struct iov_iter* iter);
ssize_t __qelt_direct_io(int rw, struct kiocb* iocb, struct iov_iter* iter, loff_t pos);
ssize_t qelt_dio_write(struct file* file, struct iov_iter* iter, loff_t pos, struct remote_io_info* rio);
ssize_t qelt_dio_read(struct file* file, struct iov_iter* iter, loff_t pos, struct remote_io_info* rio);

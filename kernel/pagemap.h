// The page cache: an address_space per inode maps page indexes to folios of PAGE_SIZE bytes and
// tags them DIRTY, WRITEBACK and TOWRITE, walked in index order; the file system's
// address_space_operations fill and write them. Folios are found, created, locked, dirtied,
// written back, truncated and invalidated here; errors of writeback are kept per mapping (the
// AS_EIO / AS_ENOSPC marks and an errseq_t that each opener checks once).
// The cache's own locks: i_pages.xa_lock guards the index and its tags and nrpages; a folio's
// lock bit (PG_locked) guards its contents and its place in the cache, and has no owner thread.
#pragma once

#include <climits>

#include "kernel/atomic.h"
#include "kernel/errseq.h"
#include "kernel/list.h"
#include "kernel/mm_types.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

struct inode;
struct file;
struct kiocb;
struct iov_iter;
struct writeback_control;
struct readahead_control;
struct backing_dev_info;
struct swap_info_struct;

// --- folio flags ------------------------------------------------------------------------------
// Tests load with acquire and changes are sequentially consistent, so that the bytes a filler
// wrote before folio_mark_uptodate or folio_unlock are seen by whoever sees the flag.
static inline bool __pgflag_test(const struct page* p, int bit) {
  return (__atomic_load_n(&p->flags, __ATOMIC_ACQUIRE) >> bit) & 1UL;
}
static inline void __pgflag_set(struct page* p, int bit) { __atomic_fetch_or(&p->flags, 1UL << bit, __ATOMIC_SEQ_CST); }
static inline void __pgflag_clear(struct page* p, int bit) {
  __atomic_fetch_and(&p->flags, ~(1UL << bit), __ATOMIC_SEQ_CST);
}
static inline bool __pgflag_test_set(struct page* p, int bit) {
  return (__atomic_fetch_or(&p->flags, 1UL << bit, __ATOMIC_SEQ_CST) >> bit) & 1UL;
}
static inline bool __pgflag_test_clear(struct page* p, int bit) {
  return (__atomic_fetch_and(&p->flags, ~(1UL << bit), __ATOMIC_SEQ_CST) >> bit) & 1UL;
}

// folio_test_x / folio_set_x / folio_clear_x / folio_test_set_x / folio_test_clear_x and the
// page forms PageX / SetPageX / ClearPageX / TestSetPageX / TestClearPageX.
#define __KFOLIO_FLAG(lname, uname, bit)                                                                      \
  static inline bool folio_test_##lname(const struct folio* f) { return __pgflag_test(&f->page, bit); }       \
  static inline void folio_set_##lname(struct folio* f) { __pgflag_set(&f->page, bit); }                      \
  static inline void __folio_set_##lname(struct folio* f) { __pgflag_set(&f->page, bit); }                    \
  static inline void folio_clear_##lname(struct folio* f) { __pgflag_clear(&f->page, bit); }                  \
  static inline void __folio_clear_##lname(struct folio* f) { __pgflag_clear(&f->page, bit); }                \
  static inline bool folio_test_set_##lname(struct folio* f) { return __pgflag_test_set(&f->page, bit); }     \
  static inline bool folio_test_clear_##lname(struct folio* f) { return __pgflag_test_clear(&f->page, bit); } \
  static inline bool Page##uname(const struct page* p) { return __pgflag_test(p, bit); }                      \
  static inline void SetPage##uname(struct page* p) { __pgflag_set(p, bit); }                                 \
  static inline void __SetPage##uname(struct page* p) { __pgflag_set(p, bit); }                               \
  static inline void ClearPage##uname(struct page* p) { __pgflag_clear(p, bit); }                             \
  static inline void __ClearPage##uname(struct page* p) { __pgflag_clear(p, bit); }                           \
  static inline bool TestSetPage##uname(struct page* p) { return __pgflag_test_set(p, bit); }                 \
  static inline bool TestClearPage##uname(struct page* p) { return __pgflag_test_clear(p, bit); }

__KFOLIO_FLAG(referenced, Referenced, PG_referenced)
__KFOLIO_FLAG(dirty, Dirty, PG_dirty)
__KFOLIO_FLAG(error, Error, PG_error)
__KFOLIO_FLAG(owner_priv_1, OwnerPriv1, PG_owner_priv_1)
__KFOLIO_FLAG(private, Private, PG_private)
__KFOLIO_FLAG(private_2, Private2, PG_private_2)
__KFOLIO_FLAG(mappedtodisk, MappedToDisk, PG_mappedtodisk)
__KFOLIO_FLAG(readahead, Readahead, PG_readahead)
__KFOLIO_FLAG(reclaim, Reclaim, PG_reclaim)
#undef __KFOLIO_FLAG

static inline bool folio_test_locked(const struct folio* f) { return __pgflag_test(&f->page, PG_locked); }
static inline bool PageLocked(const struct page* p) { return __pgflag_test(p, PG_locked); }
static inline bool folio_test_writeback(const struct folio* f) { return __pgflag_test(&f->page, PG_writeback); }
static inline bool PageWriteback(const struct page* p) { return __pgflag_test(p, PG_writeback); }
static inline bool folio_test_uptodate(const struct folio* f) { return __pgflag_test(&f->page, PG_uptodate); }
static inline bool PageUptodate(const struct page* p) { return __pgflag_test(p, PG_uptodate); }
static inline void folio_mark_uptodate(struct folio* f) { __pgflag_set(&f->page, PG_uptodate); }
static inline void SetPageUptodate(struct page* p) { __pgflag_set(p, PG_uptodate); }
static inline void folio_clear_uptodate(struct folio* f) { __pgflag_clear(&f->page, PG_uptodate); }
static inline void ClearPageUptodate(struct page* p) { __pgflag_clear(p, PG_uptodate); }
static inline bool folio_has_private(const struct folio* f) { return folio_test_private(f) || folio_test_private_2(f); }
static inline bool page_has_private(const struct page* p) { return folio_has_private(page_folio(p)); }

// The private word with the private flag and a reference, as the kernel pairs them.
void folio_attach_private(struct folio* folio, void* data);
void* folio_detach_private(struct folio* folio);
static inline void attach_page_private(struct page* p, void* data) { folio_attach_private(page_folio(p), data); }
static inline void* detach_page_private(struct page* p) { return folio_detach_private(page_folio(p)); }

// --- references -------------------------------------------------------------------------------
// A folio lives while it has references; the page cache holds one for every folio it indexes.
// The last folio_put frees the page.
static inline int folio_ref_count(const struct folio* f) { return __atomic_load_n(&f->_refcount, __ATOMIC_ACQUIRE); }
static inline int page_count(const struct page* p) { return folio_ref_count(page_folio(p)); }
static inline void folio_get(struct folio* f) { __atomic_fetch_add(&f->_refcount, 1, __ATOMIC_RELAXED); }
static inline void folio_ref_add(struct folio* f, int n) { __atomic_fetch_add(&f->_refcount, n, __ATOMIC_RELAXED); }
void folio_put(struct folio* folio);
void folio_put_refs(struct folio* folio, int refs);
static inline void get_page(struct page* p) { folio_get(page_folio(p)); }
static inline void put_page(struct page* p) { folio_put(page_folio(p)); }
static inline bool folio_mapped(const struct folio* f) { return __atomic_load_n(&f->_mapcount, __ATOMIC_ACQUIRE) > 0; }
static inline bool page_mapped(const struct page* p) { return folio_mapped(page_folio(p)); }

// A new folio (order 0 only), locked by nobody, with one reference; nullptr without memory.
struct folio* filemap_alloc_folio(gfp_t gfp, unsigned int order);
static inline struct folio* folio_alloc(gfp_t gfp, unsigned int order) { return filemap_alloc_folio(gfp, order); }

// --- the folio lock ---------------------------------------------------------------------------
// Sleeps (uninterruptibly) until it holds the lock bit. Whoever holds it may hand it on: the
// thread or work item that calls folio_unlock need not be the one that locked.
void folio_lock(struct folio* folio);
// 0, or -EINTR when a fatal signal ended the wait.
int folio_lock_killable(struct folio* folio);
static inline bool folio_trylock(struct folio* f) { return !__pgflag_test_set(&f->page, PG_locked); }
static inline void __folio_set_locked(struct folio* f) { __pgflag_set(&f->page, PG_locked); }
static inline void __folio_clear_locked(struct folio* f) { __pgflag_clear(&f->page, PG_locked); }
void folio_unlock(struct folio* folio);
// Waits until the folio is not locked, without taking the lock.
void folio_wait_locked(struct folio* folio);
static inline void lock_page(struct page* p) { folio_lock(page_folio(p)); }
static inline int trylock_page(struct page* p) { return folio_trylock(page_folio(p)) ? 1 : 0; }
static inline void unlock_page(struct page* p) { folio_unlock(page_folio(p)); }
static inline void wait_on_page_locked(struct page* p) { folio_wait_locked(page_folio(p)); }

// --- writeback state of a folio -----------------------------------------------------------------
// Start (the folio locked, its dirty flag cleared for I/O): PG_writeback and the WRITEBACK tag
// set, the DIRTY tag dropped unless the folio was dirtied again. End: both cleared, waiters
// woken. Either may run on any thread.
void __folio_start_writeback(struct folio* folio, bool keep_write);
static inline void folio_start_writeback(struct folio* f) { __folio_start_writeback(f, false); }
static inline void folio_start_writeback_keepwrite(struct folio* f) { __folio_start_writeback(f, true); }
static inline void set_page_writeback(struct page* p) { folio_start_writeback(page_folio(p)); }
void folio_end_writeback(struct folio* folio);
static inline void end_page_writeback(struct page* p) { folio_end_writeback(page_folio(p)); }
void folio_wait_writeback(struct folio* folio);
static inline void wait_on_page_writeback(struct page* p) { folio_wait_writeback(page_folio(p)); }
// Waits for writeback only where the mapping needs pages stable while they are written.
void folio_wait_stable(struct folio* folio);
static inline void wait_for_stable_page(struct page* p) { folio_wait_stable(page_folio(p)); }

// --- dirtying ---------------------------------------------------------------------------------
// folio_mark_dirty asks the mapping's dirty_folio; filemap_dirty_folio is the generic one: it
// sets the dirty flag and, when the folio is still in the cache, the DIRTY tag, counts the page
// and puts the mapping on its backing device's dirty list. True when the folio became dirty.
bool filemap_dirty_folio(struct address_space* mapping, struct folio* folio);
bool noop_dirty_folio(struct address_space* mapping, struct folio* folio);
bool folio_mark_dirty(struct folio* folio);
static inline bool set_page_dirty(struct page* p) { return folio_mark_dirty(page_folio(p)); }
static inline bool set_page_dirty_lock(struct page* p) {
  lock_page(p);
  bool r = set_page_dirty(p);
  unlock_page(p);
  return r;
}
static inline bool __set_page_dirty_nobuffers(struct page* p) {
  return filemap_dirty_folio(page_mapping(p), page_folio(p));
}
// Before writing a folio: clears its dirty flag (true when it was dirty). The DIRTY tag stays
// until writeback starts, so a folio that is not started gets written by the next pass.
bool folio_clear_dirty_for_io(struct folio* folio);
static inline int clear_page_dirty_for_io(struct page* p) { return folio_clear_dirty_for_io(page_folio(p)) ? 1 : 0; }
// A writepage that does not write now gives the folio back dirty (it keeps its private data).
bool folio_redirty_for_writepage(struct writeback_control* wbc, struct folio* folio);
static inline int redirty_page_for_writepage(struct writeback_control* wbc, struct page* p) {
  return folio_redirty_for_writepage(wbc, page_folio(p)) ? 1 : 0;
}
// Drops the dirty state of a folio whose data will not be written (truncation).
void folio_cancel_dirty(struct folio* folio);
static inline void cancel_dirty_page(struct page* p) { folio_cancel_dirty(page_folio(p)); }
static inline void folio_mark_accessed(struct folio*) {}
static inline void mark_page_accessed(struct page*) {}

// --- address spaces ---------------------------------------------------------------------------
// The index of a mapping; the tree behind it is kernel/filemap.cpp's.
struct xarray {
  spinlock_t xa_lock;
  void* xa_head;
};
static inline void xa_lock_irq(struct xarray* xa) { spin_lock(&xa->xa_lock); }
static inline void xa_unlock_irq(struct xarray* xa) { spin_unlock(&xa->xa_lock); }

typedef unsigned int xa_mark_t;
#define PAGECACHE_TAG_DIRTY ((xa_mark_t)0)
#define PAGECACHE_TAG_WRITEBACK ((xa_mark_t)1)
#define PAGECACHE_TAG_TOWRITE ((xa_mark_t)2)

// Bits of address_space.flags.
enum mapping_flags {
  AS_EIO = 0,     // a writeback failed with an I/O error
  AS_ENOSPC = 1,  // a writeback failed for lack of space
  AS_MM_ALL_LOCKS = 2,
  AS_UNEVICTABLE = 3,
  AS_EXITING = 4,  // the inode is being evicted: no new pages, off the flusher's list
  AS_NO_WRITEBACK_TAGS = 5,
  AS_LARGE_FOLIO_SUPPORT = 6,
  AS_RELEASE_ALWAYS = 7,
  AS_STABLE_WRITES = 8,
};

struct address_space_operations {
  int (*writepage)(struct page* page, struct writeback_control* wbc) = nullptr;
  int (*read_folio)(struct file* file, struct folio* folio) = nullptr;
  int (*writepages)(struct address_space* mapping, struct writeback_control* wbc) = nullptr;
  bool (*dirty_folio)(struct address_space* mapping, struct folio* folio) = nullptr;
  void (*readahead)(struct readahead_control* rac) = nullptr;
  int (*write_begin)(struct file* file, struct address_space* mapping, loff_t pos, unsigned len, struct page** pagep,
                     void** fsdata) = nullptr;
  int (*write_end)(struct file* file, struct address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                   struct page* page, void* fsdata) = nullptr;
  sector_t (*bmap)(struct address_space* mapping, sector_t block) = nullptr;
  void (*invalidate_folio)(struct folio* folio, size_t offset, size_t len) = nullptr;
  bool (*release_folio)(struct folio* folio, gfp_t gfp) = nullptr;
  void (*free_folio)(struct folio* folio) = nullptr;
  ssize_t (*direct_IO)(struct kiocb* iocb, struct iov_iter* iter) = nullptr;
  int (*migrate_folio)(struct address_space* mapping, struct folio* dst, struct folio* src, int mode) = nullptr;
  int (*launder_folio)(struct folio* folio) = nullptr;
  bool (*is_partially_uptodate)(struct folio* folio, size_t from, size_t count) = nullptr;
  void (*is_dirty_writeback)(struct folio* folio, bool* dirty, bool* writeback) = nullptr;
  int (*error_remove_folio)(struct address_space* mapping, struct folio* folio) = nullptr;
  int (*swap_activate)(struct swap_info_struct* sis, struct file* file, sector_t* span) = nullptr;
  void (*swap_deactivate)(struct file* file) = nullptr;
  int (*swap_rw)(struct kiocb* iocb, struct iov_iter* iter) = nullptr;
};
extern const struct address_space_operations empty_aops;

struct address_space {
  struct inode* host;
  struct xarray i_pages;
  gfp_t gfp_mask;            // for new folios; 0 means GFP_KERNEL
  atomic_t i_mmap_writable;  // writable shared mappings (mapping_map_writable)
  atomic_t i_mmap_count;     // mappings of any kind
  unsigned long nrpages;     // folios in the index (read without the lock for statistics)
  pgoff_t writeback_index;   // where cyclic writeback goes on
  const struct address_space_operations* a_ops;
  unsigned long flags;  // AS_*
  errseq_t wb_err;
  spinlock_t private_lock;
  void* private_data;
  // The flusher's bookkeeping: the link on the backing device's dirty list, when the mapping
  // went from clean to dirty, and kernel/page_writeback.cpp's state bits (0: not on a list).
  struct list_head wb_list;
  unsigned long dirtied_when;
  unsigned long wb_state;
  struct backing_dev_info* wb_bdi;
};

// Starts the life of a mapping in place (the inode's i_data at inode construction); a
// zero-filled mapping is also ready, this only makes it explicit.
void address_space_init_once(struct address_space* mapping);

static inline gfp_t mapping_gfp_mask(const struct address_space* m) { return m->gfp_mask ? m->gfp_mask : GFP_KERNEL; }
static inline void mapping_set_gfp_mask(struct address_space* m, gfp_t mask) { m->gfp_mask = mask; }
static inline gfp_t mapping_gfp_constraint(const struct address_space* m, gfp_t mask) {
  return mapping_gfp_mask(m) & mask;
}
static inline bool mapping_exiting(const struct address_space* m) {
  return (__atomic_load_n(&m->flags, __ATOMIC_ACQUIRE) >> AS_EXITING) & 1UL;
}
static inline void mapping_set_exiting(struct address_space* m) {
  __atomic_fetch_or(&m->flags, 1UL << AS_EXITING, __ATOMIC_SEQ_CST);
}
static inline bool mapping_empty(const struct address_space* m) {
  return __atomic_load_n(&m->nrpages, __ATOMIC_RELAXED) == 0;
}
static inline bool mapping_needs_writeback(const struct address_space* m) { return !mapping_empty(m); }
static inline bool mapping_can_writeback(const struct address_space*) { return true; }
// True when some folio of the mapping carries the tag.
bool mapping_tagged(struct address_space* mapping, xa_mark_t tag);

// Writable shared mappings of the file (the host bridge counts the kernel's mappings here).
static inline bool mapping_writably_mapped(const struct address_space* m) {
  return atomic_read(&m->i_mmap_writable) > 0;
}
static inline int mapping_map_writable(struct address_space* m) {
  atomic_inc(&m->i_mmap_writable);
  return 0;
}
static inline void mapping_unmap_writable(struct address_space* m) { atomic_dec(&m->i_mmap_writable); }
static inline bool mapping_mapped(const struct address_space* m) { return atomic_read(&m->i_mmap_count) > 0; }

// Records a writeback error: AS_ENOSPC or AS_EIO, and the mapping's errseq (and the super
// block's, when the mapping has a host with a super block).
void mapping_set_error(struct address_space* mapping, int error);
static inline void filemap_set_wb_err(struct address_space* m, int err) { errseq_set(&m->wb_err, err); }
static inline errseq_t filemap_sample_wb_err(struct address_space* m) { return errseq_sample(&m->wb_err); }
static inline int filemap_check_wb_err(struct address_space* m, errseq_t since) {
  return errseq_check(&m->wb_err, since);
}
// Takes the AS_EIO / AS_ENOSPC marks: -EIO (over -ENOSPC), -ENOSPC or 0; the marks are cleared.
int filemap_check_errors(struct address_space* mapping);
// The same without clearing.
int filemap_check_and_keep_errors(struct address_space* mapping);
// The error of the mapping that this open file has not seen yet (once per opener), and it is
// marked seen; also clears the AS_ marks.
int file_check_and_advance_wb_err(struct file* file);

// --- finding and adding folios ------------------------------------------------------------------
#define FGP_ACCESSED 0x01u
#define FGP_LOCK 0x02u
#define FGP_CREAT 0x04u
#define FGP_WRITE 0x08u
#define FGP_NOFS 0x10u
#define FGP_NOWAIT 0x20u
#define FGP_FOR_MMAP 0x40u
#define FGP_STABLE 0x80u
#define FGP_WRITEBEGIN (FGP_LOCK | FGP_WRITE | FGP_CREAT | FGP_STABLE)

// The folio at index with a reference, as the flags ask (locked, created, waited stable), or
// ERR_PTR(-ENOENT) when absent and not created, ERR_PTR(-ENOMEM), ERR_PTR(-EAGAIN) for
// FGP_NOWAIT on a locked folio.
struct folio* __filemap_get_folio(struct address_space* mapping, pgoff_t index, unsigned int fgp_flags, gfp_t gfp);
static inline struct folio* filemap_get_folio(struct address_space* m, pgoff_t index) {
  return __filemap_get_folio(m, index, 0, 0);
}
static inline struct folio* filemap_lock_folio(struct address_space* m, pgoff_t index) {
  return __filemap_get_folio(m, index, FGP_LOCK, 0);
}
static inline struct folio* filemap_grab_folio(struct address_space* m, pgoff_t index) {
  return __filemap_get_folio(m, index, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, mapping_gfp_mask(m));
}
// Page forms: nullptr instead of an error.
struct page* pagecache_get_page(struct address_space* mapping, pgoff_t index, unsigned int fgp_flags, gfp_t gfp);
static inline struct page* find_get_page(struct address_space* m, pgoff_t index) {
  return pagecache_get_page(m, index, 0, 0);
}
static inline struct page* find_lock_page(struct address_space* m, pgoff_t index) {
  return pagecache_get_page(m, index, FGP_LOCK, 0);
}
static inline struct page* find_or_create_page(struct address_space* m, pgoff_t index, gfp_t gfp) {
  return pagecache_get_page(m, index, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, gfp);
}
static inline struct page* grab_cache_page(struct address_space* m, pgoff_t index) {
  return find_or_create_page(m, index, mapping_gfp_mask(m));
}
// The locked, referenced page for a write at index, waited out of writeback; not read.
struct page* grab_cache_page_write_begin(struct address_space* mapping, pgoff_t index);

// Puts a new folio into the cache at index, locked and with a reference of the cache's own.
// -EEXIST when the index is taken, -ENOENT when the mapping is exiting.
int filemap_add_folio(struct address_space* mapping, struct folio* folio, pgoff_t index, gfp_t gfp);
static inline int add_to_page_cache_lru(struct page* p, struct address_space* m, pgoff_t index, gfp_t gfp) {
  return filemap_add_folio(m, page_folio(p), index, gfp);
}
// Takes a locked folio out of the cache (its cache reference is dropped; free_folio is called).
void filemap_remove_folio(struct folio* folio);
static inline void delete_from_page_cache(struct page* p) { filemap_remove_folio(page_folio(p)); }
// Removes a clean, unlocked-by-others folio whose only users are the cache and the caller.
// 1 when removed.
int remove_mapping(struct address_space* mapping, struct folio* folio);
// release_folio of the mapping (or the default: fails for a folio with private data).
bool filemap_release_folio(struct folio* folio, gfp_t gfp);

// Batches of folios with references, for walks.
#define PAGEVEC_SIZE 15
struct folio_batch {
  unsigned char nr;
  unsigned char i;
  bool percpu_pvec_drained;
  struct folio* folios[PAGEVEC_SIZE];
};
static inline void folio_batch_init(struct folio_batch* fb) {
  fb->nr = 0;
  fb->i = 0;
  fb->percpu_pvec_drained = false;
}
static inline unsigned int folio_batch_count(const struct folio_batch* fb) { return fb->nr; }
static inline unsigned int folio_batch_space(const struct folio_batch* fb) { return PAGEVEC_SIZE - fb->nr; }
static inline unsigned int folio_batch_add(struct folio_batch* fb, struct folio* f) {
  fb->folios[fb->nr++] = f;
  return folio_batch_space(fb);
}
void folio_batch_release(struct folio_batch* fb);
static inline void folio_batch_reinit(struct folio_batch* fb) { fb->nr = 0; }
// Folios from *start to end (inclusive) in index order, each with a reference; *start moves past
// the last one. filemap_get_folios_tag takes only folios with the tag.
unsigned filemap_get_folios(struct address_space* mapping, pgoff_t* start, pgoff_t end, struct folio_batch* fbatch);
unsigned filemap_get_folios_tag(struct address_space* mapping, pgoff_t* start, pgoff_t end, xa_mark_t tag,
                                struct folio_batch* fbatch);
// Tags TOWRITE every DIRTY folio in [start, end], so a data-integrity pass writes only those.
void tag_pages_for_writeback(struct address_space* mapping, pgoff_t start, pgoff_t end);
// True when the cache holds a folio in the byte range (inclusive end).
bool filemap_range_has_page(struct address_space* mapping, loff_t start_byte, loff_t end_byte);
// True when a folio in the byte range is dirty or under writeback.
bool filemap_range_needs_writeback(struct address_space* mapping, loff_t start_byte, loff_t end_byte);

// --- reads and writes through the cache ----------------------------------------------------------
// Reads by read_folio into a folio that is not uptodate (the folio is locked by the caller and
// unlocked by read_folio); waits for it and gives -EIO when it did not become uptodate.
int filemap_read_folio(struct file* file, int (*filler)(struct file*, struct folio*), struct folio* folio);
// The uptodate folio at index, read through read_folio when needed (with a reference), or an
// error pointer.
struct folio* read_mapping_folio(struct address_space* mapping, pgoff_t index, struct file* file);
struct page* read_mapping_page(struct address_space* mapping, pgoff_t index, struct file* file);

// Copies from the cache into iter at iocb->ki_pos up to i_size, reading and reading ahead as
// needed; moves ki_pos. Returns the bytes copied (added to already_read) or a negative errno
// when nothing was.
ssize_t filemap_read(struct kiocb* iocb, struct iov_iter* iter, ssize_t already_read);
// Copies iter into the cache at iocb->ki_pos through write_begin / write_end, one page at a
// time; a copy that write_end refused is tried again with what could be copied. Moves ki_pos.
ssize_t generic_perform_write(struct kiocb* iocb, struct iov_iter* i);
// The file system's read_iter and write_iter through the cache (direct I/O through direct_IO).
ssize_t generic_file_read_iter(struct kiocb* iocb, struct iov_iter* iter);
ssize_t generic_file_write_iter(struct kiocb* iocb, struct iov_iter* from);
ssize_t __generic_file_write_iter(struct kiocb* iocb, struct iov_iter* from);
ssize_t generic_file_direct_write(struct kiocb* iocb, struct iov_iter* from);
// After a write of count bytes that ended at ki_pos: fsync of that range for O_SYNC / O_DSYNC.
ssize_t generic_write_sync(struct kiocb* iocb, ssize_t count);

// Copies between a page and an iterator; user memory that is not there stops the copy short.
size_t copy_page_to_iter(struct page* page, size_t offset, size_t bytes, struct iov_iter* i);
size_t copy_page_from_iter(struct page* page, size_t offset, size_t bytes, struct iov_iter* i);
size_t copy_page_from_iter_atomic(struct page* page, size_t offset, size_t bytes, struct iov_iter* i);
static inline size_t copy_folio_to_iter(struct folio* f, size_t offset, size_t bytes, struct iov_iter* i) {
  return copy_page_to_iter(&f->page, offset, bytes, i);
}
static inline size_t copy_folio_from_iter_atomic(struct folio* f, size_t offset, size_t bytes, struct iov_iter* i) {
  return copy_page_from_iter_atomic(&f->page, offset, bytes, i);
}
// Bytes of the next `bytes` of a source iterator that cannot be read (0: all can).
size_t fault_in_iov_iter_readable(const struct iov_iter* i, size_t bytes);

static inline void zero_user_segments(struct page* p, unsigned start1, unsigned end1, unsigned start2, unsigned end2) {
  char* a = static_cast<char*>(page_address(p));
  if (end1 > start1) __builtin_memset(a + start1, 0, end1 - start1);
  if (end2 > start2) __builtin_memset(a + start2, 0, end2 - start2);
}
static inline void zero_user_segment(struct page* p, unsigned start, unsigned end) {
  zero_user_segments(p, start, end, 0, 0);
}
static inline void zero_user(struct page* p, unsigned start, unsigned size) {
  zero_user_segments(p, start, start + size, 0, 0);
}
static inline void folio_zero_segment(struct folio* f, size_t start, size_t end) {
  zero_user_segments(&f->page, (unsigned)start, (unsigned)end, 0, 0);
}
static inline void folio_zero_range(struct folio* f, size_t start, size_t length) {
  folio_zero_segment(f, start, start + length);
}
static inline void clear_highpage(struct page* p) { __builtin_memset(page_address(p), 0, PAGE_SIZE); }

// --- readahead ----------------------------------------------------------------------------------
// Per open file: the current window [start, start + size) and its async tail (the marker sits
// at start + size - async_size), the largest window, and the last read position.
struct file_ra_state {
  pgoff_t start;
  unsigned int size;
  unsigned int async_size;
  unsigned int ra_pages;
  unsigned int mmap_miss;
  loff_t prev_pos;
};
// ra_pages from the backing device of the mapping's host; no window yet.
void file_ra_state_init(struct file_ra_state* ra, struct address_space* mapping);

// One readahead call: the locked folios [_index, _index + _nr_pages) that were added to the
// cache for it. The file system takes them in order with readahead_folio / readahead_page.
struct readahead_control {
  struct file* file;
  struct address_space* mapping;
  struct file_ra_state* ra;
  pgoff_t _index;
  unsigned int _nr_pages;
  unsigned int _batch_count;
};
#define DEFINE_READAHEAD(ractl, f, r, m, i) struct readahead_control ractl = {(f), (m), (r), (i), 0, 0}

// The next folio of the window, locked; the reference that readahead held is dropped (the
// cache's own keeps it). nullptr at the end.
struct folio* readahead_folio(struct readahead_control* rac);
// The next page, locked and with a reference that the caller drops.
struct page* readahead_page(struct readahead_control* rac);
static inline pgoff_t readahead_index(const struct readahead_control* rac) { return rac->_index; }
static inline unsigned int readahead_count(const struct readahead_control* rac) { return rac->_nr_pages; }
static inline loff_t readahead_pos(const struct readahead_control* rac) { return (loff_t)rac->_index << PAGE_SHIFT; }
static inline size_t readahead_length(const struct readahead_control* rac) {
  return (size_t)rac->_nr_pages << PAGE_SHIFT;
}
static inline size_t readahead_batch_length(const struct readahead_control* rac) {
  return (size_t)rac->_batch_count << PAGE_SHIFT;
}

// A miss at index: read req_count pages, more when the reads look sequential.
void page_cache_sync_ra(struct readahead_control* ractl, unsigned long req_count);
// The folio with the readahead marker was reached: start the next, larger window.
void page_cache_async_ra(struct readahead_control* ractl, struct folio* folio, unsigned long req_count);
static inline void page_cache_sync_readahead(struct address_space* m, struct file_ra_state* ra, struct file* file,
                                             pgoff_t index, unsigned long req_count) {
  DEFINE_READAHEAD(ractl, file, ra, m, index);
  page_cache_sync_ra(&ractl, req_count);
}
static inline void page_cache_async_readahead(struct address_space* m, struct file_ra_state* ra, struct file* file,
                                              struct folio* folio, pgoff_t index, unsigned long req_count) {
  DEFINE_READAHEAD(ractl, file, ra, m, index);
  page_cache_async_ra(&ractl, folio, req_count);
}
// Reads nr_to_read pages from index without the window logic (whatever is cached is skipped).
void page_cache_ra_unbounded(struct readahead_control* ractl, unsigned long nr_to_read, unsigned long lookahead);
void force_page_cache_ra(struct readahead_control* ractl, unsigned long nr_to_read);

// --- truncation and invalidation -------------------------------------------------------------------
// Removes every folio from lstart on (to lend, inclusive; partial pages at the ends are zeroed
// and keep their place), waiting for locked folios and writeback; dirty data is dropped.
void truncate_inode_pages_range(struct address_space* mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space* mapping, loff_t lstart);
// At eviction: the mapping leaves the flusher's list and every folio goes.
void truncate_inode_pages_final(struct address_space* mapping);
// After i_size shrank to newsize: unmap, drop the pages beyond, unmap again.
void truncate_pagecache(struct inode* inode, loff_t newsize);
void truncate_setsize(struct inode* inode, loff_t newsize);
void truncate_pagecache_range(struct inode* inode, loff_t lstart, loff_t lend);
// Drops the clean, unlocked, unused folios of [start, end] (page indexes); dirty, locked, under
// writeback or otherwise used ones stay. Returns how many went.
unsigned long invalidate_mapping_pages(struct address_space* mapping, pgoff_t start, pgoff_t end);
// Drops every folio of [start, end] (page indexes), writing dirty ones first through
// launder_folio; -EBUSY when one could not be dropped.
int invalidate_inode_pages2_range(struct address_space* mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(struct address_space* mapping);
// invalidate_mapping_pages over the whole file, for regular files, directories and symlinks.
void invalidate_remote_inode(struct inode* inode);
// Unmaps the byte range [holebegin, holebegin + holelen) (holelen 0: to the end) from every
// mapping of the file. The cache's folios are not mapped here; the host bridge's hook
// (kernel/host/kmm.h) drops the kernel's own pages of the file, also after every invalidation.
void unmap_mapping_range(struct address_space* mapping, loff_t holebegin, loff_t holelen, int even_cows);
void unmap_mapping_pages(struct address_space* mapping, pgoff_t start, pgoff_t nr, bool even_cows);

// --- page-cache statistics ------------------------------------------------------------------------
enum node_stat_item {
  NR_FILE_PAGES,  // folios in all page caches
  NR_FILE_DIRTY,  // dirty ones
  NR_WRITEBACK,   // under writeback
  NR_VM_NODE_STAT_ITEMS,
};
unsigned long global_node_page_state(enum node_stat_item item);

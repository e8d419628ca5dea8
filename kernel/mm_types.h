// Pages and folios. A page is a header beside PAGE_SIZE bytes of page-aligned memory (see
// alloc_pages in kernel/slab.h); a folio is the same header seen as the unit of the page cache.
// Here every folio is one page, so a folio and its page are one object and the casts between
// them are free. Flags are bits of one word, changed atomically; the lock bit has no owner
// thread, so a folio locked by one thread may be unlocked by another (a work item, say).
#pragma once

#include "kernel/slab.h"
#include "kernel/types.h"

struct address_space;

enum pageflags {
  PG_locked,
  PG_referenced,
  PG_uptodate,
  PG_dirty,
  PG_lru,
  PG_active,
  PG_workingset,
  PG_error,
  PG_owner_priv_1,
  PG_private,
  PG_private_2,
  PG_writeback,
  PG_mappedtodisk,
  PG_readahead,  // the readahead marker: reaching this folio starts the next window
  PG_reclaim,
  PG_swapbacked,
  PG_unevictable,
  PG_dirty_accounted,  // the cache counts this folio in NR_FILE_DIRTY (kernel/ only)
  __NR_PAGEFLAGS,
};

// The fields of the folio come first and in the same order, so that one header serves both.
struct page {
  unsigned long flags;
  struct address_space* mapping;  // the page cache it is in, or nullptr
  pgoff_t index;                  // its place in that cache, in pages
  unsigned long private_;         // the owner's word (page_private / set_page_private)
  int _refcount;
  int _mapcount;
  // Allocation bookkeeping of kernel/slab.cpp.
  void* virt;
  unsigned int order;
  unsigned int pooled;  // a single page of the page pool
  struct page* head;
};

struct folio {
  union {
    struct {
      unsigned long flags;
      struct address_space* mapping;
      pgoff_t index;
      void* private_;
      int _refcount;
      int _mapcount;
    };
    struct page page;
  };
};
static_assert(offsetof(struct folio, flags) == offsetof(struct page, flags));
static_assert(offsetof(struct folio, mapping) == offsetof(struct page, mapping));
static_assert(offsetof(struct folio, index) == offsetof(struct page, index));
static_assert(offsetof(struct folio, private_) == offsetof(struct page, private_));
static_assert(offsetof(struct folio, _refcount) == offsetof(struct page, _refcount));
static_assert(sizeof(struct folio) == sizeof(struct page));

static inline struct folio* page_folio(const struct page* p) {
  return reinterpret_cast<struct folio*>(const_cast<struct page*>(p));
}
static inline struct page* folio_page(struct folio* f, unsigned long n) { return &f->page + n; }
static inline struct page* compound_head(struct page* p) { return p; }

static inline unsigned long folio_nr_pages(const struct folio*) { return 1; }
static inline size_t folio_size(const struct folio*) { return PAGE_SIZE; }
static inline unsigned int folio_shift(const struct folio*) { return PAGE_SHIFT; }
static inline unsigned int folio_order(const struct folio*) { return 0; }
static inline pgoff_t folio_index(const struct folio* f) { return f->index; }
static inline pgoff_t folio_next_index(const struct folio* f) { return f->index + 1; }
static inline loff_t folio_pos(const struct folio* f) { return (loff_t)f->index << PAGE_SHIFT; }
static inline pgoff_t page_index(const struct page* p) { return p->index; }
static inline loff_t page_offset(const struct page* p) { return (loff_t)p->index << PAGE_SHIFT; }
static inline void* folio_address(const struct folio* f) { return page_address(&f->page); }
static inline struct address_space* folio_mapping(const struct folio* f) { return f->mapping; }
static inline struct address_space* page_mapping(const struct page* p) { return p->mapping; }
static inline struct address_space* folio_file_mapping(const struct folio* f) { return f->mapping; }

// The owner's private word.
static inline unsigned long page_private(const struct page* p) { return p->private_; }
static inline void set_page_private(struct page* p, unsigned long v) { p->private_ = v; }
static inline void* folio_get_private(const struct folio* f) { return f->private_; }
static inline void folio_change_private(struct folio* f, void* data) { f->private_ = data; }

// Mapping pages into the kernel's address space: all memory is addressable here.
static inline void* kmap(struct page* p) { return page_address(p); }
static inline void kunmap(struct page*) {}
static inline void* kmap_local_page(struct page* p) { return page_address(p); }
static inline void* kmap_local_folio(struct folio* f, size_t offset) {
  return static_cast<char*>(folio_address(f)) + offset;
}
static inline void* kmap_atomic(struct page* p) { return page_address(p); }
#define kunmap_local(addr) ((void)(addr))
#define kunmap_atomic(addr) ((void)(addr))
static inline void flush_dcache_page(struct page*) {}
static inline void flush_dcache_folio(struct folio*) {}

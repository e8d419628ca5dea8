// Readahead: the window of an open file and how it grows. A first sequential read sets up a
// window a few times the request, with a marker folio in it; reaching the marker starts the next
// window (four times, then twice the last, up to ra_pages) before the reader needs it. Random
// reads read only what they ask for. The folios of a window are added to the cache locked and
// handed to the file system's readahead (or read one by one through read_folio).
#include "kernel/backing-dev.h"
#include "kernel/bitops.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/pagecache_internal.h"
#include "kernel/pagemap.h"
#include "kernel/printk.h"

using namespace kernel_internal;

void file_ra_state_init(struct file_ra_state* ra, struct address_space* mapping) {
  struct backing_dev_info* bdi = mapping_to_bdi(mapping);
  ra->ra_pages = (unsigned int)bdi->ra_pages;
  ra->start = 0;
  ra->size = 0;
  ra->async_size = 0;
  ra->mmap_miss = 0;
  ra->prev_pos = -1;
}

// Moves past the folio handed out last and returns the next one (locked, with readahead's
// reference), or nullptr at the end of the window.
static struct folio* __readahead_folio(struct readahead_control* rac) {
  if (rac->_batch_count) {
    rac->_index += rac->_batch_count;
    rac->_nr_pages -= rac->_batch_count;
    rac->_batch_count = 0;
  }
  if (!rac->_nr_pages) return nullptr;
  xa_lock_irq(&rac->mapping->i_pages);
  struct folio* folio = xa_load_locked(rac->mapping, rac->_index);
  xa_unlock_irq(&rac->mapping->i_pages);
  if (WARN_ON_ONCE(!folio)) return nullptr;
  rac->_batch_count = (unsigned int)folio_nr_pages(folio);
  return folio;
}

struct folio* readahead_folio(struct readahead_control* rac) {
  struct folio* folio = __readahead_folio(rac);
  if (folio) folio_put(folio);
  return folio;
}

struct page* readahead_page(struct readahead_control* rac) {
  struct folio* folio = __readahead_folio(rac);
  return folio ? &folio->page : nullptr;
}

// Hands the collected folios to the file system. What its readahead did not take is unlocked
// and stays in the cache, not uptodate, for read_folio to read when it is needed.
static void read_pages(struct readahead_control* rac) {
  if (!readahead_count(rac)) return;
  const struct address_space_operations* aops = rac->mapping->a_ops;
  struct folio* folio;
  if (aops->readahead) {
    aops->readahead(rac);
    while ((folio = readahead_folio(rac)) != nullptr) folio_unlock(folio);
  } else {
    while ((folio = readahead_folio(rac)) != nullptr) aops->read_folio(rac->file, folio);
  }
  // Leave the index at the end of the window.
  __readahead_folio(rac);
}

void page_cache_ra_unbounded(struct readahead_control* ractl, unsigned long nr_to_read, unsigned long lookahead) {
  struct address_space* mapping = ractl->mapping;
  const pgoff_t index = readahead_index(ractl);
  const unsigned long mark = lookahead ? nr_to_read - lookahead : (unsigned long)-1;
  const gfp_t gfp = mapping_gfp_mask(mapping);
  for (unsigned long i = 0; i < nr_to_read; i++) {
    xa_lock_irq(&mapping->i_pages);
    struct folio* present = xa_load_locked(mapping, index + i);
    xa_unlock_irq(&mapping->i_pages);
    if (present) {
      // Cached already: read the run collected so far and go on after this folio.
      read_pages(ractl);
      ractl->_index++;
      i = ractl->_index + ractl->_nr_pages - index - 1;
      continue;
    }
    struct folio* folio = filemap_alloc_folio(gfp, 0);
    if (!folio) break;
    if (filemap_add_folio(mapping, folio, index + i, gfp) < 0) {
      folio_put(folio);
      read_pages(ractl);
      ractl->_index++;
      i = ractl->_index + ractl->_nr_pages - index - 1;
      continue;
    }
    if (i == mark) folio_set_readahead(folio);
    ractl->_nr_pages++;
  }
  read_pages(ractl);
}

// Clamps the read to the file's size and reads it.
static void do_page_cache_ra(struct readahead_control* ractl, unsigned long nr_to_read, unsigned long lookahead) {
  struct inode* inode = ractl->mapping->host;
  loff_t isize = i_size_read(inode);
  if (isize <= 0) return;
  pgoff_t end_index = (pgoff_t)((isize - 1) >> PAGE_SHIFT);
  pgoff_t index = readahead_index(ractl);
  if (index > end_index) return;
  if (nr_to_read > end_index - index + 1) {
    unsigned long cut = nr_to_read - (end_index - index + 1);
    nr_to_read -= cut;
    lookahead = lookahead > cut ? lookahead - cut : 0;
  }
  page_cache_ra_unbounded(ractl, nr_to_read, lookahead);
}

void force_page_cache_ra(struct readahead_control* ractl, unsigned long nr_to_read) {
  struct backing_dev_info* bdi = mapping_to_bdi(ractl->mapping);
  unsigned long max_pages = ractl->ra->ra_pages > bdi->io_pages ? ractl->ra->ra_pages : bdi->io_pages;
  if (!max_pages) max_pages = 1;
  while (nr_to_read) {
    unsigned long chunk = nr_to_read < max_pages ? nr_to_read : max_pages;
    do_page_cache_ra(ractl, chunk, 0);
    nr_to_read -= chunk;  // read_pages left _index after this chunk
  }
}

// The first window: a few times the request, smaller the closer the request is to the maximum.
static unsigned long get_init_ra_size(unsigned long size, unsigned long max) {
  unsigned long newsize = roundup_pow_of_two(size);
  if (newsize <= max / 32)
    newsize = newsize * 4;
  else if (newsize <= max / 4)
    newsize = newsize * 2;
  else
    newsize = max;
  return newsize;
}

static unsigned long get_next_ra_size(const struct file_ra_state* ra, unsigned long max) {
  unsigned long cur = ra->size;
  if (cur < max / 16) return 4 * cur;
  if (cur <= max / 2) return 2 * cur;
  return max;
}

static void ondemand_readahead(struct readahead_control* ractl, struct folio* folio, unsigned long req_size) {
  struct file_ra_state* ra = ractl->ra;
  struct backing_dev_info* bdi = mapping_to_bdi(ractl->mapping);
  unsigned long max_pages = ra->ra_pages;
  const pgoff_t index = readahead_index(ractl);
  if (req_size > max_pages && bdi->io_pages > max_pages)
    max_pages = req_size < bdi->io_pages ? req_size : bdi->io_pages;

  bool initial = false;
  if (!index) {
    initial = true;
  } else if (index == ra->start + ra->size - ra->async_size || index == ra->start + ra->size) {
    // The marker of the current window, or the page just after it: the next window.
    ra->start += ra->size;
    ra->size = (unsigned int)get_next_ra_size(ra, max_pages);
    ra->async_size = ra->size;
  } else if (folio) {
    // A marker of a window this state does not describe (another reader of the file): go on
    // from the first page that is not cached yet.
    pgoff_t start = index + 1;
    while (start - index <= max_pages) {
      struct folio* f = filemap_get_folio(ractl->mapping, start);
      if (IS_ERR(f)) break;
      folio_put(f);
      start++;
    }
    if (start - index > max_pages) return;
    ra->start = start;
    ra->size = (unsigned int)(start - index + req_size);
    ra->size = (unsigned int)get_next_ra_size(ra, max_pages);
    ra->async_size = ra->size;
  } else if (req_size > max_pages) {
    initial = true;
  } else {
    const unsigned long long prev_index = (unsigned long long)ra->prev_pos >> PAGE_SHIFT;
    if ((unsigned long long)index - prev_index <= 1ULL) {
      initial = true;
    } else {
      // Random: read what was asked for, leave the window alone.
      do_page_cache_ra(ractl, req_size, 0);
      return;
    }
  }
  if (initial) {
    ra->start = index;
    ra->size = (unsigned int)get_init_ra_size(req_size, max_pages);
    ra->async_size = ra->size > req_size ? (unsigned int)(ra->size - req_size) : ra->size;
  }
  // A miss at the start of a window that is all async tail: read the next one with it.
  if (!folio && index == ra->start && ra->size == ra->async_size) {
    unsigned long add = get_next_ra_size(ra, max_pages);
    if (ra->size + add <= max_pages) {
      ra->async_size = (unsigned int)add;
      ra->size += (unsigned int)add;
    } else {
      ra->size = (unsigned int)max_pages;
      ra->async_size = (unsigned int)(max_pages >> 1);
    }
  }
  ractl->_index = ra->start;
  do_page_cache_ra(ractl, ra->size, ra->async_size);
}

void page_cache_sync_ra(struct readahead_control* ractl, unsigned long req_count) {
  struct file* file = ractl->file;
  bool forced = file && (file->f_mode & FMODE_RANDOM);
  if (!ractl->ra->ra_pages) {
    if (!file) return;
    req_count = 1;
    forced = true;
  }
  if (forced) {
    force_page_cache_ra(ractl, req_count);
    return;
  }
  ondemand_readahead(ractl, nullptr, req_count);
}

void page_cache_async_ra(struct readahead_control* ractl, struct folio* folio, unsigned long req_count) {
  if (!ractl->ra->ra_pages) return;
  if (folio_test_writeback(folio)) return;
  folio_clear_readahead(folio);
  ondemand_readahead(ractl, folio, req_count);
}

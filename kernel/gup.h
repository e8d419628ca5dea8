// Pinning the pages behind an I/O iterator, as direct I/O and DMA mappings do: each pinned page
// holds one pin until unpin_user_page. Only memory that has page headers (the page allocator's)
// can be pinned here; other memory is refused with -EFAULT.
#pragma once

#include "kernel/types.h"
#include "kernel/uio.h"

struct page;

// Pins the pages of the iterator's current contiguous segment, at most maxpages of them and at most
// maxsize bytes, into pages[]; *offset is the position in the first page. Advances the iterator
// by the bytes covered and returns them, or a negative errno (nothing pinned, nothing advanced).
ssize_t iov_iter_extract_pages(struct iov_iter* i, struct page** pages, size_t maxsize, unsigned int maxpages,
                               unsigned int extraction_flags, size_t* offset);
void unpin_user_page(struct page* page);
#define FOLL_WRITE 0x01
// Pins up to nr_pages pages from the page-aligned user address start into pages[]: the number
// pinned (fewer when a page cannot be pinned), or -EFAULT when not even the first one could be.
long pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page** pages);
// The number of pages the iterator's remaining bytes span, at most maxpages.
int iov_iter_npages(const struct iov_iter* i, int maxpages);

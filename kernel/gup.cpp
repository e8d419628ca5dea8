// Page pinning over iterators: the segments of the iterator are looked up page by page in the page
// allocator's headers; a count of the pins held lets tests see that every pin was dropped.
#include "kernel/gup.h"

#include <atomic>

#include "kernel/errno.h"
#include "kernel/gup_internal.h"
#include "kernel/slab.h"
#include "kernel/uio_internal.h"

namespace {
// One total over all pages: both pinning functions add to it and unpin_user_page subtracts, with
// nothing recorded per page.
std::atomic<long> g_pinned{0};
}

ssize_t iov_iter_extract_pages(struct iov_iter* i, struct page** pages, size_t maxsize, unsigned int maxpages,
                               unsigned int, size_t* offset) {
  if (!i || !pages || !offset || maxpages == 0) return -EINVAL;
  if (iov_iter_is_discard(i)) return -EFAULT;
  struct iovec seg;
  // Only one segment is taken per call, so a caller with more segments calls again; getting none
  // returns 0, not an error.
  if (kernel_internal::iov_iter_to_pieces(i, &seg, 1, maxsize) != 1) return 0;
  const unsigned long addr = reinterpret_cast<unsigned long>(seg.iov_base);
  const size_t first_off = addr & ~PAGE_MASK;
  size_t len = seg.iov_len;
  const size_t span = (first_off + len + PAGE_SIZE - 1) / PAGE_SIZE;
  // Trims the length so the pages fit in pages[]. With 4096-byte pages, offset 512, length 8192
  // and maxpages 2, the span is 3, so len becomes 7680 and npages 2.
  if (span > maxpages) len = (size_t)maxpages * PAGE_SIZE - first_off;
  const size_t npages = (first_off + len + PAGE_SIZE - 1) / PAGE_SIZE;
  for (size_t k = 0; k < npages; k++) {
    struct page* p = virt_to_page(reinterpret_cast<const void*>((addr & PAGE_MASK) + k * PAGE_SIZE));
    if (!p) {
      // Takes back the k pins already counted; the iterator has not moved yet.
      g_pinned.fetch_sub((long)k);
      return -EFAULT;
    }
    pages[k] = p;
    g_pinned.fetch_add(1);
  }
  *offset = first_off;
  iov_iter_advance(i, len);
  return (ssize_t)len;
}

long pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int, struct page** pages) {
  long n = 0;
  for (; n < nr_pages; n++) {
    struct page* p = virt_to_page(reinterpret_cast<const void*>((start & PAGE_MASK) + (unsigned long)n * PAGE_SIZE));
    if (!p) break;
    pages[n] = p;
    g_pinned.fetch_add(1);
  }
  // A partial run returns its count and keeps those pins; nr_pages of zero or less gives 0.
  return n || nr_pages <= 0 ? n : -EFAULT;
}

void unpin_user_page(struct page* page) {
  if (page) g_pinned.fetch_sub(1);
}

int iov_iter_npages(const struct iov_iter* i, int maxpages) {
  struct iovec segs[16];
  // Walks a copy, so the caller's iterator stays where it is.
  struct iov_iter it = *i;
  long n = 0;
  while (n < maxpages && iov_iter_count(&it)) {
    const int got = kernel_internal::iov_iter_to_pieces(&it, segs, 16, iov_iter_count(&it));
    if (got <= 0) break;
    size_t step = 0;
    for (int k = 0; k < got; k++) {
      const unsigned long a = reinterpret_cast<unsigned long>(segs[k].iov_base);
      // Segments are rounded up separately, so two that share a page count it twice.
      n += (long)(((a & ~PAGE_MASK) + segs[k].iov_len + PAGE_SIZE - 1) / PAGE_SIZE);
      step += segs[k].iov_len;
    }
    iov_iter_advance(&it, step);
  }
  // A batch of up to 16 segments can overshoot maxpages, hence the clamp.
  return n < maxpages ? (int)n : maxpages;
}

namespace kernel_internal {
long gup_pinned_pages() { return g_pinned.load(); }
}  // namespace kernel_internal

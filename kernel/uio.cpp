// iov_iter: construction, advancing and copies for the user-buffer, iovec, kvec and page-vector
// kinds. "User" memory is the process's own memory here, so copies are plain memory copies.
#include "kernel/uio.h"

#include <cstring>

#include "kernel/errno.h"
#include "kernel/slab.h"
#include "kernel/uio_internal.h"

// Every constructor calls this before it fills in its own fields: the memset clears the whole
// structure, the segment pointer and nr_segs included, so anything stored earlier would be lost.
static void iter_setup(struct iov_iter* i, u8 type, unsigned int direction, size_t count) {
  memset(i, 0, sizeof(*i));
  i->iter_type = type;
  i->data_source = direction == ITER_SOURCE;
  i->count = count;
}

void iov_iter_init(struct iov_iter* i, unsigned int direction, const struct iovec* iov, unsigned long nr_segs,
                   size_t count) {
  iter_setup(i, ITER_IOVEC, direction, count);
  i->__iov = iov;
  i->nr_segs = nr_segs;
}

void iov_iter_kvec(struct iov_iter* i, unsigned int direction, const struct kvec* kvec, unsigned long nr_segs,
                   size_t count) {
  iter_setup(i, ITER_KVEC, direction, count);
  i->kvec = kvec;
  i->nr_segs = nr_segs;
}

void iov_iter_bvec(struct iov_iter* i, unsigned int direction, const struct bio_vec* bvec, unsigned long nr_segs,
                   size_t count) {
  iter_setup(i, ITER_BVEC, direction, count);
  i->bvec = bvec;
  i->nr_segs = nr_segs;
}

// ubuf and count overlay the base and length of __ubuf_iovec, so filling them in also gives
// iter_iov() a valid one-entry iovec.
void iov_iter_ubuf(struct iov_iter* i, unsigned int direction, void __user* buf, size_t count) {
  iter_setup(i, ITER_UBUF, direction, count);
  i->ubuf = buf;
  i->nr_segs = 1;
}

void iov_iter_discard(struct iov_iter* i, unsigned int direction, size_t count) {
  // nr_segs stays 0, so iter_seg() finds no segment here; advance and revert move only the offset
  // and the count.
  iter_setup(i, ITER_DISCARD, direction, count);
}

void iov_pipe_init(struct iov_pipe* p, int fd, size_t len, char* mem) {
  memset(p, 0, sizeof(*p));
  p->fd = fd;
  p->len = len;
  p->mem = mem;
  // held equal to len marks a record nobody has drawn from yet, which both the read into memory
  // and the splice path require.
  p->held = len;
}

void iov_iter_pipe(struct iov_iter* i, struct iov_pipe* p, size_t count) {
  // The count is capped at the record's length, so the iterator starts out with no more bytes than
  // the pipe holds for it.
  iter_setup(i, ITER_PIPE, ITER_SOURCE, count < p->len ? count : p->len);
  i->pipe = p;
  i->nr_segs = 1;
}

int import_ubuf(int type, void __user* buf, size_t len, struct iov_iter* i) {
  // An overlong request is shortened, not refused, and the cap comes first so that only the
  // shortened range has to pass access_ok().
  if (len > 0x7ffff000UL) len = 0x7ffff000UL;
  if (!access_ok(buf, len)) return -EFAULT;
  iov_iter_ubuf(i, (unsigned int)type, buf, len);
  return 0;
}

// Segment k (0 = current) of a segmented iterator: its base and length.
static bool iter_seg(const struct iov_iter* i, unsigned long k, char** base, size_t* len) {
  // k counts from the current segment, because stepping moves the list pointer forward and lowers
  // nr_segs with it.
  if (k >= i->nr_segs) return false;
  switch (i->iter_type) {
    case ITER_IOVEC:
      *base = static_cast<char*>(i->__iov[k].iov_base);
      *len = i->__iov[k].iov_len;
      return true;
    case ITER_KVEC:
      *base = static_cast<char*>(i->kvec[k].iov_base);
      *len = i->kvec[k].iov_len;
      return true;
    case ITER_BVEC:
      *base = static_cast<char*>(page_address(i->bvec[k].bv_page)) + i->bvec[k].bv_offset;
      *len = i->bvec[k].bv_len;
      return true;
    default:
      return false;
  }
}

static void iter_step_segment(struct iov_iter* i) {
  switch (i->iter_type) {
    case ITER_IOVEC:
      i->__iov++;
      break;
    case ITER_KVEC:
      i->kvec++;
      break;
    case ITER_BVEC:
      i->bvec++;
      break;
    default:
      break;
  }
  i->nr_segs--;
  i->iov_offset = 0;
}

void iov_iter_advance(struct iov_iter* i, size_t bytes) {
  if (bytes > i->count) bytes = i->count;
  // An advance by nothing still steps over the empty segments at the position.
  if (i->count == 0) return;
  if (i->iter_type == ITER_UBUF || i->iter_type == ITER_DISCARD || i->iter_type == ITER_PIPE) {
    i->iov_offset += bytes;
    i->count -= bytes;
    return;
  }
  // From here bytes is measured from the start of the current segment. With segments of 100 and 50
  // and an offset of 30, advancing by 90 gives 120: the first segment takes 100, and the offset in
  // the second becomes 20.
  i->count -= bytes;
  bytes += i->iov_offset;
  i->iov_offset = 0;
  char* base = nullptr;
  size_t len = 0;
  while (iter_seg(i, 0, &base, &len)) {
    if (bytes < len) break;
    bytes -= len;
    iter_step_segment(i);
    // Once all is consumed the walk stops, leaving any empty segments behind that point unstepped.
    if (i->count == 0 && bytes == 0) break;
  }
  i->iov_offset = bytes;
}

// Undoes an advance. The caller must not go back further than the iterator has come, since nothing
// here knows where the segment list began.
void iov_iter_revert(struct iov_iter* i, size_t bytes) {
  if (bytes == 0) return;
  i->count += bytes;
  if (i->iter_type == ITER_UBUF || i->iter_type == ITER_DISCARD || i->iter_type == ITER_PIPE) {
    i->iov_offset -= bytes;
    return;
  }
  if (bytes <= i->iov_offset) {
    i->iov_offset -= bytes;
    return;
  }
  // What lies before the current segment is found by walking the list backwards. With segments of
  // 100 and 50 and an offset of 20 in the second, reverting 50 leaves 30 to find in the first, so
  // its offset becomes 70.
  bytes -= i->iov_offset;
  for (;;) {
    switch (i->iter_type) {
      case ITER_IOVEC:
        i->__iov--;
        break;
      case ITER_KVEC:
        i->kvec--;
        break;
      case ITER_BVEC:
        i->bvec--;
        break;
      default:
        break;
    }
    // Raised before iter_seg() is asked, which finds nothing while nr_segs is 0, as it is after
    // the last segment was used up.
    i->nr_segs++;
    char* base = nullptr;
    size_t len = 0;
    iter_seg(i, 0, &base, &len);
    if (bytes <= len) {
      i->iov_offset = len - bytes;
      return;
    }
    bytes -= len;
  }
}

namespace kernel_internal {

int iov_iter_to_pieces(const struct iov_iter* i, struct iovec* out, int max, size_t max_bytes) {
  size_t left = i->count < max_bytes ? i->count : max_bytes;
  if (left == 0 || max <= 0) return 0;
  if (i->iter_type == ITER_UBUF) {
    out[0].iov_base = static_cast<char*>(i->ubuf) + i->iov_offset;
    out[0].iov_len = left;
    return 1;
  }
  if (i->iter_type == ITER_PIPE) {
    // Whoever wants the bytes as memory gets them read out of the pipe once.
    if (!iov_pipe_to_mem(i->pipe)) return 0;
    out[0].iov_base = i->pipe->mem + i->iov_offset;
    out[0].iov_len = left;
    return 1;
  }
  int n = 0;
  // Only the first piece starts inside its segment. With segments of 100 and 50, an offset of 30
  // and a limit of 90, the pieces are 70 and 20 bytes long.
  size_t skip = i->iov_offset;
  char* base = nullptr;
  size_t len = 0;
  for (unsigned long k = 0; n < max && left > 0 && iter_seg(i, k, &base, &len); k++) {
    // Passes over empty segments too, so no piece has length zero and the copy loops move forward
    // with every batch.
    if (len <= skip) {
      skip -= len;
      continue;
    }
    size_t take = len - skip;
    if (take > left) take = left;
    out[n].iov_base = base + skip;
    out[n].iov_len = take;
    n++;
    left -= take;
    skip = 0;
  }
  return n;
}

}  // namespace kernel_internal

// Copies between addr and the iterator; to_iter selects the direction.
static size_t iter_copy(void* addr, size_t bytes, struct iov_iter* i, bool to_iter) {
  if (bytes > i->count) bytes = i->count;
  // The bytes count as copied although no memory is touched.
  if (i->iter_type == ITER_DISCARD) {
    iov_iter_advance(i, bytes);
    return bytes;
  }
  struct iovec pieces[16];
  size_t done = 0;
  while (done < bytes) {
    const int n = kernel_internal::iov_iter_to_pieces(i, pieces, 16, bytes - done);
    // The segments ended before count did, or a pipe's bytes could not be read into memory; the
    // caller gets the short count.
    if (n == 0) break;
    size_t step = 0;
    for (int k = 0; k < n; k++) {
      char* p = static_cast<char*>(addr) + done + step;
      if (to_iter)
        memcpy(pieces[k].iov_base, p, pieces[k].iov_len);
      else
        memcpy(p, pieces[k].iov_base, pieces[k].iov_len);
      step += pieces[k].iov_len;
    }
    // The pieces were worked out from the old position, so the iterator moves only after the whole
    // batch is copied; the next round then fetches up to 16 more.
    iov_iter_advance(i, step);
    done += step;
  }
  return done;
}

size_t copy_to_iter(const void* addr, size_t bytes, struct iov_iter* i) {
  return iter_copy(const_cast<void*>(addr), bytes, i, true);
}

size_t copy_from_iter(void* addr, size_t bytes, struct iov_iter* i) { return iter_copy(addr, bytes, i, false); }

// All or nothing as far as the iterator's position goes: a short copy is reverted, though addr may
// already hold some of the bytes.
bool copy_from_iter_full(void* addr, size_t bytes, struct iov_iter* i) {
  if (bytes > i->count) return false;
  const size_t done = copy_from_iter(addr, bytes, i);
  if (done == bytes) return true;
  iov_iter_revert(i, done);
  return false;
}

// Works in batches like iter_copy(), and may likewise return less than asked.
size_t iov_iter_zero(size_t bytes, struct iov_iter* i) {
  if (bytes > i->count) bytes = i->count;
  struct iovec pieces[16];
  size_t done = 0;
  while (done < bytes) {
    const int n = kernel_internal::iov_iter_to_pieces(i, pieces, 16, bytes - done);
    if (n == 0) break;
    size_t step = 0;
    for (int k = 0; k < n; k++) {
      memset(pieces[k].iov_base, 0, pieces[k].iov_len);
      step += pieces[k].iov_len;
    }
    iov_iter_advance(i, step);
    done += step;
  }
  return done;
}

void* iter_iov_addr(const struct iov_iter* i) {
  if (i->iter_type == ITER_UBUF) return static_cast<char*>(i->ubuf) + i->iov_offset;
  // Asking for the address has a side effect here: the bytes are read out of the pipe into the
  // record's memory, and the result is null when that fails.
  if (i->iter_type == ITER_PIPE)
    return kernel_internal::iov_pipe_to_mem(i->pipe) ? i->pipe->mem + i->iov_offset : nullptr;
  char* base = nullptr;
  size_t len = 0;
  if (!iter_seg(i, 0, &base, &len)) return nullptr;
  return base + i->iov_offset;
}

size_t iter_iov_len(const struct iov_iter* i) {
  if (i->iter_type == ITER_UBUF || i->iter_type == ITER_PIPE) return i->count;
  char* base = nullptr;
  size_t len = 0;
  if (!iter_seg(i, 0, &base, &len)) return 0;
  size_t rest = len - i->iov_offset;
  // The count can end inside a segment, for instance after a truncate: a segment of 100 at offset
  // 30 with 50 bytes left gives 50, not 70.
  return rest < i->count ? rest : i->count;
}

const void* dup_iter(struct iov_iter* new_i, struct iov_iter* old, gfp_t flags) {
  *new_i = *old;
  size_t each;
  switch (iov_iter_type(old)) {
    case ITER_IOVEC:
      each = sizeof(struct iovec);
      break;
    case ITER_KVEC:
      each = sizeof(struct kvec);
      break;
    case ITER_BVEC:
      each = sizeof(struct bio_vec);
      break;
    default:
      // These kinds have no segment list, so the structure copy is enough; a copied pipe iterator
      // shares the record with the old one.
      return nullptr;
  }
  // The list pointers share one union, so __iov serves for all three kinds. The copy begins at the
  // current segment, which keeps iov_offset valid but means new_i cannot be reverted into earlier
  // segments. If the allocation fails, new_i still points at old's list.
  void* copy = kmemdup(old->__iov, old->nr_segs * each, flags);
  if (copy) new_i->__iov = static_cast<const struct iovec*>(copy);
  return copy;
}

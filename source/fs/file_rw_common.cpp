// The iterator walker shared by the uncached read and write paths.
#include "source/fs/file_rw_common.h"

#include "kernel/errno.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/module/svc_dentry.h"
#include "source/os/log.h"

// Monotonic, so retry bounds measured with it are not disturbed when the system time is set.
u64 qelt_rw_now_ms() { return (u64)ktime_to_ms(ktime_get()); }
// Wall clock nanoseconds cut to microseconds. It can jump either way, so users must expect an end
// before the start.
u64 qelt_rw_real_us() { return (u64)ktime_get_real() / 1000u; }

static const char* __qelt_rw_path(struct file* file, char* buf, int len) {
  return file->f_path.dentry ? svc_dentry_path(file->f_path.dentry, buf, len) : "invalid";
}

// Lengths of the segments left, the current one counted from the iterator's offset.
static size_t __qelt_iter_segs_total(const struct iov_iter* iter) {
  // The count of a single user buffer already excludes the consumed offset.
  if (iter_is_ubuf(iter)) return iter->count;
  size_t total = 0;
  for (unsigned long i = 0; i < iter->nr_segs; i++) {
    size_t len = iov_iter_is_kvec(iter) ? iter->kvec[i].iov_len : iter->__iov[i].iov_len;
    total += len;
  }
  // Only the current segment has been partly consumed. Segments of 100 and 200 bytes with an
  // offset of 30 leave 270. A truncated iterator can give more here than its count.
  return total - iter->iov_offset;
}

// One core call per segment, straight into the caller's memory.
static ssize_t __qelt_rw_per_segment(struct kiocb* iocb, struct iov_iter* iter, qelt_rw_core_fn core) {
  ssize_t total = 0;
  size_t left = iov_iter_count(iter);
  const unsigned long segs = iter_is_ubuf(iter) ? 1 : iter->nr_segs;
  size_t skip = iter->iov_offset;
  // The offset applies to the first segment only, hence skip is cleared after it.
  for (unsigned long i = 0; i < segs && left; i++, skip = 0) {
    char* base;
    size_t len;
    if (iter_is_ubuf(iter)) {
      base = static_cast<char*>(iter->ubuf);
      // The count of a single buffer leaves out the consumed part, which is added here because
      // skip is taken off again below.
      len = iter->count + skip;
    } else if (iov_iter_is_kvec(iter)) {
      base = static_cast<char*>(iter->kvec[i].iov_base);
      len = iter->kvec[i].iov_len;
    } else {
      base = static_cast<char*>(iter->__iov[i].iov_base);
      len = iter->__iov[i].iov_len;
    }
    if (len <= skip) continue;
    // Limits the last segment to the iterator's count, which may end before the segment does.
    len = min_t(size_t, len - skip, left);
    ssize_t res = core(iocb->ki_filp, base + skip, len, &iocb->ki_pos);
    // An error is returned only if nothing was transferred before it; otherwise the caller gets
    // the bytes so far.
    if (res < 0 && total == 0) return res;
    if (res <= 0) break;
    total += res;
    left -= (size_t)res;
    // A short segment ends the walk, as going on would leave a gap in the caller's memory. If the
    // first of two 4096 byte segments yields 1000, the result is 1000.
    if ((size_t)res < len) break;
  }
  // Advanced once at the end, because the loop indexes the segments from the iterator's starting
  // state.
  if (total > 0) iov_iter_advance(iter, (size_t)total);
  return total;
}

// Gathers all segments in one buffer so that the core runs once for the whole request, instead of
// once per small segment.
static ssize_t __qelt_rw_bounce(struct kiocb* iocb, struct iov_iter* iter, bool write, size_t sum,
                                qelt_rw_core_fn core) {
  char path[512];
  auto* bounce = static_cast<char*>(vmalloc(sum));
  if (!bounce) {
    qelt_warn("failed to alloc memory, memsize: %zu", sum);
    return -ENOMEM;
  }
  ssize_t res;
  if (write) {
    size_t got = copy_from_iter(bounce, sum, iter);
    if (got != sum) {
      qelt_err("file path: %s failed to copy_from_user len: %zu local_offset/total: %zu/%zu",
               __qelt_rw_path(iocb->ki_filp, path, sizeof(path)), sum - got, got, sum);
      vfree(bounce);
      // Nothing has been sent to the core yet, so a partly readable source writes no bytes.
      return -EFAULT;
    }
    res = core(iocb->ki_filp, bounce, sum, &iocb->ki_pos);
    // The iterator stands after the bytes written.
    iov_iter_revert(iter, sum - (res > 0 ? (size_t)res : 0));
  } else {
    res = core(iocb->ki_filp, bounce, sum, &iocb->ki_pos);
    if (res > 0) {
      size_t put = copy_to_iter(bounce, (size_t)res, iter);
      if (put != (size_t)res) {
        qelt_err("file path: %s failed to copy_to_user len: %zu local_offset/total: %zu/%zu",
                 __qelt_rw_path(iocb->ki_filp, path, sizeof(path)), (size_t)res - put, put, (size_t)res);
        res = -EFAULT;
      }
    }
  }
  vfree(bounce);
  return res;
}

// Page vectors: one page at a time, or one bounce buffer handed out through the page.
static ssize_t __qelt_rw_pages(struct kiocb* iocb, struct iov_iter* iter, bool write, qelt_rw_core_fn core) {
  // The core takes a plain address, which page vectors don't offer, so all data is copied through
  // this page. GFP_NOFS keeps memory reclaim from entering a file system here.
  auto* page = static_cast<char*>(kmalloc(QELT_RW_PAGE_SIZE, GFP_NOFS));
  if (!page) return -ENOMEM;
  const size_t count = iov_iter_count(iter);
  char* bounce = nullptr;
  // A write in a single segment goes page by page, as does any request above the limit. A failed
  // vmalloc only warns and falls back to the same loop.
  if (count <= QELT_RW_BOUNCE_MAX && (!write || iter->nr_segs >= 2)) {
    bounce = static_cast<char*>(vmalloc(count));
    if (!bounce) qelt_warn("failed to alloc memory, req_size: %zu", count);
  }
  ssize_t total = 0;
  if (bounce) {
    if (write) {
      for (size_t done = 0; done < count;) {
        size_t n = copy_from_iter(page, min_t(size_t, QELT_RW_PAGE_SIZE, count - done), iter);
        if (!n) break;
        memcpy(bounce + done, page, n);
        done += n;
      }
      total = core(iocb->ki_filp, bounce, count, &iocb->ki_pos);
      // Gives back what was not written: of 10000 bytes with 6000 written, 4000 are returned to
      // the iterator, and all 10000 after an error.
      iov_iter_revert(iter, count - (total > 0 ? (size_t)total : 0));
    } else {
      total = core(iocb->ki_filp, bounce, count, &iocb->ki_pos);
      for (size_t done = 0; total > 0 && done < (size_t)total;) {
        size_t piece = min_t(size_t, QELT_RW_PAGE_SIZE, (size_t)total - done);
        memcpy(page, bounce + done, piece);
        size_t put = copy_to_iter(page, piece, iter);
        done += put;
        if (put < piece) {
          // What the caller could not take was not read, as far as it is concerned.
          iocb->ki_pos -= (loff_t)((size_t)total - done);
          total = (ssize_t)done;
          break;
        }
      }
    }
    vfree(bounce);
    kfree(page);
    return total;
  }
  while (iov_iter_count(iter)) {
    size_t want = min_t(size_t, QELT_RW_PAGE_SIZE, iov_iter_count(iter));
    ssize_t res;
    if (write) {
      size_t n = copy_from_iter(page, want, iter);
      if (!n) break;
      res = core(iocb->ki_filp, page, n, &iocb->ki_pos);
      // The iterator had moved by the n bytes copied, so the unwritten part is put back to keep it
      // in step with ki_pos.
      if (res >= 0 && (size_t)res < n) iov_iter_revert(iter, n - (size_t)res);
      if (res < 0) iov_iter_revert(iter, n);
      // The short-result test below must compare with what was really copied, which can be less
      // than a page.
      want = n;
    } else {
      res = core(iocb->ki_filp, page, want, &iocb->ki_pos);
      if (res > 0) {
        size_t put = copy_to_iter(page, (size_t)res, iter);
        if (put < (size_t)res) {
          // The core moved ki_pos by res, but only put bytes reached the caller. With 4096 read
          // and 1000 taken, it goes back by 3096.
          iocb->ki_pos -= (loff_t)((size_t)res - put);
          total += (ssize_t)put;
          if (!put) break;
          break;
        }
      }
    }
    // As in the segment walk, an error counts only while nothing has been transferred.
    if (res < 0 && total == 0) {
      total = res;
      break;
    }
    if (res <= 0) break;
    total += res;
    if ((size_t)res < want) break;
  }
  kfree(page);
  return total;
}

// Picks the way by iterator type. A single segment, or more data than the bounce limit, goes
// directly to the core; several small segments are gathered first.
ssize_t qelt_none_rw_iter(struct kiocb* iocb, struct iov_iter* iter, bool write, qelt_rw_core_fn core) {
  switch (iov_iter_type(iter)) {
    case ITER_UBUF:
    case ITER_IOVEC:
    case ITER_KVEC: {
      const size_t sum = __qelt_iter_segs_total(iter);
      if (sum != iov_iter_count(iter))
        WARN_ONCE(1, "ki_offset %lld nr_segs %lu iov_offset: %zu count: %zu cacul_total_size: %zu\n",
                  (long long)iocb->ki_pos, iter->nr_segs, iter->iov_offset, iov_iter_count(iter), sum);
      const unsigned long segs = iter_is_ubuf(iter) ? 1 : iter->nr_segs;
      if (segs <= 1 || sum > QELT_RW_BOUNCE_MAX) return __qelt_rw_per_segment(iocb, iter, core);
      qelt_debug("offset %lld nr_segs %lu iov_offset %zu count %zu total %zu", (long long)iocb->ki_pos, segs,
                 iter->iov_offset, iov_iter_count(iter), sum);
      // Takes the smaller of both lengths, so a truncated iterator is not read or filled past its
      // count.
      return __qelt_rw_bounce(iocb, iter, write, min_t(size_t, sum, iov_iter_count(iter)), core);
    }
    case ITER_BVEC:
      return __qelt_rw_pages(iocb, iter, write, core);
    default:
      if (write)
        qelt_notice_once("unexpected iter type: %d\n", (int)iov_iter_type(iter));
      else
        WARN_ONCE(1, "unexpected iter type %d\n", (int)iov_iter_type(iter));
      return -EINVAL;
  }
}

// Asynchronous reads and writes staged in kernel buffers and run on the "iq" workqueue.
#include "source/fs/aio.h"

#include "kernel/errno.h"
#include "kernel/gup.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/fs/inode.h"
#include "source/module/client_slab.h"
#include "source/module/svc_dentry.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Runs file reads and writes in a worker on behalf of a caller that does not wait. A request is
// checked for alignment, then staged: write data is copied into kernel buffers at once, while for
// reads the user pages are pinned and empty buffers taken. The worker runs the synchronous
// function on those buffers, copies read data into the pinned pages, completes the request and
// releases everything. The steps are called through this table, so it must be filled before the
// first request and stay filled until the last task has finished.
aio_task_op_t g_aio_ops[QELT_AIO_OPS_SLOTS];

static struct app* __aio_app(struct kiocb* iocb) { return qelt_inode_app(file_inode(iocb->ki_filp)); }

// The segments of an iterator as (address, length) pieces, walked on a copy; empty segments are
// passed over, and a pipe whose bytes cannot be had in memory gives none.
template <typename F>
static void __aio_for_each_seg(const struct iov_iter* iter, F fn) {
  struct iov_iter it = *iter;
  while (iov_iter_count(&it)) {
    const size_t len = iter_iov_len(&it);
    if (len) {
      void* base = iter_iov_addr(&it);
      if (!base && iov_iter_is_pipe(&it)) return;
      fn(iovec{base, len});
    } else if (!it.nr_segs) {
      // Without segments left, a zero length would never advance and the loop would not end.
      return;
    }
    // Advancing by 0 still steps past an empty segment.
    iov_iter_advance(&it, len);
  }
}

// Returns 0 when the request can be staged and -1 when it cannot. File position, segment addresses
// and segment lengths must all be multiples of QELT_AIO_ALIGN.
int aio_iter_check(struct kiocb* iocb, struct iov_iter* iter) {
  if (!READ_ONCE(__aio_app(iocb)->aio)) return -1;
  if (iocb->ki_pos % QELT_AIO_ALIGN) {
    qelt_trace("check mem not alignment offset: %lu", (unsigned long)iocb->ki_pos);
    return -1;
  }
  // These iterators carry no user addresses to copy from or pin.
  if (iov_iter_is_bvec(iter) || iov_iter_is_discard(iter)) return -1;
  int res = 0;
  // The walk cannot be stopped from inside, so it visits the remaining segments too; `res` is
  // never set back to 0.
  __aio_for_each_seg(iter, [&](const struct iovec& seg) {
    const unsigned long addr = reinterpret_cast<unsigned long>(seg.iov_base);
    if (seg.iov_len % QELT_AIO_ALIGN || addr % QELT_AIO_ALIGN) {
      qelt_trace("check mem not alignment size: %ld addr: %lu", (long)seg.iov_len, addr);
      res = -1;
    }
  });
  return res;
}

// The segment records and kernel vectors of a request of n segments (one uses the inline ones).
static void __aio_alloc_records(struct aio_task* task, unsigned long n) {
  task->nsegs = n;
  // A count of 0 also takes the inline record, which keeps `segs` non-null for the put operations.
  if (n <= 1) {
    task->inline_seg = {};
    task->segs = &task->inline_seg;
    task->kvecs = &task->inline_kvec;
  } else {
    task->segs = static_cast<struct aio_seg*>(os_kzalloc(n * sizeof(struct aio_seg)));
    task->kvecs = static_cast<struct kvec*>(os_kzalloc(n * sizeof(struct kvec)));
  }
}

// Clearing the pointers lets a put operation recognise a task whose records are already gone.
static void __aio_free_records(struct aio_task* task) {
  if (task->segs && task->segs != &task->inline_seg) kfree(task->segs);
  if (task->kvecs && task->kvecs != &task->inline_kvec) kfree(task->kvecs);
  task->segs = nullptr;
  task->kvecs = nullptr;
}

static unsigned long __aio_count_segs(const struct iov_iter* iter) {
  unsigned long n = 0;
  __aio_for_each_seg(iter, [&](const struct iovec&) { n++; });
  return n;
}

// The iterator over the kernel buffers, in the caller's direction.
static void __aio_point_at_buffers(struct aio_task* task) {
  for (unsigned long i = 0; i < task->nsegs; i++) task->kvecs[i] = {task->segs[i].buf, task->segs[i].len};
  // The buffers are the source of a write and the destination of a read. `staged` must be set
  // before this, as it becomes the iterator's byte count.
  iov_iter_kvec(&task->kiter, task->dir ? ITER_SOURCE : ITER_DEST, task->kvecs, task->nsegs, task->staged);
}

// The walk both get operations share: one record per segment, each staged by stage_one (false:
// the request is given back through put and refused); then the iterator over the buffers.
template <typename F>
static int __aio_stage(struct aio_task* task, F stage_one, int (*put)(struct aio_task*)) {
  qelt_trace("iov_iter's iov: %p", (const void*)task->iter.__iov);
  // A first walk counts the segments so that the records can be allocated in one piece; the second
  // walk fills them.
  __aio_alloc_records(task, __aio_count_segs(&task->iter));
  unsigned long i = 0;
  size_t total = 0;
  bool failed = false;
  __aio_for_each_seg(&task->iter, [&](const struct iovec& seg) {
    // After a failure the rest of the walk does nothing. The index test keeps the second walk
    // within the records allocated.
    if (failed || i >= task->nsegs) return;
    struct aio_seg* s = &task->segs[i++];
    s->len = seg.iov_len;
    s->uaddr = reinterpret_cast<unsigned long>(seg.iov_base);
    if (!stage_one(s, seg)) {
      failed = true;
      return;
    }
    total += seg.iov_len;
  });
  // Whatever the failed segment had obtained is already noted in its record, so put releases it
  // together with the earlier segments.
  if (failed) {
    put(task);
    return -EINVAL;
  }
  task->staged = total;
  __aio_point_at_buffers(task);
  return 0;
}

// Copies the data while still in the caller's context, because the worker does not run in the
// caller's address space.
int aio_write_iter_get(struct aio_task* task) {
  return __aio_stage(
      task,
      [](struct aio_seg* s, const struct iovec& seg) {
        s->item = client_slab_item_get(seg.iov_len);
        if (!s->item) return false;
        s->buf = item_buffer_get(s->item);
        // copy_from_user returns the number of bytes it could not copy, so anything but 0 refuses
        // the request.
        const unsigned long left = copy_from_user(s->buf, seg.iov_base, seg.iov_len);
        if (left) {
          qelt_err("failed to copy from user, memsize: %lu result: %d", (unsigned long)seg.iov_len, (int)left);
          return false;
        }
        return true;
      },
      aio_write_iter_put);
}

// Pins the destination pages now, so that the worker can later fill them without the caller's
// address space.
int aio_read_iter_get(struct aio_task* task) {
  return __aio_stage(
      task,
      [](struct aio_seg* s, const struct iovec& seg) {
        s->left = seg.iov_len;
        const unsigned long in_page = s->uaddr & ~PAGE_MASK;
        // Rounds up to whole pages, counting the offset in the first. With 4096-byte pages, offset
        // 512 and length 8192 give 12799 / 4096 = 3 pages.
        s->npages = (int)((in_page + seg.iov_len + PAGE_SIZE - 1) / PAGE_SIZE);
        qelt_trace("offset_in_page: %lu total_pages: %lu", in_page, (unsigned long)s->npages);
        if (s->npages <= QELT_AIO_INLINE_PAGES) {
          s->pages = s->inline_pages;
        } else {
          s->pages = static_cast<struct page**>(os_kzalloc((size_t)s->npages * sizeof(struct page*)));
          s->pages_allocated = true;
        }
        // FOLL_WRITE is needed because the read result will be stored into these pages.
        const long got = pin_user_pages_fast(s->uaddr & PAGE_MASK, s->npages, FOLL_WRITE, s->pages);
        if (got < s->npages) {
          qelt_err("warning user pages: %d result", (int)got);
          // A short pin is undone here, since `pinned` is still 0 and put would not do it. A
          // negative result skips the loop.
          for (long k = got - 1; k >= 0; k--) unpin_user_page(s->pages[k]);
          return false;
        }
        // From here on put is responsible for the unpinning, including when no buffer can be had
        // below.
        s->pinned = s->npages;
        s->item = client_slab_item_get(seg.iov_len);
        if (!s->item) {
          qelt_err("failed to alloc client slab item");
          return false;
        }
        s->buf = item_buffer_get(s->item);
        return true;
      },
      aio_read_iter_put);
}

int aio_write_iter_put(struct aio_task* task) {
  if (!task->segs) {
    qelt_err("aio task is empty unexpectedly");
    return 0;
  }
  for (unsigned long i = 0; i < task->nsegs; i++) {
    struct aio_seg* s = &task->segs[i];
    if (!s->item) {
      // A request that failed while staging stops at its first segment without a buffer.
      if (s->len) qelt_err("aio tasks cache should not be empty");
      continue;
    }
    client_slab_item_put(s->item);
    s->item = nullptr;
  }
  __aio_free_records(task);
  return 0;
}

int aio_read_iter_put(struct aio_task* task) {
  if (!task->segs) {
    qelt_err("aio task is empty unexpectedly");
    return 0;
  }
  for (unsigned long i = 0; i < task->nsegs; i++) {
    struct aio_seg* s = &task->segs[i];
    if (s->item) {
      client_slab_item_put(s->item);
      s->item = nullptr;
    } else if (s->pinned) {
      qelt_err("task's empty cache should not happen");
    }
    // Runs whether or not the segment got a buffer, and before the page array it reads is freed.
    for (int k = s->pinned - 1; k >= 0; k--) unpin_user_page(s->pages[k]);
    s->pinned = 0;
    if (s->pages_allocated) kfree(s->pages);
    s->pages = nullptr;
    s->pages_allocated = false;
  }
  __aio_free_records(task);
  return 0;
}

// Copies the bytes actually read from the staging buffers into the pinned pages, stopping at
// `result` even when more was requested.
int aio_read_iter_process(struct aio_task* task) {
  qelt_trace("iter_nums: %lu", task->nsegs);
  size_t result_left = task->result > 0 ? (size_t)task->result : 0;
  for (unsigned long i = 0; i < task->nsegs && result_left; i++) {
    struct aio_seg* s = &task->segs[i];
    if (!s->pinned) continue;
    size_t at = 0;
    size_t in_page = s->uaddr & ~PAGE_MASK;
    for (int p = 0; p < s->pinned && s->left && result_left; p++) {
      // With 4096-byte pages, offset 512, length 8192 and a result of 5000, the steps are 3584 and
      // then 1416; the third page is not touched.
      size_t step = min_t(size_t, PAGE_SIZE - in_page, min_t(size_t, s->left, result_left));
      if (!step) return 0;
      // Uses the page's kernel mapping instead of the user address; a page without one fails the
      // read.
      void* dst = page_address(s->pages[p]);
      if (!dst) {
        qelt_warn("aio op: %s result: %ld", "read", (long)task->result);
        return -EINVAL;
      }
      memcpy(static_cast<char*>(dst) + in_page, static_cast<char*>(s->buf) + at, step);
      at += step;
      s->left -= step;
      result_left -= step;
      in_page = 0;
    }
  }
  return 0;
}

// The worker's side of a request, which owns the task from queueing until it returns the slab
// item.
void aio_rw_iter_cb(struct work_struct* work) {
  struct aio_task* task = container_of(work, struct aio_task, work);
  struct kiocb* iocb = task->iocb;
  // Fetched up front because neither `iocb` nor `task` may be used at the end, where `app` is
  // still needed.
  struct app* app = __aio_app(iocb);
  struct iov_iter it = task->kiter;
  ssize_t res = task->sync_fn(iocb, &it);
  task->result = res;
  qelt_trace("async iter: %s ret: %ld count: %ld", task->dir ? "write" : "read", (long)res, (long)task->staged);
  long done = res < 1 ? (res == 0 ? 0 : -1) : (long)res;
  // The copy has to precede completion, as the caller may look at its memory as soon as it is
  // told.
  if (!task->dir && res > 0 && g_aio_ops[QELT_AIO_READ_PROCESS](task)) done = -1;
  iocb->ki_complete(iocb, done);
  g_aio_ops[task->dir ? QELT_AIO_WRITE_PUT : QELT_AIO_READ_PUT](task);
  kfree(task->dup_segs);
  // The task lives inside this item, so its duplicated segments are freed first and it is not
  // touched again.
  client_slab_item_put(task->self);
  up(&app->aio_sem);
  // `conn` is part of `app`, so the count drops after the last use of the semaphore.
  conn_ctx_inflight_dec(&app->conn);
}

// Stages and queues one request; `dir` is nonzero for a write. When the task or its staging cannot
// be had, it runs `sync_fn` in place and returns its result.
ssize_t aio_rw_iter_async(struct kiocb* iocb, struct iov_iter* iter, int dir, aio_sync_fn_t sync_fn) {
  struct app* app = __aio_app(iocb);
  struct client_slab_item* self = client_slab_item_get(sizeof(struct aio_task));
  if (!self) {
    qelt_err("failed to alloc client slab item");
    return sync_fn(iocb, iter);
  }
  char path[512];
  qelt_trace("file path: %s offset %lld nr_segs %lu", svc_dentry_path(iocb->ki_filp->f_path.dentry, path, sizeof(path)),
             (long long)iocb->ki_pos, iter->nr_segs);
  auto* task = static_cast<struct aio_task*>(item_buffer_get(self));
  memset(task, 0, sizeof(*task));
  task->iocb = iocb;
  task->dir = dir;
  task->sync_fn = sync_fn;
  task->self = self;
  // The caller's segment array may be gone once this function returns, so the task keeps its own
  // copy.
  task->dup_segs = dup_iter(&task->iter, iter, GFP_KERNEL);
  const int err = g_aio_ops[dir ? QELT_AIO_WRITE_GET : QELT_AIO_READ_GET](task);
  // The get operation has already released its own resources. `iter` was not advanced, because
  // staging walks copies, so the synchronous call starts from the beginning.
  if (err) {
    kfree(task->dup_segs);
    client_slab_item_put(self);
    return sync_fn(iocb, iter);
  }
  // May sleep until a running request gives its slot back. Taken after staging, so the fallbacks
  // above have nothing to release.
  down(&app->aio_sem);
  INIT_WORK(&task->work, aio_rw_iter_cb);
  // Counted before queueing, since the worker may finish and decrement at once; for the same
  // reason `task` is not touched after queue_work.
  conn_ctx_inflight_inc(&app->conn);
  queue_work(app->iq_wq, &task->work);
  return -EIOCBQUEUED;
}

bool qelt_aio_init() {
  g_aio_ops[QELT_AIO_READ_GET] = aio_read_iter_get;
  g_aio_ops[QELT_AIO_READ_PUT] = aio_read_iter_put;
  g_aio_ops[QELT_AIO_READ_PROCESS] = aio_read_iter_process;
  g_aio_ops[QELT_AIO_WRITE_GET] = aio_write_iter_get;
  g_aio_ops[QELT_AIO_WRITE_PUT] = aio_write_iter_put;
  return true;
}

// Must not run while tasks are outstanding, because the worker still calls its put operation
// through the table.
void qelt_aio_release() {
  for (int i = 0; i < QELT_AIO_OPS_SLOTS; i++) g_aio_ops[i] = nullptr;
}

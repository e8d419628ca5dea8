// Asynchronous reads and writes: a request with a completion callback, aligned to 512 bytes, is
// staged in kernel buffers (user bytes copied in for a write, user pages pinned for a read) and
// run by a work item on the mount's "iq" workqueue, which completes the control block. The
// mount's run-time switch is off at every client start, so every request normally runs at once.
#pragma once

#include "kernel/fs.h"
#include "kernel/types.h"
#include "kernel/uio.h"
#include "kernel/workqueue.h"

struct aio_task;
typedef int (*aio_task_op_t)(struct aio_task* task);
// The file mode's synchronous read or write.
typedef ssize_t (*aio_sync_fn_t)(struct kiocb* iocb, struct iov_iter* iter);

#define QELT_AIO_OPS_SLOTS 10
// The slots in use; the first five stay empty.
#define QELT_AIO_READ_GET 5
#define QELT_AIO_READ_PUT 6
#define QELT_AIO_READ_PROCESS 7
#define QELT_AIO_WRITE_GET 8
#define QELT_AIO_WRITE_PUT 9

#define QELT_AIO_ALIGN 512
#define QELT_AIO_INLINE_PAGES 16

extern aio_task_op_t g_aio_ops[QELT_AIO_OPS_SLOTS];

struct client_slab_item;
struct page;

// One segment of a request and its kernel buffer.
struct aio_seg {
  size_t left;  // bytes not yet handed back to the user (read)
  struct client_slab_item* item;
  void* buf;
  size_t len;
  int pinned;  // user pages pinned (read)
  int npages;  // user pages the segment spans (read)
  unsigned long uaddr;
  bool pages_allocated;
  struct page* inline_pages[QELT_AIO_INLINE_PAGES];
  struct page** pages;
};

struct aio_task {
  struct kiocb* iocb;
  int dir;  // 1 write, 0 read
  struct aio_seg inline_seg;
  struct aio_seg* segs;
  struct work_struct work;
  unsigned long nsegs;
  size_t staged;
  ssize_t result;
  // The caller's iterator and its segment list, duplicated; then the kernel buffers' vectors.
  struct iov_iter iter;
  const void* dup_segs;
  struct kvec inline_kvec;
  struct kvec* kvecs;
  struct iov_iter kiter;
  aio_sync_fn_t sync_fn;
  struct client_slab_item* self;
};

// Get operations: 0, or -EINVAL after giving back what they took; put operations: 0;
// the read process: 0, or -EINVAL when the copy to the user failed.
int aio_read_iter_get(struct aio_task* task);
int aio_read_iter_put(struct aio_task* task);
int aio_read_iter_process(struct aio_task* task);
int aio_write_iter_get(struct aio_task* task);
int aio_write_iter_put(struct aio_task* task);

// 0 when the request may run asynchronously (the mount's switch on, the position and every
// segment's address and length multiples of 512), else -1; the iterator is left unchanged.
int aio_iter_check(struct kiocb* iocb, struct iov_iter* iter);
// Stages and queues the request: -EIOCBQUEUED, or the synchronous function's result when it
// could not be staged.
ssize_t aio_rw_iter_async(struct kiocb* iocb, struct iov_iter* iter, int dir, aio_sync_fn_t sync_fn);
void aio_rw_iter_cb(struct work_struct* work);

// Fills the table; always true.
bool qelt_aio_init();
// Clears every slot.
void qelt_aio_release();

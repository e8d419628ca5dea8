// buff_stor: a fixed stack of equally sized, preallocated message buffers. Reply receivers
// take one (waiting while all are out) and give it back once they have read the reply.
#pragma once

#include "kernel/mutex.h"
#include "kernel/types.h"
#include "kernel/wait.h"

struct buff_stor {
  void** items;  // the first `top` entries are the buffers in the pool
  u64 count;
  u64 buf_size;
  u64 top;
  struct mutex mutex;            // guards items and top
  struct wait_queue_head queue;  // takers waiting for a buffer
};

// Fills a store in place with count buffers of size bytes; false when count is 0 or a
// buffer cannot be allocated (nothing is left allocated then).
bool buff_stor_init(struct buff_stor* stor, u64 count, u64 size);
struct buff_stor* buff_stor_construct(u64 count, u64 size);
// Frees the buffers now in the pool and the array; every buffer must have been given back.
void buff_stor_uninit(struct buff_stor* stor);
void buff_stor_destruct(struct buff_stor* stor);

// The most recently given-back buffer; waits (uninterruptibly) as long as none is free.
void* buff_stor_wait_for_buf(struct buff_stor* stor);
// Gives a buffer taken from this store back, and wakes one waiting taker.
void buff_stor_add_buf(struct buff_stor* stor, void* buf);
static inline u64 buff_stor_get_buf_size(const struct buff_stor* stor) { return stor->buf_size; }

// buff_stor: building, taking with a sliced uninterruptible wait, giving back.
#include "source/lib/buff_stor.h"

#include "kernel/slab.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

bool buff_stor_init(struct buff_stor* stor, u64 count, u64 size) {
  stor->count = count;
  stor->buf_size = size;
  stor->top = 0;
  stor->items = nullptr;
  __mutex_init(&stor->mutex, "&this->mutex");
  __init_waitqueue_head(&stor->queue, "&this->queue");
  if (count == 0) return false;

  stor->items = static_cast<void**>(os_kzalloc(count * sizeof(void*)));
  for (u64 i = 0; i < count; i++) {
    void* buf = vmalloc(size);
    if (!buf) {
      qelt_warn("failed to alloc mem size: %lld for buff num: %lld", (long long)size, (long long)i);
      while (stor->top > 0) vfree(stor->items[--stor->top]);
      kfree(stor->items);
      stor->items = nullptr;
      return false;
    }
    stor->items[i] = buf;
    stor->top++;
  }
  return true;
}

struct buff_stor* buff_stor_construct(u64 count, u64 size) {
  struct buff_stor* stor = static_cast<struct buff_stor*>(os_kzalloc(sizeof(*stor)));
  if (!buff_stor_init(stor, count, size)) {
    kfree(stor);
    return nullptr;
  }
  return stor;
}

void buff_stor_uninit(struct buff_stor* stor) {
  if (stor->items)
    for (u64 i = 0; i < stor->top; i++) vfree(stor->items[i]);
  kfree(stor->items);
  stor->items = nullptr;
  stor->top = 0;
}

void buff_stor_destruct(struct buff_stor* stor) {
  buff_stor_uninit(stor);
  kfree(stor);
}

void* buff_stor_wait_for_buf(struct buff_stor* stor) {
  mutex_lock(&stor->mutex);
  while (stor->top == 0) {
    struct wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait_exclusive(&stor->queue, &wait, TASK_UNINTERRUPTIBLE);
    mutex_unlock(&stor->mutex);
    schedule_timeout(1000);
    mutex_lock(&stor->mutex);
    finish_wait(&stor->queue, &wait);
  }
  void* buf = stor->items[--stor->top];
  mutex_unlock(&stor->mutex);
  return buf;
}

void buff_stor_add_buf(struct buff_stor* stor, void* buf) {
  if (!buf) {
    qelt_notice_once("found null pointer");
    return;
  }
  mutex_lock(&stor->mutex);
  if (stor->top >= stor->count) {
    // More give-backs than takes: keep the array intact and leave the extra buffer alone
    // (it may well be one the pool already holds).
    mutex_unlock(&stor->mutex);
    qelt_notice_once("buffer store is full, buffer dropped");
    return;
  }
  // Waiters join and leave the queue only under the mutex, so its list is read here without
  // the queue's own lock, and a give-back that nobody waits for wakes nothing.
  if (!list_empty(&stor->queue.head)) wake_up(&stor->queue);
  stor->items[stor->top++] = buf;
  mutex_unlock(&stor->mutex);
}

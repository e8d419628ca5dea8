// Workqueues: work items run by a queue's own pool of kernel worker threads, at most
// max_active at a time. An item is queued at most once while pending and never runs on two
// workers at once; it may re-queue itself from its callback. Delayed work waits on a timer of
// the kernel clock first, so it follows virtual time in tests.
#pragma once

#include "kernel/timer.h"
#include "kernel/types.h"

struct work_struct;
struct workqueue_struct;
typedef void (*work_func_t)(struct work_struct* work);

struct work_struct {
  unsigned long data;      // WORK_STRUCT_* bits, changed atomically
  struct list_head entry;  // on the queue's list while queued
  work_func_t func;
  struct workqueue_struct* wq;  // the queue it was last queued on
  u64 seq;                      // queue order, for flushes
};

struct delayed_work {
  struct work_struct work;
  struct timer_list timer;
  struct workqueue_struct* wq;  // where the work goes when the timer fires
  int cpu;
};

#define WORK_STRUCT_PENDING_BIT 0
#define WORK_STRUCT_PENDING (1UL << WORK_STRUCT_PENDING_BIT)
#define WORK_STRUCT_CANCELING (1UL << 1)  // a cancel_*_sync holds the pending bit
#define WORK_CPU_UNBOUND 8192

enum {
  WQ_UNBOUND = 1 << 1,
  WQ_FREEZABLE = 1 << 2,
  WQ_MEM_RECLAIM = 1 << 3,
  WQ_HIGHPRI = 1 << 4,
  WQ_CPU_INTENSIVE = 1 << 5,
  WQ_SYSFS = 1 << 6,
  WQ_POWER_EFFICIENT = 1 << 7,
  __WQ_ORDERED = 1 << 17,
  WQ_MAX_ACTIVE = 512,
  WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
};
// Names are formatted into 16 bytes: at most 15 characters are kept.
#define WQ_NAME_LEN 16

void __init_work(struct work_struct* work, work_func_t func);
#define INIT_WORK(_work, _func) __init_work((_work), (_func))
#define INIT_WORK_ONSTACK(_work, _func) __init_work((_work), (_func))
static inline void destroy_work_on_stack(struct work_struct*) {}
#define __WORK_INITIALIZER(n, f) \
  { 0, LIST_HEAD_INIT((n).entry), (f), nullptr, 0 }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

void delayed_work_timer_fn(struct timer_list* t);
void __init_delayed_work(struct delayed_work* dwork, work_func_t func);
#define INIT_DELAYED_WORK(_work, _func) __init_delayed_work((_work), (_func))
#define INIT_DELAYED_WORK_ONSTACK(_work, _func) __init_delayed_work((_work), (_func))
static inline void destroy_delayed_work_on_stack(struct delayed_work*) {}
#define DECLARE_DELAYED_WORK(n, f) \
  struct delayed_work n = {__WORK_INITIALIZER((n).work, (f)), __TIMER_INITIALIZER(delayed_work_timer_fn, 0), nullptr, 0}

static inline struct delayed_work* to_delayed_work(struct work_struct* work) {
  return container_of(work, struct delayed_work, work);
}

static inline bool work_pending(const struct work_struct* work) {
  return __atomic_load_n(&work->data, __ATOMIC_ACQUIRE) & WORK_STRUCT_PENDING;
}
static inline bool delayed_work_pending(const struct delayed_work* dwork) { return work_pending(&dwork->work); }

// A new queue, or NULL. max_active 0 means the default; the name is formatted and cut to 15
// characters; the workers are named "kworker/u:<name>" (cut to 15 characters as well).
struct workqueue_struct* alloc_workqueue(const char* fmt, unsigned int flags, int max_active, ...) __printf(1, 4);
#define alloc_ordered_workqueue(fmt, flags, ...) \
  alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##__VA_ARGS__)
// Runs every queued item, also those they queue in turn, then ends the workers and frees it.
void destroy_workqueue(struct workqueue_struct* wq);
// Waits for every item queued before the call, queued or running, to have run.
void flush_workqueue(struct workqueue_struct* wq);
// flush_workqueue until the queue is empty, also of items that queued themselves again.
void drain_workqueue(struct workqueue_struct* wq);
// The queue's name, as formatted at allocation.
const char* workqueue_name(const struct workqueue_struct* wq);

// False when the item was already pending (then nothing changes).
bool queue_work_on(int cpu, struct workqueue_struct* wq, struct work_struct* work);
static inline bool queue_work(struct workqueue_struct* wq, struct work_struct* work) {
  return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
bool queue_delayed_work_on(int cpu, struct workqueue_struct* wq, struct delayed_work* dwork, unsigned long delay);
static inline bool queue_delayed_work(struct workqueue_struct* wq, struct delayed_work* dwork, unsigned long delay) {
  return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
// Queues the item to run after delay ticks, or moves the deadline of a pending one. True when
// it was pending before; false, and nothing queued, while a cancel_*_sync of it runs.
bool mod_delayed_work_on(int cpu, struct workqueue_struct* wq, struct delayed_work* dwork, unsigned long delay);
static inline bool mod_delayed_work(struct workqueue_struct* wq, struct delayed_work* dwork, unsigned long delay) {
  return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

// Waits until the item's last queued instance has run. False when there was nothing to wait for.
bool flush_work(struct work_struct* work);
// A pending delayed item is queued at once, then waited for.
bool flush_delayed_work(struct delayed_work* dwork);
// Takes the item off its queue (or timer) and waits for a running instance; the item cannot
// be queued again while this runs, so it also stops an item that re-queues itself. True when
// it was pending.
bool cancel_work_sync(struct work_struct* work);
bool cancel_delayed_work_sync(struct delayed_work* dwork);
// Takes a pending item off its timer or queue without waiting for a running instance.
bool cancel_delayed_work(struct delayed_work* dwork);
bool cancel_work(struct work_struct* work);

// The process-wide queues, each made on its first use rather than at start.
struct workqueue_struct* __system_wq(void);
struct workqueue_struct* __system_unbound_wq(void);
#define system_wq (__system_wq())
#define system_unbound_wq (__system_unbound_wq())
#define system_long_wq (__system_wq())
static inline bool schedule_work(struct work_struct* work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work(struct delayed_work* dwork, unsigned long delay) {
  return queue_delayed_work(system_wq, dwork, delay);
}

// Workqueues on pools of kernel worker threads, one pool per queue. A queue starts with one
// worker and adds more, up to max_active, while items wait and no worker is idle.
#include "kernel/workqueue.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "kernel/errno.h"
#include "kernel/host/kfault.h"
#include "kernel/kthread.h"
#include "kernel/kthread_internal.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/wait.h"

struct worker {
  struct list_head node;  // on wq->workers
  struct workqueue_struct* wq;
  struct task_struct* task;
  // Guarded by wq->lock. The item is only compared, never touched: its callback may free it.
  struct work_struct* current_work;
  u64 current_seq;
  bool idle;
};

struct workqueue_struct {
  char name[WQ_NAME_LEN];
  unsigned int flags;
  int max_active;
  spinlock_t lock;  // guards everything below and the entry and seq of queued items
  struct list_head worklist;
  struct list_head workers;
  int nr_workers;
  int nr_idle;
  int nr_spawning;
  int nr_queued;
  u64 next_seq;
  bool stopping;
  struct wait_queue_head more_work;  // idle workers, woken one per queued item
  struct wait_queue_head done;       // flushes and cancels, woken as items finish or leave
};

namespace {

std::atomic<int> g_fail_alloc{0};

bool wq_fault_consume() {
  int n = g_fail_alloc.load();
  while (n != 0) {
    if (n < 0) return true;  // until cleared
    if (g_fail_alloc.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

bool work_test_and_set_pending(struct work_struct* work) {
  return __atomic_fetch_or(&work->data, WORK_STRUCT_PENDING, __ATOMIC_ACQ_REL) & WORK_STRUCT_PENDING;
}
void work_clear_pending(struct work_struct* work) {
  __atomic_fetch_and(&work->data, ~WORK_STRUCT_PENDING, __ATOMIC_RELEASE);
}
struct workqueue_struct* work_get_wq(struct work_struct* work) {
  return __atomic_load_n(&work->wq, __ATOMIC_ACQUIRE);
}

bool work_running_elsewhere_locked(struct workqueue_struct* wq, struct work_struct* work) {
  struct worker* w;
  list_for_each_entry(w, &wq->workers, node) if (w->current_work == work) return true;
  return false;
}

// The first queued item that is not running on another worker (an item never runs twice at once).
struct work_struct* wq_pick_locked(struct workqueue_struct* wq) {
  struct work_struct* work;
  list_for_each_entry(work, &wq->worklist, entry) if (!work_running_elsewhere_locked(wq, work)) return work;
  return nullptr;
}

int worker_fn(void* arg) {
  auto* w = static_cast<struct worker*>(arg);
  struct workqueue_struct* wq = w->wq;
  struct wait_queue_entry we;
  init_wait_entry(&we, WQ_FLAG_EXCLUSIVE);
  for (;;) {
    // The sleep state comes first, so that a stop or an item that follows the look wakes us.
    prepare_to_wait_exclusive(&wq->more_work, &we, TASK_IDLE);
    spin_lock(&wq->lock);
    struct work_struct* work = wq_pick_locked(wq);
    if (work) {
      // Off the queue before an inserter can see the lock free: wake-ups for later items go to
      // workers that are idle.
      finish_wait(&wq->more_work, &we);
      list_del_init(&work->entry);
      wq->nr_queued--;
      if (w->idle) {
        w->idle = false;
        wq->nr_idle--;
      }
      w->current_work = work;
      w->current_seq = work->seq;
      work_func_t fn = work->func;
      // Cleared before the call, so that the callback may queue the item again.
      work_clear_pending(work);
      spin_unlock(&wq->lock);
      fn(work);
      spin_lock(&wq->lock);
      w->current_work = nullptr;
      spin_unlock(&wq->lock);
      wake_up_all(&wq->done);
      continue;
    }
    if (kthread_should_stop()) {
      spin_unlock(&wq->lock);
      break;
    }
    if (!w->idle) {
      w->idle = true;
      wq->nr_idle++;
    }
    spin_unlock(&wq->lock);
    schedule();
  }
  finish_wait(&wq->more_work, &we);
  return 0;
}

// Starts one more worker; the caller counted it in nr_spawning.
bool worker_spawn(struct workqueue_struct* wq) {
  auto* w = new (std::nothrow) worker();
  struct task_struct* k = w ? kernel_internal::kthread_create_service(worker_fn, w, "kworker/u:%s", wq->name)
                            : ERR_PTR<struct task_struct>(-ENOMEM);
  spin_lock(&wq->lock);
  wq->nr_spawning--;
  if (!IS_ERR(k)) {
    INIT_LIST_HEAD(&w->node);
    w->wq = wq;
    w->task = k;
    w->current_work = nullptr;
    w->current_seq = 0;
    w->idle = false;
    list_add_tail(&w->node, &wq->workers);
    wq->nr_workers++;
  }
  int nr_workers = wq->nr_workers;
  spin_unlock(&wq->lock);
  wake_up_all(&wq->done);  // destroy_workqueue waits for spawns in flight
  if (IS_ERR(k)) {
    delete w;
    // The queue goes on with the workers it has.
    pr_warn("workqueue %s: cannot start a worker (%ld), %d running\n", wq->name, PTR_ERR(k), nr_workers);
    return false;
  }
  wake_up_process(k);
  return true;
}

// Puts an item whose pending bit the caller owns on the queue.
void wq_insert(struct workqueue_struct* wq, struct work_struct* work) {
  spin_lock(&wq->lock);
  if (unlikely(wq->stopping)) {
    spin_unlock(&wq->lock);
    WARN_ONCE(true, "workqueue %s: work queued while the queue is destroyed\n", wq->name);
    work_clear_pending(work);
    return;
  }
  __atomic_store_n(&work->wq, wq, __ATOMIC_RELEASE);
  work->seq = wq->next_seq++;
  list_add_tail(&work->entry, &wq->worklist);
  wq->nr_queued++;
  bool spawn = wq->nr_queued > wq->nr_idle + wq->nr_spawning && wq->nr_workers + wq->nr_spawning < wq->max_active;
  if (spawn) wq->nr_spawning++;
  spin_unlock(&wq->lock);
  wake_up(&wq->more_work);
  if (spawn) (void)worker_spawn(wq);
}

void wq_queue_delayed(struct workqueue_struct* wq, struct delayed_work* dwork, unsigned long delay) {
  if (!delay) {
    wq_insert(wq, &dwork->work);
    return;
  }
  dwork->wq = wq;
  (void)mod_timer(&dwork->timer, jiffies + delay);
}

// Something queued before seq is still queued or running.
bool wq_has_older(struct workqueue_struct* wq, u64 seq) {
  bool busy = false;
  spin_lock(&wq->lock);
  struct work_struct* work;
  list_for_each_entry(work, &wq->worklist, entry) if (work->seq < seq) busy = true;
  struct worker* w;
  list_for_each_entry(w, &wq->workers, node) if (w->current_work && w->current_seq < seq) busy = true;
  spin_unlock(&wq->lock);
  return busy;
}

bool wq_is_idle(struct workqueue_struct* wq) {
  spin_lock(&wq->lock);
  bool idle = list_empty(&wq->worklist);
  struct worker* w;
  list_for_each_entry(w, &wq->workers, node) if (w->current_work) idle = false;
  spin_unlock(&wq->lock);
  return idle;
}

// The instance of the item with sequence up to seq is still queued or running.
bool work_outstanding(struct workqueue_struct* wq, struct work_struct* work, u64 seq) {
  spin_lock(&wq->lock);
  bool busy = !list_empty(&work->entry) && work_get_wq(work) == wq && work->seq <= seq;
  struct worker* w;
  list_for_each_entry(w, &wq->workers, node) if (w->current_work == work && w->current_seq <= seq) busy = true;
  spin_unlock(&wq->lock);
  return busy;
}

bool work_is_running(struct workqueue_struct* wq, struct work_struct* work) {
  spin_lock(&wq->lock);
  bool running = work_running_elsewhere_locked(wq, work);
  spin_unlock(&wq->lock);
  return running;
}

// Takes ownership of the pending bit: from the timer, from the queue, or from an idle item.
// Returns 1 when the item was pending, 0 when it was idle, -ENOENT when a cancel holds the bit.
// While another path moves the item (a firing timer on its way to the queue), it waits.
int work_grab_pending(struct work_struct* work, struct delayed_work* dwork) {
  for (;;) {
    if (dwork && del_timer(&dwork->timer)) return 1;
    struct workqueue_struct* wq = work_get_wq(work);
    if (wq) {
      spin_lock(&wq->lock);
      bool queued = !list_empty(&work->entry) && work_get_wq(work) == wq;
      if (queued) {
        list_del_init(&work->entry);
        wq->nr_queued--;
      }
      spin_unlock(&wq->lock);
      if (queued) {
        wake_up_all(&wq->done);
        return 1;
      }
    }
    unsigned long old = __atomic_fetch_or(&work->data, WORK_STRUCT_PENDING, __ATOMIC_ACQ_REL);
    if (!(old & WORK_STRUCT_PENDING)) return 0;
    if (old & WORK_STRUCT_CANCELING) return -ENOENT;
    yield();
  }
}

bool work_is_canceling(struct work_struct* work) {
  return __atomic_load_n(&work->data, __ATOMIC_ACQUIRE) & WORK_STRUCT_CANCELING;
}

bool work_cancel_common(struct work_struct* work, struct delayed_work* dwork, bool sync) {
  int ret;
  for (;;) {
    ret = work_grab_pending(work, dwork);
    if (ret != -ENOENT) break;
    if (!sync) return false;  // another cancel is under way
    struct workqueue_struct* wq = work_get_wq(work);
    if (wq)
      wait_event(wq->done, !work_is_canceling(work));
    else
      yield();
  }
  struct workqueue_struct* wq = work_get_wq(work);
  if (sync && wq) {
    // The pending bit stays ours while we wait, so the running instance cannot queue the item
    // again; the canceling bit tells its re-arms (mod_delayed_work) to give up rather than wait.
    __atomic_fetch_or(&work->data, WORK_STRUCT_CANCELING, __ATOMIC_ACQ_REL);
    wait_event(wq->done, !work_is_running(wq, work));
  }
  __atomic_fetch_and(&work->data, ~(WORK_STRUCT_PENDING | WORK_STRUCT_CANCELING), __ATOMIC_RELEASE);
  if (sync && wq) wake_up_all(&wq->done);  // for a second cancel waiting on this one
  return ret == 1;
}

struct workqueue_struct* wq_alloc_va(const char* fmt, unsigned int flags, int max_active, va_list ap) {
  auto* wq = new (std::nothrow) workqueue_struct();
  if (!wq) return nullptr;
  vsnprintf(wq->name, sizeof(wq->name), fmt, ap);
  wq->flags = flags;
  if (max_active <= 0) max_active = WQ_DFL_ACTIVE;
  wq->max_active = max_active > WQ_MAX_ACTIVE ? WQ_MAX_ACTIVE : max_active;
  spin_lock_init(&wq->lock);
  INIT_LIST_HEAD(&wq->worklist);
  INIT_LIST_HEAD(&wq->workers);
  init_waitqueue_head(&wq->more_work);
  init_waitqueue_head(&wq->done);
  // One worker from the start, so that queued items always run.
  wq->nr_spawning = 1;
  if (!worker_spawn(wq)) {
    delete wq;
    return nullptr;
  }
  return wq;
}

struct workqueue_struct* wq_alloc_fmt(unsigned int flags, int max_active, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct workqueue_struct* wq = wq_alloc_va(fmt, flags, max_active, ap);
  va_end(ap);
  return wq;
}

bool wq_spawning(struct workqueue_struct* wq) {
  spin_lock(&wq->lock);
  bool spawning = wq->nr_spawning > 0;
  spin_unlock(&wq->lock);
  return spawning;
}

}  // namespace

void __init_work(struct work_struct* work, work_func_t func) {
  work->data = 0;
  INIT_LIST_HEAD(&work->entry);
  work->func = func;
  work->wq = nullptr;
  work->seq = 0;
}

void delayed_work_timer_fn(struct timer_list* t) {
  struct delayed_work* dwork = from_timer(dwork, t, timer);
  wq_insert(dwork->wq, &dwork->work);
}

void __init_delayed_work(struct delayed_work* dwork, work_func_t func) {
  __init_work(&dwork->work, func);
  timer_setup(&dwork->timer, delayed_work_timer_fn, 0);
  dwork->wq = nullptr;
  dwork->cpu = WORK_CPU_UNBOUND;
}

struct workqueue_struct* alloc_workqueue(const char* fmt, unsigned int flags, int max_active, ...) {
  if (wq_fault_consume()) return nullptr;
  va_list ap;
  va_start(ap, max_active);
  struct workqueue_struct* wq = wq_alloc_va(fmt, flags, max_active, ap);
  va_end(ap);
  return wq;
}

const char* workqueue_name(const struct workqueue_struct* wq) { return wq->name; }

void flush_workqueue(struct workqueue_struct* wq) {
  spin_lock(&wq->lock);
  const u64 target = wq->next_seq;
  spin_unlock(&wq->lock);
  wait_event(wq->done, !wq_has_older(wq, target));
}

void drain_workqueue(struct workqueue_struct* wq) {
  // Items may queue more items; flush until nothing is left.
  do {
    flush_workqueue(wq);
  } while (!wq_is_idle(wq));
}

void destroy_workqueue(struct workqueue_struct* wq) {
  if (!wq) return;
  drain_workqueue(wq);
  spin_lock(&wq->lock);
  wq->stopping = true;
  spin_unlock(&wq->lock);
  // A spawn started by the last queued item (from the timer thread, say) may still be going on.
  wait_event(wq->done, !wq_spawning(wq));
  // The workers list no longer changes: nothing can be queued, so no worker is spawned.
  struct worker *w, *n;
  list_for_each_entry_safe(w, n, &wq->workers, node) {
    kthread_stop(w->task);
    list_del(&w->node);
    delete w;
  }
  delete wq;
}

bool queue_work_on(int, struct workqueue_struct* wq, struct work_struct* work) {
  if (work_test_and_set_pending(work)) return false;
  wq_insert(wq, work);
  return true;
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct* wq, struct delayed_work* dwork, unsigned long delay) {
  if (work_test_and_set_pending(&dwork->work)) return false;
  dwork->cpu = cpu;
  wq_queue_delayed(wq, dwork, delay);
  return true;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct* wq, struct delayed_work* dwork, unsigned long delay) {
  int ret = work_grab_pending(&dwork->work, dwork);
  if (ret < 0) return false;  // being cancelled: stays off
  dwork->cpu = cpu;
  wq_queue_delayed(wq, dwork, delay);
  return ret == 1;
}

bool flush_work(struct work_struct* work) {
  struct workqueue_struct* wq = work_get_wq(work);
  if (!wq) return false;
  bool found = false;
  u64 seq = 0;
  spin_lock(&wq->lock);
  if (!list_empty(&work->entry) && work_get_wq(work) == wq) {
    found = true;
    seq = work->seq;
  }
  struct worker* w;
  list_for_each_entry(w, &wq->workers, node) {
    if (w->current_work == work && (!found || w->current_seq > seq)) {
      found = true;
      seq = w->current_seq;
    }
  }
  spin_unlock(&wq->lock);
  if (!found) return false;
  wait_event(wq->done, !work_outstanding(wq, work, seq));
  return true;
}

bool flush_delayed_work(struct delayed_work* dwork) {
  // A pending timer gives up its pending bit to us: queue the item now.
  if (del_timer(&dwork->timer)) wq_insert(dwork->wq, &dwork->work);
  return flush_work(&dwork->work);
}

bool cancel_work_sync(struct work_struct* work) { return work_cancel_common(work, nullptr, true); }
bool cancel_work(struct work_struct* work) { return work_cancel_common(work, nullptr, false); }
bool cancel_delayed_work_sync(struct delayed_work* dwork) { return work_cancel_common(&dwork->work, dwork, true); }
bool cancel_delayed_work(struct delayed_work* dwork) { return work_cancel_common(&dwork->work, dwork, false); }

struct workqueue_struct* __system_wq(void) {
  static struct workqueue_struct* wq = wq_alloc_fmt(0, 0, "events");
  return wq;
}
struct workqueue_struct* __system_unbound_wq(void) {
  static struct workqueue_struct* wq = wq_alloc_fmt(WQ_UNBOUND, 0, "events_unbound");
  return wq;
}

void kfault_fail_workqueue_alloc(int count) { g_fail_alloc.store(count); }

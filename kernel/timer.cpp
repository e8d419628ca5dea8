// Timers: one sorted list and one kernel thread that runs the due callbacks in expiry order.
#include "kernel/timer.h"

#include <mutex>

#include "kernel/kthread.h"
#include "kernel/kthread_internal.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/time.h"
#include "kernel/wait.h"

namespace {

std::mutex g_timer_mu;  // guards the list, g_running, the timers' entries and the thread state
LIST_HEAD(g_timers);    // pending timers, earliest expiry first
struct timer_list* g_running;
struct task_struct* g_timer_task;
bool g_timer_thread_made;
// Woken each time a callback returns, for del_timer_sync.
DECLARE_WAIT_QUEUE_HEAD(g_timer_done);

bool timer_pending_locked(const struct timer_list* t) { return t->entry.next != nullptr; }

// True when it was the earliest: the timer thread's sleep was set for it.
bool timer_detach_locked(struct timer_list* t) {
  bool first = g_timers.next == &t->entry;
  list_del(&t->entry);
  return first;
}

// Inserts after every timer due at or before it. True when it became the earliest.
bool timer_enqueue_locked(struct timer_list* t) {
  struct list_head* pos = g_timers.prev;
  while (pos != &g_timers && time_after(list_entry(pos, struct timer_list, entry)->expires, t->expires))
    pos = pos->prev;
  list_add(&t->entry, pos);
  return pos == &g_timers;
}

int timer_thread_fn(void*) {
  for (;;) {
    g_timer_mu.lock();
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (!list_empty(&g_timers)) {
      struct timer_list* t = list_first_entry(&g_timers, struct timer_list, entry);
      unsigned long now = jiffies;
      if (time_after_eq(now, t->expires)) {
        (void)timer_detach_locked(t);
        void (*fn)(struct timer_list*) = t->function;
        g_running = t;
        g_timer_mu.unlock();
        if (fn) fn(t);
        g_timer_mu.lock();
        g_running = nullptr;
        g_timer_mu.unlock();
        wake_up_all(&g_timer_done);
        continue;
      }
      timeout = (long)(t->expires - now);
    }
    // The state is set under the lock, so an arm that follows wakes this sleep.
    set_current_state(TASK_IDLE);
    g_timer_mu.unlock();
    schedule_timeout(timeout);
  }
  return 0;
}

// Called after the list changed; start the thread on first use or wake it for a new earliest timer.
void timer_kick(bool need_wake) {
  struct task_struct* task = nullptr;
  bool make = false;
  {
    std::lock_guard<std::mutex> g(g_timer_mu);
    if (!g_timer_thread_made) {
      g_timer_thread_made = true;
      make = true;
    } else {
      task = g_timer_task;
    }
  }
  if (make) {
    struct task_struct* k = kernel_internal::kthread_create_service(timer_thread_fn, nullptr, "ktimers");
    if (IS_ERR(k)) {
      pr_err("timer: cannot start the timer thread (%ld)\n", PTR_ERR(k));
      std::lock_guard<std::mutex> g(g_timer_mu);
      g_timer_thread_made = false;
      return;
    }
    {
      std::lock_guard<std::mutex> g(g_timer_mu);
      g_timer_task = k;
    }
    wake_up_process(k);
    return;
  }
  if (need_wake && task) wake_up_process(task);
}

bool timer_is_running(const struct timer_list* t) {
  std::lock_guard<std::mutex> g(g_timer_mu);
  return g_running == t;
}

bool in_timer_thread() {
  std::lock_guard<std::mutex> g(g_timer_mu);
  return g_timer_task != nullptr && current == g_timer_task;
}

}  // namespace

void timer_setup(struct timer_list* timer, void (*function)(struct timer_list*), unsigned int flags) {
  timer->entry.next = nullptr;
  timer->entry.prev = nullptr;
  timer->expires = 0;
  timer->function = function;
  timer->flags = flags;
}

bool timer_pending(const struct timer_list* timer) {
  std::lock_guard<std::mutex> g(g_timer_mu);
  return timer_pending_locked(timer);
}

int mod_timer(struct timer_list* timer, unsigned long expires) {
  bool was_pending, earliest;
  {
    std::lock_guard<std::mutex> g(g_timer_mu);
    was_pending = timer_pending_locked(timer);
    if (!timer->function) return was_pending ? 1 : 0;  // shut down: stays off
    bool was_first = was_pending && timer_detach_locked(timer);
    timer->expires = expires;
    earliest = timer_enqueue_locked(timer) || was_first;
  }
  timer_kick(earliest);
  return was_pending ? 1 : 0;
}

void add_timer(struct timer_list* timer) {
  unsigned long expires;
  {
    std::lock_guard<std::mutex> g(g_timer_mu);
    expires = timer->expires;
  }
  (void)mod_timer(timer, expires);
}

// With the earliest timer gone, the timer thread sleeps anew for the next one (or without a
// deadline), rather than waking for nothing at the old one.
int del_timer(struct timer_list* timer) {
  bool was_first;
  {
    std::lock_guard<std::mutex> g(g_timer_mu);
    if (!timer_pending_locked(timer)) return 0;
    was_first = timer_detach_locked(timer);
  }
  if (was_first) timer_kick(true);
  return 1;
}

static int timer_delete_sync_common(struct timer_list* timer, bool shutdown) {
  // From its own callback the wait could never end: only disarm then.
  const bool self = in_timer_thread();
  int ret = 0;
  for (;;) {
    bool running, was_first = false;
    {
      // Disarmed and tested in one step: a timer taken off here cannot start running after.
      std::lock_guard<std::mutex> g(g_timer_mu);
      if (shutdown) timer->function = nullptr;
      if (timer_pending_locked(timer)) {
        was_first = timer_detach_locked(timer);
        ret = 1;
      }
      running = !self && g_running == timer;
    }
    if (was_first) timer_kick(true);
    if (!running) return ret;
    // The callback may re-arm the timer; look again once it has returned.
    wait_event(g_timer_done, !timer_is_running(timer));
  }
}

int del_timer_sync(struct timer_list* timer) { return timer_delete_sync_common(timer, false); }
int timer_shutdown_sync(struct timer_list* timer) { return timer_delete_sync_common(timer, true); }

// Wait queues: sleepers on a condition, woken all at once or, for exclusive waiters, one per
// wake-up. The wait_event family loops on the kernel's protocol so no wake-up is lost.
#pragma once

#include "kernel/list.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"

// Defines the queue head, the entry that stands for one sleeper, and the macros that wait on a
// condition. The wait macros share one loop, ___wait_event_k, which puts an entry on the stack,
// queues it, tests the condition and sleeps until the test passes, a signal arrives or the time
// runs out. The waking side changes the condition first and then calls one of the wake_up macros,
// which run each entry's callback under the head's lock.
struct wait_queue_entry;
// Called with the queue lock held, so it must not take that lock. A negative result ends the walk,
// a positive one counts against nr_exclusive if the entry is exclusive, and 0 means nobody was
// woken.
typedef int (*wait_queue_func_t)(struct wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);

#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02

struct wait_queue_entry {
  unsigned int flags;
  void* private_;  // the sleeping task
  wait_queue_func_t func;
  // Points at itself while off the queue; the prepare and finish functions rely on that to tell
  // whether the entry is queued.
  struct list_head entry;
};
typedef struct wait_queue_entry wait_queue_entry_t;

struct wait_queue_head {
  spinlock_t lock;
  struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

static inline struct list_head* __wait_queue_head_self(struct wait_queue_head* wq_head) { return &wq_head->head; }
// A statically initialised wait queue head: its list points at itself. The address is taken
// with __builtin_addressof so that clang does not read a member of the object being defined
// (mutex.wait, completion.wait) as a use of it before its initialisation.
#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                                                                      \
  {                                                                                                              \
    {}, { __wait_queue_head_self(__builtin_addressof(name)), __wait_queue_head_self(__builtin_addressof(name)) } \
  }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

// The name is not used by the implementation.
void __init_waitqueue_head(struct wait_queue_head* wq_head, const char* name);
#define init_waitqueue_head(wq) __init_waitqueue_head((wq), #wq)

int default_wake_function(struct wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);
int autoremove_wake_function(struct wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);
int woken_wake_function(struct wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);

void init_wait_entry(struct wait_queue_entry* wq_entry, int flags);
// For a task other than the caller too. The default callback leaves the entry queued, so the owner
// must take it out with remove_wait_queue.
static inline void init_waitqueue_entry(struct wait_queue_entry* e, struct task_struct* p) {
  e->flags = 0;
  e->private_ = p;
  e->func = default_wake_function;
  INIT_LIST_HEAD(&e->entry);
}
#define DEFINE_WAIT_FUNC(name, function) \
  struct wait_queue_entry name = {0, current, function, LIST_HEAD_INIT((name).entry)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
// The links start out null, not pointing at the entry itself, so prepare_to_wait would take it for
// one already queued. Use add_wait_queue, which links without looking.
#define DECLARE_WAITQUEUE(name, tsk) struct wait_queue_entry name = {0, tsk, default_wake_function, {nullptr, nullptr}}

void add_wait_queue(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry);
void remove_wait_queue(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry);

void prepare_to_wait(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry, int state);
bool prepare_to_wait_exclusive(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry, int state);
long prepare_to_wait_event(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry, int state);
void finish_wait(struct wait_queue_head* wq_head, struct wait_queue_entry* wq_entry);

// Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones (0: all).
void __wake_up(struct wait_queue_head* wq_head, unsigned int mode, int nr_exclusive, void* key);
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
// The mode limits the wake-up to interruptible sleepers; a task in an uninterruptible or killable
// wait sleeps on.
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
// The answer holds only for the moment the lock was held; a sleeper may join or leave right after.
bool waitqueue_active(struct wait_queue_head* wq_head);
static inline bool wq_has_sleeper(struct wait_queue_head* wq_head) { return waitqueue_active(wq_head); }

// wait_event family. Each loops: prepare, test, sleep. The _timeout forms return the ticks left
// (at least 1) when the condition came true, 0 on timeout; the interruptible and killable forms
// return -ERESTARTSYS when a signal cut the wait short.
#define ___wait_is_interruptible(state) ((state) & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))

// The entry is queued and the state set before the condition is tested, so a wake-up between the
// test and cmd makes the task runnable again instead of being lost. The condition is tested before
// the signal result, so a wait whose condition came true succeeds even with a signal pending. The
// condition runs once per pass and must bear repeating.
#define ___wait_event_k(wq_head, condition, state, exclusive, ret, cmd)   \
  ({                                                                      \
    long __ret = ret;                                                     \
    struct wait_queue_entry __wq_entry;                                   \
    init_wait_entry(&__wq_entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);      \
    for (;;) {                                                            \
      long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, state); \
      if (condition) break;                                               \
      if (___wait_is_interruptible(state) && __int) {                     \
        __ret = __int;                                                    \
        break;                                                            \
      }                                                                   \
      cmd;                                                                \
    }                                                                     \
    finish_wait(&(wq_head), &__wq_entry);                                 \
    __ret;                                                                \
  })

// Works on the __ret of the enclosing block, the ticks left, and yields true when the wait should
// end. With the condition true, 30 stays 30 and 0 becomes 1, so success never looks like a
// timeout. With it false, 30 goes on waiting, and 0 ends the wait with 0.
#define ___wait_cond_timeout(condition) \
  ({                                    \
    bool __cond = (condition);          \
    if (__cond && !__ret) __ret = 1;    \
    __cond || !__ret;                   \
  })

// The first test spares a condition that already holds the queue lock and the entry.
#define wait_event(wq_head, condition)                                                 \
  do {                                                                                 \
    if (condition) break;                                                              \
    (void)___wait_event_k(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
  } while (0)

#define wait_event_idle(wq_head, condition)                                 \
  do {                                                                      \
    if (condition) break;                                                   \
    (void)___wait_event_k(wq_head, condition, TASK_IDLE, 0, 0, schedule()); \
  } while (0)

// Has no test up front: the entry is queued before the condition is first looked at.
#define wait_event_exclusive_k(wq_head, condition, state) ___wait_event_k(wq_head, condition, state, 1, 0, schedule())

#define wait_event_interruptible(wq_head, condition) \
  ((condition) ? 0 : ___wait_event_k(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule()))

// Only a fatal signal ends this wait early; others leave it asleep.
#define wait_event_killable(wq_head, condition) \
  ((condition) ? 0 : ___wait_event_k(wq_head, condition, TASK_KILLABLE, 0, 0, schedule()))

// The inner loop declares its own __ret, so it is started from timeout and not from the outer
// __ret, which it would hide. That evaluates timeout a second time, so pass an expression without
// side effects. Each sleep stores the ticks left, and the condition is tested once more after they
// reach 0. A timeout of 0 tests without sleeping.
#define __wait_event_timeout_k(wq_head, condition, state, timeout)                         \
  ({                                                                                       \
    long __ret = timeout;                                                                  \
    if (!___wait_cond_timeout(condition))                                                  \
      __ret = ___wait_event_k(wq_head, ___wait_cond_timeout(condition), state, 0, timeout, \
                              __ret = schedule_timeout(__ret));                            \
    __ret;                                                                                 \
  })

#define wait_event_timeout(wq_head, condition, timeout) \
  __wait_event_timeout_k(wq_head, condition, TASK_UNINTERRUPTIBLE, timeout)
#define wait_event_idle_timeout(wq_head, condition, timeout) \
  __wait_event_timeout_k(wq_head, condition, TASK_IDLE, timeout)
// Three outcomes to tell apart: positive for success, 0 for timeout, negative for a signal.
#define wait_event_interruptible_timeout(wq_head, condition, timeout) \
  __wait_event_timeout_k(wq_head, condition, TASK_INTERRUPTIBLE, timeout)
#define wait_event_killable_timeout(wq_head, condition, timeout) \
  __wait_event_timeout_k(wq_head, condition, TASK_KILLABLE, timeout)

// The entry joins the tail and one wake_up wakes one such waiter, so whoever is woken should pass
// the wake-up on if more work remains for others. A condition that already holds returns 0 without
// queueing.
#define wait_event_interruptible_exclusive(wq_head, condition) \
  ((condition) ? 0 : ___wait_event_k(wq_head, condition, TASK_INTERRUPTIBLE, 1, 0, schedule()))
#define wait_event_killable_exclusive(wq_head, condition) \
  ((condition) ? 0 : ___wait_event_k(wq_head, condition, TASK_KILLABLE, 1, 0, schedule()))

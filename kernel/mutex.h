// Sleeping mutex: one owner; a locker that finds it held spins briefly (a short hold ends
// sooner than a sleep and a wake-up), then queues exclusively; an unlock wakes one waiter, and
// only when there is one. Its wait loop is shared by the other sleeping locks and by completions
// (kernel/lock_internal.h).
#pragma once

#include <atomic>

#include "kernel/sched.h"
#include "kernel/wait.h"

struct mutex {
  std::atomic<struct task_struct*> owner;
  std::atomic<int> waiters;  // lockers past their spin, on or about to be on the queue
  struct wait_queue_head wait;
  const char* name;  // lock-class label; only a name here
};

#define __MUTEX_INITIALIZER(lockname) \
  { {nullptr}, {0}, __WAIT_QUEUE_HEAD_INITIALIZER((lockname).wait), #lockname }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

// Starts the mutex's life in place; the memory may be zero-filled or hold anything.
void __mutex_init(struct mutex* lock, const char* name);
#define mutex_init(m) __mutex_init((m), #m)
static inline void mutex_destroy(struct mutex*) {}

void mutex_lock(struct mutex* lock);
// Return 0 with the lock held, or -EINTR when a fatal (killable) or any (interruptible) signal
// cut the wait short.
int mutex_lock_killable(struct mutex* lock);
int mutex_lock_interruptible(struct mutex* lock);
static inline void mutex_lock_io(struct mutex* lock) { mutex_lock(lock); }
// Lock-validator subclasses have no meaning here.
#define mutex_lock_nested(lock, subclass) ((void)(subclass), mutex_lock(lock))
#define mutex_lock_killable_nested(lock, subclass) ((void)(subclass), mutex_lock_killable(lock))
// 1 when the lock was taken, 0 when it is held.
int mutex_trylock(struct mutex* lock);
void mutex_unlock(struct mutex* lock);
static inline bool mutex_is_locked(struct mutex* lock) { return lock->owner.load() != nullptr; }

// Read-write semaphore: a counter under a spinlock and one wait queue.
#include "kernel/rwsem.h"

#include <new>

#include "kernel/errno.h"
#include "kernel/lock_internal.h"
#include "kernel/printk.h"

void __init_rwsem(struct rw_semaphore* sem, const char* name) {
  spin_lock_init(&sem->lock);
  sem->count = 0;
  sem->writers_waiting = 0;
  // The memory may hold no live spinlock yet, so the queue's lock is constructed in place before
  // the queue head is set up.
  new (&sem->wait.lock) spinlock_t();
  __init_waitqueue_head(&sem->wait, name);
  sem->name = name;
}

int down_read_trylock(struct rw_semaphore* sem) {
  spin_lock(&sem->lock);
  // A waiting writer turns new readers away even while others read: with count 2 and
  // writers_waiting 1 this fails, and count stays 2.
  bool ok = sem->count >= 0 && sem->writers_waiting == 0;
  if (ok) sem->count++;
  spin_unlock(&sem->lock);
  return ok ? 1 : 0;
}

static bool rwsem_try_read(void* arg) { return down_read_trylock(static_cast<struct rw_semaphore*>(arg)) != 0; }

// A waiting writer takes the lock as soon as no one holds it, and stops counting as waiting.
static bool rwsem_try_write_waiting(void* arg) {
  // Taking the lock and leaving the waiting count happen under one hold of sem->lock, so a writer
  // that gave up is the only one left to undo its own increment.
  auto* sem = static_cast<struct rw_semaphore*>(arg);
  spin_lock(&sem->lock);
  bool ok = sem->count == 0;
  if (ok) {
    sem->count = -1;
    sem->writers_waiting--;
  }
  spin_unlock(&sem->lock);
  return ok;
}

static int rwsem_down_read_common(struct rw_semaphore* sem, unsigned int state) {
  if (down_read_trylock(sem)) return 0;
  // The false queues readers as shared waiters; writers pass true and wait exclusively.
  long ret = kernel_internal::lock_wait(&sem->wait, false, state, MAX_SCHEDULE_TIMEOUT, rwsem_try_read, sem);
  return ret > 0 ? 0 : -EINTR;
}

void down_read(struct rw_semaphore* sem) { (void)rwsem_down_read_common(sem, TASK_UNINTERRUPTIBLE); }
int down_read_killable(struct rw_semaphore* sem) { return rwsem_down_read_common(sem, TASK_KILLABLE); }
int down_read_interruptible(struct rw_semaphore* sem) { return rwsem_down_read_common(sem, TASK_INTERRUPTIBLE); }

void up_read(struct rw_semaphore* sem) {
  spin_lock(&sem->lock);
  WARN_ONCE(sem->count <= 0, "rwsem %s: up_read without a reader", sem->name);
  // While count goes from 3 to 2 no writer could enter, so only the drop to 0 wakes the queue.
  bool last = --sem->count == 0;
  spin_unlock(&sem->lock);
  if (last) wake_up(&sem->wait);
}

int down_write_trylock(struct rw_semaphore* sem) {
  spin_lock(&sem->lock);
  // Only count matters here, so this can take a free lock ahead of writers already queued.
  bool ok = sem->count == 0;
  if (ok) sem->count = -1;
  spin_unlock(&sem->lock);
  return ok ? 1 : 0;
}

static int rwsem_down_write_common(struct rw_semaphore* sem, unsigned int state) {
  spin_lock(&sem->lock);
  if (sem->count == 0) {
    sem->count = -1;
    spin_unlock(&sem->lock);
    return 0;
  }
  sem->writers_waiting++;  // from here on new readers wait
  spin_unlock(&sem->lock);
  long ret = kernel_internal::lock_wait(&sem->wait, true, state, MAX_SCHEDULE_TIMEOUT, rwsem_try_write_waiting, sem);
  if (ret > 0) return 0;
  spin_lock(&sem->lock);
  // The wait ended without the lock, so this writer is still counted; left in, it would block new
  // readers for good.
  sem->writers_waiting--;
  // With count at -1 the wake-up is left to the holder's up_write or downgrade_write.
  bool readers_may_go = sem->count >= 0;
  spin_unlock(&sem->lock);
  // Readers held back by this writer may go now.
  if (readers_may_go) wake_up_all(&sem->wait);
  return -EINTR;
}

void down_write(struct rw_semaphore* sem) { (void)rwsem_down_write_common(sem, TASK_UNINTERRUPTIBLE); }
int down_write_killable(struct rw_semaphore* sem) { return rwsem_down_write_common(sem, TASK_KILLABLE); }

void up_write(struct rw_semaphore* sem) {
  spin_lock(&sem->lock);
  WARN_ONCE(sem->count != -1, "rwsem %s: up_write without the writer", sem->name);
  sem->count = 0;
  spin_unlock(&sem->lock);
  // Every reader re-tests (they still yield to a waiting writer), and one writer is woken.
  wake_up(&sem->wait);
}

void downgrade_write(struct rw_semaphore* sem) {
  spin_lock(&sem->lock);
  WARN_ONCE(sem->count != -1, "rwsem %s: downgrade_write without the writer", sem->name);
  // Going from -1 straight to 1 never shows the 0 that a writer needs to get in.
  sem->count = 1;
  spin_unlock(&sem->lock);
  wake_up_all(&sem->wait);
}

int rwsem_is_locked(struct rw_semaphore* sem) {
  spin_lock(&sem->lock);
  // True for readers and a writer alike, and possibly out of date once the lock is dropped.
  bool locked = sem->count != 0;
  spin_unlock(&sem->lock);
  return locked ? 1 : 0;
}

// Looks at the queue and not at writers_waiting, so waiting readers count too.
int rwsem_is_contended(struct rw_semaphore* sem) { return waitqueue_active(&sem->wait) ? 1 : 0; }

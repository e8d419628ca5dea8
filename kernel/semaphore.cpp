// Counting semaphore.
#include "kernel/semaphore.h"

#include <new>

#include "kernel/errno.h"
#include "kernel/lock_internal.h"

void sema_init(struct semaphore* sem, int val) {
  spin_lock_init(&sem->lock);
  // A negative val starts the semaphore empty instead of wrapping to a huge count: -1 gives 0.
  sem->count = val > 0 ? (unsigned int)val : 0;
  new (&sem->wait.lock) spinlock_t();
  __init_waitqueue_head(&sem->wait, "&sem->wait");
}

// The test and the decrement share one hold of the lock, so two callers cannot both take the last
// unit. The void pointer lets lock_wait use this function as its callback.
static bool sema_try_take(void* arg) {
  auto* sem = static_cast<struct semaphore*>(arg);
  spin_lock(&sem->lock);
  bool ok = sem->count > 0;
  if (ok) sem->count--;
  spin_unlock(&sem->lock);
  return ok;
}

// A result above 0 means a unit was taken; each caller maps anything else to its own error.
static long sema_down_common(struct semaphore* sem, unsigned int state, long timeout) {
  if (sema_try_take(sem)) return 1;
  return kernel_internal::lock_wait(&sem->wait, true, state, timeout, sema_try_take, sem);
}

void down(struct semaphore* sem) { (void)sema_down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_killable(struct semaphore* sem) {
  return sema_down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT) > 0 ? 0 : -EINTR;
}

int down_interruptible(struct semaphore* sem) {
  return sema_down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT) > 0 ? 0 : -EINTR;
}

int down_trylock(struct semaphore* sem) { return sema_try_take(sem) ? 0 : 1; }

int down_timeout(struct semaphore* sem, long timeout) {
  return sema_down_common(sem, TASK_UNINTERRUPTIBLE, timeout) > 0 ? 0 : -ETIME;
}

void up(struct semaphore* sem) {
  spin_lock(&sem->lock);
  sem->count++;
  spin_unlock(&sem->lock);
  // The count is raised before the wake, so a woken waiter that tries again can find the unit.
  wake_up(&sem->wait);
}

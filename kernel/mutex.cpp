// Sleeping mutex, and the wait loop that every sleeping lock shares.
#include "kernel/mutex.h"

#include <new>

#include "kernel/errno.h"
#include "kernel/lock_internal.h"
#include "kernel/printk.h"

namespace kernel_internal {

long lock_wait(struct wait_queue_head* wq, bool exclusive, unsigned int state, long timeout,
               bool (*try_acquire)(void* arg), void* arg) {
  struct wait_queue_entry w;
  init_wait_entry(&w, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
  long left = timeout < 0 ? 0 : timeout;
  long ret;
  for (;;) {
    if (exclusive)
      prepare_to_wait_exclusive(wq, &w, (int)state);
    else
      prepare_to_wait(wq, &w, (int)state);
    if (try_acquire(arg)) {
      ret = left > 0 ? left : 1;
      break;
    }
    if (signal_pending_state(state, current)) {
      ret = -EINTR;
      break;
    }
    if (left == 0) {
      ret = 0;
      break;
    }
    left = schedule_timeout(left);
  }
  finish_wait(wq, &w);
  // A wake-up may have chosen this waiter after its last try; use it rather than lose it.
  if (ret <= 0 && try_acquire(arg)) ret = 1;
  return ret;
}

}  // namespace kernel_internal

void __mutex_init(struct mutex* lock, const char* name) {
  new (&lock->owner) std::atomic<struct task_struct*>(nullptr);
  new (&lock->waiters) std::atomic<int>(0);
  new (&lock->wait.lock) spinlock_t();
  __init_waitqueue_head(&lock->wait, name);
  lock->name = name;
}

static bool mutex_try_owner(struct mutex* lock, struct task_struct* me) {
  struct task_struct* expected = nullptr;
  return lock->owner.compare_exchange_strong(expected, me, std::memory_order_seq_cst);
}

int mutex_trylock(struct mutex* lock) { return mutex_try_owner(lock, current) ? 1 : 0; }

static bool mutex_try_acquire(void* arg) { return mutex_trylock(static_cast<struct mutex*>(arg)) != 0; }

// About as long as a short critical section; past it sleeping is cheaper than spinning.
#define MUTEX_SPIN_ROUNDS 100

static inline void cpu_relax_k() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

static int mutex_lock_common(struct mutex* lock, unsigned int state) {
  struct task_struct* me = current;
  if (mutex_try_owner(lock, me)) return 0;
  for (int i = 0; i < MUTEX_SPIN_ROUNDS; i++) {
    cpu_relax_k();
    if (lock->owner.load(std::memory_order_relaxed) == nullptr && mutex_try_owner(lock, me)) return 0;
  }
  // Counted before the queue's last try, so an unlock either hands this waiter the lock through
  // that try or sees the count and wakes it.
  lock->waiters.fetch_add(1, std::memory_order_seq_cst);
  long ret = kernel_internal::lock_wait(&lock->wait, true, state, MAX_SCHEDULE_TIMEOUT, mutex_try_acquire, lock);
  lock->waiters.fetch_sub(1, std::memory_order_seq_cst);
  return ret > 0 ? 0 : -EINTR;
}

void mutex_lock(struct mutex* lock) { (void)mutex_lock_common(lock, TASK_UNINTERRUPTIBLE); }
int mutex_lock_killable(struct mutex* lock) { return mutex_lock_common(lock, TASK_KILLABLE); }
int mutex_lock_interruptible(struct mutex* lock) { return mutex_lock_common(lock, TASK_INTERRUPTIBLE); }

void mutex_unlock(struct mutex* lock) {
  struct task_struct* owner = lock->owner.load(std::memory_order_relaxed);
  WARN_ONCE(owner != current, "mutex %s unlocked by a task that does not hold it", lock->name);
  lock->owner.store(nullptr, std::memory_order_seq_cst);
  if (lock->waiters.load(std::memory_order_seq_cst) > 0) wake_up(&lock->wait);
}

// Completions, on a wait queue whose lock also guards the done count.
#include "kernel/completion.h"

#include <new>

#include "kernel/errno.h"
#include "kernel/lock_internal.h"

// Keeps a count of done events under the wait queue's own lock. Completers change the count, drop
// the lock and only then wake the queue. Waiters first try to take an event without sleeping, and
// otherwise hand that same try to lock_wait as the condition to wait for. The wait functions
// differ in task state, timeout and how they translate the common result.
void init_completion(struct completion* x) {
  x->done = 0;
  new (&x->wait.lock) spinlock_t();
  __init_waitqueue_head(&x->wait, "&x->wait");
}

void reinit_completion(struct completion* x) {
  spin_lock(&x->wait.lock);
  x->done = 0;
  spin_unlock(&x->wait.lock);
}

void complete(struct completion* x) {
  spin_lock(&x->wait.lock);
  // The count stays at UINT_MAX after complete_all; one more would wrap it to 0 and look not done.
  if (x->done != UINT_MAX) x->done++;
  spin_unlock(&x->wait.lock);
  wake_up(&x->wait);
}

void complete_all(struct completion* x) {
  spin_lock(&x->wait.lock);
  x->done = UINT_MAX;
  spin_unlock(&x->wait.lock);
  wake_up_all(&x->wait);
}

bool try_wait_for_completion(struct completion* x) {
  spin_lock(&x->wait.lock);
  bool ok = x->done != 0;
  // Taking an event turns 2 into 1, but UINT_MAX is left alone so that later waiters pass too.
  if (ok && x->done != UINT_MAX) x->done--;
  spin_unlock(&x->wait.lock);
  return ok;
}

bool completion_done(struct completion* x) {
  spin_lock(&x->wait.lock);
  bool done = x->done != 0;
  spin_unlock(&x->wait.lock);
  return done;
}

// Success also consumes the event, so a waiter that sees true already owns it.
static bool completion_try(void* arg) { return try_wait_for_completion(static_cast<struct completion*>(arg)); }

// Ticks left (at least 1) when completed, 0 on timeout, -EINTR on a signal.
static long completion_wait_common(struct completion* x, unsigned int state, long timeout) {
  // With a timeout of 0 a completed wait still returns 1, because 0 means timed out.
  if (try_wait_for_completion(x)) return timeout > 0 ? timeout : 1;
  return kernel_internal::lock_wait(&x->wait, true, state, timeout, completion_try, x);
}

static long completion_timeout_arg(unsigned long timeout) {
  // Larger values would turn negative in the cast to long.
  return timeout >= (unsigned long)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : (long)timeout;
}

void wait_for_completion(struct completion* x) {
  (void)completion_wait_common(x, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout) {
  return (unsigned long)completion_wait_common(x, TASK_UNINTERRUPTIBLE, completion_timeout_arg(timeout));
}

int wait_for_completion_interruptible(struct completion* x) {
  return completion_wait_common(x, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT) > 0 ? 0 : -ERESTARTSYS;
}

int wait_for_completion_killable(struct completion* x) {
  return completion_wait_common(x, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT) > 0 ? 0 : -ERESTARTSYS;
}

static long completion_signal_timeout(struct completion* x, unsigned int state, unsigned long timeout) {
  long ret = completion_wait_common(x, state, completion_timeout_arg(timeout));
  return ret < 0 ? -ERESTARTSYS : ret;
}

long wait_for_completion_interruptible_timeout(struct completion* x, unsigned long timeout) {
  return completion_signal_timeout(x, TASK_INTERRUPTIBLE, timeout);
}

long wait_for_completion_killable_timeout(struct completion* x, unsigned long timeout) {
  return completion_signal_timeout(x, TASK_KILLABLE, timeout);
}

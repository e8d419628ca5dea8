// Completions: a count of "done" events that waiters consume one each. A complete() before the
// wait is remembered; complete_all() lets every present and later waiter through until reinit.
#pragma once

#include <climits>

#include "kernel/sched.h"
#include "kernel/wait.h"

struct completion {
  unsigned int done;  // guarded by wait.lock; UINT_MAX after complete_all
  struct wait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) \
  { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

// Starts the completion's life in place, not done; the memory may be zero-filled.
void init_completion(struct completion* x);
// Back to not done, for reuse; no one may be waiting.
void reinit_completion(struct completion* x);

void complete(struct completion* x);
void complete_all(struct completion* x);

void wait_for_completion(struct completion* x);
static inline void wait_for_completion_io(struct completion* x) { wait_for_completion(x); }
// Ticks left (at least 1) when completed, 0 on timeout.
unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout);
static inline unsigned long wait_for_completion_io_timeout(struct completion* x, unsigned long timeout) {
  return wait_for_completion_timeout(x, timeout);
}
// 0 when completed, -ERESTARTSYS when any (interruptible) or a fatal (killable) signal came.
int wait_for_completion_interruptible(struct completion* x);
int wait_for_completion_killable(struct completion* x);
// Ticks left (at least 1) when completed, 0 on timeout, -ERESTARTSYS on a signal.
long wait_for_completion_interruptible_timeout(struct completion* x, unsigned long timeout);
long wait_for_completion_killable_timeout(struct completion* x, unsigned long timeout);

// Consumes one done event without waiting; false when there was none.
bool try_wait_for_completion(struct completion* x);
// True when a wait would not block.
bool completion_done(struct completion* x);

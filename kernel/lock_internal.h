// The wait loop that the sleeping locks (mutexes, semaphores, reader-writer semaphores) and
// completions share.
#pragma once

#include "kernel/wait.h"

namespace kernel_internal {
// Sleeps on wq (as an exclusive waiter when asked) until try_acquire(arg) returns true, until a
// signal that state admits is pending, or until timeout ticks pass (MAX_SCHEDULE_TIMEOUT: no
// limit). try_acquire is called after the task is on the queue, so a wake-up that follows a
// failed try is never lost; one last try after leaving the queue passes on a wake-up that this
// waiter took but could not use. Returns the ticks left (at least 1) on success, 0 on timeout,
// -EINTR on a signal.
long lock_wait(struct wait_queue_head* wq, bool exclusive, unsigned int state, long timeout,
               bool (*try_acquire)(void* arg), void* arg);
}  // namespace kernel_internal

// Between the clock and the scheduler: the registry of timed sleepers that a virtual-time
// advance wakes in deadline order.
#pragma once

#include "kernel/sched.h"

namespace kernel_internal {
struct vt_sleeper {
  struct task_struct* task;
  unsigned long deadline;  // in jiffies
  bool expired;            // set by an advance that passed the deadline
  // Links in the registry's shard, so a timed sleep registers without allocating.
  vt_sleeper* prev = nullptr;
  vt_sleeper* next = nullptr;
};
void clock_register_sleeper(vt_sleeper* s);
void clock_unregister_sleeper(vt_sleeper* s);
// Wakes every thread sleeping on the clock so that it looks at the time again.
void clock_kick_all_sleepers();
// With t->lk held: the task counts as running again (its sleep is ending).
void task_mark_awake_locked(struct task_struct* t);
}  // namespace kernel_internal

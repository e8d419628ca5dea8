// Helpers for tests: waiting on a condition with a deadline, virtual-clock scopes, and making a
// plain test thread count as one of the kernel's own threads.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "kernel/host/kclock.h"
#include "kernel/sched.h"
#include "kernel/time.h"
#include "kernel/wait.h"

namespace qelt_test {

// Waits until cond() holds, polling, for at most the given real time. Returns cond()'s last value.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Starts fn on a test thread that counts as one of the kernel's own and returns once it does, so
// that a virtual-clock settle or advance made afterwards waits for that thread's sleeps.
std::thread managed_thread(const char* name, std::function<void()> fn);

// How many entries wait on the queue now.
int wait_queue_len(struct wait_queue_head* wq);

// True while the task sleeps inside schedule(): a wake-up or signal sent now finds it asleep.
bool task_asleep(struct task_struct* t);

// Switches the kernel clock to virtual time for the scope.
struct virtual_clock {
  virtual_clock() { kclock_set_virtual(true); }
  ~virtual_clock() { kclock_set_virtual(false); }
  void advance_ms(u64 ms) { kclock_advance_ms(ms); }
};

// Makes the calling (test-made) thread a task of the kernel's own, counted for settling.
struct as_managed_task {
  explicit as_managed_task(const char* name);
  ~as_managed_task();
};

}  // namespace qelt_test

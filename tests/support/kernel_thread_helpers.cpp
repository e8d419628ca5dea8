/*
 * Lets tests wait for a condition by polling, look at wait queues and sleeping tasks under their
 * locks, and run code on threads attached as kernel tasks for the life of a scope object.
 */
#include "tests/support/kernel_thread_helpers.h"

#include <atomic>
#include <string>

#include "kernel/sched_internal.h"

namespace qelt_test {

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, so a condition met during the final sleep still counts and a zero limit checks
  // once.
  return cond();
}

std::thread managed_thread(const char* name, std::function<void()> fn) {
  std::atomic<bool> started{false};
  // The name and fn are owned by the lambda, as the thread outlives this call; only started is
  // borrowed.
  std::thread t([&started, task_name = std::string(name), fn = std::move(fn)] {
    as_managed_task task(task_name.c_str());
    started = true;  // the last touch of the caller's frame
    fn();
  });
  while (!started.load()) std::this_thread::yield();
  return t;
}

int wait_queue_len(struct wait_queue_head* wq) {
  int n = 0;
  spin_lock(&wq->lock);
  struct list_head* pos;
  list_for_each(pos, &wq->head) n++;
  spin_unlock(&wq->lock);
  return n;
}

bool task_asleep(struct task_struct* t) {
  std::lock_guard<std::mutex> g(t->lk);
  return t->sleeping;
}

as_managed_task::as_managed_task(const char* name) {
  kernel_internal::task_attach_current(kernel_internal::task_alloc(name, true));
}
as_managed_task::~as_managed_task() { kernel_internal::task_detach_current(); }

}  // namespace qelt_test

// Kernel threads: start on wake-up only, stop and join with the result, names, failure hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "kernel/errno.h"
#include "kernel/host/kclock.h"
#include "kernel/host/kfault.h"
#include "kernel/kthread.h"
#include "kernel/sched.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

// Follows kernel threads from creation to their end. A test passes a thread_probe as the data
// pointer, the thread function records there what it sees, and the test polls the atomics with
// wait_until. kthread_create leaves the thread parked until wake_up_process, while kthread_run
// also wakes it. The probe is on the test's stack, so a looping thread must be stopped before the
// test returns. comm is a plain array and is read only after kthread_stop has joined the thread.
struct thread_probe {
  std::atomic<int> runs{0};
  std::atomic<bool> is_kthread{false};
  std::atomic<pid_t> pid{0};
  char comm[TASK_COMM_LEN] = {};
};

// Runs until asked to stop, sleeping between checks as kernel threads do.
int loop_until_stopped(void* data) {
  auto* p = static_cast<thread_probe*>(data);
  // The count rises before the other fields are filled in, so a test that saw runs reach 1 still
  // has to stop the thread before reading them.
  p->runs++;
  p->is_kthread = (current->flags & PF_KTHREAD) != 0;
  p->pid = current->pid;
  get_task_comm(p->comm, current);
  for (;;) {
    // The state is set before the stop check. A stop that arrives between the check and schedule()
    // then makes the task runnable again instead of being slept through.
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    schedule();
  }
  // The loop is left with the state still TASK_INTERRUPTIBLE.
  __set_current_state(TASK_RUNNING);
  return 42;
}

int return_at_once(void* data) {
  static_cast<thread_probe*>(data)->runs++;
  return 7;
}

TEST(Kthread, RunsOnlyOnceWokenAndStopReturnsTheResult) {
  thread_probe p;
  // The formatted name has 17 characters. comm keeps 15 and a null, which cuts off the final "or".
  struct task_struct* k = kthread_create(loop_until_stopped, &p, "qelt_%s", "nic_detector");
  ASSERT_FALSE(IS_ERR(k));
  EXPECT_STREQ(k->comm, "qelt_nic_detect");
  EXPECT_EQ(std::strlen(k->comm), 15u);
  EXPECT_GT(k->pid, 0);
  // Created threads wait for their wake-up.
  EXPECT_FALSE(qelt_test::wait_until([&] { return p.runs.load() > 0; }, std::chrono::milliseconds(30)));
  wake_up_process(k);
  ASSERT_TRUE(qelt_test::wait_until([&] { return p.runs.load() == 1; }));
  // Copied now because the task may be gone once kthread_stop returns.
  const pid_t pid = k->pid;
  EXPECT_EQ(kthread_stop(k), 42);
  EXPECT_TRUE(p.is_kthread.load());
  EXPECT_EQ(p.pid.load(), pid);
  EXPECT_STREQ(p.comm, "qelt_nic_detect");
  EXPECT_FALSE(kthread_should_stop());  // not a kernel thread
}

TEST(Kthread, NeverWokenThreadIsStoppedWithoutRunning) {
  thread_probe p;
  struct task_struct* k = kthread_create(loop_until_stopped, &p, "never-woken");
  ASSERT_FALSE(IS_ERR(k));
  EXPECT_EQ(kthread_stop(k), -EINTR);
  EXPECT_EQ(p.runs.load(), 0);
}

TEST(Kthread, ThreadThatEndsOnItsOwnKeepsItsResultForAHolder) {
  thread_probe p;
  struct task_struct* k = kthread_create(return_at_once, &p, "short-lived");
  ASSERT_FALSE(IS_ERR(k));
  // The extra reference keeps the task valid after the thread ends by itself; kthread_stop_put
  // gives it back.
  get_task_struct(k);
  wake_up_process(k);
  ASSERT_TRUE(qelt_test::wait_until([&] { return p.runs.load() == 1; }));
  // It ended before the stop; the result is still there for the holder of the reference.
  EXPECT_EQ(kthread_stop_put(k), 7);
  EXPECT_EQ(p.runs.load(), 1);

  // Without a holder the thread cleans up after itself.
  thread_probe q;
  ASSERT_FALSE(IS_ERR(kthread_run(return_at_once, &q, "fire-and-forget")));
  ASSERT_TRUE(qelt_test::wait_until([&] { return q.runs.load() == 1; }));
}

TEST(Kthread, FailureHookFailsTheNextCreations) {
  thread_probe p;
  kfault_fail_kthread_create(2);
  EXPECT_EQ(PTR_ERR(kthread_create(loop_until_stopped, &p, "f1")), -ENOMEM);
  EXPECT_EQ(PTR_ERR(kthread_create(loop_until_stopped, &p, "f2")), -ENOMEM);
  struct task_struct* k = kthread_run(loop_until_stopped, &p, "ok");
  ASSERT_FALSE(IS_ERR(k));
  ASSERT_TRUE(qelt_test::wait_until([&] { return p.runs.load() == 1; }));
  EXPECT_EQ(kthread_stop(k), 42);
}

TEST(Kthread, StoppedThreadsCountAsSettledOnTheVirtualClock) {
  qelt_test::virtual_clock vc;
  thread_probe p;
  struct task_struct* sleeper = kthread_run(
      [](void* data) -> int {
        auto* pr = static_cast<thread_probe*>(data);
        while (!kthread_should_stop()) {
          // One jiffy is one millisecond here, so advancing 600000 ms gives 600000 / 120000 = 5
          // wake-ups.
          schedule_timeout_interruptible(120000);
          pr->runs++;
        }
        return 0;
      },
      &p, "periodic");
  ASSERT_FALSE(IS_ERR(sleeper));
  // The thread must be in its first sleep before the clock moves, or its periods would start late.
  kclock_settle();
  vc.advance_ms(600000);
  EXPECT_EQ(p.runs.load(), 5);
  // The stop cuts the sixth sleep short and runs rises once more, so the count is checked before
  // it.
  EXPECT_EQ(kthread_stop(sleeper), 0);
}

}  // namespace

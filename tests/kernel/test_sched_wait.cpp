// Sleeping, waking, signals and wait queues, in real and virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel/errno.h"
#include "kernel/host/kclock.h"
#include "kernel/sched.h"
#include "kernel/wait.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

TEST(Sched, CurrentIsPerThreadAndNamed) {
  struct task_struct* me = current;
  EXPECT_EQ(me, current);
  set_task_comm(me, "a-rather-long-thread-name");
  char buf[TASK_COMM_LEN];
  get_task_comm(buf, me);
  EXPECT_STREQ(buf, "a-rather-long-t");
  struct task_struct* other = nullptr;
  std::thread th([&] { other = current; });
  th.join();
  EXPECT_NE(other, me);
}

TEST(Sched, ScheduleTimeoutRealTimeReturnsZeroAfterTimeout) {
  auto t0 = std::chrono::steady_clock::now();
  long left = schedule_timeout_uninterruptible(20);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(left, 0);
  EXPECT_GE(ms, 19);
}

TEST(Sched, WakeUpBeforeScheduleIsNotLost) {
  // The state is set, then a wake-up arrives before schedule(): schedule returns at once.
  set_current_state(TASK_UNINTERRUPTIBLE);
  wake_up_process(current);
  long left = schedule_timeout(10000);
  EXPECT_GT(left, 0);
}

TEST(Sched, FatalSignalCutsKillableButNotUninterruptibleSleep) {
  std::atomic<long> killable_left{-1};
  std::atomic<struct task_struct*> task{nullptr};
  std::thread th([&] {
    task = current;
    killable_left = schedule_timeout_killable(60000);
    flush_signals(current);
  });
  while (!task.load()) std::this_thread::yield();
  // Wait until it is asleep, then post an ordinary signal: a killable sleep ignores it.
  qelt_test::wait_until([&] { return task.load()->state.load() == TASK_KILLABLE; });
  send_sig_k(10, task.load());
  // A wake-up would have made it runnable before the send returned.
  EXPECT_EQ(task.load()->state.load(), TASK_KILLABLE);
  EXPECT_EQ(killable_left.load(), -1);
  send_sig_k(SIGKILL_K, task.load());
  th.join();
  EXPECT_GT(killable_left.load(), 0);

  std::atomic<long> unint_left{-1};
  std::atomic<struct task_struct*> t2{nullptr};
  std::thread th2([&] {
    t2 = current;
    unint_left = schedule_timeout_uninterruptible(100);
    flush_signals(current);
  });
  while (!t2.load()) std::this_thread::yield();
  qelt_test::wait_until([&] { return t2.load()->state.load() == TASK_UNINTERRUPTIBLE; });
  send_sig_k(SIGKILL_K, t2.load());
  th2.join();
  EXPECT_EQ(unint_left.load(), 0);  // slept its whole time despite the fatal signal
}

TEST(WaitQueue, WakeUpWakesAllPlainAndOneExclusiveWaiter) {
  wait_queue_head_t wq;
  init_waitqueue_head(&wq);
  std::atomic<int> plain_woken{0}, excl_woken{0};
  std::atomic<int> asleep{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> ths;
  for (int i = 0; i < 2; i++)
    ths.emplace_back([&] {
      DEFINE_WAIT(w);
      prepare_to_wait(&wq, &w, TASK_UNINTERRUPTIBLE);
      asleep++;
      schedule();
      finish_wait(&wq, &w);
      plain_woken++;
    });
  for (int i = 0; i < 3; i++)
    ths.emplace_back([&] {
      asleep++;
      (void)wait_event_exclusive_k(wq, release.load(), TASK_UNINTERRUPTIBLE);
      excl_woken++;
    });
  // Queued is enough: a wake-up after that reaches the waiter even before it sleeps.
  ASSERT_TRUE(qelt_test::wait_until([&] { return qelt_test::wait_queue_len(&wq) == 5; }));
  // One wake-up: every plain waiter and exactly one exclusive waiter.
  release = true;
  wake_up(&wq);
  ASSERT_TRUE(qelt_test::wait_until([&] { return plain_woken.load() == 2 && excl_woken.load() == 1; }));
  // The two exclusive waiters not chosen are still queued, untouched.
  EXPECT_EQ(qelt_test::wait_queue_len(&wq), 2);
  EXPECT_EQ(excl_woken.load(), 1);
  wake_up_all(&wq);
  for (auto& t : ths) t.join();
  EXPECT_EQ(excl_woken.load(), 3);
}

TEST(WaitQueue, TimeoutFormsReturnTicksLeftOrZero) {
  wait_queue_head_t wq;
  init_waitqueue_head(&wq);
  bool cond = true;
  EXPECT_EQ(wait_event_timeout(wq, cond, 50), 50);
  cond = false;
  EXPECT_EQ(wait_event_timeout(wq, cond, 5), 0);
  send_sig_k(10, current);
  EXPECT_EQ(wait_event_interruptible_timeout(wq, cond, 1000), -ERESTARTSYS);
  flush_signals(current);
}

TEST(VirtualClock, AdvanceWakesTimedSleepersInDeadlineOrder) {
  qelt_test::virtual_clock vc;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> ths;
  std::atomic<int> asleep{0};
  std::vector<std::atomic<struct task_struct*>> tasks(3);
  int i = 0;
  for (int d : {30000, 10000, 20000}) {
    ths.emplace_back([&, d, i] {
      qelt_test::as_managed_task m("sleeper");
      tasks[i] = current;
      set_current_state(TASK_UNINTERRUPTIBLE);
      asleep++;
      schedule_timeout(d);
      std::lock_guard<std::mutex> g(mu);
      order.push_back(d);
    });
    i++;
  }
  // Every sleeper must have its deadline registered before time moves.
  ASSERT_TRUE(qelt_test::wait_until([&] {
    if (asleep.load() != 3) return false;
    for (auto& t : tasks) {
      struct task_struct* p = t.load();
      if (!p) return false;
      std::lock_guard<std::mutex> g(p->lk);
      if (!p->sleeping) return false;
    }
    return true;
  }));
  unsigned long j0 = jiffies;
  kclock_advance_ms(15000);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(order, std::vector<int>({10000}));
  }
  kclock_advance_ms(20000);
  for (auto& t : ths) t.join();
  EXPECT_EQ(order, std::vector<int>({10000, 20000, 30000}));
  EXPECT_EQ(jiffies - j0, 35000u);
}

}  // namespace

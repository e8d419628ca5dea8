// Thread wrapper: names, start and restart, stop requests ending long idle waits, joins with
// and without limits, a failed start, and the sleep that only SIGKILL cuts short.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "kernel/host/kfault.h"
#include "kernel/host/klog.h"
#include "kernel/kthread.h"
#include "kernel/printk.h"
#include "source/os/os_thread.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

// A component embedding the thread first, as every threaded component does.
struct worker {
  struct os_thread thread;
  // Atomic because the thread writes these while the test polls them.
  std::atomic<int> rounds{0};
  std::atomic<bool> saw_stop{false};
  // Room for the fifteen name characters and the terminator.
  char comm[16] = {};
};

// Thread body that counts one round and then stays in a single wait. The name is copied before
// rounds goes up, so a test that has seen rounds at 1 knows that comm is filled.
void idle_until_stopped(struct os_thread* t) {
  worker* w = reinterpret_cast<worker*>(t);  // the thread is the first member
  os_thread_get_current_thread_name(w->comm);
  w->rounds++;
  // One long idle wait: only the stop request ends it in time.
  w->saw_stop = os_thread_wait_self_terminate(t, 3600u * 1000u);
}

// Thread body that waits 5 ms at a time and counts each wait that ended without a stop request. A
// growing count therefore shows that no request is pending.
void loop_until_stopped(struct os_thread* t) {
  worker* w = reinterpret_cast<worker*>(t);
  while (!os_thread_wait_self_terminate(t, 5)) w->rounds++;
  // Asks again after the wait has reported the request, which shows that the flag stays set.
  w->saw_stop = os_thread_get_self_terminate(t);
}

TEST(OsThread, NameIsCutToFifteenCharacters) {
  worker w;
  // The name has 17 characters, and the last two are dropped.
  os_thread_init(&w.thread, "qelt_nic_detector", idle_until_stopped);
  EXPECT_STREQ(os_thread_get_name(&w.thread), "qelt_nic_detect");
  ASSERT_TRUE(os_thread_start(&w.thread));
  ASSERT_TRUE(qelt_test::wait_until([&] { return w.rounds.load() == 1; }));
  os_thread_self_terminate(&w.thread);
  os_thread_join(&w.thread);
  EXPECT_STREQ(w.comm, "qelt_nic_detect");
  os_thread_uninit(&w.thread);
}

TEST(OsThread, InitialisedOnlyObjectJoinsAtOnce) {
  worker w;
  os_thread_init(&w.thread, "qelt_ack_mgr", idle_until_stopped);
  // Init leaves the object marked as stopped, so both joins below return without a thread ever
  // having run.
  EXPECT_TRUE(w.thread.stopped);
  EXPECT_FALSE(w.thread.terminate_requested);
  EXPECT_TRUE(os_thread_timed_join(&w.thread, 60000));
  os_thread_join(&w.thread);
  EXPECT_EQ(w.rounds.load(), 0);
}

TEST(OsThread, StopRequestEndsLongIdleWaitPromptly) {
  worker w;
  os_thread_init(&w.thread, "qelt_main_mgr", idle_until_stopped);
  ASSERT_TRUE(os_thread_start(&w.thread));
  EXPECT_TRUE(os_thread_was_started(&w.thread));
  // Once the queue is active the thread is inside its hour-long wait, so the request below has to
  // wake it and is not merely seen on the way in.
  ASSERT_TRUE(qelt_test::wait_until([&] { return waitqueue_active(&w.thread.terminate_cond.queue); }));
  EXPECT_FALSE(os_thread_timed_join(&w.thread, 20));  // still in its hour-long wait
  auto t0 = std::chrono::steady_clock::now();
  os_thread_self_terminate(&w.thread);
  EXPECT_TRUE(os_thread_timed_join(&w.thread, 10000));
  // Five seconds leave room for a slow machine and are still far below the 3600 seconds of the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(w.saw_stop.load());
  EXPECT_TRUE(os_thread_timed_join(&w.thread, 10000));  // already returned: true at once
}

TEST(OsThread, RestartClearsTheOldStopRequest) {
  worker w;
  os_thread_init(&w.thread, "qelt_udp_mgr", loop_until_stopped);
  os_thread_self_terminate(&w.thread);  // before a start: lost
  ASSERT_TRUE(os_thread_start(&w.thread));
  // Two rounds mean two waits that ended without a stop request, so the start did clear the early
  // one.
  ASSERT_TRUE(qelt_test::wait_until([&] { return w.rounds.load() >= 2; }));
  os_thread_self_terminate(&w.thread);
  os_thread_join(&w.thread);
  EXPECT_TRUE(w.saw_stop.load());

  // A restart does not reset the worker's own counter, so the second run is measured from here.
  // Both fields are touched after the join, when no thread is using them.
  int before = w.rounds.load();
  w.saw_stop = false;
  ASSERT_TRUE(os_thread_start(&w.thread));
  ASSERT_TRUE(qelt_test::wait_until([&] { return w.rounds.load() >= before + 2; }));
  os_thread_self_terminate(&w.thread);
  os_thread_join(&w.thread);
  EXPECT_TRUE(w.saw_stop.load());
}

TEST(OsThread, SeveralJoinersAreAllReleased) {
  worker w;
  os_thread_init(&w.thread, "qelt_close_eh", loop_until_stopped);
  ASSERT_TRUE(os_thread_start(&w.thread));
  std::atomic<int> joined{0};
  // One joiner without a limit and one with, so both kinds must be woken by the same end of the
  // thread.
  std::thread j1([&] {
    os_thread_join(&w.thread);
    joined++;
  });
  std::thread j2([&] {
    if (os_thread_timed_join(&w.thread, 60000)) joined++;
  });
  // Counts the waiters under the queue's own lock, as the joiners add themselves from other
  // threads. The list is circular and ends back at its head. The stop request goes out once both
  // are queued, so neither can slip through on a thread that has already ended.
  ASSERT_TRUE(qelt_test::wait_until([&] {
    int n = 0;
    spin_lock(&w.thread.stopped_cond.queue.lock);
    for (struct list_head* p = w.thread.stopped_cond.queue.head.next; p != &w.thread.stopped_cond.queue.head;
         p = p->next)
      n++;
    spin_unlock(&w.thread.stopped_cond.queue.lock);
    return n == 2;
  }));
  os_thread_self_terminate(&w.thread);
  j1.join();
  j2.join();
  EXPECT_EQ(joined.load(), 2);
}

TEST(OsThread, TimedJoinOfZeroWarnsOnceThenWaitsForTheBody) {
  // Static, so that when the test is repeated within one process the second pass expects no
  // warning.
  static int runs = 0;  // one warning for the life of the process
  const int once = runs++ == 0 ? 1 : 0;
  klog_capture_start();
  klog_capture_clear();
  // Two zero-limit joins, of which at most the first may log the warning.
  for (int run = 0; run < 2; run++) {
    worker w;
    os_thread_init(&w.thread, "qelt_sla_mgr", loop_until_stopped);
    ASSERT_TRUE(os_thread_start(&w.thread));
    // The request is sent once the join is queued on stopped_cond, so the zero-limit join really
    // has to wait for the body to end.
    std::thread stopper([&] {
      qelt_test::wait_until([&] { return waitqueue_active(&w.thread.stopped_cond.queue); });
      os_thread_self_terminate(&w.thread);
    });
    EXPECT_TRUE(os_thread_timed_join(&w.thread, 0));
    stopper.join();
  }
  EXPECT_EQ(klog_count("uninterruptible wait timeout is zero"), once);
  klog_capture_stop();
}

TEST(OsThread, FailedStartKeepsTheErrorAndIsNotJoinable) {
  klog_capture_start();
  klog_capture_clear();
  worker w;
  os_thread_init(&w.thread, "qelt_qos_mgr", idle_until_stopped);
  kfault_fail_kthread_create(1);
  EXPECT_FALSE(os_thread_start(&w.thread));
  // The error pointer stays in task, and was_started must not take it for a running thread.
  EXPECT_TRUE(IS_ERR(w.thread.task));
  EXPECT_FALSE(os_thread_was_started(&w.thread));
  // The failed start has already cleared the mark set by init, and no body will run to set it
  // again. A join here would have nothing to end it, so the test leaves it out.
  EXPECT_FALSE(w.thread.stopped);
  EXPECT_EQ(klog_count("failed to create kthread: qelt_qos_mgr"), 1);
  EXPECT_EQ(w.rounds.load(), 0);
  klog_capture_stop();
}

// A sleeper thread that counts as one of the kernel's own, so virtual-time advances wait for it.
struct sleeper {
  std::atomic<struct task_struct*> task{nullptr};
  std::atomic<bool> done{false};
  std::thread th;
  // Returns once the thread has published its task, so in_state and the signal calls can use the
  // pointer.
  explicit sleeper(s32 ms) {
    th = std::thread([this, ms] {
      qelt_test::as_managed_task managed("sleeper");
      task = current;
      os_thread_sleep(ms);
      done = true;
      // Clears what the test sent, as an ordinary signal would still be pending after the sleep.
      flush_signals(current);
    });
    qelt_test::wait_until([&] { return task.load() != nullptr; });
  }
  // Blocks until the sleep is over, so each test has to bring the sleeper to its end first.
  ~sleeper() { th.join(); }
  bool in_state(unsigned int s) { return task.load()->state.load() == s; }
};

TEST(OsThreadSleep, NonPositiveReturnsAtOnce) {
  // Under the virtual clock, unchanged jiffies mean that no time was slept.
  qelt_test::virtual_clock vc;
  unsigned long before = jiffies;
  os_thread_sleep(0);
  os_thread_sleep(-5);
  EXPECT_EQ(jiffies, before);
}

TEST(OsThreadSleep, OrdinarySignalDoesNotShortenIt) {
  qelt_test::virtual_clock vc;
  sleeper s(120000);
  ASSERT_TRUE(qelt_test::wait_until([&] { return s.in_state(TASK_INTERRUPTIBLE); }));
  send_sig_k(10, s.task.load());
  // The sleep begins interruptible. After an ordinary signal it goes on in TASK_IDLE, which a
  // signal does not wake; still pending, that signal would end any further interruptible wait at
  // once.
  ASSERT_TRUE(qelt_test::wait_until([&] { return s.in_state(TASK_IDLE); }));
  vc.advance_ms(60000);
  EXPECT_FALSE(s.done.load());
  wake_up_process(s.task.load());  // a stray wake-up does not end it either
  // 60000 + 59999 is 119999 ms, one short of the 120000 asked for, so the time before the signal
  // and the stray wake-up must both have been counted correctly.
  vc.advance_ms(59999);
  EXPECT_FALSE(s.done.load());
  vc.advance_ms(1);
  EXPECT_TRUE(qelt_test::wait_until([&] { return s.done.load(); }));
}

TEST(OsThreadSleep, PendingSigkillEndsItEarly) {
  qelt_test::virtual_clock vc;
  sleeper s(120000);
  ASSERT_TRUE(qelt_test::wait_until([&] { return s.in_state(TASK_INTERRUPTIBLE); }));
  // The clock is not advanced in this test, so the end can come from the signal alone and not from
  // the timeout.
  send_sig_k(SIGKILL_K, s.task.load());
  EXPECT_TRUE(qelt_test::wait_until([&] { return s.done.load(); }));
}

TEST(OsThreadSleep, SleepsTheWholeTimeWithoutSignals) {
  qelt_test::virtual_clock vc;
  sleeper s(3000);
  ASSERT_TRUE(qelt_test::wait_until([&] { return s.in_state(TASK_INTERRUPTIBLE); }));
  // One millisecond short of 3000 must not be enough; the next one ends the sleep.
  vc.advance_ms(2999);
  EXPECT_FALSE(s.done.load());
  vc.advance_ms(1);
  EXPECT_TRUE(qelt_test::wait_until([&] { return s.done.load(); }));
}

}  // namespace

// The bounded busy poll before a sleep on host descriptors: the budget that follows a thread's
// waits, a spinning wait that a reply, a wake-up or a signal ends at once, and a socket's probe
// that takes the reply in the spin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/busy_poll.h"
#include "kernel/host/kclock.h"
#include "kernel/net.h"
#include "kernel/sched.h"
#include "kernel/sched_internal.h"
#include "tests/kernel/loopback_pair.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

bool many_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 1;
}

struct limit_guard {
  unsigned int old = kbusy::limit_us();
  explicit limit_guard(unsigned int us) {
    kbusy::set_limit_us(us);
    kbusy::reset_thread();
  }
  ~limit_guard() {
    kbusy::set_limit_us(old);
    kbusy::reset_thread();
  }
};

u64 budget() {
  bool track = false;
  return kbusy::budget_ns(&track);
}

TEST(BusyPoll, BudgetFollowsTheThreadsWaits) {
  if (!many_cpus()) GTEST_SKIP() << "one CPU: no spin";
  limit_guard lg(50);
  EXPECT_EQ(budget(), 50000u);  // no history: the whole limit once
  for (int i = 0; i < 40; i++) kbusy::note(10000, true, true);
  EXPECT_NEAR((double)budget(), 20000.0, 1500.0);  // about twice the average
  // Long waits (an idle connection) switch the spin off, yet are still counted...
  for (int i = 0; i < 40; i++) kbusy::note(5000000, false, false);
  EXPECT_EQ(budget(), 0u);
  // ...and weigh little each, so quick replies bring it back within a few dozen waits.
  for (int i = 0; i < 40; i++) kbusy::note(10000, false, false);
  EXPECT_GT(budget(), 0u);
  EXPECT_LE(budget(), 50000u);

  // Eight spins in a row that ended empty: no spin for the next 256 waits, then again.
  kbusy::reset_thread();
  for (int i = 0; i < 7; i++) kbusy::note(30000, true, false);
  EXPECT_GT(budget(), 0u);
  kbusy::note(30000, true, false);
  int off = 0;
  while (budget() == 0 && off < 1000) off++;
  EXPECT_EQ(off, 256);

  // Off by the limit and on the virtual clock: no spin and nothing to time.
  bool track = true;
  kbusy::set_limit_us(0);
  EXPECT_EQ(kbusy::budget_ns(&track), 0u);
  EXPECT_FALSE(track);
  kbusy::set_limit_us(50);
  {
    qelt_test::virtual_clock vc;
    track = true;
    EXPECT_EQ(kbusy::budget_ns(&track), 0u);
    EXPECT_FALSE(track);
  }
}

// A thread's own limit (a server's connection threads) bounds its budget and its figures alone;
// the other threads keep the process's.
TEST(BusyPoll, AThreadsOwnLimitIsItsAlone) {
  if (!many_cpus()) GTEST_SKIP() << "one CPU: no spin";
  limit_guard lg(50);
  std::atomic<u64> own{0}, capped{0}, big{0}, back{0};
  std::thread t([&] {
    kbusy::set_thread_limit_us(200);
    own = budget();  // no history: its whole limit
    for (int i = 0; i < 40; i++) kbusy::note(120000, true, true);
    capped = budget();  // twice 120 us, capped by its limit
    kbusy::set_thread_limit_us(5000);
    kbusy::reset_thread();
    big = budget();  // capped as the environment's
    kbusy::set_thread_limit_us(-1);
    back = budget();
  });
  t.join();
  EXPECT_EQ(own.load(), 200000u);
  EXPECT_EQ(capped.load(), 200000u);
  EXPECT_EQ(big.load(), 1000000u);
  EXPECT_EQ(back.load(), 50000u);
  EXPECT_EQ(budget(), 50000u);
}

TEST(BusyPoll, AThreadOnOneCpuNeverSpins) {
  limit_guard lg(50);
  std::atomic<u64> b{1};
  std::atomic<bool> tracked{true};
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    bool track = true;
    b = kbusy::budget_ns(&track);
    tracked = track;
  });
  t.join();
  EXPECT_EQ(b.load(), 0u);
  EXPECT_FALSE(tracked.load());
}

// A wait over a pipe with a spin of up to 3 s (far longer than the test waits): a byte, a
// wake-up or a signal that comes during the spin ends the wait at once, and only the byte shows
// as the descriptor's event.
TEST(BusyPoll, ASpinningWaitEndsOnDataWakeOrSignal) {
  if (!many_cpus()) GTEST_SKIP() << "one CPU: no spin";
  enum class cause { data, wake, signal };
  for (cause c : {cause::data, cause::wake, cause::signal}) {
    SCOPED_TRACE((int)c);
    limit_guard lg(3000000);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    std::atomic<struct task_struct*> task{nullptr};
    std::atomic<long> left{-1};
    std::atomic<unsigned int> revents{0};
    std::atomic<double> secs{0};
    std::thread waiter([&] {
      kbusy::reset_thread();
      kernel_internal::host_wait w = {fds[0], POLLIN, 0, nullptr, nullptr};
      set_current_state(TASK_INTERRUPTIBLE);
      task = current;
      const auto t0 = std::chrono::steady_clock::now();
      const long l = kernel_internal::schedule_timeout_host(&w, 1, 60 * HZ);
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      revents = w.revents;
      flush_signals(current);
      left = l;
    });
    ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() != nullptr; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its spin
    // A spinning task is awake: it never counts as asleep.
    EXPECT_FALSE(qelt_test::task_asleep(task.load()));
    switch (c) {
      case cause::data:
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        break;
      case cause::wake:
        EXPECT_EQ(wake_up_process(task.load()), 1);
        break;
      case cause::signal:
        send_sig_k(10, task.load());
        break;
    }
    EXPECT_TRUE(qelt_test::wait_until([&] { return left.load() != -1; }, std::chrono::seconds(5)));
    waiter.join();
    EXPECT_LT(secs.load(), 1.5);  // well before the spin's end
    EXPECT_GT(left.load(), 0);
    EXPECT_EQ((revents.load() & POLLIN) != 0, c == cause::data);
    close(fds[0]);
    close(fds[1]);
  }
}

// A task asleep in its poll table over a connected socket, with a spin of up to 3 s: the spin's
// probe is a receive, so what ends it is already taken from the host when the sleep returns
// (held by the socket), and the receive after it sees exactly what the host would have shown:
// the bytes, the end of the stream, or the peer's reset as an error rather than an end.
TEST(BusyPoll, ASocketsProbeTakesTheReplyAndKeepsAnEndOrAReset) {
  if (!many_cpus()) GTEST_SKIP() << "one CPU: no spin";
  enum class cause { data, end, reset };
  for (cause c : {cause::data, cause::end, cause::reset}) {
    SCOPED_TRACE((int)c);
    limit_guard lg(3000000);
    qelt_test::tcp_pair p;
    if (c == cause::reset) {
      // A close with unread bytes resets the connection.
      struct msghdr m = {};
      struct kvec v = {const_cast<char*>("z"), 1};
      ASSERT_EQ(kernel_sendmsg(p.srv, &m, &v, 1, 1), 1);
    }
    std::atomic<struct task_struct*> task{nullptr};
    std::atomic<double> secs{-1};
    std::atomic<unsigned int> held{0};
    std::atomic<__poll_t> after{0};
    std::thread waiter([&] {
      kbusy::reset_thread();
      struct poll_wqueues table;
      poll_initwait(&table);
      set_current_state(TASK_INTERRUPTIBLE);
      __poll_t mask = p.srv->ops->poll(nullptr, p.srv, &table.pt);
      task = current;
      const auto t0 = std::chrono::steady_clock::now();
      if (!(mask & EPOLLIN)) schedule_timeout(60 * HZ);
      held = __atomic_load_n(&p.srv->sk->sk_rx_len, __ATOMIC_ACQUIRE);
      after = p.srv->ops->poll(nullptr, p.srv, nullptr);
      __set_current_state(TASK_RUNNING);
      poll_freewait(&table);
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() != nullptr; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its spin
    if (c == cause::data) {
      struct msghdr m = {};
      struct kvec v = {const_cast<char*>("hello"), 5};
      ASSERT_EQ(kernel_sendmsg(p.cli, &m, &v, 1, 5), 5);
    } else if (c == cause::end) {
      ASSERT_EQ(kernel_sock_shutdown(p.cli, SHUT_WR_K), 0);
    } else {
      sock_release(p.cli);
      p.cli = nullptr;
    }
    EXPECT_TRUE(qelt_test::wait_until([&] { return secs.load() >= 0; }, std::chrono::seconds(5)));
    waiter.join();
    EXPECT_LT(secs.load(), 1.5);  // well before the spin's end
    EXPECT_TRUE(after.load() & EPOLLIN);
    EXPECT_EQ((after.load() & EPOLLERR) != 0, c == cause::reset);
    char b[16];
    struct msghdr m = {};
    struct kvec v = {b, sizeof(b)};
    const int r = kernel_recvmsg(p.srv, &m, &v, 1, sizeof(b), MSG_DONTWAIT);
    switch (c) {
      case cause::data:
        EXPECT_EQ(held.load(), 5u);  // taken by the probe, before any receive
        ASSERT_EQ(r, 5);
        EXPECT_EQ(memcmp(b, "hello", 5), 0);
        EXPECT_EQ(kernel_recvmsg(p.srv, &m, &v, 1, sizeof(b), MSG_DONTWAIT), -EAGAIN);
        break;
      case cause::end:
        EXPECT_EQ(r, 0);
        break;
      case cause::reset:
        EXPECT_EQ(r, -ECONNRESET);
        break;
    }
  }
}

}  // namespace

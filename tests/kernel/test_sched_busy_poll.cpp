// The kernel's sleeps on host descriptors spin first for the busy poll's budget: a reply, a
// wake-up or a signal ends the spin at once, a socket's probe takes the reply in the spin, and the
// virtual clock holds every spin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/host/kclock.h"
#include "kernel/net.h"
#include "kernel/sched.h"
#include "kernel/sched_internal.h"
#include "tests/kernel/loopback_pair.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/util/busy_poll_limit.h"
#include "util/busy_poll.h"

namespace {

using qelt_test::busy_poll_limit;
using qelt_test::many_cpus;

TEST(SchedBusyPoll, TheVirtualClockHoldsEverySpin) {
  if (!many_cpus()) GTEST_SKIP() << "one CPU: no spin";
  busy_poll_limit lg(50);
  bool track = false;
  {
    qelt_test::virtual_clock vc;
    track = true;
    EXPECT_EQ(busy_poll::budget_ns(&track), 0u);
    EXPECT_FALSE(track);
  }
  EXPECT_EQ(busy_poll::budget_ns(&track), 50000u);
  EXPECT_TRUE(track);
}

// A wait over a pipe with a spin of up to 3 s (far longer than the test waits): a byte, a
// wake-up or a signal that comes during the spin ends the wait at once, and only the byte shows
// as the descriptor's event.
TEST(SchedBusyPoll, ASpinningWaitEndsOnDataWakeOrSignal) {
  if (!many_cpus()) GTEST_SKIP() << "one CPU: no spin";
  enum class cause { data, wake, signal };
  for (cause c : {cause::data, cause::wake, cause::signal}) {
    SCOPED_TRACE((int)c);
    busy_poll_limit lg(3000000);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    std::atomic<struct task_struct*> task{nullptr};
    std::atomic<long> left{-1};
    std::atomic<unsigned int> revents{0};
    std::atomic<double> secs{0};
    std::thread waiter([&] {
      busy_poll::reset_thread();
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
TEST(SchedBusyPoll, ASocketsProbeTakesTheReplyAndKeepsAnEndOrAReset) {
  if (!many_cpus()) GTEST_SKIP() << "one CPU: no spin";
  enum class cause { data, end, reset };
  for (cause c : {cause::data, cause::end, cause::reset}) {
    SCOPED_TRACE((int)c);
    busy_poll_limit lg(3000000);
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
      busy_poll::reset_thread();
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

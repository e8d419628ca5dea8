// The busy poll's budget: it follows a thread's waits, a thread's own limit, one CPU and a hold.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "tests/util/busy_poll_limit.h"
#include "util/busy_poll.h"

namespace {

using qelt_test::busy_poll_limit;
using qelt_test::many_cpus;

uint64_t budget() {
  bool track = false;
  return busy_poll::budget_ns(&track);
}

TEST(BusyPoll, BudgetFollowsTheThreadsWaits) {
  if (!many_cpus()) GTEST_SKIP() << "one CPU: no spin";
  busy_poll_limit lg(50);
  EXPECT_EQ(budget(), 50000u);  // no history: the whole limit once
  for (int i = 0; i < 40; i++) busy_poll::note(10000, true, true);
  EXPECT_NEAR((double)budget(), 20000.0, 1500.0);  // about twice the average
  // Long waits (an idle connection) switch the spin off, yet are still counted...
  for (int i = 0; i < 40; i++) busy_poll::note(5000000, false, false);
  EXPECT_EQ(budget(), 0u);
  // ...and weigh little each, so quick replies bring it back within a few dozen waits.
  for (int i = 0; i < 40; i++) busy_poll::note(10000, false, false);
  EXPECT_GT(budget(), 0u);
  EXPECT_LE(budget(), 50000u);

  // Eight spins in a row that ended empty: no spin for the next 256 waits, then again.
  busy_poll::reset_thread();
  for (int i = 0; i < 7; i++) busy_poll::note(30000, true, false);
  EXPECT_GT(budget(), 0u);
  busy_poll::note(30000, true, false);
  int off = 0;
  while (budget() == 0 && off < 1000) off++;
  EXPECT_EQ(off, 256);

  // Off by the limit and while held: no spin and nothing to time.
  bool track = true;
  busy_poll::set_limit_us(0);
  EXPECT_EQ(busy_poll::budget_ns(&track), 0u);
  EXPECT_FALSE(track);
  busy_poll::set_limit_us(50);
  busy_poll::hold(true);
  track = true;
  EXPECT_EQ(busy_poll::budget_ns(&track), 0u);
  EXPECT_FALSE(track);
  busy_poll::hold(false);
  EXPECT_GT(busy_poll::budget_ns(&track), 0u);
  EXPECT_TRUE(track);
}

// A turn's figures (a mount's FUSE workers waiting for the next request) are apart from the
// thread's own: a worker's long turns at the device leave its waits for replies spinning, and a
// turn spins whatever its average, until a run of empty spins switches it off.
TEST(BusyPoll, ATurnKeepsItsOwnFigures) {
  if (!many_cpus()) GTEST_SKIP() << "one CPU: no spin";
  busy_poll_limit lg(200);
  busy_poll::figures turn;
  bool track = false;
  for (int i = 0; i < 7; i++) {
    busy_poll::note(900000, true, false, &turn);
    busy_poll::note(40000, true, true);
  }
  EXPECT_NEAR((double)budget(), 80000.0, 5000.0);
  EXPECT_EQ(busy_poll::budget_ns(&track, &turn), 200000u);
  busy_poll::note(900000, true, false, &turn);
  EXPECT_EQ(busy_poll::budget_ns(&track, &turn), 0u);
  EXPECT_TRUE(track);
  EXPECT_NEAR((double)budget(), 80000.0, 5000.0);
}

// A thread's own limit (a server's connection threads) bounds its budget and its figures alone;
// the other threads keep the process's.
TEST(BusyPoll, AThreadsOwnLimitIsItsAlone) {
  if (!many_cpus()) GTEST_SKIP() << "one CPU: no spin";
  busy_poll_limit lg(50);
  std::atomic<uint64_t> own{0}, capped{0}, big{0}, back{0};
  std::thread t([&] {
    busy_poll::set_thread_limit_us(200);
    own = budget();  // no history: its whole limit
    for (int i = 0; i < 40; i++) busy_poll::note(120000, true, true);
    capped = budget();  // twice 120 us, capped by its limit
    busy_poll::set_thread_limit_us(5000);
    busy_poll::reset_thread();
    big = budget();  // capped as the environment's
    busy_poll::set_thread_limit_us(-1);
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
  busy_poll_limit lg(50);
  std::atomic<uint64_t> b{1};
  std::atomic<bool> tracked{true};
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    bool track = true;
    b = busy_poll::budget_ns(&track);
    tracked = track;
  });
  t.join();
  EXPECT_EQ(b.load(), 0u);
  EXPECT_FALSE(tracked.load());
}

}  // namespace

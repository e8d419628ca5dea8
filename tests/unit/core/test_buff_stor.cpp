// Buffer store: a full start, stack order, a blocked take released by a give-back, and the
// give-backs that must not corrupt the pool (none, or more than it holds).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "kernel/host/kfault.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/lib/buff_stor.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

TEST(BuffStor, StartsFullAndHandsOutDistinctBuffersInStackOrder) {
  struct buff_stor* st = buff_stor_construct(3, 4096);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(buff_stor_get_buf_size(st), 4096u);
  EXPECT_EQ(st->top, 3u);
  std::set<void*> seen;
  void* bufs[3];
  for (auto& b : bufs) {
    b = buff_stor_wait_for_buf(st);
    seen.insert(b);
    static_cast<char*>(b)[4095] = 1;  // whole size usable
  }
  EXPECT_EQ(seen.size(), 3u);
  buff_stor_add_buf(st, bufs[0]);  // A
  buff_stor_add_buf(st, bufs[1]);  // B
  EXPECT_EQ(buff_stor_wait_for_buf(st), bufs[1]);
  EXPECT_EQ(buff_stor_wait_for_buf(st), bufs[0]);
  for (auto* b : bufs) buff_stor_add_buf(st, b);
  buff_stor_destruct(st);
}

TEST(BuffStor, ZeroCountOrFailedBufferFailsConstruction) {
  EXPECT_EQ(buff_stor_construct(0, 4096), nullptr);
  klog_capture_start();
  klog_capture_clear();
  kfault_fail_kmalloc(-1);  // records fall back to must-not-fail; every vmalloc fails
  EXPECT_EQ(buff_stor_construct(2, 4096), nullptr);
  kfault_clear_all();
  EXPECT_EQ(klog_count("failed to alloc mem size: 4096 for buff num: 0"), 1);
  klog_capture_stop();
}

TEST(BuffStor, TakeBlocksUntilAGiveBackAndGetsThatBuffer) {
  struct buff_stor* st = buff_stor_construct(1, 64);
  ASSERT_NE(st, nullptr);
  void* held = buff_stor_wait_for_buf(st);
  std::atomic<void*> got{nullptr};
  std::atomic<bool> started{false};
  std::thread taker([&] {
    started = true;
    got = buff_stor_wait_for_buf(st);
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return started.load() && waitqueue_active(&st->queue); }));
  EXPECT_EQ(got.load(), nullptr);
  buff_stor_add_buf(st, held);
  taker.join();
  EXPECT_EQ(got.load(), held);
  buff_stor_add_buf(st, got.load());
  buff_stor_destruct(st);
}

TEST(BuffStor, WaitingTakersAreServedOnePerGiveBack) {
  struct buff_stor* st = buff_stor_construct(2, 64);
  ASSERT_NE(st, nullptr);
  void* a = buff_stor_wait_for_buf(st);
  void* b = buff_stor_wait_for_buf(st);
  std::atomic<int> served{0};
  std::thread t1([&] {
    buff_stor_wait_for_buf(st);
    served++;
  });
  std::thread t2([&] {
    buff_stor_wait_for_buf(st);
    served++;
  });
  ASSERT_TRUE(qelt_test::wait_until([&] {
    int n = 0;
    spin_lock(&st->queue.lock);
    struct list_head* p;
    for (p = st->queue.head.next; p != &st->queue.head; p = p->next) n++;
    spin_unlock(&st->queue.lock);
    return n == 2;
  }));
  buff_stor_add_buf(st, a);
  ASSERT_TRUE(qelt_test::wait_until([&] { return served.load() == 1; }));
  buff_stor_add_buf(st, b);
  t1.join();
  t2.join();
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(st->top, 0u);
  buff_stor_add_buf(st, a);
  buff_stor_add_buf(st, b);
  buff_stor_destruct(st);
}

TEST(BuffStor, NullAndSurplusGiveBacksAreDroppedWithOneWarning) {
  static int runs = 0;  // one warning per call site for the life of the process
  const int once = runs++ == 0 ? 1 : 0;
  klog_capture_start();
  klog_capture_clear();
  struct buff_stor* st = buff_stor_construct(2, 64);
  ASSERT_NE(st, nullptr);
  buff_stor_add_buf(st, nullptr);
  buff_stor_add_buf(st, nullptr);
  EXPECT_EQ(klog_count("found null pointer"), once);
  EXPECT_EQ(st->top, 2u);

  // The pool is full: a second give-back of a held buffer must not write past the array, nor
  // make the pool hand that buffer out twice.
  void* a = buff_stor_wait_for_buf(st);
  buff_stor_add_buf(st, a);
  buff_stor_add_buf(st, a);
  buff_stor_add_buf(st, a);
  EXPECT_EQ(st->top, 2u);
  EXPECT_EQ(klog_count("buffer store is full"), once);
  void* x = buff_stor_wait_for_buf(st);
  void* y = buff_stor_wait_for_buf(st);
  EXPECT_NE(x, y);
  buff_stor_add_buf(st, x);
  buff_stor_add_buf(st, y);
  buff_stor_destruct(st);
  klog_capture_stop();
}

}  // namespace

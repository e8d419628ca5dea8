// Ack store: registration, acknowledgements from the UDP side, waits with timeouts on the
// virtual clock, and unregistering only what the caller registered.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/nodes/ack_stor.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

// A caller record: its first member is the ack id text, as the pending maps require.
struct ack_rec {
  // The key in the pending map points at this text, so the string behind it must outlive each map
  // entry made from it.
  const char* ack_id;
  int server;
};

// One caller's side of a wait. The store keeps pointers to the two maps and the wait object, and
// the maps keep pointers into ids and recs, so an ack_waiter must neither move nor go away while
// it is registered.
struct ack_waiter {
  std::vector<std::string> ids;
  std::vector<ack_rec> recs;
  struct p_rbtree pending, received;
  struct ack_wait_obj wait_obj;
  explicit ack_waiter(std::vector<std::string> names) : ids(std::move(names)) {
    // Keys here are addresses of id text cast to u64, so both maps take the ack store's comparer
    // and not the plain number order of p_rbtree_key_cmp.
    p_rbtree_init(&pending, compare_ack_stor_map_elems);
    p_rbtree_init(&received, compare_ack_stor_map_elems);
    ack_wait_obj_init(&wait_obj);
    // Reserving first keeps push_back from moving the records. A reallocation would leave the
    // addresses already stored in pending dangling.
    recs.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
      // The index serves as the server number, which lets a test tell which record arrived:
      // "ack-2" is at index 1 and so has server 1.
      recs.push_back({ids[i].c_str(), (int)i});
      p_rbtree_insert(&pending, (u64)(uintptr_t)recs.back().ack_id, (u64)(uintptr_t)&recs.back());
    }
  }
  // Runs at the end of the test body, before TearDown, so nothing of this waiter may still be
  // registered by then.
  ~ack_waiter() {
    p_rbtree_clear(&pending);
    p_rbtree_clear(&received);
  }
};

struct ack_stor_test : ::testing::Test {
  struct ack_stor store;
  void SetUp() override { ack_stor_init(&store); }
  void TearDown() override {
    // Each test has to acknowledge or unregister all its ids before it returns. A leftover entry
    // would point at an ack_waiter that is already destroyed.
    EXPECT_EQ(store.map.count, 0u);
    ack_stor_uninit(&store);
  }
};

// Acknowledges one id before anyone waits and two while a thread sleeps, and checks that the wait
// ends only when pending is empty.
TEST_F(ack_stor_test, AcknowledgementsMoveElementsAndWakeOnTheLast) {
  ack_waiter w({"ack-1", "ack-2", "ack-3"});
  ack_stor_register_ack_waits(&store, &w.pending, &w.received, &w.wait_obj);
  EXPECT_EQ(store.map.count, 3u);

  EXPECT_FALSE(ack_stor_received_ack(&store, "nobody"));
  EXPECT_EQ(store.map.count, 3u);
  EXPECT_TRUE(ack_stor_received_ack(&store, "ack-2"));
  EXPECT_FALSE(ack_stor_received_ack(&store, "ack-2"));  // the first removed it from the store
  EXPECT_EQ(w.pending.count, 2u);
  ASSERT_EQ(w.received.count, 1u);
  struct p_rbtree_pos got = p_rbtree_begin(&w.received);
  // The received map carries the caller's own record, not a copy of the id alone, so the caller
  // can read which server answered.
  EXPECT_EQ(((struct ack_rec*)(uintptr_t)p_rbtree_pos_value(got))->server, 1);

  std::atomic<struct task_struct*> task{nullptr};
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    // Publishes the thread's task so that the main thread can see when it has gone to sleep.
    task = current;
    result = ack_stor_wait4ack_completion(&store, &w.pending, &w.wait_obj, 600000) ? 1 : 0;
  });
  // Sending the last acks only once the waiter sleeps makes the test cover the wakeup. Otherwise
  // the wait could find pending empty and return at once. The null check comes first because the
  // thread may not have stored its task yet.
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() && task.load()->state.load() != TASK_RUNNING; }));
  EXPECT_TRUE(ack_stor_received_ack(&store, "ack-1"));
  // The last pending id: this ack empties the map and ends the wait long before its 600000 ms run
  // out.
  EXPECT_TRUE(ack_stor_received_ack(&store, "ack-3"));
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(w.pending.count, 0u);
  EXPECT_EQ(w.received.count, 3u);
  ack_stor_unregister_ack_waits(&store, &w.pending);  // nothing left: does nothing
}

// Two of three ids are acknowledged, so "b" keeps the wait going until the timeout, which is
// checked to the millisecond.
TEST_F(ack_stor_test, TimeoutOnTheVirtualClockLeavesTheRest) {
  qelt_test::virtual_clock vc;
  ack_waiter w({"a", "b", "c"});
  ack_stor_register_ack_waits(&store, &w.pending, &w.received, &w.wait_obj);
  EXPECT_TRUE(ack_stor_received_ack(&store, "a"));
  EXPECT_TRUE(ack_stor_received_ack(&store, "c"));

  // -1 stands for "has not returned", 0 for a timeout and 1 for completion, so the checks can tell
  // a running wait from a failed one.
  std::atomic<int> result{-1};
  unsigned long t0 = jiffies;
  std::thread waiter = qelt_test::managed_thread(
      "ack-waiter", [&] { result = ack_stor_wait4ack_completion(&store, &w.pending, &w.wait_obj, 3000) ? 1 : 0; });
  // One millisecond short of the timeout the wait must still be running; the next step reaches
  // 3000 and ends it.
  vc.advance_ms(2999);
  EXPECT_EQ(result.load(), -1);
  vc.advance_ms(1);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(jiffies - t0, 3000ul);
  EXPECT_EQ(w.pending.count, 1u);
  // A timeout does not unregister what is left. "b" is still in the store and has to be taken out
  // before w is destroyed.
  ack_stor_unregister_ack_waits(&store, &w.pending);
}

// A timeout of 0 neither returns at once nor fails: the call logs a warning, then sleeps until the
// acknowledgement comes.
TEST_F(ack_stor_test, ZeroTimeoutWarnsAndSleepsUntilWoken) {
  ack_waiter w({"only"});
  ack_stor_register_ack_waits(&store, &w.pending, &w.received, &w.wait_obj);
  // Capturing starts before the thread does, since the warning is written on the waiter's way into
  // the sleep.
  klog_capture_start();
  std::atomic<struct task_struct*> task{nullptr};
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    task = current;
    result = ack_stor_wait4ack_completion(&store, &w.pending, &w.wait_obj, 0) ? 1 : 0;
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() && task.load()->state.load() != TASK_RUNNING; }));
  EXPECT_EQ(result.load(), -1);
  EXPECT_TRUE(ack_stor_received_ack(&store, "only"));
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(klog_contains("uninterruptible wait timeout is zero"));
  klog_capture_stop();
}

TEST_F(ack_stor_test, UnregisterFreesOnlyTheCallersOwnRegistrations) {
  ack_waiter first({"shared", "mine"});
  ack_waiter second({"shared", "never"});
  ack_stor_register_ack_waits(&store, &first.pending, &first.received, &first.wait_obj);
  // "shared" is registered already: the second caller's registration is discarded.
  ack_stor_register_ack_waits(&store, &second.pending, &second.received, &second.wait_obj);
  // Four ids were handed in but three are stored: "shared" and "mine" of the first caller and
  // "never" of the second.
  EXPECT_EQ(store.map.count, 3u);

  // The second caller unregisters: its "never" goes, the first caller's "shared" stays.
  ack_stor_unregister_ack_waits(&store, &second.pending);
  EXPECT_EQ(store.map.count, 2u);
  EXPECT_TRUE(ack_stor_received_ack(&store, "shared"));
  EXPECT_EQ(first.received.count, 1u);
  // Unregistering works on the store alone; the caller's pending map keeps both its entries.
  EXPECT_EQ(second.pending.count, 2u);

  ack_waiter stranger({"unknown"});
  ack_stor_unregister_ack_waits(&store, &stranger.pending);
  // Only "mine" is left, as "shared" went with its acknowledgement. An id the store does not know
  // changes nothing.
  EXPECT_EQ(store.map.count, 1u);
  ack_stor_unregister_ack_waits(&store, &first.pending);
}

// A lock grant completes only a wait registered for grants from its server; a plain ack never
// completes a grant wait, and a grant never a plain wait. A refused one leaves the wait in place.
TEST_F(ack_stor_test, GrantsCompleteOnlyGrantWaitsOfTheirServers) {
  ack_waiter lock({"1-c-9F-elck"});
  ack_waiter plain({"1-c-dgramLis-7"});
  // Servers 7 and 8, followed by the number of entries in use.
  const struct ack_wait_peers group = {{7, 8}, 2};
  ack_stor_register_grant_waits(&store, &lock.pending, &lock.received, &lock.wait_obj, &group);
  ack_stor_register_ack_waits(&store, &plain.pending, &plain.received, &plain.wait_obj);

  EXPECT_FALSE(ack_stor_received_ack(&store, "1-c-9F-elck"));
  EXPECT_FALSE(ack_stor_received_grant(&store, "1-c-9F-elck", 9));
  // Server 7 belongs to the group above, but this id was registered for a plain ack, so the grant
  // is refused all the same.
  EXPECT_FALSE(ack_stor_received_grant(&store, "1-c-dgramLis-7", 7));
  EXPECT_EQ(store.map.count, 2u);
  EXPECT_EQ(lock.pending.count, 1u);
  EXPECT_TRUE(ack_stor_received_grant(&store, "1-c-9F-elck", 8));  // the group's other member
  EXPECT_EQ(lock.received.count, 1u);
  EXPECT_TRUE(ack_stor_received_ack(&store, "1-c-dgramLis-7"));
  EXPECT_EQ(store.map.count, 0u);
}

}  // namespace

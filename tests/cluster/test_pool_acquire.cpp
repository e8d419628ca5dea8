// Socket acquisition from a node's pool against devcluster: idle reuse, the per-node limit and
// its waiters, fatal signals, route preference and fallback, the all-routes warning, the
// connect-time messages, multi-channel local NIC choice, and a concurrent stress with count checks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "devcluster/dc_server.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "source/common/net/sock/sock.h"
#include "source/os/log.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/pool_env.h"
#include "tests/support/zeroed_app.h"

using qelt_test::counts_of;
using qelt_test::nic_of;
using qelt_test::pool_env;

namespace {

// Sleepers on a pool's queue.
size_t queued(struct node_conn_pool* pool) {
  size_t n = 0;
  // The lock keeps sleepers from joining or leaving during the walk; without it the loop could
  // follow an entry that is being unlinked.
  spin_lock(&pool->queue.lock);
  // The list is circular and its head is not a sleeper, so the walk ends on coming back to the
  // head; an empty queue gives 0.
  for (struct list_head* p = pool->queue.head.next; p != &pool->queue.head; p = p->next) n++;
  spin_unlock(&pool->queue.lock);
  return n;
}

// Every test gets its own fixture object and so its own server, which is why checks such as
// accepted() == 1 can use absolute numbers.
struct PoolAcquire : ::testing::Test {
  devcluster::server srv;
  void SetUp() override {
    klog_capture_start();
    // Port 0 lets the system pick a free port, which the tests read back with srv.port(). A failed
    // assertion here makes gtest skip the test body.
    ASSERT_EQ(srv.start("127.0.0.1", 0, false), 0);
  }
};

// Follows one socket through connect, release and second acquire. The same pointer coming back,
// together with a single accepted connection at the end, shows that the idle socket was reused and
// not replaced.
TEST_F(PoolAcquire, NewSocketCarriesConnectTimeMessagesAndIsReusedWhenIdle) {
  pool_env env;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;

  struct qelt_sock* s = node_conn_pool_acquire_sock(pool);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->is_connected);
  EXPECT_FALSE(s->is_fallback_route);
  EXPECT_EQ(s->peer_nic.addr[0], 127);
  auto c = counts_of(pool);
  EXPECT_EQ(c.open, 1u);
  EXPECT_EQ(c.idle, 0u);
  EXPECT_EQ(c.tcp, 1u);
  // The server reads the messages on its own time, so a finished acquire does not mean they have
  // arrived. Peer info is the second of the two, so once it is seen both can be checked.
  ASSERT_TRUE(qelt_test::wait_until([&] {
    auto cs = srv.connections();
    return cs.size() == 1 && cs[0].got_peer_info;
  }));
  auto info = srv.connections()[0];
  // Comparing the whole vector checks the order too, and fails if a third message was sent.
  EXPECT_EQ(info.ops, (std::vector<u16>{QELT_OP_SET_CHANNEL_DIRECT, QELT_OP_PEER_INFO}));
  EXPECT_EQ(info.channel_direct_value, 0u);
  EXPECT_EQ(info.peer_node_type, 3u);
  EXPECT_EQ(info.peer_node_id, 42u);

  node_conn_pool_release_sock(pool, s);
  EXPECT_EQ(counts_of(pool).idle, 1u);
  struct qelt_sock* again = node_conn_pool_acquire_sock(pool);
  EXPECT_EQ(again, s);
  EXPECT_TRUE(again->used_since_sweep);
  EXPECT_EQ(counts_of(pool).idle, 0u);
  node_conn_pool_release_sock(pool, again);
  EXPECT_EQ(srv.accepted(), 1u);
  node_put(n);
}

// The limit is two and both sockets are held, so two more callers must sleep. They are then freed
// in two different ways: one gets a released socket, the other gets the slot of a closed one.
TEST_F(PoolAcquire, LimitWithoutWaitFailsAtOnceAndWaitersWakeOnePerFreedSocket) {
  pool_env env(2);
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  struct qelt_sock* a = node_conn_pool_acquire_sock(pool);
  struct qelt_sock* b = node_conn_pool_acquire_sock(pool);
  ASSERT_TRUE(a && b);
  // The second argument turns waiting off, so a full pool gives null here where the plain acquire
  // would sleep.
  EXPECT_EQ(node_conn_pool_acquire_sock_ex(pool, false, true), nullptr);

  std::atomic<int> got{0};
  std::atomic<struct qelt_sock*> held[2] = {nullptr, nullptr};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; i++) {
    // The index is captured by value because the loop changes it while the thread may still be
    // starting.
    waiters.emplace_back([&, i] {
      held[i] = node_conn_pool_acquire_sock(pool);
      // Counted after the slot in held is filled, so got == 2 means that both entries can be read.
      got++;
    });
  }
  // Both threads must be asleep before the release. A late one could otherwise pick up the idle
  // socket without having been woken, and the wake count would prove nothing.
  ASSERT_TRUE(qelt_test::wait_until([&] { return queued(pool) == 2; }));
  node_conn_pool_release_sock(pool, a);
  ASSERT_TRUE(qelt_test::wait_until([&] { return got.load() == 1; }));
  // One freed socket wakes one waiter; the other keeps sleeping.
  ASSERT_TRUE(qelt_test::wait_until([&] { return queued(pool) == 1; }));
  EXPECT_EQ(got.load(), 1);
  // A closed socket frees a slot: the second waiter connects anew.
  node_conn_pool_invalidate_sock(pool, b);
  // Closing b takes the open count from 2 to 1, below the limit, and the new connection brings it
  // back to 2, as checked after the join.
  ASSERT_TRUE(qelt_test::wait_until([&] { return got.load() == 2; }));
  for (auto& t : waiters) t.join();
  ASSERT_TRUE(held[0] && held[1]);
  EXPECT_EQ(counts_of(pool).open, 2u);
  node_conn_pool_release_sock(pool, held[0]);
  node_conn_pool_release_sock(pool, held[1]);
  node_put(n);
}

// With a limit of one and that socket held, the second acquire can only sleep, so the signal is
// what ends it.
TEST_F(PoolAcquire, FatalSignalWhileWaitingGivesNullAndLeavesTheCounts) {
  pool_env env(1);
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  struct qelt_sock* a = node_conn_pool_acquire_sock(pool);
  ASSERT_NE(a, nullptr);

  std::atomic<struct task_struct*> task{nullptr};
  std::atomic<bool> done{false};
  // Starts as a non-null pointer so that the null check below passes only if the acquire really
  // returned null.
  struct qelt_sock* result = a;
  std::thread waiter([&] {
    // The value of current belongs to the running thread, so the waiter publishes its own task for
    // the main thread to signal.
    task = current;
    result = node_conn_pool_acquire_sock(pool);
    // Clears the pending kill from this task once the acquire has returned, so that it does not
    // outlast the call under test.
    flush_signals(current);
    done = true;
  });
  // Waits for a sleeper on the queue, so the signal interrupts the wait itself and does not arrive
  // before the call.
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() && waitqueue_active(&pool->queue); }));
  send_sig_k(SIGKILL_K, task.load());
  ASSERT_TRUE(qelt_test::wait_until([&] { return done.load(); }));
  waiter.join();
  EXPECT_EQ(result, nullptr);
  auto c = counts_of(pool);
  // The one open and listed socket is a, which is still held: the interrupted waiter left neither
  // a reserved slot nor a queue entry behind.
  EXPECT_EQ(c.open, 1u);
  EXPECT_EQ(c.listed, 1u);
  EXPECT_FALSE(waitqueue_active(&pool->queue));
  node_conn_pool_release_sock(pool, a);
  node_put(n);
}

// The first NIC refuses, so one acquire has to fail over to the second, report the first to the
// detector and mark it down in the pool. A second acquire then shows the effect of that mark.
TEST_F(PoolAcquire, FailedPreferredNicFallsBackAndIsListedOnceAndMarkedDown) {
  qelt_test::zeroed_app za;
  pool_env env{za.a};
  // 127.0.0.3 has no listener on the port: refused at once.
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.3"}, {"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  // Drops what was logged during setup, so the count below covers this acquire alone.
  klog_capture_clear();
  struct qelt_sock* s = node_conn_pool_acquire_sock(pool);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->is_fallback_route);
  EXPECT_EQ(s->peer_nic.addr[3], 1);
  EXPECT_EQ(nic_detector_get_peer_length(env.detector), 1);
  struct nic_addr dead = nic_of({"127.0.0.3"});
  EXPECT_TRUE(check_nic_detect_peer_entry(env.detector, pool, nullptr, &dead));
  EXPECT_EQ(klog_count("to peer detect list, recheck later"), 1);
  // The pool's own record is down, so the next connection goes straight to the working NIC.
  struct plist nics;
  plist_init(&nics);
  node_conn_pool_dup_nic_list(pool, &nics);
  EXPECT_EQ(((struct nic_addr*)nics.head->data)->lstate, NIC_STATE_DOWN);
  EXPECT_EQ(((struct nic_addr*)nics.tail->data)->lstate, NIC_STATE_UP);
  node_conn_pool_free_nic_list(&nics);
  struct qelt_sock* s2 = node_conn_pool_acquire_sock(pool);
  ASSERT_NE(s2, nullptr);
  // The down NIC is passed over without an attempt, so no route failed before this one and it does
  // not count as a fallback. The detector list stays at one entry for the same reason.
  EXPECT_FALSE(s2->is_fallback_route);
  EXPECT_EQ(nic_detector_get_peer_length(env.detector), 1);
  node_conn_pool_release_sock(pool, s);
  node_conn_pool_release_sock(pool, s2);
  node_put(n);
}

// What the detector does when a peer answers again.
void recover(pool_env& env, struct node_conn_pool* pool, const char* ip) {
  struct nic_addr nic = nic_of({ip});
  // The detector's entry and the pool's own state are separate records. Both have to be reset, or
  // the pool would still hold the NIC as down.
  nic_detector_peer_recovered(env.detector, &nic);
  node_conn_pool_set_nic_local_state(pool, &nic, NIC_STATE_UP);
}

// The flag complete_fail carries the outage between calls. The first failure sets it and logs
// once, the second finds it set and stays quiet, a successful connect clears it, and the next
// failure logs again, which makes two.
TEST_F(PoolAcquire, AllRoutesWarningOncePerOutage) {
  qelt_test::zeroed_app za;
  pool_env env{za.a};
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  const char* warning = "--**--failed to conn on all routes: ";
  klog_capture_clear();
  srv.set_refuse(true);
  EXPECT_EQ(node_conn_pool_acquire_sock(pool), nullptr);
  EXPECT_EQ(klog_count(warning), 1);
  EXPECT_TRUE(pool->complete_fail);
  // The failed attempt took the NIC out of use, so it is brought back to give the next acquire a
  // route to try and fail on.
  recover(env, pool, "127.0.0.1");
  EXPECT_EQ(node_conn_pool_acquire_sock(pool), nullptr);
  EXPECT_EQ(klog_count(warning), 1);
  auto c = counts_of(pool);
  // Failed attempts must give back the slot they took, or they would eat into the limit.
  EXPECT_EQ(c.open, 0u);

  srv.set_refuse(false);
  recover(env, pool, "127.0.0.1");
  struct qelt_sock* s = node_conn_pool_acquire_sock(pool);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(pool->complete_fail);
  // The socket is closed and not released, because an idle one would be handed out by the next
  // acquire and no connect would be tried.
  node_conn_pool_invalidate_sock(pool, s);

  srv.set_refuse(true);
  EXPECT_EQ(node_conn_pool_acquire_sock(pool), nullptr);
  EXPECT_EQ(klog_count(warning), 2);
  node_put(n);
}

TEST_F(PoolAcquire, WithoutTakeAnyANewSocketGoesToThePreferredRouteBeyondTheLimit) {
  devcluster::server second;
  // A node has one port for all its NICs, so the second server listens on the first one's port at
  // another loopback address.
  ASSERT_EQ(second.start("127.0.0.2", srv.port(), false), 0);
  pool_env env(1);
  struct node* n = env.make_node(7, NODE_TYPE_OSD, srv.port(), {{"127.0.0.1"}, {"127.0.0.2"}});
  struct node_conn_pool* pool = n->conn_pool;
  struct nic_addr first = nic_of({"127.0.0.1"});
  node_conn_pool_set_nic_local_state(pool, &first, NIC_STATE_DOWN);
  struct qelt_sock* over_second = node_conn_pool_acquire_sock(pool);
  ASSERT_NE(over_second, nullptr);
  EXPECT_EQ(over_second->peer_nic.addr[3], 2);
  node_conn_pool_release_sock(pool, over_second);
  node_conn_pool_set_nic_local_state(pool, &first, NIC_STATE_UP);

  // The idle socket already fills the limit of one. Passing false as the last argument refuses it
  // because it does not go to the preferred NIC, and a new one is opened instead of waiting: two
  // open with a limit of one.
  struct qelt_sock* preferred = node_conn_pool_acquire_sock_ex(pool, true, false);
  ASSERT_NE(preferred, nullptr);
  EXPECT_NE(preferred, over_second);
  EXPECT_EQ(preferred->peer_nic.addr[3], 1);
  auto c = counts_of(pool);
  EXPECT_EQ(c.open, 2u);
  EXPECT_EQ(c.idle, 1u);
  // The low-priority release closes the idle socket that does not go to the preferred NIC.
  release_single_node_low_priority_conns(pool, true);
  EXPECT_EQ(counts_of(pool).open, 1u);
  node_conn_pool_release_sock(pool, preferred);
  node_put(n);
}

// The choice depends on counters kept in the local node's NIC records, so the test reads those as
// well as the addresses on the sockets.
TEST_F(PoolAcquire, MultiChannelPicksTheLocalNicWithFewerSocketsInUse) {
  pool_env env;
  env.cfg.enable_multi_channel = true;
  env.set_local_nics(
      {{"127.0.0.10", NIC_TYPE_TCP, NIC_LINK_LAYER_ROCE}, {"127.0.0.11", NIC_TYPE_TCP, NIC_LINK_LAYER_ROCE}});
  struct node* n = env.make_node(7, NODE_TYPE_OSD, srv.port(), {{"127.0.0.1", NIC_TYPE_TCP, NIC_LINK_LAYER_ROCE}});
  struct node_conn_pool* pool = n->conn_pool;
  struct qelt_sock* a = node_conn_pool_acquire_sock(pool);
  struct qelt_sock* b = node_conn_pool_acquire_sock(pool);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->local_nic.addr[3], 10);  // a tie goes to the earlier
  EXPECT_EQ(b->local_nic.addr[3], 11);
  struct nic_addr* live = (struct nic_addr*)env.local->conn_pool->nics.head->data;
  EXPECT_EQ(nic_addr_counter_read(&live->in_use), 1);
  EXPECT_EQ(nic_addr_counter_read(&live->open_socks), 1);
  node_conn_pool_release_sock(pool, a);
  // A release lowers in_use but not open_socks, since the connection stays open while idle.
  EXPECT_EQ(nic_addr_counter_read(&live->in_use), 0);
  // The socket b runs over the other NIC, yet the head's open count falls to 0: invalidating a
  // socket also closes the idle ones, and a is idle by now.
  node_conn_pool_invalidate_sock(pool, b);
  EXPECT_EQ(nic_addr_counter_read(&live->open_socks), 0);
  node_put(n);
}

TEST_F(PoolAcquire, PeerFullNameShowsIdleBusyOrNone) {
  pool_env env;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  struct nic_addr peer = nic_of({"127.0.0.1"});
  char buf[64];
  // Starts as true so that the check for false shows that the call wrote it.
  bool fb = true;
  // With no socket to this peer there is no name to print, so the text is " busy" alone, 5
  // characters without the terminator.
  EXPECT_EQ(node_conn_pool_get_peer_full_name(pool, &peer, sizeof(buf), buf, &fb), 5);
  EXPECT_STREQ(buf, " busy");
  EXPECT_FALSE(fb);
  struct qelt_sock* s = node_conn_pool_acquire_sock(pool);
  ASSERT_NE(s, nullptr);
  std::string name = s->name;
  node_conn_pool_get_peer_full_name(pool, &peer, sizeof(buf), buf, &fb);
  EXPECT_EQ(std::string(buf), name + " busy");
  node_conn_pool_release_sock(pool, s);
  EXPECT_EQ(node_conn_pool_get_peer_full_name(pool, &peer, sizeof(buf), buf, &fb), (int)name.size());
  EXPECT_EQ(std::string(buf), name);
  node_put(n);
}

// Twelve threads share four slots, so callers keep waiting for one another. Exact counts are
// unknown during the run, so only their order is checked there; equality is checked after
// everything has stopped.
TEST_F(PoolAcquire, ConcurrentAcquireReleaseSweepsAndClosesKeepTheCountsConsistent) {
  constexpr int kThreads = 12, kRounds = 150;
  pool_env env(4);
  env.cfg.conn_max_concurrent_attempts = 2;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  std::atomic<int> failures{0};
  std::mutex held_mu;
  std::set<struct qelt_sock*> held;  // every socket is handed to one caller at a time
  std::atomic<bool> stop{false};
  // Sweeps and asynchronous closes race with the acquirers over the idle sockets.
  std::thread sweeper([&] {
    while (!stop.load()) {
      node_conn_pool_disconn_and_reset_idle_sock(pool);
      node_conn_pool_release_invalid_sock_async(pool, nullptr);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // A third of the calls insist on the preferred route. Adding t shifts the rounds between
        // threads: thread 0 does so at i = 0, 3, 6 and thread 1 at i = 2, 5, 8.
        struct qelt_sock* s = node_conn_pool_acquire_sock_ex(pool, true, (i + t) % 3 != 0);
        if (!s) {
          failures++;
          continue;
        }
        {
          std::lock_guard<std::mutex> g(held_mu);
          // The insert fails if the pointer is already in the set, which means that two callers
          // hold the same socket.
          if (!held.insert(s).second) failures++;
        }
        auto c = counts_of(pool);
        if (c.idle > c.listed || c.listed > c.open || !s->is_connected || s->is_idle) failures++;
        {
          std::lock_guard<std::mutex> g(held_mu);
          // Must come before the socket is given back. Afterwards another thread could get it and
          // insert it while the old entry was still there, which would count as a false failure.
          held.erase(s);
        }
        // Closes in rounds 0, 17, up to 136, which is 9 of 150 per thread, so new connections keep
        // being made among the reuses.
        if (i % 17 == 0)
          node_conn_pool_invalidate_sock(pool, s);
        else
          node_conn_pool_release_sock(pool, s);
      }
    });
  }
  for (auto& t : ts) t.join();
  // The sweeper is stopped before the queue is drained, because it could still add asynchronous
  // closes; the counts are final after both.
  stop = true;
  sweeper.join();
  env.drain_xq();
  EXPECT_EQ(failures.load(), 0);
  auto c = counts_of(pool);
  EXPECT_EQ(c.idle, c.listed);
  EXPECT_EQ(c.open, c.listed);
  EXPECT_EQ(c.tcp, c.listed);
  EXPECT_EQ(atomic64_read(&env.cc.all_inflight_async_works), 0);
  EXPECT_FALSE(waitqueue_active(&pool->queue));
  node_put(n);
}

}  // namespace

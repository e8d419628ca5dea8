// Sockets coming back to a node's pool against devcluster: the release rules (age on the virtual
// clock, a signal at connect, an interface the servers report down), invalidation, idle sweeps,
// interface updates and the asynchronous closes that hold their node.
#include <gtest/gtest.h>

#include <atomic>

#include "devcluster/dc_server.h"
#include "kernel/completion.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/workqueue.h"
#include "source/common/net/sock/sock.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/pool_env.h"

using qelt_test::counts_of;
using qelt_test::nic_of;
using qelt_test::pool_env;

namespace {

// A new server on a free port for each test, with the kernel log captured from the start because
// some checks count its lines.
struct PoolRelease : ::testing::Test {
  devcluster::server srv;
  void SetUp() override {
    klog_capture_start();
    ASSERT_EQ(srv.start("127.0.0.1", 0, false), 0);
  }
};

// Both sockets are made at the same virtual moment and differ only in when they come back: at 899
// seconds the first is kept, at 901 the second is closed. The first is by then just as old but
// stays idle, because the age is checked at release.
TEST_F(PoolRelease, SocketOlderThanTheFallbackPeriodIsClosedAtRelease) {
  qelt_test::virtual_clock clock;
  pool_env env;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  struct qelt_sock* young = node_conn_pool_acquire_sock(pool);
  struct qelt_sock* old = node_conn_pool_acquire_sock(pool);
  ASSERT_TRUE(young && old);
  clock.advance_ms(899 * 1000);
  node_conn_pool_release_sock(pool, young);
  EXPECT_EQ(counts_of(pool).idle, 1u);
  clock.advance_ms(2 * 1000);
  node_conn_pool_release_sock(pool, old);
  auto c = counts_of(pool);
  EXPECT_EQ(c.idle, 1u);
  EXPECT_EQ(c.open, 1u);
  node_put(n);
}

TEST_F(PoolRelease, SignalPendingAtConnectClosesAtRelease) {
  pool_env env;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  send_sig_k(10, current);  // not fatal: the connection is made, but marked
  struct qelt_sock* s = node_conn_pool_acquire_sock(pool);
  // Cleared before the release, so what closes the socket is the mark made at connect and not a
  // signal still pending.
  flush_signals(current);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->signal_at_connect);
  node_conn_pool_release_sock(pool, s);
  EXPECT_EQ(counts_of(pool).open, 0u);
  node_put(n);
}

// One report from the servers reaches sockets in two ways: the idle one is closed through the
// workqueue, while the held one stays with its user and is closed when it comes back.
TEST_F(PoolRelease, PeerNicReportedDownClosesAtReleaseAndIdleOnesAsynchronously) {
  pool_env env;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  struct qelt_sock* busy = node_conn_pool_acquire_sock(pool);
  struct qelt_sock* idle = node_conn_pool_acquire_sock(pool);
  ASSERT_TRUE(busy && idle);
  node_conn_pool_release_sock(pool, idle);

  struct nic_addr down = nic_of({"127.0.0.1", NIC_TYPE_TCP, NIC_LINK_LAYER_ETHERNET, NIC_STATE_DOWN});
  down.gstate_given = true;
  struct plist l;
  plist_init(&l);
  // The list stores the pointer, so the local variable has to outlive it.
  plist_add_tail(&l, &down);
  // The result tells whether the port was replaced, not whether a state changed, so it is false
  // here.
  EXPECT_FALSE(node_conn_pool_upd_interfaces(pool, 0, &l));
  plist_uninit(&l);
  env.drain_xq();
  EXPECT_EQ(counts_of(pool).open, 1u);  // the idle one went on the workqueue
  node_conn_pool_release_sock(pool, busy);
  EXPECT_EQ(counts_of(pool).open, 0u);
  node_put(n);
}

// One held socket is invalidated while two lie idle; the open count goes from 3 to 0 in that
// single call.
TEST_F(PoolRelease, InvalidatingABrokenSocketClosesEveryIdleSocket) {
  pool_env env;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  struct qelt_sock* s[3];
  // The assignment inside the assertion fills the array and stops the test at the first null.
  for (auto& x : s) ASSERT_NE(x = node_conn_pool_acquire_sock(pool), nullptr);
  node_conn_pool_release_sock(pool, s[0]);
  node_conn_pool_release_sock(pool, s[1]);
  node_conn_pool_invalidate_sock(pool, s[2]);
  auto c = counts_of(pool);
  EXPECT_EQ(c.open, 0u);
  EXPECT_EQ(c.idle, 0u);
  EXPECT_EQ(c.tcp, 0u);
  // The pool's counts change at once, but the server notices the closed connections later, so this
  // is polled.
  EXPECT_TRUE(qelt_test::wait_until([&] { return srv.open_connections() == 0; }));
  node_put(n);
}

// A sweep closes idle sockets whose used_since_sweep is unset and clears it on the others. A new
// socket starts with it set, so closing takes two sweeps with no use in between.
TEST_F(PoolRelease, TwoSweepsCloseAnUnusedIdleSocketButNotOneUsedBetween) {
  pool_env env;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  struct qelt_sock* unused = node_conn_pool_acquire_sock(pool);
  struct qelt_sock* used = node_conn_pool_acquire_sock(pool);
  ASSERT_TRUE(unused && used);
  node_conn_pool_release_sock(pool, unused);
  node_conn_pool_release_sock(pool, used);
  // Both were built since the last sweep: they survive the first.
  EXPECT_EQ(node_conn_pool_disconn_and_reset_idle_sock(pool), 0u);
  // Take one and give it back between the sweeps; take_any hands out the first idle one.
  struct qelt_sock* again = node_conn_pool_acquire_sock(pool);
  ASSERT_EQ(again, unused);
  node_conn_pool_release_sock(pool, again);
  // The socket in the variable unused was taken again and so has its mark set; the one in the
  // variable used was not touched since the first sweep and is the one closed.
  EXPECT_EQ(node_conn_pool_disconn_and_reset_idle_sock(pool), 1u);
  auto c = counts_of(pool);
  EXPECT_EQ(c.open, 1u);
  // The survivor is looked up in the list, since a count of one would not tell which was closed.
  EXPECT_EQ((struct qelt_sock*)pool->sock_list.head->data, unused);
  node_put(n);
}

// The same NIC list is sent three times with a different port. Port 0 and the current port leave
// the pool as it is; a new port replaces the old one, and idle sockets to the old port are closed.
TEST_F(PoolRelease, InterfaceUpdatePortRules) {
  pool_env env;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  struct qelt_sock* s = node_conn_pool_acquire_sock(pool);
  ASSERT_NE(s, nullptr);
  node_conn_pool_release_sock(pool, s);
  struct nic_addr same = nic_of({"127.0.0.1"});
  struct plist l;
  plist_init(&l);
  plist_add_tail(&l, &same);
  EXPECT_FALSE(node_conn_pool_upd_interfaces(pool, 0, &l));  // port 0 never replaces
  EXPECT_FALSE(node_conn_pool_upd_interfaces(pool, srv.port(), &l));
  EXPECT_EQ(counts_of(pool).idle, 1u);
  EXPECT_TRUE(node_conn_pool_upd_interfaces(pool, srv.port() + 1u, &l));
  EXPECT_EQ(counts_of(pool).open, 0u);  // closed at once, not queued
  // The sum is wider than a port, so it is cut back to the type that the pool stores.
  EXPECT_EQ(node_conn_pool_get_port(pool), (u16)(srv.port() + 1));
  plist_uninit(&l);
  node_put(n);
}

TEST_F(PoolRelease, NoIdleSocketQueuesNothingAndAForeignSocketIsLeftAlone) {
  pool_env env;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node* other = env.make_node(8, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  // No idle socket means no work item, and therefore no node reference that would have to be given
  // back.
  EXPECT_EQ(node_conn_pool_release_invalid_sock_async(pool, nullptr), 0);
  EXPECT_EQ(atomic64_read(&env.cc.all_inflight_async_works), 0);

  struct qelt_sock* s = node_conn_pool_acquire_sock(other->conn_pool);
  ASSERT_NE(s, nullptr);
  klog_capture_clear();
  // The socket belongs to the other node's pool. This pool finds that it is not in its list, logs
  // that and leaves both the socket and the counts alone.
  __node_conn_pool_invalidate_special_sock(pool, s, false);
  EXPECT_EQ(klog_count("will to del a sock that is not in pool: "), 1);
  EXPECT_TRUE(s->is_connected);
  EXPECT_EQ(counts_of(other->conn_pool).open, 1u);
  // Goes back to the pool that made it, which is where it is counted.
  node_conn_pool_release_sock(other->conn_pool, s);
  node_put(n);
  node_put(other);
}

// A work item that keeps its worker busy until the test completes it, so that the test decides
// when the next item may run.
struct blocker {
  struct work_struct work;
  struct completion go;
};

// The handler gets a pointer to the embedded work member; container_of steps back from there to
// the whole struct.
void blocker_fn(struct work_struct* w) { wait_for_completion(&container_of(w, struct blocker, work)->go); }

// Follows the total of node references while a queued close is pending. The item's own reference
// must keep the node alive after the store and the test have let go.
TEST_F(PoolRelease, QueuedReleaseHoldsItsNodeUntilItRuns) {
  pool_env env;
  // One item at a time, so the release waits behind the blocker.
  destroy_workqueue(env.cc.xq_wq);
  env.cc.xq_wq = alloc_ordered_workqueue("qelt_test:xq1", 0);
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct node_conn_pool* pool = n->conn_pool;
  struct qelt_sock* s = node_conn_pool_acquire_sock(pool);
  ASSERT_NE(s, nullptr);
  node_conn_pool_release_sock(pool, s);

  // Lives on the stack, so the queue has to be drained before the test returns, or the worker
  // would use a dead object.
  struct blocker b;
  init_completion(&b.go);
  INIT_WORK(&b.work, blocker_fn);
  queue_work(env.cc.xq_wq, &b.work);
  // The starting point for all later checks, taken before the release is queued: +1 when the item
  // takes its reference, -1 after the store and the test drop theirs, and -2 once the item is
  // done.
  s64 refs_before = atomic64_read(&env.cc.all_nodes_references);
  // Goes through the nodes of the whole context and not one given pool. Only one pool has an idle
  // socket, so one item is queued.
  node_conn_pool_release_invalid_sock(&env.cc, nullptr);
  EXPECT_EQ(atomic64_read(&env.cc.all_inflight_async_works), 1);
  EXPECT_EQ(atomic64_read(&env.cc.all_nodes_references), refs_before + 1);
  // The node leaves its store and its last outside reference goes; the item keeps it.
  EXPECT_TRUE(node_host_lib_del_node(env.cc.mds_nodes, 7));
  node_put(n);
  EXPECT_EQ(atomic64_read(&env.cc.all_nodes_references), refs_before - 1);
  // From here on the node may go away at any time, so n and pool must not be used again.
  complete(&b.go);
  env.drain_xq();
  EXPECT_EQ(atomic64_read(&env.cc.all_nodes_references), refs_before - 2);
  EXPECT_TRUE(qelt_test::wait_until([&] { return srv.open_connections() == 0; }));
}

}  // namespace

// NIC detector: duplicate entries, the node reference that keeps a listed pool alive, peer and
// local re-tests against loopback, and the thread's prompt stop.
#include <gtest/gtest.h>

#include "devcluster/dc_server.h"
#include "kernel/atomic.h"
#include "kernel/host/kclock.h"
#include "kernel/host/klog.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/module/nic_detector.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/pool_env.h"
#include "tests/support/zeroed_app.h"

namespace {

using qelt_test::nic_of;

// Runs the NIC detector by hand against loopback servers and checks its peer and local lists, its
// log lines and the node references it holds. Tests add entries, call one detection pass
// themselves, then read the list lengths; the last test runs the detector's own thread instead.
// The members depend on their order: env is built from za.a, so za has to be declared before it.
// refs() reads the shared reference counter, and tests compare it with an earlier reading instead
// of a fixed number.
struct detector_fixture : ::testing::Test {
  qelt_test::klog_capture_scope klog;
  qelt_test::zeroed_app za;
  qelt_test::pool_env env{za.a};
  struct nic_detector* det() {
    return env.detector;
  }
  s64 refs() { return atomic64_read(&env.cc.all_nodes_references); }
};

TEST_F(detector_fixture, DuplicatePeerIsListedOnce) {
  struct node* n = env.make_node(7, NODE_TYPE_MDS, 1, {{"127.0.0.1"}});
  struct nic_addr peer = nic_of({"127.0.0.1"});
  struct nic_addr local = nic_of({"127.0.0.2"});
  EXPECT_EQ(nic_detect_peer_entry_add(det(), n->conn_pool, nullptr, &peer, false), 0);
  EXPECT_EQ(nic_detect_peer_entry_add(det(), n->conn_pool, nullptr, &peer, false), -1);
  // The local NIC is part of an entry's identity: the same pool and peer with a local NIC is a new
  // entry, while the repeat with null gave -1. That makes two entries, not three.
  EXPECT_EQ(nic_detect_peer_entry_add(det(), n->conn_pool, &local, &peer, true), 0);
  EXPECT_EQ(nic_detector_get_peer_length(det()), 2);
  EXPECT_TRUE(check_nic_detect_peer_entry(det(), n->conn_pool, nullptr, &peer));
  EXPECT_TRUE(check_nic_detect_peer_entry(det(), n->conn_pool, &local, &peer));
  node_put(n);
}

TEST_F(detector_fixture, ListedEntryKeepsRemovedNodeAlive) {
  struct node* n = env.make_node(7, NODE_TYPE_MDS, 1, {{"127.0.0.1"}});
  struct nic_addr peer = nic_of({"127.0.0.1"});
  ASSERT_EQ(nic_detect_peer_entry_add(det(), n->conn_pool, nullptr, &peer, false), 0);
  // Read while the store, this test and the entry each hold a reference, so the later checks can
  // count down from it.
  s64 before = refs();
  ASSERT_TRUE(node_host_lib_del_node(env.cc.mds_nodes, 7));
  node_put(n);  // the store's and the caller's references are gone
  EXPECT_EQ(refs(), before - 2);
  EXPECT_GE(refs(), 1);  // the entry's
  // The detector may still use the pool.
  EXPECT_TRUE(check_nic_detect_peer_entry(det(), n->conn_pool, nullptr, &peer));
  // The port given to make_node comes back, so the pool is still readable after both other
  // references went.
  EXPECT_EQ(node_conn_pool_get_port(n->conn_pool), 1);
  // Recovery removes the entry and with it the third reference, so n must not be used from here
  // on.
  nic_detector_peer_recovered(det(), &peer);
  EXPECT_EQ(nic_detector_get_peer_length(det()), 0);
  EXPECT_EQ(refs(), before - 3);
}

TEST_F(detector_fixture, AnsweringPeerClearsEveryEntryOfThatNic) {
  devcluster::server live, dead;
  // Port 0 lets the system pick a free port, which make_node then takes from port().
  ASSERT_EQ(live.start("127.0.0.1", 0, false), 0);
  ASSERT_EQ(dead.start("127.0.0.1", 0, false), 0);
  dead.set_refuse(true);
  struct node* a = env.make_node(7, NODE_TYPE_MDS, live.port(), {{"127.0.0.1"}});
  struct node* b = env.make_node(8, NODE_TYPE_MDS, dead.port(), {{"127.0.0.1"}});
  struct node* c = env.make_node(9, NODE_TYPE_MDS, dead.port(), {{"127.0.0.3"}});
  struct nic_addr lo1 = nic_of({"127.0.0.1"}), lo3 = nic_of({"127.0.0.3"});
  // Set down first, so that the later check for NIC_STATE_UP proves the detector changed the
  // state.
  node_conn_pool_set_nic_local_state(a->conn_pool, &lo1, NIC_STATE_DOWN);
  nic_detect_peer_entry_add(det(), b->conn_pool, nullptr, &lo1, false);
  nic_detect_peer_entry_add(det(), a->conn_pool, nullptr, &lo1, false);
  nic_detect_peer_entry_add(det(), c->conn_pool, nullptr, &lo3, false);
  nic_detector_peer_detect(det());
  EXPECT_EQ(nic_detector_get_peer_length(det()), 1);
  EXPECT_TRUE(check_nic_detect_peer_entry(det(), c->conn_pool, nullptr, &lo3));
  // Two entries were cleared, yet the recovery is logged once for the NIC.
  EXPECT_EQ(klog_count("nic 127.0.0.1 recovered"), 1);
  struct plist nics;
  plist_init(&nics);
  node_conn_pool_dup_nic_list(a->conn_pool, &nics);
  EXPECT_EQ(((struct nic_addr*)nics.head->data)->lstate, NIC_STATE_UP);
  node_conn_pool_free_nic_list(&nics);
  // A peer NIC that its node no longer lists is finished too.
  struct plist none;
  plist_init(&none);
  struct nic_addr other = nic_of({"127.0.0.4"});
  plist_add_tail(&none, &other);
  node_conn_pool_upd_interfaces(c->conn_pool, 0, &none);
  plist_uninit(&none);
  nic_detector_peer_detect(det());
  EXPECT_EQ(nic_detector_get_peer_length(det()), 0);
  node_put(a);
  node_put(b);
  node_put(c);
}

TEST_F(detector_fixture, PeerBehindDownLocalNicIsNotTested) {
  devcluster::server live;
  ASSERT_EQ(live.start("127.0.0.1", 0, false), 0);
  env.set_local_nics({{"127.0.0.1", NIC_TYPE_TCP, NIC_LINK_LAYER_ETHERNET, NIC_STATE_UP}});
  struct nic_addr local = nic_of({"127.0.0.1"});
  // The state is set in the local node's pool, which is where the detector has to look before it
  // tests a peer through this NIC.
  node_conn_pool_set_nic_local_state(env.local->conn_pool, &local, NIC_STATE_DOWN);
  struct node* a = env.make_node(7, NODE_TYPE_MDS, live.port(), {{"127.0.0.1"}});
  struct nic_addr peer = nic_of({"127.0.0.1"});
  nic_detect_peer_entry_add(det(), a->conn_pool, &local, &peer, true);
  nic_detector_peer_detect(det());
  EXPECT_EQ(nic_detector_get_peer_length(det()), 1);
  // The server would have answered, so zero accepted connections shows that the test was skipped
  // and did not merely fail.
  EXPECT_EQ(live.accepted(), 0u);
  // Nothing but the local state changes between the two passes, so it alone explains why the entry
  // now clears.
  node_conn_pool_set_nic_local_state(env.local->conn_pool, &local, NIC_STATE_UP);
  nic_detector_peer_detect(det());
  EXPECT_EQ(nic_detector_get_peer_length(det()), 0);
  node_put(a);
}

TEST_F(detector_fixture, LocalNicThatBindsIsMarkedUp) {
  struct nic_addr good = nic_of({"127.0.0.1"});
  struct nic_addr gone = nic_of({"192.0.2.77"});  // on no interface of this host
  good.lstate = gone.lstate = NIC_STATE_DOWN;
  // The detector later writes the new state into this same struct, so it must outlive its entry.
  EXPECT_EQ(nic_detect_local_entry_add(det(), &good), 0);
  EXPECT_EQ(nic_detect_local_entry_add(det(), &good), -1);
  EXPECT_EQ(nic_detect_local_entry_add(det(), &gone), 0);
  nic_detector_local_detect(det());
  EXPECT_EQ(good.lstate, NIC_STATE_UP);
  EXPECT_EQ(gone.lstate, NIC_STATE_DOWN);
  // The address that could not be bound stays listed for the next pass, which the second call
  // below confirms.
  EXPECT_EQ(nic_detector_get_local_length(det()), 1);
  EXPECT_EQ(klog_count("local nic: 127.0.0.1 nic_type: "), 1);
  nic_detector_local_detect(det());
  EXPECT_EQ(nic_detector_get_local_length(det()), 1);
}

TEST_F(detector_fixture, StopEndsSleepAtOnceAndFreesEntries) {
  qelt_test::virtual_clock clock;  // no time passes: only the stop request ends the sleep
  struct node* n = env.make_node(7, NODE_TYPE_MDS, 1, {{"127.0.0.1"}});
  struct nic_addr peer = nic_of({"127.0.0.1"});
  struct nic_addr local = nic_of({"192.0.2.77"});
  nic_detect_peer_entry_add(det(), n->conn_pool, nullptr, &peer, false);
  nic_detect_local_entry_add(det(), &local);
  // Read with both entries listed. The drop of exactly one at the end shows that the two entries
  // together held a single node reference.
  s64 with_entry = refs();
  ASSERT_TRUE(os_thread_start(&det()->thread));
  // Gives the started thread time to reach its sleep, so that the stop request has a sleep to end.
  kclock_settle();
  os_thread_self_terminate(&det()->thread);
  // The 5000 ms are an upper bound that turns a missed wake-up into a failure instead of a hang.
  EXPECT_TRUE(os_thread_timed_join(&det()->thread, 5000));
  det()->thread.task = nullptr;
  EXPECT_EQ(nic_detector_get_peer_length(det()), 0);
  EXPECT_EQ(nic_detector_get_local_length(det()), 0);
  EXPECT_EQ(refs(), with_entry - 1);
  EXPECT_EQ(klog_count("nic detector exit"), 1);
  EXPECT_STREQ(det()->thread.name, "qelt_nic_detect");
  node_put(n);
}

}  // namespace

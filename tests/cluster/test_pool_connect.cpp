// Making one connection: the connect-time messages byte for byte, binding rules by node type,
// a local NIC whose bind fails, the detector's two probes, and a failed peer NIC closing idle
// sockets over it in other pools.
#include <gtest/gtest.h>

#include "devcluster/dc_server.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "source/common/net/sock/sock.h"
#include "tests/support/dc_test_client.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/pool_env.h"
#include "tests/support/zeroed_app.h"

using qelt_test::counts_of;
using qelt_test::nic_of;
using qelt_test::pool_env;

namespace {

// Not an address of this host: binding to it fails.
constexpr const char* kForeign = "10.255.255.1";

// Uses a bare listener that keeps the raw bytes, so the layout on the wire is compared and not a
// parsed form of it.
TEST(PoolConnect, EveryNewConnectionStartsWithChannelDirectAndPeerInfo) {
  qelt_test::dc_listener listener;
  pool_env env;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, listener.port, {{"127.0.0.1"}});
  kuid_t saved = current->fsuid;
  // Gives the headers a known user id: 1234 is 0x04d2, seen as d2 04 in both messages. The old id
  // is put back before the first assertion that could leave the test.
  current->fsuid = make_kuid(&init_user_ns, 1234);
  struct qelt_sock* s = node_conn_pool_acquire_sock(n->conn_pool);
  current->fsuid = saved;
  ASSERT_NE(s, nullptr);
  // 4001 with u32 0, then 4011 with node type 3 and the local node's id 42; flagsA 0, uid 1234.
  const unsigned char expect[] = {
      0x2c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'q',  'e',  'l',  't',  '4',  '0',  '4',  0x00,
      0xa1, 0x0f, 0x00, 0x00, 0xd2, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'q',  'e',  'l',  't',  '4',  '0',  '4',  0x00,
      0xab, 0x0f, 0x00, 0x00, 0xd2, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00,
  };
  // The two messages take 44 and 48 bytes (0x2c and 0x30 in their first fields), 92 together.
  // Asking for 93 makes a stray extra byte show up as a wrong size.
  std::vector<char> got = listener.read_bytes(sizeof(expect) + 1, 300);
  ASSERT_EQ(got.size(), sizeof(expect));  // nothing more before the caller's first request
  EXPECT_EQ(memcmp(got.data(), expect, sizeof(expect)), 0);
  node_conn_pool_invalidate_sock(n->conn_pool, s);
  node_put(n);
}

// The one local NIC has an address that this host lacks, so a connection that binds to it must
// fail and one that does not bind still works. The member za stands before env because env is
// built from it.
struct PoolConnectMulti : ::testing::Test {
  devcluster::server srv;
  qelt_test::zeroed_app za;
  pool_env env{za.a};
  void SetUp() override {
    klog_capture_start();
    ASSERT_EQ(srv.start("127.0.0.1", 0, false), 0);
    env.cfg.enable_multi_channel = true;
    env.set_local_nics({{kForeign, NIC_TYPE_TCP, NIC_LINK_LAYER_ROCE}});
  }
  // Returns the local node's own record and not a copy, so state changes made by a connect can be
  // seen through it.
  struct nic_addr* live_local() {
    return (struct nic_addr*)env.local->conn_pool->nics.head->data;
  }
};

TEST_F(PoolConnectMulti, FailedBindToAStorageServerMarksTheLocalNicDownOnce) {
  struct node* n = env.make_node(7, NODE_TYPE_OSD, srv.port(), {{"127.0.0.1", NIC_TYPE_TCP, NIC_LINK_LAYER_ROCE}});
  struct nic_addr peer = nic_of({"127.0.0.1", NIC_TYPE_TCP, NIC_LINK_LAYER_ROCE});
  klog_capture_clear();
  // Calls the connect step directly with a chosen pair of NICs, so the pool's route choice and
  // fallback play no part.
  EXPECT_EQ(node_conn_pool_acquire_sock_connect(n->conn_pool, live_local(), &peer, true), nullptr);
  EXPECT_EQ(live_local()->lstate, NIC_STATE_DOWN);
  EXPECT_EQ(nic_detector_get_local_length(env.detector), 1);
  EXPECT_EQ(nic_detector_get_peer_length(env.detector), 0);  // the peer is not blamed
  EXPECT_EQ(klog_count("succ to add local nic 10.255.255.1 to detect list"), 1);
  // A local NIC that is down is not tried again.
  EXPECT_EQ(node_conn_pool_acquire_sock_connect(n->conn_pool, live_local(), &peer, true), nullptr);
  // The text is cut before the address so that an entry for any local NIC would count; it stays at
  // 1, so the second call added none.
  EXPECT_EQ(klog_count("succ to add local nic"), 1);
  // The bind comes before the connect, so the server never sees either attempt.
  EXPECT_EQ(srv.accepted(), 0u);
  node_put(n);
}

// Has the same unusable local NIC as the failed bind test, but another node type. The acquire can
// succeed only because the bind is left out.
TEST_F(PoolConnectMulti, ManagementServerConnectionsAreNeverBound) {
  struct node* n = env.make_node(7, NODE_TYPE_MGR, srv.port(), {{"127.0.0.1", NIC_TYPE_TCP, NIC_LINK_LAYER_ROCE}});
  struct qelt_sock* s = node_conn_pool_acquire_sock(n->conn_pool);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->local_nic.addr[0], 10);  // chosen as the local NIC, but not bound to it
  EXPECT_EQ(live_local()->lstate, NIC_STATE_UP);
  node_conn_pool_release_sock(n->conn_pool, s);
  node_put(n);
}

// The connect probe answers 0 or -1. The bind probe tells its failures apart: 1 for an address
// that cannot be bound and 2 for a NIC type it does not handle.
TEST(PoolProbes, ConnectTestAndBindTest) {
  devcluster::server srv;
  ASSERT_EQ(srv.start("127.0.0.1", 0, false), 0);
  pool_env env;
  struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct nic_addr peer = nic_of({"127.0.0.1"});
  EXPECT_EQ(node_conn_pool_check_sock_connect(n->conn_pool, nullptr, &peer), 0);
  // Waits for the close as well as the accept, so a late message could not slip in after the check
  // that there were none.
  ASSERT_TRUE(qelt_test::wait_until([&] { return srv.accepted() == 1 && srv.open_connections() == 0; }));
  EXPECT_TRUE(srv.connections()[0].ops.empty());  // a probe carries no messages
  // The type 7 is not one the probe can connect over, so it fails although the address has a
  // listener.
  struct nic_addr odd = nic_of({"127.0.0.1", 7});
  EXPECT_EQ(node_conn_pool_check_sock_connect(n->conn_pool, nullptr, &odd), -1);
  srv.set_refuse(true);
  EXPECT_EQ(node_conn_pool_check_sock_connect(n->conn_pool, nullptr, &peer), -1);

  struct nic_addr here = nic_of({"127.0.0.1"});
  struct nic_addr foreign = nic_of({kForeign});
  struct nic_addr rdma = nic_of({"127.0.0.1", NIC_TYPE_RDMA});
  EXPECT_EQ(node_conn_pool_check_local_nic_state(&here), 0);
  EXPECT_EQ(node_conn_pool_check_local_nic_state(&foreign), 1);
  EXPECT_EQ(node_conn_pool_check_local_nic_state(&odd), 2);
  // Only failure is required for RDMA; which code it gives is left open.
  EXPECT_NE(node_conn_pool_check_local_nic_state(&rdma), 0);
  node_put(n);
}

// Both nodes have the same peer address on different ports. The failure at one port closes the
// idle socket to the other, so the match is made on the NIC and not on the port.
TEST(PoolConnect, FailedPeerNicClosesIdleSocketsOverItInOtherPools) {
  devcluster::server srv;
  ASSERT_EQ(srv.start("127.0.0.1", 0, false), 0);
  devcluster::server dead;
  ASSERT_EQ(dead.start("127.0.0.1", 0, false), 0);
  // Starting and stopping a server yields a port that was just free and now has no listener. It is
  // read before the stop.
  u16 dead_port = dead.port();
  dead.stop();
  pool_env env;
  struct node* alive = env.make_node(7, NODE_TYPE_OSD, srv.port(), {{"127.0.0.1"}});
  struct node* failing = env.make_node(8, NODE_TYPE_MDS, dead_port, {{"127.0.0.1"}});
  struct qelt_sock* s = node_conn_pool_acquire_sock(alive->conn_pool);
  ASSERT_NE(s, nullptr);
  // The socket has to be idle, since one still held would not be closed from another pool.
  node_conn_pool_release_sock(alive->conn_pool, s);
  EXPECT_EQ(node_conn_pool_acquire_sock(failing->conn_pool), nullptr);
  // The closes in other pools run on the workqueue, so the count is read after it has drained.
  env.drain_xq();
  EXPECT_EQ(counts_of(alive->conn_pool).open, 0u);
  node_put(alive);
  node_put(failing);
}

}  // namespace

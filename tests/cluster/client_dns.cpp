// A cluster named by DNS: dnsmasq in a network namespace resolves the name to the first
// management address; the client's UDP server runs alone to learn every management address
// from the master, then stops, and the start goes on with the full list. Without an answer to
// that request the start ends in state 5. Root only (skipped otherwise).
#include <gtest/gtest.h>

#include <string>

#include "devcluster/mgr_desc.h"
#include "devcluster/mgr_role.h"
#include "kernel/fs.h"
#include "kernel/host/klog.h"
#include "kernel/host/path_redirect.h"
#include "kernel/printk.h"
#include "source/app/client.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/os/log.h"
#include "tests/cluster/free_port.h"
#include "tests/support/client_env.h"
#include "tests/support/client_netns.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"

namespace {

struct ClientDns : ::testing::Test {
  qelt_test::klog_capture_scope quiet;
  qelt_test::client_netns net;
  u16 port = 0;

  void SetUp() override {
    qelt_trace_level = 3;
    const std::string why = net.setup("127.0.0.1 mgr.cluster.test\n");
    if (!why.empty()) GTEST_SKIP() << why;
    kfs_set_path_redirect("/etc/resolv.conf", net.resolv_conf().c_str());
  }
  void TearDown() override { kfs_set_path_redirect("/etc/resolv.conf", nullptr); }

  std::vector<std::string> lines() {
    const std::string p = std::to_string(port);
    return {"cluster_addr =", "cluster_server = mgr.cluster.test", "conn_mgr_port = " + p, "conn_mgr_port_udp = " + p};
  }
};

TEST_F(ClientDns, StartsThroughTheManagementAddressList) {
  devcluster::mgr_cluster cluster;
  port = qelt_test::start_mgr_cluster_on_free_port(cluster, [](u16 port_no) {
    const std::string p = std::to_string(port_no);
    return "mgr 1 127.0.0.1 " + p + " master\nmgr 2 127.0.0.2 " + p + "\n";
  });
  ASSERT_NE(port, 0) << "no free port for the management servers";
  qelt_test::client_env env(lines());
  ASSERT_EQ(env.start(), 0);
  EXPECT_TRUE(klog_contains("client support dns: mgr.cluster.test, resolver ip: 127.0.0.1"));
  EXPECT_TRUE(klog_contains("got mgr all: yes"));
  EXPECT_STREQ(env.app->cluster_addr, "127.0.0.1,127.0.0.2");
  EXPECT_FALSE(env.app->conn.cluster_is_ipv6);
  EXPECT_TRUE(qelt_test::wait_until([&] {
    struct node* m = node_host_lib_ref_mgr_master(env.app->conn.mgr_nodes);
    if (m) node_put(m);
    return m != nullptr;
  }));
  env.stop();
  EXPECT_EQ(atomic64_read(&env.app->conn.all_nodes_references), 0);
}

TEST_F(ClientDns, NoAnswerToTheAddressListEndsInState5) {
  qelt_test::virtual_clock clock;
  qelt_test::client_env env(lines());
  EXPECT_EQ(env.start_on_virtual_clock(100, 60000), 5);
  EXPECT_TRUE(klog_contains("failed to send get all mgr ip msg to mgr server"));
  EXPECT_TRUE(klog_contains("failed to get all mgr ip for client"));
  env.stop_on_virtual_clock();
  EXPECT_EQ(atomic64_read(&env.app->conn.all_nodes_references), 0);
}

}  // namespace

// Registration with every metadata server by acknowledged heartbeats through the mount's UDP
// server: servers that ack at once, only the retry, or never; only pending servers are resent.
#include <set>

#include "kernel/host/klog.h"
#include "source/module/mds_reg.h"
#include "tests/cluster/mds_fixture.h"

namespace {

struct reg_fixture : qelt_test::mds_cluster {
  void SetUp() override { ASSERT_TRUE(env.start_udp()); }
  // Long enough for an ack to come back on a loaded machine; an ack ends the wait at once.
  int reg(u32 tries) { return __core_sync_register_node_to_mds_with_ack(env.app(), nullptr, 1000, tries); }
};

TEST_F(reg_fixture, OneAcksAtOnceOneOnlyTheRetry) {
  auto& a = add_mds(7);
  auto& b = add_mds(9);
  b.role->set_hb_ack(devcluster::mds_role::hb_ack::on_retry);
  EXPECT_EQ(reg(2), 0);
  EXPECT_EQ(klog_count("after retry succ to send hb msg to mds"), 1);
  EXPECT_EQ(klog_count("send hb msg timeout=1000ms, will retry"), 1);
  ASSERT_EQ(a.role->hb_ids().size(), 1u);  // acknowledged: not sent again
  ASSERT_EQ(b.role->hb_ids().size(), 2u);
  EXPECT_EQ(a.role->hb_ids()[0], "1-client-dgramLis-7");
  EXPECT_EQ(b.role->hb_ids()[0], "1-client-dgramLis-9");
  EXPECT_EQ(b.role->hb_ids()[1], "1-client-dgramLis-9");
  // The next registration takes the next number.
  b.role->set_hb_ack(devcluster::mds_role::hb_ack::always);
  EXPECT_EQ(reg(1), 0);
  EXPECT_EQ(a.role->hb_ids().back(), "2-client-dgramLis-7");
}

TEST_F(reg_fixture, AllAckAtOnce) {
  add_mds(7);
  add_mds(9);
  EXPECT_EQ(reg(2), 0);
  EXPECT_EQ(klog_count("qelt: info (func:__core_sync_register_node_to_mds_with_ack line:"), 1);
  EXPECT_EQ(klog_count("): succ to send hb msg to mds"), 1);
}

TEST_F(reg_fixture, NoneAckingFailsAfterTheTries) {
  auto& a = add_mds(7);
  a.role->set_hb_ack(devcluster::mds_role::hb_ack::never);
  EXPECT_EQ(reg(2), 1);
  EXPECT_EQ(a.role->hb_ids().size(), 2u);
  EXPECT_EQ(klog_count("send hb msg timeout=1000ms, will exit"), 1);
  EXPECT_EQ(reg(0), 1);
  EXPECT_EQ(a.role->hb_ids().size(), 2u);
}

TEST_F(reg_fixture, NoServerSucceedsAtOnce) {
  EXPECT_EQ(reg(2), 0);
  EXPECT_EQ(klog_count("succ to send hb msg to mds"), 1);
}

TEST_F(reg_fixture, StopRequestEndsTries) {
  auto& a = add_mds(7);
  a.role->set_hb_ack(devcluster::mds_role::hb_ack::never);
  struct os_thread t;
  os_thread_init(&t, "qelt_main_mgr", nullptr);
  os_thread_self_terminate(&t);
  EXPECT_EQ(__core_sync_register_node_to_mds_with_ack(env.app(), &t, 1000, 2), 1);
  EXPECT_TRUE(a.role->hb_ids().empty());
}

TEST_F(reg_fixture, OnlyTheFirst1024ServersAreAddressed) {
  auto& s = add_mds(1);
  std::vector<struct node*> more;
  for (u32 id = 2; id <= 1030; id++) {
    struct node* n = env.pool.make_node(id, NODE_TYPE_MDS, s.srv.port(), {{"127.0.0.1"}});
    n->udp_port = s.srv.port();  // every record reaches the one server
    more.push_back(n);
  }
  // Datagrams can be lost in such a burst; the tries resend only what is still pending.
  EXPECT_EQ(__core_sync_register_node_to_mds_with_ack(env.app(), nullptr, 2000, 20), 0);
  const std::vector<std::string> sent = s.role->hb_ids();
  std::set<std::string> ids(sent.begin(), sent.end());
  EXPECT_EQ(ids.size(), 1024u);
  EXPECT_EQ(ids.count("1-client-dgramLis-1024"), 1u);
  EXPECT_EQ(ids.count("1-client-dgramLis-1025"), 0u);
  for (struct node* n : more) node_put(n);
}

}  // namespace

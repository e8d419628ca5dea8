// Several devcluster management servers on their own loopback addresses, one master, against
// the client's UDP server and fetches: heartbeat requests answered and filling the management
// store, the address list learned, a non-master refusing, registration ids shared between the
// servers, pushes acknowledged; and the description file's refusals.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "devcluster/mgr_desc.h"
#include "devcluster/mgr_role.h"
#include "kernel/byteorder.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/map_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/nodelib_fetch.h"
#include "source/module/udp_handlers.h"
#include "tests/cluster/free_port.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/udp_env.h"

using devcluster::mgr_desc;

namespace {

// Runs each bad text through the parser and looks for a fragment of the expected error. Where the
// fragment starts with "line N:", it also pins the line that is blamed. The valid texts at the end
// show that the parser doesn't simply refuse everything.
TEST(MgrDesc, RefusesMalformedAndInconsistentDescriptions) {
  const std::string good = "mgr 1 127.0.0.1 8008 master\n";
  struct bad {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "no mgr described"},
      {"mgr 1 127.0.0.1 8008\n", "exactly one mgr must be master"},
      {good + "mgr 2 127.0.0.2 8008 master\n", "exactly one mgr must be master"},
      {good + "mgr 1 127.0.0.2 8008\n", "line 2: duplicate mgr id 1"},
      {good + "mds 1 host.example 8005\n", "line 2: expected: mds ID ADDR PORT"},
      {good + "oss 3 127.0.0.1 65536\n", "line 2: expected: oss ID ADDR PORT"},
      {good + "target 101 3\n", "target 101 names unknown oss"},
      {good + "oss 3 127.0.0.1 8003\ntarget 101 3 zone\n", "line 3: bad target option: zone"},
      {good + "oss 3 127.0.0.1 8003\ntarget 101 3 state 4 0\n", "line 3: bad target option: state"},
      {good + "oss 3 127.0.0.1 8003\ntarget 101 3\nmirror 1 101 101\n", "group 1 needs two different known targets"},
      {good + "mds 1 127.0.0.1 8005\nroot group 1\n", "root names an unknown owner"},
      {good + "root tree 1\n", "line 2: expected: root group GID | root node MDS_ID"},
      {good + "tiering 1 E0 relative 1 2\n", "line 2: expected: tiering"},
      {good + "capacity 10 11\n", "line 2: expected: capacity TOTAL FREE"},
      {good + "busy_poll_us 1001\n", "line 2: expected: busy_poll_us US (0 to 1000)"},
      {good + "frobnicate\n", "line 2: unknown statement: frobnicate"},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.text);
    mgr_desc d;
    std::string err;
    // The description and error string are new for each case, so a message left by an earlier case
    // can't satisfy the search.
    EXPECT_FALSE(devcluster::mgr_desc_parse_text(c.text, &d, &err));
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
  mgr_desc d;
  std::string err;
  // Checked before anything is parsed into d: polling is off unless a description asks for it.
  EXPECT_EQ(d.busy_poll_us, 0u);
  // A whole-line comment, an empty line and a comment after a statement all pass. qos_share passes
  // too, although frobnicate above is refused: statements of other roles are known here, not
  // errors.
  EXPECT_TRUE(devcluster::mgr_desc_parse_text(good + "# a comment\n\nqos_share 1001 50  # another role's\n", &d, &err))
      << err;
  EXPECT_TRUE(devcluster::mgr_desc_parse_text(good + "busy_poll_us 200\n", &d, &err)) << err;
  EXPECT_EQ(d.busy_poll_us, 200u);
}

// Members are destroyed in reverse order, so the client environment goes before the servers it
// talks to, and the log capture lasts until both are gone.
struct MgrCluster : ::testing::Test {
  qelt_test::klog_capture_scope quiet;
  u16 port = 0;
  devcluster::mgr_cluster cluster;
  qelt_test::udp_env env{"127.0.0.1,127.0.0.2"};

  void SetUp() override {
    // Both servers share one port and differ only by address, so the description can't be written
    // down in advance. The callback builds it from the port number it is handed.
    port = qelt_test::start_mgr_cluster_on_free_port(cluster, [](u16 port_no) {
      const std::string p = std::to_string(port_no);
      return "mgr 1 127.0.0.1 " + p + " master\nmgr 2 127.0.0.2 " + p +
             "\nmds 1 127.0.0.1 8005\nmds 2 127.0.0.1 8015\nmeta_mirror 1 1 2\nroot group 1\n";
    });
    ASSERT_NE(port, 0) << "no free port for the management servers";
    // The port is known only now. It has to be in the configuration before init and start bring
    // the client up.
    env.pe.cfg.conn_mgr_port_udp = port;
    ASSERT_TRUE(env.init());
    env.start();
  }

  // Gives a referenced node, or null while that server is unknown. The caller must put what it
  // gets.
  struct node* mgr_node(u32 id) {
    return node_host_lib_ref_node(env.pe.cc.mgr_nodes, id);
  }

  // Registers a client record with the master over TCP; its numeric id, 0 on failure.
  u32 register_client(struct node* master, const char* str_id, u16 udp_port) {
    struct plist nics;
    plist_init(&nics);
    struct nic_addr nic = qelt_test::nic_of({"127.0.0.1"});
    // The list holds a pointer to the local nic, not an allocation. nic must therefore outlive the
    // exchange, and plist_uninit is all the cleanup needed.
    plist_add_tail(&nics, &nic);
    struct register_node_msg req = {};
    register_node_msg_init(&req);
    req.str_id = node_msg_text(str_id);
    req.nics.nics = &nics;
    req.node_type = NODE_TYPE_CLIENT;
    req.version_code = QELT_CLIENT_VERSION_CODE;
    req.version_text = node_msg_text("6.13.1.0.981rovo");
    req.udp_port = udp_port;
    req.mnt_path = node_msg_text("/");
    req.mnt_time = node_msg_text("now");
    struct msglib_args args = {};
    args.node_ref = master;
    args.req = &req.base;
    args.expected_op = QELT_OP_REGISTER_NODE_RESP;
    args.max_retries = 3;
    args.state = 0x28;
    u32 id = 0;
    if (msglib_reqresp_with_args(&env.app()->conn, &args) == 0) {
      // The id is copied out before the reply is freed. A failed exchange skips this and leaves
      // the 0 that callers read as refused.
      id = container_of(args.resp, struct register_node_resp_msg, base)->num_id;
      msglib_free_resp(&env.app()->conn, &args);
    }
    plist_uninit(&nics);
    return id;
  }
};

}  // namespace

TEST_F(MgrCluster, HeartbeatRequestsFillTheManagementStoreWithItsMaster) {
  struct hb_req_msg_ex req;
  hb_req_msg_ex_init(&req);
  std::vector<char> bytes = qelt_test::encode_msg(&req.base);
  for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
    struct host_addr addr;
    ASSERT_TRUE(sock_lib_get_host_by_name(ip, &addr));
    // Sent through the client's own UDP server, so the answers come back to its handlers, which
    // add the nodes. The port goes in network byte order.
    EXPECT_GT(udp_server_send_to_ip(&env.server, &addr, htons(port), bytes.data(), bytes.size()), 0);
  }
  // Answers arrive on another thread, hence the polling. Each round drops the references it took,
  // even when only one of the two nodes is there yet.
  ASSERT_TRUE(qelt_test::wait_until([&] {
    struct node* a = mgr_node(1);
    struct node* b = mgr_node(2);
    bool both = a && b;
    if (a) node_put(a);
    if (b) node_put(b);
    return both;
  }));
  struct node* master = node_host_lib_ref_mgr_master(env.pe.cc.mgr_nodes);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->num_id, 1u);
  struct node* other = mgr_node(2);
  EXPECT_FALSE(other->is_master.load());

  // The master answers fetches; the other management server refuses them.
  struct plist nodes;
  plist_init(&nodes);
  u32 owner = 0;
  bool mirrored = false;
  // The description says "root group 1", so owner is the metadata mirror group 1 and mirrored is
  // true, rather than owner being a server id.
  EXPECT_TRUE(client_nodelib_fetch_nodes(&env.app()->conn, master, NODE_TYPE_MDS, &nodes, &owner, &mirrored));
  EXPECT_EQ(nodes.count, 2u);
  EXPECT_EQ(owner, 1u);
  EXPECT_TRUE(mirrored);
  // The fetched nodes carry references that plist_uninit doesn't drop, so they are put first. The
  // list is then initialised again for the refused fetch.
  node_host_lib_put_all_nodes(&nodes);
  plist_uninit(&nodes);
  plist_init(&nodes);
  EXPECT_FALSE(client_nodelib_fetch_nodes(&env.app()->conn, other, NODE_TYPE_MDS, &nodes, nullptr, nullptr));
  EXPECT_EQ(nodes.count, 0u);
  EXPECT_GE(klog_count("req mgr is not master"), 1);
  node_put(other);
  node_put(master);
}

TEST_F(MgrCluster, TheAddressListIsLearnedFromTheServers) {
  // Starts from the second address alone, so the first one in the result can only have come from a
  // server's answer.
  env.set_cluster_addr("127.0.0.2");
  EXPECT_TRUE(get_all_mgr_ips(env.app(), &env.server, true));
  down_read(&env.app()->cluster_addr_lock);
  EXPECT_STREQ(env.app()->cluster_addr, "127.0.0.1,127.0.0.2");
  up_read(&env.app()->cluster_addr_lock);
}

TEST_F(MgrCluster, RegistrationIdsAreSharedAndPushesAreAcknowledged) {
  // Nodes are made by hand here, without heartbeats, so the test decides which server each request
  // goes to.
  struct node* m1 = env.pe.make_node(1, NODE_TYPE_MGR, port, {{"127.0.0.1"}});
  struct node* m2 = env.pe.make_node(2, NODE_TYPE_MGR, port, {{"127.0.0.2"}});
  // Stands in for the client's UDP side. Its port is the one registered below, which is where the
  // pushes will arrive.
  qelt_test::udp_peer fake("127.0.0.1");
  ASSERT_TRUE(fake.ok());
  const u32 id = register_client(m1, "client-a", fake.port);
  EXPECT_EQ(id, 1001u);
  EXPECT_EQ(register_client(m1, "client-a", fake.port), id) << "a known client keeps its id";
  EXPECT_EQ(register_client(m2, "client-b", fake.port), 0u) << "only the master registers";

  // Role 0 is server 1 and role 1 is server 2. The old master steps down first, so there are never
  // two at once.
  cluster.role(0).set_master(false);
  cluster.role(1).set_master(true);
  u32 count = 0;
  EXPECT_TRUE(client_nodelib_fetch_client_nodes_number(&env.app()->conn, m2, &count));
  EXPECT_EQ(count, 1u) << "the new master sees the client the old one registered";

  // The fake client answers each push with an ack of its id.
  std::thread acker([&] {
    // Only one datagram is read, so the push that wants an ack must be the first one sent. A short
    // or empty result ends the thread, and the join below still returns.
    std::vector<char> got = fake.recv();
    if (got.size() < 40) return;
    struct msg* m = msg_factory_create_from_buf(nullptr, got.data(), got.size());
    if (m->op_code == QELT_OP_REFRESH_OSD_STATS) {
      struct refresh_osd_stat_msg_ex* r = container_of(m, struct refresh_osd_stat_msg_ex, base);
      // The id is a pointer with a length, so it is copied into a string to get the terminated
      // text that the ack takes.
      std::string ack(r->ack_id.str, r->ack_id.len);
      struct ack_msg_ex a;
      ack_msg_ex_init(&a, ack.c_str());
      fake.send(qelt_test::encode_msg(&a.base), fake.from_port, fake.from_ip.c_str());
    }
    msg_factory_free(m);
  });
  EXPECT_EQ(cluster.role(1).command("push refresh_osd_stats"), 1);
  EXPECT_EQ(cluster.role(1).command("push refresh_nics 2"), 1) << "sent, no ack wanted";
  // The description has no oss, target or storage mirror group, and this push and the next are
  // both answered with -1.
  EXPECT_EQ(cluster.role(1).command("push map_osds 3"), -1);
  EXPECT_EQ(cluster.role(1).command("push mirror 3 1 101 201"), -1);
  EXPECT_EQ(cluster.role(1).command("master off"), 0);
  EXPECT_FALSE(cluster.role(1).is_master());
  // The thread uses fake by reference, so it must finish before fake is destroyed. A std::thread
  // still joinable at its destruction would end the program.
  acker.join();
  node_put(m1);
  node_put(m2);
}

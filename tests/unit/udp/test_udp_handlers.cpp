// Handlers of server datagrams through the running UDP server: heartbeats filling the node
// stores, the root owner, node removals, acks, the management address list and its request.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/byteorder.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/mgr_ip_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/module/lock_grant.h"
#include "source/module/map_change_handlers.h"
#include "source/module/sla_query.h"
#include "source/module/udp_handlers.h"
#include "source/os/log.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/udp_env.h"

using namespace qelt_test;

namespace {

struct hb_fields {
  u32 type;
  u32 num_id;
  const char* ip;  // its one NIC
  bool master = false;
  u32 root_owner = 0;
  bool root_is_group = false;
  const char* ack_id = "";
  u32 version_code = 7;
  const char* str_id = nullptr;  // "node<num_id>" when none
};

// The message only refers to the list, the feature set and the texts built here, so all of them
// have to stay alive until it has been encoded.
std::vector<char> hb_bytes(const hb_fields& s) {
  struct plist nics;
  plist_init(&nics);
  struct nic_addr nic = nic_of({s.ip});
  plist_add_tail(&nics, &nic);
  struct bit_stor features;
  bit_stor_init(&features);
  // The set is sized before a bit is set. Bit 0 is the one that the management heartbeat test
  // looks for in the stored node.
  bit_stor_set_size(&features, 8);
  bit_stor_set_bit(&features, 0, true);
  struct hb_msg_ex m = {};
  hb_msg_ex_init(&m, 0x8);
  // Kept in a named string because the message is given a pointer to its characters. Without an
  // explicit text, number 7 becomes "node7".
  std::string id = s.str_id ? s.str_id : "node" + std::to_string(s.num_id);
  m.str_id = node_msg_text(id.c_str());
  m.node_type = s.type;
  m.version_code = s.version_code;
  m.version_text = node_msg_text("v1");
  m.num_id = s.num_id;
  m.root_owner = s.root_owner;
  m.root_is_group = s.root_is_group;
  m.is_master = s.master;
  m.udp_port = 9001;
  m.tcp_port = 9000;
  m.ack_id = node_msg_text(s.ack_id);
  m.features.set = &features;
  m.nics.nics = &nics;
  // Encoding comes before the two releases below, since it still reads the features and the NIC
  // list.
  std::vector<char> out = encode_msg(&m.base);
  bit_stor_uninit(&features);
  plist_uninit(&nics);
  return out;
}

// The next datagram at the peer decoded as op, or null.
struct msg* next_reply(const udp_peer& p, u16 op, std::vector<char>* keep) {
  *keep = p.recv();
  // An empty result means that nothing arrived in time.
  if (keep->empty()) return nullptr;
  struct msg* m = msg_factory_create_from_buf(nullptr, keep->data(), keep->size());
  // A datagram of another type is consumed and reported as null, not put back. On success the
  // caller owns the message and frees it, and keep holds the received bytes for as long as the
  // message is in use.
  if (m->op_code != op) {
    msg_factory_free(m);
    return nullptr;
  }
  return m;
}

std::string ack_of(const udp_peer& p) {
  std::vector<char> keep;
  struct msg* m = next_reply(p, QELT_OP_ACK, &keep);
  // The placeholder makes a missing ack show up as a readable mismatch in the caller's comparison.
  if (!m) return "<none>";
  struct ack_msg_ex* a = container_of(m, struct ack_msg_ex, base);
  // The id is copied out by its length before the message is freed.
  std::string id(a->ack_id.str, a->ack_id.len);
  msg_factory_free(m);
  return id;
}

// A heartbeat request from the management address; its answer shows that everything sent
// before it has been handled.
void sync_with(udp_env& env, const udp_peer& mgr) {
  struct hb_req_msg_ex req;
  hb_req_msg_ex_init(&req);
  mgr.send(encode_msg(&req.base), env.port());
  std::vector<char> keep;
  struct msg* m = next_reply(mgr, QELT_OP_HB, &keep);
  // A fatal assertion in a helper ends only the helper. The calling test runs on after a missing
  // answer, with the failure recorded.
  ASSERT_NE(m, nullptr);
  msg_factory_free(m);
}

// Returns null for an unknown id. A node that is found comes with a reference that the caller
// gives back with node_put.
struct node* ref(struct node_host_lib* store, u32 id) {
  return node_host_lib_ref_node(store, id);
}

// Members are destroyed in reverse order, so the log capture, declared first, is still in place
// while the peer and the server environment go away.
class UdpHandlers : public ::testing::Test {
 protected:
  klog_capture_scope quiet;
  udp_env env;
  udp_peer mgr{"127.0.0.1"};
  void SetUp() override {
    // The server starts only after a successful init. A failed assertion in SetUp keeps the test
    // body from running.
    ASSERT_TRUE(env.init());
    env.start();
    ASSERT_TRUE(mgr.ok());
  }
};

}  // namespace

TEST_F(UdpHandlers, ManagementHeartbeatWithMasterFlagFillsTheStoreAndMakesItMaster) {
  mgr.send(hb_bytes({NODE_TYPE_MGR, 1, "127.0.0.1", true, 0, false, "m1"}), env.port());
  // The store is read right after the ack arrives, with no further waiting. This relies on the
  // handler updating the store before it answers.
  EXPECT_EQ(ack_of(mgr), "m1");
  struct node* master = node_host_lib_ref_mgr_master(env.pe.cc.mgr_nodes);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->num_id, 1u);
  EXPECT_EQ(master->type, NODE_TYPE_MGR);
  EXPECT_EQ(master->version_code, 7u);
  EXPECT_STREQ(master->version_str, "v1");
  EXPECT_EQ(node_get_udp_port(master), 9001);
  EXPECT_TRUE(bit_stor_get_bit(&master->features, 0));
  // The lookup of the master took a reference, which is given back once the checks are done.
  node_put(master);
  EXPECT_EQ(klog_count("new node: qelt-mgr node1 id: 1 "), 1);
}

TEST_F(UdpHandlers, NodeIdsFromHeartbeatsAreLoggedEscaped) {
  hb_fields f{NODE_TYPE_MGR, 2, "127.0.0.1", true, 0, false, "m2"};
  // The id contains a line break followed by text shaped like a log line of its own. Written out
  // raw, it would look like a separate message.
  f.str_id = "m\nqelt: error (func:x line:1 comm:y pid:1): forged\r";
  mgr.send(hb_bytes(f), env.port());
  EXPECT_EQ(ack_of(mgr), "m2");
  // Escaping writes a control byte as \x and two hex digits, so the line feed becomes \x0a and the
  // carriage return \x0d. The raw form must not appear at all, and each of the two log lines is
  // expected once in escaped form.
  EXPECT_EQ(klog_count("m\n"), 0);
  EXPECT_EQ(klog_count("new node: qelt-mgr m\\x0aqelt: error (func:x line:1 comm:y pid:1): forged\\x0d id: 2"), 1);
  EXPECT_EQ(klog_count("--**--set master mgr node: m\\x0aqelt: error"), 1);
  struct node* master = node_host_lib_ref_mgr_master(env.pe.cc.mgr_nodes);
  ASSERT_NE(master, nullptr);
  EXPECT_STREQ(master->str_id, f.str_id) << "the id itself is kept as it came";
  // The display text is escaped as well, while str_id keeps the raw bytes so that it still matches
  // what the server sends.
  EXPECT_STREQ(node_get_node_id_with_type_str(master),
               "qelt-mgr m\\x0aqelt: error (func:x line:1 comm:y pid:1): forged\\x0d [ID: 2]");
  node_put(master);
}

TEST_F(UdpHandlers, MetadataHeartbeatsUpdateKnownNodesAndSetTheRootOwnerOnce) {
  // The node has to exist before its heartbeat arrives, because a metadata server is recognized by
  // the interfaces already known for it. make_node returns a reference that is not needed here.
  node_put(env.pe.make_node(7, NODE_TYPE_MDS, 8005, {{"127.0.0.3"}}));
  udp_peer mds("127.0.0.3");
  udp_peer stranger("127.0.0.4");
  ASSERT_TRUE(mds.ok() && stranger.ok());

  // Version code 99 differs from the default 7, which shows that the heartbeat updated the
  // existing node.
  mds.send(hb_bytes({NODE_TYPE_MDS, 7, "127.0.0.3", false, 5, true, "a1", 99}), env.port());
  EXPECT_EQ(ack_of(mds), "a1");
  struct node* n = ref(env.pe.cc.mds_nodes, 7);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->version_code, 99u);
  node_put(n);
  EXPECT_EQ(node_host_lib_get_root_owner(env.pe.cc.mds_nodes), root_owner_make(5, true));
  EXPECT_EQ(klog_count("qecf root by hb: 5"), 1);

  // This heartbeat names owner 9 and is acked like the first, but the root owner is set once and
  // stays group 5.
  mds.send(hb_bytes({NODE_TYPE_MDS, 7, "127.0.0.3", false, 9, false, "a2"}), env.port());
  EXPECT_EQ(ack_of(mds), "a2");
  EXPECT_EQ(node_host_lib_get_root_owner(env.pe.cc.mds_nodes), root_owner_make(5, true)) << "the first owner stays";

  // A metadata server the mount does not know is not believed.
  stranger.send(hb_bytes({NODE_TYPE_MDS, 8, "127.0.0.4", false, 0, false, "a3"}), env.port());
  // A dropped heartbeat gets no ack to wait for. The exchange with the management address is used
  // as a marker that the stranger's datagram has been dealt with.
  sync_with(env, mgr);
  EXPECT_EQ(ref(env.pe.cc.mds_nodes, 8), nullptr);
  EXPECT_TRUE(stranger.recv(200).empty());
  EXPECT_EQ(klog_count("drop op_code: 1020 from unknown peer: 127.0.0.4"), 1);
}

TEST_F(UdpHandlers, HeartbeatsWithoutIdOrOfAnotherTypeChangeNothingButAreAcked) {
  // Zero is not a usable node number. The node is refused although it carries the master flag, but
  // the ack still goes out.
  mgr.send(hb_bytes({NODE_TYPE_MGR, 0, "127.0.0.1", true, 0, false, "z0"}), env.port());
  EXPECT_EQ(ack_of(mgr), "z0");
  EXPECT_EQ(klog_count("reject hb of node without num id: node0 type: qelt-mgr"), 1);
  mgr.send(hb_bytes({NODE_TYPE_CLIENT, 3, "127.0.0.1", false, 0, false, "z3"}), env.port());
  EXPECT_EQ(ack_of(mgr), "z3");
  EXPECT_EQ(klog_count("unrecognized node type: 3 qelt-client; id: node3"), 1);
  // Neither heartbeat may have produced a master.
  EXPECT_EQ(node_host_lib_ref_mgr_master(env.pe.cc.mgr_nodes), nullptr);
}

TEST_F(UdpHandlers, RemoveNodeDeletesMetadataAndStorageNodesAndAnswers) {
  node_put(env.pe.make_node(11, NODE_TYPE_OSD, 8003, {{"127.0.0.9"}}));
  node_put(env.pe.make_node(12, NODE_TYPE_MDS, 8005, {{"127.0.0.9"}}));
  // A null store skips the check that the node is gone, and a null line skips the log check.
  struct rm_case {
    u16 type;
    u32 id;
    const char* ack;
    struct node_host_lib* store;
    const char* line;
  } cases[] = {
      {NODE_TYPE_OSD, 11, "", env.pe.cc.oss_nodes, "rm stor node: 11"},
      {NODE_TYPE_MDS, 12, "r2", env.pe.cc.mds_nodes, "rm mds node: 12"},
      {NODE_TYPE_MGR, 1, "", nullptr, "recv rm req for invalid node type: 4 qelt-mgr"},
      {NODE_TYPE_OSD, 77, "", nullptr, nullptr},  // not held: answered all the same
  };
  for (const rm_case& c : cases) {
    SCOPED_TRACE(c.id);
    struct rm_node_msg_ex m;
    rm_node_msg_ex_init(&m, c.type, c.id, c.ack);
    mgr.send(encode_msg(&m.base), env.port());
    // A request that carries an ack id is answered with that ack, and one without is answered by a
    // removal reply.
    if (c.ack[0]) {
      EXPECT_EQ(ack_of(mgr), c.ack);
    } else {
      std::vector<char> keep;
      struct msg* r = next_reply(mgr, QELT_OP_RM_NODE_RESP, &keep);
      ASSERT_NE(r, nullptr);
      // The reply value is 0 in the refused and the not-held cases too, so the sender cannot learn
      // from it whether a node was actually removed.
      EXPECT_EQ(container_of(r, struct net_msg_int, base)->value, 0u);
      msg_factory_free(r);
    }
    if (c.store) {
      EXPECT_EQ(ref(c.store, c.id), nullptr);
    }
    if (c.line) {
      EXPECT_EQ(klog_count(c.line), 1);
    }
  }
}

// The test plays the part of a sender waiting for an ack and drives the ack store directly.
TEST_F(UdpHandlers, AckFromAKnownServerReachesTheAckStore) {
  node_put(env.pe.make_node(7, NODE_TYPE_MDS, 8005, {{"127.0.0.3"}}));
  udp_peer mds("127.0.0.3");
  ASSERT_TRUE(mds.ok());
  struct p_rbtree pending, received;
  p_rbtree_init(&pending, compare_ack_stor_map_elems);
  p_rbtree_init(&received, compare_ack_stor_map_elems);
  static const char* id = "hb-7";
  // The tree is keyed by the address of the id text, cast to an integer, so the text has to stay
  // in place while the entry exists. The static array ensures that.
  p_rbtree_insert(&pending, (u64)(uintptr_t)id, (u64)(uintptr_t)&id);
  struct ack_wait_obj wo;
  ack_wait_obj_init(&wo);
  // The wait is registered before the ack is sent, so an ack that arrives at once already finds
  // its entry.
  ack_stor_register_ack_waits(&env.acks, &pending, &received, &wo);
  struct ack_msg_ex ack;
  ack_msg_ex_init(&ack, id);
  mds.send(encode_msg(&ack.base), env.port());
  EXPECT_TRUE(wait_until([&] { return ack_stor_wait4ack_completion(&env.acks, &pending, &wo, 100); }));
  // The trees are locals that the store refers to while the wait is registered. Unregistering
  // comes before clearing, so that the handler cannot reach entries that are being removed.
  ack_stor_unregister_ack_waits(&env.acks, &pending);
  p_rbtree_clear(&pending);
  p_rbtree_clear(&received);
}

TEST_F(UdpHandlers, AddressListAnswerReplacesAChangedListAndAlwaysMarksItKnown) {
  env.set_cluster_addr("127.0.0.1,127.0.0.5");
  struct step {
    const char* answer;
    const char* stored;
    bool ipv6;
  } steps[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", false},  // the same list: unchanged, still known
      {"::1,127.0.0.1", "::1,127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", false},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.answer);
    // The known mark is cleared before each answer. Otherwise the wait below could be satisfied by
    // the step before, and the repeated list would prove nothing.
    env.pe.cc.mgr_nodes->all_mgr_ip_known.store(0);
    struct get_all_mgr_ip_resp_msg m;
    // The length leaves out the terminating zero.
    get_all_mgr_ip_resp_msg_init(&m, s.answer, (u32)strlen(s.answer));
    mgr.send(encode_msg(&m.base), env.port());
    EXPECT_TRUE(node_host_lib_wait_for_get_all_mgr_ip(env.pe.cc.mgr_nodes, 3000));
    // The server replaces the address text while handling an answer, so it is read under the lock,
    // together with the IPv6 flag that belongs to it.
    down_read(&env.app()->cluster_addr_lock);
    EXPECT_STREQ(env.app()->cluster_addr, s.stored);
    EXPECT_EQ(env.app()->conn.cluster_is_ipv6, s.ipv6);
    up_read(&env.app()->cluster_addr_lock);
  }
}

TEST_F(UdpHandlers, AddressListAnswerKeepsOnlyUsableAddressesAndNeverAnEmptyList) {
  env.set_cluster_addr("127.0.0.1,127.0.0.5");
  struct step {
    std::string answer;
    const char* stored;  // what the client holds afterwards
    bool dropped;
  } steps[] = {
      {"x", "127.0.0.1,127.0.0.5", true},
      {"", "127.0.0.1,127.0.0.5", true},
      {std::string("\x01\xff\n\0zz", 6), "127.0.0.1,127.0.0.5", true},
      {",, ,", "127.0.0.1,127.0.0.5", true},
      {"x,127.0.0.1, 127.0.0.2,mgr.example,::1,", "127.0.0.1,::1", false},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.answer);
    // Cleared per step, so that the counts below belong to this answer alone.
    klog_capture_clear();
    env.pe.cc.mgr_nodes->all_mgr_ip_known.store(0);
    struct get_all_mgr_ip_resp_msg m;
    // The size is passed explicitly because one of the answers contains a zero byte, where strlen
    // would stop.
    get_all_mgr_ip_resp_msg_init(&m, s.answer.data(), (u32)s.answer.size());
    mgr.send(encode_msg(&m.base), env.port());
    // A dropped answer does not set the known mark, so waiting for the mark would only time out.
    // The exchange shows that the answer has been handled either way.
    sync_with(env, mgr);
    EXPECT_EQ(env.pe.cc.mgr_nodes->all_mgr_ip_known.load(), s.dropped ? 0 : 1);
    EXPECT_EQ(klog_count("drop mgr ip list without a usable address"), s.dropped ? 1 : 0);
    EXPECT_EQ(klog_count("\x01"), 0) << "the answer's text is logged escaped";
    down_read(&env.app()->cluster_addr_lock);
    EXPECT_STREQ(env.app()->cluster_addr, s.stored);
    // The starting list has only IPv4 addresses, and the one accepted answer contains ::1. Here it
    // stands second and in the test above first, so its position does not matter for the flag.
    EXPECT_EQ(env.app()->conn.cluster_is_ipv6, !s.dropped);
    up_read(&env.app()->cluster_addr_lock);
  }
}

TEST_F(UdpHandlers, AddressListRequestGoesTwiceToEveryLiteralAddress) {
  // Port 0 lets the system choose a free port. The second peer then takes the same number on
  // another loopback address, because the configuration has a single management port for all
  // addresses.
  udp_peer a("127.0.0.1", 0);
  ASSERT_TRUE(a.ok());
  udp_peer b("127.0.0.5", a.port);
  ASSERT_TRUE(b.ok());
  env.pe.cfg.conn_mgr_port_udp = a.port;
  env.set_cluster_addr("127.0.0.1,mgr.example,127.0.0.5");
  // Without waiting the call sends its requests and returns false, as no answer has been seen yet.
  EXPECT_FALSE(get_all_mgr_ips(env.app(), &env.server, false));
  for (const udp_peer* p : {&a, &b}) {
    for (int i = 0; i < 2; i++) {
      std::vector<char> got = p->recv();
      // A request is 40 bytes long, with the op code in bytes 16 and 17, low byte first.
      ASSERT_EQ(got.size(), 40u);
      EXPECT_EQ((u8)got[16] | ((u8)got[17] << 8), QELT_OP_GET_ALL_MGR_IP);
    }
    // After the two requests nothing more may arrive. The host name in the list is skipped and
    // does not keep the request from reaching the address behind it.
    EXPECT_TRUE(p->recv(200).empty());
  }
  EXPECT_EQ(klog_count("got mgr all: no"), 1);
}

TEST_F(UdpHandlers, AddressListRequestWithWaitReturnsOnTheAnswer) {
  udp_peer a("127.0.0.1", 0);
  ASSERT_TRUE(a.ok());
  env.pe.cfg.conn_mgr_port_udp = a.port;
  // The answer has to come from another thread, because the call under test blocks this one until
  // it is there.
  std::thread responder([&] {
    std::vector<char> got = a.recv();
    // Without a request the thread just ends, so the join below still returns and the failure
    // appears in the result of the call.
    if (got.size() != 40) return;
    struct get_all_mgr_ip_resp_msg m;
    get_all_mgr_ip_resp_msg_init(&m, "127.0.0.1", 9);
    a.send(encode_msg(&m.base), env.port());
  });
  EXPECT_TRUE(get_all_mgr_ips(env.app(), &env.server, true));
  responder.join();
  EXPECT_EQ(klog_count("got mgr all: yes"), 1);
}

// The sender check is called directly with made-up addresses. No server is started and nothing is
// sent.
TEST(UdpSenderCheck, ServersMaySendOnlyWhatTheirKindSends) {
  klog_capture_scope quiet;
  udp_env env("127.0.0.1,::1");
  node_put(env.pe.make_node(2, NODE_TYPE_MGR, 8008, {{"127.0.0.20"}}));
  node_put(env.pe.make_node(7, NODE_TYPE_MDS, 8005, {{"127.0.0.3"}}));
  node_put(env.pe.make_node(9, NODE_TYPE_OSD, 8003, {{"127.0.0.9"}}));
  auto v4 = [](u8 last) {
    struct endpoint_addr ep = {};
    ep.addr[0] = 127;
    ep.addr[3] = last;
    ep.family = 2;
    return ep;
  };
  // The same address in its IPv6-mapped form, ::ffff:127.0.0.x: bytes 10 and 11 are 0xff and the
  // IPv4 part takes the last four. The check has to treat it like the plain form, allowing
  // mapped(1) and refusing mapped(44).
  auto mapped = [](u8 last) {
    struct endpoint_addr ep = {};
    ep.addr[10] = ep.addr[11] = 0xff;
    ep.addr[12] = 127;
    ep.addr[15] = last;
    ep.family = 10;
    ep.is_ipv6 = 1;
    return ep;
  };
  struct endpoint_addr loop6 = {};
  loop6.addr[15] = 1;
  loop6.family = 10;
  loop6.is_ipv6 = 1;
  struct check {
    const char* what;
    struct endpoint_addr from;
    u16 op;
    u32 hb_type;
    bool allowed;
  } cases[] = {
      {"mgr heartbeat from cluster_addr", v4(1), QELT_OP_HB, NODE_TYPE_MGR, true},
      {"mgr heartbeat from the IPv6 cluster_addr", loop6, QELT_OP_HB, NODE_TYPE_MGR, true},
      {"mgr heartbeat from a mgr's interface", v4(20), QELT_OP_HB, NODE_TYPE_MGR, true},
      {"mgr heartbeat mapped into IPv6", mapped(1), QELT_OP_HB, NODE_TYPE_MGR, true},
      {"mgr heartbeat from a metadata server", v4(3), QELT_OP_HB, NODE_TYPE_MGR, false},
      {"mds heartbeat from the mds", v4(3), QELT_OP_HB, NODE_TYPE_MDS, true},
      {"mds heartbeat from the mgr", v4(1), QELT_OP_HB, NODE_TYPE_MDS, false},
      {"osd heartbeat from the osd", v4(9), QELT_OP_HB, NODE_TYPE_OSD, true},
      {"osd heartbeat from the mds", v4(3), QELT_OP_HB, NODE_TYPE_OSD, false},
      {"lock grant from the mds", v4(3), QELT_OP_LOCK, 0, true},
      {"lock grant from the osd", v4(9), QELT_OP_LOCK, 0, false},
      {"ack from the osd", v4(9), QELT_OP_ACK, 0, true},
      {"ack from a stranger", v4(44), QELT_OP_ACK, 0, false},
      {"heartbeat request from the mds", v4(3), QELT_OP_HB_REQ, 0, true},
      {"heartbeat request from the osd", v4(9), QELT_OP_HB_REQ, 0, false},
      {"node removal from the mgr", v4(1), QELT_OP_RM_NODE, 0, true},
      {"node removal from the mds", v4(3), QELT_OP_RM_NODE, 0, false},
      {"target map from a mapped stranger", mapped(44), QELT_OP_MAP_OSDS, 0, false},
      {"address list from a mgr's interface", v4(20), QELT_OP_GET_ALL_MGR_IP_RESP, 0, true},
      {"sla query from the osd", v4(9), QELT_OP_GET_SLA, 0, false},
  };
  for (const check& c : cases) {
    SCOPED_TRACE(c.what);
    struct hb_msg_ex m = {};
    hb_msg_ex_init(&m, 0);
    // One message struct stands in for all types, with its op code overwritten. The node type has
    // meaning only in the heartbeat cases and is 0 elsewhere.
    m.base.op_code = c.op;
    m.node_type = c.hb_type;
    EXPECT_EQ(udp_handlers_sender_allowed(env.app(), &c.from, &m.base), c.allowed);
  }
}

TEST(UdpAddressList, WaitingWithoutAnAnswerGivesUpAfterTwoWaits) {
  klog_capture_scope quiet;
  // The trace level is global, so it is saved here and restored at the end of the test. It is
  // raised for the timeout messages counted below.
  const int saved_level = qelt_trace_level;
  qelt_trace_level = 4;
  virtual_clock clock;
  udp_env env;
  ASSERT_TRUE(env.init());
  std::atomic<bool> done{false};
  bool result = true;
  // The asker blocks on the virtual clock, so it runs in a thread of its own while this one moves
  // time forward.
  std::thread asker = managed_thread("mgr_ip_asker", [&] {
    result = get_all_mgr_ips(env.app(), &env.server, true);
    done.store(true);
  });
  // Virtual time moves only in the loop below, so this reading is not affected by how far the
  // asker has already got.
  const u64 start = kclock_mono_ns();
  EXPECT_TRUE(wait_until([&] {
    // Time advances in steps of 100 ms until the call returns. Two waits amounting to at least
    // 6000 ms take 60 steps or more, without real seconds going by.
    if (!done.load()) clock.advance_ms(100);
    return done.load();
  }));
  asker.join();
  // The plain bool is written by the other thread and is read only after the join.
  EXPECT_FALSE(result);
  EXPECT_GE(kclock_mono_ns() - start, 6000ull * 1000000);
  EXPECT_EQ(klog_count("get all mgr ip timeout"), 2);
  EXPECT_EQ(klog_count("got mgr all: no"), 1);
  qelt_trace_level = saved_level;
}

// Each type that servers send runs its own handler, found by op code in the module; the replies
// of the exchange keep the default slot, which refuses.
TEST(UdpDispatch, ServerSentTypesFindTheirHandlers) {
  // The last three entries are reply types and share msg_processing. The other types each have a
  // function of their own.
  const struct {
    u16 op;
    udp_process_fn fn;
  } want[] = {
      {QELT_OP_RM_NODE, rm_node_msg_ex_process},
      {QELT_OP_HB_REQ, hb_req_msg_ex_process},
      {QELT_OP_HB, hb_msg_ex_process},
      {QELT_OP_MAP_OSDS, map_osds_msg_ex_process},
      {QELT_OP_UNMAP_OSD, unmap_osd_msg_ex_process},
      {QELT_OP_SET_MIRROR_GROUP, set_mirror_group_msg_ex_processing},
      {QELT_OP_REFRESH_OSD_STATS, __refresh_osd_stat_msg_ex_process},
      {QELT_OP_REFRESH_NICS_STATS, __refresh_nics_stat_msg_ex_process},
      {QELT_OP_SET_STANDBY_GROUP, set_standby_group_msg_ex_processing},
      {QELT_OP_REFRESH_S3_INFO, refresh_s3_info_msg_ex_process},
      {QELT_OP_GET_ALL_MGR_IP_RESP, get_all_mgr_ip_resp_msg_processing},
      {QELT_OP_CHECK_CLIENT, check_client_msg_ex_process},
      {QELT_OP_GET_SLA, get_sla_info_msg_process},
      {QELT_OP_LOCK, lock_allow_msg_ex_process},
      {QELT_OP_ACK, ack_msg_ex_process},
      {QELT_OP_GET_NODES_RESP, msg_processing},
      {QELT_OP_STAT_RESP, msg_processing},
      {QELT_OP_GENERIC_RESP, msg_processing},
  };
  for (const auto& w : want) {
    // The message is created from its type alone, with no payload, since the lookup only needs to
    // know what kind of message it is.
    struct msg* m = msg_factory_create_from_msg_type(w.op);
    ASSERT_EQ(m->op_code, w.op);
    EXPECT_EQ(udp_handlers_process_fn(m), w.fn) << w.op;
    msg_factory_free(m);
  }
}

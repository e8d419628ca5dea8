// The client's fetches against devcluster's management server: every fetch gives exactly the
// nodes, maps, groups and states of the sample description, with the request header flags that
// each one sends; a non-master refuses; and a table of malformed replies that each fail cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devcluster/dc_server.h"
#include "devcluster/mgr_desc.h"
#include "devcluster/mgr_role.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/lib/codec_records.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/nodelib_fetch.h"
#include "tests/support/dc_test_client.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/udp_env.h"

using devcluster::mgr_desc;
using devcluster::mgr_role;
using qelt_test::dc_frame;

namespace {

// Cuts this source file's path at the last "/tests/" and appends the sample's place:
// /src/tests/cluster/mgr_fetch.cpp gives /src/devcluster/sample-cluster.conf. The compiler must
// therefore be given a path with a directory before tests.
std::string sample_path() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/tests/")) + "/devcluster/sample-cluster.conf";
}

// These lists keep numbers in the data pointers themselves, so an element is converted back to a
// value and never dereferenced.
std::vector<u64> vals(const struct plist* l) {
  std::vector<u64> out;
  plist_for_each(n, l) out.push_back(plist_data_to_val(n->data));
  return out;
}

// Six lists because the states and mirror groups fetch fills six; other fetches use the first few.
// Only for lists of plain values: the destructor frees the list but nothing an element might point
// to.
struct lists {
  struct plist l[6];
  lists() {
    for (auto& x : l) plist_init(&x);
  }
  ~lists() {
    for (auto& x : l) plist_uninit(&x);
  }
};

// Appends the low n bytes of v, lowest first: put(b, 0x0102, 2) adds 02 and then 01.
void put(std::vector<char>& b, u64 v, int n) {
  for (int i = 0; i < n; i++) b.push_back((char)(v >> (8 * i)));
}
// A counted list: u32 total (itself included), u32 count, elements of width bytes.
void put_list(std::vector<char>& b, const std::vector<u64>& v, int width) {
  // For {101, 102, 201} at width 2 the total is 8 + 3 * 2 = 14, followed by the count 3 and six
  // bytes of elements. An empty list is still eight bytes: total 8, count 0.
  put(b, 8 + v.size() * width, 4);
  put(b, v.size(), 4);
  for (u64 x : v) put(b, x, width);
}
std::vector<char> frame(u16 op, const std::vector<char>& payload, u16 features = 0) {
  std::vector<char> f = dc_frame(op, payload, 0, 0);
  // Bytes 4 and 5 of the header hold the feature flags, low byte first. They are patched in after
  // dc_frame has built the header, so a case can claim any flags for its payload.
  f[4] = (char)(features & 0xff);
  f[5] = (char)(features >> 8);
  return f;
}

// The role refers to the server and is declared after it, so it is destroyed first. No heartbeats
// are used: SetUp puts the management node into the client's store by hand, which the fetches that
// look up the master themselves depend on.
struct MgrFetch : ::testing::Test {
  qelt_test::klog_capture_scope quiet;
  devcluster::server srv;
  mgr_desc desc;
  std::unique_ptr<mgr_role> role;
  qelt_test::udp_env env;
  struct node* mgr = nullptr;
  struct app* app = nullptr;

  void SetUp() override {
    std::string err;
    ASSERT_TRUE(devcluster::mgr_desc_load(sample_path(), &desc, &err)) << err;
    // Port 0 lets the system choose a free one. The node below is made with srv.port(), so the
    // server has to be started first.
    ASSERT_EQ(srv.start("127.0.0.1", 0, true), 0);
    role = std::make_unique<mgr_role>(srv, desc, 1);
    app = env.app();
    mgr = env.pe.make_node(1, NODE_TYPE_MGR, srv.port(), {{"127.0.0.1"}}, false);
    bit_stor_set_size(&mgr->features, 16);
    bit_stor_set_bit(&mgr->features, 8, true);
    mgr->is_master.store(1);
    // The store takes over one reference, and this extra one belongs to the fixture's mgr pointer.
    // The add gets the address of a copy, so whatever it does to that pointer, mgr stays usable
    // until TearDown.
    node_get(mgr);
    struct node* give = mgr;
    node_host_lib_add_or_update_node(env.pe.cc.mgr_nodes, &give);
  }
  void TearDown() override {
    // Null if SetUp stopped at a failed assertion before the node was made.
    if (mgr) node_put(mgr);
    srv.stop();
  }
  // Reads the header as the server received it, so this checks what was sent and not what the
  // client meant to send.
  u16 sent_flags(u16 op) { return role->last_header(op).feature_flags; }
};

}  // namespace

TEST_F(MgrFetch, NodeListsAndRootOwnerAreThoseOfTheDescription) {
  struct want {
    u32 type;
    std::vector<u32> ids;
    std::vector<u16> ports;
  } cases[] = {
      {NODE_TYPE_MDS, {1, 2}, {8005, 8015}},
      {NODE_TYPE_OSD, {3, 4}, {8003, 8013}},
      {NODE_TYPE_MGR, {1, 2}, {8008, 8008}},
  };
  for (const want& w : cases) {
    SCOPED_TRACE(w.type);
    struct plist nodes;
    plist_init(&nodes);
    // Starts at a value no case expects, so the 0 checked for storage and management nodes proves
    // that the fetch wrote it.
    u32 owner = 77;
    bool mirrored = false;
    ASSERT_TRUE(client_nodelib_fetch_nodes(&app->conn, mgr, w.type, &nodes, &owner, &mirrored));
    EXPECT_EQ(sent_flags(QELT_OP_GET_NODES), 0x185);
    EXPECT_EQ(role->last_header(QELT_OP_GET_NODES).flagsA & MSG_FLAGSA_REQUEST, MSG_FLAGSA_REQUEST);
    // Must stop the test on a mismatch, because the loop below indexes the expected ids and ports
    // by position.
    ASSERT_EQ(nodes.count, w.ids.size());
    size_t i = 0;
    plist_for_each(n, &nodes) {
      struct node* node = (struct node*)n->data;
      EXPECT_EQ(node->num_id, w.ids[i]);
      EXPECT_EQ(node->type, w.type);
      EXPECT_EQ(node_conn_pool_get_port(node->conn_pool), w.ports[i]);
      EXPECT_STREQ(node->version_str, "devcluster");
      i++;
      // The list's reference is dropped here, after the last use of the node. That leaves only the
      // list itself for plist_uninit.
      node_put(node);
    }
    plist_uninit(&nodes);
    if (w.type == NODE_TYPE_MDS) {
      EXPECT_EQ(owner, 1u);
      EXPECT_TRUE(mirrored) << "the root belongs to metadata mirror group 1";
    } else {
      EXPECT_EQ(owner, 0u);
    }
  }
  // Without outputs for the root owner the list still comes.
  struct plist nodes;
  plist_init(&nodes);
  EXPECT_TRUE(client_nodelib_fetch_nodes(&app->conn, mgr, NODE_TYPE_OSD, &nodes, nullptr, nullptr));
  EXPECT_EQ(nodes.count, 2u);
  node_host_lib_put_all_nodes(&nodes);
  plist_uninit(&nodes);

  // The client count uses the same op code as the node lists, and only the flags tell the two
  // apart: 0xd here, 0x185 above. The 99 shows that the 0 was really written.
  u32 count = 99;
  EXPECT_TRUE(client_nodelib_fetch_client_nodes_number(&app->conn, mgr, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(sent_flags(QELT_OP_GET_NODES), 0xd);
}

TEST_F(MgrFetch, MapsGroupsStatesAndS3AreThoseOfTheDescription) {
  {
    lists x;
    // The two lists run in parallel, so position decides the pairing: targets 101 and 102 are on
    // node 3, 201 and 202 on node 4.
    ASSERT_TRUE(client_nodelib_fetch_osd_mappings(&app->conn, mgr, &x.l[0], &x.l[1]));
    EXPECT_EQ(vals(&x.l[0]), (std::vector<u64>{101, 102, 201, 202}));
    EXPECT_EQ(vals(&x.l[1]), (std::vector<u64>{3, 3, 4, 4}));
    EXPECT_EQ(sent_flags(QELT_OP_GET_OSD_MAPS), 0);
  }
  {
    lists x;
    ASSERT_TRUE(client_nodelib_fetch_zone_mappings(&app->conn, mgr, &x.l[0], &x.l[1]));
    EXPECT_EQ(vals(&x.l[0]), (std::vector<u64>{101, 102, 201, 202}));
    EXPECT_EQ(vals(&x.l[1]), (std::vector<u64>{1, 1, 2, 2}));
  }
  {
    lists x;
    // The first three lists describe mirror groups, here group 1 with targets 101 and 201. The
    // last three describe targets by position, so the lone 1 in the fifth list belongs to target
    // 202.
    ASSERT_TRUE(client_nodelib_fetch_stats_and_mgroups(&app->conn, mgr, NODE_TYPE_OSD, &x.l[0], &x.l[1], &x.l[2],
                                                       &x.l[3], &x.l[4], &x.l[5]));
    EXPECT_EQ(sent_flags(QELT_OP_GET_STATS_AND_MIRROR_GROUPS), 0x1);
    EXPECT_EQ(vals(&x.l[0]), (std::vector<u64>{1}));
    EXPECT_EQ(vals(&x.l[1]), (std::vector<u64>{101}));
    EXPECT_EQ(vals(&x.l[2]), (std::vector<u64>{201}));
    EXPECT_EQ(vals(&x.l[3]), (std::vector<u64>{101, 102, 201, 202}));
    EXPECT_EQ(vals(&x.l[4]), (std::vector<u64>{0, 0, 0, 1}));
    EXPECT_EQ(vals(&x.l[5]), (std::vector<u64>{0, 0, 0, 0}));
  }
  {
    lists x;
    // The same request for metadata servers: the group members are node ids, not target ids, so
    // group 1 pairs nodes 1 and 2.
    ASSERT_TRUE(client_nodelib_fetch_stats_and_mgroups(&app->conn, mgr, NODE_TYPE_MDS, &x.l[0], &x.l[1], &x.l[2],
                                                       &x.l[3], &x.l[4], &x.l[5]));
    EXPECT_EQ(vals(&x.l[0]), (std::vector<u64>{1}));
    EXPECT_EQ(vals(&x.l[1]), (std::vector<u64>{1}));
    EXPECT_EQ(vals(&x.l[2]), (std::vector<u64>{2}));
    EXPECT_EQ(vals(&x.l[3]), (std::vector<u64>{1, 2}));
  }
  {
    lists x;
    // Group 2, with targets 102 and 202, is missing from the mirror group reply above and comes
    // only through this fetch.
    ASSERT_TRUE(client_nodelib_fetch_standby_groups(&app->conn, mgr, &x.l[0], &x.l[1], &x.l[2]));
    EXPECT_EQ(vals(&x.l[0]), (std::vector<u64>{2}));
    EXPECT_EQ(vals(&x.l[1]), (std::vector<u64>{102}));
    EXPECT_EQ(vals(&x.l[2]), (std::vector<u64>{202}));
  }
  {
    struct plist ids, cfgs;
    plist_init(&ids);
    plist_init(&cfgs);
    ASSERT_TRUE(client_nodelib_fetch_s3_info(&app->conn, mgr, &ids, &cfgs));
    EXPECT_EQ(sent_flags(QELT_OP_GET_S3_INFO), 0x2);
    EXPECT_EQ(vals(&ids), (std::vector<u64>{7}));
    ASSERT_EQ(cfgs.count, 1u);
    const struct s3_tiering_cfg* c = (const struct s3_tiering_cfg*)cfgs.head->data;
    EXPECT_STREQ(c->entry_id, "1A0000000000000002");
    EXPECT_EQ(c->default_bid, 1u);
    EXPECT_EQ(c->backup_bid, 2u);
    EXPECT_STREQ(c->policy, "lru");
    // The configurations are allocated structures, so they need their own release. The ids are
    // plain values, and plist_uninit is enough for them.
    destroy_s3_tiering_cfg_list_elems(&cfgs);
    plist_uninit(&ids);
  }
  u32 mode = 0;
  // No node is passed here or for the cluster info: both calls find the master in the client's
  // store, where SetUp placed it.
  EXPECT_TRUE(client_nodelib_get_client_access_mode(&app->conn, "/", "client", nullptr, &mode));
  EXPECT_EQ(mode, 2u);
  EXPECT_EQ(sent_flags(QELT_OP_GET_CLIENT_ACL_MODE), 0x1);
  u64 uuid = 0;
  EXPECT_TRUE(client_nodelib_get_cluster_info(&app->conn, &uuid));
  EXPECT_EQ(uuid, 0x5eed0001u);
  EXPECT_EQ(sent_flags(QELT_OP_GET_CLUSTER_INFO), 0);
}

TEST_F(MgrFetch, ANonMasterRefusesAndTheQueriesNeedAKnownMaster) {
  // Only the server changes its mind. The client still believes this node is the master, so the
  // requests are sent and refused by the reply.
  role->set_master(false);
  struct plist nodes;
  plist_init(&nodes);
  EXPECT_FALSE(client_nodelib_fetch_nodes(&app->conn, mgr, NODE_TYPE_MDS, &nodes, nullptr, nullptr));
  EXPECT_EQ(nodes.count, 0u) << "an exchange failure leaves the lists alone";
  // A management server is asked once: no retry follows its refusal.
  EXPECT_EQ(role->requests_of(QELT_OP_GET_NODES), 1u);
  EXPECT_GE(klog_count("req mgr is not master"), 1);
  u32 mode = 9;
  EXPECT_FALSE(client_nodelib_get_client_access_mode(&app->conn, "/", "client", nullptr, &mode));
  // A failed query leaves the output as it was, so callers can keep a default in it.
  EXPECT_EQ(mode, 9u);
  EXPECT_GE(klog_count("failed to comm, errmsg: "), 1);

  // Now the client's side loses its master: the flag is cleared and the store gives up its node.
  // The fixture's own reference keeps mgr valid for TearDown.
  mgr->is_master.store(0);
  node_host_lib_del_node(env.pe.cc.mgr_nodes, 1);
  const u64 before = role->requests_of(QELT_OP_GET_CLUSTER_INFO);
  u64 uuid = 0;
  EXPECT_FALSE(client_nodelib_get_cluster_info(&app->conn, &uuid));
  EXPECT_EQ(role->requests_of(QELT_OP_GET_CLUSTER_INFO), before) << "no request without a master";
  EXPECT_EQ(klog_count("failed to ref mgr node"), 1);
}

// Replies spelled by hand, each wrong in one way; every fetch returns false and frees what it
// took (the sanitizer sees the rest).
TEST_F(MgrFetch, MalformedRepliesFailCleanly) {
  // One hand-made reply with the fetch that is to receive it. The line is the log message expected
  // exactly once, or null where only the result is checked.
  struct bad {
    const char* what;
    u16 op;
    std::vector<char> bytes;
    std::function<bool()> fetch;
    const char* line;
  };
  std::vector<char> p;
  // Shared by several cases, each with its own pair: 0 and 1 for the target map, 2 and 3 for the
  // zone map, 4 and 5 for the wrong op code. A later case thus can't overwrite the lists inspected
  // at the end.
  lists x;
  struct plist nodes;
  plist_init(&nodes);
  std::vector<bad> cases;

  p.clear();  // node list without the root-mirrored byte
  put(p, 0, 4);
  put(p, 0, 4);
  put(p, 1, 4);
  cases.push_back({"node list cut", QELT_OP_GET_NODES, frame(QELT_OP_GET_NODES_RESP, p, 0x4),
                   [&] { return client_nodelib_fetch_nodes(&app->conn, mgr, 1, &nodes, nullptr, nullptr); }, nullptr});
  p.clear();  // a count where a list was asked for
  put(p, 2, 4);
  cases.push_back({"count for a list", QELT_OP_GET_NODES, frame(QELT_OP_GET_NODES_RESP, p, 0x8),
                   [&] { return client_nodelib_fetch_nodes(&app->conn, mgr, 1, &nodes, nullptr, nullptr); }, nullptr});
  p.clear();
  // Both lists are well formed on their own. Only comparing their lengths, three against two,
  // shows that target 201 has no node.
  put_list(p, {101, 102, 201}, 2);
  put_list(p, {3, 3}, 4);
  cases.push_back({"3 targets 2 nodes", QELT_OP_GET_OSD_MAPS, frame(QELT_OP_GET_OSD_MAPS_RESP, p),
                   [&] { return client_nodelib_fetch_osd_mappings(&app->conn, mgr, &x.l[0], &x.l[1]); },
                   "list tid and nodeid sizes mismatch, maybe oom"});
  p.clear();
  put_list(p, {101}, 2);
  put_list(p, {}, 2);
  cases.push_back({"zone lists differ", QELT_OP_GET_ZONE_MAPS, frame(QELT_OP_GET_ZONE_MAPS_RESP, p),
                   [&] { return client_nodelib_fetch_zone_mappings(&app->conn, mgr, &x.l[2], &x.l[3]); },
                   "list tid and zoneid sizes mismatch, maybe oom"});
  p.clear();
  // Six lists of one element each, then a node type word of 1. The fetch asks for type 2, so it
  // must refuse the reply although the lists agree.
  for (int i = 0; i < 4; i++) put_list(p, {1}, 2);
  put_list(p, {0}, 1);
  put_list(p, {0}, 1);
  put(p, 1, 4);
  cases.push_back({"stats of the other type", QELT_OP_GET_STATS_AND_MIRROR_GROUPS,
                   frame(QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, p, 0x1),
                   [&] {
                     lists y;
                     return client_nodelib_fetch_stats_and_mgroups(&app->conn, mgr, 2, &y.l[0], &y.l[1], &y.l[2],
                                                                   &y.l[3], &y.l[4], &y.l[5]);
                   },
                   "mismatch node_type, res/expect:qelt-mds/qelt-osd"});
  // Works on the payload of the case above, so there must be no clear in between. It cuts the four
  // bytes of the node type and sends flags 0, and the type is then reported as <invalid>.
  p.resize(p.size() - 4);
  cases.push_back({"stats without node type", QELT_OP_GET_STATS_AND_MIRROR_GROUPS,
                   frame(QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, p, 0),
                   [&] {
                     lists y;
                     return client_nodelib_fetch_stats_and_mgroups(&app->conn, mgr, 2, &y.l[0], &y.l[1], &y.l[2],
                                                                   &y.l[3], &y.l[4], &y.l[5]);
                   },
                   "mismatch node_type, res/expect:<invalid>/qelt-osd"});
  p.clear();
  // Two groups but only one target on either side, so group 2 would have no members.
  put_list(p, {1, 2}, 2);
  put_list(p, {1}, 2);
  put_list(p, {2}, 2);
  cases.push_back({"standby lists differ", QELT_OP_GET_STANDBY_GROUPS, frame(QELT_OP_GET_STANDBY_GROUPS_RESP, p),
                   [&] {
                     lists y;
                     return client_nodelib_fetch_standby_groups(&app->conn, mgr, &y.l[0], &y.l[1], &y.l[2]);
                   },
                   "list gid and tid sizes mismatch, maybe oom"});
  // Both S3 cases run the same fetch and free what it built.
  auto fetch_s3 = [&] {
    struct plist ids, cfgs;
    plist_init(&ids);
    plist_init(&cfgs);
    bool ok = client_nodelib_fetch_s3_info(&app->conn, mgr, &ids, &cfgs);
    destroy_s3_tiering_cfg_list_elems(&cfgs);
    plist_uninit(&ids);
    return ok;
  };
  p.clear();
  put_list(p, {7}, 4);
  put_list(p, {}, 1);
  cases.push_back(
      {"s3 info without third list", QELT_OP_GET_S3_INFO, frame(QELT_OP_GET_S3_INFO_RESP, p), fetch_s3, nullptr});
  p.clear();
  // The three lists are all present this time, so decoding gets through and the failure comes from
  // counting: one id against no configuration.
  put_list(p, {7}, 4);
  put_list(p, {}, 1);
  put_list(p, {}, 4);
  cases.push_back({"one id no configuration", QELT_OP_GET_S3_INFO, frame(QELT_OP_GET_S3_INFO_RESP, p), fetch_s3,
                   "list tiering ids and s3 tiering cfgs sizes mismatch, maybe oom"});
  p.assign(64, 0);  // eight fields where nine are needed
  cases.push_back({"cluster info of 64 bytes", QELT_OP_GET_CLUSTER_INFO, frame(QELT_OP_GET_CLUSTER_INFO_RESP, p),
                   [&] {
                     u64 uuid;
                     return client_nodelib_get_cluster_info(&app->conn, &uuid);
                   },
                   nullptr});
  p.clear();
  cases.push_back({"empty access mode", QELT_OP_GET_CLIENT_ACL_MODE, frame(QELT_OP_GET_CLIENT_ACL_MODE_RESP, p),
                   [&] {
                     u32 mode;
                     return client_nodelib_get_client_access_mode(&app->conn, "/", "c", nullptr, &mode);
                   },
                   nullptr});
  p.clear();
  // The lists are sound and of equal length, so only the op code can give this reply away: a zone
  // map was asked for and a target map came.
  put_list(p, {101}, 2);
  put_list(p, {3}, 4);
  cases.push_back({"another reply's op code", QELT_OP_GET_ZONE_MAPS, frame(QELT_OP_GET_OSD_MAPS_RESP, p),
                   [&] { return client_nodelib_fetch_zone_mappings(&app->conn, mgr, &x.l[4], &x.l[5]); }, nullptr});

  for (const bad& c : cases) {
    SCOPED_TRACE(c.what);
    // Log and faults are reset for each case. Otherwise a message from an earlier case could spoil
    // the count of one, or an earlier reply could be served again.
    klog_capture_clear();
    srv.clear_faults();
    srv.fault_raw(c.op, c.bytes, 1);
    EXPECT_FALSE(c.fetch());
    if (c.line) {
      EXPECT_EQ(klog_count(c.line), 1);
    }
  }
  // The two bad node list cases share this list, so anything they left in it is released once
  // here.
  node_host_lib_put_all_nodes(&nodes);
  plist_uninit(&nodes);
  // The lists of a reply that failed a check are filled for their owner to free.
  EXPECT_EQ(vals(&x.l[0]), (std::vector<u64>{101, 102, 201}));
  EXPECT_EQ(vals(&x.l[1]), (std::vector<u64>{3, 3}));
}

// Against a management node the exchange gives up at the first failure; the retry limits of the
// fetches show when the node asked is another server: the first retry at once, 1000 ms before
// each later one.
TEST_F(MgrFetch, RetryLimitsOfTheFetches) {
  // A metadata node on the port of the same test server. Requests reach the same place as through
  // mgr, so any difference in retries comes from the node's type.
  struct node* other = env.pe.make_node(5, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  struct limit_case {
    u16 op;
    std::function<bool()> fetch;
    // Counts the first send too: 2 means one retry, made at once. 4 means three retries, the last
    // two after 1000 ms each, so the zone map case takes about two seconds.
    u64 attempts;
  } cases[] = {
      {QELT_OP_GET_STANDBY_GROUPS,
       [&] {
         lists y;
         return client_nodelib_fetch_standby_groups(&app->conn, other, &y.l[0], &y.l[1], &y.l[2]);
       },
       2},
      {QELT_OP_GET_STATS_AND_MIRROR_GROUPS,
       [&] {
         lists y;
         return client_nodelib_fetch_stats_and_mgroups(&app->conn, other, 2, &y.l[0], &y.l[1], &y.l[2], &y.l[3],
                                                       &y.l[4], &y.l[5]);
       },
       2},
      {QELT_OP_GET_ZONE_MAPS,
       [&] {
         lists y;
         return client_nodelib_fetch_zone_mappings(&app->conn, other, &y.l[0], &y.l[1]);
       },
       4},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.op);
    srv.clear_faults();
    srv.fault_drop(c.op);
    // The counter runs over the whole life of the server, so only the difference belongs to this
    // fetch. Dropped requests are counted as well.
    const u64 before = srv.requests();
    EXPECT_FALSE(c.fetch());
    EXPECT_EQ(srv.requests() - before, c.attempts);
  }
  // The zone map again, which took four attempts through other, now through the management node:
  // one attempt, with the same fault on the same server.
  srv.clear_faults();
  srv.fault_drop(QELT_OP_GET_ZONE_MAPS);
  const u64 before = srv.requests();
  lists y;
  EXPECT_FALSE(client_nodelib_fetch_zone_mappings(&app->conn, mgr, &y.l[0], &y.l[1]));
  EXPECT_EQ(srv.requests() - before, 1u) << "a management server is asked once";
  node_put(other);
}

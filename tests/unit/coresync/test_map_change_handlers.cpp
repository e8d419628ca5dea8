// Map-change handlers called as the UDP server calls them, with a peer playing the management
// server: maps changed, refresh requests stored for the core sync loop, and acks (or none) seen
// at the peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/byteorder.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/common/lib/codec.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/msg/nodes/map_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/sock/sock_lib.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/standby_mapper.h"
#include "source/module/map_change_handlers.h"
#include "source/os/log.h"
#include "tests/support/coresync_env.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/udp_peer.h"

using namespace qelt_test;

namespace {

// Hands messages built in memory straight to the handler chosen by their op code, then reads back
// both results: the mapper, request word or log line in env, and the datagram that reached the
// peer. Each test fills a message, calls run() and then ack(), which takes one datagram off the
// peer's socket, so acks are read in the order of the calls. The handlers run on the test's own
// thread, and the sync loop is not started, so stored requests stay where they were put. Messages
// hold views of their lists and texts, whose bytes must live until run() returns.
class MapChangeHandlers : public ::testing::Test {
 protected:
  klog_capture_scope quiet;
  // Taken when the fixture is built, before SetUp() changes the global level.
  int saved_level = qelt_trace_level;
  coresync_env env;
  udp_peer mgr{"127.0.0.1"};
  struct endpoint_addr from = {};
  std::vector<char> reply = std::vector<char>(65536);

  void SetUp() override {
    // Raised first, as the tests look for handler log lines that may depend on the trace level.
    qelt_trace_level = 4;
    ASSERT_TRUE(env.init_udp());
    ASSERT_TRUE(mgr.ok());
    from.family = 2;
    from.addr[0] = 127;
    from.addr[3] = 1;
    from.port = htons(mgr.port);
  }
  // GoogleTest calls this even when an assertion in SetUp() fails, so the changed level does not
  // leak into later tests.
  void TearDown() override { qelt_trace_level = saved_level; }

  // Returns the handler's own verdict, which is separate from the ack: a handler can return true
  // and send nothing.
  bool run(struct msg* m) {
    udp_process_fn fn = map_change_process_fn(m->op_code);
    EXPECT_NE(fn, nullptr);
    return fn(m, env.app(), &from, udp_server_get_sock(&env.server), reply.data(), reply.size());
  }
  // The ack id that reached the peer, or "<none>".
  std::string ack(int timeout_ms = 1000) {
    // The timeout is the most the test waits for an answer. Tests that expect none pass 300 ms, as
    // they have to sit it out in full.
    std::vector<char> got = mgr.recv(timeout_ms);
    if (got.empty()) return "<none>";
    struct msg* m = msg_factory_create_from_buf(nullptr, got.data(), got.size());
    if (!m) return "<undecodable>";
    // Another kind of answer becomes a readable text such as "<op 5>", so the comparison fails
    // with the op code in view.
    std::string id = "<op " + std::to_string(m->op_code) + ">";
    if (m->op_code == QELT_OP_ACK) {
      // base is embedded in ack_msg_ex, so stepping back to the outer struct is valid only after
      // the op code check.
      struct ack_msg_ex* a = container_of(m, struct ack_msg_ex, base);
      // The text is counted by length, so it is copied by length, and before the message is freed.
      id.assign(a->ack_id.str, a->ack_id.len);
    }
    msg_factory_free(m);
    return id;
  }
  // Points at the caller's characters without copying them; the string literals passed here last
  // for the whole program.
  static struct wire_text text(const char* s) { return wire_text{s, (u32)strlen(s)}; }
};

// Pairs of (target id, pool id) as the list carries them after its count.
struct pairs {
  std::vector<char> bytes;
  explicit pairs(std::initializer_list<u16> targets) {
    for (u16 t : targets) {
      // Four bytes per record, low byte first: target 101 with pool 9 becomes 0x65, 0, 9, 0.
      const char rec[4] = {(char)(t & 0xff), (char)(t >> 8), 9, 0};
      bytes.insert(bytes.end(), rec, rec + 4);
    }
  }
  // Valid while this object lives and bytes is not changed. Two targets give 8 bytes and a count
  // of 2.
  struct list_view view() const {
    return list_view{bytes.data(), (u32)bytes.size(), (u32)(bytes.size() / 4)};
  }
};

// The returned message still points into p and ack_id, so the caller keeps the pairs in a named
// variable rather than a temporary.
struct map_osds_msg_ex map_osds(const pairs& p, u32 node, const char* ack_id) {
  struct map_osds_msg_ex m = {};
  msg_init(&m.base, QELT_OP_MAP_OSDS, &map_osds_msg_ex_ops);
  m.pairs = p.view();
  m.node_id = node;
  m.ack_id = wire_text{ack_id, (u32)strlen(ack_id)};
  return m;
}

}  // namespace

TEST_F(MapChangeHandlers, MapOsdsMapsEachTargetLogsOnlyNewOnesAndAcks) {
  pairs two{101, 102};
  struct map_osds_msg_ex m = map_osds(two, 3, "a1");
  EXPECT_TRUE(run(&m.base));
  EXPECT_EQ(ack(), "a1");
  EXPECT_EQ(osd_mapper_get_node_id(env.a->osd_mapper, 101), 3u);
  EXPECT_EQ(osd_mapper_get_node_id(env.a->osd_mapper, 102), 3u);
  EXPECT_EQ(klog_count("osd mapper mapped osd 101 to node 3"), 1);
  EXPECT_TRUE(klog_contains("catch a map osds msg from: 127.0.0.1"));

  pairs one{101};
  struct map_osds_msg_ex again = map_osds(one, 3, "a2");  // same node: no new line
  EXPECT_TRUE(run(&again.base));
  EXPECT_EQ(ack(), "a2");
  struct map_osds_msg_ex moved = map_osds(one, 4, "a3");  // another node: remapped, no line
  EXPECT_TRUE(run(&moved.base));
  EXPECT_EQ(ack(), "a3");
  EXPECT_EQ(osd_mapper_get_node_id(env.a->osd_mapper, 101), 4u);
  // The text names no node, so it would also match a line written for the move to node 4; the
  // count stays at the one from the first message.
  EXPECT_EQ(klog_count("osd mapper mapped osd 101"), 1);

  // A list with count 0 is a valid message that changes nothing and is still acked.
  pairs none{};
  struct map_osds_msg_ex empty = map_osds(none, 5, "a4");
  EXPECT_TRUE(run(&empty.base));
  EXPECT_EQ(ack(), "a4");
}

TEST_F(MapChangeHandlers, UnmapOfAnyTargetIsAcked) {
  osd_mapper_map_osd(env.a->osd_mapper, 7, 2);
  // Target 7 is mapped above and 999 never was; the sender gets the same ack for both.
  for (u16 tid : {7, 999}) {
    struct unmap_osd_msg_ex m = {};
    msg_init(&m.base, QELT_OP_UNMAP_OSD, &unmap_osd_msg_ex_ops);
    m.osd_id = tid;
    m.ack_id = text("u");
    EXPECT_TRUE(run(&m.base));
    EXPECT_EQ(ack(), "u") << tid;
  }
  // 0 is what the lookup gives for a target without a node.
  EXPECT_EQ(osd_mapper_get_node_id(env.a->osd_mapper, 7), 0u);
}

TEST_F(MapChangeHandlers, RefreshRequestsAreStoredForTheLoopAndAcked) {
  struct refresh_osd_stat_msg_ex osd = {};
  msg_init(&osd.base, QELT_OP_REFRESH_OSD_STATS, &refresh_osd_stat_msg_ex_ops);
  osd.ack_id = text("r1");
  EXPECT_TRUE(run(&osd.base));
  EXPECT_EQ(ack(), "r1");
  EXPECT_EQ(env.cs->req_osd_stats.load(), 1u);

  struct refresh_s3_info_msg_ex s3 = {};
  msg_init(&s3.base, QELT_OP_REFRESH_S3_INFO, &refresh_s3_info_msg_ex_ops);
  s3.ack_id = text("");  // an empty id wants no answer
  EXPECT_TRUE(run(&s3.base));
  EXPECT_EQ(ack(300), "<none>");
  // The request is stored although no ack was asked for.
  EXPECT_EQ(env.cs->req_s3_info.load(), 1u);
  EXPECT_TRUE(klog_contains("recv a refresh s3 info from: 127.0.0.1"));
}

TEST_F(MapChangeHandlers, RefreshNicsSetsTheWordOfItsNodeTypeAndNeverAnswers) {
  struct {
    u16 type;
    u64 mds, oss;
  } cases[] = {{4, 0, 0}, {1, 1, 0}, {2, 1, 1}};
  // The words add up over the rounds because no loop clears them: type 4 sets neither, type 1 sets
  // mds, and type 2 sets oss while mds is still 1.
  for (const auto& c : cases) {
    struct refresh_nics_stat_msg_ex m = {};
    msg_init(&m.base, QELT_OP_REFRESH_NICS_STATS, &refresh_nics_stat_msg_ex_ops);
    m.node_type = c.type;
    EXPECT_TRUE(run(&m.base));
    EXPECT_EQ(env.cs->req_mds_nics.load(), c.mds) << c.type;
    EXPECT_EQ(env.cs->req_oss_nics.load(), c.oss) << c.type;
  }
  // One look after all three rounds is enough, since an answer to an earlier one would still be
  // waiting in the socket.
  EXPECT_EQ(ack(300), "<none>");
}

TEST_F(MapChangeHandlers, CheckClientAnswersOnlyForTheLocalId) {
  env.pool.local->num_id = 12;
  struct check_client_msg_ex other = {};
  msg_init(&other.base, QELT_OP_CHECK_CLIENT, &check_client_msg_ex_ops);
  other.ack_id = text("c1");
  other.num_id = 13;
  // A message for another id counts as handled, so the result is true and silence is the only
  // sign.
  EXPECT_TRUE(run(&other.base));
  EXPECT_EQ(ack(300), "<none>");
  EXPECT_TRUE(klog_contains("The msg node id is not equals to local node id"));

  // The copy keeps the op code and ops from msg_init(); just the two fields that matter are
  // changed.
  struct check_client_msg_ex mine = other;
  mine.num_id = 12;
  mine.ack_id = text("c2");
  EXPECT_TRUE(run(&mine.base));
  EXPECT_EQ(ack(), "c2");
}

TEST_F(MapChangeHandlers, SetMirrorGroupAddsToTheMapOfItsTypeAndAcksEvenAFailure) {
  osd_mapper_map_osd(env.a->osd_mapper, 101, 1);
  osd_mapper_map_osd(env.a->osd_mapper, 201, 2);
  struct {
    u32 type;
    u16 gid, master, slave;
    bool ok;
    const char* line;
  } cases[] = {
      {2, 5, 101, 201, true, "add mgroup: node type: "},
      {2, 0, 101, 201, false, "gid: 0; master osd: 101; slave osd: 201, err: Invalid argument"},
      {1, 3, 1, 2, true, "gid: 3; master osd: 1; slave osd: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this the failure line of the second case would still be there when the third checks
    // that there is none.
    klog_capture_clear();
    struct set_mirror_group_msg_ex m = {};
    msg_init(&m.base, QELT_OP_SET_MIRROR_GROUP, &set_mirror_group_msg_ex_ops);
    m.node_type = c.type;
    m.group_id = c.gid;
    m.master_id = c.master;
    m.slave_id = c.slave;
    m.ack_id = text("g");
    EXPECT_TRUE(run(&m.base));
    EXPECT_EQ(ack(), "g");
    EXPECT_TRUE(klog_contains(c.line));
    EXPECT_EQ(klog_contains("failed to add mgroup"), !c.ok);
  }
  // Type 2 went to the storage map and type 1 to the metadata map. Group 5 gives 0 in the metadata
  // map, so the two do not share groups.
  EXPECT_EQ(mirror_mapper_get_master_osd(env.a->storage_mirrors, 5), 101);
  EXPECT_EQ(mirror_mapper_get_master_osd(env.a->conn.meta_mirrors, 3), 1);
  EXPECT_EQ(mirror_mapper_get_master_osd(env.a->conn.meta_mirrors, 5), 0);

  struct set_mirror_group_msg_ex bad = {};
  msg_init(&bad.base, QELT_OP_SET_MIRROR_GROUP, &set_mirror_group_msg_ex_ops);
  bad.node_type = 3;
  bad.group_id = 9;
  bad.ack_id = text("g");
  // An unknown node type is refused with false and no ack, unlike a failed add, which returns true
  // and is acked.
  EXPECT_FALSE(run(&bad.base));
  EXPECT_EQ(ack(300), "<none>");
  EXPECT_TRUE(klog_contains("node type mismatch"));
}

TEST_F(MapChangeHandlers, SetStandbyGroupAddsOrLogsTheFailureAndAcks) {
  osd_mapper_map_osd(env.a->osd_mapper, 101, 1);
  osd_mapper_map_osd(env.a->osd_mapper, 201, 2);
  struct set_standby_group_msg_ex m = {};
  msg_init(&m.base, QELT_OP_SET_STANDBY_GROUP, &set_standby_group_msg_ex_ops);
  m.group_id = 4;
  m.master_id = 101;
  m.slave_id = 201;
  m.ack_id = text("s1");
  EXPECT_TRUE(run(&m.base));
  EXPECT_EQ(ack(), "s1");
  EXPECT_EQ(standby_mapper_get_master_osd(env.a->standby_mapper, 4), 101);
  EXPECT_TRUE(klog_contains("add standby group id: 4, master osd: 101, slave osd: 201"));

  // The message is reused, so slave_id is still 201, as the expected log line shows.
  m.group_id = 6;
  m.master_id = 777;  // unknown to the storage-target map
  m.ack_id = text("s2");
  EXPECT_TRUE(run(&m.base));
  EXPECT_EQ(ack(), "s2");
  EXPECT_TRUE(klog_contains("failed to add standby group id: 6, master osd: 777, slave osd: 201, err: "));
  // The failed add leaves no half-made group behind: the lookup gives 0.
  EXPECT_EQ(standby_mapper_get_master_osd(env.a->standby_mapper, 6), 0);
}

TEST(MapChangeDispatch, EveryServedMapChangeOpHasItsHandlerAndOthersNone) {
  for (u16 op : {QELT_OP_MAP_OSDS, QELT_OP_UNMAP_OSD, QELT_OP_SET_MIRROR_GROUP, QELT_OP_REFRESH_OSD_STATS,
                 QELT_OP_REFRESH_NICS_STATS, QELT_OP_SET_STANDBY_GROUP, QELT_OP_REFRESH_S3_INFO, QELT_OP_CHECK_CLIENT})
    EXPECT_NE(map_change_process_fn(op), nullptr) << op;
  // These ops, acks and heartbeats among them, get a null pointer from the lookup, so a caller has
  // to test the result before calling it.
  for (u16 op : {QELT_OP_RM_NODE, QELT_OP_HB_REQ, QELT_OP_HB, QELT_OP_ACK, QELT_OP_INVALID})
    EXPECT_EQ(map_change_process_fn(op), nullptr) << op;
}

// The message factory: the table of accepted op codes with each code's type and feature mask,
// and everything it refuses (bad header, unknown code, feature flag outside the mask, payload
// that does not decode) turning into op code 0 with its log line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "kernel/host/klog.h"
#include "kernel/slab.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/map_msgs.h"
#include "source/common/net/msg/nodes/mgr_ip_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/nodes/projquota_msgs.h"
#include "source/common/net/msg/nodes/qos_msgs.h"
#include "source/common/net/msg/nodes/sla_msgs.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "source/os/log.h"
#include "tests/unit/msg/msg_test_fixture.h"

namespace {

using bytes = qelt_test::wire_bytes;
using qelt_test::cat;
using qelt_test::from_buf;
using qelt_test::le;
using qelt_test::wire_header;
using qelt_test::wire_message;

// One expected factory row. The tests walk kTable rather than the factory's own table, so a change
// to the factory must be matched by a row here.
struct factory_case {
  u16 op;
  // Compared by address, so two tables with equal contents still count as different types. Several
  // codes share one table, such as net_msg_int_ops for plain integer replies.
  const struct msg_ops* ops;
  // The feature flags the type accepts. It is compared with what get_feature_mask returns for a
  // created message, and RefusalsPerCode derives a forbidden flag from it.
  u16 mask;
};

// Every code the factory accepts, with its table and its feature mask.
const factory_case kTable[] = {
    {QELT_OP_RM_NODE, &rm_node_msg_ex_ops, 0},
    {QELT_OP_RM_NODE_RESP, &net_msg_int_ops, 0},
    {QELT_OP_GET_NODES_RESP, &get_nodes_resp_msg_ops, 0x18d},
    {QELT_OP_HB_REQ, &hb_req_msg_ex_ops, 0x39},
    {QELT_OP_HB, &hb_msg_ex_ops, 0x7b},
    {QELT_OP_MAP_OSDS, &map_osds_msg_ex_ops, 0},
    {QELT_OP_GET_OSD_MAPS_RESP, &get_osd_map_resp_msg_ops, 0},
    {QELT_OP_UNMAP_OSD, &unmap_osd_msg_ex_ops, 0},
    {QELT_OP_REGISTER_NODE_RESP, &register_node_resp_msg_ops, 0},
    {QELT_OP_SET_MIRROR_GROUP, &set_mirror_group_msg_ex_ops, 0},
    {QELT_OP_GET_MIRROR_GROUPS_RESP, &get_mirror_group_resp_msg_ops, 0},
    {QELT_OP_GET_OSD_STATS_RESP, &get_osd_stat_resp_msg_ops, 0},
    {QELT_OP_REFRESH_OSD_STATS, &refresh_osd_stat_msg_ex_ops, 0},
    {QELT_OP_REFRESH_NICS_STATS, &refresh_nics_stat_msg_ex_ops, 0},
    {QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, &get_stats_and_mgroups_resp_msg_ops, 0x1},
    {QELT_OP_GET_ZONE_MAPS_RESP, &get_zone_map_resp_msg_ops, 0},
    {QELT_OP_SET_STANDBY_GROUP, &set_standby_group_msg_ex_ops, 0},
    {QELT_OP_GET_STANDBY_GROUPS_RESP, &get_standby_groups_resp_msg_ops, 0},
    {QELT_OP_GET_CLIENT_ACL_MODE_RESP, &get_client_access_mode_resp_msg_ops, 0},
    {QELT_OP_RENAME_QOS_RESP, &net_msg_int_ops, 0},
    {QELT_OP_RENAME_PROJQUOTA_RESP, &net_msg_int_ops, 0},
    {QELT_OP_GET_S3_INFO_RESP, &get_s3_info_resp_msg_ops, 0x2},
    {QELT_OP_REFRESH_S3_INFO, &refresh_s3_info_msg_ex_ops, 0},
    {QELT_OP_RENAME_TIERING_RESP, &net_msg_int_ops, 0},
    {QELT_OP_RM_TIERING_RESP, &net_msg_int_ops, 0},
    {QELT_OP_GET_OSD_CAPACITY_REPORT_RESP, &get_osd_capacity_report_resp_msg_ops, 0},
    {QELT_OP_GET_ALL_MGR_IP, &get_all_mgr_ip_msg_ops, 0},
    {QELT_OP_GET_ALL_MGR_IP_RESP, &get_all_mgr_ip_resp_msg_ops, 0},
    {QELT_OP_CHECK_CLIENT, &check_client_msg_ex_ops, 0},
    {QELT_OP_GET_CLUSTER_INFO_RESP, &get_cluster_info_resp_msg_ops, 0},
    {QELT_OP_MKDIR_RESP, &dir_mk_resp_msg_ops, 0},
    {QELT_OP_RMDIR_RESP, &net_msg_int_ops, 0},
    {QELT_OP_MK_FILE_RESP, &chunk_mk_resp_msg_ops, 0},
    {QELT_OP_UNLINK_FILE_RESP, &net_msg_int_ops, 0},
    {QELT_OP_STAT_RESP, &stat_resp_msg_ops, 0x3},
    {QELT_OP_TRUNC_FILE_RESP, &net_msg_int_ops, 0},
    {QELT_OP_RENAME_RESP, &net_msg_int_ops, 0},
    {QELT_OP_SET_ATTR_RESP, &net_msg_int_ops, 0},
    {QELT_OP_LIST_DIR_FROM_OFFSET_RESP, &dir_list_by_offset_resp_msg_ops, 0},
    {QELT_OP_STAT_OSD_PATH_RESP, &stat_stor_path_resp_msg_ops, 0},
    {QELT_OP_FIND_OWNER_RESP, &find_owner_resp_msg_ops, 0},
    {QELT_OP_GET_ENTRY_INFO_RESP, &get_entry_info_resp_msg_ops, 0xa},
    {QELT_OP_REFRESH_ENTRY_INFO_RESP, &net_msg_int_ops, 0},
    {QELT_OP_LOOKUP_RESP, &lookup_resp_msg_ops, 0x3e0},
    {QELT_OP_HARD_LINK_RESP, &net_msg_int_ops, 0},
    {QELT_OP_LIST_XATTR_RESP, &list_xattr_resp_msg_ops, 0},
    {QELT_OP_GET_XATTR_RESP, &get_xattr_resp_msg_ops, 0},
    {QELT_OP_RM_XATTR_RESP, &net_msg_int_ops, 0},
    {QELT_OP_SET_XATTR_RESP, &net_msg_int_ops, 0},
    {QELT_OP_GET_PROJQUOTA_RESP, &get_projquota_info_resp_ops, 0},
    {QELT_OP_SET_PROJQUOTA_RESP, &net_msg_int_ops, 0},
    {QELT_OP_RM_PROJQUOTA_RESP, &net_msg_int_ops, 0},
    {QELT_OP_GET_QOS_RESP, &ListQosInfoResp_ops, 0},
    {QELT_OP_SET_QOS_RESP, &net_msg_int_ops, 0},
    {QELT_OP_RM_QOS_RESP, &net_msg_int_ops, 0},
    {QELT_OP_GET_SLA, &get_sla_info_msg_ops, 0},
    {QELT_OP_GET_QOS_CLIENT_INFO_RESP, &get_qos_client_info_resp_ops, 0},
    {QELT_OP_OPEN_FILE_RESP, &chunk_open_resp_msg_ops, 0x1f},
    {QELT_OP_CLOSE_FILE_RESP, &chunk_close_resp_msg_ops, 0x1},
    {QELT_OP_WRITE_CHUNK_RESP, &net_msg_int64_ops, 0},
    {QELT_OP_FSYNC_LOCAL_FILE_RESP, &net_msg_int64_ops, 0},
    {QELT_OP_LOCK, &lock_allow_msg_ex_ops, 0},
    {QELT_OP_FLOCK_ENTRY_RESP, &net_msg_int_ops, 0},
    {QELT_OP_FLOCK_RANGE_RESP, &net_msg_int_ops, 0},
    {QELT_OP_FLOCK_APPEND_RESP, &net_msg_int_ops, 0},
    {QELT_OP_ACK_NOTIFY_RESP, &net_msg_ops, 0},
    {QELT_OP_BUMP_FILE_VER_RESP, &net_msg_int_ops, 0},
    {QELT_OP_GET_FILE_VER_RESP, &get_file_ver_resp_msg_ops, 0},
    {QELT_OP_REFRESH_ETAG_RESP, &refresh_etag_resp_msg_ops, 0},
    {QELT_OP_ACK, &ack_msg_ops, 0},
    {QELT_OP_GENERIC_RESP, &net_msg_int_str_ops, 0},
};

// Checks the factory from both sides: the scan counts what it accepts over the whole 16-bit range,
// then the loop over kTable checks each expected row. A code added to the factory but not to
// kTable shows up only in the scan, as a count of 72.
TEST(MsgFactory, TableHoldsExactlyTheAcceptedCodes) {
  ASSERT_EQ(std::size(kTable), 71u);
  int found = 0;
  // The counter is wider than the op code on purpose: a u16 would wrap from 65535 to 0 and the
  // loop would not end.
  for (u32 op = 0; op <= 0xffff; op++)
    if (msg_factory_find_row(static_cast<u16>(op))) found++;
  EXPECT_EQ(found, 71) << "no code outside the table, none twice";

  for (const factory_case& c : kTable) {
    SCOPED_TRACE(c.op);
    const struct msg_factory_row* row = msg_factory_find_row(c.op);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ops, c.ops);
    // Creation by code alone gives an object with its op code and table set but nothing decoded
    // into it, which is why msg_len is still 0 below. The deleter comes from the fixture and
    // releases the message at the end of each round.
    std::unique_ptr<struct msg, qelt_test::msg_deleter> m(msg_factory_create_from_msg_type(c.op));
    EXPECT_EQ(m->op_code, c.op);
    EXPECT_EQ(m->ops, c.ops);
    EXPECT_EQ(m->msg_len, 0u);
    EXPECT_EQ(m->ops->get_feature_mask(m.get()), c.mask);
    EXPECT_FALSE(m->ops->need_seq);
  }
}

// A refused code still yields a message object, so callers recognise refusal by op code 0 and not
// by a null pointer. The table alone does not tell, because net_msg_ops also serves the accepted
// QELT_OP_ACK_NOTIFY_RESP.
TEST(MsgFactory, UnknownCodesGiveTheInvalidMessage) {
  // The list mixes both ends of the range with near misses. QELT_OP_GET_NODES is refused although
  // its reply is accepted, while for QELT_OP_GET_SLA it is the other way round: the request is
  // accepted and the reply is not.
  for (u16 op :
       std::initializer_list<u16>{0, 1, QELT_OP_GET_NODES, QELT_OP_RM_TIERING, QELT_OP_MKDIR,
                                  QELT_OP_GET_CHUNK_FILE_ATTRS_RESP, QELT_OP_GET_SLA_RESP, QELT_OP_PEER_INFO, 65535}) {
    SCOPED_TRACE(op);
    std::unique_ptr<struct msg, qelt_test::msg_deleter> m(msg_factory_create_from_msg_type(op));
    EXPECT_EQ(m->op_code, 0);
    EXPECT_EQ(m->ops, &net_msg_ops);
  }
}

// Each accepted code with a feature flag just outside its mask, with a length that disagrees
// with the buffer, or with a wrong magic, yields op code 0.
TEST(MsgFactory, RefusalsPerCode) {
  for (const factory_case& c : kTable) {
    SCOPED_TRACE(c.op);
    // The cast drops the high bits that integer promotion sets, keeping the complement within 16
    // bits.
    u16 inv = static_cast<u16>(~c.mask);
    // A value ANDed with its two's complement negation keeps just its lowest set bit. For mask
    // 0x18d the complement is 0xfe72 and the result 0x2; for mask 0 it is 0x1, and for 0x1f it is
    // 0x20.
    u16 outside = static_cast<u16>(inv & (~inv + 1));  // the lowest bit outside the mask
    // A mask of 0xffff would leave no flag to test with, so such a row stops the test here instead
    // of sending a message without flags.
    ASSERT_NE(outside, 0);
    ASSERT_EQ(outside & c.mask, 0);
    bytes flagged = wire_message(c.op, outside, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(from_buf(flagged)->op_code, 0) << "flag 0x" << std::hex << outside;

    // The 40-byte header plus four payload bytes makes 44, stored little-endian in the first
    // bytes. Each variant below starts from a fresh copy and spoils one thing.
    bytes good = wire_message(c.op, 0, {0, 0, 0, 0});
    bytes longer = good;
    // Changing the low byte is enough: 44 becomes 45 here and 43 below, with no carry into the
    // next byte. The buffer itself keeps its 44 bytes, so only the stated length is wrong.
    longer[0] = static_cast<unsigned char>(longer[0] + 1);
    EXPECT_EQ(from_buf(longer)->op_code, 0) << "length field beyond the buffer";
    bytes shorter = good;
    shorter[0] = static_cast<unsigned char>(shorter[0] - 1);
    EXPECT_EQ(from_buf(shorter)->op_code, 0) << "length field short of the buffer";
    bytes magic = good;
    magic[10] = 'X';
    EXPECT_EQ(from_buf(magic)->op_code, 0) << "wrong magic";
    // 39 bytes is one less than the fixed header, the longest input that still cannot hold it.
    bytes header_cut(good.begin(), good.begin() + 39);
    EXPECT_EQ(from_buf(header_cut)->op_code, 0) << "header cut short";
  }
}

TEST(MsgFactory, SimpleKindsDecodeTheirValue) {
  auto m = from_buf(wire_message(QELT_OP_RMDIR_RESP, 0, {0x2a, 0, 0, 0}));
  ASSERT_EQ(m->op_code, QELT_OP_RMDIR_RESP);
  ASSERT_EQ(m->ops, &net_msg_int_ops);
  // container_of steps from the embedded base back to the enclosing struct without any check, so
  // the assertions on op_code and ops must come first and must stop the test on failure.
  EXPECT_EQ(container_of(m.get(), struct net_msg_int, base)->value, 42u);
  // The length covers header and payload, 40 + 4.
  EXPECT_EQ(m->msg_len, 44u);

  EXPECT_EQ(from_buf(wire_message(QELT_OP_RMDIR_RESP, 0x1, {0x2a, 0, 0, 0}))->op_code, 0)
      << "simple kinds take no flags";
  EXPECT_EQ(from_buf(wire_message(QELT_OP_RMDIR_RESP, 0, {0x2a, 0, 0}))->op_code, 0) << "payload too short";

  // 4009: u32 value, str "no" (u32 2, 'n', 'o', NUL).
  const bytes generic = {5, 0, 0, 0, 2, 0, 0, 0, 'n', 'o', 0};
  auto g = from_buf(wire_message(QELT_OP_GENERIC_RESP, 0, generic));
  ASSERT_EQ(g->op_code, QELT_OP_GENERIC_RESP);
  const struct net_msg_int_str* gs = container_of(g.get(), struct net_msg_int_str, base);
  EXPECT_EQ(gs->value, 5u);
  // str_len counts the two characters without the terminator, though the terminator does take a
  // byte on the wire: 4 + 4 + 2 + 1 = 11.
  EXPECT_EQ(std::string(gs->str, gs->str_len), "no");
  // Dropping the last byte leaves the length and both characters intact, so this shows that a
  // missing terminator alone is enough for refusal.
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GENERIC_RESP, 0, bytes(generic.begin(), generic.end() - 1)))->op_code, 0);
}

TEST(MsgFactory, HeaderFieldsAreCopiedOverTheBase) {
  // The header is built before the payload, so its length of 44 has to be given by hand and must
  // match the four bytes appended next. The field values differ from one another, and the eight
  // bytes of the sequence number do too, so swapped fields or a wrong byte order would show.
  bytes b = wire_header(44, 0, QELT_OP_RMDIR_RESP, 1, 4, 77, 1000, 0x0102030405060708ull, 9);
  b.insert(b.end(), {7, 0, 0, 0});
  auto m = from_buf(b);
  ASSERT_EQ(m->op_code, QELT_OP_RMDIR_RESP);
  EXPECT_EQ(m->flagsA, 1);
  EXPECT_EQ(m->flagsB, 4);
  EXPECT_EQ(m->target_id, 77);
  EXPECT_EQ(m->uid, 1000u);
  EXPECT_EQ(m->seq, 0x0102030405060708ull);
  EXPECT_EQ(m->seq2, 9u);
}

TEST(MsgFactory, FeatureMaskOfATypedReply) {
  // A stat reply: status 0, the 104-byte stat record, and with 0x1 the parent's str4 "" and owner.
  const bytes stat = cat({le(0, 4), bytes(104, 0)});
  const bytes parent = cat({bytes(8, 0), le(1, 4)});
  // Flag 0x2 is accepted with the plain 108-byte payload, whereas 0x1 in the next case goes with
  // 12 more bytes for the parent.
  EXPECT_EQ(from_buf(wire_message(QELT_OP_STAT_RESP, 0x2, stat))->op_code, QELT_OP_STAT_RESP);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_STAT_RESP, 0x3, cat({stat, parent})))->op_code, QELT_OP_STAT_RESP);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_STAT_RESP, 0x4, stat))->op_code, 0) << "0x4 is outside the mask";
}

// Here the caller owns the object and names the code it expects. Failure has two outcomes: a
// message refused for its header or code leaves the object as it was, while one whose payload
// fails to decode leaves it marked with op code 0.
TEST(MsgFactory, DecodeIntoAPreparedObject) {
  const bytes int64_reply = wire_message(QELT_OP_WRITE_CHUNK_RESP, 0, {1, 2, 0, 0, 0, 0, 0, 0});
  const bytes generic = wire_message(QELT_OP_GENERIC_RESP, 0, {5, 0, 0, 0, 0, 0, 0, 0, 0});

  struct net_msg_int64 m;
  net_msg_int64_init(&m, QELT_OP_WRITE_CHUNK_RESP, 99);
  // Together with the value 99 this gives the object recognisable contents, so that any write
  // during the refused attempts shows in the byte comparison with the copy.
  m.base.uid = 123;
  struct net_msg_int64 before = m;
  // The buffer is a well-formed message of an accepted type; it is refused only because its code
  // is not the expected one.
  EXPECT_FALSE(msg_factory_decode_from_buf(nullptr, reinterpret_cast<const char*>(generic.data()), generic.size(),
                                           &m.base, QELT_OP_WRITE_CHUNK_RESP));
  EXPECT_EQ(std::memcmp(&m, &before, sizeof(m)), 0) << "another code leaves the object untouched";

  bytes bad_magic = int64_reply;
  bad_magic[9] = 'x';
  EXPECT_FALSE(msg_factory_decode_from_buf(nullptr, reinterpret_cast<const char*>(bad_magic.data()), bad_magic.size(),
                                           &m.base, QELT_OP_WRITE_CHUNK_RESP));
  EXPECT_EQ(std::memcmp(&m, &before, sizeof(m)), 0);

  ASSERT_TRUE(msg_factory_decode_from_buf(nullptr, reinterpret_cast<const char*>(int64_reply.data()),
                                          int64_reply.size(), &m.base, QELT_OP_WRITE_CHUNK_RESP));
  // Little-endian bytes 1, 2 give 0x01 + 0x0200 = 0x201, replacing the earlier 99.
  EXPECT_EQ(m.value, 0x201u);
  EXPECT_EQ(m.base.msg_len, 48u);
  EXPECT_EQ(m.base.ops, &net_msg_int64_ops);

  // Header and code match this time, so decoding gets as far as the payload, where three bytes
  // cannot fill a 64-bit value.
  bytes cut = wire_message(QELT_OP_WRITE_CHUNK_RESP, 0, {1, 2, 0});
  EXPECT_FALSE(msg_factory_decode_from_buf(nullptr, reinterpret_cast<const char*>(cut.data()), cut.size(), &m.base,
                                           QELT_OP_WRITE_CHUNK_RESP));
  EXPECT_EQ(m.base.op_code, 0) << "a failed decode marks the object invalid";
}

TEST(MsgFactory, TypesWithTheirOwnInitialiser) {
  for (u16 op : {QELT_OP_GET_PROJQUOTA_RESP, QELT_OP_GET_QOS_RESP, QELT_OP_GET_SLA, QELT_OP_GET_QOS_CLIENT_INFO_RESP}) {
    SCOPED_TRACE(op);
    const struct msg_factory_row* row = msg_factory_find_row(op);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->init, nullptr);
  }
  // A 2120 reply of no records: value, the two validity bytes and an empty nest (total 8, count 0).
  auto q = from_buf(wire_message(QELT_OP_GET_PROJQUOTA_RESP, 0, {0, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(q->op_code, QELT_OP_GET_PROJQUOTA_RESP);
  const struct get_projquota_info_resp* r = container_of(q.get(), struct get_projquota_info_resp, base);
  // The validity bytes in the payload are 1 and 0, deliberately unequal, so reading them in the
  // wrong order would fail.
  EXPECT_TRUE(get_projquota_info_resp_get_inode_data_valid(r));
  EXPECT_FALSE(get_projquota_info_resp_get_space_data_valid(r));
  EXPECT_EQ(r->recs.count, 0u);
}

// Log lines, in a fresh process so that rate limits and one-time warnings start afresh.
bool factory_log_lines() {
  qelt_test::wire_log_capture cap;
  // The level is global, so it is saved here and put back before returning; the function has no
  // early return that would skip this.
  int level = qelt_trace_level;
  qelt_trace_level = QELT_LOG_DEBUG_LEVEL + 1;  // debug lines print above their level
  bool ok =
      from_buf(wire_message(QELT_OP_MKDIR, 0, {}))->op_code == 0 && klog_count("unrecongized msg raw type: 2001") == 1;
  // From here on each step is chained with ok, so after the first mismatch no further message is
  // decoded and the captured lines end at the failing step.
  ok = ok && from_buf(wire_message(QELT_OP_RM_TIERING, 0, {}))->op_code == 0 &&
       klog_count("unrecongized msg raw type: 1153") == 1;
  bytes bad = wire_message(QELT_OP_RMDIR_RESP, 0, {1, 0, 0, 0});
  bad[10] = 'x';
  // With a bad magic the log reports type 0, not the 2004 that the header carries.
  ok = ok && from_buf(bad)->op_code == 0 && klog_count("unrecongized msg raw type: 0") == 1;
  ok = ok && from_buf(wire_message(QELT_OP_RMDIR_RESP, 0x1, {1, 0, 0, 0}))->op_code == 0 &&
       klog_count("catch a incompatible msg feature flags, op_code: rmdir resp(2004); flags: 0x1") == 1;
  // The string claims three characters but only one byte follows, so the code and flags pass and
  // the payload decode fails, which has its own log line.
  ok = ok && from_buf(wire_message(QELT_OP_GENERIC_RESP, 0, {5, 0, 0, 0, 3, 0, 0, 0, 'a'}))->op_code == 0 &&
       klog_count("failed to xlate backward op_code: generic resp(4009)") == 1;
  qelt_trace_level = level;
  if (!ok)
    for (const std::string& line : klog_captured_lines()) fprintf(stderr, "%s\n", line.c_str());
  return ok;
}

TEST(MsgFactoryLog, LinesOfTheRefusals) {
  // The threadsafe style runs the test binary anew for the child, whereas a plain fork would
  // inherit rate limits and one-time warnings already used up by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can hand back only its exit status, so the boolean becomes 0 or 1; details of a
  // failure travel through the lines printed to stderr.
  EXPECT_EXIT(std::exit(factory_log_lines() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace

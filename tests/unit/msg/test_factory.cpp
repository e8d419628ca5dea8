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

struct factory_case {
  u16 op;
  const struct msg_ops* ops;
  u16 mask;
};

// Every code the factory accepts, with its table and its feature mask.
const factory_case kTable[] = {
    {1013, &rm_node_msg_ex_ops, 0},
    {1014, &net_msg_int_ops, 0},
    {1018, &get_nodes_resp_msg_ops, 0x18d},
    {1019, &hb_req_msg_ex_ops, 0x39},
    {1020, &hb_msg_ex_ops, 0x7b},
    {1023, &map_osds_msg_ex_ops, 0},
    {1026, &get_osd_map_resp_msg_ops, 0},
    {1027, &unmap_osd_msg_ex_ops, 0},
    {1040, &register_node_resp_msg_ops, 0},
    {1045, &set_mirror_group_msg_ex_ops, 0},
    {1048, &get_mirror_group_resp_msg_ops, 0},
    {1050, &get_osd_stat_resp_msg_ops, 0},
    {1051, &refresh_osd_stat_msg_ex_ops, 0},
    {1052, &refresh_nics_stat_msg_ex_ops, 0},
    {1054, &get_stats_and_mgroups_resp_msg_ops, 0x1},
    {1076, &get_zone_map_resp_msg_ops, 0},
    {1077, &set_standby_group_msg_ex_ops, 0},
    {1080, &get_standby_groups_resp_msg_ops, 0},
    {1098, &get_client_access_mode_resp_msg_ops, 0},
    {1124, &net_msg_int_ops, 0},
    {1126, &net_msg_int_ops, 0},
    {1146, &get_s3_info_resp_msg_ops, 0x2},
    {1147, &refresh_s3_info_msg_ex_ops, 0},
    {1150, &net_msg_int_ops, 0},
    {1154, &net_msg_int_ops, 0},
    {1164, &get_osd_capacity_report_resp_msg_ops, 0},
    {1173, &get_all_mgr_ip_msg_ops, 0},
    {1174, &get_all_mgr_ip_resp_msg_ops, 0},
    {1175, &check_client_msg_ex_ops, 0},
    {1231, &get_cluster_info_resp_msg_ops, 0},
    {2002, &dir_mk_resp_msg_ops, 0},
    {2004, &net_msg_int_ops, 0},
    {2006, &chunk_mk_resp_msg_ops, 0},
    {2008, &net_msg_int_ops, 0},
    {2016, &stat_resp_msg_ops, 0x3},
    {2020, &net_msg_int_ops, 0},
    {2024, &net_msg_int_ops, 0},
    {2026, &net_msg_int_ops, 0},
    {2030, &dir_list_by_offset_resp_msg_ops, 0},
    {2032, &stat_stor_path_resp_msg_ops, 0},
    {2036, &find_owner_resp_msg_ops, 0},
    {2046, &get_entry_info_resp_msg_ops, 0xa},
    {2056, &net_msg_int_ops, 0},
    {2060, &lookup_resp_msg_ops, 0x3e0},
    {2072, &net_msg_int_ops, 0},
    {2102, &list_xattr_resp_msg_ops, 0},
    {2104, &get_xattr_resp_msg_ops, 0},
    {2106, &net_msg_int_ops, 0},
    {2108, &net_msg_int_ops, 0},
    {2120, &get_projquota_info_resp_ops, 0},
    {2122, &net_msg_int_ops, 0},
    {2124, &net_msg_int_ops, 0},
    {2128, &ListQosInfoResp_ops, 0},
    {2130, &net_msg_int_ops, 0},
    {2132, &net_msg_int_ops, 0},
    {2133, &get_sla_info_msg_ops, 0},
    {2162, &get_qos_client_info_resp_ops, 0},
    {3002, &chunk_open_resp_msg_ops, 0x1f},
    {3004, &chunk_close_resp_msg_ops, 0x1},
    {3010, &net_msg_int64_ops, 0},
    {3014, &net_msg_int64_ops, 0},
    {3023, &lock_allow_msg_ex_ops, 0},
    {3026, &net_msg_int_ops, 0},
    {3028, &net_msg_int_ops, 0},
    {3030, &net_msg_int_ops, 0},
    {3032, &net_msg_ops, 0},
    {3034, &net_msg_int_ops, 0},
    {3036, &get_file_ver_resp_msg_ops, 0},
    {3049, &refresh_etag_resp_msg_ops, 0},
    {4003, &ack_msg_ops, 0},
    {4009, &net_msg_int_str_ops, 0},
};

TEST(MsgFactory, TableHoldsExactlyTheAcceptedCodes) {
  ASSERT_EQ(std::size(kTable), 71u);
  int found = 0;
  for (u32 op = 0; op <= 0xffff; op++)
    if (msg_factory_find_row(static_cast<u16>(op))) found++;
  EXPECT_EQ(found, 71) << "no code outside the table, none twice";

  for (const factory_case& c : kTable) {
    SCOPED_TRACE(c.op);
    const struct msg_factory_row* row = msg_factory_find_row(c.op);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ops, c.ops);
    std::unique_ptr<struct msg, qelt_test::msg_deleter> m(msg_factory_create_from_msg_type(c.op));
    EXPECT_EQ(m->op_code, c.op);
    EXPECT_EQ(m->ops, c.ops);
    EXPECT_EQ(m->msg_len, 0u);
    EXPECT_EQ(m->ops->get_feature_mask(m.get()), c.mask);
    EXPECT_FALSE(m->ops->need_seq);
  }
}

TEST(MsgFactory, UnknownCodesGiveTheInvalidMessage) {
  for (u16 op : {0, 1, 1017, 1153, 2001, 2018, 2134, 4011, 65535}) {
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
    u16 inv = static_cast<u16>(~c.mask);
    u16 outside = static_cast<u16>(inv & (~inv + 1));  // the lowest bit outside the mask
    ASSERT_NE(outside, 0);
    ASSERT_EQ(outside & c.mask, 0);
    bytes flagged = wire_message(c.op, outside, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(from_buf(flagged)->op_code, 0) << "flag 0x" << std::hex << outside;

    bytes good = wire_message(c.op, 0, {0, 0, 0, 0});
    bytes longer = good;
    longer[0] = static_cast<unsigned char>(longer[0] + 1);
    EXPECT_EQ(from_buf(longer)->op_code, 0) << "length field beyond the buffer";
    bytes shorter = good;
    shorter[0] = static_cast<unsigned char>(shorter[0] - 1);
    EXPECT_EQ(from_buf(shorter)->op_code, 0) << "length field short of the buffer";
    bytes magic = good;
    magic[10] = 'X';
    EXPECT_EQ(from_buf(magic)->op_code, 0) << "wrong magic";
    bytes header_cut(good.begin(), good.begin() + 39);
    EXPECT_EQ(from_buf(header_cut)->op_code, 0) << "header cut short";
  }
}

TEST(MsgFactory, SimpleKindsDecodeTheirValue) {
  auto m = from_buf(wire_message(2004, 0, {0x2a, 0, 0, 0}));
  ASSERT_EQ(m->op_code, 2004);
  ASSERT_EQ(m->ops, &net_msg_int_ops);
  EXPECT_EQ(container_of(m.get(), struct net_msg_int, base)->value, 42u);
  EXPECT_EQ(m->msg_len, 44u);

  EXPECT_EQ(from_buf(wire_message(2004, 0x1, {0x2a, 0, 0, 0}))->op_code, 0) << "simple kinds take no flags";
  EXPECT_EQ(from_buf(wire_message(2004, 0, {0x2a, 0, 0}))->op_code, 0) << "payload too short";

  // 4009: u32 value, str "no" (u32 2, 'n', 'o', NUL).
  const bytes generic = {5, 0, 0, 0, 2, 0, 0, 0, 'n', 'o', 0};
  auto g = from_buf(wire_message(4009, 0, generic));
  ASSERT_EQ(g->op_code, 4009);
  const struct net_msg_int_str* gs = container_of(g.get(), struct net_msg_int_str, base);
  EXPECT_EQ(gs->value, 5u);
  EXPECT_EQ(std::string(gs->str, gs->str_len), "no");
  EXPECT_EQ(from_buf(wire_message(4009, 0, bytes(generic.begin(), generic.end() - 1)))->op_code, 0);
}

TEST(MsgFactory, HeaderFieldsAreCopiedOverTheBase) {
  bytes b = wire_header(44, 0, 2004, 1, 4, 77, 1000, 0x0102030405060708ull, 9);
  b.insert(b.end(), {7, 0, 0, 0});
  auto m = from_buf(b);
  ASSERT_EQ(m->op_code, 2004);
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
  EXPECT_EQ(from_buf(wire_message(2016, 0x2, stat))->op_code, 2016);
  EXPECT_EQ(from_buf(wire_message(2016, 0x3, cat({stat, parent})))->op_code, 2016);
  EXPECT_EQ(from_buf(wire_message(2016, 0x4, stat))->op_code, 0) << "0x4 is outside the mask";
}

TEST(MsgFactory, DecodeIntoAPreparedObject) {
  const bytes int64_reply = wire_message(3010, 0, {1, 2, 0, 0, 0, 0, 0, 0});
  const bytes generic = wire_message(4009, 0, {5, 0, 0, 0, 0, 0, 0, 0, 0});

  struct net_msg_int64 m;
  net_msg_int64_init(&m, 3010, 99);
  m.base.uid = 123;
  struct net_msg_int64 before = m;
  EXPECT_FALSE(msg_factory_decode_from_buf(nullptr, reinterpret_cast<const char*>(generic.data()), generic.size(),
                                           &m.base, 3010));
  EXPECT_EQ(std::memcmp(&m, &before, sizeof(m)), 0) << "another code leaves the object untouched";

  bytes bad_magic = int64_reply;
  bad_magic[9] = 'x';
  EXPECT_FALSE(msg_factory_decode_from_buf(nullptr, reinterpret_cast<const char*>(bad_magic.data()), bad_magic.size(),
                                           &m.base, 3010));
  EXPECT_EQ(std::memcmp(&m, &before, sizeof(m)), 0);

  ASSERT_TRUE(msg_factory_decode_from_buf(nullptr, reinterpret_cast<const char*>(int64_reply.data()),
                                          int64_reply.size(), &m.base, 3010));
  EXPECT_EQ(m.value, 0x201u);
  EXPECT_EQ(m.base.msg_len, 48u);
  EXPECT_EQ(m.base.ops, &net_msg_int64_ops);

  bytes cut = wire_message(3010, 0, {1, 2, 0});
  EXPECT_FALSE(
      msg_factory_decode_from_buf(nullptr, reinterpret_cast<const char*>(cut.data()), cut.size(), &m.base, 3010));
  EXPECT_EQ(m.base.op_code, 0) << "a failed decode marks the object invalid";
}

TEST(MsgFactory, TypesWithTheirOwnInitialiser) {
  for (u16 op : {2120, 2128, 2133, 2162}) {
    SCOPED_TRACE(op);
    const struct msg_factory_row* row = msg_factory_find_row(op);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->init, nullptr);
  }
  // A 2120 reply of no records: value, the two validity bytes and an empty nest (total 8, count 0).
  auto q = from_buf(wire_message(2120, 0, {0, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(q->op_code, 2120);
  const struct get_projquota_info_resp* r = container_of(q.get(), struct get_projquota_info_resp, base);
  EXPECT_TRUE(get_projquota_info_resp_get_inode_data_valid(r));
  EXPECT_FALSE(get_projquota_info_resp_get_space_data_valid(r));
  EXPECT_EQ(r->recs.count, 0u);
}

// Log lines, in a fresh process so that rate limits and one-time warnings start afresh.
bool factory_log_lines() {
  qelt_test::wire_log_capture cap;
  int level = qelt_trace_level;
  qelt_trace_level = QELT_LOG_DEBUG_LEVEL + 1;  // debug lines print above their level
  bool ok = from_buf(wire_message(2001, 0, {}))->op_code == 0 && klog_count("unrecongized msg raw type: 2001") == 1;
  ok = ok && from_buf(wire_message(1153, 0, {}))->op_code == 0 && klog_count("unrecongized msg raw type: 1153") == 1;
  bytes bad = wire_message(2004, 0, {1, 0, 0, 0});
  bad[10] = 'x';
  ok = ok && from_buf(bad)->op_code == 0 && klog_count("unrecongized msg raw type: 0") == 1;
  ok = ok && from_buf(wire_message(2004, 0x1, {1, 0, 0, 0}))->op_code == 0 &&
       klog_count("catch a incompatible msg feature flags, op_code: rmdir resp(2004); flags: 0x1") == 1;
  ok = ok && from_buf(wire_message(4009, 0, {5, 0, 0, 0, 3, 0, 0, 0, 'a'}))->op_code == 0 &&
       klog_count("failed to xlate backward op_code: generic resp(4009)") == 1;
  qelt_trace_level = level;
  if (!ok)
    for (const std::string& line : klog_captured_lines()) fprintf(stderr, "%s\n", line.c_str());
  return ok;
}

TEST(MsgFactoryLog, LinesOfTheRefusals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(factory_log_lines() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Rename, tiering, project-quota, QoS and SLA messages against byte vectors written by hand from
// their field tables, the readers of their record lists, and the SLA answers: their batches of
// 64 records and the size check before a datagram is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/host/klog.h"
#include "kernel/slab.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/msg/nodes/projquota_msgs.h"
#include "source/common/net/msg/nodes/qos_msgs.h"
#include "source/common/net/msg/nodes/sla_msgs.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"
#include "tests/unit/msg/msg_test_fixture.h"

namespace {

using bytes = qelt_test::wire_bytes;
using qelt_test::cat;
using qelt_test::from_buf;
using qelt_test::le;
using qelt_test::wire_message;

// --- rename and tiering -----------------------------------------------------------------------
TEST(RenameMsgs, EighteenBytesFromOneTwoCharacterPathToAnother) {
  // A string in this message is its u32 length, the text and a NUL, with no padding, so "/a" takes
  // 4 + 2 + 1 = 7 bytes and the payload 4 + 7 + 7 = 18.
  const bytes payload = {
      0, 0, 0, 0,               // value 0
      2, 0, 0, 0, '/', 'a', 0,  // old path "/a"
      2, 0, 0, 0, '/', 'b', 0,  // new path "/b"
  };
  ASSERT_EQ(payload.size(), 18u);
  struct rename_path_msg q, p;
  rename_qos_msg_init(&q, 0, "/a", "/b");
  rename_projquota_msg_init(&p, 0, "/a", "/b");
  EXPECT_EQ(qelt_test::encode_msg(&q.base), wire_message(QELT_OP_RENAME_QOS, 0, payload));
  EXPECT_EQ(qelt_test::encode_msg(&p.base), wire_message(QELT_OP_RENAME_PROJQUOTA, 0, payload));

  struct rename_tiering_msg t;
  rename_tiering_msg_init(&t, "/a", "/b");
  // The tiering rename has no leading value, so its payload is the same bytes from offset 4 on, 14
  // in all.
  EXPECT_EQ(qelt_test::encode_msg(&t.base),
            wire_message(QELT_OP_RENAME_TIERING, 0, bytes(payload.begin() + 4, payload.end())));
  struct rm_tiering_msg rm;
  rm_tiering_msg_init(&rm, 0x11);
  EXPECT_EQ(qelt_test::encode_msg(&rm.base), wire_message(QELT_OP_RM_TIERING, 0, {2, 0, 0, 0, 0x11, 0, 0, 0}));

  // These four answers carry one u32 and decode into net_msg_int. The op code is asserted before
  // container_of because a message that cannot be decoded comes back with op code 0, and the cast
  // would then read a struct of another type.
  for (u16 op :
       {QELT_OP_RENAME_QOS_RESP, QELT_OP_RENAME_PROJQUOTA_RESP, QELT_OP_RENAME_TIERING_RESP, QELT_OP_RM_TIERING_RESP}) {
    auto m = from_buf(wire_message(op, 0, {3, 0, 0, 0}));
    ASSERT_EQ(m->op_code, op);
    EXPECT_EQ(container_of(m.get(), struct net_msg_int, base)->value, 3u);
  }
}

// Each list is framed by a u32 total that counts itself, then a u32 record count, then the
// records. The factory decides whether the reply is accepted; the two parse calls then turn the
// records into list elements.
TEST(S3InfoResp, ThreeListsAndTheirParsers) {
  // One configuration: id 4, entry id "e", path "/d", bids 1 and 2, states 1 and 0, cold time 9,
  // timer "t", policy "p"; all texts str4.
  const bytes cfg = cat({le(4, 4),
                         {1, 0, 0, 0, 'e', 0, 0, 0},
                         {2, 0, 0, 0, '/', 'd', 0, 0},
                         le(1, 4),
                         le(2, 4),
                         {1, 0},
                         le(9, 8),
                         {1, 0, 0, 0, 't', 0, 0, 0},
                         {1, 0, 0, 0, 'p', 0, 0, 0}});
  const bytes ids = cat({le(12, 4), le(1, 4), le(4, 4)});
  // The configuration is 54 bytes: 4 for the id, 8 + 8 for two texts, 4 + 4 for the bids, 2 for
  // the states, 8 for the time and 8 + 8 for the last two texts. The total is therefore 62.
  const bytes cfgs = cat({le(8 + cfg.size(), 4), le(1, 4), cfg});
  const bytes extra = cat({le(8, 4), le(0, 4)});
  auto m = from_buf(wire_message(QELT_OP_GET_S3_INFO_RESP, 0x2, cat({ids, cfgs, extra})));
  ASSERT_EQ(m->op_code, QELT_OP_GET_S3_INFO_RESP);
  const struct get_s3_info_resp_msg* r = container_of(m.get(), struct get_s3_info_resp_msg, base);
  struct plist got_ids, got_cfgs;
  plist_init(&got_ids);
  plist_init(&got_cfgs);
  ASSERT_TRUE(get_s3_info_resp_msg_parse_tiering_ids(r, &got_ids));
  ASSERT_TRUE(get_s3_info_resp_msg_parse_s3_tiering_cfgs(r, &got_cfgs));
  ASSERT_EQ(got_ids.count, 1u);
  // An id is kept in the element's data pointer itself, which is why plist_uninit is enough for
  // this list while the configurations need their own destroy function.
  EXPECT_EQ(plist_data_to_val(got_ids.head->data), 4u);
  ASSERT_EQ(got_cfgs.count, 1u);
  const struct s3_tiering_cfg* c = static_cast<const struct s3_tiering_cfg*>(got_cfgs.head->data);
  EXPECT_EQ(c->tiering_id, 4u);
  EXPECT_STREQ(c->policy, "p");
  plist_uninit(&got_ids);
  destroy_s3_tiering_cfg_list_elems(&got_cfgs);
  EXPECT_EQ(got_cfgs.count, 0u);
  EXPECT_EQ(got_cfgs.head, nullptr);
  // The first call left a count of 0 and a null head, so a repeated call finds nothing to free and
  // has to return quietly.
  destroy_s3_tiering_cfg_list_elems(&got_cfgs);

  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_S3_INFO_RESP, 0x2, cat({ids, cfgs})))->op_code, 0)
      << "the third list is required";
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_S3_INFO_RESP, 0x1, cat({ids, cfgs, extra})))->op_code, 0);
}

// --- project quota ------------------------------------------------------------------------------
TEST(ProjquotaMsgs, RequestsGolden) {
  const struct entry_id_u32 eid = {1, 2, 3};  // first, eight-digit, four-digit
  struct rm_projquota_info_msg rm;
  // No path is passed in, yet the field is still written as an empty str4 of 8 bytes. Leaving it
  // out would give a payload of 16 bytes instead of 24.
  rm_projquota_info_msg_init(&rm, &eid);
  const bytes rm_payload = {
      0, 0, 0, 0,              // value 0
      1, 0, 0, 0,              // entry id, first number
      2, 0, 0, 0,              // second (eight digits)
      3, 0, 0, 0,              // third (four digits)
      0, 0, 0, 0, 0, 0, 0, 0,  // empty str4: length 0, NUL, 3 padding
  };
  ASSERT_EQ(rm_payload.size(), 24u);
  EXPECT_EQ(qelt_test::encode_msg(&rm.base), wire_message(QELT_OP_RM_PROJQUOTA, 0, rm_payload));

  struct set_projquota_info_msg set;
  set_projquota_info_msg_init(&set, &eid, "/abc");
  // Unlike the removal, this has no leading value: the 12 entry id bytes come first, then 16 zero
  // bytes, then the path. "/abc" fills four bytes exactly, so its NUL costs four more with the
  // padding: 4 + 4 + 4 = 12.
  EXPECT_EQ(qelt_test::encode_msg(&set.base), wire_message(QELT_OP_SET_PROJQUOTA, 0,
                                                           cat({bytes(rm_payload.begin() + 4, rm_payload.begin() + 16),
                                                                bytes(16, 0),
                                                                {4, 0, 0, 0, '/', 'a', 'b', 'c', 0, 0, 0, 0}})));

  struct get_projquota_info_msg get;
  get_projquota_info_msg_init(&get, "/q");
  // This request writes its path without padding, 7 bytes for "/q", where the two above round
  // theirs up to a multiple of four.
  EXPECT_EQ(qelt_test::encode_msg(&get.base),
            wire_message(QELT_OP_GET_PROJQUOTA, 0, {3, 0, 0, 0, 2, 0, 0, 0, '/', 'q', 0}));
}

// A quota record: seven u64 (project id 5, inodes 10/100, bytes 20/200, two carried values), the
// entry id 1/2/3, the parent project id 4, then the path as str4.
bytes quota_record(const bytes& path, bool with_parent = true) {
  // Seven u64 and three u32 make 56 + 12 = 68 bytes; the parent id brings that to 76.
  bytes r =
      cat({le(5, 8), le(10, 8), le(100, 8), le(20, 8), le(200, 8), le(6, 8), le(7, 8), le(1, 4), le(2, 4), le(3, 4)});
  // Ends the record at 68 bytes, without the path as well as without the parent id, which gives
  // the tests a record that is cut short.
  if (!with_parent) return r;
  return cat({r, le(4, 8), path});
}

// Reading takes two stages. The factory checks how the list is framed, and the parse call walks
// the records. A broken record therefore still gives a message with its op code, and the failure
// shows only when the list is parsed.
TEST(ProjquotaResp, RecordsAreReadUntilTheFirstBadOne) {
  const bytes path = {2, 0, 0, 0, '/', 'd', 0, 0};
  ASSERT_EQ(quota_record(path).size(), 76u + 8u);
  // The nest total counts itself: 4 + 4 (count) + records.
  auto reply = [](u32 count, const bytes& recs) {
    // The two bytes after the leading u32 are the validity flags for inode and space data. With
    // records of 84 and 68 bytes the list total is 8 + 152 = 160.
    return cat({le(0, 4), {1, 0}, le(8 + recs.size(), 4), le(count, 4), recs});
  };
  auto m = from_buf(
      wire_message(QELT_OP_GET_PROJQUOTA_RESP, 0, reply(2, cat({quota_record(path), quota_record(path, false)}))));
  ASSERT_EQ(m->op_code, QELT_OP_GET_PROJQUOTA_RESP);
  const struct get_projquota_info_resp* r = container_of(m.get(), struct get_projquota_info_resp, base);
  EXPECT_TRUE(get_projquota_info_resp_get_inode_data_valid(r));
  EXPECT_FALSE(get_projquota_info_resp_get_space_data_valid(r));
  struct plist recs;
  plist_init(&recs);
  {
    qelt_test::wire_log_capture cap;
    EXPECT_FALSE(get_projquota_info_resp_parse_quota_data_list(r, &recs));
    EXPECT_EQ(klog_count("failed to decode quota data"), 1);
  }
  // The record read before the failure stays in the list, so a caller has to destroy the elements
  // even when the parse returned false.
  ASSERT_EQ(recs.count, 1u);
  const struct projquota_data* q = static_cast<const struct projquota_data*>(recs.head->data);
  EXPECT_EQ(q->project_id, 5u);
  EXPECT_EQ(q->inode_limit, 100u);
  EXPECT_EQ(q->byte_limit, 200u);
  EXPECT_EQ(q->value48, 7u);
  // The entry id travels as first, last, middle, so the third number on the wire is the middle
  // one.
  EXPECT_EQ(q->eid.first, 1u);
  EXPECT_EQ(q->eid.last, 2u);
  EXPECT_EQ(q->eid.middle, 3u);
  EXPECT_EQ(q->parent_project_id, 4u);
  EXPECT_STREQ(q->path, "/d");
  destroy_projquota_data_list_elems(&recs);
  EXPECT_EQ(recs.count, 0u);

  auto empty = from_buf(wire_message(QELT_OP_GET_PROJQUOTA_RESP, 0, reply(0, {})));
  ASSERT_EQ(empty->op_code, QELT_OP_GET_PROJQUOTA_RESP);
  EXPECT_TRUE(get_projquota_info_resp_parse_quota_data_list(
      container_of(empty.get(), struct get_projquota_info_resp, base), &recs));
  EXPECT_EQ(recs.count, 0u);

  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_PROJQUOTA_RESP, 0, cat({le(0, 4), {1, 0}, le(4, 4)})))->op_code, 0)
      << "a nest without its count";
  EXPECT_EQ(
      from_buf(wire_message(QELT_OP_GET_PROJQUOTA_RESP, 0, cat({le(0, 4), {1, 0}, le(100, 4), le(0, 4)})))->op_code, 0)
      << "a nest longer than the payload";
}

// --- QoS ------------------------------------------------------------------------------------------
TEST(QosMsgs, UsageReportOfZeroAndTwoRecords) {
  struct get_qos_client_info_msg m0;
  // A count of 0 comes with a null array, so neither the init nor the encoder may read through the
  // pointer. The list is still framed, with total 8 and count 0.
  get_qos_client_info_msg_init(&m0, 7, 0, nullptr);
  EXPECT_EQ(qelt_test::encode_msg(&m0.base),
            wire_message(QELT_OP_GET_QOS_CLIENT_INFO, 0, {7, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}));

  // In memory: read bw, write bw, read ops, write ops, total bw, total ops, metadata ops.
  const struct qos_usage_record recs[2] = {
      {{1, 2, 3}, 11, 12, 13, 14, 15, 16, 17},
      {{4, 5, 6}, 21, 22, 23, 24, 25, 26, 27},
  };
  // On the wire: entry id, read bw, write bw, total bw, read ops, write ops, total ops, metadata ops.
  bytes wire_recs;
  // The two orders differ, so the encoder has to write field by field and cannot copy the struct.
  // The first record's 11 to 17 go out as 11, 12, 15, 13, 14, 16, 17; as the values differ, a
  // swapped pair changes the bytes.
  for (const auto& r : recs)
    wire_recs = cat({wire_recs, le(r.eid.first, 4), le(r.eid.last, 4), le(r.eid.middle, 4), le(r.read_bps, 8),
                     le(r.write_bps, 8), le(r.total_bps, 8), le(r.read_iops, 8), le(r.write_iops, 8),
                     le(r.total_iops, 8), le(r.qps, 8)});
  ASSERT_EQ(wire_recs.size(), 136u);
  const bytes payload = cat({le(7, 4), le(8 + 136, 4), le(2, 4), wire_recs});
  ASSERT_EQ(payload.size(), 148u);
  struct get_qos_client_info_msg m2;
  get_qos_client_info_msg_init(&m2, 7, 2, recs);
  EXPECT_EQ(qelt_test::encode_msg(&m2.base), wire_message(QELT_OP_GET_QOS_CLIENT_INFO, 0, payload));
}

// The three requests are laid out differently: the removal puts a u32 0 before the entry id, the
// setter starts with the entry id and has 0x1 as the second argument of wire_message, and the
// query has no entry id and leaves its path unpadded.
TEST(QosMsgs, RequestsGolden) {
  const struct entry_id_u32 eid = {1, 2, 3};
  struct rm_qos_info_msg rm;
  rm_qos_info_msg_init(&rm, &eid, "/d");
  EXPECT_EQ(
      qelt_test::encode_msg(&rm.base),
      wire_message(QELT_OP_RM_QOS, 0, cat({le(0, 4), le(1, 4), le(2, 4), le(3, 4), {2, 0, 0, 0, '/', 'd', 0, 0}})));
  struct set_qos_info_msg set;
  set_qos_info_msg_init(&set, &eid, "/d");
  EXPECT_EQ(qelt_test::encode_msg(&set.base),
            wire_message(QELT_OP_SET_QOS, 0x1, cat({le(1, 4), le(2, 4), le(3, 4), {2, 0, 0, 0, '/', 'd', 0, 0}})));
  struct get_qos_info_msg get;
  get_qos_info_msg_init(&get, "/q");
  EXPECT_EQ(qelt_test::encode_msg(&get.base), wire_message(QELT_OP_GET_QOS, 0, {2, 0, 0, 0, 2, 0, 0, 0, '/', 'q', 0}));
}

bytes qos_record(u32 first) {
  return cat({le(first, 4), le(2, 4), le(3, 4), le(100, 8), le(200, 8), le(300, 8), le(10, 8), le(20, 8), le(30, 8),
              le(5, 8)});
}

TEST(QosResp, ListsAndGrantedLimits) {
  const bytes path = {2, 0, 0, 0, '/', 'd', 0, 0};
  const bytes recs = cat({qos_record(1), path, qos_record(9)});  // the second lacks its path
  // The records take 68 + 8 + 68 = 144 bytes, so the total is 152. Total and count are both right,
  // which leaves the missing path to be found by the parser and not by the factory.
  auto m = from_buf(wire_message(QELT_OP_GET_QOS_RESP, 0, cat({le(0, 4), le(8 + recs.size(), 4), le(2, 4), recs})));
  ASSERT_EQ(m->op_code, QELT_OP_GET_QOS_RESP);
  struct plist got;
  plist_init(&got);
  EXPECT_FALSE(get_qos_info_resp_parseqos_data_list(container_of(m.get(), struct get_qos_info_resp, base), &got));
  ASSERT_EQ(got.count, 1u);
  const struct qos_data* q = static_cast<const struct qos_data*>(got.head->data);
  EXPECT_EQ(q->eid.first, 1u);
  EXPECT_EQ(q->total_bps, 300);
  EXPECT_EQ(q->read_iops, 10);
  EXPECT_EQ(q->qps, 5);
  EXPECT_STREQ(q->path, "/d");
  destroy_qos_data_list_elems(&got);

  // Granted limits: no leading u32, no paths.
  const bytes granted = cat({qos_record(1), qos_record(2)});
  auto g =
      from_buf(wire_message(QELT_OP_GET_QOS_CLIENT_INFO_RESP, 0, cat({le(8 + granted.size(), 4), le(2, 4), granted})));
  ASSERT_EQ(g->op_code, QELT_OP_GET_QOS_CLIENT_INFO_RESP);
  // These records follow each other every 68 bytes with no path between them, so they have their
  // own parser, though it fills the same qos_data struct and leaves the path null.
  EXPECT_TRUE(
      get_qos_client_info_resp_parseqos_data_list(container_of(g.get(), struct get_qos_client_info_resp, base), &got));
  ASSERT_EQ(got.count, 2u);
  EXPECT_EQ(static_cast<const struct qos_data*>(got.tail->data)->eid.first, 2u);
  EXPECT_EQ(static_cast<const struct qos_data*>(got.tail->data)->path, nullptr);
  destroy_qos_client_info_list_elems(&got);

  auto none = from_buf(wire_message(QELT_OP_GET_QOS_CLIENT_INFO_RESP, 0, cat({le(8, 4), le(0, 4)})));
  ASSERT_EQ(none->op_code, QELT_OP_GET_QOS_CLIENT_INFO_RESP);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_QOS_CLIENT_INFO_RESP, 0, le(4, 4)))->op_code, 0)
      << "the body must hold the count";
}

// --- SLA --------------------------------------------------------------------------------------------
struct sla_reply_record* sla_record(u32 first, const char* path) {
  // Record and path both come from os_kzalloc because the reply they are added to takes them over
  // and its uninit releases them; no test frees a record itself. Zeroed memory also leaves the
  // path null when none is given.
  struct sla_reply_record* r = static_cast<struct sla_reply_record*>(os_kzalloc(sizeof(*r)));
  r->eid[0] = first;
  r->eid[1] = 2;
  r->eid[2] = 3;
  for (int i = 0; i < 8; i++) r->counters[i] = 100 + i;
  for (int i = 0; i < SLA_BUCKET_COUNT; i++) {
    // Each array has its own range of values, so an element out of place is visible: index 3 gives
    // {1003, 1103} here and {2003, 2103} in the second array.
    r->sla_bucket_1[i] = {static_cast<u64>(1000 + i), static_cast<u64>(1100 + i)};
    r->sla_bucket_2[i] = {static_cast<u64>(2000 + i), static_cast<u64>(2100 + i)};
  }
  for (int i = 0; i < SLA_IO_PATTERN_BUCKET_COUNT; i++) {
    r->io_pattern_bucket_1[i] = {static_cast<u64>(3000 + i), static_cast<u64>(3100 + i)};
    r->io_pattern_bucket_2[i] = {static_cast<u64>(4000 + i), static_cast<u64>(4100 + i)};
  }
  if (path) {
    r->path = static_cast<char*>(os_kzalloc(std::strlen(path) + 1));
    std::strcpy(r->path, path);
  }
  return r;
}

// The entry as its table gives it: entry id, eight counters, for each bucket the second array's
// two values then the first's, the same for the I/O-pattern buckets, then the path as str4.
bytes sla_entry_bytes(u32 first, const bytes& path_str4) {
  // The parts add up to 12 + 64 = 76 bytes, then 10 * 32 = 320 and 9 * 32 = 288, which is 684
  // before the path.
  bytes b = cat({le(first, 4), le(2, 4), le(3, 4)});
  for (int i = 0; i < 8; i++) b = cat({b, le(100 + i, 8)});
  // The bucket counts 10 and 9 are plain numbers, so a change to the constants makes the encoded
  // reply differ from this vector. Bucket 0 reads 2000, 2100, 1000, 1100.
  for (int i = 0; i < 10; i++) b = cat({b, le(2000 + i, 8), le(2100 + i, 8), le(1000 + i, 8), le(1100 + i, 8)});
  for (int i = 0; i < 9; i++) b = cat({b, le(4000 + i, 8), le(4100 + i, 8), le(3000 + i, 8), le(3100 + i, 8)});
  return cat({b, path_str4});
}

TEST(SlaMsgs, EntriesOf692And696BytesWithTheirPath) {
  struct case_ {
    const char* path;
    bytes str4;
    size_t entry_len;
  };
  // A missing path is sent as an empty str4 of 8 bytes. "/ab" and its NUL fill four bytes exactly,
  // so it also takes 8, while one more character pushes the field to 12 and the entry to 696.
  const case_ cases[] = {
      {nullptr, {0, 0, 0, 0, 0, 0, 0, 0}, 692},
      {"/ab", {3, 0, 0, 0, '/', 'a', 'b', 0}, 692},
      {"/abc", {4, 0, 0, 0, '/', 'a', 'b', 'c', 0, 0, 0, 0}, 696},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.entry_len);
    bytes entry = sla_entry_bytes(7, c.str4);
    ASSERT_EQ(entry.size(), c.entry_len);
    struct get_sla_info_resp reply;
    get_sla_info_resp_msg_init(&reply, 1);
    plist_add_tail(&reply.recs, sla_record(7, c.path));
    const bytes payload = cat({le(1, 4), le(8 + entry.size(), 4), le(1, 4), entry});
    EXPECT_EQ(qelt_test::encode_msg(&reply.base), wire_message(QELT_OP_GET_SLA_RESP, 0, payload));
    get_sla_info_resp_msg_uninit(&reply);
    EXPECT_EQ(reply.recs.count, 0u);
  }
}

// The scope decides the length of the query: with 1 nothing has to follow, with 0 the three entry
// id numbers are required, and a partly sent id is refused as a whole.
TEST(SlaMsgs, QueryDecodes) {
  auto all = from_buf(wire_message(QELT_OP_GET_SLA, 0, le(1, 4)));
  ASSERT_EQ(all->op_code, QELT_OP_GET_SLA);
  EXPECT_EQ(container_of(all.get(), struct get_sla_info_msg, base)->scope, 1u);
  auto one = from_buf(wire_message(QELT_OP_GET_SLA, 0, cat({le(0, 4), le(1, 4), le(2, 4), le(3, 4)})));
  ASSERT_EQ(one->op_code, QELT_OP_GET_SLA);
  EXPECT_EQ(container_of(one.get(), struct get_sla_info_msg, base)->eid.middle, 3u);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_SLA, 0, le(0, 4)))->op_code, 0) << "scope 0 needs the entry id";
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_SLA, 0, cat({le(0, 4), le(1, 4), le(2, 4)})))->op_code, 0);
}

void count_batch(struct get_sla_info_resp* reply, void* arg) {
  // arg is the vector that the test gave to the batching call, which passes it through. Only the
  // count is stored, so nothing depends on the batch outliving this callback.
  static_cast<std::vector<u64>*>(arg)->push_back(reply->recs.count);
  EXPECT_EQ(reply->scope, 5u);
}

// A batch goes out when it reaches 64 records, and one more goes out at the end with what is left,
// even if that is nothing. So n records give n / 64 + 1 batches, and the last has fewer than 64:
// 130 gives 64, 64 and 2, while 64 gives 64 and 0.
TEST(SlaMsgs, AnswersCarryAtMost64Records) {
  struct case_ {
    int n;
    std::vector<u64> batches;
  };
  const case_ cases[] = {
      {0, {0}}, {1, {1}}, {63, {63}}, {64, {64, 0}}, {128, {64, 64, 0}}, {130, {64, 64, 2}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.n);
    struct get_sla_info_resp holding;
    get_sla_info_resp_msg_init(&holding, 5);
    for (int i = 0; i < c.n; i++) plist_add_tail(&holding.recs, sla_record(static_cast<u32>(i), nullptr));
    std::vector<u64> got;
    get_sla_info_resp_msg_send_in_batches(&holding, false, count_batch, &got);
    EXPECT_EQ(got, c.batches);
    EXPECT_EQ(holding.recs.count, static_cast<u64>(c.n)) << "the records stay with the holding reply";
    // The batches only borrow the records, so this is the one place that releases them; a batch
    // that freed its share would turn this into a second free.
    get_sla_info_resp_msg_uninit(&holding);
  }
}

// 64 records with long paths exceed the largest datagram although a larger buffer would hold
// them: nothing is encoded, with the warning and the log line of an answer that does not fit.
bool sla_oversize_is_refused() {
  // Results are gathered in a bool and not with EXPECT, since this runs in a child process that
  // reports through its exit code. The capture has to live until the log lines have been counted.
  qelt_test::wire_log_capture cap;
  // A 400 character path takes 4 + 400 + 4 = 408 bytes and its entry 684 + 408 = 1092. With 64
  // entries and 52 bytes in front the message is 69940 bytes long, over the datagram limit but
  // under the buffer's 131072.
  std::string path(400, 'p');
  struct get_sla_info_resp reply;
  get_sla_info_resp_msg_init(&reply, 1);
  for (int i = 0; i < SLA_RESP_MAX_RECORDS; i++) plist_add_tail(&reply.recs, sla_record(1, path.c_str()));
  u32 len = msg_get_len(&reply.base);
  std::vector<char> buf(1 << 17);
  bool ok = len > SLA_RESP_MAX_DATAGRAM && len < buf.size();
  ok = ok && get_sla_info_resp_msg_xlate(&reply, buf.data(), buf.size()) == 0;
  // The size logged is the datagram limit and not that of the buffer passed in. The lines are
  // counted before the further calls, so they belong to this refusal alone.
  ok = ok && klog_count("buff size: 65507 msg_len: ") == 1 && klog_count("unable to xlate forward response") == 1;
  get_sla_info_resp_msg_uninit(&reply);

  // A small answer fits and is encoded whole.
  get_sla_info_resp_msg_init(&reply, 1);
  plist_add_tail(&reply.recs, sla_record(1, nullptr));
  // 40 bytes of header, 4 of scope, 8 for the list's total and count, and one entry of 692 make
  // 744, which is also why the 100 byte buffer below is too small.
  ok = ok && get_sla_info_resp_msg_xlate(&reply, buf.data(), 65536) == 40 + 4 + 8 + 692;
  ok = ok && get_sla_info_resp_msg_xlate(&reply, buf.data(), 100) == 0;
  get_sla_info_resp_msg_uninit(&reply);
  return ok;
}

TEST(SlaMsgsOnce, AnswerLongerThanADatagramIsNotSent) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking, so
  // what earlier tests did in this process, such as a message already logged, cannot influence the
  // counts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(sla_oversize_is_refused() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// What the serving side writes with the same layouts reads back through the factory.
TEST(ServiceMsgs, ServingSideRepliesReadBack) {
  char buf[4096];

  // The record lies on the stack and its path is a literal, so the source list is emptied with
  // plist_uninit alone. Lists filled by a parser go through the destroy functions instead; using
  // one of those here would free memory that was never allocated.
  struct projquota_data q = {5, 10, 100, 20, 200, 6, 7, {1, 2, 3}, 4, const_cast<char*>("/d")};
  struct plist qs;
  plist_init(&qs);
  plist_add_tail(&qs, &q);
  struct get_projquota_info_resp pr;
  get_projquota_info_resp_msg_init(&pr.base);
  pr.inode_data_valid = true;
  // The reply only points at the list, so qs has to stay valid until the payload has been encoded.
  pr.recs_src = &qs;
  struct encode_ctx e = {buf, 0};
  __msg_encode_header(&pr.base, &e, true);
  get_projquota_info_resp_peer_encode_payload(&pr.base, &e);
  // The header was written before the payload's size was known, so the total length goes into its
  // first four bytes last.
  codec_put_le(buf, e.len, 4);
  auto m = from_buf(bytes(buf, buf + e.len));
  ASSERT_EQ(m->op_code, QELT_OP_GET_PROJQUOTA_RESP);
  struct plist got;
  plist_init(&got);
  ASSERT_TRUE(
      get_projquota_info_resp_parse_quota_data_list(container_of(m.get(), struct get_projquota_info_resp, base), &got));
  ASSERT_EQ(got.count, 1u);
  EXPECT_STREQ(static_cast<struct projquota_data*>(got.head->data)->path, "/d");
  EXPECT_EQ(static_cast<struct projquota_data*>(got.head->data)->parent_project_id, 4u);
  destroy_projquota_data_list_elems(&got);
  plist_uninit(&qs);

  // qos_data keeps each total right after its read and write values, as the wire does and
  // qos_usage_record does not. So 3 is the total bandwidth, 6 the total operations and 7 the qps
  // field.
  struct qos_data d = {{1, 2, 3}, 1, 2, 3, 4, 5, 6, 7, const_cast<char*>("/e")};
  struct plist ds;
  plist_init(&ds);
  plist_add_tail(&ds, &d);
  struct get_qos_info_resp qr;
  get_qos_info_resp_msg_init(&qr.base);
  qr.recs_src = &ds;
  // Encoding starts again at the front of buf. Bytes of the earlier message may remain behind
  // e.len, so only the first e.len bytes are handed on.
  e = {buf, 0};
  __msg_encode_header(&qr.base, &e, true);
  get_qos_info_resp_peer_encode_payload(&qr.base, &e);
  codec_put_le(buf, e.len, 4);
  m = from_buf(bytes(buf, buf + e.len));
  ASSERT_EQ(m->op_code, QELT_OP_GET_QOS_RESP);
  ASSERT_TRUE(get_qos_info_resp_parseqos_data_list(container_of(m.get(), struct get_qos_info_resp, base), &got));
  ASSERT_EQ(got.count, 1u);
  EXPECT_EQ(static_cast<struct qos_data*>(got.head->data)->qps, 7);
  EXPECT_STREQ(static_cast<struct qos_data*>(got.head->data)->path, "/e");
  destroy_qos_data_list_elems(&got);

  struct get_qos_client_info_resp gr;
  get_qos_client_info_resp_msg_init(&gr.base);
  gr.recs_src = &ds;
  u32 len = msg_encode_to_buf(&gr.base, buf, sizeof(buf));
  EXPECT_EQ(len, 40u + 8u + 68u) << "granted records carry no path";
  m = from_buf(bytes(buf, buf + len));
  ASSERT_EQ(m->op_code, QELT_OP_GET_QOS_CLIENT_INFO_RESP);
  ASSERT_TRUE(
      get_qos_client_info_resp_parseqos_data_list(container_of(m.get(), struct get_qos_client_info_resp, base), &got));
  EXPECT_EQ(static_cast<struct qos_data*>(got.head->data)->total_bps, 3);
  destroy_qos_client_info_list_elems(&got);
  plist_uninit(&ds);

  // The request the client sends reads back on the serving side through the peer slot.
  struct get_qos_info_msg gq;
  get_qos_info_msg_init(&gq, "/q");
  len = msg_encode_to_buf(&gq.base, buf, sizeof(buf));
  struct get_qos_info_msg in = {};
  // The factory is not involved here, so the header is skipped by hand and the context covers the
  // payload alone: a u32 and 7 bytes of path, 11 in all.
  struct decode_ctx c = decode_ctx_of(buf + MSG_HEADER_LEN, len - MSG_HEADER_LEN);
  ASSERT_TRUE(get_qos_info_msg_peer_decode_payload(&in.base, &c));
  EXPECT_EQ(qelt_test::text_of(in.path), "/q");
}

}  // namespace

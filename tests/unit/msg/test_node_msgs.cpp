// Node presence, registration, node lists and the management address list against byte vectors
// written by hand from their field tables: what the client writes, and what it reads through the
// factory, with the parts that the header's feature flags switch on and off.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kernel/slab.h"
#include "source/common/lib/codec_records.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/map_msgs.h"
#include "source/common/net/msg/nodes/mgr_ip_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/sock/nic_addr.h"
#include "tests/unit/msg/msg_test_fixture.h"

namespace {

using bytes = qelt_test::wire_bytes;
using qelt_test::cat;
using qelt_test::from_buf;
using qelt_test::le;
using qelt_test::wire_header;
using qelt_test::wire_message;

// Feature bits: 64 bits, a zero word, bit 0 set.
const bytes kBits = {64, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
// NIC list of one IPv4 interface eth0 (kind 0, 10.1.2.3, TCP), the 44-byte form.
const bytes kNicRec = {
    0,   0,   0,   0,                                        // kind
    0,   0,   0,   0,                                        // is_ipv6, zero
    10,  1,   2,   3,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // address
    'e', 't', 'h', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // name
    0,   0,   0,   0,                                        // type TCP, zero
};
// The list is a 32-bit count followed by the records, so this is 4 + 44 = 48 bytes.
const bytes kNics1 = cat({{1, 0, 0, 0}, kNicRec});

// Builds the interface that kNicRec describes. Zeroed memory supplies the fields left alone here,
// which match the zero kind, is_ipv6 and type words of the record. It is allocated on the heap
// because the fixture hands the list to nic_rec_list_free.
struct nic_addr* eth0() {
  struct nic_addr* n = static_cast<struct nic_addr*>(kzalloc(sizeof(*n), GFP_KERNEL));
  const u8 a[4] = {10, 1, 2, 3};
  std::memcpy(n->addr, a, 4);
  std::strcpy(n->name, "eth0");
  return n;
}

// Owns the NIC list and the feature bits that the messages under test refer to by pointer. Declare
// it before the message and keep it alive until encoding is done. Its contents must stay in step
// with kNics1 and kBits.
struct nic_fixture {
  struct plist nics;
  struct bit_stor bits;
  nic_fixture() {
    plist_init(&nics);
    plist_add_tail(&nics, eth0());
    bit_stor_init(&bits);
    // Bit 0 gives the low word 1 that kBits expects.
    bit_stor_set_bit(&bits, 0, true);
  }
  ~nic_fixture() {
    nic_rec_list_free(&nics);
    bit_stor_uninit(&bits);
  }
};

// --- heartbeat 1020 ------------------------------------------------------------------------------
// The client's heartbeat with flags 0x1a: version text, mount strings, 44-byte NIC records.
const bytes kHbPayload = cat({
    kBits,                           // 1 feature bits
    {0, 0, 0, 0, 0, 0, 0, 0},        // 2 reserved word 1
    {0, 0, 0, 0, 0, 0, 0, 0},        // 3 reserved word 2
    {3, 0, 0, 0},                    // 4 node type 3
    {0x01, 0x0d, 0x06, 0x04},        // 5 version code 0x04060D01
    {3, 0, 0, 0, '6', '.', '1', 0},  // 6 version text "6.1"
    {2, 0, 0, 0, 'c', '1', 0},       // 7 string id "c1"
    {0, 0, 0, 0, 0, 0, 0, 0},        // 8 ack id str4 "": length, NUL, 3 padding
    {7, 0, 0, 0},                    // 9 numeric id 7
    {0, 0, 0, 0},                    // 10 root owner 0
    {0},                             // 11 root owner not a group
    {0},                             // 12 not the master
    {0x5c, 0x1b},                    // 13 UDP port 7004
    {0, 0},                          // 14 TCP port 0
    kNics1,                          // 15 NIC list
    {2, 0, 0, 0, '/', 'm', 0},       // 16 mount path "/m"
    {1, 0, 0, 0, 't', 0},            // 17 mount time "t"
});

TEST(HbMsg, ClientHeartbeatGolden) {
  nic_fixture f;
  struct hb_msg_ex hb = {};
  hb_msg_ex_init(&hb, HB_MSG_CLIENT_FLAGS);
  // For encoding, the message points at the caller's bit set and NIC list; after decoding, the
  // tests read the NIC list through nics.view instead.
  hb.features.set = &f.bits;
  hb.node_type = 3;
  hb.version_code = 0x04060D01;
  hb.version_text = {"6.1", 3};
  hb.str_id = {"c1", 2};
  hb.ack_id = {"", 0};
  hb.num_id = 7;
  hb.udp_port = 7004;
  hb.nics.nics = &f.nics;
  hb.mnt_path = {"/m", 2};
  hb.mnt_time = {"t", 1};
  EXPECT_EQ(qelt_test::encode_msg(&hb.base), wire_message(QELT_OP_HB, 0x1a, kHbPayload));

  // Without 0x10 the mount strings are left out; the version text is written whatever 0x8 says.
  struct hb_msg_ex bare = hb;
  // The copy carries the length worked out by the first encoding, and a nonzero length is kept as
  // it is. Without this reset the shorter message would still announce the longer size.
  bare.base.msg_len = 0;
  bare.base.feature_flags = 0x2;
  // The mount strings are the last 13 bytes: 4 + 2 + 1 for "/m" and 4 + 1 + 1 for "t".
  bytes no_mount(kHbPayload.begin(), kHbPayload.end() - 13);
  EXPECT_EQ(qelt_test::encode_msg(&bare.base), wire_message(QELT_OP_HB, 0x2, no_mount));
}

TEST(HbMsg, ReadsTheClientFormAndIgnoresTheMountStrings) {
  auto m = from_buf(wire_message(QELT_OP_HB, 0x1a, kHbPayload));
  // A rejected message comes back as an object with op_code 0, not as null. The op code therefore
  // has to be checked before container_of, which is right only if the object really is a
  // heartbeat.
  ASSERT_EQ(m->op_code, QELT_OP_HB);
  const struct hb_msg_ex* hb = container_of(m.get(), struct hb_msg_ex, base);
  EXPECT_EQ(qelt_test::text_of(hb->version_text), "6.1");
  EXPECT_EQ(qelt_test::text_of(hb->str_id), "c1");
  EXPECT_EQ(hb->ack_id.len, 0u);
  EXPECT_EQ(hb->num_id, 7u);
  EXPECT_EQ(hb->udp_port, 7004);
  EXPECT_EQ(hb->nics.view.count, 1u);
  // The view counts the record bytes without the 4-byte count in front of them.
  EXPECT_EQ(hb->nics.view.bytes, 44u);
  EXPECT_EQ(hb->mnt_path.str, nullptr) << "the client does not read the mount strings";
}

// A management server's heartbeat: no version text (0x8 clear), NIC records with the state and
// link-layer words (0x20, 0x40), an ack id, master and root-owner bytes set.
TEST(HbMsg, ServerHeartbeatWithoutVersionTextAndWithNicWords) {
  // Each extra word adds 4 bytes to the record, state first and link layer second, so 44 becomes
  // 52. With the count this vector is 56 bytes long.
  const bytes nic52 = cat({{1, 0, 0, 0}, kNicRec, {1, 0, 0, 0}, {2, 0, 0, 0}});
  const bytes payload = cat({
      kBits,
      {9, 0, 0, 0, 0, 0, 0, 0},  // reserved words, not read
      {9, 0, 0, 0, 0, 0, 0, 0},
      {4, 0, 0, 0},                    // node type 4 (mgr)
      {5, 0, 0, 0},                    // version code
      {2, 0, 0, 0, 'm', '1', 0},       // string id "m1"; no version text before it
      {3, 0, 0, 0, 'a', 'c', 'k', 0},  // ack id str4 "ack": 3 + NUL fill 4 bytes
      {2, 0, 0, 0},                    // numeric id 2
      {1, 0, 0, 0},                    // root owner 1
      {1},                             // root owner is a group
      {1},                             // the master
      {0x58, 0x1b},                    // UDP port 7000
      {0x59, 0x1b},                    // TCP port 7001
      nic52,
  });
  // 0x60 is 0x20 and 0x40 together, so both extra words are expected in each NIC record.
  auto m = from_buf(wire_message(QELT_OP_HB, 0x60, payload));
  ASSERT_EQ(m->op_code, QELT_OP_HB);
  const struct hb_msg_ex* hb = container_of(m.get(), struct hb_msg_ex, base);
  EXPECT_EQ(hb->version_text.len, 0u);
  EXPECT_EQ(qelt_test::text_of(hb->str_id), "m1");
  EXPECT_EQ(qelt_test::text_of(hb->ack_id), "ack");
  EXPECT_TRUE(hb->is_master);
  EXPECT_TRUE(hb->root_is_group);
  EXPECT_EQ(hb->root_owner, 1u);
  EXPECT_EQ(hb->tcp_port, 7001);
  ASSERT_EQ(hb->nics.view.bytes, 52u);
  struct plist nics;
  plist_init(&nics);
  // The factory leaves the NIC list as a view, and this second step turns it into nic_addr
  // entries. The two true arguments announce the state and link-layer words and must agree with
  // the 0x60 in the header, or the records would be split at the wrong places. The entries belong
  // to the test, which frees them below.
  ASSERT_TRUE(decode_nic_list(&hb->nics.view, &nics, true, true));
  const struct nic_addr* n = static_cast<const struct nic_addr*>(nics.head->data);
  EXPECT_EQ(n->gstate, 1);
  EXPECT_EQ(n->link_layer, 2);
  nic_rec_list_free(&nics);

  // Taking off nic52.size() bytes removes the count as well as the record, so kNics1 can be put in
  // its place as a complete list.
  bytes nic44_payload(payload.begin(), payload.end() - nic52.size());
  nic44_payload = cat({nic44_payload, kNics1});
  EXPECT_EQ(from_buf(wire_message(QELT_OP_HB, 0x0, nic44_payload))->op_code, QELT_OP_HB);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_HB, 0x60, nic44_payload))->op_code, 0) << "a 44-byte record is short of 52";
  EXPECT_EQ(from_buf(wire_message(QELT_OP_HB, 0x64, payload))->op_code, 0) << "0x4 is outside the mask";
  // Besides the NIC list, 5 more bytes go: the two ports of 2 bytes each and the master byte. The
  // payload then ends right after the root-is-group byte.
  bytes no_master(payload.begin(), payload.end() - nic52.size() - 5);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_HB, 0x60, no_master))->op_code, 0) << "a missing bool byte fails";
}

TEST(HbMsg, EveryCutFails) {
  // The mount strings are left off because the decoder does not read them: a cut inside them would
  // still decode, and the check would fail for no good reason.
  qelt_test::wire_expect_every_cut_fails(
      bytes(kHbPayload.begin(), kHbPayload.end() - 13),
      [](struct decode_ctx* c) {
        // Each call decodes into a new message, so fields filled by one attempt cannot help the
        // next.
        struct hb_msg_ex hb = {};
        // 0x8 makes the decoder expect the version text that kHbPayload contains. The NIC word
        // flags stay clear because its record has the 44-byte form.
        hb_msg_ex_init(&hb, 0x8);
        return hb_msg_ex_decode_payload(&hb.base, c);
      },
      "heartbeat");
}

// --- heartbeat request 1019, remove node 1013 ----------------------------------------------------
TEST(HbReqMsg, BareHeaderGolden) {
  struct hb_req_msg_ex req;
  hb_req_msg_ex_init(&req);
  // The total length of 40 is the header alone, so this message has no payload. 0x39 is 0x20,
  // 0x10, 0x8 and 0x1 together, and the rejected 0x3b adds just 0x2.
  EXPECT_EQ(qelt_test::encode_msg(&req.base), wire_header(40, 0x39, QELT_OP_HB_REQ));
  auto m = from_buf(wire_header(40, 0x39, QELT_OP_HB_REQ));
  EXPECT_EQ(m->op_code, QELT_OP_HB_REQ);
  EXPECT_EQ(from_buf(wire_header(40, 0x3b, QELT_OP_HB_REQ))->op_code, 0) << "0x2 is outside the mask";
}

TEST(RmNodeMsg, TypeThenIdThenAckIdGolden) {
  // The node type takes 2 bytes here, whereas the heartbeat writes it in 4.
  const bytes payload = {
      2, 0,                     // node type 2
      9, 0, 0, 0,               // numeric id 9
      2, 0, 0, 0, 'a', '1', 0,  // ack id "a1"
  };
  struct rm_node_msg_ex rm;
  rm_node_msg_ex_init(&rm, 2, 9, "a1");
  EXPECT_EQ(qelt_test::encode_msg(&rm.base), wire_message(QELT_OP_RM_NODE, 0, payload));

  auto m = from_buf(wire_message(QELT_OP_RM_NODE, 0, payload));
  ASSERT_EQ(m->op_code, QELT_OP_RM_NODE);
  const struct rm_node_msg_ex* r = container_of(m.get(), struct rm_node_msg_ex, base);
  EXPECT_EQ(r->node_type, 2);
  EXPECT_EQ(r->num_id, 9u);
  EXPECT_EQ(qelt_test::text_of(r->ack_id), "a1");
  EXPECT_EQ(from_buf(wire_message(QELT_OP_RM_NODE, 0x1, payload))->op_code, 0);
  // Five bytes hold the node type and only 3 of the 4 bytes of the numeric id.
  EXPECT_EQ(from_buf(wire_message(QELT_OP_RM_NODE, 0, bytes(payload.begin(), payload.begin() + 5)))->op_code, 0);
}

// --- registration 1039 and its reply 1040 --------------------------------------------------------
TEST(RegisterNodeMsg, GoldenWithAndWithoutTheMountStrings) {
  // The fields are much the same as in the heartbeat but their order is not: the string id and the
  // NIC list come before the node type, and there is no ack id or master byte. A vector cannot be
  // copied from one message to the other.
  nic_fixture f;
  struct register_node_msg reg = {};
  register_node_msg_init(&reg);
  reg.features.set = &f.bits;
  reg.str_id = {"c1", 2};
  reg.nics.nics = &f.nics;
  reg.node_type = 3;
  reg.version_code = 0x04060D01;
  reg.version_text = {"v", 1};
  reg.udp_port = 7004;
  reg.mnt_path = {"/m", 2};
  reg.mnt_time = {"t", 1};
  const bytes head = cat({
      kBits,                      // 1 feature bits
      {0, 0, 0, 0, 0, 0, 0, 0},   // 2 reserved word 1
      {0, 0, 0, 0, 0, 0, 0, 0},   // 3 reserved word 2
      {2, 0, 0, 0, 'c', '1', 0},  // 4 string id "c1"
      kNics1,                     // 5 NIC list
      {3, 0, 0, 0},               // 6 node type 3
      {0x01, 0x0d, 0x06, 0x04},   // 7 version code
      {1, 0, 0, 0, 'v', 0},       // 8 version text "v"
      {0, 0, 0, 0},               // 9 numeric id 0
      {0, 0, 0, 0},               // 10 root owner 0
      {0},                        // 11 not a group
      {0x5c, 0x1b},               // 12 UDP port 7004
      {0, 0},                     // 13 TCP port 0
  });
  const bytes mount = {2, 0, 0, 0, '/', 'm', 0, 1, 0, 0, 0, 't', 0};  // 14 mount path, mount time
  // 0xd is 0x8, 0x4 and 0x1 together. Of these, 0x8 adds the mount strings, as the second encoding
  // shows by clearing only that bit.
  EXPECT_EQ(qelt_test::encode_msg(&reg.base), wire_message(QELT_OP_REGISTER_NODE, 0xd, cat({head, mount})));

  // The first encoding left its length in the message. It has to be zero again for the encoder to
  // work out the shorter one.
  reg.base.msg_len = 0;
  reg.base.feature_flags = 0x5;
  EXPECT_EQ(qelt_test::encode_msg(&reg.base), wire_message(QELT_OP_REGISTER_NODE, 0x5, head))
      << "without 0x8 it ends with the TCP port";
}

TEST(RegisterNodeMsg, ReplyGivesTheNumericId) {
  auto m = from_buf(wire_message(QELT_OP_REGISTER_NODE_RESP, 0, {0x34, 0x12, 0, 0}));
  ASSERT_EQ(m->op_code, QELT_OP_REGISTER_NODE_RESP);
  // The bytes 34 12 00 00 read as 0x1234, and the same reply with one byte fewer must be rejected.
  EXPECT_EQ(container_of(m.get(), struct register_node_resp_msg, base)->num_id, 0x1234u);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_REGISTER_NODE_RESP, 0, {0x34, 0x12, 0}))->op_code, 0);
}

// --- get nodes reply 1018 ----------------------------------------------------------------------
// A node record: features, str4 "m1", NICs, version code 7, [version text], id 42, ports 1 and
// 2, type 4, then the padding to a multiple of 8.
bytes node_record(const bytes& nics, bool version_text) {
  // The nics argument brings its own count. With an empty list this part is 16 + 8 + 4 + 4 = 32
  // bytes.
  bytes r = cat({kBits, {2, 0, 0, 0, 'm', '1', 0, 0}, nics, {7, 0, 0, 0}});
  // The version text is a plain string without padding of its own: 4 for the length, 1 character
  // and the NUL. These 6 bytes turn a 41-byte record into 47.
  if (version_text) r = cat({r, {1, 0, 0, 0, 'v', 0}});
  // The id, the two ports and the type add 9 bytes. Zero bytes then fill the record up to a
  // multiple of 8, and none are added if it already is one.
  r = cat({r, {42, 0, 0, 0}, {1, 0, 2, 0}, {4}});
  while (r.size() % 8) r.push_back(0);
  return r;
}

// Runs each record layout through both stages: the factory accepts the reply and keeps the list as
// a view, then decode_node_rec_list builds the records from that view. The header flags alone tell
// the decoder which optional parts are there.
TEST(GetNodesResp, EachRecordVariant) {
  const bytes nic44 = cat({{1, 0, 0, 0}, kNicRec});
  // The same bytes serve two cases. With 0x80 the extra word is read as the state, with 0x100 as
  // the link layer, which shows that its meaning comes from the flag and not from its place.
  const bytes nic48 = cat({{1, 0, 0, 0}, kNicRec, {1, 0, 0, 0}});
  const bytes nic52 = cat({{1, 0, 0, 0}, kNicRec, {1, 0, 0, 0}, {3, 0, 0, 0}});
  struct variant {
    u16 flags;
    bytes record;
    size_t record_len;  // counted by hand: fields plus padding
    const char* version_text;
    s32 gstate, link_layer;
  };
  const variant cases[] = {
      {0x0, node_record({0, 0, 0, 0}, false), 48, nullptr, 0, 0},  // 41 bytes + 7
      {0x4, node_record({0, 0, 0, 0}, true), 48, "v", 0, 0},       // 47 + 1
      {0x0, node_record(nic44, false), 88, nullptr, 0, 0},         // 85 + 3
      {0x80, node_record(nic48, false), 96, nullptr, 1, 0},        // 89 + 7
      {0x100, node_record(nic48, false), 96, nullptr, 0, 1},
      {0x184, node_record(nic52, true), 104, "v", 1, 3},  // 99 + 5
  };
  for (const variant& v : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << v.flags << " record " << std::dec << v.record_len);
    // Checks the test's own vector first, so that a mistake in node_record is not taken for a
    // decoder failure.
    ASSERT_EQ(v.record.size(), v.record_len);
    // The list begins with its count and a skipped word, which makes 8 bytes. After the record
    // come the root owner 5 and the group byte.
    const bytes payload = cat({{1, 0, 0, 0, 0, 0, 0, 0}, v.record, {5, 0, 0, 0}, {1}});
    auto m = from_buf(wire_message(QELT_OP_GET_NODES_RESP, v.flags, payload));
    ASSERT_EQ(m->op_code, QELT_OP_GET_NODES_RESP);
    const struct get_nodes_resp_msg* r = container_of(m.get(), struct get_nodes_resp_msg, base);
    EXPECT_EQ(r->root_owner, 5u);
    EXPECT_TRUE(r->root_is_group);
    ASSERT_EQ(r->nodes.count, 1u);
    // The options are taken from the received message, so the second stage reads the records with
    // the layout that its flags announced.
    struct node_list_opts o = get_nodes_resp_msg_list_opts(r);
    struct plist recs;
    plist_init(&recs);
    ASSERT_TRUE(decode_node_rec_list(&r->nodes, &recs, &o));
    const struct node_rec* n = static_cast<const struct node_rec*>(recs.head->data);
    EXPECT_EQ(n->num_id, 42u);
    EXPECT_EQ(n->node_type, 4);
    EXPECT_EQ(std::string(n->str_id), "m1");
    if (v.version_text)
      EXPECT_STREQ(n->version_text, v.version_text);
    else
      EXPECT_EQ(n->version_text, nullptr);
    // Cases with an empty NIC list have no head entry to look at.
    if (n->nics.count) {
      const struct nic_addr* nic = static_cast<const struct nic_addr*>(n->nics.head->data);
      EXPECT_EQ(nic->gstate, v.gstate);
      EXPECT_EQ(nic->link_layer, v.link_layer);
    }
    // The records and what they hold are made anew for each variant, so they are released before
    // the next one.
    node_rec_list_free(&recs);

    bytes no_group(payload.begin(), payload.end() - 1);
    EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_NODES_RESP, v.flags, no_group))->op_code, 0)
        << "the group byte is required";
  }
}

TEST(GetNodesResp, CountOnlyAndMask) {
  // With 0x8 the payload is only a 32-bit number. Without it, the same bytes are the start of a
  // list that claims 3 records and has none.
  auto m = from_buf(wire_message(QELT_OP_GET_NODES_RESP, 0x8, {3, 0, 0, 0}));
  ASSERT_EQ(m->op_code, QELT_OP_GET_NODES_RESP);
  EXPECT_EQ(container_of(m.get(), struct get_nodes_resp_msg, base)->count, 3u);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_NODES_RESP, 0x0, {3, 0, 0, 0}))->op_code, 0)
      << "without 0x8 it is a list";
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_NODES_RESP, 0x2, {3, 0, 0, 0}))->op_code, 0) << "0x2 is outside the mask";
  // The shortest full reply is 13 bytes: count and skipped word 8, root owner 4, group byte 1.
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_NODES_RESP, 0x0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))->op_code,
            QELT_OP_GET_NODES_RESP)
      << "an empty list, root owner 0, not a group";
}

// --- management address list 1173 / 1174 ---------------------------------------------------
TEST(MgrIpMsgs, RequestAndAnswerGolden) {
  struct get_all_mgr_ip_msg req;
  get_all_mgr_ip_msg_init(&req);
  EXPECT_EQ(qelt_test::encode_msg(&req.base), wire_header(40, 0, QELT_OP_GET_ALL_MGR_IP));

  // The text has 17 characters, two addresses of 8 and a comma. That number is passed to init and
  // written as the string length; the NUL on the wire is not counted in it.
  const char* list = "10.0.0.1,10.0.0.2";
  const bytes payload = cat({{0, 0, 0, 0},
                             {17, 0, 0, 0},
                             {'1', '0', '.', '0', '.', '0', '.', '1', ',', '1', '0', '.', '0', '.', '0', '.', '2'},
                             {0}});
  struct get_all_mgr_ip_resp_msg resp;
  get_all_mgr_ip_resp_msg_init(&resp, list, 17);
  EXPECT_EQ(qelt_test::encode_msg(&resp.base), wire_message(QELT_OP_GET_ALL_MGR_IP_RESP, 0, payload));

  auto m = from_buf(wire_message(QELT_OP_GET_ALL_MGR_IP_RESP, 0, payload));
  ASSERT_EQ(m->op_code, QELT_OP_GET_ALL_MGR_IP_RESP);
  EXPECT_EQ(qelt_test::text_of(container_of(m.get(), struct get_all_mgr_ip_resp_msg, base)->mgr_ips), list);
  // Three bytes end inside the first 32-bit word.
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_ALL_MGR_IP_RESP, 0, {0, 0, 0}))->op_code, 0);
  // The stated length still covers the whole text here, so the missing NUL is the only reason for
  // the rejection.
  bytes no_nul(payload.begin(), payload.end() - 1);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_ALL_MGR_IP_RESP, 0, no_nul))->op_code, 0);
  EXPECT_EQ(from_buf(wire_header(40, 0, QELT_OP_GET_ALL_MGR_IP))->op_code, QELT_OP_GET_ALL_MGR_IP)
      << "a received request decodes";
}

// --- cluster information, entry owner, access mode ------------------------------------------
TEST(NodeMsgs, FixedAndConditionalReplies) {
  // The reply is nine fields of 8 bytes, 72 in all. Only the lowest byte of the first is set, so
  // cluster_uuid must read as 0x11.
  bytes nine(72, 0);
  nine[0] = 0x11;
  auto ci = from_buf(wire_message(QELT_OP_GET_CLUSTER_INFO_RESP, 0, nine));
  ASSERT_EQ(ci->op_code, QELT_OP_GET_CLUSTER_INFO_RESP);
  EXPECT_EQ(container_of(ci.get(), struct get_cluster_info_resp_msg, base)->cluster_uuid, 0x11u);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_CLUSTER_INFO_RESP, 0, bytes(64, 0)))->op_code, 0)
      << "eight fields are one short";

  // The result decides whether more follows: 8 ends the payload after 4 bytes, while 0 promises an
  // entry that the next case leaves out.
  EXPECT_EQ(from_buf(wire_message(QELT_OP_FIND_OWNER_RESP, 0, {8, 0, 0, 0}))->op_code, QELT_OP_FIND_OWNER_RESP)
      << "a failed result ends the payload";
  EXPECT_EQ(from_buf(wire_message(QELT_OP_FIND_OWNER_RESP, 0, {0, 0, 0, 0}))->op_code, 0) << "result 0 needs the entry";

  auto am = from_buf(wire_message(QELT_OP_GET_CLIENT_ACL_MODE_RESP, 0, {1, 0, 0, 0}));
  ASSERT_EQ(am->op_code, QELT_OP_GET_CLIENT_ACL_MODE_RESP);
  EXPECT_EQ(container_of(am.get(), struct get_client_access_mode_resp_msg, base)->access_mode, 1u);

  // Stats and mirror groups: six empty lists, then the node type only with 0x1.
  bytes lists;
  // An empty list is 8 bytes: a total length that counts its own two words, then a count of 0.
  for (int i = 0; i < 6; i++) lists = cat({lists, {8, 0, 0, 0, 0, 0, 0, 0}});
  auto sg = from_buf(wire_message(QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, 0, lists));
  ASSERT_EQ(sg->op_code, QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP);
  EXPECT_EQ(container_of(sg.get(), struct get_stats_and_mgroups_resp_msg, base)->node_type, 0u);
  auto sg1 = from_buf(wire_message(QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, 0x1, cat({lists, {2, 0, 0, 0}})));
  ASSERT_EQ(sg1->op_code, QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP);
  EXPECT_EQ(container_of(sg1.get(), struct get_stats_and_mgroups_resp_msg, base)->node_type, 2u);
  // The flag promises a node type after the lists, so leaving it out must fail. Without the flag
  // the field stays 0, as checked above.
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, 0x1, lists))->op_code, 0);
}

TEST(NodeMsgs, PeerInfoAndAckGolden) {
  struct peer_info_msg p;
  peer_info_msg_init(&p, 3, 0x0102);
  // The node type fills 4 bytes. The second value 0x0102 goes out as 02 01, and two zero bytes
  // bring the payload to 8.
  EXPECT_EQ(qelt_test::encode_msg(&p.base), wire_message(QELT_OP_PEER_INFO, 0, {3, 0, 0, 0, 2, 1, 0, 0}));
  struct peer_info_msg in = {};
  // The preset 9 makes the effect of a failed decode visible: node_type must be 0 afterwards, so
  // the old value does not survive.
  in.node_type = 9;
  const bytes short_info = {3, 0, 0};
  struct decode_ctx c = decode_ctx_of(short_info.data(), short_info.size());
  EXPECT_FALSE(peer_info_msg_decode_payload(&in.base, &c));
  EXPECT_EQ(in.node_type, 0u);

  struct ack_msg_ex a;
  ack_msg_ex_init(&a, "x");
  EXPECT_EQ(qelt_test::encode_msg(&a.base), wire_message(QELT_OP_ACK, 0, {1, 0, 0, 0, 'x', 0}));
  // An empty string still takes 5 bytes, a zero length and its NUL.
  auto m = from_buf(wire_message(QELT_OP_ACK, 0, {0, 0, 0, 0, 0}));
  ASSERT_EQ(m->op_code, QELT_OP_ACK);
  EXPECT_EQ(container_of(m.get(), struct ack_msg_ex, base)->ack_id.len, 0u) << "an empty ack id decodes";
}

// --- map changes -------------------------------------------------------------------------------
bytes map_osds_payload(u32 count, const bytes& pairs) {
  // The total covers its own word, the count word and the pairs: two pairs of 4 bytes give 16. It
  // follows the real pairs and not the count argument, so a test can state a false count. Only its
  // low byte is written below, which limits pairs to 247 bytes.
  u32 total = static_cast<u32>(8 + pairs.size());
  return cat({{static_cast<u8>(total), 0, 0, 0},
              {static_cast<u8>(count), static_cast<u8>(count >> 8), static_cast<u8>(count >> 16),
               static_cast<u8>(count >> 24)},
              pairs,
              {3, 0, 0, 0},            // node id 3
              {1, 0, 0, 0, 'k', 0}});  // ack id "k"
}

TEST(MapOsdsMsg, CountIsBoundedByThePairsPresent) {
  // A pair is a 16-bit target id and a 16-bit pool id, 4 bytes together.
  const bytes two = {5, 0, 1, 0, 6, 0, 1, 0};  // targets 5 and 6, pool 1
  auto m = from_buf(wire_message(QELT_OP_MAP_OSDS, 0, map_osds_payload(2, two)));
  ASSERT_EQ(m->op_code, QELT_OP_MAP_OSDS);
  const struct map_osds_msg_ex* mo = container_of(m.get(), struct map_osds_msg_ex, base);
  EXPECT_EQ(mo->pairs.count, 2u);
  EXPECT_EQ(map_osds_msg_ex_target_id(mo, 0), 5);
  EXPECT_EQ(map_osds_msg_ex_target_id(mo, 1), 6);
  EXPECT_EQ(mo->node_id, 3u);
  EXPECT_EQ(qelt_test::text_of(mo->ack_id), "k");

  EXPECT_EQ(from_buf(wire_message(QELT_OP_MAP_OSDS, 0, map_osds_payload(0, {})))->op_code, QELT_OP_MAP_OSDS);
  // Three pairs would need 12 bytes, but the list total of 16 leaves 8 after its two words.
  EXPECT_EQ(from_buf(wire_message(QELT_OP_MAP_OSDS, 0, map_osds_payload(3, two)))->op_code, 0)
      << "three pairs do not fit";
  EXPECT_EQ(from_buf(wire_message(QELT_OP_MAP_OSDS, 0, map_osds_payload(0xffffffffu, two)))->op_code, 0);
  // 0x40000002 pairs of 4 bytes are 0x100000008 bytes. Cut to 32 bits that is 8, exactly what is
  // present, so a bound computed in 32 bits would let this count through.
  EXPECT_EQ(from_buf(wire_message(QELT_OP_MAP_OSDS, 0, map_osds_payload(0x40000002u, two)))->op_code, 0)
      << "a count that fits only modulo 2^32";
}

TEST(MapMsgs, OtherPushesDecode) {
  // Two bytes of osd id are followed by an empty string of 5 bytes.
  auto u = from_buf(wire_message(QELT_OP_UNMAP_OSD, 0, {7, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(u->op_code, QELT_OP_UNMAP_OSD);
  EXPECT_EQ(container_of(u.get(), struct unmap_osd_msg_ex, base)->osd_id, 7);

  // Check client: ack id as str4 "ab" (2 + NUL + 1 padding), then the numeric id.
  auto cc = from_buf(wire_message(QELT_OP_CHECK_CLIENT, 0, {2, 0, 0, 0, 'a', 'b', 0, 0, 9, 0, 0, 0}));
  ASSERT_EQ(cc->op_code, QELT_OP_CHECK_CLIENT);
  EXPECT_EQ(container_of(cc.get(), struct check_client_msg_ex, base)->num_id, 9u);

  // The 16 bytes are the 4-byte type, three 16-bit ids, the force byte and an empty string of 5
  // bytes. The first 10 therefore stop just before the force byte.
  const bytes group = {2, 0, 0, 0, 1, 0, 2, 0, 3, 0, 1, 0, 0, 0, 0, 0};  // type, master, slave, gid, force, ""
  auto sg = from_buf(wire_message(QELT_OP_SET_MIRROR_GROUP, 0, group));
  ASSERT_EQ(sg->op_code, QELT_OP_SET_MIRROR_GROUP);
  const struct set_mirror_group_msg_ex* g = container_of(sg.get(), struct set_mirror_group_msg_ex, base);
  EXPECT_EQ(g->group_id, 3);
  EXPECT_TRUE(g->force);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_SET_MIRROR_GROUP, 0, bytes(group.begin(), group.begin() + 10)))->op_code, 0)
      << "the force byte is required";

  // Unlike the mirror group, this message has no type word in front. Three 16-bit values come
  // first, then the force byte 0 and an empty string, 12 bytes in all.
  auto sb = from_buf(wire_message(QELT_OP_SET_STANDBY_GROUP, 0, {1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(sb->op_code, QELT_OP_SET_STANDBY_GROUP);
  EXPECT_FALSE(container_of(sb.get(), struct set_standby_group_msg_ex, base)->force);

  // For these two messages a lone empty string is a complete payload.
  EXPECT_EQ(from_buf(wire_message(QELT_OP_REFRESH_OSD_STATS, 0, {0, 0, 0, 0, 0}))->op_code, QELT_OP_REFRESH_OSD_STATS);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_REFRESH_S3_INFO, 0, {0, 0, 0, 0, 0}))->op_code, QELT_OP_REFRESH_S3_INFO);
  auto rn = from_buf(wire_message(QELT_OP_REFRESH_NICS_STATS, 0, {2, 0}));
  ASSERT_EQ(rn->op_code, QELT_OP_REFRESH_NICS_STATS);
  EXPECT_EQ(container_of(rn.get(), struct refresh_nics_stat_msg_ex, base)->node_type, 2);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_REFRESH_NICS_STATS, 0x1, {2, 0}))->op_code, 0) << "no flags accepted";
}

}  // namespace

namespace {

// --- entry information reply 2046 and the access-mode request 1097 -------------------------------
bytes entry_info_reply(bool flag6, const bytes& text4, u16 flags) {
  // Builds a reply whose optional parts have two different switches. Field 7 depends on the flag
  // byte inside the payload itself, fields 9 and 10 on the header's feature flags, so the caller
  // must pass the same flags to wire_message. The stripe pattern states its own size: 4 + 4 + 4 +
  // 2 = 14.
  bytes b = cat({le(0, 4),                                                    // 1 result
                 cat({le(14, 4), le(1, 4), le(0x10000, 4), le(0, 2)}),        // 2 stripe pattern of 14 bytes
                 le(5, 4),                                                    // 3
                 text4,                                                       // 4 str4
                 le(6, 2),                                                    // 5
                 {static_cast<u8>(flag6)}});                                  // 6 flag
  if (flag6) b = cat({b, le(7, 4)});                                          // 7
  b = cat({b, le(8, 4)});                                                     // 8
  if (flags & 0x2) b = cat({b, le(9, 8)});                                    // 9
  // 0x8 adds a group of 18 bytes: an 8-byte value, a 4-byte value and the string "z" with its
  // length and NUL.
  if (flags & 0x8) b = cat({b, le(10, 8), le(11, 4), {1, 0, 0, 0, 'z', 0}});  // 10
  return b;
}

TEST(GetEntryInfoResp, FlagDependentFields) {
  const bytes abc = {3, 0, 0, 0, 'a', 'b', 'c', 0};
  // 0xa is 0x2 and 0x8 together. With both values of the flag byte this gives eight layouts,
  // covering each mix of the optional fields.
  for (u16 flags : {0x0, 0x2, 0x8, 0xa}) {
    for (bool flag6 : {false, true}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << " flag6 " << flag6);
      const bytes payload = entry_info_reply(flag6, abc, flags);
      auto m = from_buf(wire_message(QELT_OP_GET_ENTRY_INFO_RESP, flags, payload));
      ASSERT_EQ(m->op_code, QELT_OP_GET_ENTRY_INFO_RESP);
      const struct get_entry_info_resp_msg* r = container_of(m.get(), struct get_entry_info_resp_msg, base);
      EXPECT_EQ(r->pattern_hdr.total_len, 14u);
      EXPECT_EQ(r->pattern_hdr.stripe_size, 0x10000u);
      EXPECT_STREQ(r->text4, "abc");
      // A field that is not on the wire must read as 0, which is why the vector uses nonzero
      // values for the optional ones.
      EXPECT_EQ(r->value7, flag6 ? 7u : 0u);
      EXPECT_EQ(r->value8, 8u);
      EXPECT_EQ(r->value9, flags & 0x2 ? 9u : 0u);
      qelt_test::wire_expect_every_cut_fails(
          payload,
          [flags](struct decode_ctx* c) {
            struct get_entry_info_resp_msg e = {};
            // The payload decoder is called directly here, so no header sets the flags. Without
            // this line it would not expect the optional fields, and a payload cut inside them
            // would still decode.
            e.base.feature_flags = flags;
            return get_entry_info_resp_msg_decode_payload(&e.base, c);
          },
          "entry info reply");
    }
  }
  // The text is well formed: 4 bytes of length, 32 characters, then the NUL and 3 bytes of
  // padding, 40 in all. Only its length can be the reason for the rejection.
  bytes long_text = {32, 0, 0, 0};
  for (int i = 0; i < 32; i++) long_text.push_back('x');
  for (int i = 0; i < 4; i++) long_text.push_back(0);
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_ENTRY_INFO_RESP, 0, entry_info_reply(false, long_text, 0)))->op_code, 0)
      << "a text of 32 characters does not fit its field";
  // The payload is valid for flags 0, so the rejection comes from 0x4, which this reply does not
  // accept.
  EXPECT_EQ(from_buf(wire_message(QELT_OP_GET_ENTRY_INFO_RESP, 0x4, entry_info_reply(false, abc, 0)))->op_code, 0);
}

TEST(GetClientAccessModeMsg, Golden) {
  nic_fixture f;
  struct get_client_access_mode_msg m;
  // The message refers to the fixture's NIC list, so f must outlive the encoding. The test sets no
  // flags itself: the 0x1 expected in the header comes from init.
  get_client_access_mode_msg_init(&m, "/c", "id", &f.nics);
  EXPECT_EQ(qelt_test::encode_msg(&m.base),
            wire_message(QELT_OP_GET_CLIENT_ACL_MODE, 0x1,
                         cat({{2, 0, 0, 0, '/', 'c', 0}, {2, 0, 0, 0, 'i', 'd', 0}, kNics1})));

  struct get_cluster_info_msg ci;
  get_cluster_info_msg_init(&ci);
  // The request carries 64 zero bytes of payload, one 8-byte field fewer than the 72 bytes its
  // reply needs.
  EXPECT_EQ(qelt_test::encode_msg(&ci.base), wire_message(QELT_OP_GET_CLUSTER_INFO, 0, bytes(64, 0)));
}

}  // namespace

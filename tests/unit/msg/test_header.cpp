// The 40-byte wire header and the simple message kinds, against byte vectors written by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/sched.h"
#include "source/common/net/msg/msg.h"

namespace {

using bytes = std::vector<unsigned char>;

// A header with every field distinct, spelled field by field.
const bytes kHeader = {
    0x2c, 0x00, 0x00, 0x00,                          // 0  msg_len 44
    0x05, 0x00,                                      // 4  feature_flags 5
    0x01,                                            // 6  flagsA 1
    0x06,                                            // 7  flagsB 6
    'q',  'e',  'l',  't',  '4',  '0',  '4',  0x00,  // 8  magic "qelt404" and its zero byte
    0xd4, 0x07,                                      // 16 op_code 2004
    0x03, 0x01,                                      // 18 target_id 0x0103
    0xe8, 0x03, 0x00, 0x00,                          // 20 uid 1000
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // 24 seq 0x0102030405060708
    0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // 32 seq2 0x8000000000000011
    0x2a, 0x00, 0x00, 0x00,                          // 40 payload: u32 value 42
};

// Builds the message whose encoding must equal kHeader byte for byte, so a value changed here has
// to change in the vector too. msg_len is not set: the encoder works it out as 40 header bytes
// plus the 4-byte value, 44.
struct net_msg_int header_sample() {
  struct net_msg_int m;
  net_msg_int_init(&m, QELT_OP_RMDIR_RESP, 42);
  m.base.feature_flags = 5;
  m.base.flagsA = 1;
  m.base.flagsB = 6;
  m.base.target_id = 0x0103;
  m.base.uid = 1000;
  m.base.seq = 0x0102030405060708ull;
  m.base.seq2 = 0x8000000000000011ull;
  return m;
}

// The result starts zeroed, so a test recognises a rejected header by op_code 0. The length is
// separate from the vector, which lets a case offer fewer bytes than the vector holds.
struct msg_header decode(const bytes& b, size_t len) {
  struct msg_header h = {};
  struct decode_ctx ctx = decode_ctx_of(b.data(), len);
  __msg_decode_header(&ctx, &h);
  return h;
}

TEST(MsgHeader, EncodesFieldByField) {
  struct net_msg_int m = header_sample();
  char buf[64];
  ASSERT_EQ(msg_encode_to_buf(&m.base, buf, sizeof(buf)), 44u);
  EXPECT_EQ(bytes(buf, buf + 44), kHeader);
}

TEST(MsgHeader, DecodesFieldByField) {
  struct msg_header h = decode(kHeader, kHeader.size());
  EXPECT_EQ(h.op_code, QELT_OP_RMDIR_RESP);
  EXPECT_EQ(h.msg_len, 44u);
  EXPECT_EQ(h.feature_flags, 5);
  EXPECT_EQ(h.flagsA, 1);
  EXPECT_EQ(h.flagsB, 6);
  EXPECT_EQ(h.target_id, 0x0103);
  EXPECT_EQ(h.uid, 1000u);
  EXPECT_EQ(h.seq, 0x0102030405060708ull);
  EXPECT_EQ(h.seq2, 0x8000000000000011ull);
}

TEST(MsgHeader, DecodeChecks) {
  bytes h40(kHeader.begin(), kHeader.begin() + 40);
  // The sample's length field says 44 because of its payload. With the payload cut off, the low
  // length byte must become 40 or the header would claim more than the buffer has.
  h40[0] = 40;
  EXPECT_EQ(decode(h40, 40).op_code, QELT_OP_RMDIR_RESP) << "a bare header of length 40";

  struct Case {
    const char* what;
    size_t offset;
    unsigned char value;
    size_t len;
  };
  // Each case spoils one thing in a valid bare header. The "39 bytes" case writes the value
  // already at offset 0, so only the shorter buffer differs there.
  const Case cases[] = {
      {"length 41 in a 40-byte buffer", 0, 41, 40},
      {"39 bytes", 0, 40, 39},
      {"length 0", 0, 0, 40},
      {"nonzero eighth magic byte", 15, '!', 40},
      {"wrong magic character", 8, 'Q', 40},
      {"flagsB 8", 7, 8, 40},
      {"flagsB 0xff", 7, 0xff, 40},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps an earlier change from causing a later rejection.
    bytes b = h40;
    b[c.offset] = c.value;
    EXPECT_EQ(decode(b, c.len).op_code, 0) << c.what;
  }
  bytes b = h40;
  b[7] = 7;
  EXPECT_EQ(decode(b, 40).op_code, QELT_OP_RMDIR_RESP) << "flagsB 7 is the largest accepted";
}

TEST(MsgHeader, SizesOfTheSimpleKinds) {
  // This context has no output buffer and only counts, so ctx.len ends as the size the header
  // would take.
  struct encode_ctx ctx = encode_ctx_sizing();
  struct net_msg m0;
  net_msg_init(&m0, QELT_OP_ACK_NOTIFY_RESP);
  __msg_encode_header(&m0.base, &ctx, true);
  EXPECT_EQ(ctx.len, 40u) << "header alone";
  EXPECT_EQ(m0.base.msg_len, 0u) << "sizing-only leaves the message unsized";

  struct net_msg_int mi;
  net_msg_int_init(&mi, QELT_OP_SET_CHANNEL_DIRECT, 0);
  struct net_msg_int64 m64;
  net_msg_int64_init(&m64, QELT_OP_WRITE_CHUNK_RESP, 7);
  struct net_msg_uint16 m16;
  net_msg_uint16_init(&m16, QELT_OP_STAT_OSD_PATH, 7);
  struct net_msg_str ms;
  net_msg_str_init(&ms, QELT_OP_ACK, "abc", 3);
  // Each size is the 40-byte header plus the payload: 0, 4, 8 and 2 bytes for the fixed kinds. The
  // string takes 4 for its length, 3 for "abc" and 1 for the NUL, so 48 in all.
  EXPECT_EQ(msg_get_len(&m0.base), 40u);
  EXPECT_EQ(msg_get_len(&mi.base), 44u);
  EXPECT_EQ(msg_get_len(&m64.base), 48u);
  EXPECT_EQ(msg_get_len(&m16.base), 42u);
  EXPECT_EQ(msg_get_len(&ms.base), 48u);
}

TEST(MsgHeader, LengthIsComputedOnceAndKept) {
  struct net_msg_int m;
  net_msg_int_init(&m, QELT_OP_SET_CHANNEL_DIRECT, 0);
  EXPECT_EQ(m.base.msg_len, 0u);
  char buf[64];
  // The fields are the output buffer and the count of bytes written so far.
  struct encode_ctx ctx = {buf, 0};
  __msg_encode_header(&m.base, &ctx, false);
  EXPECT_EQ(m.base.msg_len, 44u) << "sized before it is written";
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 44);

  m.base.msg_len = 1000;  // a nonzero length is written unchanged
  // The count goes back to 0 so that the 40 checked below is this header alone. The length 1000 is
  // 0x03e8, hence the leading bytes e8 03.
  ctx = {buf, 0};
  __msg_encode_header(&m.base, &ctx, false);
  EXPECT_EQ(ctx.len, 40u);
  EXPECT_EQ(bytes(buf, buf + 4), (bytes{0xe8, 0x03, 0, 0}));

  EXPECT_EQ(msg_encode_to_buf(&m.base, buf, 43), 0u) << "a buffer too small is not written";
}

// The uid is taken from the current task while init runs, so restoring fsuid before the checks
// does not alter the message, and later tests see the old value.
TEST(MsgHeader, InitTakesTheCallersFsuid) {
  kuid_t saved = current->fsuid;
  current->fsuid = make_kuid(&init_user_ns, 4242);
  struct net_msg m;
  net_msg_init(&m, QELT_OP_HB_REQ);
  current->fsuid = saved;
  EXPECT_EQ(m.base.uid, 4242u);
  EXPECT_EQ(m.base.op_code, QELT_OP_HB_REQ);
  EXPECT_EQ(m.base.ops, &net_msg_ops);
  // The OR is zero only if each field is zero, so one check covers the whole group.
  EXPECT_EQ(m.base.msg_len | m.base.feature_flags | m.base.flagsA | m.base.flagsB | m.base.target_id, 0u);
  EXPECT_EQ(m.base.seq | m.base.seq2, 0u);
}

// The payloads of the simple kinds, written by hand.
TEST(NetMsg, PayloadsDecode) {
  const bytes u32v = {0x78, 0x56, 0x34, 0x12};
  const bytes u64v = {1, 2, 3, 4, 5, 6, 7, 8};
  const bytes u16v = {0x34, 0x12};
  const bytes strv = {3, 0, 0, 0, 'a', 'b', 'c', 0};           // str "abc"
  const bytes intstr = {9, 0, 0, 0, 2, 0, 0, 0, 'o', 'k', 0};  // u32 9, str "ok"

  struct decode_ctx c = decode_ctx_of(u32v.data(), u32v.size());
  struct net_msg_int mi = {};
  ASSERT_TRUE(net_msg_int_decode_payload(&mi.base, &c));
  // The lowest byte comes first on the wire: 78 56 34 12 reads as 0x12345678.
  EXPECT_EQ(mi.value, 0x12345678u);

  c = decode_ctx_of(u64v.data(), u64v.size());
  struct net_msg_int64 m64 = {};
  ASSERT_TRUE(net_msg_int64_decode_payload(&m64.base, &c));
  EXPECT_EQ(m64.value, 0x0807060504030201ull);

  c = decode_ctx_of(u16v.data(), u16v.size());
  struct net_msg_uint16 m16 = {};
  ASSERT_TRUE(net_msg_uint16_decode_payload(&m16.base, &c));
  EXPECT_EQ(m16.value, 0x1234);

  c = decode_ctx_of(strv.data(), strv.size());
  struct net_msg_str ms = {};
  ASSERT_TRUE(net_msg_str_decode_payload(&ms.base, &c));
  EXPECT_EQ(std::string(ms.str, ms.str_len), "abc");

  c = decode_ctx_of(intstr.data(), intstr.size());
  struct net_msg_int_str mis = {};
  ASSERT_TRUE(net_msg_int_str_decode_payload(&mis.base, &c));
  EXPECT_EQ(mis.value, 9u);
  EXPECT_EQ(std::string(mis.str, mis.str_len), "ok");
  // The decoder must use up all 11 bytes: 4 for the value, 4 for the length, 2 characters and the
  // NUL.
  EXPECT_EQ(c.avail, 0u);

  struct net_msg m0 = {};
  // This kind has no payload, so decoding must succeed even with a null buffer of length 0.
  c = decode_ctx_of(nullptr, 0);
  EXPECT_TRUE(net_msg_decode_payload(&m0.base, &c));
}

TEST(NetMsg, ShortPayloadsFail) {
  // The cases share these bytes and differ in how many are visible. At 10 bytes the string "ok" is
  // whole but its NUL, the eleventh byte, is cut. The str case takes the leading 9 as its length
  // and finds nothing after it.
  const bytes b = {9, 0, 0, 0, 2, 0, 0, 0, 'o', 'k', 0};
  struct Case {
    const char* what;
    bool (*decode)(struct msg*, struct decode_ctx*);
    size_t len;
  };
  const Case cases[] = {
      {"int: 3 bytes", net_msg_int_decode_payload, 3},
      {"int64: 7 bytes", net_msg_int64_decode_payload, 7},
      {"uint16: 1 byte", net_msg_uint16_decode_payload, 1},
      {"int_str: 3 bytes", net_msg_int_str_decode_payload, 3},
      {"int_str: string cut before its NUL", net_msg_int_str_decode_payload, 10},
      {"str: length only", net_msg_str_decode_payload, 4},
  };
  for (const Case& c : cases) {
    // One zeroed, aligned block serves each message kind in turn, so it must stay at least as
    // large as the largest kind in the table. The cast to struct msg counts on base being the
    // first member.
    alignas(8) char obj[64] = {};
    struct decode_ctx ctx = decode_ctx_of(b.data(), c.len);
    EXPECT_FALSE(c.decode(reinterpret_cast<struct msg*>(obj), &ctx)) << c.what;
  }
}

TEST(NetMsg, RoundTripsThroughTheHeader) {
  struct net_msg_int_str out;
  net_msg_int_str_init(&out, QELT_OP_GENERIC_RESP, 2, "new base", 8);
  out.base.seq = 77;
  char buf[128];
  u32 n = msg_encode_to_buf(&out.base, buf, sizeof(buf));
  ASSERT_EQ(n, 40u + 4 + 4 + 8 + 1);

  // The same context is used for header and payload: decoding the header moves it on by 40 bytes,
  // so the payload decoder starts in the right place.
  struct decode_ctx ctx = decode_ctx_of(buf, n);
  struct msg_header h = {};
  __msg_decode_header(&ctx, &h);
  ASSERT_EQ(h.op_code, QELT_OP_GENERIC_RESP);
  EXPECT_EQ(h.seq, 77u);
  struct net_msg_int_str in = {};
  ASSERT_TRUE(net_msg_int_str_decode_payload(&in.base, &ctx));
  EXPECT_EQ(in.value, 2u);
  EXPECT_STREQ(in.str, "new base");
}

TEST(MsgBase, DefaultSlots) {
  struct net_msg m;
  net_msg_init(&m, 1);
  struct encode_ctx e = encode_ctx_sizing();
  _msg_encode_dummy(&m.base, &e);
  EXPECT_EQ(e.len, 0u);
  // One byte is on offer, so the failure below comes from the default slot itself and not from an
  // empty buffer.
  struct decode_ctx d = decode_ctx_of("x", 1);
  EXPECT_FALSE(_msg_decode_dummy(&m.base, &d));
  EXPECT_FALSE(msg_processing(&m.base, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(msg_get_feature_mask(&m.base), 0);
  EXPECT_FALSE(net_msg_int_ops.need_seq);
}

}  // namespace

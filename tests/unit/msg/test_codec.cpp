// Primitive payload fields and list framing, against byte vectors written by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/common/lib/codec.h"
#include "tests/support/wire_test_helpers.h"

namespace {

using bytes = qelt_test::wire_bytes;
using qelt_test::wire_encode_both;

// Checks the primitive string fields, nests and list headers in both directions. Writers run
// inside wire_encode_both and their bytes are compared with vectors spelled out by hand; readers
// run on a context made by reader(), and the tests then look at the result and at how many bytes
// are left. The context and the decoded pointers refer to the caller's vector, so that vector has
// to stay alive and unchanged while they are used. Preprocess functions check a list's framing and
// return a view of its elements without building them.
struct decode_ctx reader(const bytes& b) {
  return decode_ctx_of(b.data(), b.size());
}

TEST(CodecStr, GoldenForms) {
  // str "" : u32 length 0, NUL
  EXPECT_EQ(wire_encode_both([](encode_ctx* c) { encode_str(c, 0, ""); }), (bytes{0, 0, 0, 0, 0}));
  // str "ab" : u32 length 2, 'a' 'b', NUL
  EXPECT_EQ(wire_encode_both([](encode_ctx* c) { encode_str(c, 2, "ab"); }), (bytes{2, 0, 0, 0, 'a', 'b', 0}));
  // str4 "" : length 0, NUL, 3 zero padding bytes
  EXPECT_EQ(wire_encode_both([](encode_ctx* c) { encode_str_align4(c, 0, ""); }), (bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  // str4 "abc" : length 3, text, NUL, no padding
  EXPECT_EQ(wire_encode_both([](encode_ctx* c) { encode_str_align4(c, 3, "abc"); }),
            (bytes{3, 0, 0, 0, 'a', 'b', 'c', 0}));
  // str4 "abcd" : length 4, text, NUL, 3 zero padding bytes
  EXPECT_EQ(wire_encode_both([](encode_ctx* c) { encode_str_align4(c, 4, "abcd"); }),
            (bytes{4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}));
  // str4 "ab" at an odd offset still pads by the text's length: length 2, text, NUL, 1 zero
  EXPECT_EQ(wire_encode_both([](encode_ctx* c) {
              encode_u8(c, 9);
              encode_str_align4(c, 2, "ab");
            }),
            (bytes{9, 2, 0, 0, 0, 'a', 'b', 0, 0}));
  // char array "xyz" : length 3, bytes, no terminator
  EXPECT_EQ(wire_encode_both([](encode_ctx* c) { encode_char_array(c, 3, "xyz"); }),
            (bytes{3, 0, 0, 0, 'x', 'y', 'z'}));
  // Lengths 0 to 5 cover each remainder modulo 4, and 63 is a longer case: 4 length bytes, 63
  // characters and the NUL make 68 with no padding.
  for (u32 n : {0u, 1u, 2u, 3u, 4u, 5u, 63u}) {
    std::string s(n, 'k');
    EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_str_align4(c, n, s.c_str()); }).size(), str_align4_size(n));
  }
}

TEST(CodecStr, DecodeGoodForms) {
  bytes b = {4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0xee, 0xee, 0xee, 0x77};  // str4 "abcd", padding, one more byte
  struct decode_ctx c = reader(b);
  u32 len;
  const char* s;
  ASSERT_TRUE(decode_str_align4(&c, &len, &s));
  EXPECT_EQ(len, 4u);
  EXPECT_STREQ(s, "abcd");
  EXPECT_EQ(s, reinterpret_cast<const char*>(b.data()) + 4) << "points into the buffer";
  // The field takes 4 + 4 + 1 + 3 = 12 of the 13 bytes. The padding holds 0xee here, so a reader
  // that insisted on zeros would fail.
  EXPECT_EQ(c.avail, 1u) << "padding skipped without looking at it";

  // The same bytes read as a plain str end after the NUL: 4 + 4 + 1 = 9 of 13, so the three
  // padding bytes and the extra byte remain.
  c = reader(b);
  ASSERT_TRUE(decode_str(&c, &len, &s));
  EXPECT_EQ(c.avail, 4u) << "a str consumes no padding";

  bytes ca = {2, 0, 0, 0, 'h', 'i'};
  c = reader(ca);
  ASSERT_TRUE(decode_char_array(&c, &len, &s));
  // A char array has no terminator, so its text must be taken with its length and never as a C
  // string.
  EXPECT_EQ(std::string(s, len), "hi");
  EXPECT_EQ(c.avail, 0u);
}

TEST(CodecStr, BadFormsFail) {
  struct Case {
    const char* what;
    bytes b;
    bool (*fn)(decode_ctx*, u32*, const char**);
  };
  // A length of 4294967295 is the overflow case: adding 1 for the NUL gives 0 in 32 bits, so a
  // bounds check on that sum would pass. The other rows are one or more bytes short or carry a
  // wrong terminator.
  const Case cases[] = {
      {"str: 3 bytes", {1, 0, 0}, decode_str},
      {"str: byte after text not NUL", {2, 0, 0, 0, 'a', 'b', 'c'}, decode_str},
      {"str: length 4294967295", {0xff, 0xff, 0xff, 0xff, 'a', 0}, decode_str},
      {"str: text runs past the end", {9, 0, 0, 0, 'a', 'b', 0}, decode_str},
      {"str: NUL missing at the very end", {2, 0, 0, 0, 'a', 'b'}, decode_str},
      {"str4: padding missing", {4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0}, decode_str_align4},
      {"str4: length 4294967295", {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, decode_str_align4},
      {"char array: bytes short", {5, 0, 0, 0, 'a', 'b'}, decode_char_array},
      {"char array: huge length", {0xff, 0xff, 0xff, 0xff, 'a'}, decode_char_array},
      {"char array: 2 bytes", {0, 0}, decode_char_array},
  };
  for (const Case& k : cases) {
    struct decode_ctx c = reader(k.b);
    u32 len;
    const char* s;
    EXPECT_FALSE(k.fn(&c, &len, &s)) << k.what;
  }
}

TEST(CodecNest, BodyAndBounds) {
  bytes b = {7, 0, 0, 0, 'a', 'b', 'c', 0x99};  // nest total 7: 4 framing bytes and a 3-byte body
  struct decode_ctx c = reader(b);
  struct decode_ctx sub;
  ASSERT_TRUE(__decode_nest_field(&c, &sub));
  // The total counts its own 4 bytes, so the body is 7 - 4 = 3 bytes. The outer context moves past
  // the whole nest and keeps the one byte behind it.
  EXPECT_EQ(sub.avail, 3u);
  EXPECT_EQ(sub.cur[0], 'a');
  EXPECT_EQ(c.avail, 1u);

  // Totals of 2 and 0 are smaller than the 4 framing bytes, and subtracting 4 from them would wrap
  // to a huge body. The others claim more bytes than there are, or lack a full total.
  for (bytes bad : {bytes{2, 0, 0, 0, 1, 2}, bytes{9, 0, 0, 0, 1}, bytes{0, 0, 0, 0}, bytes{4, 0, 0},
                    bytes{0xff, 0xff, 0xff, 0xff, 1}}) {
    c = reader(bad);
    EXPECT_FALSE(__decode_nest_field(&c, &sub)) << "total " << int(bad[0]);
  }
  // 4 is the smallest valid total and means an empty body, which is not an error.
  bytes empty_body = {4, 0, 0, 0};
  c = reader(empty_body);
  ASSERT_TRUE(__decode_nest_field(&c, &sub));
  EXPECT_EQ(sub.avail, 0u);
}

TEST(CodecList, FramingWritesTotalAndCount) {
  // A list of two u16 values: total 12 (8 framing bytes and 4 of elements), count 2, 0x0102, 0x0304
  bytes got = wire_encode_both([](encode_ctx* c) {
    // The count is known at the start but the total is not, so begin returns a mark that
    // encode_list_end needs to fill in the total.
    u32 s = encode_list_begin(c, 2);
    encode_u16(c, 0x0102);
    encode_u16(c, 0x0304);
    encode_list_end(c, s);
  });
  EXPECT_EQ(got, (bytes{12, 0, 0, 0, 2, 0, 0, 0, 0x02, 0x01, 0x04, 0x03}));
}

using preprocess_fn = bool (*)(decode_ctx*, list_view*);

TEST(CodecList, PreprocessChecks) {
  struct Case {
    const char* what;
    preprocess_fn fn;
    bytes b;
    bool ok;
  };
  // Fixed-width lists need a total of exactly 8 + count * width. The wrapping rows would pass in
  // 32-bit arithmetic: 0x80000003 * 2 leaves 6, and 0x40000001 * 4 leaves 4, just the element
  // bytes present. String lists are checked for a final NUL only, so a wrong string count is found
  // later by the builder. Node ids, tiering and pool pairs have just their framing checked here.
  const Case cases[] = {
      // total, count, elements
      {"u16 count 3 total 14", decode_uint16_list_preprocess, {14, 0, 0, 0, 3, 0, 0, 0, 1, 0, 2, 0, 3, 0}, true},
      {"u16 count 3 total 15", decode_uint16_list_preprocess, {15, 0, 0, 0, 3, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4}, false},
      {"u16 empty", decode_uint16_list_preprocess, {8, 0, 0, 0, 0, 0, 0, 0}, true},
      {"u16 vec count 1", decode_uint16_vec_preprocess, {10, 0, 0, 0, 1, 0, 0, 0, 7, 0}, true},
      {"u16 count wraps 2^32", decode_uint16_list_preprocess, {14, 0, 0, 0, 3, 0, 0, 0x80, 1, 0, 2, 0, 3, 0}, false},
      {"u8 count 2", decode_uint8_list_preprocess, {10, 0, 0, 0, 2, 0, 0, 0, 1, 2}, true},
      {"u8 vec count 3 bytes 2", decode_uint8_vec_preprocess, {10, 0, 0, 0, 3, 0, 0, 0, 1, 2}, false},
      {"u32 count 1", decode_uint_list_preprocess, {12, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4}, true},
      {"u32 count 1 short", decode_uint_list_preprocess, {11, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3}, false},
      {"u32 count 2^30+1 wraps", decode_uint_list_preprocess, {12, 0, 0, 0, 1, 0, 0, 0x40, 1, 2, 3, 4}, false},
      {"u64 count 1", decode_int64_cpy_list_preprocess, {16, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
      {"u64 vec count 2 one value",
       decode_int64_cpy_vec_preprocess,
       {16, 0, 0, 0, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
       false},
      {"str count 2 ends in NUL", decode_str_cpy_list_preprocess, {12, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 0}, true},
      {"str count 2 last byte not NUL",
       decode_str_cpy_list_preprocess,
       {12, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 'c'},
       false},
      {"str count 0 any body", decode_str_cpy_vec_preprocess, {10, 0, 0, 0, 0, 0, 0, 0, 'x', 'y'}, true},
      {"str count 1 empty body", decode_str_cpy_list_preprocess, {8, 0, 0, 0, 1, 0, 0, 0}, false},
      {"node ids any count", decode_num_node_id_list_preprocess, {8, 0, 0, 0, 5, 0, 0, 0}, true},
      {"tiering total 7", decode_s3_tiering_cfg_list_preprocess, {7, 0, 0, 0, 0, 0, 0}, false},
      {"pool pairs total 8", decode_osd_pool_pair_list_preprocess, {8, 0, 0, 0, 0, 0, 0, 0}, true},
      {"total beyond the buffer", decode_uint8_list_preprocess, {12, 0, 0, 0, 1, 0, 0, 0, 1}, false},
      {"total 0", decode_uint8_list_preprocess, {0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"3 bytes", decode_uint8_list_preprocess, {8, 0, 0}, false},
  };
  for (const Case& k : cases) {
    struct decode_ctx c = reader(k.b);
    struct list_view v = {};
    EXPECT_EQ(k.fn(&c, &v), k.ok) << k.what;
    if (k.ok) {
      // Two bytes are enough, because the accepted rows all have totals below 65536.
      u32 total = k.b[0] | k.b[1] << 8;
      EXPECT_EQ(v.bytes, total - 8) << k.what;
      EXPECT_EQ(v.start, reinterpret_cast<const char*>(k.b.data()) + 8) << k.what;
      // The context must end up behind the whole list, since the next field is read from there.
      EXPECT_EQ(c.avail, k.b.size() - total) << k.what;
    }
  }
}

TEST(CodecList, NestedListsSkipAsOne) {
  // An outer nest holding two u8 lists: outer total 4 + 9 + 10 = 23;
  // inner 1: total 9, count 1, 0x11; inner 2: total 10, count 2, 0x21 0x22.
  bytes b = {23, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0x11, 10, 0, 0, 0, 2, 0, 0, 0, 0x21, 0x22, 0xaa};
  struct decode_ctx c = reader(b);
  struct decode_ctx body;
  // One call takes the 23 bytes of the outer nest, so a reader can step over both lists without
  // knowing them. Only 0xaa is left.
  ASSERT_TRUE(__decode_nest_field(&c, &body));
  EXPECT_EQ(c.avail, 1u);
  struct list_view v1, v2;
  // Both lists are read from the same body context; the first call leaves it at the second list,
  // so the calls must follow wire order.
  ASSERT_TRUE(decode_uint8_list_preprocess(&body, &v1));
  ASSERT_TRUE(decode_uint8_list_preprocess(&body, &v2));
  EXPECT_EQ(body.avail, 0u);
  EXPECT_EQ(v1.count, 1u);
  EXPECT_EQ(v2.count, 2u);
  EXPECT_EQ(static_cast<u8>(v2.start[1]), 0x22);

  // The same written with the framing writers.
  bytes got = wire_encode_both([](encode_ctx* c) {
    // Inner lists are closed before the outer nest, because its total must include their bytes: 4
    // + 9 + 10 = 23.
    u32 outer = encode_nest_begin(c);
    u32 s1 = encode_list_begin(c, 1);
    encode_u8(c, 0x11);
    encode_list_end(c, s1);
    u32 s2 = encode_list_begin(c, 2);
    encode_u8(c, 0x21);
    encode_u8(c, 0x22);
    encode_list_end(c, s2);
    encode_nest_end(c, outer);
  });
  // The trailing 0xaa belongs to the reading test and is not part of the nest.
  EXPECT_EQ(got, bytes(b.begin(), b.end() - 1));
}

TEST(CodecWire, BothDirectionFieldsMeetInOneLayout) {
  struct rec {
    u32 a;
    int b;  // 1 byte on the wire
    wire_text t;
  };
  // One generic function serves both directions: the context type selects writing or reading, and
  // the record is const when writing. The && chain fixes the field order and stops at the first
  // field that fails.
  auto layout = [](auto* ctx, auto& r) {
    // Padding is measured from this mark, so it has to be taken before the first field. 4 + 1 + 8
    // = 13 bytes are then padded to 16.
    auto mark = wire_mark(ctx);
    return wire_le<4>(ctx, r.a) && wire_le<1>(ctx, r.b) && wire_str4(ctx, r.t) && wire_pad_to(ctx, mark, 8);
  };
  const rec in = {0x01020304, 7, {"hey", 3}};
  // a, b, str4 "hey" (8 bytes), 3 zero bytes to reach 16
  bytes want = {4, 3, 2, 1, 7, 3, 0, 0, 0, 'h', 'e', 'y', 0, 0, 0, 0};
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { layout(c, in); }), want);
  rec out = {};
  struct decode_ctx c = reader(want);
  ASSERT_TRUE(layout(&c, out));
  EXPECT_EQ(out.a, in.a);
  EXPECT_EQ(out.b, 7);
  EXPECT_STREQ(out.t.str, "hey");
  EXPECT_EQ(c.avail, 0u);
  // The fields are all present and just the last padding byte is missing, which must still fail,
  // or the next record would start at the wrong place.
  bytes cut(want.begin(), want.end() - 1);
  c = reader(cut);
  EXPECT_FALSE(layout(&c, out)) << "missing padding";
}

}  // namespace

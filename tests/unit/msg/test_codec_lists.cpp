// Counted lists: writers against hand-written bytes, builders from checked views, and views
// whose count and bytes disagree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/slab.h"
#include "source/common/lib/codec_lists.h"
#include "tests/support/wire_test_helpers.h"

namespace {

using bytes = qelt_test::wire_bytes;
using qelt_test::wire_encode_both;

// Checks the counted lists in three stages: a writer turns a list into bytes, a preprocess
// function checks the framing and yields a view, and a builder makes a new list or vector from
// that view. view_of does the middle stage and expects it to succeed; the view points into the
// bytes passed in, so they must outlive it. Other views are assembled by hand to give the builders
// counts that do not match their bytes. Builders append to the list they get, and what they built
// before failing stays for the caller to free.
struct list_view view_of(const bytes& b, bool (*pre)(decode_ctx*, list_view*)) {
  struct decode_ctx c = decode_ctx_of(b.data(), b.size());
  struct list_view v = {};
  EXPECT_TRUE(pre(&c, &v));
  return v;
}

// The view lives until the end of the full expression that uses it.
const struct list_view* vp(const struct list_view& v) { return &v; }

std::vector<std::string> strings_of(const struct plist* l) {
  std::vector<std::string> out;
  plist_for_each(n, l) out.push_back(static_cast<const char*>(n->data));
  return out;
}

// Works just for lists whose values sit in the data pointer itself; the 64-bit lists hold pointers
// to their values and are read by dereferencing.
std::vector<u64> values_of(const struct plist* l) {
  std::vector<u64> out;
  plist_for_each(n, l) out.push_back(plist_data_to_val(n->data));
  return out;
}

TEST(CodecLists, WritersGolden) {
  struct plist l16;
  plist_init(&l16);
  // The value is stored in the node in place of a pointer, so the list owns no separate data and a
  // plain plist_uninit is enough.
  plist_add_tail_val(&l16, 0x0102);
  plist_add_tail_val(&l16, 0xfffe);
  plist_add_tail_val(&l16, 7);
  // total 14, count 3, then 0x0102, 0xfffe, 7
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_uint16_list(c, &l16); }),
            (bytes{14, 0, 0, 0, 3, 0, 0, 0, 0x02, 0x01, 0xfe, 0xff, 7, 0}));
  plist_uninit(&l16);

  str_cpy_list ls;
  str_cpy_list_init(&ls);
  str_cpy_list_append(&ls, "ab");
  // An empty string still takes its one NUL byte. The body is 3 + 1 + 2 = 6 bytes, which gives the
  // total of 14.
  str_cpy_list_append(&ls, "");
  str_cpy_list_append(&ls, "c");
  // total 14, count 3, "ab" NUL, "" NUL, "c" NUL
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_str_cpy_list(c, &ls); }),
            (bytes{14, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0, 0, 'c', 0}));
  str_cpy_list_uninit(&ls);

  struct plist l64;
  plist_init(&l64);
  s64 v = -2;
  // The list holds the address of v, so v must live until the list has been written, and the list
  // must be released without freeing its data.
  plist_add_tail(&l64, &v);
  // total 16, count 1, -2 as 8 bytes
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_int64_cpy_list(c, &l64); }),
            (bytes{16, 0, 0, 0, 1, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  plist_uninit(&l64);

  struct plist empty;
  plist_init(&empty);
  // an empty list: total 8, count 0
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_uint16_list(c, &empty); }), (bytes{8, 0, 0, 0, 0, 0, 0, 0}));

  struct uint16_vec vec;
  uint16_vec_init(&vec, 1);
  uint16_vec_append(&vec, 0x0a0b);
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_uint16_vec(c, &vec); }),
            (bytes{10, 0, 0, 0, 1, 0, 0, 0, 0x0b, 0x0a}));
  uint16_vec_uninit(&vec);
}

TEST(CodecLists, FixedWidthRoundTrips) {
  struct plist src;
  plist_init(&src);
  // 65535 and 0 are the ends of the 16-bit range; 65535 must come back unsigned and not as -1.
  for (u64 v : {1u, 200u, 65535u, 0u}) plist_add_tail_val(&src, v);
  bytes b = wire_encode_both([&](encode_ctx* c) { encode_uint16_list(c, &src); });

  struct plist out;
  plist_init(&out);
  ASSERT_TRUE(decode_uint16_list(vp(view_of(b, decode_uint16_list_preprocess)), &out));
  EXPECT_EQ(values_of(&out), values_of(&src));
  plist_uninit(&out);

  struct uint16_vec vec;
  // The vector starts with an argument of 1 and takes four values below, so the builder has to
  // grow it.
  uint16_vec_init(&vec, 1);
  ASSERT_TRUE(decode_uint16_vec(vp(view_of(b, decode_uint16_vec_preprocess)), &vec));
  ASSERT_EQ(uint16_vec_size(&vec), 4u);
  EXPECT_EQ(uint16_vec_at(&vec, 2), 65535);
  uint16_vec_uninit(&vec);

  struct plist ids;
  plist_init(&ids);
  for (u64 v : {5u, 0xffffffffu}) plist_add_tail_val(&ids, v);
  bytes bi = wire_encode_both([&](encode_ctx* c) { encode_num_node_id_list(c, &ids); });
  EXPECT_EQ(bi, (bytes{16, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
  struct plist ids_out;
  plist_init(&ids_out);
  ASSERT_TRUE(decode_num_node_id_list(vp(view_of(bi, decode_num_node_id_list_preprocess)), &ids_out));
  EXPECT_EQ(values_of(&ids_out), values_of(&ids));
  // Node ids have the same layout as a u32 list, so the other reader accepts the bytes. ids_out
  // was not emptied in between: the builder appends, and 2 + 2 gives 4.
  ASSERT_TRUE(decode_uint_list(vp(view_of(bi, decode_uint_list_preprocess)), &ids_out));
  EXPECT_EQ(ids_out.count, 4u);
  plist_uninit(&ids_out);
  plist_uninit(&ids);

  // u8: total 11, count 3
  bytes b8 = {11, 0, 0, 0, 3, 0, 0, 0, 9, 8, 7};
  struct plist l8;
  plist_init(&l8);
  // The same eleven bytes feed the list and the vector builder, as both forms share one layout.
  ASSERT_TRUE(decode_uint8_list(vp(view_of(b8, decode_uint8_list_preprocess)), &l8));
  EXPECT_EQ(values_of(&l8), (std::vector<u64>{9, 8, 7}));
  plist_uninit(&l8);
  struct uint8_vec v8;
  uint8_vec_init(&v8, 1);
  ASSERT_TRUE(decode_uint8_vec(vp(view_of(b8, decode_uint8_vec_preprocess)), &v8));
  EXPECT_EQ(uint8_vec_at(&v8, 2), 7);
  uint8_vec_uninit(&v8);

  // A negative value and one above 32 bits show that sign and upper half survive the trip.
  s64 a = -5, z = 1ll << 40;
  struct plist l64;
  plist_init(&l64);
  plist_add_tail(&l64, &a);
  plist_add_tail(&l64, &z);
  bytes b64 = wire_encode_both([&](encode_ctx* c) { encode_int64_cpy_list(c, &l64); });
  // The source list points at the local variables a and z, so its data must not be freed.
  plist_uninit(&l64);
  struct plist o64;
  plist_init(&o64);
  ASSERT_TRUE(decode_int64_cpy_list(vp(view_of(b64, decode_int64_cpy_list_preprocess)), &o64));
  ASSERT_EQ(o64.count, 2u);
  EXPECT_EQ(*static_cast<s64*>(o64.head->data), -5);
  EXPECT_EQ(*static_cast<s64*>(o64.tail->data), 1ll << 40);
  // The decoded list owns an allocated copy of each value, so this one has to free the data along
  // with the nodes.
  plist_uninit_kfree_data(&o64);
  struct int64_cpy_vec v64;
  int64_cpy_vec_init(&v64, 1);
  ASSERT_TRUE(decode_int64_cpy_vec(vp(view_of(b64, decode_int64_cpy_vec_preprocess)), &v64));
  EXPECT_EQ(int64_cpy_vec_at(&v64, 1), 1ll << 40);
  int64_cpy_vec_uninit(&v64);
  plist_uninit(&src);
}

TEST(CodecLists, StringBuilders) {
  // total 17, count 2, then three strings "a", "bc", "def": the third is ignored
  bytes three = {17, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 'c', 0, 'd', 'e', 'f', 0};
  str_cpy_list l;
  str_cpy_list_init(&l);
  // The preprocess step accepts the view because its last byte is NUL. The builder then stops at
  // the count, not at the end of the bytes.
  EXPECT_TRUE(decode_str_cpy_list(vp(view_of(three, decode_str_cpy_list_preprocess)), &l));
  EXPECT_EQ(strings_of(&l), (std::vector<std::string>{"a", "bc"}));
  str_cpy_list_uninit(&l);

  // count 3 but only two strings: false, the two stay
  bytes two = {13, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b', 'c', 0};
  // The final NUL satisfies the preprocess step here too, so the shortage shows up only while
  // building. The caller must release the two strings even though the call returned false.
  EXPECT_FALSE(decode_str_cpy_list(vp(view_of(two, decode_str_cpy_list_preprocess)), &l));
  EXPECT_EQ(l.count, 2u);
  str_cpy_list_uninit(&l);

  // count 0 with bytes: nothing built
  bytes zero = {10, 0, 0, 0, 0, 0, 0, 0, 'x', 0};
  EXPECT_TRUE(decode_str_cpy_list(vp(view_of(zero, decode_str_cpy_list_preprocess)), &l));
  EXPECT_EQ(l.count, 0u);

  struct str_cpy_vec vec;
  str_cpy_vec_init(&vec, 1);
  ASSERT_TRUE(decode_str_cpy_vec(vp(view_of(three, decode_str_cpy_vec_preprocess)), &vec));
  EXPECT_STREQ(str_cpy_vec_at(&vec, 1), "bc");
  str_cpy_vec_uninit(&vec);

  // A view that was never checked: text without a NUL stops the builder inside the view.
  const char raw[] = {'a', 'b', 'c'};
  // The fields are start, bytes and count: one string is promised in 3 bytes that hold no NUL. The
  // search for the end must stop at the third byte, where the array ends.
  struct list_view unchecked = {raw, 3, 1};
  EXPECT_FALSE(decode_str_cpy_list(&unchecked, &l));
  EXPECT_EQ(l.count, 0u);
  // One string is promised in zero bytes. Even an empty string needs its NUL, so this must fail
  // too.
  struct list_view none = {raw, 0, 1};
  EXPECT_FALSE(decode_str_cpy_list(&none, &l));

  // Round trip through the writer.
  str_cpy_list src;
  str_cpy_list_init(&src);
  // The empty string in the middle would vanish, or end the list early, if the reader took two
  // NULs in a row for the end.
  for (const char* s : {"one", "", "three"}) str_cpy_list_append(&src, s);
  bytes b = wire_encode_both([&](encode_ctx* c) { encode_str_cpy_list(c, &src); });
  ASSERT_TRUE(decode_str_cpy_list(vp(view_of(b, decode_str_cpy_list_preprocess)), &l));
  EXPECT_EQ(strings_of(&l), strings_of(&src));
  str_cpy_list_uninit(&l);
  str_cpy_list_uninit(&src);
}

TEST(CodecLists, BuildersStopAtTheEndOfTheView) {
  // Views whose count exceeds their bytes (as an unchecked or hostile view would): each builder
  // appends what fits and fails, without reading past `bytes`.
  const char area[8] = {1, 0, 2, 0, 3, 0, 4, 0};
  // The view covers 6 of the 8 bytes, so a builder that went past it would show one value too
  // many. Six bytes hold three u16 values, one u32 with 2 bytes over, no u64, and six u8 values.
  struct list_view v = {area, 6, 0xffffffffu};
  struct plist l;
  plist_init(&l);
  EXPECT_FALSE(decode_uint16_list(&v, &l));
  EXPECT_EQ(l.count, 3u);
  plist_uninit(&l);
  EXPECT_FALSE(decode_uint_list(&v, &l));
  EXPECT_EQ(l.count, 1u);
  plist_uninit(&l);
  EXPECT_FALSE(decode_num_node_id_list(&v, &l));
  EXPECT_EQ(l.count, 1u);
  plist_uninit(&l);
  EXPECT_FALSE(decode_int64_cpy_list(&v, &l));
  EXPECT_EQ(l.count, 0u);
  EXPECT_FALSE(decode_uint8_list(&v, &l));
  EXPECT_EQ(l.count, 6u);
  plist_uninit(&l);

  // A count of 0 is a valid empty list and succeeds, unlike a count that the bytes cannot meet.
  struct list_view empty = {area, 0, 0};
  EXPECT_TRUE(decode_uint16_list(&empty, &l));
  EXPECT_EQ(l.count, 0u);
}

}  // namespace

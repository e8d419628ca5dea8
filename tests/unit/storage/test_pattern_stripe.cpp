// Stripe patterns: hand-written RAID0, mirror and standby records, the header and body checks,
// the refused chunk sizes, the target index across chunk and stripe boundaries, comparison and
// the in-place update of group ids.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/host/klog.h"
#include "source/common/storage/pattern_stripe.h"
#include "tests/unit/storage/storage_test_bytes.h"

namespace {

using namespace storage_test;

constexpr u32 MiB = 1u << 20;

// A pattern record from its field table: total, type, chunk, u16, default count, list length,
// id count, ids.
bytes pattern_bytes(u32 type, u32 chunk, u32 nr_default, const std::vector<u16>& ids) {
  // The list length counts itself and the id count as well as the ids, hence 8 + 2n.
  bytes list = cat({le32(8 + 2 * static_cast<u32>(ids.size())), le32(static_cast<u32>(ids.size()))});
  for (u16 id : ids) list = cat({list, le16(id)});
  // The total is 18 bytes of fixed fields plus the list, so 26 + 2n. For three ids that gives 32
  // with a list length of 14, the numbers in the first golden record below.
  return cat({le32(26 + 2 * static_cast<u32>(ids.size())), le32(type), le32(chunk), le16(0), le32(nr_default), list});
}

// Owns one pattern and releases it at the end of the scope, also when an assertion leaves the test
// early. It must not be copied, since both copies would release the same pattern.
struct pattern_ptr {
  struct pattern_stripe* p = nullptr;
  ~pattern_ptr() {
    if (p) pattern_stripe_virt_dstruct(p);
  }
};

// Takes the two steps a user of the library takes: decode the header, then create the pattern from
// the same buffer and that header. Callers pass temporaries, so the pattern may not depend on the
// buffer afterwards. The caller owns the result.
struct pattern_stripe* build(const bytes& b) {
  struct pattern_stripe_header h;
  EXPECT_TRUE(__pattern_stripe_decode_header(reinterpret_cast<const char*>(b.data()), b.size(), &h));
  return pattern_stripe_create_from_buf(reinterpret_cast<const char*>(b.data()), &h);
}

std::vector<u16> ids_of(const struct pattern_stripe* p) {
  std::vector<u16> out;
  // The invalid pattern has no id vector and returns null here, which gives an empty result.
  const struct uint16_vec* v = p->ops->get_stripe_osds(p);
  for (u64 i = 0; v && i < uint16_vec_size(v); i++) out.push_back(uint16_vec_at(v, i));
  return out;
}

// The records are spelled out byte by byte, so an error shared by the decoder and the
// pattern_bytes helper cannot go unnoticed.
TEST(PatternStripe, GoldenThreeKinds) {
  // Tracing the first record: total 32, type 1, chunk 0x100000 which is 1 MiB, the u16 0xabcd,
  // default count 4, list length 14, id count 3, then ids 5, 9 and 12. The default count may
  // differ from the number of ids, as it does here.
  const struct {
    bytes wire;
    u32 type;
    const char* word;
    u32 chunk;
    u32 nr_default;
    std::vector<u16> ids;
  } cases[] = {
      {{32, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x10, 0, 0xcd, 0xab, 4, 0, 0, 0, 14, 0, 0, 0, 3, 0, 0, 0, 5, 0, 9, 0, 12, 0},
       PATTERN_STRIPE_RAID0,
       "RAID0",
       MiB,
       4,
       {5, 9, 12}},
      {{30, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 100, 0, 101, 0},
       PATTERN_STRIPE_MIRROR,
       "MIRROR",
       64 * 1024,
       2,
       {100, 101}},
      {{28, 0, 0, 0, 3, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 0x07, 0x01},
       PATTERN_STRIPE_STANDBY,
       "STANDBY",
       4096,
       1,
       {0x107}},
  };
  for (auto& c : cases) {
    struct pattern_stripe_header h;
    ASSERT_TRUE(__pattern_stripe_decode_header(reinterpret_cast<const char*>(c.wire.data()), c.wire.size(), &h));
    EXPECT_EQ(h.total_len, c.wire.size());
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.stripe_size, c.chunk);
    pattern_ptr p{pattern_stripe_create_from_buf(reinterpret_cast<const char*>(c.wire.data()), &h)};
    EXPECT_EQ(p.p->type, c.type);
    EXPECT_STREQ(pattern_stripe_get_pattern_type_str(p.p), c.word);
    EXPECT_EQ(p.p->stripe_size, c.chunk);
    EXPECT_EQ(ids_of(p.p), c.ids);
    EXPECT_EQ(p.p->ops->get_nr_default_osds(p.p), c.nr_default);
    EXPECT_EQ(p.p->ops->get_min_num_osds(p.p), 1u);
    // The stripe width is the chunk size times the number of ids, 3 MiB for the first record. The
    // product is formed in 64 bits because a large chunk and many ids would overflow 32.
    EXPECT_EQ(container_of(p.p, struct pattern_stripe_ids, base)->stripe_width, u64{c.chunk} * c.ids.size());
    // The stand-in servers' writer gives the same record.
    bytes written = qelt_test::wire_encode_both([&](struct encode_ctx* e) {
      pattern_stripe_encode(e, c.type, c.chunk, c.nr_default, c.ids.data(), static_cast<u32>(c.ids.size()));
    });
    // The writer takes no argument for bytes 12 and 13, so they are copied from the golden record
    // before the two are compared.
    written[12] = c.wire[12];  // the uninterpreted u16
    written[13] = c.wire[13];
    EXPECT_EQ(written, c.wire);
  }
}

// The index is the chunk number modulo the number of ids. Offset 5 MiB - 1 lies in chunk 4, and 4
// mod 3 is 1, which selects id 9.
TEST(PatternStripe, RaidZeroOffsetsOfThreeIds) {
  pattern_ptr p{build(pattern_bytes(1, MiB, 3, {5, 9, 12}))};
  const struct {
    u64 offset;
    u32 idx;
    u16 id;
  } cases[] = {{0, 0, 5}, {MiB, 1, 9}, {3ull * MiB, 0, 5}, {3ull * MiB + 5, 0, 5}, {5ull * MiB - 1, 1, 9}};
  for (auto c : cases) {
    EXPECT_EQ(p.p->ops->get_stripe_osd_idx(p.p, c.offset), c.idx) << c.offset;
    EXPECT_EQ(p.p->ops->get_stripe_osd(p.p, c.offset), c.id) << c.offset;
  }
}

TEST(PatternStripe, IndexAcrossChunkAndStripeBoundaries) {
  const u64 C = MiB;
  // These offsets fall in chunks 0, 0, 1, 1, 2, 3, 3, 4, 8, 9, 23 and 2^20 + 3. Pairs such as C -
  // 1 and C sit on either side of a boundary, and the last offset does not fit in 32 bits.
  const u64 offsets[] = {0,         C - 1,     C,     2 * C - 1, 2 * C,      3 * C,
                         3 * C + 5, 5 * C - 1, 8 * C, 9 * C + 1, 24 * C - 1, (1ull << 40) + 3 * C};
  // Each row is the chunk number modulo n. With three ids chunk 23 gives 2, and chunk 2^20 + 3
  // gives 1, because 2^20 leaves a remainder of 1.
  const struct {
    u32 n;
    u32 idx[12];
  } cases[] = {
      {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {2, {0, 0, 1, 1, 0, 1, 1, 0, 0, 1, 1, 1}},
      {3, {0, 0, 1, 1, 2, 0, 0, 1, 2, 0, 2, 1}},
      {8, {0, 0, 1, 1, 2, 3, 3, 4, 0, 1, 7, 3}},
  };
  for (auto& c : cases) {
    std::vector<u16> ids;
    // Ids start at 100, so returning an index in place of an id would show.
    for (u32 i = 0; i < c.n; i++) ids.push_back(static_cast<u16>(100 + i));
    // Type 2 is used here, so a mirror pattern is seen to rotate over its ids in the same way as
    // RAID0.
    pattern_ptr p{build(pattern_bytes(2, MiB, c.n, ids))};
    for (size_t i = 0; i < std::size(offsets); i++) {
      EXPECT_EQ(p.p->ops->get_stripe_osd_idx(p.p, offsets[i]), c.idx[i]) << c.n << " ids, offset " << offsets[i];
      EXPECT_EQ(p.p->ops->get_stripe_osd(p.p, offsets[i]), 100 + c.idx[i]);
    }
  }
}

TEST(PatternStripe, HeaderChecks) {
  bytes good = pattern_bytes(1, 4096, 1, {1});
  struct pattern_stripe_header h;
  // The header is 14 bytes: three 32-bit fields and the u16. One byte less must be refused.
  EXPECT_FALSE(__pattern_stripe_decode_header(reinterpret_cast<const char*>(good.data()), 13, &h));
  bytes zero_chunk = good;
  // A chunk size of 4096 is stored as 00 10 00 00, so clearing bytes 8 and 9 makes it zero. The
  // header check refuses that, because offsets are divided by the chunk size.
  zero_chunk[8] = zero_chunk[9] = 0;
  EXPECT_FALSE(__pattern_stripe_decode_header(reinterpret_cast<const char*>(zero_chunk.data()), 14, &h));
  bytes short_total = good;
  short_total[0] = 13;
  EXPECT_FALSE(__pattern_stripe_decode_header(reinterpret_cast<const char*>(short_total.data()), 14, &h));
  // A total equal to the header size passes even though it leaves no room for a body. Missing
  // bodies are found later, when the pattern is created.
  short_total[0] = 14;
  EXPECT_TRUE(__pattern_stripe_decode_header(reinterpret_cast<const char*>(short_total.data()), 14, &h));
}

// Unusable records give the invalid pattern; bodies that fail to decode also log.
TEST(PatternStripe, UnusableRecordsGiveInvalidPattern) {
  bytes bad_len = pattern_bytes(1, 4096, 2, {1, 2});
  // Two ids call for a list length of 12.
  bad_len[18] = 13;  // list length not 8 + 2n
  bytes long_list = pattern_bytes(1, 4096, 2, {1, 2});
  // The buffer keeps its full 30 bytes and only the stated total shrinks to 29. The list must be
  // bounded by the record's own length, not by the size of the buffer.
  long_list[0] = 29;  // the record ends before the list does
  // After the 14 header bytes only two remain, while the default count needs four.
  bytes no_body = cat({le32(16), le32(1), le32(4096), le16(0), {0, 0}});
  // An unknown type is turned away before its body is decoded and so logs nothing. The other
  // records have a known type and log one failure each, including those with a chunk size that is
  // not a power of two.
  const struct {
    bytes wire;
    bool logs;
    const char* what;
  } cases[] = {
      {pattern_bytes(0, 4096, 1, {1}), false, "type 0"},
      {pattern_bytes(4, 4096, 1, {1}), false, "type 4"},
      {pattern_bytes(1, 3, 1, {1}), true, "chunk 3"},
      {pattern_bytes(2, 1000, 1, {1}), true, "chunk 1000"},
      {pattern_bytes(3, 3 * MiB / 2, 1, {1}), true, "chunk 1.5 MiB"},
      {pattern_bytes(1, 0xffffffffu, 1, {1}), true, "chunk 2^32-1"},
      {bad_len, true, "list length"},
      {long_list, true, "list past the record"},
      {no_body, true, "body shorter than the default count"},
  };
  for (auto& c : cases) {
    log_capture cap;
    struct pattern_stripe_header h;
    // The header check accepts all of these records, which shows that the refusal happens in the
    // creation step.
    ASSERT_TRUE(__pattern_stripe_decode_header(reinterpret_cast<const char*>(c.wire.data()), c.wire.size(), &h))
        << c.what;
    pattern_ptr p{pattern_stripe_create_from_buf(reinterpret_cast<const char*>(c.wire.data()), &h)};
    EXPECT_EQ(p.p->type, u32{PATTERN_STRIPE_INVALID}) << c.what;
    // Creation answers with a pattern object rather than null. Its operations can be called
    // without a check and give null or zero, as the lines below verify.
    EXPECT_EQ(p.p->ops, &pattern_invalid_ops) << c.what;
    EXPECT_STREQ(pattern_stripe_get_pattern_type_str(p.p), "<invalid>");
    EXPECT_EQ(klog_count("decode pattern failed"), c.logs ? 1 : 0) << c.what;
    EXPECT_EQ(p.p->ops->get_stripe_osds(p.p), nullptr);
    EXPECT_EQ(p.p->ops->get_min_num_osds(p.p), 0u);
    EXPECT_EQ(p.p->ops->get_nr_default_osds(p.p), 0u);
    EXPECT_EQ(p.p->ops->get_stripe_osd(p.p, 12345), 0);
  }
  // Powers of two are all accepted, from 1 byte to 2 GiB.
  for (u32 chunk : {1u, 4096u, 1u << 31}) {
    // 1 << 31 is the largest power of two that the 32-bit chunk field can hold.
    pattern_ptr p{build(pattern_bytes(1, chunk, 1, {3}))};
    EXPECT_EQ(p.p->type, u32{PATTERN_STRIPE_RAID0}) << chunk;
  }
  // A type outside the known range has a text of its own, distinct from that of the invalid type.
  // This object lives on the stack and is never passed to the destructor function.
  struct pattern_stripe unknown = {9, 0, &pattern_invalid_ops};
  EXPECT_STREQ(pattern_stripe_get_pattern_type_str(&unknown), "<unknown>");
}

// A record without ids is still valid and keeps its type. The index must then be answered without
// taking a remainder by zero, and the id lookup gives 0.
TEST(PatternStripe, EmptyListHasNoTarget) {
  log_capture cap;
  pattern_ptr p{build(pattern_bytes(1, 4096, 0, {}))};
  ASSERT_EQ(p.p->type, u32{PATTERN_STRIPE_RAID0});
  EXPECT_EQ(p.p->ops->get_stripe_osd_idx(p.p, 8192), 0u);
  EXPECT_EQ(p.p->ops->get_stripe_osd(p.p, 8192), 0);
  // One notice is expected for the two calls together.
  EXPECT_EQ(klog_count("notice here:idx out of range"), 1);
}

// The comparison tells equal from different and gives no order: the result is 1 whichever side
// comes first, so it cannot be used for sorting.
TEST(PatternStripe, CompareTable) {
  bytes base = pattern_bytes(1, MiB, 3, {5, 9, 12});
  const struct {
    bytes other;
    int want;
    const char* what;
  } cases[] = {
      {base, 0, "identical"},
      {pattern_bytes(1, MiB, 4, {5, 9, 12}), 1, "default count"},
      {pattern_bytes(1, 2 * MiB, 3, {5, 9, 12}), 1, "chunk size"},
      {pattern_bytes(2, MiB, 3, {5, 9, 12}), 1, "type"},
      {pattern_bytes(1, MiB, 3, {5, 9}), 1, "id count"},
      {pattern_bytes(1, MiB, 3, {5, 9, 13}), 1, "one id"},
      {pattern_bytes(0, MiB, 3, {5, 9, 12}), 1, "invalid pattern"},
  };
  pattern_ptr a{build(base)};
  for (auto& c : cases) {
    pattern_ptr b{build(c.other)};
    EXPECT_EQ(pattern_stripe_cmp(a.p, b.p), c.want) << c.what;
    EXPECT_EQ(pattern_stripe_cmp(b.p, a.p), c.want) << c.what;
  }
  pattern_ptr e1{build(pattern_bytes(1, MiB, 0, {}))}, e2{build(pattern_bytes(1, MiB, 0, {}))};
  EXPECT_EQ(pattern_stripe_cmp(e1.p, e2.p), 0) << "two empty lists are equal";
}

// The update writes into the existing destination and leaves it the owner of its ids.
TEST(PatternStripe, UpdateGroupIds) {
  pattern_ptr dst{build(pattern_bytes(2, MiB, 3, {1, 2, 3}))};
  pattern_ptr src{build(pattern_bytes(2, MiB, 3, {7, 8, 9}))};
  ASSERT_EQ(pattern_stripe_update_group_ids(dst.p, src.p), 0);
  EXPECT_EQ(ids_of(dst.p), (std::vector<u16>{7, 8, 9}));
  std::vector<u16> nodes;
  const struct uint16_vec* v = dst.p->ops->get_stripe_osds(dst.p);
  // The vector keeps its values both in list nodes and in an index array. An update has to change
  // both, or walking the list and looking up by position would disagree.
  for (struct plist_node* n = v->list.head; n; n = n->next)
    nodes.push_back(static_cast<u16>(plist_data_to_val(n->data)));
  EXPECT_EQ(nodes, (std::vector<u16>{7, 8, 9})) << "list nodes follow the index array";
  // Offset 1 MiB is chunk 1, so the lookup gives the second of the new ids.
  EXPECT_EQ(dst.p->ops->get_stripe_osd(dst.p, MiB), 8);

  log_capture cap;
  pattern_ptr two{build(pattern_bytes(2, MiB, 2, {4, 5}))};
  EXPECT_EQ(pattern_stripe_update_group_ids(dst.p, two.p), -1);
  EXPECT_EQ(klog_count("data len not equal, update failed!, length old: 3, new: 2"), 1);
  // The lengths are compared before anything is written, so a refused update leaves the old ids
  // whole.
  EXPECT_EQ(ids_of(dst.p), (std::vector<u16>{7, 8, 9}));
}

// Seventeen ids end up in an array of 32 slots, so the contents have to survive the growth of the
// array while the record is being read.
TEST(PatternStripe, SeventeenIdsGrowTheArray) {
  std::vector<u16> ids;
  for (u16 i = 0; i < 17; i++) ids.push_back(static_cast<u16>(i * 3));
  pattern_ptr p{build(pattern_bytes(1, 4096, 17, ids))};
  EXPECT_EQ(ids_of(p.p), ids);
  EXPECT_EQ(container_of(p.p, struct pattern_stripe_ids, base)->stripe_osds.capacity, 32u);
  struct uint16_vec copy;
  // The copy is set up with 1 and still has to take all 17 ids. Its last value is 16 * 3 = 48.
  uint16_vec_init(&copy, 1);
  p.p->ops->get_stripe_osds_copy(p.p, &copy);
  ASSERT_EQ(uint16_vec_size(&copy), 17u);
  EXPECT_EQ(uint16_vec_at(&copy, 16), 48);
  // The copy has storage of its own and is released separately from the pattern.
  uint16_vec_uninit(&copy);
}

}  // namespace

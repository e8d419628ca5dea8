// Shared records (NIC, node, S3 info, tiering configuration, SLA entry) against byte vectors
// written by hand from their field tables, round trips, and cut or inconsistent inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/slab.h"
#include "source/common/lib/codec_records.h"
#include "source/common/net/sock/nic_addr.h"
#include "tests/support/wire_test_helpers.h"

namespace {

using bytes = qelt_test::wire_bytes;
using qelt_test::wire_encode_both;

// Checks the larger records byte for byte in both directions, and that inputs which are cut short
// or contradict themselves are refused. Most tests build a record, compare its encoding with a
// hand-written vector, then pass the vector through the preprocess function and the builder and
// compare the fields. Optional fields are chosen by flags which the bytes do not carry, so writer,
// preprocess function and builder must be given the same ones. Records in a list are heap objects
// owned by the test, which frees them after use, also after a builder that failed partway; lists
// are then reused as output.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fields not set here stay zero through kzalloc, and the expected records count on that. The
// address must fit the addr array, and the name must be shorter than its array, because strncpy
// adds no NUL when it fills it. The caller owns the result; the tests hand it to a list.
struct nic_addr* new_nic(const char* name, const std::vector<u8>& addr, bool v6) {
  struct nic_addr* n = static_cast<struct nic_addr*>(kzalloc(sizeof(*n), GFP_KERNEL));
  n->kind = -1;
  n->is_ipv6 = v6;
  std::memcpy(n->addr, addr.data(), addr.size());
  std::strncpy(n->name, name, sizeof(n->name));
  return n;
}

// NIC record eth0, one field per line.
const bytes kNicEth0 = {
    0xff, 0xff, 0xff, 0xff,                                      // 0  kind -1
    0,                                                           // 4  is_ipv6 0
    0,    0,    0,                                               // 5  zero
    10,   1,    2,    3,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 8  addr 10.1.2.3, then 12 zero bytes
    'e',  't',  'h',  '0',  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 24 name "eth0", NUL-padded
    0,                                                           // 40 type 0 (TCP)
    0,    0,    0,                                               // 41 zero
};
// NIC record ib0.
const bytes kNicIb0 = {
    3,    0,    0,   0,                                      // 0  kind 3
    1,                                                       // 4  is_ipv6 1
    0,    0,    0,                                           // 5  zero
    0xfe, 0x80, 0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // 8  addr fe80::1
    'i',  'b',  '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 24 name "ib0", NUL-padded
    1,                                                       // 40 type 1 (RDMA)
    0,    0,    0,                                           // 41 zero
};

TEST(CodecNic, RecordAndListGolden) {
  // 4 + 1 + 3 + 16 + 16 + 1 + 3 = 44 bytes for a record without optional words. The offsets used
  // in the tests below rely on this size.
  ASSERT_EQ(kNicEth0.size(), 44u);
  ASSERT_EQ(kNicIb0.size(), 44u);
  struct plist nics;
  plist_init(&nics);
  // A NIC list has a count but no total, so an empty one is 4 bytes and not 8.
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_nic_list(c, &nics); }), (bytes{0, 0, 0, 0})) << "count 0";
  plist_add_tail(&nics, new_nic("eth0", {10, 1, 2, 3}, false));
  struct nic_addr* ib = new_nic("ib0", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true);
  ib->kind = 3;
  ib->type = NIC_TYPE_RDMA;
  ib->gstate = 1;  // never written without the state option
  plist_add_tail(&nics, ib);
  bytes want = cat({{2, 0, 0, 0}, kNicEth0, kNicIb0});  // count 2, two records
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_nic_list(c, &nics); }), want);
  // Frees the records with the list, which leaves nics empty and ready to take the decoded ones.
  nic_rec_list_free(&nics);

  struct decode_ctx c = decode_ctx_of(want.data(), want.size());
  struct list_view v;
  ASSERT_TRUE(decode_nic_list_preprocess(&c, &v, false, false));
  EXPECT_EQ(v.count, 2u);
  // 2 * 44 = 88: the view leaves out the count, and its size follows from the count and the flags.
  EXPECT_EQ(v.bytes, 88u);
  EXPECT_EQ(c.avail, 0u);
  ASSERT_TRUE(decode_nic_list(&v, &nics, false, false));
  ASSERT_EQ(nics.count, 2u);
  const struct nic_addr* a = static_cast<const struct nic_addr*>(nics.head->data);
  const struct nic_addr* b = static_cast<const struct nic_addr*>(nics.tail->data);
  EXPECT_EQ(a->kind, -1);
  EXPECT_EQ(a->is_ipv6, 0);
  EXPECT_EQ(bytes(a->addr, a->addr + 16), (bytes{10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_STREQ(a->name, "eth0");
  EXPECT_EQ(a->gstate | a->lstate | a->link_layer, 0);
  // The two flags tell an absent word from one that was sent as 0; the values alone are 0 in both
  // cases.
  EXPECT_FALSE(a->gstate_given || a->link_layer_given);
  EXPECT_EQ(b->kind, 3);
  EXPECT_EQ(b->is_ipv6, 1);
  EXPECT_EQ(b->addr[15], 1);
  EXPECT_EQ(b->type, NIC_TYPE_RDMA);
  nic_rec_list_free(&nics);
}

TEST(CodecNic, OptionalWordsAndNames) {
  // One 52-byte record: the eth0 record, state word 1 (down), link-layer word 2 (ROCE).
  bytes rec = cat({{1, 0, 0, 0}, kNicEth0, {1, 0, 0, 0}, {2, 0, 0, 0}});
  // An IPv4 record whose address field has junk after the 4 bytes, and a 16-character name.
  rec[4 + 8 + 5] = 0x77;
  // The name starts at 4 + 24 = 28, behind the count. All 16 bytes are filled, so there is no NUL
  // on the wire and the reader must make room for one by dropping the last character.
  for (int i = 0; i < 16; i++) rec[4 + 24 + i] = 'a' + i;
  struct decode_ctx c = decode_ctx_of(rec.data(), rec.size());
  struct list_view v;
  ASSERT_TRUE(decode_nic_list_preprocess(&c, &v, true, true));
  EXPECT_EQ(v.bytes, 52u);
  struct plist nics;
  plist_init(&nics);
  ASSERT_TRUE(decode_nic_list(&v, &nics, true, true));
  const struct nic_addr* n = static_cast<const struct nic_addr*>(nics.head->data);
  EXPECT_TRUE(n->gstate_given);
  EXPECT_TRUE(n->link_layer_given);
  EXPECT_EQ(n->gstate, 1);
  // The wire has one state word, and the reader puts it in both fields.
  EXPECT_EQ(n->lstate, 1) << "lstate follows gstate";
  EXPECT_EQ(n->link_layer, 2);
  EXPECT_EQ(n->addr[5], 0) << "only 4 address bytes are taken for IPv4";
  EXPECT_STREQ(n->name, "abcdefghijklmno") << "the first 15 characters";

  // Written back with both options, the words come out in the same place.
  bytes again = wire_encode_both([&](encode_ctx* e) { encode_nic_list_opts(e, &nics, true, true); });
  // 4 for the count, 44 for the record and 8 for the two words. The words therefore start at 48.
  EXPECT_EQ(again.size(), 56u);
  EXPECT_EQ(bytes(again.begin() + 48, again.end()), (bytes{1, 0, 0, 0, 2, 0, 0, 0}));
  nic_rec_list_free(&nics);

  // With only the state option the record is 48 bytes; 52 bytes then hold one record and 4 over.
  c = decode_ctx_of(rec.data(), rec.size());
  // The same bytes are accepted with different flags, since nothing in them tells which words are
  // present. A wrong flag does not fail here but leaves the context 4 bytes short of the list's
  // end.
  ASSERT_TRUE(decode_nic_list_preprocess(&c, &v, true, false));
  EXPECT_EQ(c.avail, 4u);
}

TEST(CodecNic, BadLists) {
  struct Case {
    const char* what;
    bytes b;
    bool state, ll;
  };
  // The size needed is 4 + count * record size, and the record size grows with the flags. With the
  // state word it is 48, so a plain 44-byte record is too short. The last row promises 4294967295
  // records where one is present.
  const Case cases[] = {
      {"3 bytes", {1, 0, 0}, false, false},
      {"count 1, 43 bytes", cat({{1, 0, 0, 0}, bytes(kNicEth0.begin(), kNicEth0.end() - 1)}), false, false},
      {"count 2, one record", cat({{2, 0, 0, 0}, kNicEth0}), false, false},
      {"count 1, state word missing", cat({{1, 0, 0, 0}, kNicEth0}), true, false},
      {"huge count", cat({{0xff, 0xff, 0xff, 0xff}, kNicEth0}), true, true},
  };
  for (const Case& k : cases) {
    struct decode_ctx c = decode_ctx_of(k.b.data(), k.b.size());
    struct list_view v;
    EXPECT_FALSE(decode_nic_list_preprocess(&c, &v, k.state, k.ll)) << k.what;
  }
}

// A node list of one record: count 1, a skipped word, then the record, padded to 56.
const bytes kNodeList = {
    1,    0,    0,    0,                                 // count 1
    0xef, 0xbe, 0xad, 0xde,                              // skipped word
    64,   0,    0,    0,    0,   0,   0,   0,            // 0  features: 64 bits, zero word
    5,    0,    0,    0,    0,   0,   0,   0,            // 8  low word 0x5
    2,    0,    0,    0,    'm', '1', 0,   0,            // 16 str4 string id "m1"
    0,    0,    0,    0,                                 // 24 NIC list, count 0
    7,    0,    0,    0,                                 // 28 version code 7
    5,    0,    0,    0,    '1', '.', '2', '.', '3', 0,  // 32 str version text "1.2.3"
    42,   0,    0,    0,                                 // 42 numeric id 42
    0x58, 0x1b,                                          // 46 UDP port 7000
    0x59, 0x1b,                                          // 48 TCP port 7001
    4,                                                   // 50 node type 4 (mgr); fields end at 51 = 48 + 3
    0,    0,    0,    0,    0,                           // 51 five bytes of padding to 56
};
// The first flag puts the version on the wire, the other two the optional NIC words. The
// preprocess function takes the same three as separate arguments, and they have to agree with this
// struct.
const struct node_list_opts kWithVersion = {true, false, false};

TEST(CodecNode, ListGolden) {
  struct node_rec* rec = static_cast<struct node_rec*>(kzalloc(sizeof(*rec), GFP_KERNEL));
  bit_stor_init(&rec->features);
  // Bits 0 and 2 give 1 + 4 = 5, the low word at offset 8 of the record.
  bit_stor_set_bit(&rec->features, 0, true);
  bit_stor_set_bit(&rec->features, 2, true);
  // The strings are heap copies because node_rec_list_free releases them together with the record.
  rec->str_id = kstrdup("m1", GFP_KERNEL);
  plist_init(&rec->nics);
  rec->version_code = 7;
  rec->version_text = kstrdup("1.2.3", GFP_KERNEL);
  rec->num_id = 42;
  rec->udp_port = 7000;
  rec->tcp_port = 7001;
  rec->node_type = 4;
  struct plist recs;
  plist_init(&recs);
  plist_add_tail(&recs, rec);
  bytes got = wire_encode_both([&](encode_ctx* c) { encode_node_list(c, &recs, &kWithVersion); });
  bytes want = kNodeList;
  want[4] = want[5] = want[6] = want[7] = 0;  // the writer puts 0 in the skipped word
  // The writer's output equals the vector except for the skipped word. The reader below gets the
  // vector with its non-zero word and must pass over it.
  EXPECT_EQ(got, want);
  node_rec_list_free(&recs);

  struct decode_ctx c = decode_ctx_of(kNodeList.data(), kNodeList.size());
  struct list_view v;
  ASSERT_TRUE(decode_node_list_preprocess(&c, &v, true, false, false));
  // Nothing left means that the five padding bytes at the end of the record were taken as well.
  EXPECT_EQ(c.avail, 0u);
  EXPECT_EQ(v.count, 1u);
  ASSERT_TRUE(decode_node_rec_list(&v, &recs, &kWithVersion));
  ASSERT_EQ(recs.count, 1u);
  const struct node_rec* r = static_cast<const struct node_rec*>(recs.head->data);
  EXPECT_EQ(r->features.low_word, 5u);
  EXPECT_STREQ(r->str_id, "m1");
  EXPECT_EQ(r->nics.count, 0u);
  EXPECT_EQ(r->version_code, 7u);
  EXPECT_STREQ(r->version_text, "1.2.3");
  EXPECT_EQ(r->num_id, 42u);
  EXPECT_EQ(r->udp_port, 7000);
  EXPECT_EQ(r->tcp_port, 7001);
  EXPECT_EQ(r->node_type, 4);
  node_rec_list_free(&recs);

  // Shortened copies of the list must be refused, whichever field or padding the cut falls in.
  qelt_test::wire_expect_every_cut_fails(
      kNodeList,
      [](decode_ctx* d) {
        struct list_view w;
        return decode_node_list_preprocess(d, &w, true, false, false);
      },
      "node list");
}

TEST(CodecNode, RoundTripWithNicsAndOptions) {
  const struct node_list_opts opts = {false, true, true};
  struct plist recs;
  plist_init(&recs);
  for (u32 i = 0; i < 3; i++) {
    struct node_rec* rec = static_cast<struct node_rec*>(kzalloc(sizeof(*rec), GFP_KERNEL));
    bit_stor_init(&rec->features);
    // 130 bits do not fill whole 64-bit words. Three words are needed, and the size comes back as
    // 3 * 64 = 192.
    bit_stor_set_size(&rec->features, 130);
    // Cleared after the resize, so that the added words are zero before the one bit is set.
    bit_stor_clear_bits(&rec->features);
    // 129 = 2 * 64 + 1 lies in the third word, so the bit survives only if the words beyond the
    // low one are written and read.
    bit_stor_set_bit(&rec->features, 129, true);
    // Lengths 1, 4 and 7 need 2, 3 and 0 padding bytes, so the fields behind the id move from
    // record to record.
    rec->str_id = kstrdup(std::string(i * 3 + 1, 'a' + i).c_str(), GFP_KERNEL);
    plist_init(&rec->nics);
    // The records get 0, 1 and 2 NICs, which covers the empty list and a list of several.
    for (u32 k = 0; k < i; k++) {
      struct nic_addr* n = new_nic("eth", {192, 168, 0, static_cast<u8>(k)}, false);
      // Just the second NIC of the third record gets state 1. The check for i == 2 reads that one,
      // so mixed-up records would show.
      n->gstate = static_cast<s32>(k & 1);
      n->link_layer = 1;
      plist_add_tail(&rec->nics, n);
    }
    rec->num_id = 100 + i;
    rec->udp_port = 7004;
    rec->node_type = static_cast<u8>(i + 1);
    plist_add_tail(&recs, rec);
  }
  bytes b = wire_encode_both([&](encode_ctx* c) { encode_node_list(c, &recs, &opts); });
  node_rec_list_free(&recs);

  struct decode_ctx c = decode_ctx_of(b.data(), b.size());
  struct list_view v;
  ASSERT_TRUE(decode_node_list_preprocess(&c, &v, false, true, true));
  ASSERT_TRUE(decode_node_rec_list(&v, &recs, &opts));
  ASSERT_EQ(recs.count, 3u);
  u32 i = 0;
  plist_for_each(n, &recs) {
    const struct node_rec* r = static_cast<const struct node_rec*>(n->data);
    EXPECT_EQ(r->features.num_bits, 192u);
    EXPECT_TRUE(bit_stor_get_bit(&r->features, 129));
    EXPECT_EQ(std::string(r->str_id), std::string(i * 3 + 1, 'a' + i));
    // No version was sent, and the reader leaves a null pointer for it and not an empty string.
    EXPECT_EQ(r->version_text, nullptr);
    EXPECT_EQ(r->nics.count, i);
    if (i == 2) {
      const struct nic_addr* second = static_cast<const struct nic_addr*>(r->nics.tail->data);
      EXPECT_EQ(second->gstate, 1);
      EXPECT_TRUE(second->link_layer_given);
      EXPECT_EQ(second->link_layer, 1);
    }
    EXPECT_EQ(r->num_id, 100 + i);
    EXPECT_EQ(r->node_type, i + 1);
    i++;
  }
  node_rec_list_free(&recs);
}

TEST(CodecNode, BadLists) {
  struct decode_ctx c;
  struct list_view v;
  // An empty node list still needs 8 bytes, the count and the word that is skipped.
  bytes short_head = {0, 0, 0, 0, 0, 0, 0};  // count 0 but only 7 header bytes
  c = decode_ctx_of(short_head.data(), short_head.size());
  EXPECT_FALSE(decode_node_list_preprocess(&c, &v, false, false, false));
  bytes empty = {0, 0, 0, 0, 0, 0, 0, 0};
  c = decode_ctx_of(empty.data(), empty.size());
  ASSERT_TRUE(decode_node_list_preprocess(&c, &v, false, false, false));
  struct plist recs;
  plist_init(&recs);
  // The version flag differs from the preprocess call, which does no harm here because a count of
  // 0 means that no record is read.
  EXPECT_TRUE(decode_node_rec_list(&v, &recs, &kWithVersion));
  EXPECT_EQ(recs.count, 0u);

  // A record whose last padding byte is missing fails (and warns once).
  bytes no_pad(kNodeList.begin(), kNodeList.end() - 1);
  c = decode_ctx_of(no_pad.data(), no_pad.size());
  EXPECT_FALSE(decode_node_list_preprocess(&c, &v, true, false, false));
  // A count larger than the records sent.
  bytes two = kNodeList;
  two[0] = 2;
  c = decode_ctx_of(two.data(), two.size());
  EXPECT_FALSE(decode_node_list_preprocess(&c, &v, true, false, false));
  // A huge count ends at the end of the data.
  bytes huge = kNodeList;
  // The count must not be used to reserve or multiply anything in advance; walking the records
  // fails at the second one, where the data ends.
  huge[0] = huge[1] = huge[2] = huge[3] = 0xff;
  c = decode_ctx_of(huge.data(), huge.size());
  EXPECT_FALSE(decode_node_list_preprocess(&c, &v, true, false, false));
  // A feature field announcing more words than are sent.
  bytes big_bits = kNodeList;
  // This is the second byte of the bit count, so 64 becomes 64 + 256 = 320. Five words take 40
  // bytes, which swallows the fields behind them and leaves too little for the rest of the record.
  big_bits[8 + 1] = 1;  // 320 bits: 5 words
  c = decode_ctx_of(big_bits.data(), big_bits.size());
  EXPECT_FALSE(decode_node_list_preprocess(&c, &v, true, false, false));
}

// S3 info: default_bid 1, backup_bid 2, default_state 3, second_state 4, seek mode 5, link_id 6,
// strip_size 7, str4 key "k/x", str4 etag "etag"; chunk form: chunk_value 0x0102030405060708.
const bytes kS3Info = {1, 0, 0, 0, 2,   0,   0,   0,   3, 4, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0,  // numbers
                       3, 0, 0, 0, 'k', '/', 'x', 0,                                              // key
                       4, 0, 0, 0, 'e', 't', 'a', 'g', 0, 0, 0, 0};                               // etag
const bytes kChunkValue = {8, 7, 6, 5, 4, 3, 2, 1};

// The numbers run from 1 to 7 in wire order, so two swapped fields would show. The etag is copied
// into an array in the struct, while the key is just a pointer, here to a literal that needs no
// freeing.
struct s3info s3_sample() {
  struct s3info s = {};
  s.default_bid = 1;
  s.backup_bid = 2;
  s.default_state = 3;
  s.second_state = 4;
  s.s3_seek_mode = 5;
  s.link_id = 6;
  s.strip_size = 7;
  std::strcpy(s.s3_etag, "etag");
  s.s3_key = "k/x";
  return s;
}

TEST(CodecS3, InfoGolden) {
  struct s3info s = s3_sample();
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_s3info(c, &s, true); }), kS3Info);
  // The numbers take 4 + 4 + 1 + 1 + 4 + 4 + 4 = 22 bytes and the key 8, so the form without an
  // etag ends at 30.
  bytes no_etag(kS3Info.begin(), kS3Info.begin() + 30);
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_s3info(c, &s, false); }), no_etag) << "ends after the key";
  // The chunk form is the full record, etag included, followed by the 8-byte value.
  struct chunk_s3info cs = {s, 0x0102030405060708ull};
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_chunk_s3info(c, &cs); }), cat({kS3Info, kChunkValue}));
  s.s3_key = nullptr;
  bytes empty_key = wire_encode_both([&](encode_ctx* c) { encode_s3info(c, &s, false); });
  // The key starts at 22. A null key is written like an empty text: length 0, the NUL and three
  // padding bytes.
  EXPECT_EQ(bytes(empty_key.begin() + 22, empty_key.end()), (bytes{0, 0, 0, 0, 0, 0, 0, 0})) << "absent key";

  struct s3info d = {};
  struct decode_ctx c = decode_ctx_of(kS3Info.data(), kS3Info.size());
  ASSERT_TRUE(decode_s3info(&c, &d));
  EXPECT_EQ(d.default_bid, 1u);
  EXPECT_EQ(d.backup_bid, 2u);
  EXPECT_EQ(d.default_state, 3);
  EXPECT_EQ(d.second_state, 4);
  EXPECT_EQ(d.s3_seek_mode, 5u);
  EXPECT_EQ(d.link_id, 6u);
  EXPECT_EQ(d.strip_size, 7u);
  EXPECT_STREQ(d.s3_key, "k/x");
  // 22 bytes of numbers and the 4-byte length precede the text. The key is not copied, so the
  // decoded struct may be used just as long as its buffer lives, unlike the etag, which has its
  // own array.
  EXPECT_EQ(d.s3_key, reinterpret_cast<const char*>(kS3Info.data()) + 26) << "points into the buffer";
  EXPECT_STREQ(d.s3_etag, "etag");

  bytes chunk = cat({kS3Info, kChunkValue});
  struct chunk_s3info dc = {};
  c = decode_ctx_of(chunk.data(), chunk.size());
  ASSERT_TRUE(decode_chunk_s3info(&c, &dc));
  EXPECT_EQ(dc.chunk_value, 0x0102030405060708ull);

  qelt_test::wire_expect_every_cut_fails(
      kS3Info,
      [](decode_ctx* x) {
        struct s3info o;
        return decode_s3info(x, &o);
      },
      "s3info");
  qelt_test::wire_expect_every_cut_fails(
      chunk,
      [](decode_ctx* x) {
        struct chunk_s3info o;
        return decode_chunk_s3info(x, &o);
      },
      "chunk s3info");
}

TEST(CodecS3, EtagLimits) {
  // 63 characters and a NUL make 64 bytes. One character more is refused and not cut short, so a
  // decoded etag is either complete or absent.
  for (u32 n : {63u, 64u, 100u}) {
    std::string etag(n, 'e');
    // Keeps the numbers and the key of the sample and replaces the etag that followed them.
    bytes b(kS3Info.begin(), kS3Info.begin() + 30);
    // A sizing context counts bytes without writing. The second pass then fills a buffer of
    // exactly that length, so both passes must get the same arguments.
    struct encode_ctx sz = encode_ctx_sizing();
    encode_str_align4(&sz, n, etag.c_str());
    std::vector<char> tail(sz.len);
    struct encode_ctx e = {tail.data(), 0};
    encode_str_align4(&e, n, etag.c_str());
    b.insert(b.end(), tail.begin(), tail.end());
    struct s3info d = {};
    struct decode_ctx c = decode_ctx_of(b.data(), b.size());
    EXPECT_EQ(decode_s3info(&c, &d), n <= 63) << n << " characters";
    if (n <= 63) {
      EXPECT_EQ(std::string(d.s3_etag), etag);
    }
  }
}

// One tiering configuration in a nest list: total 66, count 1, then tiering id 9, str4 entry id
// "e1", str4 path "a//b", default bid 11, backup bid 12, default state 1, second state 2, cold
// time 0x1000, str4 timer "d", str4 policy "".
const bytes kTieringList = {66, 0,    0, 0, 1,   0,   0,   0,                // total, count
                            9,  0,    0, 0,                                  // tiering id
                            2,  0,    0, 0, 'e', '1', 0,   0,                // entry id
                            4,  0,    0, 0, 'a', '/', '/', 'b', 0, 0, 0, 0,  // path
                            11, 0,    0, 0, 12,  0,   0,   0,                // bucket ids
                            1,  2,                                           // states
                            0,  0x10, 0, 0, 0,   0,   0,   0,                // cold time
                            1,  0,    0, 0, 'd', 0,   0,   0,                // timer
                            0,  0,    0, 0, 0,   0,   0,   0};               // policy

TEST(CodecS3, TieringGolden) {
  // 8 framing bytes and a body of 4 + 8 + 12 + 8 + 2 + 8 + 8 + 8 = 58; the cut loop below uses
  // that 58.
  ASSERT_EQ(kTieringList.size(), 66u);
  struct decode_ctx c = decode_ctx_of(kTieringList.data(), kTieringList.size());
  struct list_view v;
  ASSERT_TRUE(decode_s3_tiering_cfg_list_preprocess(&c, &v));
  struct plist cfgs;
  plist_init(&cfgs);
  ASSERT_TRUE(decode_s3_tiering_cfg_list(&v, &cfgs));
  ASSERT_EQ(cfgs.count, 1u);
  struct s3_tiering_cfg* t = static_cast<struct s3_tiering_cfg*>(cfgs.head->data);
  EXPECT_EQ(t->tiering_id, 9u);
  EXPECT_STREQ(t->entry_id, "e1");
  // The path is the one field the reader changes: it adds the slash at both ends and folds the
  // double one.
  EXPECT_STREQ(t->path, "/a/b/") << "normalised";
  EXPECT_EQ(t->default_bid, 11u);
  EXPECT_EQ(t->backup_bid, 12u);
  EXPECT_EQ(t->default_state, 1);
  EXPECT_EQ(t->second_state, 2);
  EXPECT_EQ(t->cold_time, 0x1000u);
  EXPECT_STREQ(t->timer, "d");
  EXPECT_STREQ(t->policy, "");

  // Written back (the path is now the normalised one, 5 characters: str4 of 12 bytes).
  kfree(t->path);
  // Puts the text from the wire back, because the writer emits the stored path as it is and the
  // result is compared with the original bytes.
  t->path = kstrdup("a//b", GFP_KERNEL);
  EXPECT_EQ(wire_encode_both([&](encode_ctx* e) { encode_s3_tiering_cfg_list(e, &cfgs); }), kTieringList);
  // Frees the record and its strings; plist_uninit then releases the list node that still pointed
  // to it.
  s3_tiering_cfg_free(t);
  plist_uninit(&cfgs);

  // Count 2 with one record: the first is built, then false.
  bytes two = kTieringList;
  two[4] = 2;
  c = decode_ctx_of(two.data(), two.size());
  // The preprocess step checks the framing alone, so the false count passes here and is found by
  // the builder.
  ASSERT_TRUE(decode_s3_tiering_cfg_list_preprocess(&c, &v));
  EXPECT_FALSE(decode_s3_tiering_cfg_list(&v, &cfgs));
  EXPECT_EQ(cfgs.count, 1u);
  // The record built before the failure belongs to the caller and has to be freed one by one.
  plist_for_each(n, &cfgs) s3_tiering_cfg_free(static_cast<struct s3_tiering_cfg*>(n->data));
  plist_uninit(&cfgs);

  // Every cut of the body fails to build and leaves nothing behind.
  for (u32 n = 0; n < 58; n++) {
    // A hand-made view with the right count and n of the 58 body bytes, so the builder meets the
    // end of the data in each field in turn. A half-read record must not reach the list.
    struct list_view cut = {reinterpret_cast<const char*>(kTieringList.data()) + 8, n, 1};
    EXPECT_FALSE(decode_s3_tiering_cfg_list(&cut, &cfgs)) << n;
    EXPECT_EQ(cfgs.count, 0u);
  }
}

// An independent little-endian byte writer, used only to spell the long SLA entry.
struct spell {
  bytes b;
  void le(u64 v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
};

TEST(CodecSla, EntryGolden) {
  struct sla_reply_record* r = static_cast<struct sla_reply_record*>(kzalloc(sizeof(*r), GFP_KERNEL));
  r->eid[0] = 0x11;
  r->eid[1] = 0x22;
  r->eid[2] = 0x33;
  // Each array gets its own range of values, so a wrong order of arrays, indexes or pairs changes
  // the bytes.
  for (int i = 0; i < 8; i++) r->counters[i] = 0x100 + i;
  for (int i = 0; i < 10; i++) {
    r->sla_bucket_1[i] = {0x1000u + i, 0x1100u + i};
    r->sla_bucket_2[i] = {0x2000u + i, 0x2100u + i};
  }
  for (int j = 0; j < 9; j++) {
    r->io_pattern_bucket_1[j] = {0x3000u + j, 0x3100u + j};
    r->io_pattern_bucket_2[j] = {0x4000u + j, 0x4100u + j};
  }
  r->path = kstrdup("/d", GFP_KERNEL);

  spell s;
  // 12 bytes of id, 64 of counters, 10 * 32 = 320 and 9 * 32 = 288 for the bucket pairs, and 8 for
  // the path make 692.
  s.le(8 + 692, 4);  // total
  s.le(1, 4);        // count
  s.le(0x11, 4);     // 0 entry id
  s.le(0x22, 4);
  s.le(0x33, 4);
  for (int i = 0; i < 8; i++) s.le(0x100 + i, 8);  // 12 counters
  for (int i = 0; i < 10; i++) {                   // 76 second array's values, then the first's
    s.le(0x2000 + i, 8);
    s.le(0x2100 + i, 8);
    s.le(0x1000 + i, 8);
    s.le(0x1100 + i, 8);
  }
  for (int j = 0; j < 9; j++) {  // 396
    s.le(0x4000 + j, 8);
    s.le(0x4100 + j, 8);
    s.le(0x3000 + j, 8);
    s.le(0x3100 + j, 8);
  }
  // 12 + 64 + 320 + 288 = 684 bytes up to the path, checked before the path is added so that a
  // mistake in the spelling is caught by itself.
  ASSERT_EQ(s.b.size(), 8u + 684);
  s.le(2, 4);  // 684 str4 "/d": length, text, NUL, one zero
  s.b.insert(s.b.end(), {'/', 'd', 0, 0});

  struct plist recs;
  plist_init(&recs);
  plist_add_tail(&recs, r);
  EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_sla_data_list(c, &recs); }), s.b);

  // Entry sizes by path length: absent, empty and 3 characters take 692 bytes, 4 take 696.
  struct Case {
    const char* path;
    u32 size;
  };
  // The path takes 4 bytes of length plus text and NUL rounded up to 4: "abc" gives 8 and "abcd"
  // gives 12, hence 692 and 696. A null path is sized like an empty one.
  for (const Case& k : {Case{nullptr, 692}, Case{"", 692}, Case{"abc", 692}, Case{"abcd", 696}}) {
    // r is still the record in recs, so changing its path changes what the next call encodes. The
    // old string is freed first because r owns it.
    kfree(r->path);
    r->path = k.path ? kstrdup(k.path, GFP_KERNEL) : nullptr;
    EXPECT_EQ(wire_encode_both([&](encode_ctx* c) { encode_sla_data_list(c, &recs); }).size(), 8u + k.size)
        << (k.path ? k.path : "(none)");
  }
  kfree(r->path);
  r->path = kstrdup("/d", GFP_KERNEL);

  struct decode_ctx c = decode_ctx_of(s.b.data(), s.b.size());
  struct list_view v;
  ASSERT_TRUE(decode_sla_data_list_preprocess(&c, &v));
  struct plist out;
  plist_init(&out);
  ASSERT_TRUE(decode_sla_data_list(&v, &out));
  ASSERT_EQ(out.count, 1u);
  const struct sla_reply_record* d = static_cast<const struct sla_reply_record*>(out.head->data);
  // Compares the bytes in front of the path in one go. The path is a pointer that differs between
  // the two records, so its text is compared separately.
  EXPECT_EQ(std::memcmp(d, r, offsetof(struct sla_reply_record, path)), 0);
  EXPECT_STREQ(d->path, "/d");
  // Frees the records but not the nodes, so reading n->next after the call is still valid;
  // plist_uninit releases the nodes.
  for (plist_node* n = out.head; n; n = n->next) sla_reply_record_free(static_cast<struct sla_reply_record*>(n->data));
  plist_uninit(&out);

  struct list_view cut = v;
  // Removes the last byte, which is the zero that pads the path. The builder must fail and discard
  // the record it had almost finished.
  cut.bytes -= 1;
  EXPECT_FALSE(decode_sla_data_list(&cut, &out));
  EXPECT_EQ(out.count, 0u);

  sla_reply_record_free(r);
  plist_uninit(&recs);
}

TEST(CodecBits, FeatureField) {
  // 64 bits, zero word, low word 0x8000000000000001
  bytes f = {64, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80};
  struct bit_stor set;
  bit_stor_init(&set);
  struct decode_ctx c = decode_ctx_of(f.data(), f.size());
  const char* start = nullptr;
  // This step checks the field, moves the context past it and reports where it started; it is not
  // given a set to fill.
  ASSERT_TRUE(bit_stor_decode_preprocess(&c, &start));
  EXPECT_EQ(start, reinterpret_cast<const char*>(f.data()));
  EXPECT_EQ(c.avail, 0u);
  // The first pass used up the context, so it is made anew before the field is decoded.
  c = decode_ctx_of(f.data(), f.size());
  ASSERT_TRUE(bit_stor_decode(&set, &c));
  // Bits 0 and 63 are set, the two ends of the word, so a lost top bit or a sign error would show.
  EXPECT_EQ(set.low_word, 0x8000000000000001ull);
  EXPECT_EQ(wire_encode_both([&](encode_ctx* e) { bit_stor_encode(&set, e); }), f);
  bit_stor_uninit(&set);
  qelt_test::wire_expect_every_cut_fails(
      f,
      [](decode_ctx* x) {
        const char* s;
        return bit_stor_decode_preprocess(x, &s);
      },
      "bits");
}

}  // namespace

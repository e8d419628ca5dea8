// Name checks, the literal-address shortcut, the query packer and the answer parser, against
// packets spelled byte by byte from the DNS message layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/slab.h"
#include "source/common/net/dns/dns_resolver.h"

namespace {

using bytes = std::vector<u8>;

// Checks the DNS helpers without a network, by comparing their output or return code with packets
// assembled here. cat() joins a header from hdr(), a question and records from rr() into one
// packet, and parse() runs the parser on it and frees what it allocated. The tests go from name
// checks and the literal-address shortcut through packing a query to parsing an answer and
// matching it to its query. Counts in the header are given by hand, so a test can make them
// disagree with the records that follow.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "mgr.example" as labels, and its A question.
const bytes kName = {3, 'm', 'g', 'r', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
// Uses kName during static initialisation, which follows the order of definition within a file, so
// kName must stay above. The four bytes are type 1 (A) and class 1 (IN); the AAAA question has
// type 28.
const bytes kQuestionA = cat({kName, {0, 1, 0, 1}});
const bytes kQuestionAAAA = cat({kName, {0, 28, 0, 1}});

// Response header: id 0x1234, QR + RD + RA, the response code, one question, an answers.
bytes hdr(u16 ancount, u8 rcode = 0, u16 qdcount = 1) {
  // The header is 12 bytes, so the question name starts at offset 12. Counts go high byte first,
  // and the response code sits in the low bits of the fourth byte: code 3 gives 0x83.
  return {0x12, 0x34, 0x81, (u8)(0x80 | rcode), (u8)(qdcount >> 8), (u8)qdcount, (u8)(ancount >> 8), (u8)ancount, 0,
          0,    0,    0};
}
// An answer record named by a pointer to the question name (offset 12).
bytes rr(u16 type, bytes data) {
  // 0xc0 0x0c is a compression pointer to offset 12, right only when the question directly follows
  // the header. The rest is type, class 1, a lifetime of 0x0e10 = 3600 s and the data length, so
  // an A record takes 12 + 4 = 16 bytes.
  bytes r = {0xc0, 0x0c, (u8)(type >> 8), (u8)type, 0, 1, 0, 0, 0x0e, 0x10, (u8)(data.size() >> 8), (u8)data.size()};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

struct parsed {
  // 0 is success; a refusal by the server gives its own response code, such as 3; 1 is a malformed
  // packet; 22 is a sound answer without an address.
  int rc;
  std::vector<endpoint_addr> addrs;
};

// Parses from a heap copy of exactly the packet's size, so that any read past it is caught.
parsed parse(const bytes& pkt) {
  // An empty packet still gets a one-byte buffer, so the parser is handed a real pointer with
  // length 0.
  u8* buf = static_cast<u8*>(kmalloc(pkt.size() ? pkt.size() : 1, GFP_KERNEL));
  if (!pkt.empty()) memcpy(buf, pkt.data(), pkt.size());
  endpoint_addr* arr = nullptr;
  u32 n = 0;
  parsed out;
  out.rc = qelt_dns_response_buf_parse(buf, (s32)pkt.size(), &arr, &n);
  // The array is read on success alone. It starts as null, and kfree() accepts null, so the
  // release below suits failures too.
  if (out.rc == 0) out.addrs.assign(arr, arr + n);
  kfree(arr);
  kfree(buf);
  return out;
}

TEST(DnsServerName, ChecksLengthAndCharactersAndTrims) {
  struct {
    std::string in;
    int rc;
    const char* out;
  } cases[] = {
      {"ab", -20, nullptr},
      {std::string(256, 'a'), -20, nullptr},
      {"mgr example", -20, nullptr},
      {"mgr\t.example", -20, nullptr},
      {"mgr!", -20, nullptr},
      {"a%b", -20, nullptr},
      {"a&b", -20, nullptr},
      {"  mgr.example\t ", 0, "mgr.example"},
      {"abc", 0, "abc"},
      {std::string(255, 'a'), 0, nullptr},
  };
  for (const auto& c : cases) {
    char out[QELT_DNS_NAME_BUF_LEN];
    // Filled with a non-zero byte so that the end of the string must come from the function and
    // not from the stack.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(qelt_build_server_name(c.in.c_str(), (u32)c.in.size(), out), c.rc) << c.in;
    if (c.rc != 0) continue;
    if (c.out) {
      EXPECT_STREQ(out, c.out);
    } else {
      // 255 characters pass the length check, yet the copy keeps 254 of them plus the terminator.
      EXPECT_EQ(strlen(out), 254u) << "cut at 254 characters";
    }
  }
}

TEST(DnsClusterServer, LiteralListsPassWithoutResolution) {
  char out[64];
  EXPECT_EQ(qelt_check_dns_cluster_server("10.0.0.1,10.0.0.2", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "10.0.0.1,10.0.0.2");
  // Empty items are dropped and the rest joined again with single commas.
  EXPECT_EQ(qelt_check_dns_cluster_server(",fe80::1,,10.0.0.3,", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "fe80::1,10.0.0.3");
  EXPECT_EQ(qelt_convert_dns_server_to_cluster_addr("10.0.0.1,10.0.0.2", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "10.0.0.1,10.0.0.2");

  // One non-literal item, a list that does not fit, or no item at all: resolve as a name.
  EXPECT_EQ(qelt_check_dns_cluster_server("10.0.0.1,mgr.example", out, sizeof(out)), -22);
  // The list has 8 + 1 + 8 = 17 characters and needs 18 bytes with its terminator, so 17 fails and
  // 18 on the next line fits.
  EXPECT_EQ(qelt_check_dns_cluster_server("10.0.0.1,10.0.0.2", out, 17), -20);
  EXPECT_EQ(qelt_check_dns_cluster_server("10.0.0.1,10.0.0.2", out, 18), 0);
  EXPECT_EQ(qelt_check_dns_cluster_server(",,,", out, sizeof(out)), -22);
  EXPECT_EQ(qelt_check_dns_cluster_server("10.0.0", out, sizeof(out)), -22);
}

TEST(DnsPack, QueryBytesForAAndAAAA) {
  u8 buf[QELT_DNS_PKT_LEN];
  for (bool v6 : {false, true}) {
    // len carries the buffer's capacity in and the packet's length out, so it is set again before
    // each call.
    u32 len = sizeof(buf);
    ASSERT_EQ(qelt_dns_pack_request(buf, &len, "mgr.example", v6), 0);
    // The comparison starts at the flags, since the two id bytes before them are random. Ten
    // header bytes and the 17-byte question make a packet of 29 bytes.
    const bytes want = cat({{0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, v6 ? kQuestionAAAA : kQuestionA});
    ASSERT_EQ(len, 2 + want.size());
    EXPECT_EQ(bytes(buf + 2, buf + len), want);
  }
  // A trailing dot is the root; the comma stays inside its label.
  u32 len = sizeof(buf);
  ASSERT_EQ(qelt_dns_pack_request(buf, &len, "mgr.example.", false), 0);
  EXPECT_EQ(bytes(buf + 12, buf + len), kQuestionA);
  len = sizeof(buf);
  ASSERT_EQ(qelt_dns_pack_request(buf, &len, "10.0.0.1,mgr.example", false), 0);
  // Labels are split at dots alone, so "1,mgr" is one label of length 5. The four bytes cut from
  // the end of the packet are type and class.
  const bytes labels = {2,   '1', '0', 1,   '0', 1,   '0', 5,   '1', ',', 'm',
                        'g', 'r', 7,   'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  EXPECT_EQ(bytes(buf + 12, buf + len - 4), labels);
}

TEST(DnsPack, RefusesWhatCannotBeAValidQuery) {
  u8 buf[QELT_DNS_PKT_LEN];
  // The last two names sit on either side of the 255-byte limit, counting a length byte per label
  // and the final zero: 4 * 64 + 1 = 257 is refused, while 3 * 64 + 62 + 1 = 255 passes.
  const std::string label64(64, 'a'), label63(63, 'a');
  struct {
    std::string name;
    u32 cap;
    int rc;
  } cases[] = {
      {"mgr.example", 11, -22},           // no room for the header
      {"mgr.example", 12 + 13 + 3, -22},  // one byte short
      {"mgr.example", 12 + 13 + 4, 0},    // exactly enough
      {label64 + ".example", 512, -22},   // a label over 63 bytes
      {label63 + ".example", 512, 0},
      {"mgr..example", 512, -22},  // an empty label
      {".example", 512, -22},
      {".", 512, -22},
      {label63 + "." + label63 + "." + label63 + "." + label63, 512, -22},  // over 255 encoded bytes
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a'), 512, 0},
  };
  for (const auto& c : cases) {
    u32 len = c.cap;
    EXPECT_EQ(qelt_dns_pack_request(buf, &len, c.name.c_str(), false), c.rc) << c.name << " cap " << c.cap;
  }
}

TEST(DnsPack, QueryIdsAreRandom) {
  u8 buf[64];
  std::vector<u16> ids;
  // With uniform 16-bit ids, eight equal ones have a chance of 2^-112, so a failure means that the
  // ids are not random.
  for (int i = 0; i < 8; i++) {
    u32 len = sizeof(buf);
    ASSERT_EQ(qelt_dns_pack_request(buf, &len, "mgr.example", false), 0);
    ids.push_back((u16)(buf[0] << 8 | buf[1]));
  }
  bool differ = false;
  for (u16 id : ids) differ |= id != ids[0];
  EXPECT_TRUE(differ);
}

TEST(DnsParse, AddressRecordsInAnswerOrder) {
  // The AAAA record stands between A records, so sorting the results by family would show.
  const bytes pkt = cat({hdr(4), kQuestionA, rr(1, {10, 1, 0, 1}), rr(1, {10, 1, 0, 2}),
                         rr(28, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}), rr(1, {10, 1, 0, 3})});
  parsed p = parse(pkt);
  ASSERT_EQ(p.rc, 0);
  ASSERT_EQ(p.addrs.size(), 4u);
  // Families are the Linux numbers, 2 for IPv4 and 10 for IPv6.
  EXPECT_EQ(p.addrs[0].family, 2);
  EXPECT_EQ(bytes(p.addrs[1].addr, p.addrs[1].addr + 4), (bytes{10, 1, 0, 2}));
  EXPECT_EQ(p.addrs[2].family, 10);
  EXPECT_EQ(p.addrs[2].is_ipv6, 1);
  EXPECT_EQ(p.addrs[2].addr[0], 0xfd);
  EXPECT_EQ(p.addrs[2].addr[15], 5);
  EXPECT_EQ(p.addrs[3].addr[3], 3);
}

TEST(DnsParse, CnameBeforeAddressesIsSkippedAndAloneIsNoAnswer) {
  // Type 5 is CNAME. Its data is the label "oss" followed by a pointer to offset 12, which spells
  // oss.mgr.example.
  const bytes cname = rr(5, {3, 'o', 's', 's', 0xc0, 0x0c});
  // A record whose own name is spelled out, not compressed.
  bytes a_full = cat({{3, 'o', 's', 's', 0xc0, 0x0c}, {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 9, 9}});
  parsed p = parse(cat({hdr(2), kQuestionA, cname, a_full}));
  ASSERT_EQ(p.rc, 0);
  ASSERT_EQ(p.addrs.size(), 1u);
  EXPECT_EQ(p.addrs[0].addr[0], 10);
  EXPECT_EQ(p.addrs[0].addr[1], 9);
  // An alias without an address gives the same 22 as an answer with no records.
  EXPECT_EQ(parse(cat({hdr(1), kQuestionA, cname})).rc, 22);
}

TEST(DnsParse, CodesAndMalformedAnswers) {
  const bytes a1 = rr(1, {10, 1, 0, 1});
  // A length byte of 64 really has 64 bytes behind it, so the refusal comes from the label limit
  // and not from a short packet.
  bytes long_label = cat({hdr(1), {64}, bytes(64, 'a'), {0, 0, 1, 0, 1}, a1});
  // The top two bits are 10, neither a plain length (00) nor a pointer (11).
  bytes reserved_kind = cat({hdr(1), {0x80, 0}, {0, 1, 0, 1}, a1});
  struct {
    const char* what;
    bytes pkt;
    int rc;
  } cases[] = {
      {"empty", {}, 1},
      {"eleven bytes", bytes(11, 0), 1},
      {"no such name", cat({hdr(0, 3), kQuestionA}), 3},
      {"refused", cat({hdr(0, 5), kQuestionA}), 5},
      {"two questions", cat({hdr(1, 0, 2), kQuestionA, kQuestionA, a1}), 1},
      {"no records", cat({hdr(0), kQuestionA}), 22},
      {"label over 63", long_label, 1},
      {"reserved label kind", reserved_kind, 1},
      {"A of two bytes", cat({hdr(1), kQuestionA, rr(1, {10, 1})}), 1},
      {"AAAA of four bytes", cat({hdr(1), kQuestionA, rr(28, {10, 1, 0, 1})}), 1},
      {"data past the end", cat({hdr(1), kQuestionA, {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 1, 0x01, 0x00, 10, 1, 0, 1}}),
       1},
      {"more records than fit", cat({hdr(200), kQuestionA, a1}), 1},
      {"second record missing", cat({hdr(2), kQuestionA, a1}), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.pkt).rc, c.rc) << c.what;
}

TEST(DnsParse, EveryCutOfAValidAnswerIsRefusedInBounds) {
  const bytes pkt = cat({hdr(2), kQuestionA, rr(1, {10, 1, 0, 1}), rr(28, bytes(16, 7))});
  ASSERT_EQ(parse(pkt).rc, 0);
  // The packet has 12 + 17 + 16 + 28 = 73 bytes. A cut at 45 leaves the first address whole and is
  // still refused, so no partial list is returned.
  for (size_t n = 0; n < pkt.size(); n++) EXPECT_EQ(parse(bytes(pkt.begin(), pkt.begin() + n)).rc, 1) << n;
}

TEST(DnsMatch, AnswerMustCarryTheQueryIdFlagsAndQuestion) {
  u8 q[64];
  u32 qlen = sizeof(q);
  ASSERT_EQ(qelt_dns_pack_request(q, &qlen, "Mgr.Example", false), 0);
  bytes answer = cat({hdr(1), kQuestionA, rr(1, {10, 1, 0, 1})});
  // hdr() writes a fixed id, so the random one from the query has to be copied in for a match.
  answer[0] = q[0];
  answer[1] = q[1];
  EXPECT_TRUE(qelt_dns_answer_matches(q, qlen, answer.data(), (u32)answer.size())) << "case of the name is free";

  bytes other_id = answer;
  other_id[1] ^= 1;
  bytes not_response = answer;
  // Clears the top bit of the flags, 0x81 to 0x01, which turns the response into a query.
  not_response[2] &= 0x7f;
  bytes other_type = answer;
  // Offset 12 + 13 + 1 = 26 is the low byte of the question type, changed from A to AAAA.
  other_type[12 + kName.size() + 1] = 28;
  bytes other_name = answer;
  // Byte 12 is the length of the first label, so byte 13 is its first letter.
  other_name[13] = 'x';
  for (const bytes* b : {&other_id, &not_response, &other_type, &other_name})
    EXPECT_FALSE(qelt_dns_answer_matches(q, qlen, b->data(), (u32)b->size()));
  EXPECT_FALSE(qelt_dns_answer_matches(q, qlen, answer.data(), qlen - 1)) << "shorter than the question";
}

}  // namespace

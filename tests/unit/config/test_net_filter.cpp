// Subnet filters: entries built from address/prefix lines, and matching tables for IPv4 and
// IPv6, including /0, host routes, bad lines and the filter files.
#include <string>

#include "kernel/host/klog.h"
#include "kernel/inet.h"
#include "source/common/net/sock/net_filter.h"
#include "tests/unit/config/config_fixture.h"

using namespace config_test;

namespace {

// Builds subnet filters from text or from a file and checks the stored entries, the masks and the
// verdict for single addresses. parse_addr() turns address text into a family and raw bytes, which
// matches() hands to net_filter_match. The fixture owns one filter in filter_: from() frees the
// previous one before it builds the next, and TearDown() frees the last, so a pointer returned by
// from() must not be used after the next call.
struct addr {
  u32 family;
  u8 bytes[16];
};
// IPv4 is tried first and fills only the first four bytes. Text that parses as neither family
// leaves family at 0, which matches() reports.
addr parse_addr(const char* text) {
  addr a = {};
  if (in4_pton(text, -1, a.bytes, -1, nullptr))
    a.family = NET_FILTER_AF_INET;
  else if (in6_pton(text, -1, a.bytes, -1, nullptr))
    a.family = NET_FILTER_AF_INET6;
  return a;
}
bool matches(const net_filter* f, const char* text) {
  addr a = parse_addr(text);
  // Without this check a mistyped address in a table could pass as a correct "no match".
  EXPECT_NE(a.family, 0u) << text;
  return net_filter_match(f, a.family, a.bytes);
}

class NetFilter : public ConfigTest {
 protected:
  void TearDown() override {
    net_filter_destruct(filter_);
    ConfigTest::TearDown();
  }
  net_filter* from(const char* text) {
    fresh_rate_limits();
    // On the first call filter_ is still null, so the destructor has to accept null.
    net_filter_destruct(filter_);
    filter_ = net_filter_str_construct(text);
    return filter_;
  }
  net_filter* filter_ = nullptr;
};

TEST_F(NetFilter, Ipv4Entries) {
  ASSERT_NE(from("10.0.0.0/8"), nullptr);
  ASSERT_EQ(filter_->count, 1u);
  EXPECT_EQ(filter_->entries[0].family, 2u);
  // A /8 keeps the top 8 bits: shift is 32 - 8 = 24, and 0x0A000000 >> 24 = 10.
  EXPECT_EQ(filter_->entries[0].ipv4.value, 10u);
  EXPECT_EQ(filter_->entries[0].ipv4.shift, 24u);

  from("0.0.0.0/0");
  // A shift by 32 is undefined in C on a 32-bit value, so code that uses this entry must widen the
  // address or treat /0 apart.
  EXPECT_EQ(filter_->entries[0].ipv4.shift, 32u);
  EXPECT_EQ(filter_->entries[0].ipv4.value, 0u);
}

TEST_F(NetFilter, MatchingTable) {
  const struct {
    const char* filter;
    const char* address;
    bool match;
  } cases[] = {
      {"10.0.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.5/32", "192.168.1.5", true},
      {"192.168.1.5/32", "192.168.1.4", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"10.1.2.3/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "febf:ffff::1", true},
      {"fe80::/10", "fec0::1", false},
      {"fd00::/64", "fd00::abcd:1", true},
      {"fd00::/64", "fd00:0:0:1::1", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"::/0", "2001:db8::9", true},
      {"::/0", "10.0.0.1", false},
      {"10.0.0.0/8,fd00::/8", "fd12::1", true},
      {"10.0.0.0/8,fd00::/8", "10.9.9.9", true},
      {"10.0.0.0/8,fd00::/8", "192.168.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " ~ " + c.address);
    ASSERT_NE(from(c.filter), nullptr);
    EXPECT_EQ(matches(filter_, c.address), c.match);
  }
}

TEST_F(NetFilter, Ipv6Masks) {
  // Each mask element covers 16 bits of the prefix, highest first: /10 sets the top ten bits of
  // the first, 0xFFC0, and /65 fills four and sets one bit of the fifth, 0x8000.
  const struct {
    const char* line;
    u16 mask[8];
  } cases[] = {
      {"fe80::/10", {0xFFC0, 0, 0, 0, 0, 0, 0, 0}},
      {"fd00::/64", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 0}},
      {"fd00::/65", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x8000, 0, 0, 0}},
      {"::/0", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"::1/128", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_NE(from(c.line), nullptr);
    ASSERT_EQ(filter_->count, 1u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(filter_->entries[0].ipv6.mask[i], c.mask[i]) << i;
  }
}

TEST_F(NetFilter, BadLinesAreDroppedWithTheirWarnings) {
  // A bad address is logged as the part before the slash, a bad prefix with the whole line.
  // 4294967304 is 2^32 + 8, which would pass as /8 if cut to 32 bits. A null warning means none is
  // checked.
  const struct {
    const char* line;
    const char* warning;
  } cases[] = {
      {"192.168.1.5", nullptr},
      {"host.example/24", "inet pton failed, line: host.example"},
      {"10.0.0/8", "inet pton failed, line: 10.0.0"},
      {"10.0.0.0/33", "invalid prefix length, line: 10.0.0.0/33"},
      {"fd00::/129", "invalid prefix length, line: fd00::/129"},
      {"10.0.0.0/", "invalid prefix length, line: 10.0.0.0/"},
      {"10.0.0.0/x8", "invalid prefix length, line: 10.0.0.0/x8"},
      {"10.0.0.0/4294967304", "invalid prefix length, line: 10.0.0.0/4294967304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    klog_capture_clear();
    ASSERT_NE(from((std::string(c.line) + ",10.0.0.0/8").c_str()), nullptr);
    EXPECT_EQ(filter_->count, 1u);  // the good line stays, at the front
    EXPECT_EQ(filter_->entries[0].ipv4.value, 10u);
    if (c.warning) {
      EXPECT_TRUE(logged(c.warning));
    }
    EXPECT_FALSE(matches(filter_, "0.0.0.1"));
  }
}

TEST_F(NetFilter, Files) {
  std::string p = dir_.write("net", "# storage network\n\n10.0.0.0/8\n  fd00::/8  \n192.168.1.5\n");
  filter_ = net_filter_file_construct(p.c_str());
  ASSERT_NE(filter_, nullptr);
  // The comment, the blank line and the address without a prefix add no entry; the indented
  // fd00::/8 does.
  EXPECT_EQ(filter_->count, 2u);
  EXPECT_TRUE(matches(filter_, "fd00::7"));

  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"", true},                    // empty path (the TCP-only default)
      {dir_.path("missing"), true},  // a missing file is an empty filter
      {dir_.write("comments", "# only\n#comments\n"), true},
      {dir_.dir(), false},  // a read error fails construction
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    klog_capture_clear();
    fresh_rate_limits();
    net_filter* f = net_filter_file_construct(c.path.c_str());
    EXPECT_EQ(f != nullptr, c.ok);
    if (f) {
      // An empty filter is a valid object with no entry array, distinct from the null that reports
      // a failed load.
      EXPECT_EQ(f->count, 0u);
      EXPECT_EQ(f->entries, nullptr);
    } else {
      EXPECT_TRUE(logged("failed to load net filter cfg file: " + c.path));
    }
    net_filter_destruct(f);
  }
}

}  // namespace

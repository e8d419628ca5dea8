// nic_addr: record layout, texts, the IPv6 text form and the preference order.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "kernel/slab.h"
#include "source/common/net/sock/nic_addr.h"

namespace {

// Zeroing the whole record gives the defaults the tests rely on: metric 0, an all-zero hardware
// address and type 0, which is TCP. Tests then change one field at a time.
struct nic_addr make_v4(const char* name, u8 a, u8 b, u8 c, u8 d) {
  struct nic_addr n;
  memset(&n, 0, sizeof(n));
  n.kind = NIC_KIND_LOCAL;
  n.addr[0] = a;
  n.addr[1] = b;
  n.addr[2] = c;
  n.addr[3] = d;
  strncpy(n.name, name, sizeof(n.name) - 1);
  return n;
}

// The sixteen bytes are taken in network order, and is_ipv6 makes the text and compare helpers
// read all of them instead of the first four.
struct nic_addr make_v6(const char* name, const u8 addr[16]) {
  struct nic_addr n;
  memset(&n, 0, sizeof(n));
  n.kind = NIC_KIND_LOCAL;
  n.is_ipv6 = 1;
  memcpy(n.addr, addr, 16);
  strncpy(n.name, name, sizeof(n.name) - 1);
  return n;
}

// Takes ownership of a heap text and frees it after copying. A null result turns into "<null>", so
// it shows up as a failed comparison, and kfree accepts null.
std::string take(char* s) {
  std::string r = s ? s : "<null>";
  kfree(s);
  return r;
}

}  // namespace

TEST(NicAddr, FieldOrderAndSize) {
  // The last field checked below starts at offset 86, and padding brings the size up to 88. Moving
  // or widening a field shifts the later offsets and fails here.
  EXPECT_EQ(sizeof(struct nic_addr), 88u);
  EXPECT_EQ(offsetof(struct nic_addr, kind), 0u);
  EXPECT_EQ(offsetof(struct nic_addr, addr), 4u);
  EXPECT_EQ(offsetof(struct nic_addr, is_ipv6), 20u);
  EXPECT_EQ(offsetof(struct nic_addr, broadcast), 24u);
  EXPECT_EQ(offsetof(struct nic_addr, metric), 28u);
  EXPECT_EQ(offsetof(struct nic_addr, ifindex), 32u);
  EXPECT_EQ(offsetof(struct nic_addr, type), 36u);
  // The name runs from 40 to the hardware address at 56, which leaves at most 16 bytes, or 15
  // characters and the terminator.
  EXPECT_EQ(offsetof(struct nic_addr, name), 40u);
  EXPECT_EQ(offsetof(struct nic_addr, hw_addr), 56u);
  EXPECT_EQ(offsetof(struct nic_addr, gstate), 64u);
  EXPECT_EQ(offsetof(struct nic_addr, lstate), 68u);
  EXPECT_EQ(offsetof(struct nic_addr, link_layer), 72u);
  EXPECT_EQ(offsetof(struct nic_addr, in_use), 76u);
  EXPECT_EQ(offsetof(struct nic_addr, open_socks), 80u);
  EXPECT_EQ(offsetof(struct nic_addr, gstate_given), 84u);
  EXPECT_EQ(offsetof(struct nic_addr, link_layer_given), 85u);
  EXPECT_EQ(offsetof(struct nic_addr, tried), 86u);
}

TEST(NicAddr, TypeAndLinkLayerWords) {
  EXPECT_STREQ(nic_type_to_str(0), "TCP");
  EXPECT_STREQ(nic_type_to_str(1), "RDMA");
  EXPECT_STREQ(nic_type_to_str(2), "<unknown>");
  EXPECT_STREQ(nic_type_to_str(-1), "<unknown>");
  EXPECT_STREQ(nic_link_layer_type_to_str(0), "ETHERNET");
  EXPECT_STREQ(nic_link_layer_type_to_str(1), "IB");
  EXPECT_STREQ(nic_link_layer_type_to_str(2), "ROCE");
  EXPECT_STREQ(nic_link_layer_type_to_str(3), "<unknown>");
}

TEST(NicAddr, Ipv6TextForm) {
  // The longest run of zero words becomes "::", and the first one wins a tie: words
  // 1,0,0,1,0,0,1,1 give "1::1:0:0:1:1". A single zero word is written out. The last four bytes
  // are dotted after exactly six zero words or the ffff prefix; with seven zero words, as in
  // "::abcd", they stay hex.
  struct {
    u8 addr[16];
    const char* text;
  } cases[] = {
      {{0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "::ffff:10.1.2.3"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x01, 0x02, 0x03}, "::10.1.2.3"},
      {{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "1:0:0:1::"},
      {{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}, "1::1:0:0:1:1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1}, "2001:db8:1:0:1:0:1:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0}, "2001:db8::abcd:0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}, "::abcd"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}, "::1:0:1"},
  };
  for (const auto& c : cases) {
    char buf[64];
    // Success returns the caller's own buffer. The assertion stops the test before an unwritten
    // buffer could be read as text.
    ASSERT_EQ(_nic_addr_inet_ntop6(c.addr, buf, sizeof(buf)), buf) << c.text;
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(NicAddr, Ipv6TextRefusedWhenItDoesNotFit) {
  const u8 addr[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // "fe80::1"
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  // The text has 7 characters and needs 8 bytes with its terminator. Size 7 is therefore refused,
  // and the first byte shows that no partial text was left behind.
  EXPECT_EQ(_nic_addr_inet_ntop6(addr, buf, 7), nullptr);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(_nic_addr_inet_ntop6(addr, buf, 8), buf);
  EXPECT_STREQ(buf, "fe80::1");
}

TEST(NicAddr, Texts) {
  struct nic_addr v4 = make_v4("eth0", 10, 0, 0, 7);
  const u8 hw[6] = {0x00, 0x1b, 0x21, 0xab, 0xcd, 0xef};
  memcpy(v4.hw_addr, hw, 6);
  v4.metric = 3;
  EXPECT_EQ(take(nic_hw_addr_to_str_malloc(hw)), "00.1b.21.ab.cd.ef");
  EXPECT_EQ(take(nic_addr_to_str_dup(&v4)), "eth0[ip: 10.0.0.7; hw: 00.1b.21.ab.cd.ef; metric: 3; type: TCP]");
  // The light form leaves out the hardware address and metric but adds the IP family to the TCP
  // type. The RDMA and unknown types carry no family.
  EXPECT_EQ(take(nic_addr_to_str_dup_light(&v4)), "eth0[ip: 10.0.0.7; type: TCP/IPv4]");
  v4.type = NIC_TYPE_RDMA;
  EXPECT_EQ(take(nic_addr_to_str_dup_light(&v4)), "eth0[ip: 10.0.0.7; type: RDMA]");
  EXPECT_NE(take(nic_addr_to_str_dup(&v4)).find("type: RDMA]"), std::string::npos);
  v4.type = 5;
  EXPECT_EQ(take(nic_addr_to_str_dup_light(&v4)), "eth0[ip: 10.0.0.7; type: Unknown]");
  EXPECT_NE(take(nic_addr_to_str_dup(&v4)).find("type: Unknown]"), std::string::npos);

  const u8 a6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  struct nic_addr v6 = make_v6("ib0", a6);
  EXPECT_EQ(take(nic_addr_to_str_dup_light(&v6)), "ib0[ip: fe80::2; type: TCP/IPv6]");
  char ip[NIC_ADDR_IP_STR_LEN];
  // The filler makes the check of the last byte meaningful: a zero there must have been written by
  // the call, although "fe80::2" ends far earlier.
  memset(ip, 'x', sizeof(ip));
  nic_addr_ip_to_str(&v6, ip);
  EXPECT_STREQ(ip, "fe80::2");
  EXPECT_EQ(ip[NIC_ADDR_IP_STR_LEN - 1], '\0');
}

// A result of -1 means that the first argument is preferred. The rules apply in turn: RDMA, lower
// metric, IPv4 before IPv6, higher address, and for IPv4 the lower hardware address.
TEST(NicAddr, PreferenceOrder) {
  struct nic_addr low = make_v4("a", 10, 0, 0, 1);
  struct nic_addr high = make_v4("b", 10, 0, 0, 200);
  struct nic_addr hv4 = make_v4("c", 192, 168, 0, 1);  // higher as a host-order number
  const u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 b6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  struct nic_addr v6a = make_v6("d", a6);
  struct nic_addr v6b = make_v6("e", b6);

  // Higher IPv4 address first, compared as a number (not byte-wise little-endian).
  EXPECT_EQ(nic_addr_tree_cmp(&high, &low), -1);
  EXPECT_EQ(nic_addr_tree_cmp(&low, &high), 1);
  EXPECT_EQ(nic_addr_tree_cmp(&hv4, &high), -1);
  // IPv4 before IPv6; between IPv6 the greater address first; equal addresses tie.
  EXPECT_EQ(nic_addr_tree_cmp(&low, &v6b), -1);
  EXPECT_EQ(nic_addr_tree_cmp(&v6b, &v6a), -1);
  struct nic_addr v6a2 = v6a;
  // A different hardware address does not break a tie between IPv6 records; only the IPv4 case
  // further down uses it.
  v6a2.hw_addr[0] = 9;
  EXPECT_EQ(nic_addr_tree_cmp(&v6a, &v6a2), 0);
  // Lower metric beats the address rules; RDMA beats the metric.
  struct nic_addr low_metric = v6a;
  // The metric is compared as a signed number, so -1 ranks ahead of the default 0 and lifts an
  // IPv6 record over an IPv4 one.
  low_metric.metric = -1;
  EXPECT_EQ(nic_addr_tree_cmp(&low_metric, &high), -1);
  struct nic_addr rdma = low;
  rdma.type = NIC_TYPE_RDMA;
  rdma.metric = 100;
  EXPECT_EQ(nic_addr_tree_cmp(&rdma, &low_metric), -1);
  // Equal IPv4 addresses: the lower hardware address first; identical records tie.
  struct nic_addr same = low;
  same.hw_addr[5] = 1;
  EXPECT_EQ(nic_addr_tree_cmp(&low, &same), -1);
  EXPECT_EQ(nic_addr_tree_cmp(&low, &low), 0);
}

// This comparison asks whether two records mean the same address and type, and it ignores names.
// It is not the preference order: TCP against RDMA gives -1 here, although nic_addr_tree_cmp
// prefers RDMA.
TEST(NicAddr, Cmp) {
  struct nic_addr a = make_v4("a", 10, 0, 0, 1);
  struct nic_addr b = make_v4("b", 10, 0, 0, 1);
  b.addr[4] = 0x55;  // beyond the IPv4 bytes: ignored
  EXPECT_EQ(nic_addr_cmp(&a, &b), 0);
  b.type = NIC_TYPE_RDMA;
  EXPECT_EQ(nic_addr_cmp(&a, &b), -1);
  // The type is set back so that the address byte is the only difference left.
  b.type = NIC_TYPE_TCP;
  b.addr[3] = 2;
  EXPECT_EQ(nic_addr_cmp(&a, &b), -1);
  const u8 a6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct nic_addr x = make_v6("x", a6), y = make_v6("y", a6);
  EXPECT_EQ(nic_addr_cmp(&x, &y), 0);
  y.addr[15] = 2;
  EXPECT_EQ(nic_addr_cmp(&x, &y), -1);
}

TEST(NicAddr, Counters) {
  struct nic_addr a = make_v4("a", 10, 0, 0, 1);
  // The add returns the value after the change: 0 + 1 gives 1, then 1 - 1 gives 0.
  EXPECT_EQ(nic_addr_counter_add(&a.in_use, 1), 1);
  EXPECT_EQ(nic_addr_counter_add(&a.in_use, -1), 0);
  EXPECT_EQ(nic_addr_counter_read(&a.open_socks), 0);
}

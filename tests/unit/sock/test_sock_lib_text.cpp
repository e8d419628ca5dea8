// sock_lib address texts: literal-address parsing with the kernel's lenient rules, host lookups,
// and endpoint texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/fs.h"
#include "kernel/host/kfault.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/common/net/sock/sock_lib.h"

// Checks address texts in both directions, then the lifetime of the shared poll file. The parser's
// results are compared byte for byte with what libc makes of a clean form of the same address, so
// the table stores texts instead of raw bytes. Host lookups accept the same literals, and a
// refused name is recognised by the parser's log line. The last test works on the global
// sock_lib_poll_file, so its steps depend on each other and must keep their order.
bool qelt_test_libc_pton(int ipv6, const char* text, unsigned char* out);

namespace {

struct pton_case {
  // A refused row has no canonical text; the loop moves on before canonical would be read.
  const char* text;
  int len;                // -1: the whole string
  int family;             // 0: refused
  const char* canonical;  // expected address, as glibc would parse the clean form
};

}  // namespace

TEST(SockLibText, InetPtonTable) {
  const pton_case cases[] = {
      {"10.0.0.1", -1, 2, "10.0.0.1"},
      {"0.0.0.0", -1, 2, "0.0.0.0"},
      {"255.255.255.255", -1, 2, "255.255.255.255"},
      {"010.000.0.01", -1, 2, "10.0.0.1"},   // leading zeros are decimal
      {"10.0.0.1:7001", -1, 2, "10.0.0.1"},  // stops at a delimiter
      {"10.0.0.1/24", -1, 2, "10.0.0.1"},
      {"10.0.0.1 trailing", -1, 2, "10.0.0.1"},
      {"10.0.0.1x", -1, 2, "10.0.0.1"},  // 'x' cannot be part of an address
      {"10.0.0.123", 8, 2, "10.0.0.1"},  // only the given length counts
      {"10.0.0", -1, 0, nullptr},
      {"10.0.0.256", -1, 0, nullptr},
      {"10.0..1", -1, 0, nullptr},
      {".10.0.0.1", -1, 0, nullptr},
      {"10.0.0.1.", -1, 0, nullptr},
      {"10.0.0.1a", -1, 0, nullptr},  // a hex digit is not a delimiter
      {"", -1, 0, nullptr},
      {"localhost", -1, 0, nullptr},
      {"mgr.example.com", -1, 0, nullptr},
      {"fe80::1", -1, 10, "fe80::1"},
      {"::", -1, 10, "::"},
      {"::1", -1, 10, "::1"},
      {"1::", -1, 10, "1::"},
      {"2001:db8:0:0:1:0:0:1", -1, 10, "2001:db8::1:0:0:1"},
      {"1:2:3:4:5:6:7:8", -1, 10, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", -1, 10, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", -1, 10, "0:2:3:4:5:6:7:8"},
      {"::ffff:10.1.2.3", -1, 10, "::ffff:10.1.2.3"},
      {"1:2:3:4:5:6:1.2.3.4", -1, 10, "1:2:3:4:5:6:1.2.3.4"},
      {"FE80::ABCD", -1, 10, "fe80::abcd"},
      {"fe80::1%eth0", -1, 10, "fe80::1"},  // the zone suffix ends the address
      {"fe80::1 x", -1, 10, "fe80::1"},
      {"1:2:3:4:5:6:7", -1, 0, nullptr},
      {"1:2:3:4:5:6:7:8:9", -1, 0, nullptr},
      {"1::2::3", -1, 0, nullptr},
      {":1::", -1, 0, nullptr},
      {"1:2:3:4:5:6:7:", -1, 0, nullptr},
      {"12345::1", -1, 0, nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", -1, 0, nullptr},
      {"::1.2.3", -1, 0, nullptr},
      {"[::1]", -1, 0, nullptr},
      {"g::1", -1, 0, nullptr},
  };
  for (const auto& c : cases) {
    struct sockaddr_storage ss;
    // The nonzero fill makes any byte the parser leaves unwritten show up in the zero check below.
    memset(&ss, 0x5a, sizeof(ss));
    const int len = c.len < 0 ? (int)strlen(c.text) : c.len;
    const int rc = sock_lib_inet_pton(c.text, len, &ss);
    if (!c.family) {
      EXPECT_EQ(rc, -22) << c.text;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.text;
    ASSERT_EQ(ss.ss_family, c.family) << c.text;
    // Everything beyond the address field is zero.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&ss);
    // The IPv4 address sits at bytes 4 to 7, after family and port; the IPv6 address sits at bytes
    // 8 to 23, after the flow info as well.
    const size_t addr_off = c.family == 2 ? 4 : 8, addr_len = c.family == 2 ? 4 : 16;
    // Starts at 2 to skip the family. The port and, for IPv6, the flow info and scope id must be
    // zero, so "fe80::1%eth0" does not set a scope.
    for (size_t i = 2; i < sizeof(ss); i++) {
      if (i >= addr_off && i < addr_off + addr_len) continue;
      ASSERT_EQ(raw[i], 0) << c.text << " byte " << i;
    }
    unsigned char want[16];
    ASSERT_TRUE(qelt_test_libc_pton(c.family == 10, c.canonical, want)) << c.canonical;
    EXPECT_EQ(memcmp(raw + addr_off, want, addr_len), 0) << c.text;
  }
}

TEST(SockLibText, HostByAddrAndName) {
  struct host_addr h;
  memset(&h, 0, sizeof(h));
  ASSERT_TRUE(sock_lib_get_host_by_addr_str("192.168.1.20", &h));
  EXPECT_EQ(h.family, 2);
  EXPECT_EQ(h.is_ipv6, 0);
  const u8 v4[4] = {192, 168, 1, 20};
  EXPECT_EQ(memcmp(h.addr, v4, 4), 0);

  // The structure still holds the IPv4 result, so this lookup must replace family, is_ipv6 and the
  // address.
  ASSERT_TRUE(sock_lib_get_host_by_name("fe80::7", &h));
  EXPECT_EQ(h.family, 10);
  EXPECT_EQ(h.is_ipv6, 1);
  EXPECT_EQ(h.addr[0], 0xfe);
  EXPECT_EQ(h.addr[15], 7);

  EXPECT_FALSE(sock_lib_get_host_by_addr_str("10.0.0.1", nullptr));

  klog_capture_start();
  klog_capture_clear();
  // A host name is refused instead of resolved, and the log line carries the text that failed.
  EXPECT_FALSE(sock_lib_get_host_by_name("mgr.example.com", &h));
  EXPECT_TRUE(klog_contains("sock_lib_inet_pton failed, host:mgr.example.com"));
  klog_capture_stop();
}

TEST(SockLibText, EndpointTextsAndNtop) {
  struct endpoint_addr ep;
  memset(&ep, 0, sizeof(ep));
  ep.family = 10;
  ep.is_ipv6 = 1;
  ep.addr[0] = 0xfe;
  ep.addr[1] = 0x80;
  ep.addr[15] = 1;
  // The returned text belongs to the caller and is released with kfree. IPv6 gets no brackets, so
  // the port is just the part after the last colon.
  char* s = sock_lib_endpoint_addr_to_str_dup(&ep, 7001);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "fe80::1:7001");
  kfree(s);

  struct endpoint_addr v4;
  memset(&v4, 0, sizeof(v4));
  v4.family = 2;
  v4.addr[0] = 192;
  v4.addr[1] = 168;
  v4.addr[2] = 100;
  v4.addr[3] = 200;
  s = sock_lib_endpoint_addr_to_str_dup(&v4, 8003);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "192.168.100.200:8003");
  kfree(s);

  // Ten bytes hold nine characters and the NUL, so the text is cut to "192.168.1" instead of
  // overrunning.
  char small[10];
  sock_lib_endpoint_addr_to_str_no_alloc(small, sizeof(small), &v4, 8003);
  EXPECT_STREQ(small, "192.168.1");

  // Family 1 is neither 2 nor 10: the allocating form and sock_lib_inet_ntop give null, while the
  // form without allocation still prints.
  struct endpoint_addr bad = v4;
  bad.family = 1;
  EXPECT_EQ(sock_lib_endpoint_addr_to_str_dup(&bad, 1), nullptr);
  char buf[64];
  sock_lib_endpoint_addr_to_str_no_alloc(buf, sizeof(buf), &bad, 5);  // dotted for any other family
  EXPECT_STREQ(buf, "192.168.100.200:5");
  EXPECT_EQ(sock_lib_inet_ntop(&bad, buf, sizeof(buf)), nullptr);

  // A short buffer is treated differently by family: IPv4 is cut to seven characters and succeeds,
  // IPv6 returns null.
  char eight[8];
  EXPECT_EQ(sock_lib_inet_ntop(&v4, eight, sizeof(eight)), eight);
  EXPECT_STREQ(eight, "192.168");
  char tiny[4];
  EXPECT_EQ(sock_lib_inet_ntop(&ep, tiny, sizeof(tiny)), nullptr);
  EXPECT_EQ(sock_lib_inet_ntop(&ep, buf, sizeof(buf)), buf);
  EXPECT_STREQ(buf, "fe80::1");

  u8 a[16] = {0}, b[16] = {0};
  EXPECT_EQ(sock_lib_ipv6_addr_cmp(a, b), 0);
  b[3] = 1;
  EXPECT_LT(sock_lib_ipv6_addr_cmp(a, b), 0);
  EXPECT_GT(sock_lib_ipv6_addr_cmp(b, a), 0);
}

// The loaded module holds the poll file; the test closes and reopens it and leaves it open.
TEST(SockLibText, InitOnceOpensTheDummyPollFileAndASecondInitKeepsIt) {
  klog_capture_start();
  klog_capture_clear();
  struct file* loaded = sock_lib_poll_file;
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(sock_lib_init_once());
  EXPECT_EQ(sock_lib_poll_file, loaded);
  EXPECT_TRUE(klog_contains("sock lib already initialized"));

  sock_lib_uninit_once();
  EXPECT_EQ(sock_lib_poll_file, nullptr);
  sock_lib_uninit_once();  // nothing open: nothing to do
  // The injected failure must come after the uninit, because an init that finds a file already
  // open succeeds without opening another.
  kfault_fail_filp_open("/dev/null", -ENOENT, 1);
  EXPECT_FALSE(sock_lib_init_once());
  EXPECT_TRUE(klog_contains("failed to open /dev/null for polling"));
  EXPECT_EQ(sock_lib_poll_file, nullptr);
  // Without this the injected failure could also hit the init below.
  kfault_clear_fs();

  // Drops the earlier "already initialized" line, which would otherwise make the last log check
  // fail.
  klog_capture_clear();
  EXPECT_TRUE(sock_lib_init_once());
  EXPECT_NE(sock_lib_poll_file, nullptr);
  EXPECT_FALSE(klog_contains("already initialized"));
  klog_capture_stop();
}

// Interface discovery in a network namespace made by the test: a veth pair with IPv4 and IPv6
// addresses, found in the order `ip addr` lists them, with and without a whitelist. Needs root;
// the namespace is removed when the test ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "source/common/lib/list_lib_nic.h"
#include "source/common/lib/plist.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/net/sock/nic_discovery.h"
#include "source/common/net/sock/sock.h"
#include "tests/support/nic_texts.h"

namespace {

// Checks nic_find_all against what the `ip` tool reports for the same namespace. SetUp builds the
// interfaces and then moves the test thread in with setns, so what that thread looks up or binds
// afterwards happens there. The tests compare the discovered list with ip_addr_list, which passes
// the namespace to `ip` by name, and the last test also binds a socket to each IPv6 address found.
// TearDown moves the thread back before it deletes the namespace.
const char* const k_ns = "qelt_nic_t1";

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The exit status is dropped: a command that fails just gives empty or short text, which the size
// checks in the tests then catch.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

// "name/address" of every address `ip -o addr` shows for the family, loopback left out.
std::vector<std::string> ip_addr_list(const char* family) {
  std::vector<std::string> out;
  std::istringstream in(run(std::string("ip -n ") + k_ns + " -o " + family + " addr show"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string idx, name, fam, cidr;
    f >> idx >> name >> fam >> cidr;
    // A veth name can come with its peer, as in "v0@v1"; the cut leaves "v0".
    const size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    if (name == "lo") continue;
    out.push_back(name + "/" + cidr.substr(0, cidr.find('/')));
  }
  return out;
}

class NicNetns : public ::testing::Test {
 protected:
  int home_fd = -1;
  void SetUp() override {
    // A skip or failed assertion in SetUp keeps the test body from running, but TearDown still
    // runs. It relies on home_fd being -1 when the thread never left its namespace.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // Clears what an interrupted run may have left; usually there is nothing to delete, so the
    // result is ignored.
    sh(std::string("ip netns del ") + k_ns);
    if (sh(std::string("ip netns add ") + k_ns) != 0) GTEST_SKIP() << "cannot make a network namespace";
    const std::string n = std::string("ip -n ") + k_ns + " ";
    ASSERT_EQ(sh(n + "link add v0 type veth peer name v1"), 0);
    // No automatic link-local addresses: the address lists stay as the test makes them.
    ASSERT_EQ(sh(n + "link set dev v0 addrgenmode none"), 0);
    ASSERT_EQ(sh(n + "link set dev v1 addrgenmode none"), 0);
    // "brd +" derives the broadcast address from the prefix, here 10.9.0.255. FindsWhatIpAddrShows
    // expects that value.
    ASSERT_EQ(sh(n + "addr add 10.9.0.1/24 brd + dev v0"), 0);
    ASSERT_EQ(sh(n + "addr add 10.9.0.2/24 dev v0"), 0);
    ASSERT_EQ(sh(n + "addr add 10.9.1.1/24 dev v0"), 0);
    ASSERT_EQ(sh(n + "addr add 10.9.2.1/24 dev v1"), 0);
    // Without nodad the address would stay tentative during duplicate detection, and a bind to it
    // could fail.
    ASSERT_EQ(sh(n + "addr add fd00::1/64 dev v0 nodad"), 0);
    ASSERT_EQ(sh(n + "addr add fd00::2/64 dev v0 nodad"), 0);
    ASSERT_EQ(sh(n + "addr add fe80::9/64 dev v1 nodad"), 0);
    ASSERT_EQ(sh(n + "link set v0 up"), 0);
    ASSERT_EQ(sh(n + "link set v1 up"), 0);
    ASSERT_EQ(sh(n + "link set lo up"), 0);
    // Must be opened before setns, while this path still leads to the original namespace.
    home_fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns_fd = open((std::string("/var/run/netns/") + k_ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns_fd, 0);
    ASSERT_EQ(setns(ns_fd, CLONE_NEWNET), 0);  // this thread only
    close(ns_fd);
  }
  void TearDown() override {
    if (home_fd >= 0) {
      EXPECT_EQ(setns(home_fd, CLONE_NEWNET), 0);
      close(home_fd);
    }
    if (geteuid() == 0) sh(std::string("ip netns del ") + k_ns);
  }
};

// Frees the elements before the list head. A list that is to be used again needs a new plist_init,
// as in the whitelist test.
void free_list(struct plist* l) {
  list_lib_kfree_nic_addr_list_elems(l);
  plist_uninit(l);
}

}  // namespace

TEST_F(NicNetns, FindsWhatIpAddrShows) {
  struct plist v4;
  plist_init(&v4);
  nic_find_all(nullptr, false, false, &v4);
  const std::vector<std::string> want4 = ip_addr_list("-4");
  // Three addresses on v0 and one on v1. The fixed count keeps two empty lists from passing as
  // equal.
  EXPECT_EQ(want4.size(), 4u);
  EXPECT_EQ(qelt_test::nic_texts(&v4), want4);
  const struct nic_addr* v0 = nullptr;
  plist_for_each(pos, &v4) {
    auto* n = static_cast<struct nic_addr*>(pos->data);
    if (n->addr[3] == 1 && n->addr[2] == 0) v0 = n;  // 10.9.0.1, the address with a broadcast
  }
  // v0 points into the list, so free_list has to wait until the last check on it.
  ASSERT_NE(v0, nullptr);
  const u8 bcast[4] = {10, 9, 0, 255};
  EXPECT_EQ(memcmp(&v0->broadcast, bcast, 4), 0);
  EXPECT_EQ(v0->kind, -1);
  EXPECT_EQ(v0->type, NIC_TYPE_TCP);
  // Index and hardware address as `ip link` shows them.
  std::istringstream link(run(std::string("ip -n ") + k_ns + " -o link show v0"));
  std::string idx, tok, mac;
  // idx keeps its colon, as in "3:", so the comparison below adds one to ifindex.
  link >> idx;
  while (link >> tok)
    if (tok == "link/ether") link >> mac;
  EXPECT_EQ(std::to_string(v0->ifindex) + ":", idx);
  // Six pairs of digits, five colons and the terminating zero make 18.
  char hw[18];
  snprintf(hw, sizeof(hw), "%02x:%02x:%02x:%02x:%02x:%02x", v0->hw_addr[0], v0->hw_addr[1], v0->hw_addr[2],
           v0->hw_addr[3], v0->hw_addr[4], v0->hw_addr[5]);
  EXPECT_EQ(mac, std::string(hw));
  free_list(&v4);

  struct plist v6;
  plist_init(&v6);
  nic_find_all(nullptr, false, true, &v6);
  const std::vector<std::string> want6 = ip_addr_list("-6");
  // fd00::1, fd00::2 and fe80::9; a generated link-local address would raise the count.
  EXPECT_EQ(want6.size(), 3u);
  EXPECT_EQ(qelt_test::nic_texts(&v6), want6);
  plist_for_each(pos, &v6) EXPECT_EQ(static_cast<struct nic_addr*>(pos->data)->is_ipv6, 1);
  free_list(&v6);
}

TEST_F(NicNetns, WhitelistKeepsTheListedAddresses) {
  str_cpy_list wl;
  str_cpy_list_init(&wl);
  // One whitelist holds both families, so each lookup below must pass over the entries of the
  // other.
  str_cpy_list_append(&wl, "10.9.0.2");
  str_cpy_list_append(&wl, "10.9.2.1");
  str_cpy_list_append(&wl, "fe80::9");
  struct plist out;
  plist_init(&out);
  nic_find_all(&wl, false, false, &out);
  std::vector<std::string> want;
  // Filtering the listing of `ip` gives the expected entries in interface order, not in whitelist
  // order.
  for (const auto& r : ip_addr_list("-4"))
    if (r == "v0/10.9.0.2" || r == "v1/10.9.2.1") want.push_back(r);
  EXPECT_EQ(want.size(), 2u);
  EXPECT_EQ(qelt_test::nic_texts(&out), want);
  free_list(&out);
  plist_init(&out);
  nic_find_all(&wl, false, true, &out);
  EXPECT_EQ(qelt_test::nic_texts(&out), (std::vector<std::string>{"v1/fe80::9"}));
  free_list(&out);
  str_cpy_list_uninit(&wl);
}

TEST_F(NicNetns, Ipv6BindCarriesTheScopeOfLinkLocalAddresses) {
  struct plist v6;
  plist_init(&v6);
  nic_find_all(nullptr, false, true, &v6);
  int checked = 0;
  plist_for_each(pos, &v6) {
    auto* nic = static_cast<struct nic_addr*>(pos->data);
    struct qelt_sock* s = sock_standard_construct_tcp_v6();
    ASSERT_NE(s, nullptr);
    // A link-local address binds only with its interface as the scope.
    EXPECT_TRUE(s->ops->bind_to_addr(s, nic, 0)) << nic->name;
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    // Success is a positive result here, not zero.
    ASSERT_GT(kernel_getsockname(s->kernel_sock, reinterpret_cast<struct sockaddr*>(&a)), 0);
    // Tests for fe80::/10, the first ten bits. For fe80::9 the second byte gives 0x80 & 0xc0 =
    // 0x80; fd00::1 already fails on the first byte.
    const bool link_local = nic->addr[0] == 0xfe && (nic->addr[1] & 0xc0) == 0x80;
    EXPECT_EQ(a.sin6_scope_id, link_local ? (u32)nic->ifindex : 0u) << nic->name;
    // The name shows the port passed to the bind, 0, not the one the kernel picked.
    EXPECT_STREQ(s->name, "Listen(Port: 0)");
    checked += link_local;
    sock_virtual_destruct(s);
  }
  // Only fe80::9 is link-local; without this count the scope check could pass without having met
  // such an address.
  EXPECT_EQ(checked, 1);
  free_list(&v6);
}

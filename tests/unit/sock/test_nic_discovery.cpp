// Interface discovery over a fixed set of devices: family selection, order, whitelist matching
// in the module's IPv6 text form, skipped loopback devices, and the records' fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/host/klog.h"
#include "kernel/netdevice.h"
#include "kernel/printk.h"
#include "source/common/lib/list_lib_nic.h"
#include "source/common/lib/plist.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/net/sock/nic_discovery.h"
#include "tests/support/nic_texts.h"

namespace {

struct knetdev_fake_addr v4(u8 a, u8 b, u8 c, u8 d, u8 bcast_last = 255) {
  struct knetdev_fake_addr r = {};
  r.family = AF_INET;
  r.addr[0] = a;
  r.addr[1] = b;
  r.addr[2] = c;
  r.addr[3] = d;
  r.broadcast[0] = a;
  r.broadcast[1] = b;
  r.broadcast[2] = c;
  r.broadcast[3] = bcast_last;
  r.prefixlen = 24;
  return r;
}

// Copies the address bytes in the order given. The broadcast bytes stay zero from the initializer,
// which the IPv6 record check relies on.
struct knetdev_fake_addr v6(std::initializer_list<u8> bytes) {
  struct knetdev_fake_addr r = {};
  r.family = AF_INET6;
  int i = 0;
  for (u8 b : bytes) r.addr[i++] = b;
  r.prefixlen = 64;
  return r;
}

// Installs a fixed device table for as long as the object lives. The table points into the address
// vectors, so these are members and not locals of the constructor; they must not be resized while
// the table is in place.
struct fake_host {
  std::vector<struct knetdev_fake_addr> lo_addrs, eth0_addrs, eth1_addrs;
  fake_host() {
    lo_addrs = {v4(127, 0, 0, 1), v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
    eth0_addrs = {v4(10, 0, 0, 5), v4(10, 0, 0, 6), v4(10, 0, 0, 7),
                  v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}),
                  v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
    eth1_addrs = {v4(192, 168, 1, 9)};
    struct knetdev_fake_dev devs[4] = {};
    devs[0] = {"lo", 1, IFF_UP | IFF_LOOPBACK | IFF_RUNNING, ARPHRD_LOOPBACK, 6, {0}, 2, lo_addrs.data()};
    devs[1] = {"eth0",
               2,
               IFF_UP | IFF_BROADCAST | IFF_RUNNING,
               ARPHRD_ETHER,
               6,
               {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc},
               (int)eth0_addrs.size(),
               eth0_addrs.data()};
    // This device is up but lacks IFF_RUNNING, and its address is still expected in the listing.
    devs[2] = {"eth1", 3, IFF_UP | IFF_BROADCAST, ARPHRD_ETHER, 6, {0x52, 0x54, 0x00, 1, 2, 3}, 1, eth1_addrs.data()};
    devs[3] = {"tun0", 4, IFF_UP | IFF_POINTOPOINT, ARPHRD_NONE, 0, {0}, 0, nullptr};  // no addresses
    knetdev_set_fake(devs, 4);
  }
  // The destructor body runs before the members are destroyed, so the table is withdrawn while the
  // vectors it points into still exist.
  ~fake_host() { knetdev_clear_fake(); }
};

void free_list(struct plist* l) {
  list_lib_kfree_nic_addr_list_elems(l);
  plist_uninit(l);
}

}  // namespace

TEST(NicDiscovery, Ipv4RecordsInDeviceAndAddressOrder) {
  fake_host host;
  // Capture has to be on before the discovery, because the log lines checked at the end are
  // written during that call.
  klog_capture_start();
  klog_capture_clear();
  struct plist out;
  plist_init(&out);
  // A null whitelist admits each address. The third argument picks the family, false for IPv4 and
  // true for IPv6, so the two IPv6 addresses of eth0 do not appear here.
  nic_find_all(nullptr, true, false, &out);
  EXPECT_EQ(qelt_test::nic_texts(&out),
            (std::vector<std::string>{"eth0/10.0.0.5", "eth0/10.0.0.6", "eth0/10.0.0.7", "eth1/192.168.1.9"}));
  auto* first = static_cast<struct nic_addr*>(out.head->data);
  EXPECT_EQ(first->kind, -1);
  EXPECT_EQ(first->is_ipv6, 0);
  EXPECT_EQ(first->ifindex, 2);
  EXPECT_EQ(first->type, NIC_TYPE_TCP);
  EXPECT_EQ(first->metric, 0);
  EXPECT_EQ(first->link_layer, NIC_LINK_LAYER_ETHERNET);
  const u8 bcast[4] = {10, 0, 0, 255};
  // The broadcast address is compared as bytes: the record holds it in network order, as the
  // device supplied it.
  EXPECT_EQ(memcmp(&first->broadcast, bcast, 4), 0);
  const u8 hw[6] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
  EXPECT_EQ(memcmp(first->hw_addr, hw, 6), 0);
  // Three addresses of one device share name, index and hardware address.
  plist_for_each(pos, &out) {
    auto* n = static_cast<struct nic_addr*>(pos->data);
    if (std::string(n->name) != "eth0") continue;
    EXPECT_EQ(n->ifindex, 2);
    EXPECT_EQ(memcmp(n->hw_addr, hw, 6), 0);
  }
  EXPECT_FALSE(nic_supports_rdma(&out));  // no RDMA devices: no RDMA copies
  EXPECT_FALSE(qelt_rdma_protocol_roce(&out));
  EXPECT_TRUE(klog_contains("succ to add nic: eth0 ipv4 address: 10.0.0.5"));
  EXPECT_TRUE(klog_contains("nic: eth1 IP: 192.168.1.9 type: TCP, link layer type is ETHERNET"));
  klog_capture_stop();
  free_list(&out);
}

TEST(NicDiscovery, Ipv6RecordsAndWhitelist) {
  fake_host host;
  struct plist out;
  plist_init(&out);
  nic_find_all(nullptr, false, true, &out);
  EXPECT_EQ(qelt_test::nic_texts(&out), (std::vector<std::string>{"eth0/2001:db8::5", "eth0/fe80::1"}));
  // The tail is fe80::1, the last address of eth0. IPv6 has no broadcast address, so that field
  // stays 0.
  EXPECT_EQ(static_cast<struct nic_addr*>(out.tail->data)->is_ipv6, 1);
  EXPECT_EQ(static_cast<struct nic_addr*>(out.tail->data)->broadcast, 0u);
  free_list(&out);

  // Whitelist entries match the module's text form only.
  str_cpy_list wl;
  str_cpy_list_init(&wl);
  // This is fe80::1 written out in full. Entries are compared as text and not parsed, so it does
  // not match the "fe80::1" that the module produces.
  str_cpy_list_append(&wl, "fe80:0:0:0:0:0:0:1");
  str_cpy_list_append(&wl, "10.0.0.6");
  klog_capture_start();
  klog_capture_clear();
  plist_init(&out);
  nic_find_all(&wl, false, true, &out);
  EXPECT_EQ(out.count, 0u);
  EXPECT_TRUE(klog_contains("ip: fe80::1 is unusable cause of ip whitelist filter"));
  // The previous pass added nothing, so the list can be initialized again without freeing any
  // records.
  plist_init(&out);
  nic_find_all(&wl, false, false, &out);
  EXPECT_EQ(qelt_test::nic_texts(&out), (std::vector<std::string>{"eth0/10.0.0.6"}));
  // The IPv4 and IPv6 paths word their rejection differently, so each text is checked against its
  // own pass.
  EXPECT_TRUE(klog_contains("ip: 10.0.0.5 is unusable for ip whitelist filter cfg"));
  klog_capture_stop();
  free_list(&out);

  // The short form now matches, while 2001:db8::5 is still filtered out. The unmatched full form
  // stays in the whitelist and does no harm.
  str_cpy_list_append(&wl, "fe80::1");
  plist_init(&out);
  nic_find_all(&wl, false, true, &out);
  EXPECT_EQ(qelt_test::nic_texts(&out), (std::vector<std::string>{"eth0/fe80::1"}));
  free_list(&out);
  str_cpy_list_uninit(&wl);
}

TEST(NicDiscovery, LoopbackOnlyHostGivesAnEmptyList) {
  // The device entry below points into this vector, so it has to live until knetdev_clear_fake.
  std::vector<struct knetdev_fake_addr> lo = {v4(127, 0, 0, 1)};
  struct knetdev_fake_dev devs[1] = {{"lo", 1, IFF_UP | IFF_LOOPBACK, ARPHRD_LOOPBACK, 6, {0}, 1, lo.data()}};
  knetdev_set_fake(devs, 1);
  struct plist out;
  plist_init(&out);
  nic_find_all(nullptr, false, false, &out);
  EXPECT_EQ(out.count, 0u);
  // Removing the fake table lets later tests, such as the one on the real host, see the actual
  // devices again.
  knetdev_clear_fake();
}

TEST(NicDiscovery, HostDevicesAndReferences) {
  // The real host: loopback is never listed; a device found by name outlives a refresh.
  struct plist out;
  plist_init(&out);
  nic_find_all(nullptr, false, false, &out);
  // Only the name is checked, since the number of other devices depends on the machine.
  plist_for_each(pos, &out) EXPECT_STRNE(static_cast<struct nic_addr*>(pos->data)->name, "lo");
  free_list(&out);

  // The lookup takes a reference, which dev_put gives back after the last use of the pointer.
  struct net_device* lo = dev_get_by_name(&init_net, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->flags & IFF_LOOPBACK);
  rtnl_lock();  // refresh: the held device stays valid
  rtnl_unlock();
  EXPECT_STREQ(lo->name, "lo");
  dev_put(lo);
  EXPECT_EQ(dev_get_by_name(&init_net, "no-such-dev0"), nullptr);
}

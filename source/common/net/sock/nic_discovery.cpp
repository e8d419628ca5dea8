// Discovery of this host's interfaces: one record per address of every device of the initial
// namespace, in device order and the device's address order, under the network-configuration
// lock; loopback devices are skipped and a whitelist of address texts can restrict the result.
#include "source/common/net/sock/nic_discovery.h"

#include "kernel/netdevice.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/common/lib/list_lib.h"
#include "source/common/lib/plist.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/net/sock/sock_rdma.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Walks the network devices, turns each usable address into a heap record and appends it to the
// caller's list. One call collects a single family, IPv4 or IPv6. When RDMA is wanted and present,
// a second walk fills a scratch list, and the addresses that an RDMA sock can bind to are appended
// again as RDMA records. A last pass over the whole list sets the link layer with the same bind
// probe. The probes run after the configuration lock is released, and the records on the output
// list belong to the caller.
#define NIC_DEV_ADDR_BUF 14

// A null or empty whitelist means no restriction, not that nothing is allowed.
static bool nic_whitelisted(const str_cpy_list* whitelist, const char* text) {
  return !whitelist || whitelist->count == 0 || list_lib_list_contains(text, whitelist, nullptr);
}

// The device's hardware address as the records keep it: its first bytes, zero-padded.
static void nic_dev_hw_addr(const struct net_device* dev, u8 hw[NIC_ADDR_HW_LEN]) {
  u8 buf[NIC_DEV_ADDR_BUF];
  memset(buf, 0, sizeof(buf));
  // Bounded by both sizes: a 6-byte Ethernet address is copied whole, while a 20-byte InfiniBand
  // address is cut to 14 bytes here and to its first 6 below.
  const size_t len = dev->addr_len < NIC_DEV_ADDR_BUF ? dev->addr_len : NIC_DEV_ADDR_BUF;
  memcpy(buf, dev->dev_addr, len);
  memcpy(hw, buf, NIC_ADDR_HW_LEN);
}

// Leaves type alone: the records come zeroed, and zero is NIC_TYPE_TCP.
static void nic_fill_common(struct nic_addr* nic, const struct net_device* dev, const u8 hw[NIC_ADDR_HW_LEN]) {
  nic->kind = NIC_KIND_LOCAL;
  nic->ifindex = dev->ifindex;
  strscpy(nic->name, dev->name, sizeof(nic->name));
  memcpy(nic->hw_addr, hw, NIC_ADDR_HW_LEN);
}

// Must run under the RTNL lock, which keeps the device's IPv4 configuration and address list
// stable. The in_device pointer is borrowed without a reference and must not outlive the lock.
static void __nic_fill_nic_addr(struct net_device* dev, const str_cpy_list* whitelist, struct plist* out) {
  if (dev->flags & IFF_LOOPBACK) return;
  if (!dev->dev_addr) {
    qelt_warn("failed to get nic addr: %s", dev->name);
    return;
  }
  struct in_device* in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) {
    qelt_debug("failed to get nic dev: %s", dev->name);
    return;
  }
  if (dev->type == ARPHRD_LOOPBACK) return;
  u8 hw[NIC_ADDR_HW_LEN];
  nic_dev_hw_addr(dev, hw);

  struct in_ifaddr* ifa;
  in_dev_for_each_ifa_rtnl(ifa, in_dev) {
    const u8* a = reinterpret_cast<const u8*>(&ifa->ifa_local);
    char text[NIC_ADDR_IP_STR_LEN];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    if (!nic_whitelisted(whitelist, text)) {
      qelt_info("ip: %s is unusable for ip whitelist filter cfg", text);
      continue;
    }
    qelt_debug("ip: %s is usable", text);
    struct nic_addr* nic = static_cast<struct nic_addr*>(os_kzalloc(sizeof(*nic)));
    memcpy(nic->addr, &ifa->ifa_local, 4);
    nic->broadcast = ifa->ifa_broadcast;
    nic_fill_common(nic, dev, hw);
    plist_add_tail(out, nic);
    qelt_info("succ to add nic: %s ipv4 address: %s", dev->name, text);
  }
}

static void __nic_fill_nic_addr_v6(struct net_device* dev, const str_cpy_list* whitelist, struct plist* out) {
  if (dev->flags & IFF_LOOPBACK) return;
  if (!dev->dev_addr) {
    qelt_warn("failed to get nic addr: %s", dev->name);
    return;
  }
  if (dev->type == ARPHRD_LOOPBACK) return;
  u8 hw[NIC_ADDR_HW_LEN];
  nic_dev_hw_addr(dev, hw);

  // Unlike the IPv4 lookup, this takes a reference, so every path after the null test has to reach
  // in6_dev_put.
  struct inet6_dev* idev = in6_dev_get(dev);
  if (!idev) {
    qelt_warn("failed to get nic dev: %s", dev->name);
    return;
  }
  // Guards the address list during the walk. Sleeping is not allowed while it is held, hence the
  // atomic allocations for the record and the list node, both of which can fail.
  read_lock(&idev->lock);
  struct inet6_ifaddr* ifp;
  list_for_each_entry(ifp, &idev->addr_list, if_list) {
    char text[NIC_ADDR_IP_STR_LEN];
    if (!_nic_addr_inet_ntop6(ifp->addr.s6_addr, text, sizeof(text))) text[0] = '\0';
    if (!nic_whitelisted(whitelist, text)) {
      qelt_info("ip: %s is unusable cause of ip whitelist filter", text);
      continue;
    }
    qelt_debug("ip: %s is usable", text);
    struct nic_addr* nic = static_cast<struct nic_addr*>(os_kzalloc_atomic(sizeof(*nic)));
    if (!nic) {
      qelt_warn("failed to alloc mem size: %zu", sizeof(*nic));
      // Ends the walk for this device only, and by break rather than return so that the unlock and
      // the reference drop still run. Records added earlier stay on the list.
      break;
    }
    memcpy(nic->addr, ifp->addr.s6_addr, 16);
    nic->is_ipv6 = 1;
    nic_fill_common(nic, dev, hw);
    if (!plist_add_tail_atomic(out, nic)) {
      qelt_warn("failed to alloc memory to add nic: %s ipv6 address: %s", dev->name, text);
      // The list did not take the record, so it is still owned here and would leak.
      kfree(nic);
      continue;
    }
    qelt_info("succ to add nic: %s ipv6 address: %s", dev->name, text);
  }
  read_unlock(&idev->lock);
  in6_dev_put(idev);
}

// Holds the RTNL lock over the whole walk, as for_each_netdev and the IPv4 helper need. It is not
// recursive, so the caller must not already hold it.
static void __nic_find_all_tcp(const str_cpy_list* whitelist, bool ipv6, struct plist* out) {
  rtnl_lock();
  struct net_device* dev;
  for_each_netdev(&init_net, dev) {
    if (ipv6)
      __nic_fill_nic_addr_v6(dev, whitelist, out);
    else
      __nic_fill_nic_addr(dev, whitelist, out);
  }
  rtnl_unlock();
}

// Probes by really binding a throwaway RDMA sock to the address, with port 0 as no particular port
// is needed. A sock that cannot be made counts as not bindable.
static bool nic_rdma_bindable(const struct nic_addr* nic) {
  struct qelt_sock* rs = sock_rdma_construct();
  if (!rs) return false;
  const bool ok = rs->ops->bind_to_addr(rs, nic, 0);
  sock_virtual_destruct(rs);
  return ok;
}

static void __nic_filter_interfaces_for_rdma(const struct plist* scratch, struct plist* out) {
  plist_for_each(pos, scratch) {
    const struct nic_addr* nic = static_cast<const struct nic_addr*>(pos->data);
    if (!nic_rdma_bindable(nic)) continue;
    // A copy is needed because the scratch records are freed with their list, while the output
    // list keeps its own.
    struct nic_addr* copy = static_cast<struct nic_addr*>(os_kmalloc(sizeof(*copy)));
    memcpy(copy, nic, sizeof(*copy));
    copy->type = NIC_TYPE_RDMA;
    plist_add_tail(out, copy);
  }
}

// Probes every record, TCP ones included, so a TCP record whose address also binds over RDMA is
// marked IB as well.
static void qelt_local_nic_set_protocol(struct plist* list) {
  plist_for_each(pos, list) {
    struct nic_addr* nic = static_cast<struct nic_addr*>(pos->data);
    nic->link_layer = nic_rdma_bindable(nic) ? NIC_LINK_LAYER_IB : NIC_LINK_LAYER_ETHERNET;
    char ip[NIC_ADDR_IP_STR_LEN];
    nic_addr_ip_to_str(nic, ip);
    qelt_info("nic: %s IP: %s type: %s, link layer type is %s", nic->name, ip, nic_type_to_str(nic->type),
              nic_link_layer_type_to_str((u32)nic->link_layer));
  }
}

// Appends to out, which must be initialised. TCP records come first, and an RDMA-capable address
// appears twice: with two addresses of which one is bindable, the list gains two TCP records and
// one RDMA record.
void nic_find_all(const str_cpy_list* whitelist, bool want_rdma, bool ipv6, struct plist* out) {
  __nic_find_all_tcp(whitelist, ipv6, out);
  if (want_rdma && sock_rdma_rdma_devs_exist()) {
    struct plist scratch;
    plist_init(&scratch);
    // A fresh walk under a new hold of the lock, so an address that changed in between can appear
    // in one set of records and not in the other.
    __nic_find_all_tcp(whitelist, ipv6, &scratch);
    __nic_filter_interfaces_for_rdma(&scratch, out);
    plist_uninit_kfree_data(&scratch);
  }
  qelt_local_nic_set_protocol(out);
}

// Looks at the record types only, without a new probe, so the answer is as old as the list. An
// empty list gives false.
bool nic_supports_rdma(const struct plist* list) {
  plist_for_each(pos, list) {
    if (static_cast<const struct nic_addr*>(pos->data)->type == NIC_TYPE_RDMA) return true;
  }
  return false;
}

bool qelt_rdma_protocol_roce(const struct plist* list) {
  plist_for_each(pos, list) {
    const struct nic_addr* nic = static_cast<const struct nic_addr*>(pos->data);
    if (nic->type != NIC_TYPE_RDMA) continue;
    struct qelt_sock* rs = sock_rdma_construct();
    if (!rs) continue;
    (void)rs->ops->bind_to_addr(rs, nic, 0);
    sock_virtual_destruct(rs);
  }
  return false;
}

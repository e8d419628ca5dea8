// Network devices: the device list of the initial namespace, rebuilt from a host snapshot (or a
// test's fixed set) whenever rtnl_lock() is taken. A device lives until its last reference goes,
// so a holder of dev_get_by_name or in6_dev_get keeps it across a refresh.
#include "kernel/netdevice.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/netdevice_host.h"
#include "kernel/slab.h"

// Turns flat link and address records into reference-counted net_device objects on one global
// list. A refresh builds the replacement list privately, joining addresses to links by ifindex,
// then swaps it in under g_list_mu and drops the list's reference on each old device. Lookups take
// their own reference under that same mutex, so a device found just before a swap outlives it. The
// records come from the host or, while g_fake is set, from the stored fake vectors.
struct list_head init_net_dev_base_head = LIST_HEAD_INIT(init_net_dev_base_head);

namespace {

// Copies a name into a fixed field, cut to fit and always terminated.
void copy_name(char* dst, size_t size, const char* src) {
  // With a 16-byte field at most 15 characters are copied, leaving room for the terminator; size
  // must be at least 1.
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Serialises refreshes and guards the fake settings below. Where both mutexes are held, this one
// is taken first, as netdev_refresh locks g_list_mu inside it.
std::mutex g_rtnl;
std::mutex g_list_mu;  // guards the list against lookups made without the rtnl lock
bool g_fake = false;
std::vector<kernel_host_net::host_link> g_fake_links;
std::vector<kernel_host_net::host_addr> g_fake_addrs;

// Runs when dev_put drops the last reference. The list holds one itself, so the device is already
// unlinked by then. The address records belong to the device and their back pointers are not
// counted, so they must not be used once the device is released.
void netdev_free(struct net_device* dev) {
  if (dev->ip_ptr) {
    struct in_ifaddr* ifa = dev->ip_ptr->ifa_list;
    while (ifa) {
      struct in_ifaddr* next = ifa->ifa_next;
      kfree(ifa);
      ifa = next;
    }
    kfree(dev->ip_ptr);
  }
  if (dev->ip6_ptr) {
    struct inet6_ifaddr* ifp;
    struct inet6_ifaddr* tmp;
    list_for_each_entry_safe(ifp, tmp, &dev->ip6_ptr->addr_list, if_list) {
      list_del(&ifp->if_list);
      kfree(ifp);
    }
    kfree(dev->ip6_ptr);
  }
  kfree(dev);
}

// Returns a device on no list yet. __GFP_NOFAIL is why the allocations here and in netdev_add_addr
// have no null checks.
struct net_device* netdev_make(const kernel_host_net::host_link& l) {
  auto* dev = static_cast<struct net_device*>(kzalloc(sizeof(struct net_device), GFP_KERNEL | __GFP_NOFAIL));
  copy_name(dev->name, IFNAMSIZ, l.name);
  dev->ifindex = l.ifindex;
  dev->flags = l.flags;
  dev->type = l.type;
  dev->addr_len = l.addr_len;
  memcpy(dev->dev_addr_storage, l.hw, sizeof(dev->dev_addr_storage));
  dev->dev_addr = dev->dev_addr_storage;
  // A fixed value, not taken from the link record.
  dev->mtu = 1500;
  // This first reference is the one the device list owns; netdev_refresh gives it up when it
  // replaces the list.
  atomic_set(&dev->refcnt, 1);
  INIT_LIST_HEAD(&dev->dev_list);
  return dev;
}

// Called only while the device is still private to netdev_refresh, so it needs no lock. The
// per-family structure is created with the first address, which keeps ip_ptr or ip6_ptr null on a
// device without addresses of that family. Any family other than AF_INET is stored as IPv6.
void netdev_add_addr(struct net_device* dev, const kernel_host_net::host_addr& a) {
  if (a.family == AF_INET) {
    if (!dev->ip_ptr) {
      dev->ip_ptr = static_cast<struct in_device*>(kzalloc(sizeof(struct in_device), GFP_KERNEL | __GFP_NOFAIL));
      dev->ip_ptr->dev = dev;
    }
    auto* ifa = static_cast<struct in_ifaddr*>(kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL | __GFP_NOFAIL));
    memcpy(&ifa->ifa_local, a.addr, 4);
    memcpy(&ifa->ifa_address, a.addr, 4);
    memcpy(&ifa->ifa_broadcast, a.broadcast, 4);
    ifa->ifa_prefixlen = a.prefixlen;
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For prefix 24
    // the shift is 8 and gives 0xffffff00; the byte swap then stores it as ff ff ff 00 in memory
    // on a little-endian machine, which is network order.
    const u32 mask = a.prefixlen ? (u32)(~0u << (32 - a.prefixlen)) : 0;
    ifa->ifa_mask = __builtin_bswap32(mask);
    copy_name(ifa->ifa_label, IFNAMSIZ, a.label[0] ? a.label : dev->name);
    ifa->ifa_dev = dev->ip_ptr;
    // Walks to the end so the addresses keep the order of the snapshot.
    struct in_ifaddr** tail = &dev->ip_ptr->ifa_list;
    while (*tail) tail = &(*tail)->ifa_next;
    *tail = ifa;
    return;
  }
  if (!dev->ip6_ptr) {
    dev->ip6_ptr = static_cast<struct inet6_dev*>(kzalloc(sizeof(struct inet6_dev), GFP_KERNEL | __GFP_NOFAIL));
    dev->ip6_ptr->dev = dev;
    INIT_LIST_HEAD(&dev->ip6_ptr->addr_list);
    rwlock_init(&dev->ip6_ptr->lock);
  }
  auto* ifp = static_cast<struct inet6_ifaddr*>(kzalloc(sizeof(struct inet6_ifaddr), GFP_KERNEL | __GFP_NOFAIL));
  memcpy(ifp->addr.s6_addr, a.addr, 16);
  ifp->prefix_len = a.prefixlen;
  ifp->idev = dev->ip6_ptr;
  list_add_tail(&ifp->if_list, &dev->ip6_ptr->addr_list);
}

// The caller must hold g_rtnl, which protects the fake vectors and keeps two refreshes from
// overlapping. The slow part, the host query and the allocations, runs before g_list_mu is taken,
// so lookups wait only for the swap.
void netdev_refresh() {
  std::vector<kernel_host_net::host_link> links;
  std::vector<kernel_host_net::host_addr> addrs;
  if (g_fake) {
    links = g_fake_links;
    addrs = g_fake_addrs;
  } else if (kernel_host_net::netdev_snapshot(&links, &addrs) != 0) {
    return;  // keep the previous snapshot
  }
  LIST_HEAD(fresh);
  for (const auto& l : links) {
    struct net_device* dev = netdev_make(l);
    // An address whose ifindex matches no link is left out.
    for (const auto& a : addrs)
      if (a.ifindex == l.ifindex) netdev_add_addr(dev, a);
    list_add_tail(&dev->dev_list, &fresh);
  }
  std::lock_guard<std::mutex> g(g_list_mu);
  struct net_device* dev;
  struct net_device* tmp;
  // The safe form reads the next node first, since dev_put may free the current one. A device
  // someone still holds survives with its own node pointing to itself, off the list.
  list_for_each_entry_safe(dev, tmp, &init_net_dev_base_head, dev_list) {
    list_del_init(&dev->dev_list);
    dev_put(dev);  // the list's reference
  }
  list_splice_tail_init(&fresh, &init_net_dev_base_head);
}

}  // namespace

// The refresh comes after the lock, so the caller sees a list that stays in place until
// rtnl_unlock. Devices from an earlier hold may be freed here unless dev_hold was used on them.
void rtnl_lock() {
  g_rtnl.lock();
  netdev_refresh();
}

void rtnl_unlock() { g_rtnl.unlock(); }

void dev_hold(struct net_device* dev) {
  if (dev) atomic_inc(&dev->refcnt);
}

void dev_put(struct net_device* dev) {
  if (dev && atomic_dec_and_test(&dev->refcnt)) netdev_free(dev);
}

// Looks a device up in a fresh snapshot, so its flags are current. The refresh is skipped while
// someone holds the network-configuration lock (the caller may be the holder).
static struct net_device* dev_find(bool (*match)(const struct net_device*, const void*), const void* key) {
  if (g_rtnl.try_lock()) {
    netdev_refresh();
    g_rtnl.unlock();
  }
  std::lock_guard<std::mutex> g(g_list_mu);
  struct net_device* dev;
  list_for_each_entry(dev, &init_net_dev_base_head, dev_list) {
    if (match(dev, key)) {
      // Taken while g_list_mu is still held: the list's reference keeps the count above zero until
      // then, so a concurrent refresh cannot free the device first. The caller gives it back with
      // dev_put.
      dev_hold(dev);
      return dev;
    }
  }
  return nullptr;
}

struct net_device* dev_get_by_name(struct net* net, const char* name) {
  (void)net;
  return dev_find([](const struct net_device* d, const void* k) { return strcmp(d->name, (const char*)k) == 0; }, name);
}

struct net_device* dev_get_by_index(struct net* net, int ifindex) {
  (void)net;
  return dev_find([](const struct net_device* d, const void* k) { return d->ifindex == *(const int*)k; }, &ifindex);
}

// The reference is counted on the device, because the IPv6 data is freed together with it. With no
// IPv6 data nothing is taken, and in6_dev_put accepts the null.
struct inet6_dev* in6_dev_get(const struct net_device* dev) {
  if (!dev->ip6_ptr) return nullptr;
  dev_hold(const_cast<struct net_device*>(dev));
  return dev->ip6_ptr;
}

void in6_dev_put(struct inet6_dev* idev) {
  if (idev) dev_put(idev->dev);
}

// Must not be called with the rtnl lock held, since g_rtnl is not recursive. Names and addresses
// are copied, so the caller's arrays may go away afterwards. Addresses are matched to devices by
// ifindex alone, so each device needs its own.
void knetdev_set_fake(const struct knetdev_fake_dev* devs, int ndevs) {
  std::lock_guard<std::mutex> g(g_rtnl);
  g_fake = true;
  g_fake_links.clear();
  g_fake_addrs.clear();
  for (int i = 0; i < ndevs; i++) {
    kernel_host_net::host_link l;
    memset(&l, 0, sizeof(l));
    copy_name(l.name, sizeof(l.name), devs[i].name);
    l.ifindex = devs[i].ifindex;
    l.flags = devs[i].flags;
    l.type = devs[i].type;
    l.addr_len = devs[i].addr_len;
    memcpy(l.hw, devs[i].hw, sizeof(l.hw));
    g_fake_links.push_back(l);
    for (int k = 0; k < devs[i].naddrs; k++) {
      kernel_host_net::host_addr a;
      memset(&a, 0, sizeof(a));
      a.ifindex = devs[i].ifindex;
      a.family = devs[i].addrs[k].family;
      memcpy(a.addr, devs[i].addrs[k].addr, 16);
      memcpy(a.broadcast, devs[i].addrs[k].broadcast, 4);
      a.prefixlen = devs[i].addrs[k].prefixlen;
      g_fake_addrs.push_back(a);
    }
  }
  // Applies the set at once, so code that walks the list without a new rtnl_lock sees it too.
  netdev_refresh();
}

// Takes the same lock as knetdev_set_fake, with the same rule for callers. The flag is cleared
// before the refresh so that the refresh asks the host again.
void knetdev_clear_fake() {
  std::lock_guard<std::mutex> g(g_rtnl);
  g_fake = false;
  g_fake_links.clear();
  g_fake_addrs.clear();
  netdev_refresh();
}

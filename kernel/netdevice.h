// Network devices of the initial namespace and their IPv4 and IPv6 address lists, as the kernel
// keeps them: for_each_netdev over the device list in index order, in_device->ifa_list and
// inet6_dev->addr_list in the kernel's order, dev_get_by_name/dev_put, in6_dev_get/in6_dev_put.
// The lists are a snapshot of the host's devices, taken again at each rtnl_lock().
#pragma once

#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/net.h"
#include "kernel/socket.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32

#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MASTER 0x400
#define IFF_SLAVE 0x800
#define IFF_MULTICAST 0x1000
#define IFF_LOWER_UP 0x10000
#define IFF_DORMANT 0x20000

#define ARPHRD_ETHER 1
#define ARPHRD_INFINIBAND 32
#define ARPHRD_LOOPBACK 772
#define ARPHRD_NONE 0xfffe

struct net_device;

struct in_ifaddr {
  struct in_ifaddr* ifa_next;
  __be32 ifa_local;
  __be32 ifa_address;
  __be32 ifa_mask;
  __be32 ifa_broadcast;
  unsigned char ifa_scope;
  unsigned char ifa_prefixlen;
  u32 ifa_flags;
  char ifa_label[IFNAMSIZ];
  struct in_device* ifa_dev;
};

struct in_device {
  struct net_device* dev;
  struct in_ifaddr* ifa_list;
};

struct inet6_dev;
struct inet6_ifaddr {
  struct in6_addr addr;
  u32 prefix_len;
  u32 flags;
  int scope;
  struct list_head if_list;  // in inet6_dev.addr_list
  struct inet6_dev* idev;
};

struct inet6_dev {
  struct net_device* dev;
  struct list_head addr_list;
  rwlock_t lock;
};

struct net_device {
  char name[IFNAMSIZ];
  int ifindex;
  unsigned int flags;   // IFF_*
  unsigned short type;  // ARPHRD_*
  unsigned char addr_len;
  const unsigned char* dev_addr;  // addr_len bytes
  unsigned int mtu;
  struct in_device* ip_ptr;   // null without IPv4 addresses
  struct inet6_dev* ip6_ptr;  // null without IPv6 addresses
  struct list_head dev_list;  // in the namespace's device list
  atomic_t refcnt;            // the list's reference plus dev_hold/in6_dev_get users

  unsigned char dev_addr_storage[MAX_ADDR_LEN];
};

// The device list of the initial namespace.
extern struct list_head init_net_dev_base_head;
#define for_each_netdev(net, d) list_for_each_entry(d, &init_net_dev_base_head, dev_list)
#define for_each_netdev_rcu(net, d) for_each_netdev(net, d)

// The network-configuration lock. Taking it refreshes the device snapshot; the lists do not
// change while it is held.
void rtnl_lock();
void rtnl_unlock();

void dev_hold(struct net_device* dev);
void dev_put(struct net_device* dev);
// The device of that name (or index) with a reference taken, or null; the lookup refreshes the
// snapshot unless the network-configuration lock is held.
struct net_device* dev_get_by_name(struct net* net, const char* name);
struct net_device* dev_get_by_index(struct net* net, int ifindex);

static inline struct in_device* __in_dev_get_rtnl(const struct net_device* dev) { return dev->ip_ptr; }
static inline struct in_device* __in_dev_get_rcu(const struct net_device* dev) { return dev->ip_ptr; }
#define in_dev_for_each_ifa_rtnl(ifa, in_dev) for (ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)
#define in_dev_for_each_ifa_rcu(ifa, in_dev) in_dev_for_each_ifa_rtnl(ifa, in_dev)

// The IPv6 data of a device with a reference taken (on the device), or null.
struct inet6_dev* in6_dev_get(const struct net_device* dev);
void in6_dev_put(struct inet6_dev* idev);

// --- for tests ------------------------------------------------------------------------------
// Replaces the host snapshot with a fixed set of devices until cleared: each rtnl_lock()
// then rebuilds the lists from it instead of the host.
struct knetdev_fake_addr {
  int family;       // AF_INET or AF_INET6
  u8 addr[16];      // network order
  u8 broadcast[4];  // IPv4 only
  unsigned char prefixlen;
};
struct knetdev_fake_dev {
  const char* name;
  int ifindex;
  unsigned int flags;
  unsigned short type;
  unsigned char addr_len;
  u8 hw[MAX_ADDR_LEN];
  int naddrs;
  const struct knetdev_fake_addr* addrs;  // in list order
};
void knetdev_set_fake(const struct knetdev_fake_dev* devs, int ndevs);
void knetdev_clear_fake();

// The host's links and addresses through getifaddrs: the link entries give name, index, flags,
// hardware type and address; the IPv4 and IPv6 entries, which come in the host kernel's order,
// are mapped to their link by index (an IPv4 label such as "eth0:1" names its device before ':').
#include "kernel/netdevice_host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace kernel_host_net {

namespace {

// Copies a name into a fixed field, cut to fit and always terminated.
void copy_name(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

int prefix_of(const struct sockaddr* mask, int family) {
  if (!mask) return 0;
  const u8* p;
  int n;
  if (family == AF_INET) {
    p = reinterpret_cast<const u8*>(&reinterpret_cast<const struct sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const struct sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  }
  int bits = 0;
  for (int i = 0; i < n; i++) bits += __builtin_popcount(p[i]);
  return bits;
}

int index_of(const std::vector<host_link>& links, const char* name) {
  std::string base(name);
  const size_t colon = base.find(':');
  if (colon != std::string::npos) base.resize(colon);
  for (const auto& l : links)
    if (base == l.name) return l.ifindex;
  return (int)if_nametoindex(base.c_str());
}

}  // namespace

int netdev_snapshot(std::vector<host_link>* links, std::vector<host_addr>* addrs) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) < 0) return -errno;
  links->clear();
  addrs->clear();
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(i->ifa_addr);
    host_link l;
    memset(&l, 0, sizeof(l));
    copy_name(l.name, sizeof(l.name), i->ifa_name);
    l.ifindex = ll->sll_ifindex;
    l.flags = i->ifa_flags;
    l.type = ll->sll_hatype;
    l.addr_len = ll->sll_halen > sizeof(l.hw) ? sizeof(l.hw) : ll->sll_halen;
    memcpy(l.hw, ll->sll_addr, std::min<size_t>(l.addr_len, sizeof(ll->sll_addr)));
    links->push_back(l);
  }
  std::stable_sort(links->begin(), links->end(),
                   [](const host_link& a, const host_link& b) { return a.ifindex < b.ifindex; });
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    host_addr a;
    memset(&a, 0, sizeof(a));
    a.family = family;
    copy_name(a.label, sizeof(a.label), i->ifa_name);
    a.prefixlen = (unsigned char)prefix_of(i->ifa_netmask, family);
    if (family == AF_INET) {
      memcpy(a.addr, &reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
        memcpy(a.broadcast, &reinterpret_cast<const struct sockaddr_in*>(i->ifa_broadaddr)->sin_addr, 4);
      a.ifindex = index_of(*links, i->ifa_name);
    } else {
      const auto* s6 = reinterpret_cast<const struct sockaddr_in6*>(i->ifa_addr);
      memcpy(a.addr, s6->sin6_addr.s6_addr, 16);
      a.ifindex = s6->sin6_scope_id ? (int)s6->sin6_scope_id : index_of(*links, i->ifa_name);
    }
    if (a.ifindex > 0) addrs->push_back(a);
  }
  freeifaddrs(list);
  return 0;
}

}  // namespace kernel_host_net

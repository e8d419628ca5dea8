// The host side of the network-device lists: one snapshot of the host's links and addresses,
// in plain records, for kernel/netdevice.cpp. Devices come in index order, addresses in the
// host kernel's list order.
#pragma once

#include <vector>

#include "kernel/types.h"

namespace kernel_host_net {

struct host_link {
  char name[16];
  int ifindex;
  unsigned int flags;
  unsigned short type;
  unsigned char addr_len;
  u8 hw[32];
};

struct host_addr {
  int ifindex;
  int family;  // 2 or 10
  u8 addr[16];
  u8 broadcast[4];
  unsigned char prefixlen;
  char label[16];
};

// 0, or a negative errno when the host cannot list its interfaces.
int netdev_snapshot(std::vector<host_link>* links, std::vector<host_addr>* addrs);

}  // namespace kernel_host_net

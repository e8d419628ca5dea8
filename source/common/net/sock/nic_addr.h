// nic_addr: the record of one network interface, the client's own or a server's, with its texts
// and the comparators that rank interfaces by preference. NIC lists are plists of these records.
#pragma once

#include "kernel/types.h"

#define NIC_ADDR_NAME_LEN 16
#define NIC_ADDR_HW_LEN 6
#define NIC_ADDR_IP_STR_LEN 128
#define NIC_ADDR_STR_LEN 512
#define NIC_ADDR_IPV6_STR_LEN 46

// Transport of an interface.
#define NIC_TYPE_TCP 0
#define NIC_TYPE_RDMA 1

// Link layer of an interface.
#define NIC_LINK_LAYER_ETHERNET 0
#define NIC_LINK_LAYER_IB 1
#define NIC_LINK_LAYER_ROCE 2

// Global (server-reported) and local states.
#define NIC_STATE_UP 0
#define NIC_STATE_DOWN 1

// Value of `kind` for interfaces found on this host.
#define NIC_KIND_LOCAL (-1)

// 88 bytes, copied whole (memcpy) when lists are cloned. in_use and open_socks are updated
// atomically by the connection pools while others read the record; use the helpers below.
struct nic_addr {
  s32 kind;
  u8 addr[16];  // network order; IPv4 in the first 4 bytes
  s32 is_ipv6;
  u32 broadcast;  // IPv4 broadcast address, network order
  s32 metric;
  s32 ifindex;
  s32 type;  // NIC_TYPE_*
  char name[NIC_ADDR_NAME_LEN];
  u8 hw_addr[NIC_ADDR_HW_LEN];
  s32 gstate;
  s32 lstate;
  s32 link_layer;  // NIC_LINK_LAYER_*
  s32 in_use;
  s32 open_socks;
  bool gstate_given;
  bool link_layer_given;
  bool tried;
};
static_assert(sizeof(struct nic_addr) == 88, "nic_addr is 88 bytes");

static inline s32 nic_addr_counter_read(const s32* counter) { return __atomic_load_n(counter, __ATOMIC_SEQ_CST); }
static inline s32 nic_addr_counter_add(s32* counter, s32 delta) {
  return __atomic_add_fetch(counter, delta, __ATOMIC_SEQ_CST);
}

const char* nic_type_to_str(s32 type);
const char* nic_link_layer_type_to_str(u32 link_layer);

// Six two-digit hex bytes joined by dots, in a new 18-byte text; the caller frees it.
char* nic_hw_addr_to_str_malloc(const u8 hw_addr[NIC_ADDR_HW_LEN]);
// "%s[ip: %s; hw: %s; metric: %d; type: %s]"; the caller frees it.
char* nic_addr_to_str_dup(const struct nic_addr* nic);
// "%s[ip: %s; type: %s]" with "TCP/IPv4", "TCP/IPv6", "RDMA" or "Unknown"; the caller frees it.
char* nic_addr_to_str_dup_light(const struct nic_addr* nic);
// Clears buf (NIC_ADDR_IP_STR_LEN bytes) and writes the record's address text into it.
void nic_addr_ip_to_str(const struct nic_addr* nic, char* buf);
// The module's IPv6 text form; null when the text and its NUL do not fit in size.
char* _nic_addr_inet_ntop6(const u8 addr[16], char* buf, size_t size);

// True when a is preferred over b.
bool nic_addr_prefer_comp(const struct nic_addr* a, const struct nic_addr* b);
// -1 when a is preferred, 1 when b is, 0 when the two are of equal rank.
int nic_addr_tree_cmp(const struct nic_addr* a, const struct nic_addr* b);
// 0 when both have the same type and address (compared by a's family), else -1.
int nic_addr_cmp(const struct nic_addr* a, const struct nic_addr* b);

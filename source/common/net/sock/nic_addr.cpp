// nic_addr texts and preference order. The IPv6 text form here is the one the whole module uses
// (whitelists match against it, logs and /proc print it).
#include "source/common/net/sock/nic_addr.h"

#include "kernel/string.h"
#include "source/os/os_mem.h"

// Renders interface records as text and ranks them against each other. The two record texts build
// on the address text, which uses the IPv6 formatter for IPv6 records and plain dotted decimal
// otherwise, and they return heap copies that the caller owns. Ranking rests on one preference
// test, from which the three-way comparison is derived by asking it in both directions. The
// equality test is separate and looks at type and address only.
const char* nic_type_to_str(s32 type) {
  switch (type) {
    case NIC_TYPE_TCP:
      return "TCP";
    case NIC_TYPE_RDMA:
      return "RDMA";
    default:
      return "<unknown>";
  }
}

const char* nic_link_layer_type_to_str(u32 link_layer) {
  switch (link_layer) {
    case NIC_LINK_LAYER_ETHERNET:
      return "ETHERNET";
    case NIC_LINK_LAYER_IB:
      return "IB";
    case NIC_LINK_LAYER_ROCE:
      return "ROCE";
    default:
      return "<unknown>";
  }
}

static char* nic_str_dup(const char* text) {
  size_t len = strlen(text);
  char* out = static_cast<char*>(os_kmalloc(len + 1));
  memcpy(out, text, len + 1);
  return out;
}

// 18 bytes are six pairs of digits, five dots and the NUL.
char* nic_hw_addr_to_str_malloc(const u8 hw_addr[NIC_ADDR_HW_LEN]) {
  char* out = static_cast<char*>(os_kzalloc(18));
  snprintf(out, 18, "%2.2x.%2.2x.%2.2x.%2.2x.%2.2x.%2.2x", hw_addr[0], hw_addr[1], hw_addr[2], hw_addr[3], hw_addr[4],
           hw_addr[5]);
  return out;
}

// Formats into a local buffer first, so buf is untouched when the result does not fit. For
// 2001:db8:0:0:1:0:0:1 the zero runs at groups 2 and 5 are both two long, the first is shortened,
// and the text is 2001:db8::1:0:0:1.
char* _nic_addr_inet_ntop6(const u8 addr[16], char* buf, size_t size) {
  u16 groups[8];
  for (int i = 0; i < 8; i++) groups[i] = (u16)((addr[2 * i] << 8) | addr[2 * i + 1]);

  // Longest run of zero groups, the first of equal runs; a single zero group stays.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;

  char tmp[NIC_ADDR_IPV6_STR_LEN];
  size_t n = 0;
  // Only runs of exactly these lengths take the dotted form: ::1 has a run of seven and is printed
  // in hex by the loop below.
  if (best == 0 && (best_len == 6 || (best_len == 5 && groups[5] == 0xffff))) {
    // ::a.b.c.d and ::ffff:a.b.c.d keep the IPv4 address dotted.
    n = scnprintf(tmp, sizeof(tmp), "%s%u.%u.%u.%u", best_len == 6 ? "::" : "::ffff:", addr[12], addr[13], addr[14],
                  addr[15]);
  } else {
    for (int i = 0; i < 8;) {
      if (i == best) {
        n += scnprintf(tmp + n, sizeof(tmp) - n, "::");
        i += best_len;
        continue;
      }
      // No colon goes before the first group or the one right after the shortened run, whose "::"
      // already separates them. With no run shortened, best + best_len is at most 0, so only the
      // first group goes without.
      n += scnprintf(tmp + n, sizeof(tmp) - n, (i > 0 && i != best + best_len) ? ":%x" : "%x", groups[i]);
      i++;
    }
  }
  if (n + 1 > size) return nullptr;
  memcpy(buf, tmp, n + 1);
  return buf;
}

void nic_addr_ip_to_str(const struct nic_addr* nic, char* buf) {
  memset(buf, 0, NIC_ADDR_IP_STR_LEN);
  if (nic->is_ipv6 == 1) {
    _nic_addr_inet_ntop6(nic->addr, buf, NIC_ADDR_IP_STR_LEN);
    return;
  }
  snprintf(buf, NIC_ADDR_IP_STR_LEN, "%u.%u.%u.%u", nic->addr[0], nic->addr[1], nic->addr[2], nic->addr[3]);
}

char* nic_addr_to_str_dup(const struct nic_addr* nic) {
  char ip[NIC_ADDR_IP_STR_LEN];
  char text[NIC_ADDR_STR_LEN];
  nic_addr_ip_to_str(nic, ip);
  char* hw = nic_hw_addr_to_str_malloc(nic->hw_addr);
  const char* type = nic->type == NIC_TYPE_TCP ? "TCP" : nic->type == NIC_TYPE_RDMA ? "RDMA" : "Unknown";
  snprintf(text, sizeof(text), "%s[ip: %s; hw: %s; metric: %d; type: %s]", nic->name, ip, hw, nic->metric, type);
  kfree(hw);
  return nic_str_dup(text);
}

char* nic_addr_to_str_dup_light(const struct nic_addr* nic) {
  char ip[NIC_ADDR_IP_STR_LEN];
  char text[NIC_ADDR_STR_LEN];
  nic_addr_ip_to_str(nic, ip);
  const char* type;
  if (nic->type == NIC_TYPE_RDMA)
    type = "RDMA";
  else if (nic->type != NIC_TYPE_TCP)
    type = "Unknown";
  else
    type = nic->is_ipv6 ? "TCP/IPv6" : "TCP/IPv4";
  snprintf(text, sizeof(text), "%s[ip: %s; type: %s]", nic->name, ip, type);
  return nic_str_dup(text);
}

static u32 nic_ipv4_host_order(const struct nic_addr* nic) {
  return ((u32)nic->addr[0] << 24) | ((u32)nic->addr[1] << 16) | ((u32)nic->addr[2] << 8) | (u32)nic->addr[3];
}

bool nic_addr_prefer_comp(const struct nic_addr* a, const struct nic_addr* b) {
  const bool a_rdma = a->type == NIC_TYPE_RDMA, b_rdma = b->type == NIC_TYPE_RDMA;
  if (a_rdma && !b_rdma) return true;
  if (b_rdma && !a_rdma) return false;

  if (a->metric < b->metric) return true;
  if (b->metric < a->metric) return false;

  if (a->is_ipv6 == 0 && b->is_ipv6 == 1) return true;
  if (a->is_ipv6 == 1 && b->is_ipv6 == 0) return false;

  // Returns at once, so two IPv6 records with the same address tie here even if their hardware
  // addresses differ.
  if (a->is_ipv6 == 1 && b->is_ipv6 == 1) return memcmp(a->addr, b->addr, 16) > 0;

  if (a->is_ipv6 == 0 && b->is_ipv6 == 0) {
    const u32 av = nic_ipv4_host_order(a), bv = nic_ipv4_host_order(b);
    if (av > bv) return true;
    if (bv > av) return false;
  }
  return memcmp(a->hw_addr, b->hw_addr, NIC_ADDR_HW_LEN) < 0;
}

// A 0 means that neither record is preferred, not that they are identical: names and states are
// not compared.
int nic_addr_tree_cmp(const struct nic_addr* a, const struct nic_addr* b) {
  if (nic_addr_prefer_comp(a, b)) return -1;
  if (nic_addr_prefer_comp(b, a)) return 1;
  return 0;
}

// The -1 only says that the two differ and gives no order, so this cannot serve as a sort
// comparator.
int nic_addr_cmp(const struct nic_addr* a, const struct nic_addr* b) {
  if (a->type != b->type) return -1;
  const size_t len = a->is_ipv6 ? 16 : 4;
  return memcmp(a->addr, b->addr, len) == 0 ? 0 : -1;
}

// Building subnet filters from address/prefix lines and matching addresses against them.
#include "source/common/net/sock/net_filter.h"

#include "kernel/kstrtox.h"
#include "kernel/slab.h"
#include "kernel/socket.h"
#include "kernel/string.h"
#include "source/app/config/cfg_lists.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/sock/sock_lib.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Turns text lines into an array of compact entries and tests raw addresses against that array.
// Both constructors collect their lines in a temporary list and pass it to the same parser, which
// picks the IPv4 or IPv6 setter by the family of the parsed address. Matching walks the entries in
// order and stops at the first hit. Setters and matcher assemble bytes into host-order numbers in
// the same way, and must stay in step. A filter owns its entry array, and both go in the
// destructor.
static u32 __net_filter_be32(const u8* b) { return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]; }

static bool __net_filter_set_ipv4(struct net_filter_entry* entry, const u8* addr, unsigned long prefix) {
  if (prefix > 32) return false;
  entry->family = NET_FILTER_AF_INET;
  entry->ipv4.shift = 32 - (u32)prefix;
  // In 64 bits: a prefix of 0 shifts by the full width, leaving 0, which every address matches.
  entry->ipv4.value = (u32)((u64)__net_filter_be32(addr) >> entry->ipv4.shift);
  return true;
}

static bool __net_filter_set_ipv6(struct net_filter_entry* entry, const u8* addr, unsigned long prefix) {
  if (prefix > 128) return false;
  entry->family = NET_FILTER_AF_INET6;
  entry->ipv6.prefix = (u32)prefix;
  for (int i = 0; i < 8; i++) {
    entry->ipv6.address[i] = (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);
    u32 bits = entry->ipv6.prefix > 16u * i ? kmin(entry->ipv6.prefix - 16u * i, 16u) : 0u;
    // The constant slides its set bits into the low half that the cast keeps. With prefix 20,
    // group 0 has bits 16 and mask 0xFFFF, group 1 has bits 4 and mask 0xF000, and the later
    // groups have bits 0 and mask 0.
    entry->ipv6.mask[i] = (u16)(0xFFFF0000u >> bits);
  }
  return true;
}

int __net_filter_prepare_array(struct net_filter* filter, str_cpy_list* lines) {
  filter->count = lines->count;
  if (!filter->count) return 0;
  // Sized for every line, the upper bound, because it is not yet known how many will be rejected.
  filter->entries = static_cast<struct net_filter_entry*>(os_kzalloc(filter->count * sizeof(*filter->entries)));

  u64 n = 0;
  plist_for_each(node, lines) {
    char* line = static_cast<char*>(node->data);
    char* slash = strchr(line, '/');
    if (!slash) continue;
    *slash = '\0';
    const char* prefix_text = slash + 1;
    // Without digits the lenient conversion gives 0, an entry that lets every address through.
    if (*prefix_text < '0' || *prefix_text > '9') {
      qelt_warn("invalid prefix length, line: %s/%s", line, prefix_text);
      continue;
    }
    // Range-checked before any narrowing, so a huge number cannot wrap into a valid length.
    unsigned long prefix = simple_strtoul(prefix_text, nullptr, 10);

    struct sockaddr_storage ss;
    if (sock_lib_inet_pton(line, (int)strlen(line), &ss)) {
      qelt_warn("inet pton failed, line: %s", line);
      continue;
    }
    struct net_filter_entry* entry = &filter->entries[n];
    bool ok;
    if (ss.ss_family == AF_INET) {
      ok = __net_filter_set_ipv4(
          entry, reinterpret_cast<const u8*>(&reinterpret_cast<struct sockaddr_in*>(&ss)->sin_addr), prefix);
    } else if (ss.ss_family == AF_INET6) {
      ok = __net_filter_set_ipv6(entry, reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_addr.s6_addr, prefix);
    } else {
      qelt_warn("should never happen, unrecognized address family %d", (int)ss.ss_family);
      continue;
    }
    if (!ok) {
      // A prefix longer than the address cannot select anything sensible.
      qelt_warn("invalid prefix length, line: %s/%s", line, prefix_text);
      memset(entry, 0, sizeof(*entry));
      continue;
    }
    // Only an accepted line moves the index, so a rejected one leaves its slot for the next and
    // the used entries stay contiguous.
    n++;
  }
  // Lowered from the number of lines to the number of accepted entries, since the matcher trusts
  // count alone. It can reach 0 with the array still allocated.
  filter->count = n;
  return 0;
}

static struct net_filter* __net_filter_from_lines(str_cpy_list* lines) {
  struct net_filter* filter = static_cast<struct net_filter*>(os_kzalloc(sizeof(*filter)));
  __net_filter_prepare_array(filter, lines);
  return filter;
}

// Callers must tell null, a failed load, from a filter with count 0, which is valid and matches
// nothing.
struct net_filter* net_filter_file_construct(const char* path) {
  if (!path || !path[0]) return static_cast<struct net_filter*>(os_kzalloc(sizeof(struct net_filter)));
  str_cpy_list lines;
  str_cpy_list_init(&lines);
  if (!cfg_load_str_list_file(path, &lines, true)) {
    qelt_warn("failed to load net filter cfg file: %s", path);
    str_cpy_list_uninit(&lines);
    return nullptr;
  }
  struct net_filter* filter = __net_filter_from_lines(&lines);
  str_cpy_list_uninit(&lines);
  return filter;
}

// Null text leaves the list empty, which gives a filter with count 0 and no array rather than
// null.
struct net_filter* net_filter_str_construct(const char* text) {
  str_cpy_list lines;
  str_cpy_list_init(&lines);
  if (text) str_lib_explode(text, ',', &lines);
  struct net_filter* filter = __net_filter_from_lines(&lines);
  str_cpy_list_uninit(&lines);
  return filter;
}

void net_filter_destruct(struct net_filter* filter) {
  if (!filter) return;
  kfree(filter->entries);
  kfree(filter);
}

bool net_filter_entry_match(const struct net_filter_entry* entry, u32 family, const u8* addr) {
  if (entry->family != family) return false;
  // The shift is done in 64 bits here too, because prefix 0 stores a shift of 32, which is
  // undefined on a 32-bit value.
  if (family == NET_FILTER_AF_INET) return ((u64)__net_filter_be32(addr) >> entry->ipv4.shift) == entry->ipv4.value;
  if (family == NET_FILTER_AF_INET6) {
    for (int i = 0; i < 8; i++) {
      u16 group = (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);
      // The XOR leaves the bits that differ and the mask drops those past the prefix, so one
      // remaining bit in any group rejects the address.
      if ((group ^ entry->ipv6.address[i]) & entry->ipv6.mask[i]) return false;
    }
    return true;
  }
  return false;
}

// An empty filter gives false for every address, so the caller decides what having no entries
// means. The filter itself must not be null.
bool net_filter_match(const struct net_filter* filter, u32 family, const u8* addr) {
  for (u64 i = 0; i < filter->count; i++)
    if (net_filter_entry_match(&filter->entries[i], family, addr)) return true;
  return false;
}

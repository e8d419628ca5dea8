// Address-prefix filters of a mount: the subnet filter (which peer interfaces connections may
// use) and the TCP-only filter (subnets reached over TCP even with RDMA on), built from lines
// of the form address/prefix-length, and the test of an address against them.
#pragma once

#include "kernel/types.h"
#include "source/common/lib/plist.h"

#define NET_FILTER_AF_INET 2
#define NET_FILTER_AF_INET6 10

struct net_filter_entry {
  union {
    struct {
      u32 value;  // host-order address shifted right by `shift`
      u32 shift;  // 32 - prefix length
    } ipv4;
    struct {
      u32 prefix;
      u16 address[8];  // groups in host order
      u16 mask[8];     // the first `prefix` bits set
    } ipv6;
  };
  u32 family;
};

struct net_filter {
  struct net_filter_entry* entries;  // null when there are none
  u64 count;
};

// Fills an empty filter from the lines of a string list, which are cut at their "/" in place.
// Bad lines are dropped with a warning. Always 0.
int __net_filter_prepare_array(struct net_filter* filter, str_cpy_list* lines);
// A filter from a list file; an empty path or a missing file gives an empty filter, a read
// error gives null.
struct net_filter* net_filter_file_construct(const char* path);
// A filter from comma-separated lines (empty pieces skipped).
struct net_filter* net_filter_str_construct(const char* text);
void net_filter_destruct(struct net_filter* filter);

// True when the address (network byte order: 4 bytes for family 2, 16 for family 10) matches
// an entry of its own family.
bool net_filter_match(const struct net_filter* filter, u32 family, const u8* addr);
bool net_filter_entry_match(const struct net_filter_entry* entry, u32 family, const u8* addr);

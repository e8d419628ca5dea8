// sock_lib: what all sockets share: the one "/dev/null" file that kernel socket polls register
// through, the poll of a set of socks by one task, and the conversions between addresses and text.
#pragma once

#include "kernel/list.h"
#include "kernel/socket.h"
#include "kernel/types.h"

struct file;

// Peer address of socket operations (32 bytes).
struct endpoint_addr {
  u8 addr[16];  // IPv4 in the first 4 bytes
  s32 is_ipv6;
  u16 port;  // network byte order
  s32 family;
  s32 scope_id;  // interface index of a link-local IPv6 peer
};
static_assert(sizeof(struct endpoint_addr) == 32, "endpoint_addr is 32 bytes");

// Result of a host lookup.
struct host_addr {
  u8 addr[16];
  s32 is_ipv6;
  s32 family;
};

#define SOCK_LIB_ADDR_STR_LEN 128

// The dummy file every kernel socket poll goes through; null outside module load.
extern struct file* sock_lib_poll_file;

// Opens the dummy poll file at module load (a second call warns and keeps the open one);
// uninit closes it.
bool sock_lib_init_once();
void sock_lib_uninit_once();

// Polls the socks linked through their poll_link on list (each with poll_events set and
// poll_revents cleared). Returns the number of socks with events, 0 on timeout or when a fatal
// signal is pending, or a negative errno.
s32 sock_lib_poll(struct list_head* list, u32 timeout_ms);

// "%s:%u" of the address and port; null for a family other than 2 and 10. The caller frees it.
char* sock_lib_endpoint_addr_to_str_dup(const struct endpoint_addr* ep, u16 port);
// The same into buf, cut at size - 1 characters.
void sock_lib_endpoint_addr_to_str_no_alloc(char* buf, u32 size, const struct endpoint_addr* ep, u16 port);
int sock_lib_ipv6_addr_cmp(const u8 a[16], const u8 b[16]);
char* sock_lib_inet_ntop(const struct endpoint_addr* ep, char* buf, size_t size);
// 0, or -22 when text (len bytes) is neither a literal IPv4 nor a literal IPv6 address.
int sock_lib_inet_pton(const char* text, int len, struct sockaddr_storage* out);
bool sock_lib_get_host_by_addr_str(const char* text, struct host_addr* out);
// There is no name service: only literal addresses are accepted.
bool sock_lib_get_host_by_name(const char* text, struct host_addr* out);

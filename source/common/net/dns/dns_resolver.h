// Cluster name resolution: a mount may name its cluster by a DNS name instead of a list of
// management addresses. The name is checked, then turned into the comma-separated address list
// by a minimal DNS client of its own (UDP, the name servers of "/etc/resolv.conf", A then AAAA).
#pragma once

#include "kernel/socket.h"
#include "kernel/types.h"
#include "source/common/lib/plist.h"
#include "source/common/net/sock/sock_lib.h"

struct socket;

#define QELT_DNS_NAME_BUF_LEN 255      // output of qelt_build_server_name
#define QELT_DNS_NAME_MAX 254          // characters kept of a name or a server line
#define QELT_DNS_CLUSTER_ADDR_LEN 512  // the address list buffer the client object passes
#define QELT_DNS_PKT_LEN 512           // one UDP query or answer
#define QELT_DNS_PORT 53
#define QELT_DNS_RECV_TIMEOUT_MS 1000
#define QELT_DNS_ATTEMPTS 2
#define QELT_DNS_ADDR_TEXT_LEN 40

#define QELT_DNS_HDR_LEN 12
#define QELT_DNS_TYPE_A 1
#define QELT_DNS_TYPE_AAAA 28
#define QELT_DNS_CLASS_IN 1
#define QELT_DNS_FLAGS_RD 0x0100
#define QELT_DNS_LABEL_MAX 63
#define QELT_DNS_ENCODED_NAME_MAX 255

// Results of the answer parser besides 0 and a response code 1..15.
#define QELT_DNS_PARSE_MALFORMED 1
#define QELT_DNS_PARSE_NO_ANSWER 22

// The resolver's socket record, one per name server, zeroed before use, on the caller's stack.
struct qelt_dns_sock {
  struct socket* sock;
  struct msghdr msg;  // destination: addr
  struct sockaddr_storage addr;
  int addr_len;
};

// Checks and trims a cluster name into out (QELT_DNS_NAME_BUF_LEN bytes): 0 or -20.
int qelt_build_server_name(const char* text, u32 len, char* out);

// The management address list for a cluster_server value: the literal addresses unchanged, or
// the addresses the name resolves to. 0, or a negative errno.
int qelt_convert_dns_server_to_cluster_addr(const char* server, char* out, s32 size);

// The steps, each on its own so that tests can drive them.
// 0 when every comma-separated item is a literal address (out holds them), -20 when out is too
// short, else the parse error of the first item that is not a literal.
int qelt_check_dns_cluster_server(const char* text, char* out, s32 size);
// Appends the name servers of the resolver configuration: 0, or -22 when none is configured.
int qelt_dns_get_server(str_cpy_list* servers);
// Opens a UDP socket connected to port 53 of the server: 0 or a negative errno.
int qelt_dns_udp_socket_init(struct qelt_dns_sock* rec, const char* server);
void qelt_dns_udp_socket_release(struct qelt_dns_sock* rec);
// Asks the server for the name's addresses (A, then AAAA after an empty A answer): 0 with the
// comma-separated list in out, or a negative errno.
int qelt_dns_execute(struct qelt_dns_sock* rec, const char* name, char* out, s32 size);
// Packs a query for the name into buf (capacity *len bytes); *len becomes the packed size.
// 0, or -22 for a capacity or a name that cannot make a valid query.
int qelt_dns_pack_request(u8* buf, u32* len, const char* name, bool ipv6);
// True when the answer is a response to this very query: its id, its flags and its question.
bool qelt_dns_answer_matches(const u8* query, u32 query_len, const u8* answer, u32 size);
// Parses an answer: 0 with a new array of the A and AAAA records (*count of them; kfree it),
// the response code 1..15, 1 for a malformed answer, or 22 for an answer without addresses.
int qelt_dns_response_buf_parse(const u8* buf, s32 size, struct endpoint_addr** addrs, u32* count);

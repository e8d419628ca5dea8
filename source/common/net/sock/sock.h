// The socket object of the module: one record with a table of nine operations, so that the
// connection pools and the message code drive kernel sockets (standard_ops) and the RDMA variant
// (rdma_ops) through the same slots; plus the option setters and the two routines every message
// exchange runs on: socket_sendto (a whole buffer) and sock_recv_exact_timeout_ex (exactly n bytes).
//
// The record is struct qelt_sock: the kernel already names its own per-socket record struct sock.
#pragma once

#include "kernel/list.h"
#include "kernel/net.h"
#include "kernel/time.h"
#include "kernel/types.h"
#include "kernel/uio.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/net/sock/sock_lib.h"

#define SOCK_TRANSPORT_KERNEL 0
#define SOCK_TRANSPORT_RDMA 1

#define SOCK_CONN_KIND_TCP 0
#define SOCK_CONN_KIND_RDMA 1

#define SOCK_NAME_LEN 32
#define SOCK_LISTEN_BACKLOG 32
#define SOCK_SLOW_OP_MS 3750

struct qelt_sock;
struct sock_ops;
struct encode_refs;

// RDMA transport state, in the place of kernel_sock.
struct sock_rdma_ctx {
  u32 buf_num;
  u32 buf_size;
};

struct qelt_sock {
  s32 transport;  // SOCK_TRANSPORT_*
  char name[SOCK_NAME_LEN];
  u8 peer_addr[16];
  s32 peer_is_ipv6;
  bool is_datagram;
  bool is_connected;
  s32 connect_timeout_ms;
  const struct sock_ops* ops;
  bool is_shutting_down;
  struct nic_addr local_nic;
  struct nic_addr peer_nic;
  struct list_head poll_link;
  u16 poll_events;
  u16 poll_revents;
  bool is_idle;
  bool used_since_sweep;
  bool signal_at_connect;
  struct timespec64 connect_time;
  s32 conn_kind;  // SOCK_CONN_KIND_*
  bool is_fallback_route;
  union {
    struct socket* kernel_sock;
    struct sock_rdma_ctx rdma;
  };
  u16 family;  // kernel sockets: 2 or 10
};

struct sock_ops {
  void (*uninit)(struct qelt_sock* sock) = nullptr;
  bool (*connect_by_ip)(struct qelt_sock* sock, const struct endpoint_addr* peer, u16 port) = nullptr;
  bool (*bind_to_addr)(struct qelt_sock* sock, const struct nic_addr* nic, u16 port) = nullptr;
  bool (*listen)(struct qelt_sock* sock) = nullptr;
  bool (*shutdown)(struct qelt_sock* sock) = nullptr;
  bool (*shutdown_and_recv_disconnect)(struct qelt_sock* sock, s32 timeout_ms) = nullptr;
  s32 (*detect_nic_status)(struct qelt_sock* sock) = nullptr;
  ssize_t (*sendto)(struct qelt_sock* sock, struct iov_iter* iter, s32 flags, const struct endpoint_addr* to) = nullptr;
  ssize_t (*recv_timeout)(struct qelt_sock* sock, struct iov_iter* iter, s32 flags, s32 timeout_ms) = nullptr;
};

extern const struct sock_ops standard_ops;

// Sets the events to wait for and clears the found ones before a poll.
static inline void sock_poll_arm(struct qelt_sock* sock, u16 events) {
  sock->poll_events = events;
  sock->poll_revents = 0;
}

// Construction and destruction.
struct qelt_sock* sock_standard_construct_tcp();
struct qelt_sock* sock_standard_construct_tcp_v6();
// Initialise a record the caller owns; 0, or -1 for a null record or a failed socket creation.
int sock_standard_construct_udp(struct qelt_sock* sock);
int sock_standard_construct_udp_v6(struct qelt_sock* sock);
void sock_virtual_destruct(struct qelt_sock* sock);

// Options (on kernel_sock).
int sock_standard_set_send_timeout(struct qelt_sock* sock, u32 seconds);
int sock_standard_set_recv_timeout(struct qelt_sock* sock, u32 seconds);
bool sock_standard_set_keepalive(struct qelt_sock* sock, bool on, s32 idle, s32 interval, s32 count);
bool sock_standard_set_broadcast(struct qelt_sock* sock, bool on);
bool sock_standard_set_reuse_addr(struct qelt_sock* sock, bool on);
bool sock_standard_get_rcv_buf(struct qelt_sock* sock, s32* out);
bool sock_standard_set_rcv_buf(struct qelt_sock* sock, s32 bytes);
bool sock_standard_set_tcp_no_delay(struct qelt_sock* sock, bool on);
bool sock_standard_set_tcp_cork(struct qelt_sock* sock, bool on);
bool sock_standard_bind_nic(struct qelt_sock* sock, const char* ifname, s32 len);

// Data transfer.
ssize_t sock_standard_recv_from(struct qelt_sock* sock, struct iov_iter* iter, s32 flags, struct endpoint_addr* from);
ssize_t sock_standard_recv_from_timeout(struct qelt_sock* sock, struct iov_iter* iter, s32 flags,
                                        struct endpoint_addr* from, s32 timeout_ms);
ssize_t sock_standard_broadcast(struct qelt_sock* sock, const void* buf, size_t len, s32 flags, const u8* ipv4_addr,
                                u16 port);
// The whole length, or a negative errno (a UDP or RDMA sock: the one send's result).
ssize_t socket_sendto(struct qelt_sock* sock, const void* buf, size_t len, const struct endpoint_addr* to);
// The whole length, or a negative errno; *received grows by every positive chunk.
ssize_t sock_recv_exact_timeout_ex(struct qelt_sock* sock, void* buf, size_t len, s32 timeout_ms, u64* received);
// At least min and at most max bytes (what had arrived once min was there), or a negative errno.
ssize_t sock_recv_at_least_timeout_ex(struct qelt_sock* sock, void* buf, size_t min, size_t max, s32 timeout_ms,
                                      u64* received);
// A message encoded with msg_encode_to_buf_refs: buf's bytes with the referenced runs gathered
// in their places; the whole length or a negative errno.
ssize_t socket_send_encoded(struct qelt_sock* sock, const char* buf, size_t len, const struct encode_refs* refs);
const char* sock_errno_to_str(ssize_t err);

// In-kernel sockets over the host's sockets: struct socket and struct sock with their callbacks,
// sock_create_kern and sock_release, the kernel_* calls, sock_sendmsg/sock_recvmsg and the
// socket options. Blocking calls honour SO_SNDTIMEO/SO_RCVTIMEO on the kernel clock and end at
// once for a fatal signal of the calling task. Errors are negative errnos; no call raises SIGPIPE.
#pragma once

#include "kernel/errno.h"
#include "kernel/poll.h"
#include "kernel/rcupdate.h"
#include "kernel/slab.h"
#include "kernel/socket.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "kernel/uio.h"
#include "kernel/wait.h"

struct file;
struct module;

// Flag of kernel_connect and kernel_accept (the file flag of the same name).
#ifndef O_NONBLOCK
#define O_NONBLOCK 04000
#endif

// Network namespaces: this platform has the initial one only.
struct net {
  int unused;
};
extern struct net init_net;

typedef enum {
  SS_FREE = 0,
  SS_UNCONNECTED,
  SS_CONNECTING,
  SS_CONNECTED,
  SS_DISCONNECTING,
} socket_state;

enum sock_shutdown_cmd {
  SHUT_RD_K = SHUT_RD,
  SHUT_WR_K = SHUT_WR,
  SHUT_RDWR_K = SHUT_RDWR,
};

// Option values: kernel or user memory (the same memory here).
typedef struct {
  union {
    void* kernel;
    void __user* user;
  };
  bool is_kernel;
} sockptr_t;
static inline sockptr_t KERNEL_SOCKPTR(void* p) {
  sockptr_t s;
  s.kernel = p;
  s.is_kernel = true;
  return s;
}
static inline sockptr_t USER_SOCKPTR(void __user* p) {
  sockptr_t s;
  s.user = p;
  s.is_kernel = false;
  return s;
}

struct socket_wq {
  wait_queue_head_t wait;
  unsigned long flags;
};

struct socket;

struct sock {
  unsigned short sk_family;
  unsigned short sk_type;
  int sk_protocol;
  gfp_t sk_allocation;
  long sk_rcvtimeo;  // ticks; MAX_SCHEDULE_TIMEOUT: no limit
  long sk_sndtimeo;
  int sk_rcvbuf;  // as the host reports it after each change
  int sk_sndbuf;
  int sk_err;
  rwlock_t sk_callback_lock;
  void* sk_user_data;
  struct socket_wq* sk_wq;
  struct socket* sk_socket;
  // The owner's callbacks for new data, new send space, a state change and an error. Owners
  // may replace them (under sk_callback_lock); the defaults wake sk_sleep(sk). Nothing here
  // needs them to wake a poller: every task that waits on the socket sleeps in the host's poll
  // over its descriptor, which the readiness ends directly.
  void (*sk_state_change)(struct sock* sk);
  void (*sk_data_ready)(struct sock* sk);
  void (*sk_write_space)(struct sock* sk);
  void (*sk_error_report)(struct sock* sk);

  // The host socket behind this one.
  int sk_hostfd;
  // A send passed a pipe's pages by reference: a release with bytes still unsent aborts the
  // connection, so they never reach the peer after the sender let them go.
  bool sk_spliced;
  // Stream bytes the host gave beyond what a receive asked for, read before the host's by the
  // next receive or poll (Linux's receive queue holds them the same way); the buffer is held only
  // while it holds bytes. sk_rx_lock orders receivers as the socket lock does.
  spinlock_t sk_rx_lock;
  char* sk_rx_buf;
  unsigned int sk_rx_head;
  unsigned int sk_rx_len;
  // An error a busy poll's probe took from the host (negative errno, 0: none), for the next
  // receive, as the host would have shown it there. Under sk_rx_lock.
  int sk_rx_err;
  // The last host observation showed send space, and no send has met a full buffer since: a
  // poll about to sleep reports it without asking the host.
  bool sk_host_wspace;
};

struct proto_ops {
  int family = 0;
  struct module* owner = nullptr;
  int (*release)(struct socket* sock) = nullptr;
  int (*bind)(struct socket* sock, struct sockaddr* addr, int addrlen) = nullptr;
  int (*connect)(struct socket* sock, struct sockaddr* addr, int addrlen, int flags) = nullptr;
  int (*accept)(struct socket* sock, struct socket* newsock, int flags, bool kern) = nullptr;
  int (*getname)(struct socket* sock, struct sockaddr* addr, int peer) = nullptr;
  __poll_t (*poll)(struct file* file, struct socket* sock, struct poll_table_struct* wait) = nullptr;
  int (*listen)(struct socket* sock, int backlog) = nullptr;
  int (*shutdown)(struct socket* sock, int how) = nullptr;
  int (*setsockopt)(struct socket* sock, int level, int optname, sockptr_t optval, unsigned int optlen) = nullptr;
  int (*getsockopt)(struct socket* sock, int level, int optname, char __user* optval, int __user* optlen) = nullptr;
  int (*sendmsg)(struct socket* sock, struct msghdr* m, size_t total_len) = nullptr;
  int (*recvmsg)(struct socket* sock, struct msghdr* m, size_t total_len, int flags) = nullptr;
};

struct socket {
  socket_state state;
  short type;
  unsigned long flags;
  struct file* file;
  struct sock* sk;
  const struct proto_ops* ops;
  struct socket_wq wq;
};

static inline wait_queue_head_t* sk_sleep(struct sock* sk) { return &sk->sk_wq->wait; }
static inline bool skwq_has_sleeper(struct socket_wq* wq) { return wq && wq_has_sleeper(&wq->wait); }
static inline long sock_rcvtimeo(const struct sock* sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
static inline long sock_sndtimeo(const struct sock* sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
// A signal ended a wait: restart when there was no time limit, else report the interruption.
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

// The default callbacks.
void sock_def_wakeup(struct sock* sk);
void sock_def_readable(struct sock* sk);
void sock_def_write_space(struct sock* sk);
void sock_def_error_report(struct sock* sk);

// Registers the poll table's task on the socket's wait queue (the socket's poll operation also
// records its host descriptor in the table).
static inline void sock_poll_wait(struct file* filp, struct socket* sock, poll_table* p) {
  poll_wait(filp, &sock->wq.wait, p);
}

// TCP and UDP over IPv4 and IPv6 (protocol 0 picks the family's default for the type).
int sock_create_kern(struct net* net, int family, int type, int protocol, struct socket** res);
void sock_release(struct socket* sock);

int kernel_bind(struct socket* sock, struct sockaddr* addr, int addrlen);
int kernel_listen(struct socket* sock, int backlog);
// flags O_NONBLOCK: -EAGAIN when no connection is waiting.
int kernel_accept(struct socket* sock, struct socket** newsock, int flags);
// flags O_NONBLOCK: -EINPROGRESS while the connection is being made (poll for EPOLLOUT).
int kernel_connect(struct socket* sock, struct sockaddr* addr, int addrlen, int flags);
// Both return the address length, or a negative errno.
int kernel_getsockname(struct socket* sock, struct sockaddr* addr);
int kernel_getpeername(struct socket* sock, struct sockaddr* addr);
int kernel_sock_shutdown(struct socket* sock, enum sock_shutdown_cmd how);

// Sends or receives through msg->msg_iter (advanced by the bytes moved). Flags: MSG_DONTWAIT,
// MSG_WAITALL (stream receives), MSG_PEEK, MSG_MORE; MSG_NOSIGNAL is always in effect.
int sock_sendmsg(struct socket* sock, struct msghdr* msg);
int sock_recvmsg(struct socket* sock, struct msghdr* msg, int flags);
// The same over a kernel vector.
int kernel_sendmsg(struct socket* sock, struct msghdr* msg, struct kvec* vec, size_t num, size_t len);
int kernel_recvmsg(struct socket* sock, struct msghdr* msg, struct kvec* vec, size_t num, size_t len, int flags);

// SOL_SOCKET options: SO_SNDTIMEO/SO_RCVTIMEO (old and new numbers, struct
// __kernel_sock_timeval), SO_KEEPALIVE, SO_BROADCAST, SO_REUSEADDR, SO_RCVBUF, SO_SNDBUF,
// SO_BINDTODEVICE and the rest the host knows. Protocol options go through sock->ops->setsockopt.
int sock_setsockopt(struct socket* sock, int level, int op, sockptr_t optval, unsigned int optlen);
int sock_getsockopt(struct socket* sock, int level, int op, char __user* optval, int __user* optlen);
static inline int kernel_setsockopt(struct socket* sock, int level, int op, void* optval, unsigned int optlen) {
  if (level == SOL_SOCKET) return sock_setsockopt(sock, level, op, KERNEL_SOCKPTR(optval), optlen);
  return sock->ops->setsockopt(sock, level, op, KERNEL_SOCKPTR(optval), optlen);
}
int kernel_getsockopt(struct socket* sock, int level, int op, void* optval, int* optlen);

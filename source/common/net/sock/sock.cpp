// Kernel-socket socks (standard_ops): creation with callbacks that only wake the poller,
// connect with a time limit, binds, shutdown with drain, sends and receives through the caller's
// iterator, the option setters, and the whole-buffer send and exact receive loops.
#include "source/common/net/sock/sock.h"

#include "kernel/atomic.h"
#include "kernel/errno.h"
#include "kernel/inet.h"
#include "kernel/poll.h"
#include "kernel/rcupdate.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/uaccess.h"
#include "source/common/lib/codec.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Runs TCP and UDP socks on top of in-kernel sockets. A constructor creates the kernel socket,
// swaps in the wake-only callbacks and installs standard_ops; connects and timed receives then arm
// the sock, link it through poll_link into a list on their own stack and sleep in sock_lib_poll.
// As poll_link is a single link, a sock can take part in just one such wait at a time. The send
// and receive loops go through sock->ops and rely on the slot to advance the iterator by the bytes
// moved, so that the next pass continues where the last one stopped. Slots and option setters use
// kernel_sock unchecked, so they need a sock whose construction succeeded and whose uninit has not
// run.
#define SOCK_DRAIN_CHUNK 32
#define SOCK_TCP_USER_TIMEOUT_MS 6000

// --- callbacks: wake whoever polls the socket, nothing else ----------------------------------

static void sock_wake_waiters(struct sock* sk, int nr_exclusive) {
  // The wait queue is reached through an RCU pointer, so it may only be used inside this read
  // section.
  rcu_read_lock();
  struct socket_wq* wq = rcu_dereference(sk->sk_wq);
  // The barrier orders the socket state change before the look at the queue. A waiter queues
  // itself first and checks the state afterwards; without the ordering both sides could miss each
  // other and the waiter would sleep through the event.
  smp_mb();
  if (wq && waitqueue_active(&wq->wait)) __wake_up(&wq->wait, TASK_NORMAL, nr_exclusive, nullptr);
  rcu_read_unlock();
}

// A count of 0 puts no limit on exclusive waiters, so a state change wakes all of them; the three
// callbacks below pass 1 and wake at most one exclusive waiter, besides the non-exclusive ones.
static void sock_wakeup(struct sock* sk) { sock_wake_waiters(sk, 0); }
static void sock_readable(struct sock* sk) { sock_wake_waiters(sk, 1); }
static void sock_write_space(struct sock* sk) { sock_wake_waiters(sk, 1); }
static void sock_error_report(struct sock* sk) { sock_wake_waiters(sk, 1); }

// Creates the kernel socket for sock->family and stores it in the sock only after the callbacks
// are in place. On failure kernel_sock keeps the null that the constructors gave it, which uninit
// accepts.
static bool _sock_standard_init_sock(struct qelt_sock* sock, int type) {
  struct socket* ks = nullptr;
  if (sock_create_kern(&init_net, sock->family, type, 0, &ks) < 0) return false;
  struct sock* sk = ks->sk;
  // The stack calls these callbacks from softirq context, so they are replaced under the callback
  // lock with bottom halves off.
  write_lock_bh(&sk->sk_callback_lock);
  // Allocations made for this socket must not re-enter file system code to reclaim memory, since
  // the sending thread may already be inside a file system operation.
  sk->sk_allocation = GFP_NOFS;
  sk->sk_state_change = sock_wakeup;
  sk->sk_data_ready = sock_readable;
  sk->sk_write_space = sock_write_space;
  sk->sk_error_report = sock_error_report;
  write_unlock_bh(&sk->sk_callback_lock);
  sock->kernel_sock = ks;
  return true;
}

// --- slots ------------------------------------------------------------------------------

static void _sock_standard_uninit(struct qelt_sock* sock) {
  // Clearing the pointer after the release makes a second uninit harmless, and a sock whose socket
  // creation failed passes through as well.
  if (sock->kernel_sock) {
    sock_release(sock->kernel_sock);
    sock->kernel_sock = nullptr;
  }
}

// The kernel socket address of an endpoint for a sock of this family; returns its length.
static int sock_build_addr(const struct qelt_sock* sock, const struct endpoint_addr* ep, __be16 port,
                           struct sockaddr_storage* ss) {
  // The port arrives in network byte order and is stored as it is: connect converts with htons
  // first, while sendto passes endpoint_addr.port, which already holds that order. Zeroing the
  // storage first leaves the padding of the IPv4 form clear.
  memset(ss, 0, sizeof(*ss));
  if (sock->family == AF_INET6) {
    struct sockaddr_in6* a6 = reinterpret_cast<struct sockaddr_in6*>(ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = port;
    a6->sin6_flowinfo = 0;
    memcpy(a6->sin6_addr.s6_addr, ep->addr, 16);
    // A link-local peer is ambiguous without its interface, so the scope travels with the address.
    a6->sin6_scope_id = (u32)ep->scope_id;
    return (int)sizeof(*a6);
  }
  struct sockaddr_in* a4 = reinterpret_cast<struct sockaddr_in*>(ss);
  a4->sin_family = sock->family;
  a4->sin_port = port;
  memcpy(&a4->sin_addr.s_addr, ep->addr, 4);
  return (int)sizeof(*a4);
}

// Starts a non-blocking connect and, when it is still in progress, waits up to connect_timeout_ms
// for the socket to become writable. False covers both a timeout and a refused connection; the
// kernel socket is left for the caller to dispose of.
static bool _sock_standard_connect_by_ip(struct qelt_sock* sock, const struct endpoint_addr* peer, u16 port) {
  struct sockaddr_storage ss;
  const int len = sock_build_addr(sock, peer, htons(port), &ss);
  int rc = kernel_connect(sock->kernel_sock, reinterpret_cast<struct sockaddr*>(&ss), len, O_NONBLOCK);
  if (rc == -EINPROGRESS) {
    LIST_HEAD(poll_list);
    // Arming sets the events to wait for and comes before the poll; POLLOUT is what signals that
    // the handshake has finished.
    sock_poll_arm(sock, POLLOUT);
    list_add_tail(&sock->poll_link, &poll_list);
    const s32 ready = sock_lib_poll(&poll_list, (u32)sock->connect_timeout_ms);
    // The list head lives on this stack frame, so the sock has to be unlinked before any return.
    list_del_init(&sock->poll_link);
    // A failed connect also ends the wait, so a positive count alone proves nothing; the error
    // bits tell a refused connection from an established one.
    if (ready <= 0 || (sock->poll_revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    rc = 0;
  }
  if (rc != 0) return false;
  // The name and peer address are recorded on the first success only: a sock that already has a
  // name keeps it.
  if (!sock->name[0]) {
    sock_lib_endpoint_addr_to_str_no_alloc(sock->name, SOCK_NAME_LEN, peer, port);
    memcpy(sock->peer_addr, peer->addr, 16);
    sock->peer_is_ipv6 = peer->is_ipv6;
  }
  return true;
}

static bool sock_bind_v4(struct qelt_sock* sock, const struct nic_addr* nic, u16 port) {
  struct sockaddr_in a4;
  memset(&a4, 0, sizeof(a4));
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  // Without a NIC the zeroed address stays, which is the IPv4 wildcard, so the socket listens on
  // all interfaces.
  if (nic) memcpy(&a4.sin_addr.s_addr, nic->addr, 4);
  const int rc = kernel_bind(sock->kernel_sock, reinterpret_cast<struct sockaddr*>(&a4), sizeof(a4));
  if (rc == 0) return true;
  char ip[NIC_ADDR_IP_STR_LEN] = "";
  if (nic) nic_addr_ip_to_str(nic, ip);
  qelt_warn("cancle to bind port: %s:%d ret: %d, will bind next port", ip, port, rc);
  return false;
}

static bool sock_bind_v6(struct qelt_sock* sock, const struct nic_addr* nic, u16 port) {
  struct sockaddr_in6 a6;
  memset(&a6, 0, sizeof(a6));
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  a6.sin6_flowinfo = 0;
  a6.sin6_addr = in6addr_any;
  if (nic) memcpy(a6.sin6_addr.s6_addr, nic->addr, 16);
  // A link-local address (fe80::/10) needs the interface it belongs to.
  if (nic && a6.sin6_addr.s6_addr[0] == 0xfe && (a6.sin6_addr.s6_addr[1] & 0xc0) == 0x80) {
    a6.sin6_scope_id = (u32)nic->ifindex;
    qelt_info("ifindex is %d", nic->ifindex);
  }
  const int rc = kernel_bind(sock->kernel_sock, reinterpret_cast<struct sockaddr*>(&a6), sizeof(a6));
  if (rc != 0) {
    char ip[NIC_ADDR_IP_STR_LEN] = "";
    if (nic) nic_addr_ip_to_str(nic, ip);
    qelt_warn("failed to bind sock err:%s:%d", ip, rc);
    return false;
  }
  // Only the IPv6 bind names the sock; after an IPv4 bind the name is left as it was.
  snprintf(sock->name, SOCK_NAME_LEN, "Listen(Port: %u)", (unsigned int)port);
  return true;
}

static bool _sock_standard_bind_to_addr(struct qelt_sock* sock, const struct nic_addr* nic, u16 port) {
  switch (sock->family) {
    case AF_INET:
      return sock_bind_v4(sock, nic, port);
    case AF_INET6:
      return sock_bind_v6(sock, nic, port);
    default:
      qelt_warn("unrecognized sock domain:%d", sock->family);
      return false;
  }
}

static bool _sock_standard_listen(struct qelt_sock* sock) {
  const int rc = kernel_listen(sock->kernel_sock, SOCK_LISTEN_BACKLOG);
  if (rc == 0) return true;
  qelt_warn("failed to listen, err: %d", rc);
  return false;
}

static bool _sock_standard_shutdown(struct qelt_sock* sock) {
  const int rc = kernel_sock_shutdown(sock->kernel_sock, SHUT_RDWR_K);
  // A socket that is no longer connected has nothing left to shut down, so -ENOTCONN counts as
  // success.
  if (rc >= 0 || rc == -ENOTCONN) return true;
  qelt_warn("failed to shutdown, err: %d", rc);
  return false;
}

// Shuts both directions down, then reads and discards what is still queued until the stream ends.
// With 100 bytes queued, three full chunks of 32 are dropped; the fourth receive gets 4 bytes,
// then the end of the stream, and returns -ECONNABORTED. That and a reset are the two results
// reported as true; a timeout or another error gives false.
static bool _sock_standard_shutdown_and_recv_disconnect(struct qelt_sock* sock, s32 timeout_ms) {
  if (!sock->ops->shutdown(sock)) return false;
  // Set before draining because the receive loop checks it: the end of the stream is expected here
  // and should not be logged as a failed receive.
  sock->is_shutting_down = true;
  char scratch[SOCK_DRAIN_CHUNK];
  u64 received = 0;
  // One budget for the whole drain: a peer that keeps sending must not hold the close forever.
  const unsigned long deadline = jiffies + msecs_to_jiffies((unsigned int)(timeout_ms > 0 ? timeout_ms : 0));
  s32 left = timeout_ms;
  ssize_t rc;
  for (;;) {
    rc = sock_recv_exact_timeout_ex(sock, scratch, sizeof(scratch), left, &received);
    if (rc <= 0) break;
    if (!time_before(jiffies, deadline)) return false;
    // Each further receive gets only the time that remains, so the chunks share one limit instead
    // of each starting a new one.
    left = (s32)jiffies_to_msecs(deadline - jiffies);
  }
  return rc == -ECONNABORTED || rc == -ECONNRESET;
}

// Kernel threads and buffers outside user space go through a kernel vector of the first
// segment; user memory goes through the iterator itself.
static bool sock_use_kvec(const struct iov_iter* iter) {
  if (current->flags & PF_KTHREAD) return true;
  const unsigned long base = (unsigned long)iter_iov_addr(iter);
  const unsigned long end = base + iter_iov_len(iter);
  // Kernel addresses have the top bit set and so are negative as a signed long; end < base catches
  // a range that wraps around. Either one, or a range that access_ok refuses, selects the kernel
  // vector.
  return (long)end < 0 || end < base || !access_ok(reinterpret_cast<void*>(base), iter_iov_len(iter));
}

// Makes one send attempt and returns its byte count or a negative error; the count may be short,
// above all on the vector path, which covers only the first segment. Callers that need everything
// sent must loop, as __socket_sendv does.
static ssize_t _sock_standard_sendto(struct qelt_sock* sock, struct iov_iter* iter, s32 flags,
                                     const struct endpoint_addr* to) {
  struct msghdr msg;
  struct sockaddr_storage ss;
  memset(&msg, 0, sizeof(msg));
  if (to) {
    msg.msg_name = &ss;
    msg.msg_namelen = sock_build_addr(sock, to, to->port, &ss);
  }
  // MSG_NOSIGNAL turns a send on a closed connection into a plain -EPIPE instead of also raising
  // SIGPIPE in the current task.
  msg.msg_flags = (unsigned int)flags | MSG_NOSIGNAL;
  int rc;
  // A kvec iterator (a gathered message among them) and a pipe's bytes go as they are.
  if (!iov_iter_is_kvec(iter) && !iov_iter_is_pipe(iter) && sock_use_kvec(iter)) {
    struct kvec vec = {iter_iov_addr(iter), iter_iov_len(iter)};
    rc = kernel_sendmsg(sock->kernel_sock, &msg, &vec, 1, vec.iov_len);
  } else {
    // The message gets a copy of the iterator, so the caller's own one has to be advanced
    // separately below; without that a repeated call would send the same bytes again.
    msg.msg_iter = *iter;
    rc = sock_sendmsg(sock->kernel_sock, &msg);
  }
  if (rc >= 0) iov_iter_advance(iter, (size_t)rc);
  return rc;
}

// Does one receive, without polling first, and advances the iterator by the bytes received. A
// non-null from is filled whatever the result, so its contents mean something only when the return
// value is not an error.
ssize_t sock_standard_recv_from(struct qelt_sock* sock, struct iov_iter* iter, s32 flags, struct endpoint_addr* from) {
  struct msghdr msg;
  struct sockaddr_storage src;
  memset(&msg, 0, sizeof(msg));
  memset(&src, 0, sizeof(src));
  msg.msg_name = &src;
  msg.msg_namelen = sizeof(src);
  int rc;
  if (sock_use_kvec(iter)) {
    struct kvec vec = {iter_iov_addr(iter), iter_iov_len(iter)};
    rc = kernel_recvmsg(sock->kernel_sock, &msg, &vec, 1, vec.iov_len, flags);
  } else {
    msg.msg_iter = *iter;
    rc = sock_recvmsg(sock->kernel_sock, &msg, flags);
  }
  if (rc > 0) iov_iter_advance(iter, (size_t)rc);
  if (from) {
    // The source was zeroed beforehand, so when the protocol reports no sender, as TCP does, the
    // IPv4 branch yields a zero address and port.
    if (src.ss_family == AF_INET6) {
      const struct sockaddr_in6* a6 = reinterpret_cast<const struct sockaddr_in6*>(&src);
      memcpy(from->addr, a6->sin6_addr.s6_addr, 16);
      from->is_ipv6 = 1;
      // The port stays in network byte order, so the endpoint can be handed straight back to
      // sendto for a reply.
      from->port = a6->sin6_port;
      from->family = AF_INET6;
    } else {
      const struct sockaddr_in* a4 = reinterpret_cast<const struct sockaddr_in*>(&src);
      memcpy(from->addr, &a4->sin_addr.s_addr, 4);
      from->is_ipv6 = 0;
      from->port = a4->sin_port;
      from->family = AF_INET;
    }
  }
  return rc;
}

// A negative timeout skips the poll and leaves any waiting to the socket itself, including its
// receive timeout option; zero or more polls for input first. Nothing arriving in time gives
// -ETIMEDOUT, or -EINTR when a fatal signal is pending, and a poll that ends without input gives
// -ECOMM.
ssize_t sock_standard_recv_from_timeout(struct qelt_sock* sock, struct iov_iter* iter, s32 flags,
                                        struct endpoint_addr* from, s32 timeout_ms) {
  if (timeout_ms < 0) return sock_standard_recv_from(sock, iter, flags, from);
  LIST_HEAD(poll_list);
  sock_poll_arm(sock, POLLIN);
  list_add_tail(&sock->poll_link, &poll_list);
  const s32 ready = sock_lib_poll(&poll_list, (u32)timeout_ms);
  list_del_init(&sock->poll_link);
  if (ready == 0) return fatal_signal_pending(current) ? -EINTR : -ETIMEDOUT;
  // Input is tested before the error bits, so data that arrived just before a hang-up (POLLIN and
  // POLLHUP together) is still read.
  if (ready > 0 && (sock->poll_revents & POLLIN)) return sock_standard_recv_from(sock, iter, flags, from);
  if (sock->poll_revents & POLLERR)
    qelt_warn("catch a err poll: %s", sock->name);
  else if (sock->poll_revents & POLLHUP)
    qelt_warn("catch a hup poll: %s", sock->name);
  else if (sock->poll_revents & POLLNVAL)
    qelt_warn("catch a inval poll: %s", sock->name);
  else
    qelt_warn("catch a timeout poll: %s %d", sock->name, ready);
  return -ECOMM;
}

static ssize_t _sock_standard_recv_timeout(struct qelt_sock* sock, struct iov_iter* iter, s32 flags, s32 timeout_ms) {
  return sock_standard_recv_from_timeout(sock, iter, flags, nullptr, timeout_ms);
}

// TCP and UDP socks share this table. The null slot means that a caller has to test
// detect_nic_status before calling through it.
const struct sock_ops standard_ops = {
    .uninit = _sock_standard_uninit,
    .connect_by_ip = _sock_standard_connect_by_ip,
    .bind_to_addr = _sock_standard_bind_to_addr,
    .listen = _sock_standard_listen,
    .shutdown = _sock_standard_shutdown,
    .shutdown_and_recv_disconnect = _sock_standard_shutdown_and_recv_disconnect,
    .detect_nic_status = nullptr,  // kernel sockets cannot report a local port state
    .sendto = _sock_standard_sendto,
    .recv_timeout = _sock_standard_recv_timeout,
};

// --- construction -------------------------------------------------------------------------

static struct qelt_sock* __sock_standard_construct(u16 family) {
  struct qelt_sock* sock = static_cast<struct qelt_sock*>(os_kmalloc(sizeof(*sock)));
  memset(sock, 0, sizeof(*sock));
  sock->used_since_sweep = true;
  sock->ops = &standard_ops;
  sock->kernel_sock = nullptr;
  sock->family = family;
  INIT_LIST_HEAD(&sock->poll_link);
  if (!_sock_standard_init_sock(sock, SOCK_STREAM)) {
    kfree(sock);
    return nullptr;
  }
  return sock;
}

struct qelt_sock* sock_standard_construct_tcp() {
  return __sock_standard_construct(AF_INET);
}
struct qelt_sock* sock_standard_construct_tcp_v6() {
  return __sock_standard_construct(AF_INET6);
}

// Initialises storage owned by the caller, wiping what it held, so it must not be run on a sock
// that still has a kernel socket. Returns 0, or -1 for a null sock or a failed socket creation.
static int __sock_standard_construct_udp(struct qelt_sock* sock, u16 family) {
  if (!sock) return -1;
  memset(sock, 0, sizeof(*sock));
  sock->is_datagram = true;
  sock->used_since_sweep = true;
  sock->ops = &standard_ops;
  sock->family = family;
  INIT_LIST_HEAD(&sock->poll_link);
  return _sock_standard_init_sock(sock, SOCK_DGRAM) ? 0 : -1;
}

int sock_standard_construct_udp(struct qelt_sock* sock) { return __sock_standard_construct_udp(sock, AF_INET); }
int sock_standard_construct_udp_v6(struct qelt_sock* sock) { return __sock_standard_construct_udp(sock, AF_INET6); }

// Frees the sock itself after its socket, so it is meant for heap socks such as those of the TCP
// constructors, not for one embedded in another structure. A sock still marked connected is only
// warned about and is destroyed all the same.
void sock_virtual_destruct(struct qelt_sock* sock) {
  if (sock->is_connected) qelt_warn("warn: connected socket %s still not disconnected", sock->name);
  sock->ops->uninit(sock);
  kfree(sock);
}

// --- options ------------------------------------------------------------------------------

static int sock_set_int(struct qelt_sock* sock, int level, int op, int value) {
  // Socket-level options are handled by the generic socket layer, the others by the protocol's own
  // handler. The value sits on the kernel stack, hence the kernel form of the pointer.
  if (level == SOL_SOCKET) return sock_setsockopt(sock->kernel_sock, level, op, KERNEL_SOCKPTR(&value), sizeof(value));
  return sock->kernel_sock->ops->setsockopt(sock->kernel_sock, level, op, KERNEL_SOCKPTR(&value), sizeof(value));
}

static int sock_set_timeval(struct qelt_sock* sock, int op, u32 seconds) {
  // Zero seconds means no time limit to the kernel, not an immediate return.
  struct __kernel_sock_timeval tv = {(s64)seconds, 0};
  return sock_setsockopt(sock->kernel_sock, SOL_SOCKET, op, KERNEL_SOCKPTR(&tv), sizeof(tv));
}

int sock_standard_set_send_timeout(struct qelt_sock* sock, u32 seconds) {
  return sock_set_timeval(sock, SO_SNDTIMEO, seconds);
}

int sock_standard_set_recv_timeout(struct qelt_sock* sock, u32 seconds) {
  return sock_set_timeval(sock, SO_RCVTIMEO, seconds);
}

// Applies the options in order and stops at the first failure, leaving the earlier ones in force.
// The probe timings and the 6000 ms limit on unacknowledged data are set even when keepalive is
// being switched off.
bool sock_standard_set_keepalive(struct qelt_sock* sock, bool on, s32 idle, s32 interval, s32 count) {
  if (sock_set_int(sock, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0)) return false;
  if (sock_set_int(sock, IPPROTO_TCP, TCP_KEEPIDLE, idle)) return false;
  if (sock_set_int(sock, IPPROTO_TCP, TCP_KEEPINTVL, interval)) return false;
  if (sock_set_int(sock, IPPROTO_TCP, TCP_KEEPCNT, count)) return false;
  return sock_set_int(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, SOCK_TCP_USER_TIMEOUT_MS) == 0;
}

bool sock_standard_set_broadcast(struct qelt_sock* sock, bool on) {
  // IPv6 has no broadcast, so there is nothing to enable and the call succeeds.
  if (sock->family == AF_INET6) return true;
  return sock_set_int(sock, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0) == 0;
}

bool sock_standard_set_reuse_addr(struct qelt_sock* sock, bool on) {
  return sock_set_int(sock, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0) == 0;
}

bool sock_standard_get_rcv_buf(struct qelt_sock* sock, s32* out) {
  *out = sock->kernel_sock->sk->sk_rcvbuf;
  return true;
}

// A refused size is logged but still reported as true, so the old buffer stays in use. The kernel
// caps the request and doubles it for its own overhead, so sock_standard_get_rcv_buf can return a
// different number from the one set here.
bool sock_standard_set_rcv_buf(struct qelt_sock* sock, s32 bytes) {
  const int rc = sock_set_int(sock, SOL_SOCKET, SO_RCVBUF, bytes);
  if (rc) qelt_warn("failed to set sock recv buff, error: %d;", rc);
  return true;
}

bool sock_standard_set_tcp_no_delay(struct qelt_sock* sock, bool on) {
  return sock_set_int(sock, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0) == 0;
}

bool sock_standard_set_tcp_cork(struct qelt_sock* sock, bool on) {
  return sock_set_int(sock, IPPROTO_TCP, TCP_CORK, on ? 1 : 0) == 0;
}

bool sock_standard_bind_nic(struct qelt_sock* sock, const char* ifname, s32 len) {
  // The length is cast to unsigned below, where a negative one would become huge. A length of zero
  // removes an existing device binding.
  if (len < 0) return false;
  return sock_setsockopt(sock->kernel_sock, SOL_SOCKET, SO_BINDTODEVICE, KERNEL_SOCKPTR(const_cast<char*>(ifname)),
                         (unsigned int)len) == 0;
}

// --- whole-buffer send, exact receive -----------------------------------------------------

// Sends the pieces whole (one piece on datagram and RDMA sockets).
static ssize_t __socket_sendv(struct qelt_sock* sock, struct kvec* vec, int nr, size_t len,
                              const struct endpoint_addr* to, s32 flags) {
  const ktime_t start = ktime_get();
  size_t sent = 0;
  int partial = 0;
  ssize_t rc;
  struct iov_iter iter;
  iov_iter_kvec(&iter, ITER_SOURCE, vec, (unsigned long)nr, len);
  for (;;) {
    const ssize_t r = sock->ops->sendto(sock, &iter, flags, to);
    // A datagram is a message of its own, so sending a remainder would create a second one;
    // datagram and RDMA socks therefore get a single attempt with its result passed on.
    if (sock->is_datagram || sock->transport == SOCK_TRANSPORT_RDMA) return r;
    if (r <= 0) {
      // No progress on a stream is treated as a lost connection, which also keeps the loop from
      // spinning on zero.
      rc = r == 0 ? -ECONNABORTED : r;
      qelt_info("send_res/expected: %zd/%zd, ret: %zd(%s)", r, (ssize_t)len, rc, sock_errno_to_str(rc));
      break;
    }
    sent += (size_t)r;
    qelt_trace("send ret: %zd, total_left: %zu, to: %s", r, len - sent, sock->name);
    if (sent >= len) {
      rc = (ssize_t)sent;
      break;
    }
    partial++;
  }
  const u32 elapsed = (u32)ktime_ms_delta(ktime_get(), start);
  if (partial > 0 || elapsed > SOCK_SLOW_OP_MS)
    qelt_info("send data ret/expected: %zd/%zu to: %s and retry_times: %d, elapsed: %ums, ret: %zd", rc, len,
              sock->name, partial, elapsed, rc);
  return rc;
}

static ssize_t __socket_sendto(struct qelt_sock* sock, const void* buf, size_t len, const struct endpoint_addr* to,
                               s32 flags) {
  struct kvec vec = {const_cast<void*>(buf), len};
  return __socket_sendv(sock, &vec, 1, len, to, flags);
}

ssize_t socket_sendto(struct qelt_sock* sock, const void* buf, size_t len, const struct endpoint_addr* to) {
  return __socket_sendto(sock, buf, len, to, 0);
}

// Sends a message whose large parts stay in place: each ref marks a range of the message whose
// bytes come from elsewhere, and buf has a gap of the same size there. With len 100 and one ref of
// 50 bytes at 20, the pieces are buf[0..20), the 50 referenced bytes and buf[70..100). Refs must
// be in ascending order, must not overlap and must lie within len, and their bytes must stay valid
// until the call returns.
ssize_t socket_send_encoded(struct qelt_sock* sock, const char* buf, size_t len, const struct encode_refs* refs) {
  if (!refs || refs->nr == 0) return __socket_sendto(sock, buf, len, nullptr, 0);
  // Each ref adds at most itself and the stretch of buf before it, and one tail may follow, so
  // this size suffices for up to ENCODE_REF_MAX refs.
  struct kvec vec[2 * ENCODE_REF_MAX + 1];
  int nr = 0;
  size_t at = 0;
  for (u32 i = 0; i < refs->nr; i++) {
    // Skipped when refs touch or the first one starts at 0, so that no empty piece is made.
    if (refs->ref[i].at > at) vec[nr++] = {const_cast<char*>(buf) + at, refs->ref[i].at - at};
    vec[nr++] = {const_cast<char*>(refs->ref[i].bytes), refs->ref[i].len};
    at = (size_t)refs->ref[i].at + refs->ref[i].len;
  }
  if (len > at) vec[nr++] = {const_cast<char*>(buf) + at, len - at};
  return __socket_sendv(sock, vec, nr, len, nullptr, 0);
}

ssize_t sock_standard_broadcast(struct qelt_sock* sock, const void* buf, size_t len, s32 flags, const u8* ipv4_addr,
                                u16 port) {
  struct endpoint_addr to;
  memset(&to, 0, sizeof(to));
  memcpy(to.addr, ipv4_addr, 4);
  // The port comes in host order and is converted here because sendto copies it into the address
  // unchanged.
  to.port = htons(port);
  return __socket_sendto(sock, buf, len, &to, flags);
}

// Receives until at least min bytes are in buf and returns the total, which may reach max: with
// min 8 and max 64, reads of 3 and 7 bytes return 10. A failure returns the error even when some
// bytes came in; a non-null received is how the caller learns of those, and it is added to, not
// reset.
ssize_t sock_recv_at_least_timeout_ex(struct qelt_sock* sock, void* buf, size_t min, size_t max, s32 timeout_ms,
                                      u64* received) {
  // One clock reading before the first call and one after each: the ticks a call spent and the
  // elapsed time of the whole receive both come from them.
  const ktime_t start = ktime_get();
  ktime_t now = start;
  long budget = timeout_ms > 0 ? (long)msecs_to_jiffies((unsigned int)timeout_ms) : 0;
  // Room beyond what is needed takes only what has arrived: the wait is the poll's.
  const s32 flags = max > min && timeout_ms >= 0 ? MSG_DONTWAIT : 0;
  size_t got = 0;
  ssize_t rc;
  for (;;) {
    struct kvec vec = {static_cast<char*>(buf) + got, max - got};
    struct iov_iter iter;
    iov_iter_kvec(&iter, ITER_DEST, &vec, 1, vec.iov_len);
    const ktime_t before = now;
    const ssize_t r = sock->ops->recv_timeout(sock, &iter, flags, timeout_ms);
    now = ktime_get();
    budget -= (long)(ktime_to_ms(now) - ktime_to_ms(before));
    // With MSG_DONTWAIT, -EAGAIN only means that the poll reported input but nothing could be
    // read, so the loop polls again instead of failing.
    if (r > 0 || (r == -EAGAIN && flags)) {
      if (r > 0) {
        if (received) *received += (u64)r;
        got += (size_t)r;
      }
      // Completion is tested before the time budget, so a receive whose last bytes arrive late
      // still succeeds.
      if (got >= min) {
        rc = (ssize_t)got;
        break;
      }
      if (timeout_ms > 0 && budget <= 0) {
        rc = -EAGAIN;
        break;
      }
      continue;
    }
    // Zero bytes is the peer's orderly end of the stream; it becomes an error because min has not
    // been reached.
    rc = r == 0 ? -ECONNABORTED : r;
    if (!sock->is_shutting_down)
      qelt_info("recv_res/expected: %zd/%zd, ret: %zd(%s)", r, (ssize_t)min, rc, sock_errno_to_str(rc));
    break;
  }
  const u32 elapsed = (u32)ktime_ms_delta(now, start);
  if (elapsed > SOCK_SLOW_OP_MS)
    qelt_info("recv data ret/expected: %zd/%zu from: %s, elapsed: %ums, ret: %zd", rc, min, sock->name, elapsed, rc);
  return rc;
}

// Equal bounds leave no spare room, so bytes of a following message are never consumed.
ssize_t sock_recv_exact_timeout_ex(struct qelt_sock* sock, void* buf, size_t len, s32 timeout_ms, u64* received) {
  return sock_recv_at_least_timeout_ex(sock, buf, len, len, timeout_ms, received);
}

// Expects the negative codes used throughout these functions; a positive errno falls to the
// default text. The strings are constants and must not be freed.
const char* sock_errno_to_str(ssize_t err) {
  switch (err) {
    case -EINTR:
      return "Interrupted system call";
    case -EAGAIN:
      return "Try again";
    case -EPIPE:
      return "Broken pipe";
    case -ECOMM:
      return "Communication error on send";
    case -EMSGSIZE:
      return "Message too long";
    case -ENETDOWN:
      return "Network is down";
    case -ENETUNREACH:
      return "Network is unreachable";
    case -ENETRESET:
      return "Network dropped connection because of reset";
    case -ECONNABORTED:
      return "Software caused connection abort";
    case -ECONNRESET:
      return "Connection reset by peer";
    case -ETIMEDOUT:
      return "Connection timed out";
    case -EHOSTUNREACH:
      return "No route to host";
    default:
      return "Unrecognized error code, support next";
  }
}

// In-kernel sockets over host sockets. Every host descriptor is non-blocking; a blocking send,
// receive, connect or accept that would block sleeps in the host's poll over the descriptor
// and the task's event descriptor for its whole remaining time (SO_SNDTIMEO/SO_RCVTIMEO on the
// kernel clock), so the socket's readiness, a wake-up, a fatal signal or a clock advance ends
// the sleep at once. A poll table records the descriptors of the sockets polled with it, and
// the task's sleeps in the table poll them the same way.
#include "kernel/net.h"

#include <fcntl.h>

#include <atomic>

#include "kernel/host/kclock.h"
#include "kernel/host/kfault.h"
#include "kernel/net_host.h"
#include "kernel/poll_internal.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/sched_internal.h"
#include "kernel/time.h"
#include "kernel/uio_internal.h"

struct net init_net;

namespace {

std::atomic<int> g_fail_create_count{0};
std::atomic<int> g_fail_create_err{0};

// A creation the test asked to fail: its error, else 0.
int sock_create_fault() {
  int n = g_fail_create_count.load();
  while (n != 0) {
    if (n < 0) return g_fail_create_err.load();
    if (g_fail_create_count.compare_exchange_weak(n, n - 1)) return g_fail_create_err.load();
  }
  return 0;
}

void sock_wake(struct sock* sk, __poll_t key, int nr_exclusive) {
  rcu_read_lock();
  struct socket_wq* wq = rcu_dereference(sk->sk_wq);
  if (skwq_has_sleeper(wq)) __wake_up(&wq->wait, TASK_NORMAL, nr_exclusive, poll_to_key(key));
  rcu_read_unlock();
}

// Waits until the host descriptor shows one of events, the deadline passes (finite only) or
// the task gets a fatal signal. Returns the events (> 0), 0 at the deadline, or -EINTR.
int sk_wait_host(struct sock* sk, unsigned int events, bool finite, unsigned long deadline) {
  struct task_struct* tsk = current;
  for (;;) {
    if (fatal_signal_pending(tsk)) return -EINTR;
    long left = MAX_SCHEDULE_TIMEOUT;
    if (finite) {
      left = (long)(deadline - jiffies);
      if (left <= 0) return 0;
    }
    kernel_internal::host_wait w = {sk->sk_hostfd, events, 0, nullptr, nullptr};
    set_current_state(TASK_KILLABLE);
    kernel_internal::schedule_timeout_host(&w, 1, left);
    if (w.revents) return (int)w.revents;
  }
}

// The deadline of a blocking call with time limit timeo (MAX_SCHEDULE_TIMEOUT: none), counted
// from the call's first wait, as the stack counts a socket timeout; a call that never waits
// reads no clock for it.
struct call_deadline {
  long timeo;
  bool started = false;
  unsigned long at = 0;
  explicit call_deadline(long t) : timeo(t) {}
};

int sk_wait_host(struct sock* sk, unsigned int events, call_deadline& d) {
  if (d.timeo == MAX_SCHEDULE_TIMEOUT) return sk_wait_host(sk, events, false, 0);
  if (d.timeo <= 0) return fatal_signal_pending(current) ? -EINTR : 0;
  if (!d.started) {
    d.at = jiffies + (unsigned long)d.timeo;
    d.started = true;
  }
  return sk_wait_host(sk, events, true, d.at);
}

bool sk_is_stream(const struct sock* sk) { return sk->sk_type == SOCK_STREAM; }

int addr_len_ok(const struct sock* sk, int addrlen) {
  if (addrlen < (int)sizeof(sa_family_t)) return -EINVAL;
  if (sk->sk_family == AF_INET && addrlen < (int)sizeof(struct sockaddr_in)) return -EINVAL;
  if (sk->sk_family == AF_INET6 && addrlen < 24) return -EINVAL;  // without the scope id
  return 0;
}

void sk_refresh_bufs(struct sock* sk) {
  int v = 0, len = sizeof(v);
  if (kernel_host_net::getsockopt(sk->sk_hostfd, SOL_SOCKET, SO_RCVBUF, &v, &len) == 0) sk->sk_rcvbuf = v;
  len = sizeof(v);
  if (kernel_host_net::getsockopt(sk->sk_hostfd, SOL_SOCKET, SO_SNDBUF, &v, &len) == 0) sk->sk_sndbuf = v;
}

// What the socket knows without asking the host: bytes held back from the host (readable)
// and send space from the last host observation.
__poll_t sk_known_events(struct sock* sk) {
  __poll_t m = 0;
  if (__atomic_load_n(&sk->sk_rx_len, __ATOMIC_ACQUIRE)) m |= EPOLLIN;
  if (__atomic_load_n(&sk->sk_rx_err, __ATOMIC_ACQUIRE)) m |= EPOLLIN | EPOLLERR;
  if (__atomic_load_n(&sk->sk_host_wspace, __ATOMIC_RELAXED)) m |= EPOLLOUT;
  return m;
}

__poll_t sk_note_host_events(struct sock* sk, __poll_t ev) {
  if (ev & EPOLLOUT) __atomic_store_n(&sk->sk_host_wspace, true, __ATOMIC_RELAXED);
  return ev;
}

void sk_note_full(struct sock* sk) { __atomic_store_n(&sk->sk_host_wspace, false, __ATOMIC_RELAXED); }

__poll_t sk_poll_bits(__poll_t mask) {
  if (mask & EPOLLIN) mask |= EPOLLRDNORM;
  if (mask & EPOLLOUT) mask |= EPOLLWRNORM;
  return mask;
}

// --- the bytes held back from the host ----------------------------------------------------------

// Room for a full-sized segment train behind a small request: what loopback and most links hand
// over in one receive.
constexpr unsigned int k_rx_spare = 68u << 10;

// Each thread keeps one spare buffer to receive into; when bytes land in it the socket takes it,
// and a socket that has drained its buffer gives it back, so a request and its reply allocate
// nothing in the steady state.
struct rx_spare {
  char* buf = nullptr;
  ~rx_spare() { kfree(buf); }
};
thread_local rx_spare t_rx_spare;

char* rx_spare_take() {
  char* b = t_rx_spare.buf;
  t_rx_spare.buf = nullptr;
  return b ? b : static_cast<char*>(kmalloc(k_rx_spare, GFP_KERNEL | __GFP_NOWARN));
}

void rx_spare_put(char* b) {
  if (!b) return;
  if (t_rx_spare.buf)
    kfree(b);
  else
    t_rx_spare.buf = b;
}

// Copies up to n held bytes into the iterator, consuming them unless peek; the bytes copied.
// Under sk_rx_lock.
size_t sk_rx_take(struct sock* sk, struct iov_iter* to, size_t n, bool peek) {
  const size_t k = copy_to_iter(sk->sk_rx_buf + sk->sk_rx_head, n < sk->sk_rx_len ? n : sk->sk_rx_len, to);
  if (peek || k == 0) return k;
  sk->sk_rx_head += (unsigned int)k;
  __atomic_store_n(&sk->sk_rx_len, sk->sk_rx_len - (unsigned int)k, __ATOMIC_RELEASE);
  if (sk->sk_rx_len == 0) {
    rx_spare_put(sk->sk_rx_buf);
    sk->sk_rx_buf = nullptr;
    sk->sk_rx_head = 0;
  }
  return k;
}

// A busy poll's probe of a connected stream socket waiting for input (kernel_internal::host_wait):
// one receive that does not wait, into room held back as a receive's own, so a reply found by the
// spin is already taken and the next receive and poll need no host call. The events seen (0: no
// bytes yet), or -1 when another receiver holds the socket (a poll serves).
int sk_probe_rx(void* arg) {
  struct sock* sk = static_cast<struct sock*>(arg);
  if (!spin_trylock(&sk->sk_rx_lock)) return -1;
  int ev = (int)(sk_known_events(sk) & (EPOLLIN | EPOLLERR));
  if (ev == 0) {
    char* spare = rx_spare_take();
    struct iovec piece = {spare, k_rx_spare};
    int oflags = 0;
    const long r = spare ? kernel_host_net::recvmsg(sk->sk_hostfd, nullptr, nullptr, &piece, 1, 0, &oflags) : -EAGAIN;
    if (!spare) {
      ev = -1;
    } else if (r > 0) {
      sk->sk_rx_buf = spare;
      sk->sk_rx_head = 0;
      __atomic_store_n(&sk->sk_rx_len, (unsigned int)r, __ATOMIC_RELEASE);
      spare = nullptr;
      ev = EPOLLIN;
    } else if (r == 0) {
      ev = EPOLLIN | EPOLLRDHUP;  // the end of the stream: every later receive sees it again
    } else if (r != -EAGAIN) {
      __atomic_store_n(&sk->sk_rx_err, (int)r, __ATOMIC_RELEASE);
      ev = EPOLLIN | EPOLLERR;
    }
    rx_spare_put(spare);
  }
  spin_unlock(&sk->sk_rx_lock);
  return ev;
}

// --- protocol operations ----------------------------------------------------------------------

int inet_release(struct socket* sock) {
  (void)sock;
  return 0;
}

int inet_bind(struct socket* sock, struct sockaddr* addr, int addrlen) {
  int err = addr_len_ok(sock->sk, addrlen);
  if (err) return err;
  return kernel_host_net::bind(sock->sk->sk_hostfd, addr, addrlen);
}

int inet_connect(struct socket* sock, struct sockaddr* addr, int addrlen, int flags) {
  struct sock* sk = sock->sk;
  int err = addr_len_ok(sk, addrlen);
  if (err) return err;
  err = kernel_host_net::connect(sk->sk_hostfd, addr, addrlen);
  if (err == 0) {
    sock->state = SS_CONNECTED;
    sk_note_host_events(sk, EPOLLOUT);  // a new connection has its whole send buffer
    return 0;
  }
  if (err != -EINPROGRESS) {
    if (err != -EALREADY) sock->state = err == -EISCONN ? SS_CONNECTED : SS_UNCONNECTED;
    return err;
  }
  sock->state = SS_CONNECTING;
  if (flags & O_NONBLOCK) return -EINPROGRESS;
  const long timeo = sk->sk_sndtimeo;
  call_deadline deadline(timeo);
  const int r = sk_wait_host(sk, EPOLLOUT, deadline);
  if (r < 0) return sock_intr_errno(timeo);
  if (r == 0) return -EINPROGRESS;
  int soerr = 0, len = sizeof(soerr);
  kernel_host_net::getsockopt(sk->sk_hostfd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr) {
    sock->state = SS_UNCONNECTED;
    return -soerr;
  }
  sock->state = SS_CONNECTED;
  sk_note_host_events(sk, (__poll_t)r);
  return 0;
}

int inet_getname(struct socket* sock, struct sockaddr* addr, int peer) {
  int len = sizeof(struct sockaddr_in6);
  int err = peer ? kernel_host_net::getpeername(sock->sk->sk_hostfd, addr, &len)
                 : kernel_host_net::getsockname(sock->sk->sk_hostfd, addr, &len);
  return err ? err : len;
}

__poll_t inet_poll(struct file* file, struct socket* sock, poll_table* wait) {
  struct sock* sk = sock->sk;
  constexpr __poll_t k_asked = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP;
  __poll_t mask = sk_known_events(sk);
  if (wait && wait->_qproc) {
    sock_poll_wait(file, sock, wait);
    if (sk_is_stream(sk)) kernel_internal::poll_note_io_wait(wait);
    // A poll that goes to sleep next asks the host nothing: the sleep polls the descriptor for
    // the rest and ends at once when it is ready (as readiness a moment after this poll would).
    // A connected stream's input may be probed by a receive in the sleep's busy poll (a
    // connect that did not wait leaves the socket "connecting" for good).
    const bool probe = sk_is_stream(sk) && (sock->state == SS_CONNECTED || sock->state == SS_CONNECTING);
    if (kernel_internal::poll_record_host(wait, sk->sk_hostfd, poll_requested_events(wait) & k_asked & ~mask,
                                          probe ? sk_probe_rx : nullptr, sk))
      return sk_poll_bits(mask);
  } else if (__poll_t seen = kernel_internal::poll_take_host_seen(sk->sk_hostfd)) {
    // The task's sleep in its table polled this descriptor a moment ago.
    return sk_poll_bits(sk_note_host_events(sk, seen) | mask);
  }
  const int r = kernel_host_net::poll_one(sk->sk_hostfd, k_asked, 0);
  if (r < 0) return EPOLLERR;
  return sk_poll_bits(sk_note_host_events(sk, (__poll_t)r) | mask);
}

int inet_listen(struct socket* sock, int backlog) {
  if (!sk_is_stream(sock->sk)) return -EOPNOTSUPP;
  return kernel_host_net::listen(sock->sk->sk_hostfd, backlog);
}

int inet_shutdown(struct socket* sock, int how) {
  if (how < SHUT_RD || how > SHUT_RDWR) return -EINVAL;
  const int err = kernel_host_net::shutdown(sock->sk->sk_hostfd, how);
  if (err == 0 && sock->state == SS_CONNECTED) sock->state = SS_DISCONNECTING;
  return err;
}

int inet_setsockopt(struct socket* sock, int level, int optname, sockptr_t optval, unsigned int optlen) {
  if (!optval.kernel) return -EFAULT;
  return kernel_host_net::setsockopt(sock->sk->sk_hostfd, level, optname, optval.kernel, (int)optlen);
}

int inet_getsockopt(struct socket* sock, int level, int optname, char __user* optval, int __user* optlen) {
  if (!optval || !optlen) return -EFAULT;
  return kernel_host_net::getsockopt(sock->sk->sk_hostfd, level, optname, optval, optlen);
}

int inet_sendmsg(struct socket* sock, struct msghdr* msg, size_t size) {
  struct sock* sk = sock->sk;
  const long timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);
  call_deadline deadline(timeo);
  const int flags = (int)(msg->msg_flags & (MSG_OOB | MSG_DONTROUTE | MSG_EOR | MSG_MORE));
  if (size > iov_iter_count(&msg->msg_iter)) size = iov_iter_count(&msg->msg_iter);
  size_t sent = 0;
  for (;;) {
    long r = -EOPNOTSUPP;
    // Bytes held in a pipe go to a stream by splice, uncopied: the pipe's pages are its own and
    // are never written again while the socket still holds a reference to them.
    if (iov_iter_is_pipe(&msg->msg_iter) && sk_is_stream(sk)) {
      r = kernel_internal::iov_pipe_splice_to(&msg->msg_iter, sk->sk_hostfd, size - sent);
      if (r > 0) sk->sk_spliced = true;
    }
    if (r == -EOPNOTSUPP) {
      struct iovec pieces[UIO_FASTIOV * 8];
      const int n = kernel_internal::iov_iter_to_pieces(&msg->msg_iter, pieces, (int)ARRAY_SIZE(pieces), size - sent);
      // Bytes that cannot be had (a pipe that would not give them up) are a bad address.
      if (n == 0 && size > sent) return sent ? (int)sent : -EFAULT;
      // Memory is copied, MSG_SPLICE_PAGES or not: the caller reuses it once its request is
      // over, while a connection it gave up on may still deliver what it queued.
      r = kernel_host_net::sendmsg(sk->sk_hostfd, msg->msg_name, msg->msg_namelen, pieces, n, flags);
    }
    if (r >= 0) {
      iov_iter_advance(&msg->msg_iter, (size_t)r);
      sent += (size_t)r;
      if (!sk_is_stream(sk) || sent >= size) return (int)sent;
      sk_note_full(sk);
      continue;
    }
    if (r == -EAGAIN) sk_note_full(sk);
    if (r != -EAGAIN) return sent ? (int)sent : (int)r;
    if (timeo == 0) return sent ? (int)sent : -EAGAIN;
    const int w = sk_wait_host(sk, EPOLLOUT, deadline);
    if (w < 0) return sent ? (int)sent : sock_intr_errno(timeo);
    if (w == 0) return sent ? (int)sent : -EAGAIN;
    sk_note_host_events(sk, (__poll_t)w);
  }
}

// A stream receive: the bytes held back first, then the host's, with room behind the request
// for what arrived after it, so the next receive and poll need no host call.
int inet_stream_recvmsg(struct sock* sk, struct msghdr* msg, size_t size, int flags) {
  const long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
  call_deadline deadline(timeo);
  const bool peek = flags & MSG_PEEK;
  const bool waitall = (flags & MSG_WAITALL) && !peek;
  const int hflags = flags & (MSG_PEEK | MSG_TRUNC);
  // A peek leaves the iterator where it was, whatever it copied.
  const struct iov_iter start = msg->msg_iter;
  if (msg->msg_name) msg->msg_namelen = 0;
  size_t got = 0;
  int ret;
  bool io_busy = false;
  spin_lock(&sk->sk_rx_lock);
  for (;;) {
    if (sk->sk_rx_len) got += sk_rx_take(sk, &msg->msg_iter, size - got, peek);
    if (got == size) {
      ret = (int)got;
      break;
    }
    if (sk->sk_rx_err) {
      // What a probe took from the host comes after the bytes before it, as the host gives it.
      ret = got ? (int)got : sk->sk_rx_err;
      if (!got && !peek) __atomic_store_n(&sk->sk_rx_err, 0, __ATOMIC_RELEASE);
      break;
    }
    struct iovec pieces[UIO_FASTIOV * 8 + 1];
    int n = kernel_internal::iov_iter_to_pieces(&msg->msg_iter, pieces, (int)ARRAY_SIZE(pieces) - 1, size - got);
    size_t want = 0;
    for (int i = 0; i < n; i++) want += pieces[i].iov_len;
    char* spare = nullptr;
    // A truncating receive throws the bytes away: it gets no room behind the request.
    if (!peek && !(flags & MSG_TRUNC) && sk->sk_rx_len == 0 && (spare = rx_spare_take()) != nullptr)
      pieces[n++] = {spare, k_rx_spare};
    int oflags = 0;
    const long r = kernel_host_net::recvmsg(sk->sk_hostfd, nullptr, nullptr, pieces, n, hflags, &oflags);
    if (r > 0 && (size_t)r > want) {
      sk->sk_rx_buf = spare;
      sk->sk_rx_head = 0;
      __atomic_store_n(&sk->sk_rx_len, (unsigned int)((size_t)r - want), __ATOMIC_RELEASE);
    } else {
      rx_spare_put(spare);
    }
    if (r > 0) {
      const size_t mine = (size_t)r < want ? (size_t)r : want;
      msg->msg_flags |= (unsigned int)oflags;
      iov_iter_advance(&msg->msg_iter, mine);
      got += mine;
      // Took all the host had: one more call takes what arrived while it copied, sparing the
      // caller a poll and a receive of its own for the next piece. A receive that must not wait
      // takes what was there.
      if (!peek && !(flags & MSG_DONTWAIT) && got < size && (size_t)r < want) continue;
      ret = (int)got;
      break;
    }
    if (r == 0 || (r != -EAGAIN && got)) {
      ret = (int)got;
      break;
    }
    if (r != -EAGAIN) {
      ret = (int)r;
      break;
    }
    if (timeo == 0 || (got && !waitall)) {
      ret = got ? (int)got : -EAGAIN;
      break;
    }
    if (!io_busy) {
      task_io_busy_begin();
      io_busy = true;
    }
    spin_unlock(&sk->sk_rx_lock);
    const int w = sk_wait_host(sk, EPOLLIN | EPOLLPRI | EPOLLRDHUP, deadline);
    spin_lock(&sk->sk_rx_lock);
    if (w < 0) {
      ret = got ? (int)got : sock_intr_errno(timeo);
      break;
    }
    if (w == 0) {
      ret = got ? (int)got : -EAGAIN;
      break;
    }
  }
  spin_unlock(&sk->sk_rx_lock);
  if (io_busy) task_io_busy_end();
  if (peek) msg->msg_iter = start;
  return ret;
}

int inet_recvmsg(struct socket* sock, struct msghdr* msg, size_t size, int flags) {
  struct sock* sk = sock->sk;
  if (size > iov_iter_count(&msg->msg_iter)) size = iov_iter_count(&msg->msg_iter);
  msg->msg_flags = 0;
  // Out-of-band bytes are not in the stream's order: they go past what is held back.
  if (sk_is_stream(sk) && !(flags & MSG_OOB)) return inet_stream_recvmsg(sk, msg, size, flags);
  const long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
  call_deadline deadline(timeo);
  const int hflags = flags & (MSG_OOB | MSG_PEEK | MSG_TRUNC);
  for (;;) {
    struct iovec pieces[UIO_FASTIOV * 8];
    const int n = kernel_internal::iov_iter_to_pieces(&msg->msg_iter, pieces, (int)ARRAY_SIZE(pieces), size);
    // As the stack does, the source is written in its family's size whatever msg_namelen says.
    const int family_len =
        sk->sk_family == AF_INET6 ? (int)sizeof(struct sockaddr_in6) : (int)sizeof(struct sockaddr_in);
    int namelen = msg->msg_name ? family_len : 0;
    int oflags = 0;
    const long r = kernel_host_net::recvmsg(sk->sk_hostfd, namelen ? msg->msg_name : nullptr, &namelen, pieces, n,
                                            hflags, &oflags);
    if (r >= 0) {
      if (msg->msg_name) msg->msg_namelen = namelen;
      msg->msg_flags |= (unsigned int)oflags;
      if (!(flags & MSG_PEEK)) iov_iter_advance(&msg->msg_iter, (size_t)r);
      return (int)r;
    }
    if (r != -EAGAIN) return (int)r;
    if (timeo == 0) return -EAGAIN;
    const int w = sk_wait_host(sk, EPOLLIN | EPOLLPRI | EPOLLRDHUP, deadline);
    if (w < 0) return sock_intr_errno(timeo);
    if (w == 0) return -EAGAIN;
  }
}

int inet_accept(struct socket* sock, struct socket* newsock, int flags, bool kern);

const struct proto_ops inet_stream_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_connect,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = inet_poll,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
};
const struct proto_ops inet6_stream_ops = {
    .family = AF_INET6,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_connect,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = inet_poll,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
};
const struct proto_ops inet_dgram_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_connect,
    .getname = inet_getname,
    .poll = inet_poll,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
};
const struct proto_ops inet6_dgram_ops = {
    .family = AF_INET6,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_connect,
    .getname = inet_getname,
    .poll = inet_poll,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = inet_setsockopt,
    .getsockopt = inet_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
};

const struct proto_ops* ops_for(int family, int type) {
  if (type == SOCK_STREAM) return family == AF_INET ? &inet_stream_ops : &inet6_stream_ops;
  return family == AF_INET ? &inet_dgram_ops : &inet6_dgram_ops;
}

// Closes the host descriptor of a socket record's sock and frees it.
void sock_release_sk(struct socket* sock) {
  struct sock* sk = sock->sk;
  if (!sk) return;
  if (sock->ops && sock->ops->release) sock->ops->release(sock);
  if (sk->sk_spliced)
    kernel_host_net::socket_close_dropping_unsent(sk->sk_hostfd);
  else
    kernel_host_net::socket_close(sk->sk_hostfd);
  kfree(sk->sk_rx_buf);
  kfree(sk);
  sock->sk = nullptr;
}

// Sets up a zeroed socket record around a host descriptor that is already open. On failure the
// descriptor is closed and the record holds nothing.
int sock_init_host(struct socket* sock, int fd, int family, int type, int protocol) {
  struct sock* sk = static_cast<struct sock*>(kzalloc(sizeof(*sk), GFP_KERNEL));
  if (!sk) {
    kernel_host_net::socket_close(fd);
    return -ENOMEM;
  }
  init_waitqueue_head(&sock->wq.wait);
  sock->state = SS_UNCONNECTED;
  sock->type = (short)type;
  sock->ops = ops_for(family, type);
  sock->sk = sk;
  sk->sk_family = (unsigned short)family;
  sk->sk_type = (unsigned short)type;
  sk->sk_protocol = protocol;
  sk->sk_allocation = GFP_KERNEL;
  sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
  sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
  rwlock_init(&sk->sk_callback_lock);
  spin_lock_init(&sk->sk_rx_lock);
  // A datagram socket has send space whenever it has a buffer; a stream one once it connects.
  sk->sk_host_wspace = type != SOCK_STREAM;
  sk->sk_wq = &sock->wq;
  sk->sk_socket = sock;
  sk->sk_state_change = sock_def_wakeup;
  sk->sk_data_ready = sock_def_readable;
  sk->sk_write_space = sock_def_write_space;
  sk->sk_error_report = sock_def_error_report;
  sk->sk_hostfd = fd;
  sk_refresh_bufs(sk);
  return 0;
}

int inet_accept(struct socket* sock, struct socket* newsock, int flags, bool kern) {
  (void)kern;
  struct sock* sk = sock->sk;
  const long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
  call_deadline deadline(timeo);
  for (;;) {
    const int fd = kernel_host_net::accept(sk->sk_hostfd, nullptr, nullptr);
    if (fd >= 0) {
      const int err = sock_init_host(newsock, fd, sk->sk_family, sk->sk_type, sk->sk_protocol);
      if (err) return err;
      newsock->state = SS_CONNECTED;
      sk_note_host_events(newsock->sk, EPOLLOUT);
      return 0;
    }
    if (fd != -EAGAIN) return fd;
    if (timeo == 0) return -EAGAIN;
    const int w = sk_wait_host(sk, EPOLLIN, deadline);
    if (w < 0) return sock_intr_errno(timeo);
    if (w == 0) return -EAGAIN;
  }
}

int sock_set_timeout(long* timeo_p, sockptr_t optval, unsigned int optlen) {
  struct __kernel_sock_timeval tv;
  if (optlen < sizeof(tv)) return -EINVAL;
  if (!optval.kernel) return -EFAULT;
  memcpy(&tv, optval.kernel, sizeof(tv));
  if (tv.tv_usec < 0 || tv.tv_usec >= USEC_PER_SEC) return -EDOM;
  if (tv.tv_sec < 0) {
    *timeo_p = 0;
    return 0;
  }
  if (tv.tv_sec == 0 && tv.tv_usec == 0) {
    *timeo_p = MAX_SCHEDULE_TIMEOUT;
    return 0;
  }
  if (tv.tv_sec < (MAX_SCHEDULE_TIMEOUT / HZ - 1))
    *timeo_p = (long)(tv.tv_sec * HZ + DIV_ROUND_UP((unsigned long)tv.tv_usec, (unsigned long)(USEC_PER_SEC / HZ)));
  else
    *timeo_p = MAX_SCHEDULE_TIMEOUT;
  return 0;
}

int sock_get_timeout(long timeo, void* optval, int* optlen) {
  struct __kernel_sock_timeval tv = {0, 0};
  if (timeo != MAX_SCHEDULE_TIMEOUT) {
    tv.tv_sec = timeo / HZ;
    tv.tv_usec = (timeo % HZ) * (USEC_PER_SEC / HZ);
  }
  if (*optlen < (int)sizeof(tv)) return -EINVAL;
  memcpy(optval, &tv, sizeof(tv));
  *optlen = sizeof(tv);
  return 0;
}

}  // namespace

void sock_def_wakeup(struct sock* sk) { sock_wake(sk, 0, 0); }
void sock_def_readable(struct sock* sk) { sock_wake(sk, EPOLLIN | EPOLLPRI | EPOLLRDNORM | EPOLLRDBAND, 1); }
void sock_def_write_space(struct sock* sk) { sock_wake(sk, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND, 1); }
void sock_def_error_report(struct sock* sk) { sock_wake(sk, EPOLLERR, 1); }

int sock_create_kern(struct net* net, int family, int type, int protocol, struct socket** res) {
  (void)net;
  *res = nullptr;
  if (family != AF_INET && family != AF_INET6) return -EAFNOSUPPORT;
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return -ESOCKTNOSUPPORT;
  if (protocol != 0 && protocol != (type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP)) return -EPROTONOSUPPORT;
  const int fault = sock_create_fault();
  if (fault) return fault;
  const int fd = kernel_host_net::socket_open(family, type, protocol);
  if (fd < 0) return fd;
  struct socket* sock = static_cast<struct socket*>(kzalloc(sizeof(*sock), GFP_KERNEL));
  if (!sock) {
    kernel_host_net::socket_close(fd);
    return -ENOMEM;
  }
  const int err = sock_init_host(sock, fd, family, type, protocol);
  if (err) {
    kfree(sock);
    return err;
  }
  *res = sock;
  return 0;
}

void sock_release(struct socket* sock) {
  if (!sock) return;
  sock_release_sk(sock);
  kfree(sock);
}

void kfault_fail_sock_create(int err, int count) {
  g_fail_create_err.store(err);
  g_fail_create_count.store(count);
}

void kfault_clear_net() { g_fail_create_count.store(0); }

int kernel_bind(struct socket* sock, struct sockaddr* addr, int addrlen) {
  return sock->ops->bind(sock, addr, addrlen);
}

int kernel_listen(struct socket* sock, int backlog) { return sock->ops->listen(sock, backlog); }

int kernel_accept(struct socket* sock, struct socket** newsock, int flags) {
  if (!sock->ops->accept) return -EOPNOTSUPP;
  struct socket* ns = static_cast<struct socket*>(kzalloc(sizeof(*ns), GFP_KERNEL));
  if (!ns) return -ENOMEM;
  const int err = sock->ops->accept(sock, ns, flags, true);
  if (err) {
    kfree(ns);
    *newsock = nullptr;
    return err;
  }
  *newsock = ns;
  return 0;
}

int kernel_connect(struct socket* sock, struct sockaddr* addr, int addrlen, int flags) {
  return sock->ops->connect(sock, addr, addrlen, flags);
}

int kernel_getsockname(struct socket* sock, struct sockaddr* addr) { return sock->ops->getname(sock, addr, 0); }

int kernel_getpeername(struct socket* sock, struct sockaddr* addr) { return sock->ops->getname(sock, addr, 1); }

int kernel_sock_shutdown(struct socket* sock, enum sock_shutdown_cmd how) { return sock->ops->shutdown(sock, how); }

int sock_sendmsg(struct socket* sock, struct msghdr* msg) {
  return sock->ops->sendmsg(sock, msg, iov_iter_count(&msg->msg_iter));
}

int sock_recvmsg(struct socket* sock, struct msghdr* msg, int flags) {
  return sock->ops->recvmsg(sock, msg, iov_iter_count(&msg->msg_iter), flags);
}

int kernel_sendmsg(struct socket* sock, struct msghdr* msg, struct kvec* vec, size_t num, size_t len) {
  iov_iter_kvec(&msg->msg_iter, ITER_SOURCE, vec, num, len);
  return sock_sendmsg(sock, msg);
}

int kernel_recvmsg(struct socket* sock, struct msghdr* msg, struct kvec* vec, size_t num, size_t len, int flags) {
  iov_iter_kvec(&msg->msg_iter, ITER_DEST, vec, num, len);
  return sock_recvmsg(sock, msg, flags);
}

int sock_setsockopt(struct socket* sock, int level, int op, sockptr_t optval, unsigned int optlen) {
  if (level != SOL_SOCKET) return sock->ops->setsockopt(sock, level, op, optval, optlen);
  struct sock* sk = sock->sk;
  switch (op) {
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
      return sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen);
    case SO_SNDTIMEO_OLD:
    case SO_SNDTIMEO_NEW:
      return sock_set_timeout(&sk->sk_sndtimeo, optval, optlen);
    default:
      break;
  }
  if (!optval.kernel) return -EFAULT;
  const int err = kernel_host_net::setsockopt(sk->sk_hostfd, level, op, optval.kernel, (int)optlen);
  if (err == 0 && (op == SO_RCVBUF || op == SO_SNDBUF)) sk_refresh_bufs(sk);
  return err;
}

int sock_getsockopt(struct socket* sock, int level, int op, char __user* optval, int __user* optlen) {
  if (level != SOL_SOCKET) return sock->ops->getsockopt(sock, level, op, optval, optlen);
  if (!optval || !optlen) return -EFAULT;
  switch (op) {
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
      return sock_get_timeout(sock->sk->sk_rcvtimeo, optval, optlen);
    case SO_SNDTIMEO_OLD:
    case SO_SNDTIMEO_NEW:
      return sock_get_timeout(sock->sk->sk_sndtimeo, optval, optlen);
    default:
      return kernel_host_net::getsockopt(sock->sk->sk_hostfd, level, op, optval, optlen);
  }
}

int kernel_getsockopt(struct socket* sock, int level, int op, void* optval, int* optlen) {
  return sock_getsockopt(sock, level, op, static_cast<char*>(optval), optlen);
}

// In-kernel sockets over host sockets. Every host descriptor is non-blocking; blocking sends,
// receives, connects and accepts are loops of short real-time polls that watch the kernel
// clock's deadline (SO_SNDTIMEO/SO_RCVTIMEO) and the calling task's fatal signal. A watcher
// thread calls the sock's callbacks on readiness changes, which is what wakes poll tables.
#include "kernel/net.h"

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "kernel/host/kclock.h"
#include "kernel/host/kfault.h"
#include "kernel/net_host.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/time.h"

struct net init_net;

namespace {

// How long one real-time poll of a blocking call lasts before the deadline and the task's
// fatal signal are checked again.
constexpr int k_poll_slice_ms = 10;

// Watched socks by id, so that an event that raced with sock_release finds nothing. Never
// destroyed: the watcher thread may still run while the process exits.
std::mutex& g_watch_mu = *new std::mutex;
std::unordered_map<u64, struct sock*>& g_watched = *new std::unordered_map<u64, struct sock*>;
u64 g_next_watch_id = 1;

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

void watch_dispatch(u64 id, unsigned int events) {
  std::lock_guard<std::mutex> g(g_watch_mu);
  auto it = g_watched.find(id);
  if (it == g_watched.end()) return;
  struct sock* sk = it->second;
  void (*state_change)(struct sock*);
  void (*data_ready)(struct sock*);
  void (*write_space)(struct sock*);
  void (*error_report)(struct sock*);
  read_lock(&sk->sk_callback_lock);
  state_change = sk->sk_state_change;
  data_ready = sk->sk_data_ready;
  write_space = sk->sk_write_space;
  error_report = sk->sk_error_report;
  read_unlock(&sk->sk_callback_lock);
  if (events & EPOLLERR) error_report(sk);
  if (events & (EPOLLHUP | EPOLLRDHUP)) state_change(sk);
  if (events & (EPOLLIN | EPOLLPRI)) data_ready(sk);
  if (events & EPOLLOUT) write_space(sk);
}

void sock_wake(struct sock* sk, __poll_t key, int nr_exclusive) {
  rcu_read_lock();
  struct socket_wq* wq = rcu_dereference(sk->sk_wq);
  if (skwq_has_sleeper(wq)) __wake_up(&wq->wait, TASK_NORMAL, nr_exclusive, poll_to_key(key));
  rcu_read_unlock();
}

// Waits until the host descriptor shows one of events, the deadline passes or the task gets a
// fatal signal. Returns the events (> 0), 0 at the deadline, or -EINTR for the signal.
int sk_wait_host(struct sock* sk, unsigned int events, long timeo) {
  const bool finite = timeo != MAX_SCHEDULE_TIMEOUT;
  const unsigned long deadline = jiffies + (finite ? (unsigned long)timeo : 0);
  struct task_struct* tsk = current;
  for (;;) {
    if (fatal_signal_pending(tsk)) return -EINTR;
    int slice = k_poll_slice_ms;
    if (finite) {
      const long left = (long)(deadline - jiffies);
      if (left <= 0) return 0;
      if (!kclock_is_virtual() && left < slice) slice = (int)left;
    }
    const int r = kernel_host_net::poll_one(sk->sk_hostfd, events, slice);
    if (r != 0) return r;
  }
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
    return 0;
  }
  if (err != -EINPROGRESS) {
    if (err != -EALREADY) sock->state = err == -EISCONN ? SS_CONNECTED : SS_UNCONNECTED;
    return err;
  }
  sock->state = SS_CONNECTING;
  if (flags & O_NONBLOCK) return -EINPROGRESS;
  const long timeo = sk->sk_sndtimeo;
  const int r = sk_wait_host(sk, EPOLLOUT, timeo);
  if (r < 0) return sock_intr_errno(timeo);
  if (r == 0) return -EINPROGRESS;
  int soerr = 0, len = sizeof(soerr);
  kernel_host_net::getsockopt(sk->sk_hostfd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr) {
    sock->state = SS_UNCONNECTED;
    return -soerr;
  }
  sock->state = SS_CONNECTED;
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
  sock_poll_wait(file, sock, wait);
  if (wait && wait->_qproc && sk_is_stream(sk)) kernel_internal::poll_note_io_wait(wait);
  const int r = kernel_host_net::poll_one(sk->sk_hostfd, EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP, 0);
  if (r < 0) return EPOLLERR;
  __poll_t mask = (__poll_t)r;
  if (mask & EPOLLIN) mask |= EPOLLRDNORM;
  if (mask & EPOLLOUT) mask |= EPOLLWRNORM;
  return mask;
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
  const int flags = (int)(msg->msg_flags & (MSG_OOB | MSG_DONTROUTE | MSG_EOR | MSG_MORE));
  if (size > iov_iter_count(&msg->msg_iter)) size = iov_iter_count(&msg->msg_iter);
  size_t sent = 0;
  for (;;) {
    struct iovec pieces[UIO_FASTIOV * 8];
    const int n = kernel_internal::iov_iter_to_pieces(&msg->msg_iter, pieces, (int)ARRAY_SIZE(pieces), size - sent);
    const long r = kernel_host_net::sendmsg(sk->sk_hostfd, msg->msg_name, msg->msg_namelen, pieces, n, flags);
    if (r >= 0) {
      iov_iter_advance(&msg->msg_iter, (size_t)r);
      sent += (size_t)r;
      if (!sk_is_stream(sk) || sent >= size) return (int)sent;
      continue;
    }
    if (r != -EAGAIN) return sent ? (int)sent : (int)r;
    if (timeo == 0) return sent ? (int)sent : -EAGAIN;
    const int w = sk_wait_host(sk, EPOLLOUT, timeo);
    if (w < 0) return sent ? (int)sent : sock_intr_errno(timeo);
    if (w == 0) return sent ? (int)sent : -EAGAIN;
  }
}

int inet_recvmsg(struct socket* sock, struct msghdr* msg, size_t size, int flags) {
  struct sock* sk = sock->sk;
  const long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
  const bool stream = sk_is_stream(sk);
  const bool waitall = stream && (flags & MSG_WAITALL) && !(flags & MSG_PEEK);
  const int hflags = flags & (MSG_OOB | MSG_PEEK | MSG_TRUNC);
  if (size > iov_iter_count(&msg->msg_iter)) size = iov_iter_count(&msg->msg_iter);
  size_t got = 0;
  int ret;
  bool io_busy = false;
  msg->msg_flags = 0;
  for (;;) {
    struct iovec pieces[UIO_FASTIOV * 8];
    const int n = kernel_internal::iov_iter_to_pieces(&msg->msg_iter, pieces, (int)ARRAY_SIZE(pieces), size - got);
    // As the stack does, the source is written in its family's size whatever msg_namelen says.
    const int family_len =
        sk->sk_family == AF_INET6 ? (int)sizeof(struct sockaddr_in6) : (int)sizeof(struct sockaddr_in);
    int namelen = (got == 0 && msg->msg_name) ? family_len : 0;
    int oflags = 0;
    const long r = kernel_host_net::recvmsg(sk->sk_hostfd, namelen ? msg->msg_name : nullptr, &namelen, pieces, n,
                                            hflags, &oflags);
    if (r > 0) {
      if (got == 0 && msg->msg_name) msg->msg_namelen = namelen;
      msg->msg_flags |= (unsigned int)oflags;
      if (!(flags & MSG_PEEK)) iov_iter_advance(&msg->msg_iter, (size_t)r);
      got += (size_t)r;
      if (waitall && got < size) continue;
      ret = (int)got;
      break;
    }
    if (r == 0) {
      if (got == 0 && msg->msg_name) msg->msg_namelen = namelen;
      ret = (int)got;
      break;
    }
    if (r != -EAGAIN) {
      ret = got ? (int)got : (int)r;
      break;
    }
    if (timeo == 0) {
      ret = got ? (int)got : -EAGAIN;
      break;
    }
    if (stream && !io_busy) {
      task_io_busy_begin();
      io_busy = true;
    }
    const int w = sk_wait_host(sk, EPOLLIN | EPOLLPRI | EPOLLRDHUP, timeo);
    if (w < 0) {
      ret = got ? (int)got : sock_intr_errno(timeo);
      break;
    }
    if (w == 0) {
      ret = got ? (int)got : -EAGAIN;
      break;
    }
  }
  if (io_busy) task_io_busy_end();
  return ret;
}

int inet_accept(struct socket* sock, struct socket* newsock, int flags, bool kern);

const struct proto_ops inet_stream_ops = {
    AF_INET,   nullptr,     inet_release,  inet_bind,       inet_connect,    inet_accept,  inet_getname,
    inet_poll, inet_listen, inet_shutdown, inet_setsockopt, inet_getsockopt, inet_sendmsg, inet_recvmsg,
};
const struct proto_ops inet6_stream_ops = {
    AF_INET6,  nullptr,     inet_release,  inet_bind,       inet_connect,    inet_accept,  inet_getname,
    inet_poll, inet_listen, inet_shutdown, inet_setsockopt, inet_getsockopt, inet_sendmsg, inet_recvmsg,
};
const struct proto_ops inet_dgram_ops = {
    AF_INET,   nullptr,     inet_release,  inet_bind,       inet_connect,    nullptr,      inet_getname,
    inet_poll, inet_listen, inet_shutdown, inet_setsockopt, inet_getsockopt, inet_sendmsg, inet_recvmsg,
};
const struct proto_ops inet6_dgram_ops = {
    AF_INET6,  nullptr,     inet_release,  inet_bind,       inet_connect,    nullptr,      inet_getname,
    inet_poll, inet_listen, inet_shutdown, inet_setsockopt, inet_getsockopt, inet_sendmsg, inet_recvmsg,
};

const struct proto_ops* ops_for(int family, int type) {
  if (type == SOCK_STREAM) return family == AF_INET ? &inet_stream_ops : &inet6_stream_ops;
  return family == AF_INET ? &inet_dgram_ops : &inet6_dgram_ops;
}

// Takes the sock of a socket record out of the watcher, closes its host descriptor and frees it.
void sock_release_sk(struct socket* sock) {
  struct sock* sk = sock->sk;
  if (!sk) return;
  if (sock->ops && sock->ops->release) sock->ops->release(sock);
  kernel_host_net::watch_del(sk->sk_hostfd);
  {
    // After this no event of the watcher reaches the sock.
    std::lock_guard<std::mutex> g(g_watch_mu);
    g_watched.erase(sk->sk_watch_id);
  }
  kernel_host_net::socket_close(sk->sk_hostfd);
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
  sk->sk_wq = &sock->wq;
  sk->sk_socket = sock;
  sk->sk_state_change = sock_def_wakeup;
  sk->sk_data_ready = sock_def_readable;
  sk->sk_write_space = sock_def_write_space;
  sk->sk_error_report = sock_def_error_report;
  sk->sk_hostfd = fd;
  sk_refresh_bufs(sk);
  {
    std::lock_guard<std::mutex> g(g_watch_mu);
    sk->sk_watch_id = g_next_watch_id++;
    g_watched[sk->sk_watch_id] = sk;
  }
  kernel_host_net::watch_set_dispatch(watch_dispatch);
  const int err = kernel_host_net::watch_add(fd, sk->sk_watch_id);
  if (err) {
    sock_release_sk(sock);
    return err;
  }
  return 0;
}

int inet_accept(struct socket* sock, struct socket* newsock, int flags, bool kern) {
  (void)kern;
  struct sock* sk = sock->sk;
  const long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
  for (;;) {
    const int fd = kernel_host_net::accept(sk->sk_hostfd, nullptr, nullptr);
    if (fd >= 0) {
      const int err = sock_init_host(newsock, fd, sk->sk_family, sk->sk_type, sk->sk_protocol);
      if (err) return err;
      newsock->state = SS_CONNECTED;
      return 0;
    }
    if (fd != -EAGAIN) return fd;
    if (timeo == 0) return -EAGAIN;
    const int w = sk_wait_host(sk, EPOLLIN, timeo);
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

// --- poll tables --------------------------------------------------------------------------

#define POLL_TABLE_PAGE_ENTRIES 32
struct poll_table_page {
  struct poll_table_page* next;
  int used;
  struct poll_table_entry entries[POLL_TABLE_PAGE_ENTRIES];
};

static int pollwake(struct wait_queue_entry* wait, unsigned mode, int sync, void* key) {
  (void)sync;
  struct poll_table_entry* entry = container_of(wait, struct poll_table_entry, wait);
  if (key && !(key_to_poll(key) & entry->key)) return 0;
  struct poll_wqueues* pwq = entry->owner;
  __atomic_store_n(&pwq->triggered, 1, __ATOMIC_SEQ_CST);
  return wake_up_state(pwq->polling_task, mode);
}

static struct poll_table_entry* poll_get_entry(struct poll_wqueues* p) {
  if (p->inline_index < N_INLINE_POLL_ENTRIES) return &p->inline_entries[p->inline_index++];
  struct poll_table_page* page = p->table;
  if (!page || page->used == POLL_TABLE_PAGE_ENTRIES) {
    auto* fresh = static_cast<struct poll_table_page*>(kzalloc(sizeof(struct poll_table_page), GFP_KERNEL));
    if (!fresh) {
      p->error = -ENOMEM;
      return nullptr;
    }
    fresh->next = page;
    p->table = fresh;
    page = fresh;
  }
  return &page->entries[page->used++];
}

static void __pollwait(struct file* filp, wait_queue_head_t* wait_address, poll_table* pt) {
  struct poll_wqueues* pwq = container_of(pt, struct poll_wqueues, pt);
  struct poll_table_entry* entry = poll_get_entry(pwq);
  if (!entry) return;
  entry->filp = filp;
  entry->wait_address = wait_address;
  entry->key = pt->_key;
  entry->owner = pwq;
  entry->wait.flags = 0;
  entry->wait.private_ = pwq->polling_task;
  entry->wait.func = pollwake;
  INIT_LIST_HEAD(&entry->wait.entry);
  add_wait_queue(wait_address, &entry->wait);
}

void poll_initwait(struct poll_wqueues* pwq) {
  init_poll_funcptr(&pwq->pt, __pollwait);
  pwq->table = nullptr;
  pwq->polling_task = current;
  pwq->triggered = 0;
  pwq->error = 0;
  pwq->inline_index = 0;
  pwq->io_waits = 0;
}

void poll_freewait(struct poll_wqueues* pwq) {
  for (int i = 0; i < pwq->inline_index; i++)
    remove_wait_queue(pwq->inline_entries[i].wait_address, &pwq->inline_entries[i].wait);
  struct poll_table_page* page = pwq->table;
  while (page) {
    for (int i = 0; i < page->used; i++) remove_wait_queue(page->entries[i].wait_address, &page->entries[i].wait);
    struct poll_table_page* next = page->next;
    kfree(page);
    page = next;
  }
  pwq->table = nullptr;
  pwq->inline_index = 0;
  if (pwq->io_waits) {
    pwq->io_waits = 0;
    task_io_busy_end();
  }
}

namespace kernel_internal {
void poll_note_io_wait(poll_table* p) {
  if (!p || p->_qproc != __pollwait) return;
  struct poll_wqueues* pwq = container_of(p, struct poll_wqueues, pt);
  if (pwq->polling_task != current) return;
  if (pwq->io_waits++ == 0) task_io_busy_begin();
}
}  // namespace kernel_internal

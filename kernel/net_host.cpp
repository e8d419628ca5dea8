// The host side of kernel sockets: non-blocking descriptors and thin calls on them.
#include "kernel/net_host.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kernel_host_net {

// Wraps the host's socket calls so the kernel side deals in plain descriptors, lengths and
// negative errnos. Descriptors from socket_open and accept start out non-blocking, and sends and
// receives also pass MSG_DONTWAIT, so waiting is left to poll_one and its timeout. Nothing is kept
// between calls: the caller owns the descriptor and ends it with one of the two close functions.
// Kernel flags and poll bits reach the host untranslated, which the assertions here make sure is
// valid.
static_assert(EPOLLIN == 0x1 && EPOLLOUT == 0x4 && EPOLLERR == 0x8 && EPOLLHUP == 0x10 && EPOLLRDHUP == 0x2000,
              "poll bits agree with the kernel's");
static_assert(MSG_DONTWAIT == 0x40 && MSG_NOSIGNAL == 0x4000 && MSG_WAITALL == 0x100, "message flags agree");

int socket_open(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  return fd < 0 ? -errno : fd;
}

void socket_close(int fd) { ::close(fd); }

// SIOCOUTQ must be read before the close, while the descriptor still exists. If the query fails or
// reports 0 bytes, this is an ordinary close.
void socket_close_dropping_unsent(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) {
    // Linger on with a time of zero turns the close of a TCP connection into a reset that discards
    // the send queue, instead of delivering it in the background.
    struct linger l = {1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  ::close(fd);
}

int bind(int fd, const void* addr, int len) {
  return ::bind(fd, static_cast<const struct sockaddr*>(addr), (socklen_t)len) < 0 ? -errno : 0;
}

int listen(int fd, int backlog) { return ::listen(fd, backlog) < 0 ? -errno : 0; }

// The flags are passed again because on Linux an accepted socket does not inherit O_NONBLOCK from
// its listener. When addr is null the host gets no length pointer either, and *len keeps its
// value.
int accept(int fd, void* addr, int* len) {
  socklen_t l = len ? (socklen_t)*len : 0;
  int nfd = ::accept4(fd, static_cast<struct sockaddr*>(addr), addr ? &l : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (nfd < 0) return -errno;
  if (len) *len = (int)l;
  return nfd;
}

// On these non-blocking descriptors a TCP connect normally returns -EINPROGRESS, which means
// started, not failed.
int connect(int fd, const void* addr, int len) {
  return ::connect(fd, static_cast<const struct sockaddr*>(addr), (socklen_t)len) < 0 ? -errno : 0;
}

// A buffer that is too small is no error: the host cuts the address and reports its full length,
// so *len can come back larger than the room given.
int getsockname(int fd, void* addr, int* len) {
  socklen_t l = (socklen_t)*len;
  if (::getsockname(fd, static_cast<struct sockaddr*>(addr), &l) < 0) return -errno;
  *len = (int)l;
  return 0;
}

int getpeername(int fd, void* addr, int* len) {
  socklen_t l = (socklen_t)*len;
  if (::getpeername(fd, static_cast<struct sockaddr*>(addr), &l) < 0) return -errno;
  *len = (int)l;
  return 0;
}

int shutdown(int fd, int how) { return ::shutdown(fd, how) < 0 ? -errno : 0; }

int setsockopt(int fd, int level, int name, const void* val, int len) {
  return ::setsockopt(fd, level, name, val, (socklen_t)len) < 0 ? -errno : 0;
}

int getsockopt(int fd, int level, int name, void* val, int* len) {
  socklen_t l = (socklen_t)*len;
  if (::getsockopt(fd, level, name, val, &l) < 0) return -errno;
  *len = (int)l;
  return 0;
}

long sendmsg(int fd, const void* name, int namelen, const struct iovec* iov, int niov, int flags) {
  // One piece to the connected peer: the plain send spares the host copying in a message header
  // and a vector.
  if (!name && niov == 1) {
    const ssize_t r = ::send(fd, iov->iov_base, iov->iov_len, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    return r < 0 ? -errno : (long)r;
  }
  struct msghdr m = {};
  m.msg_name = const_cast<void*>(name);
  m.msg_namelen = name ? (socklen_t)namelen : 0;
  m.msg_iov = const_cast<struct iovec*>(iov);
  m.msg_iovlen = (size_t)niov;
  ssize_t r = ::sendmsg(fd, &m, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
  return r < 0 ? -errno : (long)r;
}

// A result of 0 is the end of a stream or an empty datagram. *namelen and *out_flags are written
// only on success, so after an error they still hold the caller's values.
long recvmsg(int fd, void* name, int* namelen, const struct iovec* iov, int niov, int flags, int* out_flags) {
  struct msghdr m = {};
  m.msg_name = name;
  m.msg_namelen = (name && namelen) ? (socklen_t)*namelen : 0;
  m.msg_iov = const_cast<struct iovec*>(iov);
  m.msg_iovlen = (size_t)niov;
  ssize_t r = ::recvmsg(fd, &m, flags | MSG_DONTWAIT);
  if (r < 0) return -errno;
  if (namelen) *namelen = name ? (int)m.msg_namelen : 0;
  if (out_flags) *out_flags = m.msg_flags;
  return (long)r;
}

int poll_one(int fd, unsigned int events, int timeout_ms) {
  struct pollfd p = {fd, (short)events, 0};
  int r = ::poll(&p, 1, timeout_ms);
  // An interrupted wait looks like a timeout, so a caller getting 0 must check its own deadline
  // and signals before polling again.
  if (r < 0) return errno == EINTR ? 0 : -errno;
  // Going through unsigned short keeps a set top bit from being sign-extended into something that
  // reads as an errno; EPOLLIN with EPOLLRDHUP gives 0x2001. Error and hang-up bits can appear
  // without being asked for.
  return r == 0 ? 0 : (int)(unsigned short)p.revents;
}

}  // namespace kernel_host_net

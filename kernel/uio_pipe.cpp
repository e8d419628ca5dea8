// The host side of pipe iterators: bytes a write was handed in a host pipe go on to a socket by
// tee and splice, so neither this process nor the host copies them; a consumer that wants them
// as memory has them read out once.
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "kernel/uio.h"
#include "kernel/uio_internal.h"

namespace {

// Room for a whole request: the pipes that hand writes over hold up to 1 MiB and a header.
constexpr int k_scratch_size = 2 << 20;

// A pipe of this thread that holds the bytes of one send while they go out, and /dev/null for
// the bytes in front of the iterator's position and those the socket did not take.
struct scratch_pipe {
  int rd = -1, wr = -1, null_fd = -1;
  size_t cap = 0;
  bool tried = false;
  ~scratch_pipe() { close_all(); }
  void close_all() {
    for (int* fd : {&rd, &wr, &null_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    cap = 0;
  }
  bool ok() {
    if (rd >= 0) return true;
    if (tried) return false;
    tried = true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    rd = fds[0];
    wr = fds[1];
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Beyond the host's pipe-max-size (1 MiB by default) only with CAP_SYS_RESOURCE.
    int got = fcntl(wr, F_SETPIPE_SZ, k_scratch_size);
    if (got < 0) got = fcntl(wr, F_SETPIPE_SZ, k_scratch_size / 2);
    if (got < 0) got = fcntl(wr, F_GETPIPE_SZ);
    if (null_fd < 0 || got <= 0) {
      close_all();
      return false;
    }
    cap = (size_t)got;
    return true;
  }
};

scratch_pipe& scratch() {
  thread_local scratch_pipe s;
  return s;
}

// Drops n bytes from the head of the pipe rd into /dev/null (the page references go, nothing is
// copied); false when they would not go.
bool drop(int rd, int null_fd, size_t n) {
  while (n) {
    const ssize_t k = splice(rd, nullptr, null_fd, nullptr, n, SPLICE_F_NONBLOCK);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    n -= (size_t)k;
  }
  return true;
}

// Splices the in bytes the scratch pipe holds into fd: the count taken, or -errno. What fd did
// not take leaves the scratch pipe, which must be empty for the next send.
long send_held(scratch_pipe& s, size_t in, int fd) {
  ssize_t n;
  do {
    n = splice(s.rd, nullptr, fd, nullptr, in, SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
  if (n > 0) in -= (size_t)n;
  if (in && !drop(s.rd, s.null_fd, in)) s.close_all();
  if (n < 0) return err == EWOULDBLOCK ? -EAGAIN : -err;
  return (long)n;
}

// Waits (briefly: the bytes are already there when all is well) for the pipe fd to be ready for events; false when it
// is not.
bool wait_fd(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, 200);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

namespace kernel_internal {

bool iov_pipe_to_mem(struct iov_pipe* p) {
  if (p->in_mem) return true;
  if (p->failed || !p->mem || p->held != p->len) return false;
  size_t got = 0;
  while (got < p->len) {
    const ssize_t k = ::read(p->fd, p->mem + got, p->len - got);
    if (k > 0) {
      got += (size_t)k;
      p->held -= (size_t)k;
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN && wait_fd(p->fd, POLLIN)) continue;
    p->failed = true;
    return false;
  }
  p->in_mem = true;
  return true;
}

long iov_pipe_splice_to(const struct iov_iter* i, int fd, size_t max) {
  struct iov_pipe* p = i->pipe;
  size_t want = i->count < max ? i->count : max;
  if (!want) return 0;
  if (p->in_mem || p->failed || p->held != p->len) return -EOPNOTSUPP;
  scratch_pipe& s = scratch();
  if (!s.ok()) return -EOPNOTSUPP;
  const size_t off = i->iov_offset;
  if (off >= s.cap) return -EOPNOTSUPP;
  if (off + want > s.cap) want = s.cap - off;
  // tee takes from the head only: the bytes in front of the position come along and are dropped.
  ssize_t t;
  do {
    t = tee(p->fd, s.wr, off + want, SPLICE_F_NONBLOCK);
  } while (t < 0 && errno == EINTR);
  if (t <= (ssize_t)off) {
    if (t > 0 && !drop(s.rd, s.null_fd, (size_t)t)) s.close_all();
    return -EOPNOTSUPP;
  }
  if (off && !drop(s.rd, s.null_fd, off)) {
    s.close_all();
    return -EOPNOTSUPP;
  }
  return send_held(s, (size_t)t - off, fd);
}

}  // namespace kernel_internal

void iov_pipe_finish(struct iov_pipe* p) {
  scratch_pipe& s = scratch();
  while (p->held && s.ok()) {
    const ssize_t k = splice(p->fd, nullptr, s.null_fd, nullptr, p->held, SPLICE_F_NONBLOCK);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    p->held -= (size_t)k;
  }
  char trash[4096];
  while (p->held) {
    const ssize_t k = ::read(p->fd, trash, p->held < sizeof(trash) ? p->held : sizeof(trash));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN && wait_fd(p->fd, POLLIN)) continue;
    if (k <= 0) break;
    p->held -= (size_t)k;
  }
}

// The host side of kernel sockets: thin calls on the host's non-blocking socket descriptors,
// each returning a negative errno on failure. Used by kernel/net.cpp only; addresses and poll
// bits have the same layout and values on both sides.
#pragma once

#include <cstddef>

#include "kernel/types.h"
#include "kernel/uio.h"

namespace kernel_host_net {

int socket_open(int family, int type, int protocol);  // non-blocking, close-on-exec
void socket_close(int fd);
// Closes fd with a reset when it still holds unsent or unacknowledged bytes (they are dropped).
void socket_close_dropping_unsent(int fd);
int bind(int fd, const void* addr, int len);
int listen(int fd, int backlog);
// *len in: room, out: address length.
int accept(int fd, void* addr, int* len);
int connect(int fd, const void* addr, int len);
int getsockname(int fd, void* addr, int* len);
int getpeername(int fd, void* addr, int* len);
int shutdown(int fd, int how);
int setsockopt(int fd, int level, int name, const void* val, int len);
int getsockopt(int fd, int level, int name, void* val, int* len);
// Never blocks, never raises SIGPIPE.
long sendmsg(int fd, const void* name, int namelen, const struct iovec* iov, int niov, int flags);
// *namelen in: room (0 for none), out: source address length; *out_flags: MSG_TRUNC and the like.
long recvmsg(int fd, void* name, int* namelen, const struct iovec* iov, int niov, int flags, int* out_flags);
// Poll one descriptor for up to timeout_ms real milliseconds; the returned bits, 0, or -errno.
int poll_one(int fd, unsigned int events, int timeout_ms);

}  // namespace kernel_host_net

// The kernel task of a FUSE request thread: its credentials come from the request, so that the
// module sees the caller as the kernel would show it (fsuid, fsgid, groups, umask).
//
// Which kernel headers may share a translation unit with libc's and libfuse's: every header of
// kernel/ and kernel/host/ may meet <fuse.h>, <fuse_lowlevel.h>, <fcntl.h>, <sys/stat.h>,
// <unistd.h>, <signal.h> and <sys/uio.h>, in either order. The socket side may not:
// kernel/socket.h, kernel/net.h, kernel/netdevice.h and kernel/poll.h give the kernel's AF_*,
// sockaddr and (E)POLL* names, which clash with <sys/socket.h>, <netinet/in.h>, <arpa/inet.h>,
// <poll.h> and <sys/epoll.h>; host sockets stay in translation units without them.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse.h>

// Sets the calling thread's task from the current FUSE request; returns the caller's uid.
uid_t qelt_host_task_from_request();

// The module's /proc tree served as a FUSE file system: directories list the tree, views read
// as files, tunables take ordinary writes from uid 0 or gid 0 only. Every read renders afresh
// (direct I/O, no attribute caching), so the files behave as /proc files do.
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

// The operation table of the bridge.
const struct fuse_operations* qelt_proc_bridge_ops();

// What the kernel's own I/O paths (sockets, host files, the page cache, pinning) share about
// iterators: their segments as host iovecs, and the bytes of a pipe iterator.
#pragma once

#include "kernel/uio.h"

namespace kernel_internal {
// Fills out with up to max (address, length) pieces covering at most max_bytes of what is
// left in the iterator, from the current position, without advancing it. Returns the count.
int iov_iter_to_pieces(const struct iov_iter* i, struct iovec* out, int max, size_t max_bytes);
// Reads a pipe record's bytes into its memory once; false when they cannot be had.
bool iov_pipe_to_mem(struct iov_pipe* p);
// Moves up to max bytes of a pipe iterator, from its position, into the stream descriptor fd
// without copying them (tee into a scratch pipe, then splice); the pipe keeps its bytes.
// The count sent, -EAGAIN when fd has no room, another -errno of fd, or -EOPNOTSUPP when the
// bytes cannot go this way (already in memory, no scratch pipe): send them from memory then.
long iov_pipe_splice_to(const struct iov_iter* i, int fd, size_t max);
}  // namespace kernel_internal

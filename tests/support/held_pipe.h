// A host pipe holding bytes, as the FUSE bridge is handed a write, with the pipe record of the
// kernel's pipe iterators over it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "kernel/uio.h"

namespace qelt_test {

struct held_pipe {
  int fds[2] = {-1, -1};
  std::string mem;
  struct iov_pipe p;
  explicit held_pipe(const std::string& bytes) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), (int)bytes.size());
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    mem.assign(bytes.size(), '\0');
    iov_pipe_init(&p, fds[0], bytes.size(), mem.data());
  }
  ~held_pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  // Bytes the pipe holds now.
  int held() {
    int n = -1;
    EXPECT_EQ(ioctl(fds[0], FIONREAD, &n), 0);
    return n;
  }
};

}  // namespace qelt_test

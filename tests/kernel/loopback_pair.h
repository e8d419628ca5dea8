// A connected pair of kernel stream sockets over loopback, for the socket tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/net.h"

namespace qelt_test {

inline struct sockaddr_in loopback4(u16 port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = (u16)__builtin_bswap16(port);
  a.sin_addr.s_addr = __builtin_bswap32(INADDR_LOOPBACK);
  return a;
}

inline u16 port_of(struct socket* s) {
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  EXPECT_GT(kernel_getsockname(s, reinterpret_cast<struct sockaddr*>(&a)), 0);
  return (u16)__builtin_bswap16(a.sin6_port);
}

inline struct socket* listener4(int backlog = 16) {
  struct socket* s = nullptr;
  EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &s), 0);
  struct sockaddr_in a = loopback4(0);
  EXPECT_EQ(kernel_bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(kernel_listen(s, backlog), 0);
  return s;
}

// The client and the accepted server side; a test may release the client early and clear it.
struct tcp_pair {
  struct socket* lsn = nullptr;
  struct socket* cli = nullptr;
  struct socket* srv = nullptr;
  tcp_pair() {
    lsn = listener4();
    EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &cli), 0);
    struct sockaddr_in a = loopback4(port_of(lsn));
    EXPECT_EQ(kernel_connect(cli, reinterpret_cast<struct sockaddr*>(&a), sizeof(a), 0), 0);
    EXPECT_EQ(kernel_accept(lsn, &srv, 0), 0);
  }
  ~tcp_pair() {
    if (cli) sock_release(cli);
    sock_release(srv);
    sock_release(lsn);
  }
  tcp_pair(const tcp_pair&) = delete;
  tcp_pair& operator=(const tcp_pair&) = delete;
};

}  // namespace qelt_test

// Pipe iterators: bytes held in a host pipe sent to a kernel stream socket by splice, in short
// non-blocking sends from any position, the pipe keeping them for a resend; then read out into
// memory once, with sends going on from there; the pipe emptied at the end. Memory sent with
// MSG_SPLICE_PAGES in short sends, large and small, is copied at the send: a buffer rewritten
// after it changes nothing the peer gets. A socket released with a pipe's bytes unsent resets
// the connection instead of sending them later.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/net.h"
#include "kernel/uio.h"
#include "tests/kernel/loopback_pair.h"
#include "tests/support/held_pipe.h"

namespace {

using qelt_test::held_pipe;
using qelt_test::tcp_pair;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + (i >> 9)) & 0xff);
  return s;
}

// Sends what is left of it without waiting, reading the peer in between, until all is there;
// returns what the peer got and counts the sends that took less than was asked.
std::string send_all(tcp_pair& tp, struct iov_iter* it, int* short_sends) {
  std::string got;
  std::string room(1 << 16, '\0');
  while (iov_iter_count(it)) {
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_flags = MSG_DONTWAIT;
    m.msg_iter = *it;
    const size_t want = iov_iter_count(it);
    const int r = sock_sendmsg(tp.cli, &m);
    if (r > 0) {
      if ((size_t)r < want) (*short_sends)++;
      iov_iter_advance(it, (size_t)r);
    } else {
      EXPECT_EQ(r, -EAGAIN);
      if (r != -EAGAIN) return got;
    }
    for (;;) {
      struct msghdr rm;
      memset(&rm, 0, sizeof(rm));
      struct kvec v = {room.data(), room.size()};
      const int k = kernel_recvmsg(tp.srv, &rm, &v, 1, room.size(), MSG_DONTWAIT);
      if (k <= 0) break;
      got.append(room.data(), (size_t)k);
    }
  }
  struct msghdr rm;
  while (true) {
    memset(&rm, 0, sizeof(rm));
    struct kvec v = {room.data(), room.size()};
    const int k = kernel_recvmsg(tp.srv, &rm, &v, 1, room.size(), MSG_DONTWAIT);
    if (k <= 0) break;
    got.append(room.data(), (size_t)k);
  }
  return got;
}

TEST(KernelUioPipe, SplicedSendsLeaveThePipeWholeAndMemoryTakesOver) {
  const std::string bytes = pattern(600001);
  held_pipe hp(bytes);
  tcp_pair tp;
  int small = 8192;
  ASSERT_EQ(sock_setsockopt(tp.cli, SOL_SOCKET, SO_SNDBUF, KERNEL_SOCKPTR(&small), sizeof(small)), 0);

  // From an unaligned position, in short sends: the peer gets exactly those bytes, uncopied,
  // and the pipe still holds everything.
  struct iov_iter it;
  iov_iter_pipe(&it, &hp.p, bytes.size());
  iov_iter_advance(&it, 777);
  int short_sends = 0;
  EXPECT_TRUE(send_all(tp, &it, &short_sends) == bytes.substr(777));
  EXPECT_GT(short_sends, 0);
  EXPECT_EQ(hp.held(), (int)bytes.size());
  EXPECT_FALSE(hp.p.in_mem);

  // A resend from a copy cut to a middle piece carries the same bytes again.
  iov_iter_pipe(&it, &hp.p, bytes.size());
  iov_iter_advance(&it, 300000);
  iov_iter_truncate(&it, 65537);
  short_sends = 0;
  EXPECT_TRUE(send_all(tp, &it, &short_sends) == bytes.substr(300000, 65537));

  // A copy into memory reads the pipe out once; later sends come from that copy.
  iov_iter_pipe(&it, &hp.p, bytes.size());
  iov_iter_advance(&it, 5);
  std::string head(1000, '\0');
  EXPECT_EQ(copy_from_iter(head.data(), head.size(), &it), head.size());
  EXPECT_TRUE(head == bytes.substr(5, 1000));
  EXPECT_TRUE(hp.p.in_mem);
  EXPECT_EQ(hp.held(), 0);
  EXPECT_TRUE(send_all(tp, &it, &short_sends) == bytes.substr(1005));
  iov_pipe_finish(&hp.p);
}

TEST(KernelUioPipe, FinishEmptiesThePipeAndABrokenPipeIsABadAddress) {
  const std::string bytes = pattern(70000);
  {
    held_pipe hp(bytes);
    iov_pipe_finish(&hp.p);
    EXPECT_EQ(hp.held(), 0);
    EXPECT_EQ(hp.p.held, 0u);
  }
  // Bytes the pipe no longer has (someone else took them) cannot be sent or copied.
  held_pipe hp(bytes);
  std::string taken(bytes.size(), '\0');
  ASSERT_EQ(read(hp.fds[0], taken.data(), taken.size()), (ssize_t)taken.size());
  tcp_pair tp;
  struct iov_iter it;
  iov_iter_pipe(&it, &hp.p, bytes.size());
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_flags = MSG_DONTWAIT;
  m.msg_iter = it;
  EXPECT_EQ(sock_sendmsg(tp.cli, &m), -EFAULT);
  char c;
  EXPECT_EQ(copy_from_iter(&c, 1, &it), 0u);
  EXPECT_TRUE(hp.p.failed);
}

TEST(KernelUioPipe, MemorySentWithSplicePagesArrivesWholeInShortSends) {
  tcp_pair tp;
  int small = 8192;
  ASSERT_EQ(sock_setsockopt(tp.cli, SOL_SOCKET, SO_SNDBUF, KERNEL_SOCKPTR(&small), sizeof(small)), 0);
  // Two segments, one not page-aligned; then a payload below the size worth passing by reference.
  const std::string a = pattern(300001), b = pattern(77777).substr(3);
  struct kvec v[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()) + 1, b.size() - 1}};
  struct iov_iter it;
  iov_iter_kvec(&it, ITER_SOURCE, v, 2, a.size() + b.size() - 1);
  std::string got;
  std::string room(1 << 16, '\0');
  int short_sends = 0;
  while (iov_iter_count(&it)) {
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_flags = MSG_DONTWAIT | MSG_SPLICE_PAGES;
    m.msg_iter = it;
    const size_t want = iov_iter_count(&it);
    const int r = sock_sendmsg(tp.cli, &m);
    if (r > 0) {
      if ((size_t)r < want) short_sends++;
      iov_iter_advance(&it, (size_t)r);
    } else {
      ASSERT_EQ(r, -EAGAIN);
    }
    for (;;) {
      struct msghdr rm;
      memset(&rm, 0, sizeof(rm));
      struct kvec rv = {room.data(), room.size()};
      const int k = kernel_recvmsg(tp.srv, &rm, &rv, 1, room.size(), MSG_DONTWAIT);
      if (k <= 0) break;
      got.append(room.data(), (size_t)k);
    }
  }
  EXPECT_GT(short_sends, 0);
  const std::string small_one = "a payload too small to pass by reference";
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_flags = MSG_SPLICE_PAGES;
  struct kvec sv = {const_cast<char*>(small_one.data()), small_one.size()};
  EXPECT_EQ(kernel_sendmsg(tp.cli, &m, &sv, 1, sv.iov_len), (int)small_one.size());
  const std::string want = a + b.substr(1) + small_one;
  while (got.size() < want.size()) {
    struct msghdr rm;
    memset(&rm, 0, sizeof(rm));
    struct kvec rv = {room.data(), room.size()};
    const int k = kernel_recvmsg(tp.srv, &rm, &rv, 1, room.size(), 0);
    if (k <= 0) break;
    got.append(room.data(), (size_t)k);
  }
  EXPECT_TRUE(got == want);
}

TEST(KernelUioPipe, MemoryRewrittenAfterTheSendLeavesWhatThePeerGetsAsItWas) {
  tcp_pair tp;
  // Page-aligned, as a request buffer is: the peer has not read a byte of it when it is rewritten.
  const size_t len = 4 << 20;
  char* buf = static_cast<char*>(aligned_alloc(4096, len));
  ASSERT_NE(buf, nullptr);
  const std::string a = pattern(len);
  memcpy(buf, a.data(), len);
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_flags = MSG_DONTWAIT | MSG_SPLICE_PAGES;
  struct kvec v = {buf, len};
  const int sent = kernel_sendmsg(tp.cli, &m, &v, 1, len);
  ASSERT_GT(sent, 0);
  memset(buf, 'X', len);
  sock_release(tp.cli);
  tp.cli = nullptr;
  std::string got;
  std::string room(1 << 16, '\0');
  for (;;) {
    struct msghdr rm;
    memset(&rm, 0, sizeof(rm));
    struct kvec rv = {room.data(), room.size()};
    const int k = kernel_recvmsg(tp.srv, &rm, &rv, 1, room.size(), 0);
    if (k <= 0) break;
    got.append(room.data(), (size_t)k);
  }
  free(buf);
  EXPECT_EQ(got.size(), (size_t)sent);
  EXPECT_TRUE(got == a.substr(0, (size_t)sent));
}

TEST(KernelUioPipe, AReleaseWithAPipesBytesUnsentResetsTheConnection) {
  const std::string bytes = pattern(1 << 20);
  held_pipe hp(bytes);
  tcp_pair tp;
  int small = 4096;
  ASSERT_EQ(sock_setsockopt(tp.srv, SOL_SOCKET, SO_RCVBUF, KERNEL_SOCKPTR(&small), sizeof(small)), 0);
  ASSERT_EQ(sock_setsockopt(tp.cli, SOL_SOCKET, SO_SNDBUF, KERNEL_SOCKPTR(&small), sizeof(small)), 0);
  struct iov_iter it;
  iov_iter_pipe(&it, &hp.p, bytes.size());
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_flags = MSG_DONTWAIT;
  m.msg_iter = it;
  const int sent = sock_sendmsg(tp.cli, &m);
  ASSERT_GT(sent, 0);
  ASSERT_LT(sent, (int)bytes.size());  // the peer does not read: some of it waits in the send queue
  sock_release(tp.cli);
  tp.cli = nullptr;
  iov_pipe_finish(&hp.p);
  struct __kernel_sock_timeval tv = {2, 0};
  ASSERT_EQ(sock_setsockopt(tp.srv, SOL_SOCKET, SO_RCVTIMEO_NEW, KERNEL_SOCKPTR(&tv), sizeof(tv)), 0);
  std::string room(1 << 16, '\0');
  size_t got = 0;
  int r;
  for (;;) {
    struct msghdr rm;
    memset(&rm, 0, sizeof(rm));
    struct kvec rv = {room.data(), room.size()};
    r = kernel_recvmsg(tp.srv, &rm, &rv, 1, room.size(), 0);
    if (r <= 0) break;
    got += (size_t)r;
  }
  // A plain close would deliver every byte sent and then the end of the stream.
  EXPECT_TRUE(r == 0 || r == -ECONNRESET) << r;
  EXPECT_LT(got, (size_t)sent);
}

}  // namespace

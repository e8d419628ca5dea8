// Kernel sockets over loopback: connect with and without a time limit, sends and receives
// through every iov_iter kind, receive timeouts on the kernel clock, a fatal signal ending a
// blocking receive, what ends a poll-table sleep, UDP source addresses and the option calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/net.h"
#include "kernel/sched.h"
#include "tests/kernel/loopback_pair.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using qelt_test::listener4;
using qelt_test::loopback4;
using qelt_test::port_of;
using qelt_test::tcp_pair;

int send_kvec(struct socket* s, const void* buf, size_t len, int flags = 0) {
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_flags = (unsigned int)flags;
  struct kvec v = {const_cast<void*>(buf), len};
  return kernel_sendmsg(s, &m, &v, 1, len);
}

int recv_kvec(struct socket* s, void* buf, size_t len, int flags = 0) {
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  struct kvec v = {buf, len};
  return kernel_recvmsg(s, &m, &v, 1, len, flags);
}

void set_timeo(struct socket* s, int op, s64 sec, s64 usec) {
  struct __kernel_sock_timeval tv = {sec, usec};
  ASSERT_EQ(sock_setsockopt(s, SOL_SOCKET, op, KERNEL_SOCKPTR(&tv), sizeof(tv)), 0);
}

}  // namespace

TEST(KernelNet, CreateRejectsWhatIsNotTcpOrUdp) {
  struct socket* s = reinterpret_cast<struct socket*>(0x1);
  EXPECT_EQ(sock_create_kern(&init_net, AF_UNIX, SOCK_STREAM, 0, &s), -EAFNOSUPPORT);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_RAW, 0, &s), -ESOCKTNOSUPPORT);
  EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_UDP, &s), -EPROTONOSUPPORT);
  ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &s), 0);
  EXPECT_EQ(s->sk->sk_family, AF_INET6);
  EXPECT_EQ(s->sk->sk_rcvtimeo, MAX_SCHEDULE_TIMEOUT);
  sock_release(s);
}

TEST(KernelNet, ConnectRefusedAndNonBlockingInProgress) {
  // A port that was just bound and closed again refuses connections.
  struct socket* probe = listener4();
  const u16 dead_port = port_of(probe);
  sock_release(probe);
  struct sockaddr_in dead = loopback4(dead_port);

  struct socket* s = nullptr;
  ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &s), 0);
  EXPECT_EQ(kernel_connect(s, reinterpret_cast<struct sockaddr*>(&dead), sizeof(dead), 0), -ECONNREFUSED);
  sock_release(s);

  // Non-blocking: in progress (or refused at once); the poll then shows the error.
  ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &s), 0);
  const int rc = kernel_connect(s, reinterpret_cast<struct sockaddr*>(&dead), sizeof(dead), O_NONBLOCK);
  EXPECT_TRUE(rc == -EINPROGRESS || rc == -ECONNREFUSED) << rc;
  if (rc == -EINPROGRESS) {
    ASSERT_TRUE(
        qelt_test::wait_until([&] { return (s->ops->poll(nullptr, s, nullptr) & (EPOLLERR | EPOLLHUP)) != 0; }));
  }
  sock_release(s);

  // Bad lengths are refused before the host sees them.
  ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &s), 0);
  EXPECT_EQ(kernel_connect(s, reinterpret_cast<struct sockaddr*>(&dead), 4, 0), -EINVAL);
  sock_release(s);
}

TEST(KernelNet, ConnectToFullBacklogTimesOutOnSendTimeout) {
  // A listener that never accepts, with its queue filled: further handshakes get no answer.
  struct socket* lsn = listener4(0);
  struct sockaddr_in a = loopback4(port_of(lsn));
  std::vector<struct socket*> fillers;
  for (int i = 0; i < 4; i++) {
    struct socket* f = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &f), 0);
    kernel_connect(f, reinterpret_cast<struct sockaddr*>(&a), sizeof(a), O_NONBLOCK);
    fillers.push_back(f);
  }
  // Once one filler is connected the queue is full: every later handshake goes unanswered.
  ASSERT_TRUE(qelt_test::wait_until([&] {
    for (auto* f : fillers)
      if (f->ops->poll(nullptr, f, nullptr) & EPOLLOUT) return true;
    return false;
  }));

  struct socket* s = nullptr;
  ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &s), 0);
  set_timeo(s, SO_SNDTIMEO_NEW, 0, 300000);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = kernel_connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof(a), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(rc, -EINPROGRESS);
  EXPECT_GE(ms.count(), 250);
  sock_release(s);
  for (auto* f : fillers) sock_release(f);
  sock_release(lsn);
}

TEST(KernelNet, StreamSendAndExactReceive) {
  tcp_pair p;
  std::vector<char> out(1 << 20);
  for (size_t i = 0; i < out.size(); i++) out[i] = (char)(i * 7);
  std::vector<char> in(out.size());
  std::thread sender([&] { EXPECT_EQ(send_kvec(p.cli, out.data(), out.size()), (int)out.size()); });
  EXPECT_EQ(recv_kvec(p.srv, in.data(), in.size(), MSG_WAITALL), (int)in.size());
  sender.join();
  EXPECT_EQ(memcmp(in.data(), out.data(), out.size()), 0);

  // Nothing queued: MSG_DONTWAIT gives -EAGAIN at once.
  char b[8];
  EXPECT_EQ(recv_kvec(p.srv, b, sizeof(b), MSG_DONTWAIT), -EAGAIN);

  // The peer closes: a short read first, then 0 (end of stream).
  EXPECT_EQ(send_kvec(p.cli, "abc", 3), 3);
  EXPECT_EQ(kernel_sock_shutdown(p.cli, SHUT_WR_K), 0);
  EXPECT_EQ(recv_kvec(p.srv, b, sizeof(b), MSG_WAITALL), 3);
  EXPECT_EQ(recv_kvec(p.srv, b, sizeof(b)), 0);

  // Sending into a connection the peer reset fails with an errno, without SIGPIPE.
  sock_release(p.cli);
  p.cli = nullptr;
  int rc = 0;
  for (int i = 0; i < 100 && rc >= 0; i++) rc = send_kvec(p.srv, out.data(), 4096);
  EXPECT_TRUE(rc == -EPIPE || rc == -ECONNRESET) << rc;
}

TEST(KernelNet, StreamReceiveHoldsBackWhatArrivedBehindTheRequest) {
  tcp_pair p;
  // More than the room behind a request, so a later receive takes held and host bytes at once.
  std::vector<char> out(200000);
  for (size_t i = 0; i < out.size(); i++) out[i] = (char)(i * 13 + 1);
  std::thread sender([&] { EXPECT_EQ(send_kvec(p.cli, out.data(), out.size()), (int)out.size()); });
  ASSERT_TRUE(qelt_test::wait_until([&] {
    char b[1000];
    return recv_kvec(p.srv, b, sizeof(b), MSG_PEEK | MSG_DONTWAIT) == (int)sizeof(b);
  }));
  char head[10];
  ASSERT_EQ(recv_kvec(p.srv, head, sizeof(head), MSG_WAITALL), (int)sizeof(head));
  EXPECT_EQ(memcmp(head, out.data(), sizeof(head)), 0);
  ASSERT_GT(p.srv->sk->sk_rx_len, 0u);  // held back from the host's queue

  // Held bytes are readable to a poll, and a peek sees them without taking them.
  EXPECT_TRUE(p.srv->ops->poll(nullptr, p.srv, nullptr) & EPOLLIN);
  char peek[5];
  EXPECT_EQ(recv_kvec(p.srv, peek, sizeof(peek), MSG_PEEK), (int)sizeof(peek));
  EXPECT_EQ(memcmp(peek, out.data() + 10, sizeof(peek)), 0);

  // The rest comes in order, held bytes first, then the host's.
  std::vector<char> rest(out.size() - sizeof(head));
  EXPECT_EQ(recv_kvec(p.srv, rest.data(), rest.size(), MSG_WAITALL), (int)rest.size());
  sender.join();
  EXPECT_EQ(memcmp(rest.data(), out.data() + 10, rest.size()), 0);
  EXPECT_EQ(p.srv->sk->sk_rx_len, 0u);
  EXPECT_EQ(p.srv->sk->sk_rx_buf, nullptr);

  // Bytes still held when the peer ends come before the end of the stream; a socket released
  // while it holds bytes frees them.
  EXPECT_EQ(send_kvec(p.cli, "0123456789", 10), 10);
  EXPECT_EQ(kernel_sock_shutdown(p.cli, SHUT_WR_K), 0);
  char b[4];
  ASSERT_TRUE(qelt_test::wait_until([&] { return recv_kvec(p.srv, b, 1, MSG_DONTWAIT) == 1; }));
  EXPECT_EQ(b[0], '0');
  EXPECT_EQ(recv_kvec(p.srv, b, sizeof(b)), 4);
  EXPECT_EQ(memcmp(b, "1234", 4), 0);
  EXPECT_EQ(recv_kvec(p.srv, head, sizeof(head), MSG_WAITALL), 5);
  EXPECT_EQ(recv_kvec(p.srv, head, sizeof(head)), 0);

  tcp_pair q;
  EXPECT_EQ(send_kvec(q.cli, "abcdef", 6), 6);
  ASSERT_TRUE(qelt_test::wait_until([&] { return recv_kvec(q.srv, b, 1, MSG_DONTWAIT) == 1; }));
  EXPECT_EQ(q.srv->sk->sk_rx_len, 5u);
}
TEST(KernelNet, IterKindsMoveDataInPlace) {
  tcp_pair p;
  // Send from two kvecs and a page vector; receive into an iovec iterator and a user buffer.
  char a[3] = {'a', 'b', 'c'}, b[2] = {'d', 'e'};
  struct kvec kv[2] = {{a, 3}, {b, 2}};
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  EXPECT_EQ(kernel_sendmsg(p.cli, &m, kv, 2, 5), 5);

  struct page* pg = alloc_page(GFP_KERNEL);
  ASSERT_NE(pg, nullptr);
  memcpy(static_cast<char*>(page_address(pg)) + 100, "FGHIJ", 5);
  struct bio_vec bv = {pg, 5, 100};
  memset(&m, 0, sizeof(m));
  iov_iter_bvec(&m.msg_iter, ITER_SOURCE, &bv, 1, 5);
  EXPECT_EQ(sock_sendmsg(p.cli, &m), 5);
  EXPECT_EQ(iov_iter_count(&m.msg_iter), 0u);
  __free_page(pg);

  char r1[4], r2[4];
  struct iovec iv[2] = {{r1, 4}, {r2, 4}};
  memset(&m, 0, sizeof(m));
  iov_iter_init(&m.msg_iter, ITER_DEST, iv, 2, 8);
  EXPECT_EQ(sock_recvmsg(p.srv, &m, MSG_WAITALL), 8);
  EXPECT_EQ(memcmp(r1, "abcd", 4), 0);
  EXPECT_EQ(memcmp(r2, "eFGH", 4), 0);
  EXPECT_EQ(iov_iter_count(&m.msg_iter), 0u);

  char ub[2];
  memset(&m, 0, sizeof(m));
  iov_iter_ubuf(&m.msg_iter, ITER_DEST, ub, 2);
  EXPECT_EQ(sock_recvmsg(p.srv, &m, MSG_WAITALL), 2);
  EXPECT_EQ(memcmp(ub, "IJ", 2), 0);
}

TEST(KernelNet, IovIterAdvanceAndCopies) {
  char x[4] = {0}, y[1] = {0}, z[5] = {0};
  struct kvec kv[3] = {{x, 4}, {y, 0}, {z, 5}};
  struct iov_iter it;
  iov_iter_kvec(&it, ITER_DEST, kv, 3, 9);
  EXPECT_EQ(copy_to_iter("0123456789", 10, &it), 9u);  // capped at the count
  EXPECT_EQ(memcmp(x, "0123", 4), 0);
  EXPECT_EQ(memcmp(z, "45678", 5), 0);
  EXPECT_EQ(iov_iter_count(&it), 0u);

  iov_iter_kvec(&it, ITER_SOURCE, kv, 3, 9);
  iov_iter_advance(&it, 4);  // exactly the first segment
  EXPECT_EQ(iter_iov_addr(&it), static_cast<void*>(z));
  iov_iter_advance(&it, 2);
  EXPECT_EQ(iter_iov_len(&it), 3u);
  char out[8] = {0};
  EXPECT_EQ(copy_from_iter(out, 8, &it), 3u);
  EXPECT_EQ(memcmp(out, "678", 3), 0);
  iov_iter_revert(&it, 5);
  EXPECT_EQ(iov_iter_count(&it), 5u);
  EXPECT_EQ(iter_iov_addr(&it), static_cast<void*>(z));

  // An advance by nothing steps over empty segments, so a walk by segment moves on from them.
  struct kvec holes[4] = {{y, 0}, {y, 0}, {x, 4}, {y, 0}};
  iov_iter_kvec(&it, ITER_SOURCE, holes, 4, 4);
  EXPECT_EQ(iter_iov_len(&it), 0u);
  iov_iter_advance(&it, 0);
  EXPECT_EQ(iter_iov_addr(&it), static_cast<void*>(x));
  EXPECT_EQ(iter_iov_len(&it), 4u);
  EXPECT_EQ(it.nr_segs, 2u);
  iov_iter_advance(&it, 4);
  EXPECT_EQ(iov_iter_count(&it), 0u);
  iov_iter_advance(&it, 0);  // at the end: nothing moves
  EXPECT_EQ(iov_iter_count(&it), 0u);

  char ub[6] = "hello";
  iov_iter_ubuf(&it, ITER_SOURCE, ub, 5);
  iov_iter_advance(&it, 1);
  EXPECT_EQ(copy_from_iter(out, 2, &it), 2u);
  EXPECT_EQ(memcmp(out, "el", 2), 0);
  EXPECT_EQ(iov_iter_count(&it), 2u);
}

TEST(KernelNet, ReceiveTimeoutFollowsTheKernelClock) {
  tcp_pair p;
  qelt_test::virtual_clock vc;
  set_timeo(p.srv, SO_RCVTIMEO_NEW, 120, 0);
  std::atomic<int> rc{1};
  std::thread t([&] {
    char b[4];
    rc = recv_kvec(p.srv, b, sizeof(b));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rc.load(), 1);  // real time passing does not end it
  vc.advance_ms(119000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rc.load(), 1);
  vc.advance_ms(1000);
  EXPECT_TRUE(qelt_test::wait_until([&] { return rc.load() != 1; }));
  t.join();
  EXPECT_EQ(rc.load(), -EAGAIN);
}

TEST(KernelNet, FatalSignalEndsABlockingReceive) {
  tcp_pair p;
  std::atomic<struct task_struct*> task{nullptr};
  std::atomic<int> rc{1};
  std::thread t([&] {
    task = current;
    char b[4];
    rc = recv_kvec(p.srv, b, sizeof(b));  // no time limit
    flush_signals(current);
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() != nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // into its receive
  send_sig_k(SIGKILL_K, task.load());
  EXPECT_TRUE(qelt_test::wait_until([&] { return rc.load() != 1; }, std::chrono::seconds(2)));
  t.join();
  EXPECT_EQ(rc.load(), -ERESTARTSYS);

  // With a time limit set the interruption is reported as -EINTR.
  set_timeo(p.srv, SO_RCVTIMEO_OLD, 30, 0);
  rc = 1;
  task = nullptr;
  std::thread t2([&] {
    task = current;
    char b[4];
    rc = recv_kvec(p.srv, b, sizeof(b));
    flush_signals(current);
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() != nullptr; }));
  send_sig_k(SIGKILL_K, task.load());
  EXPECT_TRUE(qelt_test::wait_until([&] { return rc.load() != 1; }, std::chrono::seconds(2)));
  t2.join();
  EXPECT_EQ(rc.load(), -EINTR);
}

TEST(KernelNet, PollTableIsWokenByNewData) {
  tcp_pair p;
  std::atomic<long> left{-1};
  std::atomic<bool> registered{false};
  std::atomic<struct task_struct*> task{nullptr};
  std::thread waiter([&] {
    task = current;
    struct poll_wqueues table;
    poll_initwait(&table);
    set_current_state(TASK_INTERRUPTIBLE);
    __poll_t mask = p.srv->ops->poll(nullptr, p.srv, &table.pt);
    long l = 5000;
    registered = true;
    // Other readiness changes (write space) may wake the table too: wait as a poller does.
    while (!(mask & EPOLLIN) && l > 0) {
      l = schedule_timeout(l);
      set_current_state(TASK_INTERRUPTIBLE);
      mask = p.srv->ops->poll(nullptr, p.srv, nullptr);
    }
    __set_current_state(TASK_RUNNING);
    poll_freewait(&table);
    left = (mask & EPOLLIN) ? l : 0;
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return registered.load() && qelt_test::task_asleep(task.load()); }));
  EXPECT_EQ(send_kvec(p.cli, "x", 1), 1);
  waiter.join();
  EXPECT_GT(left.load(), 3000);  // woken by the data, long before the timeout
  EXPECT_FALSE(wq_has_sleeper(&p.srv->wq.wait));
}

// A task asleep in its poll table over a socket it polls for input: new data, a wake-up, a
// signal and a virtual-clock advance past the deadline each end the sleep at once; the send
// space, ready all along, does not (it was shown to the poller before it went to sleep).
TEST(KernelNet, PollTableSleepEndsOnDataWakeSignalOrAdvanceButNotOnSendSpace) {
  enum class cause { data, wake, signal, advance };
  for (cause c : {cause::data, cause::wake, cause::signal, cause::advance}) {
    SCOPED_TRACE((int)c);
    tcp_pair p;
    qelt_test::virtual_clock vc;
    std::atomic<long> left{-1};
    std::atomic<__poll_t> first{0}, after{0};
    std::atomic<struct task_struct*> task{nullptr};
    std::thread waiter([&] {
      struct poll_wqueues table;
      poll_initwait(&table);
      set_current_state(TASK_INTERRUPTIBLE);
      first = p.srv->ops->poll(nullptr, p.srv, &table.pt);
      task = current;
      const long l = schedule_timeout(60000);
      after = p.srv->ops->poll(nullptr, p.srv, nullptr);
      poll_freewait(&table);
      flush_signals(current);
      left = l;
    });
    ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() && qelt_test::task_asleep(task.load()); }));
    EXPECT_EQ(first.load() & (EPOLLIN | EPOLLOUT), EPOLLOUT);
    switch (c) {
      case cause::data:
        EXPECT_EQ(send_kvec(p.cli, "x", 1), 1);
        break;
      case cause::wake:
        EXPECT_EQ(wake_up_process(task.load()), 1);
        break;
      case cause::signal:
        send_sig_k(10, task.load());
        break;
      case cause::advance:
        vc.advance_ms(60000);
        break;
    }
    EXPECT_TRUE(qelt_test::wait_until([&] { return left.load() != -1; }));
    waiter.join();
    // The virtual clock stands still unless advanced, so the ticks left show what ended it.
    EXPECT_EQ(left.load(), c == cause::advance ? 0 : 60000);
    EXPECT_EQ((after.load() & EPOLLIN) != 0, c == cause::data);
    EXPECT_FALSE(wq_has_sleeper(&p.srv->wq.wait));
  }
}

// The time limit of a blocking receive covers the whole call: bytes that arrive part way
// through a MSG_WAITALL receive do not start it again.
TEST(KernelNet, ReceiveTimeLimitCoversTheWholeCall) {
  tcp_pair p;
  qelt_test::virtual_clock vc;
  set_timeo(p.srv, SO_RCVTIMEO_NEW, 10, 0);
  std::atomic<int> rc{-1000};
  std::atomic<struct task_struct*> task{nullptr};
  std::thread t([&] {
    task = current;
    char b[4];
    rc = recv_kvec(p.srv, b, sizeof(b), MSG_WAITALL);
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() && qelt_test::task_asleep(task.load()); }));
  vc.advance_ms(6000);
  EXPECT_EQ(send_kvec(p.cli, "x", 1), 1);
  // Asleep again with the byte taken.
  ASSERT_TRUE(qelt_test::wait_until(
      [&] { return !(p.srv->ops->poll(nullptr, p.srv, nullptr) & EPOLLIN) && qelt_test::task_asleep(task.load()); }));
  EXPECT_EQ(rc.load(), -1000);
  vc.advance_ms(4000);
  EXPECT_TRUE(qelt_test::wait_until([&] { return rc.load() != -1000; }));
  t.join();
  EXPECT_EQ(rc.load(), 1);
}

TEST(KernelNet, DatagramsCarryTheirSourceAddress) {
  struct socket* a = nullptr;
  struct socket* b = nullptr;
  ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &a), 0);
  ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &b), 0);
  struct sockaddr_in any = loopback4(0);
  ASSERT_EQ(kernel_bind(a, reinterpret_cast<struct sockaddr*>(&any), sizeof(any)), 0);
  ASSERT_EQ(kernel_bind(b, reinterpret_cast<struct sockaddr*>(&any), sizeof(any)), 0);
  struct sockaddr_in to = loopback4(port_of(b));

  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_name = &to;
  m.msg_namelen = sizeof(to);
  struct kvec v = {const_cast<char*>("hello"), 5};
  EXPECT_EQ(kernel_sendmsg(a, &m, &v, 1, 5), 5);

  struct sockaddr_storage from;
  memset(&from, 0, sizeof(from));
  char buf[16];
  memset(&m, 0, sizeof(m));
  m.msg_name = &from;
  struct kvec rv = {buf, sizeof(buf)};
  EXPECT_EQ(kernel_recvmsg(b, &m, &rv, 1, sizeof(buf), 0), 5);
  EXPECT_EQ(memcmp(buf, "hello", 5), 0);
  EXPECT_EQ(m.msg_namelen, (int)sizeof(struct sockaddr_in));
  auto* src = reinterpret_cast<struct sockaddr_in*>(&from);
  EXPECT_EQ(src->sin_family, AF_INET);
  EXPECT_EQ(__builtin_bswap16(src->sin_port), port_of(a));

  // No destination on an unconnected socket; then a datagram larger than the buffer is cut
  // and flagged.
  memset(&m, 0, sizeof(m));
  EXPECT_EQ(kernel_sendmsg(a, &m, &v, 1, 5), -EDESTADDRREQ);
  memset(&m, 0, sizeof(m));
  m.msg_name = &to;
  m.msg_namelen = sizeof(to);
  EXPECT_EQ(kernel_sendmsg(a, &m, &v, 1, 5), 5);
  memset(&m, 0, sizeof(m));
  struct kvec small = {buf, 2};
  EXPECT_EQ(kernel_recvmsg(b, &m, &small, 1, 2, 0), 2);
  EXPECT_TRUE(m.msg_flags & MSG_TRUNC);
  sock_release(a);
  sock_release(b);
}

TEST(KernelNet, ShutdownAndOptions) {
  struct socket* s = nullptr;
  ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &s), 0);
  EXPECT_EQ(kernel_sock_shutdown(s, SHUT_RDWR_K), -ENOTCONN);

  set_timeo(s, SO_SNDTIMEO_OLD, 3, 500000);
  EXPECT_EQ(s->sk->sk_sndtimeo, 3500);
  set_timeo(s, SO_RCVTIMEO_NEW, 0, 0);
  EXPECT_EQ(s->sk->sk_rcvtimeo, MAX_SCHEDULE_TIMEOUT);
  struct __kernel_sock_timeval bad = {1, 1000000};
  EXPECT_EQ(sock_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO_NEW, KERNEL_SOCKPTR(&bad), sizeof(bad)), -EDOM);
  EXPECT_EQ(sock_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO_NEW, KERNEL_SOCKPTR(&bad), 8), -EINVAL);
  struct __kernel_sock_timeval got;
  int len = sizeof(got);
  EXPECT_EQ(kernel_getsockopt(s, SOL_SOCKET, SO_SNDTIMEO_NEW, &got, &len), 0);
  EXPECT_EQ(got.tv_sec, 3);
  EXPECT_EQ(got.tv_usec, 500000);

  int one = 1, v = 0;
  EXPECT_EQ(sock_setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, KERNEL_SOCKPTR(&one), sizeof(one)), 0);
  len = sizeof(v);
  EXPECT_EQ(kernel_getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);
  int idle = 33;
  EXPECT_EQ(s->ops->setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, KERNEL_SOCKPTR(&idle), sizeof(idle)), 0);
  len = sizeof(v);
  EXPECT_EQ(s->ops->getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<char*>(&v), &len), 0);
  EXPECT_EQ(v, 33);
  EXPECT_EQ(kernel_setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), 0);
  int rcvbuf = 65536;
  EXPECT_EQ(sock_setsockopt(s, SOL_SOCKET, SO_RCVBUF, KERNEL_SOCKPTR(&rcvbuf), sizeof(rcvbuf)), 0);
  EXPECT_EQ(s->sk->sk_rcvbuf, 2 * 65536);  // the stack doubles it, as the kernel does
  EXPECT_EQ(sock_setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, KERNEL_SOCKPTR(nullptr), 4), -EFAULT);
  sock_release(s);
}

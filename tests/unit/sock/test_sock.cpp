// The module's socket object over loopback: connect with time limits, binds and names, the
// whole-buffer send and exact receive with their error mapping, the drain at shutdown, the
// poll of several socks, UDP endpoints, the option setters and the RDMA variant's fallback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/host/kclock.h"
#include "kernel/host/kfault.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "source/common/net/sock/sock.h"
#include "source/common/net/sock/sock_rdma.h"
#include "source/os/log.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

// The port is given in host order and stored in network order: 8003 is 0x1F43 and is stored as
// 0x431F on a little-endian machine. It may stay 0 where the port is passed separately, as in
// connect_by_ip.
struct endpoint_addr ep4(u16 port_host = 0) {
  struct endpoint_addr e;
  memset(&e, 0, sizeof(e));
  e.family = 2;
  e.addr[0] = 127;
  e.addr[3] = 1;
  e.port = (u16)__builtin_bswap16(port_host);
  return e;
}

// Family 10 is AF_INET6 on Linux, and a last byte of 1 makes the address ::1.
struct endpoint_addr ep6_loopback() {
  struct endpoint_addr e;
  memset(&e, 0, sizeof(e));
  e.family = 10;
  e.is_ipv6 = 1;
  e.addr[15] = 1;
  return e;
}

// One structure serves both families, because the port sits at the same offset in sockaddr_in and
// sockaddr_in6. kernel_getsockname returns the address length on success, hence the check for a
// positive value.
u16 local_port(struct socket* s) {
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  EXPECT_GT(kernel_getsockname(s, reinterpret_cast<struct sockaddr*>(&a)), 0);
  return (u16)__builtin_bswap16(a.sin6_port);
}

// A kernel listener on loopback (IPv4 or IPv6) that tests accept from.
struct listener {
  struct socket* s = nullptr;
  u16 port = 0;
  explicit listener(int family = AF_INET, int backlog = 16) {
    EXPECT_EQ(sock_create_kern(&init_net, family, SOCK_STREAM, 0, &s), 0);
    // The zeroed storage is large enough for either family and leaves the port at 0, so the kernel
    // picks a free one.
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    int len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<struct sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      // INADDR_LOOPBACK is the host-order number 0x7F000001, while the address field wants network
      // order.
      a->sin_addr.s_addr = __builtin_bswap32(INADDR_LOOPBACK);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<struct sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(*a);
    }
    EXPECT_EQ(kernel_bind(s, reinterpret_cast<struct sockaddr*>(&ss), len), 0);
    EXPECT_EQ(kernel_listen(s, backlog), 0);
    // The port was chosen during the bind, so it can only be read back now.
    port = local_port(s);
  }
  // With flags 0 this blocks until a connection is queued. The caller owns the returned socket and
  // must release it.
  struct socket* accept() {
    struct socket* c = nullptr;
    EXPECT_EQ(kernel_accept(s, &c, 0), 0);
    return c;
  }
  ~listener() { sock_release(s); }
};

// Sends one buffer and returns what the kernel accepted, which may be less than len. The
// const_cast is there because kvec has no const form; a send only reads the data.
int ksend(struct socket* s, const void* buf, size_t len) {
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  struct kvec v = {const_cast<void*>(buf), len};
  return kernel_sendmsg(s, &m, &v, 1, len);
}

// A connected TCP sock and the accepted kernel socket of its peer.
struct conn {
  listener lsn;
  struct qelt_sock* sock = nullptr;
  struct socket* peer = nullptr;
  conn() {
    sock = sock_standard_construct_tcp();
    EXPECT_NE(sock, nullptr);
    sock->connect_timeout_ms = 2000;
    struct endpoint_addr e = ep4();
    // The connect can finish before accept runs, because the kernel completes the handshake and
    // queues the connection on the listener.
    EXPECT_TRUE(sock->ops->connect_by_ip(sock, &e, lsn.port));
    peer = lsn.accept();
  }
  ~conn() {
    // A test that closes the peer itself sets the pointer to null, so that it is not released
    // twice here.
    if (peer) sock_release(peer);
    sock_virtual_destruct(sock);
  }
};

// Fake transports that script the results of sendto and recv_timeout.
std::vector<ssize_t> g_script;
// The index of the next scripted result. It goes back to 0 with each new script, and afterwards
// tells how many transport calls were made.
size_t g_step = 0;
// Milliseconds by which each fake receive moves the clock. It is global, so a test that sets it
// puts it back to 0 for the tests that follow.
u64 g_advance_per_call = 0;

ssize_t fake_sendto(struct qelt_sock*, struct iov_iter* iter, s32, const struct endpoint_addr*) {
  ssize_t r = g_script[g_step++];
  // Moving the iterator on by the accepted bytes is what a real transport does; an error or a 0
  // leaves it where it was.
  if (r > 0) iov_iter_advance(iter, (size_t)r);
  return r;
}

ssize_t fake_recv(struct qelt_sock*, struct iov_iter* iter, s32, s32) {
  // Time passes before the result is returned, so a call that delivers data also uses up part of
  // the caller's budget.
  if (g_advance_per_call) kclock_advance_ms(g_advance_per_call);
  ssize_t r = g_script[g_step++];
  if (r > 0) iov_iter_zero((size_t)r, iter);
  return r;
}

// Fake socks live on the stack and have no kernel socket, so there is nothing to release.
void fake_uninit(struct qelt_sock*) {}

const struct sock_ops fake_ops = {
    .uninit = fake_uninit,
    .sendto = fake_sendto,
    .recv_timeout = fake_recv,
};

struct qelt_sock fake_sock(bool datagram) {
  // Zeroing leaves the kernel socket null and the flags clear, so only paths that go through the
  // scripted slots may be run on this record.
  struct qelt_sock s;
  memset(&s, 0, sizeof(s));
  s.ops = &fake_ops;
  s.is_datagram = datagram;
  strcpy(s.name, "fake:1");
  INIT_LIST_HEAD(&s.poll_link);
  return s;
}

// Captures log lines for the lifetime of the object. Clearing at the start keeps lines from
// earlier tests from satisfying a later check.
struct log_capture {
  log_capture() {
    klog_capture_start();
    klog_capture_clear();
  }
  ~log_capture() { klog_capture_stop(); }
};

}  // namespace

TEST(Sock, ConstructionAndSlotTable) {
  struct qelt_sock* s4 = sock_standard_construct_tcp();
  struct qelt_sock* s6 = sock_standard_construct_tcp_v6();
  ASSERT_NE(s4, nullptr);
  ASSERT_NE(s6, nullptr);
  EXPECT_EQ(s4->family, 2);
  EXPECT_EQ(s6->family, 10);
  EXPECT_TRUE(s4->used_since_sweep);
  EXPECT_EQ(s4->ops, &standard_ops);
  // This slot is empty for the standard transport but filled for RDMA, so a caller has to test it
  // before calling.
  EXPECT_EQ(standard_ops.detect_nic_status, nullptr);
  // GFP_NOFS keeps memory reclaim for this socket from entering filesystem code, which matters
  // when the traffic itself serves a filesystem.
  EXPECT_EQ(s4->kernel_sock->sk->sk_allocation, GFP_NOFS);
  EXPECT_EQ(s4->name[0], '\0');
  sock_virtual_destruct(s4);
  sock_virtual_destruct(s6);

  // A socket the kernel cannot create: null from the heap constructors, -1 in place.
  kfault_fail_sock_create(-ENOBUFS, 2);
  // The fault is armed for two creations, one for each of the two constructor calls checked here.
  EXPECT_EQ(sock_standard_construct_tcp(), nullptr);
  struct qelt_sock failed;
  EXPECT_EQ(sock_standard_construct_udp(&failed), -1);
  kfault_clear_net();

  struct qelt_sock udp;
  ASSERT_EQ(sock_standard_construct_udp(&udp), 0);
  EXPECT_TRUE(udp.is_datagram);
  // A sock constructed in place is taken down with uninit, which releases the kernel socket and
  // clears the pointer. sock_virtual_destruct is used for the ones from the heap constructors.
  udp.ops->uninit(&udp);
  EXPECT_EQ(udp.kernel_sock, nullptr);
  EXPECT_EQ(sock_standard_construct_udp_v6(nullptr), -1);
}

TEST(Sock, ConnectNamesThePeer) {
  conn c;
  EXPECT_EQ(std::string(c.sock->name), "127.0.0.1:" + std::to_string(c.lsn.port));
  EXPECT_EQ(c.sock->peer_addr[0], 127);
  EXPECT_EQ(c.sock->peer_is_ipv6, 0);

  // IPv4 bound to the wildcard first: the connect still writes the peer text.
  listener l4;
  struct qelt_sock* b4 = sock_standard_construct_tcp();
  b4->connect_timeout_ms = 2000;
  ASSERT_TRUE(b4->ops->bind_to_addr(b4, nullptr, 0));
  // The IPv4 bind leaves the name empty, so the connect that follows can fill in the peer text.
  EXPECT_EQ(b4->name[0], '\0');
  struct endpoint_addr e = ep4();
  ASSERT_TRUE(b4->ops->connect_by_ip(b4, &e, l4.port));
  EXPECT_EQ(std::string(b4->name), "127.0.0.1:" + std::to_string(l4.port));
  sock_virtual_destruct(b4);

  // IPv6 bound first keeps the name its bind wrote.
  listener l6(AF_INET6);
  struct qelt_sock* b6 = sock_standard_construct_tcp_v6();
  b6->connect_timeout_ms = 2000;
  ASSERT_TRUE(b6->ops->bind_to_addr(b6, nullptr, 0));
  // The name shows the port that was asked for, 0, and not the one the kernel assigned. As it is
  // no longer empty, the connect below leaves it alone.
  EXPECT_STREQ(b6->name, "Listen(Port: 0)");
  struct endpoint_addr e6 = ep6_loopback();
  ASSERT_TRUE(b6->ops->connect_by_ip(b6, &e6, l6.port));
  EXPECT_STREQ(b6->name, "Listen(Port: 0)");
  EXPECT_EQ(b6->peer_addr[15], 0);  // nothing copied either
  sock_virtual_destruct(b6);
}

TEST(Sock, ConnectFailures) {
  u16 dead_port;
  {
    listener gone;
    // The listener is closed at the end of this block, so nothing listens on the remembered port
    // and a connect to it is refused.
    dead_port = gone.port;
  }
  struct endpoint_addr e = ep4();
  struct qelt_sock* s = sock_standard_construct_tcp();
  s->connect_timeout_ms = 2000;
  EXPECT_FALSE(s->ops->connect_by_ip(s, &e, dead_port));  // refused: the poll sees ERR/HUP
  EXPECT_EQ(s->name[0], '\0');
  sock_virtual_destruct(s);

  // A listener whose queue is full never answers: a zero limit checks once, a limit waits it out.
  listener full(AF_INET, 0);
  std::vector<struct qelt_sock*> fillers;
  // Four attempts are more than a backlog of 0 can hold. Some may connect and others time out, so
  // their results are ignored; all stay open until the end to keep the queue full.
  for (int i = 0; i < 4; i++) {
    struct qelt_sock* f = sock_standard_construct_tcp();
    f->connect_timeout_ms = 100;
    f->ops->connect_by_ip(f, &e, full.port);
    fillers.push_back(f);
  }
  s = sock_standard_construct_tcp();
  s->connect_timeout_ms = 0;
  EXPECT_FALSE(s->ops->connect_by_ip(s, &e, full.port));
  sock_virtual_destruct(s);
  s = sock_standard_construct_tcp();
  s->connect_timeout_ms = 300;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->ops->connect_by_ip(s, &e, full.port));
  // The lower bound sits 50 ms under the 300 ms limit, so a slightly coarse timer does not fail
  // the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  sock_virtual_destruct(s);
  for (auto* f : fillers) sock_virtual_destruct(f);
}

TEST(Sock, BindListenShutdownAndSetters) {
  log_capture cap;
  struct qelt_sock* s = sock_standard_construct_tcp();
  EXPECT_TRUE(s->ops->shutdown(s));  // never connected: -107 counts as success
  struct nic_addr lo;
  memset(&lo, 0, sizeof(lo));
  lo.addr[0] = 127;
  lo.addr[3] = 1;
  ASSERT_TRUE(s->ops->bind_to_addr(s, &lo, 0));
  EXPECT_TRUE(s->ops->listen(s));
  // The bind asked for port 0, so the real number is read back for the conflict check that
  // follows.
  const u16 port = local_port(s->kernel_sock);

  // A second bind of the same port fails with the warning.
  struct qelt_sock* t = sock_standard_construct_tcp();
  EXPECT_FALSE(t->ops->bind_to_addr(t, &lo, port));
  // On Linux, -98 is EADDRINUSE, and the warning carries the address, port and raw result.
  EXPECT_TRUE(klog_contains(("cancle to bind port: 127.0.0.1:" + std::to_string(port) + " ret: -98").c_str()));
  sock_virtual_destruct(t);

  struct qelt_sock bad;
  memset(&bad, 0, sizeof(bad));
  bad.ops = &standard_ops;
  // The record has no kernel socket, so the bind must turn down the unknown family before it
  // reaches for one.
  bad.family = 1;
  EXPECT_FALSE(bad.ops->bind_to_addr(&bad, nullptr, 0));
  EXPECT_TRUE(klog_contains("unrecognized sock domain:1"));

  EXPECT_EQ(sock_standard_set_send_timeout(s, 7), 0);
  // The setter takes seconds and the socket stores ticks: 7 seconds are 7000 at 1000 ticks per
  // second.
  EXPECT_EQ(s->kernel_sock->sk->sk_sndtimeo, 7000);
  EXPECT_EQ(sock_standard_set_recv_timeout(s, 9), 0);
  EXPECT_EQ(s->kernel_sock->sk->sk_rcvtimeo, 9000);
  EXPECT_TRUE(sock_standard_set_keepalive(s, true, 30, 5, 3));
  EXPECT_TRUE(sock_standard_set_tcp_no_delay(s, true));
  EXPECT_TRUE(sock_standard_set_tcp_cork(s, false));
  EXPECT_TRUE(sock_standard_set_reuse_addr(s, true));
  EXPECT_TRUE(sock_standard_set_rcv_buf(s, 1 << 16));
  s32 rb = 0;
  EXPECT_TRUE(sock_standard_get_rcv_buf(s, &rb));
  // Linux doubles the requested receive buffer to cover its bookkeeping, so asking for 65536 reads
  // back as 131072.
  EXPECT_EQ(rb, 2 << 16);
  EXPECT_FALSE(sock_standard_bind_nic(s, "lo", -1));
  EXPECT_TRUE(sock_standard_set_broadcast(s, true));
  sock_virtual_destruct(s);

  struct qelt_sock* s6 = sock_standard_construct_tcp_v6();
  EXPECT_TRUE(sock_standard_set_broadcast(s6, true));  // no call for IPv6
  // The value starts at 1, so the 0 found afterwards must have come from the kernel and shows that
  // the option was never set.
  int v = 1, len = sizeof(v);
  EXPECT_EQ(kernel_getsockopt(s6->kernel_sock, SOL_SOCKET, SO_BROADCAST, &v, &len), 0);
  EXPECT_EQ(v, 0);
  sock_virtual_destruct(s6);
}

TEST(Sock, DestructWarnsAboutAConnectedSocket) {
  log_capture cap;
  struct qelt_sock* s = sock_standard_construct_tcp();
  strcpy(s->name, "10.1.1.1:8003");
  // The flag is set by hand on a sock that never connected, which is enough to trigger the
  // warning; the name is what identifies the sock in it.
  s->is_connected = true;
  sock_virtual_destruct(s);
  EXPECT_TRUE(klog_contains("warn: connected socket 10.1.1.1:8003 still not disconnected"));
}

TEST(Sock, SendtoLoopAndMapping) {
  log_capture cap;
  char buf[100] = {0};
  // TCP: 60 + 40 makes the whole length, with one partial send in the summary.
  struct qelt_sock tcp = fake_sock(false);
  g_script = {60, 40};
  g_step = 0;
  EXPECT_EQ(socket_sendto(&tcp, buf, 100, nullptr), 100);
  EXPECT_TRUE(klog_contains("send data ret/expected: 100/100 to: fake:1 and retry_times: 1"));
  // A 0 result becomes -103; an error stays.
  g_script = {0};
  g_step = 0;
  EXPECT_EQ(socket_sendto(&tcp, buf, 100, nullptr), -103);
  EXPECT_TRUE(klog_contains("send_res/expected: 0/100, ret: -103(Software caused connection abort)"));
  g_script = {-32};
  g_step = 0;
  EXPECT_EQ(socket_sendto(&tcp, buf, 100, nullptr), -32);
  // UDP: one call, its result unchanged.
  struct qelt_sock udp = fake_sock(true);
  // A datagram goes out as one message, so a short result of 30 out of 100 is returned as it is
  // instead of being continued. The step count confirms that no second call was made.
  for (ssize_t r : {(ssize_t)0, (ssize_t)-11, (ssize_t)30}) {
    g_script = {r};
    g_step = 0;
    EXPECT_EQ(socket_sendto(&udp, buf, 100, nullptr), r);
    EXPECT_EQ(g_step, 1u);
  }
}

TEST(Sock, RecvExactMapping) {
  log_capture cap;
  char buf[40];
  // The byte count is reported apart from the result, so a caller can tell how much arrived before
  // an error: 10 bytes and then a closed stream give -103 with a count of 10.
  u64 received = 0;
  struct qelt_sock s = fake_sock(false);
  const struct {
    std::vector<ssize_t> script;
    ssize_t result;
    u64 received;
  } cases[] = {
      {{10, 30}, 40, 40}, {{10, 0}, -103, 10},  // the peer closed the stream
      {{-110}, -110, 0},                        // poll timeout
      {{-4}, -4, 0},                            // fatal signal
      {{5, -70}, -70, 5},                       // poll error or hang-up
  };
  for (const auto& c : cases) {
    g_script = c.script;
    g_step = 0;
    received = 0;
    EXPECT_EQ(sock_recv_exact_timeout_ex(&s, buf, sizeof(buf), 1000, &received), c.result);
    EXPECT_EQ(received, c.received);
  }
  // The number before the slash is the result of the last call, not the running total; 10 bytes
  // had already arrived in that case.
  EXPECT_TRUE(klog_contains("recv_res/expected: 0/40, ret: -103(Software caused connection abort)"));

  // The time budget runs out with bytes missing: -11.
  qelt_test::virtual_clock vc;
  // The first call ends at 600 ms, inside the 1000 ms budget. The second ends at 1200 ms and
  // exhausts it, so two bytes are counted and the third result is never used.
  g_advance_per_call = 600;
  g_script = {1, 1, 1};
  g_step = 0;
  received = 0;
  EXPECT_EQ(sock_recv_exact_timeout_ex(&s, buf, sizeof(buf), 1000, &received), -11);
  EXPECT_EQ(received, 2u);
  g_advance_per_call = 0;

  // A shutting-down sock does not log its receive failures.
  klog_capture_clear();
  // The same text was logged by the closed-stream case above, so the capture was cleared first;
  // otherwise the absence check below would fail.
  s.is_shutting_down = true;
  g_script = {0};
  g_step = 0;
  EXPECT_EQ(sock_recv_exact_timeout_ex(&s, buf, sizeof(buf), 1000, &received), -103);
  EXPECT_FALSE(klog_contains("recv_res/expected"));
}

TEST(Sock, RealStreamErrors) {
  log_capture cap;
  {
    conn c;
    char buf[40];
    u64 received = 0;
    // Nothing queued within the limit: -110 (a zero limit polls once).
    EXPECT_EQ(sock_recv_exact_timeout_ex(c.sock, buf, sizeof(buf), 0, &received), -110);
    EXPECT_EQ(sock_recv_exact_timeout_ex(c.sock, buf, sizeof(buf), 50, &received), -110);
    // A fatal signal pending: -4.
    send_sig_k(SIGKILL_K, current);
    // The signal is already pending, so the call returns without using up its 5000 ms.
    EXPECT_EQ(sock_recv_exact_timeout_ex(c.sock, buf, sizeof(buf), 5000, &received), -4);
    // Without this, the pending signal would also end the next receive with -4.
    flush_signals(current);
    // The peer closes after 10 of 40 bytes: -103 with 10 counted.
    ASSERT_EQ(ksend(c.peer, "0123456789", 10), 10);
    sock_release(c.peer);
    // The peer has just been released, so the destructor of conn must not do it again.
    c.peer = nullptr;
    EXPECT_EQ(sock_recv_exact_timeout_ex(c.sock, buf, sizeof(buf), 2000, &received), -103);
    EXPECT_EQ(received, 10u);
  }
  // A sock that is not connected shows a hang-up without data: -70 with its warning.
  struct qelt_sock* s = sock_standard_construct_tcp();
  strcpy(s->name, "idle");
  char b[4];
  struct kvec v = {b, 4};
  struct iov_iter it;
  iov_iter_kvec(&it, ITER_DEST, &v, 1, 4);
  // The poll result is examined before any receive is tried, so the hang-up is reported as -70 and
  // not as a receive error.
  EXPECT_EQ(sock_standard_recv_from_timeout(s, &it, 0, nullptr, 100), -70);
  EXPECT_TRUE(klog_contains("catch a hup poll: idle"));
  sock_virtual_destruct(s);
}

TEST(Sock, WholeBufferRoundTrip) {
  conn c;
  std::vector<char> out(4 << 20), in(out.size());
  // The pattern starts 1, 14, 27 and repeats only every 256 bytes, because 13 is odd. Data shifted
  // by any amount that is not a multiple of 256 would fail the comparison.
  for (size_t i = 0; i < out.size(); i++) out[i] = (char)(i * 13 + 1);
  std::thread echo([&] {
    std::vector<char> tmp(1 << 16);
    size_t moved = 0;
    while (moved < out.size()) {
      struct msghdr m;
      memset(&m, 0, sizeof(m));
      struct kvec v = {tmp.data(), tmp.size()};
      int r = kernel_recvmsg(c.peer, &m, &v, 1, tmp.size(), 0);
      if (r <= 0) break;
      // A failed assertion here leaves only the lambda, not the test body.
      ASSERT_EQ(ksend(c.peer, tmp.data(), (size_t)r), r);
      moved += (size_t)r;
    }
  });
  EXPECT_EQ(socket_sendto(c.sock, out.data(), out.size(), nullptr), (ssize_t)out.size());
  u64 received = 0;
  EXPECT_EQ(sock_recv_exact_timeout_ex(c.sock, in.data(), in.size(), 5000, &received), (ssize_t)in.size());
  // The thread uses the connection and the buffer sizes by reference, so it has to finish before
  // they go out of scope.
  echo.join();
  EXPECT_EQ(received, in.size());
  EXPECT_EQ(memcmp(in.data(), out.data(), out.size()), 0);
}

TEST(Sock, ShutdownDrainsUnreadData) {
  conn c;
  char junk[70];
  memset(junk, 'j', sizeof(junk));
  ASSERT_EQ(ksend(c.peer, junk, sizeof(junk)), 70);
  // Let the data arrive before the local shutdown.
  ASSERT_TRUE(qelt_test::wait_until(
      [&] { return (c.sock->kernel_sock->ops->poll(nullptr, c.sock->kernel_sock, nullptr) & EPOLLIN) != 0; }));
  // The peer stays open, so the end of the stream comes from the local shutdown, and the drain
  // reaches it after reading the queued bytes.
  EXPECT_TRUE(c.sock->ops->shutdown_and_recv_disconnect(c.sock, 1000));
  EXPECT_TRUE(c.sock->is_shutting_down);
}

// A peer that never stops sending: the drain gives up when its one time budget is spent.
TEST(Sock, ShutdownDrainStopsWhenItsBudgetIsSpent) {
  // The drain calls shutdown through the sock's own table, and a fake sock has no kernel socket,
  // so that slot simply reports success.
  static const struct sock_ops drain_ops = {
      .uninit = fake_uninit,
      .shutdown = [](struct qelt_sock*) { return true; },
      .sendto = fake_sendto,
      .recv_timeout = fake_recv,
  };
  struct qelt_sock s = fake_sock(false);
  s.ops = &drain_ops;
  qelt_test::virtual_clock vc;
  g_advance_per_call = 30;
  // Ten chunks, then the end of the stream: a drain without a total budget would reach it.
  g_script = std::vector<ssize_t>(10, 32);
  // -ECONNABORTED is the -103 that stands for a closed stream elsewhere in these tests, and the
  // drain takes it as its normal end.
  g_script.push_back(-ECONNABORTED);
  g_step = 0;
  // The function is called through standard_ops while the sock points at drain_ops, so the real
  // drain logic runs over scripted transport calls.
  EXPECT_FALSE(standard_ops.shutdown_and_recv_disconnect(&s, 100));
  EXPECT_EQ(g_step, 4u);  // 30, 60, 90, 120 ms: the fourth chunk ends the budget
  EXPECT_TRUE(s.is_shutting_down);

  // Within the budget the end of the stream still ends the drain with true.
  g_script = {32, 6, -ECONNABORTED};
  g_step = 0;
  // Three calls of 30 ms make 90 ms, so the end of the stream is seen before the 100 ms run out.
  EXPECT_TRUE(standard_ops.shutdown_and_recv_disconnect(&s, 100));
  g_advance_per_call = 0;
}

TEST(Sock, PollSeveralSocks) {
  conn a, b, d;
  LIST_HEAD(list);
  for (auto* s : {a.sock, b.sock, d.sock}) {
    sock_poll_arm(s, POLLIN);
    // The list runs through a member of each sock, so each one must be unlinked before its conn is
    // destroyed, as the end of the test does.
    list_add_tail(&s->poll_link, &list);
  }
  // Timeout 0: one pass, nothing ready.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sock_lib_poll(&list, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));

  // One becomes ready while the poll sleeps: exactly that one is reported, long before the limit.
  struct task_struct* poller = current;
  std::thread later([&] {
    // Sending only once the poller sleeps exercises the wakeup. A byte sent earlier could be found
    // in the first pass without any wait.
    qelt_test::wait_until([&] { return qelt_test::task_asleep(poller); });
    ksend(b.peer, "x", 1);
  });
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(sock_lib_poll(&list, 5000), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(2500));
  later.join();
  EXPECT_EQ(a.sock->poll_revents, 0);
  EXPECT_TRUE(b.sock->poll_revents & POLLIN);
  EXPECT_EQ(d.sock->poll_revents, 0);

  // A reset peer makes its sock ready with the reason in poll_revents.
  for (auto* s : {a.sock, b.sock, d.sock}) sock_poll_arm(s, POLLIN);
  struct linger_k {
    int l_onoff, l_linger;
  } lg = {1, 0};
  // Lingering switched on with a time of 0 makes the release send a reset instead of an orderly
  // close.
  ASSERT_EQ(sock_setsockopt(d.peer, SOL_SOCKET, SO_LINGER, KERNEL_SOCKPTR(&lg), sizeof(lg)), 0);
  sock_release(d.peer);
  d.peer = nullptr;
  // The byte sent to this sock was never read, so it would still be ready and raise the count to
  // 2.
  list_del_init(&b.sock->poll_link);
  EXPECT_EQ(sock_lib_poll(&list, 2000), 1);
  EXPECT_TRUE(d.sock->poll_revents & (POLLERR | POLLHUP));
  list_del_init(&a.sock->poll_link);
  list_del_init(&d.sock->poll_link);
}

TEST(Sock, PollTimeoutsAndSignals) {
  LIST_HEAD(empty);
  auto t0 = std::chrono::steady_clock::now();
  // With no socks to watch, the poll just sleeps for its timeout and returns 0.
  EXPECT_EQ(sock_lib_poll(&empty, 60), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(55));

  conn c;
  LIST_HEAD(list);
  sock_poll_arm(c.sock, POLLIN);
  list_add_tail(&c.sock->poll_link, &list);
  // An ordinary signal does not shorten the wait.
  send_sig_k(10, current);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sock_lib_poll(&list, 150), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  // The ordinary signal is dropped here, so the next part starts with only the SIGKILL it sends
  // itself.
  flush_signals(current);

  // SIGKILL from another task ends the wait at once.
  std::atomic<struct task_struct*> me{current};
  // In the new thread, current would be that thread's own task, so the polling task is captured
  // beforehand.
  std::thread killer([&] {
    qelt_test::wait_until([&] { return qelt_test::task_asleep(me.load()); });
    send_sig_k(SIGKILL_K, me.load());
  });
  t0 = std::chrono::steady_clock::now();
  // An interrupted wait returns 0, the same as a timeout. Only the pending fatal signal checked
  // below tells the two apart.
  EXPECT_EQ(sock_lib_poll(&list, 10000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
  killer.join();
  EXPECT_TRUE(fatal_signal_pending(current));
  // The signal would otherwise stay pending on this task and end the waits of later tests.
  flush_signals(current);
  list_del_init(&c.sock->poll_link);
}

TEST(Sock, DatagramEndpoints) {
  struct qelt_sock a, b;
  ASSERT_EQ(sock_standard_construct_udp(&a), 0);
  ASSERT_EQ(sock_standard_construct_udp(&b), 0);
  struct nic_addr lo;
  memset(&lo, 0, sizeof(lo));
  lo.addr[0] = 127;
  lo.addr[3] = 1;
  ASSERT_TRUE(a.ops->bind_to_addr(&a, &lo, 0));
  ASSERT_TRUE(b.ops->bind_to_addr(&b, &lo, 0));
  EXPECT_TRUE(sock_standard_set_broadcast(&a, true));
  const u16 bport = local_port(b.kernel_sock), aport = local_port(a.kernel_sock);

  // A failed receive still writes family 2 and a zero address.
  struct endpoint_addr from;
  memset(&from, 0x77, sizeof(from));
  char buf[32];
  struct kvec v = {buf, sizeof(buf)};
  struct iov_iter it;
  iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(buf));
  // MSG_DONTWAIT on an empty queue gives -11, which is EAGAIN, without waiting for data.
  EXPECT_EQ(sock_standard_recv_from(&b, &it, MSG_DONTWAIT, &from), -11);
  EXPECT_EQ(from.family, 2);
  EXPECT_EQ(from.is_ipv6, 0);
  EXPECT_EQ(from.addr[0], 0);

  struct endpoint_addr to = ep4(bport);
  EXPECT_EQ(socket_sendto(&a, "datagram", 8, &to), 8);
  // A receive moves the iterator on, so it is set up again for the full 32 bytes before each use;
  // 8 received bytes then leave 24.
  iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(buf));
  EXPECT_EQ(sock_standard_recv_from_timeout(&b, &it, 0, &from, 2000), 8);
  EXPECT_EQ(iov_iter_count(&it), sizeof(buf) - 8);
  EXPECT_EQ(memcmp(buf, "datagram", 8), 0);
  EXPECT_EQ(from.family, 2);
  EXPECT_EQ(from.addr[0], 127);
  // The sender's port arrives in network order, while local_port returns host order, so one side
  // is swapped.
  EXPECT_EQ(__builtin_bswap16(from.port), aport);

  // Broadcast helper: the send loop to an IPv4 address and a host-order port.
  const u8 lo4[4] = {127, 0, 0, 1};
  EXPECT_EQ(sock_standard_broadcast(&a, "bc", 2, 0, lo4, bport), 2);
  iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(buf));
  EXPECT_EQ(sock_standard_recv_from_timeout(&b, &it, 0, nullptr, 2000), 2);
  a.ops->uninit(&a);
  b.ops->uninit(&b);
}

TEST(Sock, ErrnoWords) {
  const struct {
    ssize_t err;
    const char* text;
  } cases[] = {{-4, "Interrupted system call"},
               {-11, "Try again"},
               {-32, "Broken pipe"},
               {-70, "Communication error on send"},
               {-90, "Message too long"},
               {-100, "Network is down"},
               {-101, "Network is unreachable"},
               {-102, "Network dropped connection because of reset"},
               {-103, "Software caused connection abort"},
               {-104, "Connection reset by peer"},
               {-110, "Connection timed out"},
               {-113, "No route to host"},
               {-1, "Unrecognized error code, support next"},
               {0, "Unrecognized error code, support next"},
               {110, "Unrecognized error code, support next"}};
  // Only negative codes are looked up: -110 has its own text, while 110, 0 and the unlisted -1 get
  // the fallback.
  for (const auto& c : cases) EXPECT_STREQ(sock_errno_to_str(c.err), c.text) << c.err;
}

TEST(SockRdma, NeverConstructedAndFallsBack) {
  log_capture cap;
  for (int i = 0; i < 3; i++) EXPECT_EQ(sock_rdma_construct(), nullptr);
  EXPECT_EQ(klog_count("qelt:"), 0);  // silent
  EXPECT_FALSE(sock_rdma_rdma_devs_exist());
  EXPECT_EQ(sock_rdma_map_sg(), 0);
  EXPECT_EQ(rdma_ops.detect_nic_status(nullptr), 2);
  EXPECT_EQ(sock_rdma_check_local_ib_port_state(nullptr), 2);

  // The slots of a hand-made RDMA record fail with their words.
  struct qelt_sock r;
  // The constructor yields no object, so the record is built by hand to reach the RDMA slots. It
  // has no kernel socket or device behind it.
  memset(&r, 0, sizeof(r));
  r.transport = SOCK_TRANSPORT_RDMA;
  r.ops = &rdma_ops;
  INIT_LIST_HEAD(&r.poll_link);
  EXPECT_FALSE(r.ops->shutdown_and_recv_disconnect(&r, 10));
  EXPECT_TRUE(klog_contains("failed to shutdown rdma"));
  EXPECT_FALSE(r.ops->bind_to_addr(&r, nullptr, 0));
  EXPECT_TRUE(klog_contains("bind sock_rdma unsuccessful"));
  EXPECT_TRUE(klog_contains("run here unexpected"));
  char buf[8];
  EXPECT_EQ(socket_sendto(&r, buf, sizeof(buf), nullptr), -1);  // one call, unchanged
  // An RDMA sock in a poll list counts as ready (its poll returns -1).
  LIST_HEAD(list);
  sock_poll_arm(&r, POLLIN);
  list_add_tail(&r.poll_link, &list);
  EXPECT_EQ(sock_lib_poll(&list, 0), 1);
  // The -1 from its poll, held in 16 bits, is 0xffff, so any event bit a caller tests appears set.
  EXPECT_EQ(r.poll_revents, 0xffff);
  list_del_init(&r.poll_link);
}

TEST(Sock, Ipv6DatagramEndpoints) {
  struct qelt_sock a, b;
  ASSERT_EQ(sock_standard_construct_udp_v6(&a), 0);
  ASSERT_EQ(sock_standard_construct_udp_v6(&b), 0);
  struct nic_addr lo6;
  memset(&lo6, 0, sizeof(lo6));
  lo6.is_ipv6 = 1;
  lo6.addr[15] = 1;
  ASSERT_TRUE(a.ops->bind_to_addr(&a, &lo6, 0));
  ASSERT_TRUE(b.ops->bind_to_addr(&b, &lo6, 0));
  EXPECT_STREQ(b.name, "Listen(Port: 0)");
  struct endpoint_addr to = ep6_loopback();
  // b.name shows the requested port 0, so the destination is built from the port the kernel really
  // assigned, swapped to network order.
  to.port = (u16)__builtin_bswap16(local_port(b.kernel_sock));
  EXPECT_EQ(socket_sendto(&a, "six", 3, &to), 3);

  struct endpoint_addr from;
  memset(&from, 0, sizeof(from));
  char buf[8];
  struct kvec v = {buf, sizeof(buf)};
  struct iov_iter it;
  iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(buf));
  EXPECT_EQ(sock_standard_recv_from_timeout(&b, &it, 0, &from, 2000), 3);
  EXPECT_EQ(from.family, 10);
  EXPECT_EQ(from.is_ipv6, 1);
  EXPECT_EQ(from.addr[15], 1);
  EXPECT_EQ(__builtin_bswap16(from.port), local_port(a.kernel_sock));
  // The helper takes the port in host order and returns a heap text that the caller frees. An IPv6
  // address gets no brackets, so port 5000 would read "::1:5000".
  char* text = sock_lib_endpoint_addr_to_str_dup(&from, __builtin_bswap16(from.port));
  EXPECT_EQ(std::string(text), "::1:" + std::to_string(local_port(a.kernel_sock)));
  kfree(text);
  a.ops->uninit(&a);
  b.ops->uninit(&b);
}

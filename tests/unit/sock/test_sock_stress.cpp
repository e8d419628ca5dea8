// Many tasks each polling several connections at once while peers answer from other threads:
// no wake-up may be lost (every poll ends well before its limit) and every byte arrives. Runs
// under the thread sanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "source/common/net/sock/sock.h"

namespace {

// Opens 24 loopback connections and drives them from six task threads, while one peer thread per
// connection echoes what it receives. In each round a task sends one message on each of its four
// connections, then polls those still unanswered until all have replied. A poll that returns 0
// counts as lost; failed sends and wrong replies count as bad. Both counters are checked after all
// threads have been joined.
constexpr int k_tasks = 6;
constexpr int k_conns = 4;
constexpr int k_rounds = 150;

struct echo_pair {
  struct qelt_sock* cli = nullptr;
  struct qelt_sock srv;
};

}  // namespace

TEST(SockStress, ManyPollersNoLostWakeups) {
  struct socket* lsn = nullptr;
  ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_STREAM, 0, &lsn), 0);
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(kernel_bind(lsn, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(kernel_listen(lsn, 64), 0);
  // The bind used port 0, so the port actually chosen is read back here.
  ASSERT_GT(kernel_getsockname(lsn, reinterpret_cast<struct sockaddr*>(&a)), 0);
  const u16 port = (u16)__builtin_bswap16(a.sin6_port);

  // Sized once and never grown: the threads keep references to the elements, and each poll_link is
  // linked by address.
  std::vector<echo_pair> pairs(k_tasks * k_conns);
  struct endpoint_addr ep;
  memset(&ep, 0, sizeof(ep));
  ep.family = 10;
  ep.is_ipv6 = 1;
  ep.addr[15] = 1;
  for (auto& p : pairs) {
    p.cli = sock_standard_construct_tcp_v6();
    ASSERT_NE(p.cli, nullptr);
    p.cli->connect_timeout_ms = 5000;
    ASSERT_TRUE(p.cli->ops->connect_by_ip(p.cli, &ep, port));
    struct socket* s = nullptr;
    // Accepting right after each connect matches every client with its own server socket.
    ASSERT_EQ(kernel_accept(lsn, &s, 0), 0);
    memset(&p.srv, 0, sizeof(p.srv));
    p.srv.ops = &standard_ops;
    p.srv.family = 10;
    p.srv.kernel_sock = s;
    INIT_LIST_HEAD(&p.srv.poll_link);
  }

  // Peers: one thread per pair echoes every 16-byte message back.
  std::vector<std::thread> peers;
  for (auto& p : pairs) {
    peers.emplace_back([&p] {
      char buf[16];
      u64 got = 0;
      for (int r = 0; r < k_rounds; r++) {
        // The time limit lets a peer end, and be joined, when its task has given up early.
        if (sock_recv_exact_timeout_ex(&p.srv, buf, sizeof(buf), 5000, &got) != (ssize_t)sizeof(buf)) return;
        if (socket_sendto(&p.srv, buf, sizeof(buf), nullptr) != (ssize_t)sizeof(buf)) return;
      }
    });
  }

  std::atomic<int> lost{0}, bad{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < k_tasks; t++) {
    tasks.emplace_back([&, t] {
      // Task 2 gets pairs 8 to 11, so no client socket is shared between tasks.
      echo_pair* mine = &pairs[t * k_conns];
      for (int r = 0; r < k_rounds; r++) {
        for (int c = 0; c < k_conns; c++) {
          char msg[16];
          // The letter changes with round and connection, so a stale or crossed reply is noticed:
          // r=25, c=3 gives 28 % 26 = 2, 'c'.
          memset(msg, 'a' + (r + c) % 26, sizeof(msg));
          if (socket_sendto(mine[c].cli, msg, sizeof(msg), nullptr) != (ssize_t)sizeof(msg)) bad++;
        }
        int answered = 0;
        bool seen[k_conns] = {false};
        while (answered < k_conns) {
          LIST_HEAD(list);
          for (int c = 0; c < k_conns; c++) {
            if (seen[c]) continue;
            sock_poll_arm(mine[c].cli, POLLIN);
            list_add_tail(&mine[c].cli->poll_link, &list);
          }
          const s32 n = sock_lib_poll(&list, 5000);
          for (int c = 0; c < k_conns; c++) {
            if (seen[c]) continue;
            // Unlinks ready and idle sockets alike, since the list head lives on the stack and is
            // rebuilt on each pass.
            list_del_init(&mine[c].cli->poll_link);
            if (!(mine[c].cli->poll_revents & POLLIN)) continue;
            char back[16];
            u64 got = 0;
            if (sock_recv_exact_timeout_ex(mine[c].cli, back, sizeof(back), 5000, &got) != (ssize_t)sizeof(back) ||
                back[0] != 'a' + (r + c) % 26)
              bad++;
            seen[c] = true;
            answered++;
          }
          // Tested after the loop so that returning leaves no socket linked to the dead list head.
          if (n == 0) {
            lost++;
            return;
          }
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  for (auto& t : peers) t.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(bad.load(), 0);

  for (auto& p : pairs) {
    p.srv.ops->uninit(&p.srv);
    sock_virtual_destruct(p.cli);
  }
  sock_release(lsn);
}

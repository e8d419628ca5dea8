// Socket path over loopback TCP: one block sent with socket_sendto and taken whole with
// sock_recv_exact_timeout_ex by the peer, which answers with 8 bytes, at 4 KiB, 64 KiB and
// 1 MiB, and eight such pairs in parallel with 1 MiB blocks; against the same exchanges on the
// bare host descriptors (non-blocking sendmsg/recvmsg and a poll on EAGAIN) as the ceiling,
// measured in the same run. The table at the end prints the kernel sockets' rate as a share of
// the ceiling's (1.00: as fast), with the client thread's system calls and context switches per
// exchange.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_counts.h"
#include "kernel/net.h"
#include "kernel/net_host.h"
#include "source/common/net/sock/sock.h"
#include "source/os/log.h"

namespace {

std::string key_for(benchmark::State& state, const char* kind, size_t block) {
  return std::string(kind) + (state.threads() > 1 ? "-streams/" : "/") + std::to_string(block);
}

struct pair {
  struct socket* lsn = nullptr;
  struct socket* cli = nullptr;
  struct socket* srv = nullptr;
  pair() {
    sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &lsn);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = __builtin_bswap32(INADDR_LOOPBACK);
    kernel_bind(lsn, reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
    kernel_listen(lsn, 4);
    kernel_getsockname(lsn, reinterpret_cast<struct sockaddr*>(&a));
    sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &cli);
    kernel_connect(cli, reinterpret_cast<struct sockaddr*>(&a), sizeof(a), 0);
    kernel_accept(lsn, &srv, 0);
  }
  ~pair() {
    sock_release(cli);
    sock_release(srv);
    sock_release(lsn);
  }
};

struct qelt_sock wrap(struct socket* ks) {
  struct qelt_sock s;
  memset(&s, 0, sizeof(s));
  s.ops = &standard_ops;
  s.family = AF_INET;
  s.kernel_sock = ks;
  INIT_LIST_HEAD(&s.poll_link);
  return s;
}

void bm_sock_exchange(benchmark::State& state) {
  const size_t block = (size_t)state.range(0);
  pair p;
  struct qelt_sock c = wrap(p.cli), s = wrap(p.srv);
  std::vector<char> out(block, 'x'), in(block);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    u64 got = 0;
    while (!stop.load()) {
      if (sock_recv_exact_timeout_ex(&s, in.data(), block, 1000, &got) != (ssize_t)block) continue;
      socket_sendto(&s, "ackackac", 8, nullptr);
    }
  });
  char ack[8];
  u64 got = 0;
  bench_counts::timed_loop(state, key_for(state, "sock", block), [&] {
    return socket_sendto(&c, out.data(), block, nullptr) == (ssize_t)block &&
           sock_recv_exact_timeout_ex(&c, ack, sizeof(ack), 5000, &got) == (ssize_t)sizeof(ack);
  });
  stop = true;
  peer.join();
  state.SetBytesProcessed((int64_t)(state.iterations() * block));
}

// The same exchange on the host descriptors.
void raw_send(int fd, const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    struct iovec v = {const_cast<char*>(buf) + done, len - done};
    long r = kernel_host_net::sendmsg(fd, nullptr, 0, &v, 1, 0);
    if (r > 0) {
      done += (size_t)r;
      continue;
    }
    if (r != -EAGAIN) return;
    kernel_host_net::poll_one(fd, EPOLLOUT, 1000);
  }
}

bool raw_recv(int fd, char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    struct iovec v = {buf + done, len - done};
    int nl = 0, fl = 0;
    long r = kernel_host_net::recvmsg(fd, nullptr, &nl, &v, 1, 0, &fl);
    if (r > 0) {
      done += (size_t)r;
      continue;
    }
    if (r != -EAGAIN) return false;
    if (kernel_host_net::poll_one(fd, EPOLLIN, 1000) <= 0) return false;
  }
  return true;
}

void bm_raw_exchange(benchmark::State& state) {
  const size_t block = (size_t)state.range(0);
  pair p;
  const int cfd = p.cli->sk->sk_hostfd, sfd = p.srv->sk->sk_hostfd;
  std::vector<char> out(block, 'x'), in(block);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop.load()) {
      if (!raw_recv(sfd, in.data(), block)) continue;
      raw_send(sfd, "ackackac", 8);
    }
  });
  char ack[8];
  bench_counts::timed_loop(state, key_for(state, "raw", block), [&] {
    raw_send(cfd, out.data(), block);
    return raw_recv(cfd, ack, sizeof(ack));
  });
  stop = true;
  peer.join();
  state.SetBytesProcessed((int64_t)(state.iterations() * block));
}

BENCHMARK(bm_raw_exchange)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(bm_sock_exchange)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(bm_raw_exchange)->Arg(1 << 20)->Threads(8)->UseRealTime();
BENCHMARK(bm_sock_exchange)->Arg(1 << 20)->Threads(8)->UseRealTime();

std::string key_of(const std::string& name) {
  const long arg = std::atol(name.substr(name.find('/') + 1).c_str());
  return (name.rfind("bm_raw", 0) == 0 ? "raw/" : "sock/") + std::to_string(arg);
}

}  // namespace

int main(int argc, char** argv) {
  qelt_trace_level = QELT_LOG_WARN_LEVEL;  // the idle peer's receive timeouts are not news
  bench_counts::counts_reporter rep(key_of);
  // Each repetition makes a fresh connection, and at 1 MiB the host's congestion control gives it
  // one of two windows (one or two round trips per exchange) on either road alike; 21 repetitions
  // let the medians follow the two modes' shares instead of the luck of three draws.
  bench_counts::run_interleaved(argc, argv, &rep, 21);
  using bench_counts::cpu_us_median;
  using bench_counts::cs_median;
  using bench_counts::rate_median;
  using bench_counts::sys_median;
  std::printf("\nexchanges per second (median of the runs), kernel sockets against the bare host descriptors\n");
  std::printf("(ratio = sock/raw; the goal is 0.9 or more), and the client thread's CPU time (cpu ratio =\n");
  std::printf("raw/sock, which a loaded machine moves far less), system calls and context switches per exchange:\n");
  std::printf("%18s %12s %12s %7s %9s %9s %9s %9s %9s %9s %9s\n", "block", "sock/s", "raw/s", "ratio", "sock us",
              "raw us", "cpu rat", "sock sys", "raw sys", "sock cs", "raw cs");
  for (const char* kind : {"/", "-streams/"}) {
    for (long block : {4096L, 65536L, 1L << 20}) {
      const std::string b = std::to_string(block);
      const double so = rate_median(std::string("sock") + kind + b), ra = rate_median(std::string("raw") + kind + b);
      if (so <= 0 || ra <= 0) continue;
      const bool streams = kind[0] == '-';
      const std::string label = b + (streams ? " x8 streams" : "");
      const double su = streams ? -1 : cpu_us_median("sock/" + b), ru = streams ? -1 : cpu_us_median("raw/" + b);
      std::printf("%18s %12.0f %12.0f %7.2f %9.2f %9.2f %9.3f %9.2f %9.2f %9.2f %9.2f\n", label.c_str(), so, ra,
                  so / ra, su, ru, su > 0 && ru > 0 ? ru / su : -1.0, streams ? -1 : sys_median("sock/" + b),
                  streams ? -1 : sys_median("raw/" + b), streams ? -1 : cs_median("sock/" + b),
                  streams ? -1 : cs_median("raw/" + b));
    }
  }
  return 0;
}

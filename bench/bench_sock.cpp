// Socket path over loopback TCP: one block sent with socket_sendto and taken whole with
// sock_recv_exact_timeout_ex by the peer, which answers with 8 bytes, at 4 KiB, 64 KiB and
// 1 MiB; against the same exchange on the bare host descriptors (blocking polls and plain
// sendmsg/recvmsg) as the ceiling, measured in the same run. The table at the end prints each
// exchange's time as a multiple of the ceiling's. The gap is mostly the hand-off of each
// readiness change through the event watcher to the task waiting in sock_lib_poll.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "kernel/net.h"
#include "kernel/net_host.h"
#include "source/common/net/sock/sock.h"
#include "source/os/log.h"

namespace {

std::map<long, double> g_sock_ns, g_raw_ns;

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
  for (auto _ : state) {
    socket_sendto(&c, out.data(), block, nullptr);
    sock_recv_exact_timeout_ex(&c, ack, sizeof(ack), 5000, &got);
  }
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
  for (auto _ : state) {
    raw_send(cfd, out.data(), block);
    raw_recv(cfd, ack, sizeof(ack));
  }
  stop = true;
  peer.join();
  state.SetBytesProcessed((int64_t)(state.iterations() * block));
}

BENCHMARK(bm_raw_exchange)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(bm_sock_exchange)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();

// Collects the per-iteration real time of each run for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const double ns = r.GetAdjustedRealTime();
      const std::string name = r.benchmark_name();
      const long arg = std::atol(name.substr(name.find('/') + 1).c_str());
      if (name.rfind("bm_raw_exchange", 0) == 0) g_raw_ns[arg] = ns;
      if (name.rfind("bm_sock_exchange", 0) == 0) g_sock_ns[arg] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qelt_trace_level = QELT_LOG_WARN_LEVEL;  // the idle peer's receive timeouts are not news
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%10s %14s %14s %8s\n", "block", "sock ns", "ceiling ns", "ratio");
  for (const auto& [block, ns] : g_sock_ns) {
    const double ceil = g_raw_ns.count(block) ? g_raw_ns[block] : 0;
    std::printf("%10ld %14.0f %14.0f %8.2f\n", block, ns, ceil, ceil > 0 ? ns / ceil : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}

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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_counts.h"
#include "kernel/net.h"
#include "kernel/net_host.h"
#include "source/common/net/sock/sock.h"
#include "source/os/log.h"

namespace {

struct result {
  double rate = 0;  // exchanges per second, summed over the threads of a run
  double sys = -1, cs = -1;
};
std::mutex g_mu;
std::map<std::string, result> g_results;  // by "kind/block" and "kind-streams/block"

void record(benchmark::State& state, const std::string& key, u64 trips, std::chrono::steady_clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  std::lock_guard<std::mutex> g(g_mu);
  result& r = g_results[key];
  if (state.thread_index() == 0) r = result{};
  if (secs > 0) r.rate += (double)trips / secs;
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
  u64 trips = 0;
  bench_counts::thread_counter counts;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    socket_sendto(&c, out.data(), block, nullptr);
    sock_recv_exact_timeout_ex(&c, ack, sizeof(ack), 5000, &got);
    trips++;
  }
  const auto t1 = std::chrono::steady_clock::now();
  counts.report(state);
  stop = true;
  peer.join();
  record(state, std::string(state.threads() > 1 ? "sock-streams/" : "sock/") + std::to_string(block), trips, t1 - t0);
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
  u64 trips = 0;
  bench_counts::thread_counter counts;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    raw_send(cfd, out.data(), block);
    raw_recv(cfd, ack, sizeof(ack));
    trips++;
  }
  const auto t1 = std::chrono::steady_clock::now();
  counts.report(state);
  stop = true;
  peer.join();
  record(state, std::string(state.threads() > 1 ? "raw-streams/" : "raw/") + std::to_string(block), trips, t1 - t0);
  state.SetBytesProcessed((int64_t)(state.iterations() * block));
}

BENCHMARK(bm_raw_exchange)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(bm_sock_exchange)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(bm_raw_exchange)->Arg(1 << 20)->Threads(8)->UseRealTime();
BENCHMARK(bm_sock_exchange)->Arg(1 << 20)->Threads(8)->UseRealTime();

// Keeps the per-exchange counts of each single-threaded run for the table.
class counts_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string name = r.benchmark_name();
      if (name.find("threads:") != std::string::npos) continue;
      const long arg = std::atol(name.substr(name.find('/') + 1).c_str());
      const std::string kind = name.rfind("bm_raw", 0) == 0 ? "raw/" : "sock/";
      std::lock_guard<std::mutex> g(g_mu);
      result& res = g_results[kind + std::to_string(arg)];
      auto sys = r.counters.find("sys/op");
      auto cs = r.counters.find("cs/op");
      if (sys != r.counters.end()) res.sys = sys->second.value;
      if (cs != r.counters.end()) res.cs = cs->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qelt_trace_level = QELT_LOG_WARN_LEVEL;  // the idle peer's receive timeouts are not news
  counts_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::lock_guard<std::mutex> g(g_mu);
  std::printf("\nexchanges per second, kernel sockets against the bare host descriptors (ratio = sock/raw):\n");
  std::printf("%18s %12s %12s %7s %9s %9s %9s %9s\n", "block", "sock/s", "raw/s", "ratio", "sock sys", "raw sys",
              "sock cs", "raw cs");
  for (const char* kind : {"", "-streams"}) {
    for (long block : {4096L, 65536L, 1L << 20}) {
      auto so = g_results.find(std::string("sock") + kind + "/" + std::to_string(block));
      auto ra = g_results.find(std::string("raw") + kind + "/" + std::to_string(block));
      if (so == g_results.end() || ra == g_results.end() || ra->second.rate <= 0) continue;
      const std::string label = std::to_string(block) + (*kind ? " x8 streams" : "");
      std::printf("%18s %12.0f %12.0f %7.2f %9.2f %9.2f %9.2f %9.2f\n", label.c_str(), so->second.rate, ra->second.rate,
                  so->second.rate / ra->second.rate, so->second.sys, ra->second.sys, so->second.cs, ra->second.cs);
    }
  }
  benchmark::Shutdown();
  return 0;
}

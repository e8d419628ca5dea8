// Request/response round trips through a pooled connection to devcluster, against a bare client
// of the same devcluster server (a plain blocking socket writing the same request bytes and
// reading the reply), so the server's own cost is in both; a bare loopback ping-pong of the
// same sizes shows what the server costs. Many threads sharing one node's pool are set against
// as many bare clients and as many bare ping-pongs. The ratios are printed after the runs, with
// the client thread's system calls and context switches per exchange, and once more from pairs
// of bursts of both roads run right after each other, which a loaded machine moves least.
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "devcluster/dc_server.h"
#include "kernel/atomic.h"
#include "kernel/byteorder.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/socket.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/net/sock/sock_lib.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/lib/buff_stor.h"
#include "tests/support/pool_env.h"

// The host's socket calls for the bare ceiling. The kernel's socket header already gives the
// address records and constants (the values are the host's), so the host headers stay out.
extern "C" {
int socket(int domain, int type, int protocol) noexcept;
int bind(int fd, const struct sockaddr* addr, unsigned int len) noexcept;
int listen(int fd, int backlog) noexcept;
int accept(int fd, struct sockaddr* addr, unsigned int* len);
int connect(int fd, const struct sockaddr* addr, unsigned int len);
int getsockname(int fd, struct sockaddr* addr, unsigned int* len) noexcept;
int setsockopt(int fd, int level, int name, const void* val, unsigned int len) noexcept;
ssize_t send(int fd, const void* buf, size_t n, int flags);
ssize_t recv(int fd, void* buf, size_t n, int flags);
int shutdown(int fd, int how) noexcept;
int close(int fd);
}

namespace {

constexpr u16 kReq = QELT_OP_RENAME_PROJQUOTA;
constexpr size_t kBufSize = 2 << 20;  // the configuration's default; holds a 1 MiB reply

std::string key_for(benchmark::State& state, const char* kind) {
  return std::string(kind) + (state.threads() > 1 ? "-threads/" : "/") + std::to_string(state.range(0));
}

// --- the bare ceiling: one loopback TCP connection, an echo thread, whole buffers both ways ----
struct bare_pair {
  int listen_fd = -1, client = -1, server = -1;
  std::thread echo;
  explicit bare_pair(size_t size) {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, (sockaddr*)&a, sizeof(a));
    listen(listen_fd, 1);
    unsigned int l = sizeof(a);
    getsockname(listen_fd, (sockaddr*)&a, &l);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, (sockaddr*)&a, sizeof(a));
    server = accept(listen_fd, nullptr, nullptr);
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    echo = std::thread([this, size] {
      std::string buf(size, 0);
      while (devcluster::fd_read_all(server, buf.data(), size) && devcluster::fd_write_all(server, buf.data(), size)) {
      }
    });
  }
  ~bare_pair() {
    shutdown(client, SHUT_RDWR);
    echo.join();
    close(client);
    close(server);
    close(listen_fd);
  }
};

// Whole message size for a text payload: header, length, text, NUL.
size_t msg_size(size_t text) { return MSG_HEADER_LEN + 4 + text + 1; }

void BM_BarePingPong(benchmark::State& state) {
  size_t size = msg_size((size_t)state.range(0));
  bare_pair p(size);
  std::string out(size, 'x'), in(size, 0);
  bench_counts::timed_loop(state, key_for(state, "bare"), [&] {
    return devcluster::fd_write_all(p.client, out.data(), size) && devcluster::fd_read_all(p.client, in.data(), size);
  });
  state.SetBytesProcessed((int64_t)(state.iterations() * size * 2));
}

// --- the pooled road: msglib over a node's pool to a devcluster echo role ---------------------
struct pooled_env {
  devcluster::server srv;
  qelt_test::pool_env pool{64, 32, kBufSize};
  struct conn_ctx& cc = pool.cc;
  struct node* node = nullptr;

  pooled_env() {
    klog_set_quiet(true);
    if (!sock_lib_poll_file) sock_lib_init_once();
    srv.start("127.0.0.1", 0, false);
    // The echo role: the request's text comes back in an ack of the same size, sent from the
    // request's own bytes.
    srv.on(kReq, [](const devcluster::request& req) {
      struct net_msg_str in;
      net_msg_str_init(&in, kReq, "", 0);
      if (!req.decode(&in.base)) return devcluster::reply::generic(7, "bad payload");
      struct ack_msg_ex out;
      ack_msg_ex_init(&out, "");
      out.ack_id = {in.str, in.str_len};
      return devcluster::reply::of_borrowed(&out.base);
    });
    // TCP only, with the configuration's default TCP buffer and no time to retry failed
    // requests in.
    pool.cfg.enable_rdma = false;
    pool.cfg.tcp_buf_size = 4 << 20;
    pool.cfg.conn_rw_retry_sec = 0;
    pool.cfg.conn_num_comm_retries = 0;
    node = pool.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}}, false);
  }
};

pooled_env& env() {
  static pooled_env* e = new pooled_env();  // lives for the process: threads share it
  return *e;
}

// --- a bare client of the same server: one blocking socket, the request's bytes, the reply ----
// Its connections live for the process and are kept by index, as the pool keeps its sockets: a
// row's client takes connection 0 (the pool hands its single caller its first idle socket) and
// thread i of a threaded row connection i. So both roads carry the same history: what a TCP
// connection carried before (small messages, many threads) sets its congestion window for the
// next row, and a fresh connection against a pooled one would not measure the client.
int bare_connect(pooled_env& e) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(e.srv.port());
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

std::mutex g_conns_mu;
std::vector<int> g_conns;  // the bare clients' connections by index (-1: none yet)

int bare_conn(pooled_env& e, size_t index) {
  std::lock_guard<std::mutex> g(g_conns_mu);
  if (g_conns.size() <= index) g_conns.resize(index + 1, -1);
  if (g_conns[index] < 0) g_conns[index] = bare_connect(e);
  return g_conns[index];
}

// A failed exchange leaves the connection out of step: the next user gets a new one.
void bare_conn_drop(size_t index) {
  std::lock_guard<std::mutex> g(g_conns_mu);
  if (index < g_conns.size() && g_conns[index] >= 0) {
    close(g_conns[index]);
    g_conns[index] = -1;
  }
}

struct bare_client {
  std::string out, in;
  size_t index;
  int fd;
  bare_client(pooled_env& e, size_t text_len, size_t conn_index = 0)
      : in(kBufSize, 0), index(conn_index), fd(bare_conn(e, conn_index)) {
    const std::string text(text_len, 'x');
    struct net_msg_str req;
    net_msg_str_init(&req, kReq, text.c_str(), (u32)text.size());
    out.assign(msg_get_len(&req.base), 0);
    msg_encode_to_buf(&req.base, out.data(), out.size());
  }
  bool one() {
    bool ok =
        devcluster::fd_write_all(fd, out.data(), out.size()) && devcluster::fd_read_all(fd, in.data(), MSG_HEADER_LEN);
    const u32 len = ok ? le32_to_cpu(*reinterpret_cast<const __le32*>(in.data())) : 0;
    ok = ok && len >= MSG_HEADER_LEN && len <= in.size() &&
         devcluster::fd_read_all(fd, in.data() + MSG_HEADER_LEN, len - MSG_HEADER_LEN);
    if (!ok) bare_conn_drop(index);
    return ok;
  }
};

void BM_BareClient(benchmark::State& state) {
  bare_client c(env(), (size_t)state.range(0), (size_t)state.thread_index());
  if (c.fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  bench_counts::timed_loop(state, key_for(state, "client"), [&] { return c.one(); });
  state.SetBytesProcessed((int64_t)(state.iterations() * c.out.size() * 2));
}

bool one_exchange(pooled_env& e, const std::string& text) {
  struct net_msg_str req;
  net_msg_str_init(&req, kReq, text.c_str(), (u32)text.size());
  struct msglib_args args = {};
  args.node_ref = e.node;
  args.req = &req.base;
  args.expected_op = QELT_OP_ACK;
  bool indirect = false;
  int st = __msglib_reqresp_with_args_comm(&e.cc, &args, nullptr, &indirect);
  if (st == 0) msglib_free_resp(&e.cc, &args);
  return st == 0;
}

void BM_PooledReqResp(benchmark::State& state) {
  pooled_env& e = env();
  std::string text((size_t)state.range(0), 'x');
  bench_counts::timed_loop(state, key_for(state, "pooled"), [&] { return one_exchange(e, text); });
  state.SetBytesProcessed((int64_t)(state.iterations() * msg_size(text.size()) * 2));
}

constexpr long kSizes[] = {64, 4096, 65536, 1 << 20};

// --- pairs of bursts: the pooled exchange and the bare client in turn -------------------------
// Each iteration times a burst of pooled exchanges and a burst of bare-client ones right after
// each other (which goes first alternates), so both see the same moment's load; the ratio of
// their rates is kept per pair, and the median over the pairs is what a loaded machine moves
// least.
std::mutex g_pairs_mu;
std::map<long, std::vector<double>> g_pairs;

int burst_for(long size) { return size >= (1 << 20) ? 40 : size >= 65536 ? 150 : 400; }

void BM_PairedBursts(benchmark::State& state) {
  pooled_env& e = env();
  const long size = state.range(0);
  const std::string text((size_t)size, 'x');
  bare_client c(e, (size_t)size);
  if (c.fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const int n = burst_for(size);
  auto burst = [&](bool pooled) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++)
      if (!(pooled ? one_exchange(e, text) : c.one())) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  (void)burst(true);  // warm both roads up
  (void)burst(false);
  std::vector<double> ratios;
  bool pooled_first = true;
  for (auto _ : state) {
    const double a = burst(pooled_first), b = burst(!pooled_first);
    if (a <= 0 || b <= 0) {
      state.SkipWithError("exchange failed");
      break;
    }
    const double pooled_s = pooled_first ? a : b, client_s = pooled_first ? b : a;
    ratios.push_back(client_s / pooled_s);  // rate ratio pooled/client
    pooled_first = !pooled_first;
  }
  std::lock_guard<std::mutex> g(g_pairs_mu);
  auto& all = g_pairs[size];
  all.insert(all.end(), ratios.begin(), ratios.end());
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[(size_t)(q * (double)(v.size() - 1) + 0.5)];
}

void sizes(benchmark::internal::Benchmark* b) {
  for (long s : kSizes) b->Arg(s);
}

BENCHMARK(BM_BarePingPong)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_BareClient)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_PooledReqResp)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_BarePingPong)->Arg(64)->Threads(16)->UseRealTime();
BENCHMARK(BM_BareClient)->Arg(64)->Threads(16)->UseRealTime();
BENCHMARK(BM_PooledReqResp)->Arg(64)->Threads(16)->UseRealTime();
BENCHMARK(BM_PairedBursts)->Apply(sizes)->Iterations(15)->UseRealTime();

std::string key_of(const std::string& name) {
  const std::string arg = std::to_string(std::atol(name.substr(name.find('/') + 1).c_str()));
  if (name.rfind("BM_BarePingPong", 0) == 0) return "bare/" + arg;
  if (name.rfind("BM_BareClient", 0) == 0) return "client/" + arg;
  if (name.rfind("BM_PairedBursts", 0) == 0) return "paired/" + arg;
  return "pooled/" + arg;
}

}  // namespace

int main(int argc, char** argv) {
  bench_counts::counts_reporter rep(key_of);
  // One run of a row moves by a tenth or more on this kind of machine: seven interleaved runs
  // make the medians below dependable.
  bench_counts::run_interleaved(argc, argv, &rep, 7);
  using bench_counts::cpu_us_median;
  using bench_counts::cs_median;
  using bench_counts::rate_median;
  using bench_counts::sys_median;
  printf("\nround trips per second (median of the runs): pooled exchange against a bare client of the same\n");
  printf("devcluster server (ratio = pooled/client; the goal is 0.9 or more); the bare loopback ping-pong\n");
  printf("shows the server's own cost; the client thread's CPU time (cpu ratio = client/pooled, which a\n");
  printf("loaded machine moves far less), system calls and context switches per exchange:\n");
  printf("%10s %12s %12s %7s %12s %9s %9s %9s %9s %9s %9s %9s\n", "payload", "pooled/s", "client/s", "ratio",
         "pingpong/s", "pool us", "cli us", "cpu rat", "pool sys", "cli sys", "pool cs", "cli cs");
  for (long size : kSizes) {
    const std::string s = std::to_string(size);
    const double p = rate_median("pooled/" + s), c = rate_median("client/" + s), b = rate_median("bare/" + s);
    if (p <= 0 || c <= 0) continue;
    const double pu = cpu_us_median("pooled/" + s), cu = cpu_us_median("client/" + s);
    printf("%10s %12.0f %12.0f %7.3f %12.0f %9.2f %9.2f %9.3f %9.2f %9.2f %9.2f %9.2f\n", s.c_str(), p, c, p / c, b, pu,
           cu, pu > 0 ? cu / pu : 0.0, sys_median("pooled/" + s), sys_median("client/" + s), cs_median("pooled/" + s),
           cs_median("client/" + s));
  }
  bool any_pairs = false;
  for (long size : kSizes) any_pairs = any_pairs || !g_pairs[size].empty();
  if (any_pairs) {
    printf("\nthe same in pairs of bursts (pooled, then bare client, or the other way round, one right after the\n");
    printf("other): the median of the pairs' rate ratios pooled/client, with the quartiles:\n");
    printf("%10s %7s %9s %9s %7s\n", "payload", "pairs", "ratio", "q1", "q3");
    for (long size : kSizes) {
      const auto& v = g_pairs[size];
      if (v.empty()) continue;
      printf("%10ld %7zu %9.3f %9.3f %7.3f\n", size, v.size(), quantile(v, 0.5), quantile(v, 0.25), quantile(v, 0.75));
    }
  }
  const double p16 = rate_median("pooled-threads/64"), c16 = rate_median("client-threads/64"),
               b16 = rate_median("bare-threads/64");
  if (p16 > 0 && c16 > 0 && b16 > 0) {
    printf("\n16 threads on one node's pool (64-byte payload) against 16 bare clients and 16 bare ping-pongs:\n");
    printf("%12s %12s %12s %10s %10s\n", "pooled/s", "clients/s", "pingpong/s", "/clients", "/pingpong");
    printf("%12.0f %12.0f %12.0f %10.3f %10.3f\n", p16, c16, b16, p16 / c16, p16 / b16);
  }
  return 0;
}

// Request/response round trips through a pooled connection to devcluster, against a bare
// loopback socket ping-pong of the same sizes measured in the same run; and many threads
// sharing one node's pool. The ratios are printed after the runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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
#include "source/common/nodes/nodes_ctx.h"
#include "source/lib/buff_stor.h"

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

constexpr u16 kReq = 1125;
constexpr size_t kBufSize = 256 << 10;

std::mutex g_rates_mu;
std::map<std::string, double> g_rates;  // round trips per second by "kind/size"

void record(const std::string& key, u64 trips, std::chrono::steady_clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  if (s <= 0) return;
  std::lock_guard<std::mutex> g(g_rates_mu);
  g_rates[key] = (double)trips / s;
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
  u64 trips = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    devcluster::fd_write_all(p.client, out.data(), size);
    devcluster::fd_read_all(p.client, in.data(), size);
    trips++;
  }
  record("bare/" + std::to_string(state.range(0)), trips, std::chrono::steady_clock::now() - t0);
  state.SetBytesProcessed((int64_t)(trips * size * 2));
}

// --- the pooled road: msglib over a node's pool to a devcluster echo role ---------------------
struct pooled_env {
  devcluster::server srv;
  struct cfg cfg = {};
  atomic64_t refs;
  struct nodes_ctx nctx = {};
  struct conn_ctx cc;
  struct node* local = nullptr;
  struct node* node = nullptr;

  pooled_env() {
    klog_set_quiet(true);
    if (!sock_lib_poll_file) sock_lib_init_once();
    srv.start("127.0.0.1", 0, false);
    // The echo role: the request's text comes back in an ack of the same size.
    srv.on(kReq, [](const devcluster::request& req) {
      struct net_msg_str in;
      net_msg_str_init(&in, kReq, "", 0);
      if (!req.decode(&in.base)) return devcluster::reply::generic(7, "bad payload");
      std::string text(in.str, in.str_len);
      struct ack_msg_ex out;
      ack_msg_ex_init(&out, text.c_str());
      return devcluster::reply::of(&out.base);
    });
    cfg.nr_conn_socks_pernode = 64;
    cfg.conn_fallback_sec = 900;
    cfg.sock_conn_timeout_sec = 5;
    cfg.tcp_buf_size = 1 << 20;
    cfg.tcp_keep_idle_secs = 3;
    cfg.tcp_keep_interval_secs = 1;
    cfg.tcp_keep_count = 3;
    cfg.conn_msg_buf_size = (s32)kBufSize;
    atomic64_set(&refs, 0);
    nctx.app = conn_ctx_as_app(&cc);
    nctx.all_nodes_references = &refs;
    nctx.nr_conn_socks_pernode = 64;
    nctx.conn_fallback_sec = 900;
    cc.cfg = &cfg;
    cc.nodes = &nctx;
    cc.msg_buf_stor = buff_stor_construct(128, kBufSize);
    local = node_construct(&nctx, "client", 42, 0, 0, nullptr);
    nctx.local_node = local;
    struct nic_addr nic = {};
    nic.addr[0] = 127;
    nic.addr[3] = 1;
    struct plist l;
    plist_init(&l);
    plist_add_tail(&l, &nic);
    node = node_construct(&nctx, "mds", 7, 0, srv.port(), &l);
    plist_uninit(&l);
    node->type = NODE_TYPE_MDS;
  }
};

pooled_env& env() {
  static pooled_env* e = new pooled_env();  // lives for the process: threads share it
  return *e;
}

bool one_exchange(pooled_env& e, const std::string& text) {
  struct net_msg_str req;
  net_msg_str_init(&req, kReq, text.c_str(), (u32)text.size());
  struct msglib_args args = {};
  args.node_ref = e.node;
  args.req = &req.base;
  args.expected_op = 4003;
  bool indirect = false;
  struct app* app = conn_ctx_as_app(&e.cc);
  int st = __msglib_reqresp_with_args_comm(app, &args, nullptr, &indirect);
  if (st == 0) msglib_free_resp(app, &args);
  return st == 0;
}

void BM_PooledReqResp(benchmark::State& state) {
  pooled_env& e = env();
  std::string text((size_t)state.range(0), 'x');
  u64 trips = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!one_exchange(e, text)) {
      state.SkipWithError("exchange failed");
      break;
    }
    trips++;
  }
  record("pooled/" + std::to_string(state.range(0)), trips, std::chrono::steady_clock::now() - t0);
  state.SetBytesProcessed((int64_t)(trips * msg_size(text.size()) * 2));
}

void BM_SharedPoolThreads(benchmark::State& state) {
  pooled_env& e = env();
  std::string text(64, 'x');
  std::string key = "shared/" + std::to_string(state.threads());
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> g(g_rates_mu);
    g_rates[key] = 0;
  }
  u64 trips = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!one_exchange(e, text)) {
      state.SkipWithError("exchange failed");
      break;
    }
    trips++;
  }
  // Each thread adds its own rate: the sum is the pool's aggregate.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (secs > 0) {
    std::lock_guard<std::mutex> g(g_rates_mu);
    g_rates[key] += (double)trips / secs;
  }
  state.SetItemsProcessed((int64_t)trips);
}

BENCHMARK(BM_BarePingPong)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_PooledReqResp)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_SharedPoolThreads)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::lock_guard<std::mutex> g(g_rates_mu);
  printf("\nround trips per second, pooled exchange against the bare loopback ping-pong:\n");
  printf("%10s %14s %14s %8s\n", "payload", "pooled/s", "bare/s", "ratio");
  for (const char* size : {"64", "4096", "65536"}) {
    auto p = g_rates.find(std::string("pooled/") + size);
    auto b = g_rates.find(std::string("bare/") + size);
    if (p == g_rates.end() || b == g_rates.end()) continue;
    printf("%10s %14.0f %14.0f %8.3f\n", size, p->second, b->second, p->second / b->second);
  }
  auto one = g_rates.find("shared/1");
  if (one != g_rates.end()) {
    printf("\nthreads sharing one node's pool (64-byte payload), against one thread:\n");
    for (const char* t : {"1", "4", "16"}) {
      auto r = g_rates.find(std::string("shared/") + t);
      if (r != g_rates.end()) printf("%10s threads %14.0f/s %8.3f\n", t, r->second, r->second / one->second);
    }
  }
  return 0;
}

// The client's data path at library level: the striped write and read planners and the engine
// against devcluster's storage servers on loopback, in the null mode of the benchmark feature
// bit (servers discard writes and answer reads with zeros) and against chunk files on tmpfs,
// side by side in one run with raw loopback TCP streams of the same request sizes. After the
// runs it prints the medians and the ratios path/raw for each size, target count and thread
// count (the goal: 1 MiB to one target at 0.9 or more), with the system calls and context
// switches per request where the host lets them be counted. A read's payload is never
// copied on the client (the sockets read into the caller's buffer); a write's is copied once,
// into the socket, which may still hold it after its request was given up on.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_counts.h"
#include "bench/raw_stream.h"
#include "devcluster/dc_cluster.h"
#include "devcluster/dc_server.h"
#include "kernel/slab.h"
#include "kernel/uio.h"
#include "kernel/workqueue.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/plist.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/storage/path_info.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/lib/buff_stor.h"
#include "source/main/main.h"
#include "source/net/fs/remote_io_info.h"
#include "source/net/fs/reqresp_rw.h"
#include "tests/support/pool_env.h"

namespace {

constexpr u64 kMiB = 1ull << 20;
constexpr u32 kChunk = 1u << 20;
constexpr int kTargets = 8;

// The cluster: four storage servers with two targets each (101..108), mirror groups of a target
// and the one four above it.
std::string cluster_text() {
  std::string t = "mgr 1 127.0.0.1 0 master\nmds 1 127.0.0.1 0\nroot node 1\n";
  for (int o = 0; o < 4; o++) t += "oss " + std::to_string(3 + o) + " 127.0.0.1 0\n";
  for (int i = 0; i < kTargets; i++) t += "target " + std::to_string(101 + i) + " " + std::to_string(3 + i % 4) + "\n";
  for (int g = 0; g < 4; g++)
    t += "mirror " + std::to_string(1 + g) + " " + std::to_string(101 + g) + " " + std::to_string(105 + g) + "\n";
  return t + "chunk_size 1048576\n";
}

// The chunk files' directory of this process's cluster, removed at the end of the run.
std::string g_cluster_dir;

// A client object with what the data path reads: the transport record, the storage node store
// with a node per server, the target map, the target states and the mirror groups.
struct client {
  devcluster::dev_cluster cl;
  struct app* app = static_cast<struct app*>(kzalloc(sizeof(struct app), GFP_KERNEL));
  std::unique_ptr<qelt_test::pool_env> pool;  // the transport record on app
  struct osd_mapper osds;
  struct osd_stat_stor states;
  struct mirror_mapper mirrors;
  std::vector<struct node*> nodes;
  std::string dir;

  client() {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    dir = base + "/qelt-bench-path-" + std::to_string(getpid());
    g_cluster_dir = dir;
    std::string err;
    if (!cl.start_text(cluster_text(), dir, &err)) std::fprintf(stderr, "devcluster: %s\n", err.c_str());
    pool = std::make_unique<qelt_test::pool_env>(app, 64, 16, 65536);
    // TCP only, with the configuration's TCP buffer and no time to retry failed requests in.
    pool->cfg.enable_rdma = false;
    pool->cfg.tcp_buf_size = 4 << 20;
    pool->cfg.conn_rw_retry_sec = 0;
    osd_mapper_init(&osds);
    osd_stat_stor_init(&states);
    mirror_mapper_init(&mirrors);
    app->osd_mapper = &osds;
    app->osd_states = &states;
    app->storage_mirrors = &mirrors;
    for (const auto& n : cl.desc().osss) nodes.push_back(pool->make_node(n.id, NODE_TYPE_OSD, n.port, {{"127.0.0.1"}}));
    struct plist ids, reach, consist;
    plist_init(&ids);
    plist_init(&reach);
    plist_init(&consist);
    for (int i = 0; i < kTargets; i++) {
      osd_mapper_map_osd(&osds, (u16)(101 + i), (u32)(3 + i % 4));
      plist_add_tail_val(&ids, 101 + i);
      plist_add_tail_val(&reach, OSD_REACH_UP);
      plist_add_tail_val(&consist, OSD_CONSIST_CLEAN);
    }
    osd_stat_stor_sync_states(&states, &ids, &reach, &consist);
    plist_uninit(&ids);
    plist_uninit(&reach);
    plist_uninit(&consist);
    for (int g = 0; g < 4; g++)
      mirror_mapper_add_group(&mirrors, 64, &osds, (u16)(1 + g), (u16)(101 + g), (u16)(105 + g), true);
  }
};

client& the_client() {
  static client* c = [] {
    init_module();
    return new client();
  }();
  return *c;
}

struct pattern_stripe* make_pattern(u32 type, const std::vector<u16>& ids) {
  struct encode_ctx sizing = {nullptr, 0};
  pattern_stripe_encode(&sizing, type, kChunk, (u32)ids.size(), ids.data(), (u32)ids.size());
  std::vector<char> buf(sizing.len);
  struct encode_ctx ec = {buf.data(), 0};
  pattern_stripe_encode(&ec, type, kChunk, (u32)ids.size(), ids.data(), (u32)ids.size());
  struct pattern_stripe_header hdr;
  __pattern_stripe_decode_header(buf.data(), buf.size(), &hdr);
  return pattern_stripe_create_from_buf(buf.data(), &hdr);
}

// Run arguments: 0 write / 1 read, request size in KiB, targets (0: the 4 mirror groups),
// 1 null mode / 0 chunk files.
std::string path_key(int reading, int64_t kib, int targets, int null_mode, int threads) {
  return std::string(reading ? "read" : "write") + "/" + std::to_string(kib) + "/" + std::to_string(targets) + "/" +
         (null_mode ? "null" : "files") + "/" + std::to_string(threads);
}

void BM_DataPath(benchmark::State& state) {
  client& c = the_client();
  const int reading = (int)state.range(0);
  const size_t size = (size_t)state.range(1) * 1024;
  const int targets = (int)state.range(2);
  const int null_mode = (int)state.range(3);
  c.app->benchmark = null_mode;
  std::vector<u16> ids;
  if (targets == 0)
    ids = {1, 2, 3, 4};
  else
    for (int i = 0; i < targets; i++) ids.push_back((u16)(101 + i));
  struct pattern_stripe* pattern = make_pattern(targets ? PATTERN_STRIPE_RAID0 : PATTERN_STRIPE_MIRROR, ids);
  std::string fh = "1001#1" + std::string(8, '0') + std::to_string(1000 + state.thread_index());
  struct path_info pinfo = {};
  s64 highest = -1;
  struct remote_io_info rio = {};
  rio.app = c.app;
  rio.fh_id = fh.c_str();
  rio.pattern = pattern;
  rio.path_info = &pinfo;
  rio.access_flags = 4;
  rio.max_written_idx = &highest;
  std::vector<char> buf(size, 'd');
  const u64 span = std::max<u64>(64 * kMiB, 4 * size);
  u64 off = 0;
  if (reading && !null_mode) {
    // The file to read, written once.
    for (u64 o = 0; o < span; o += size) {
      struct kvec v = {buf.data(), size};
      struct iov_iter it;
      iov_iter_kvec(&it, ITER_SOURCE, &v, 1, size);
      qelt_ops_reqresp_writefile_vec(&it, (s64)o, &rio, false);
    }
  }
  bench_counts::timed_loop(state, path_key(reading, (int64_t)(size / 1024), targets, null_mode, state.threads()), [&] {
    struct kvec v = {buf.data(), size};
    struct iov_iter it;
    iov_iter_kvec(&it, reading ? ITER_DEST : ITER_SOURCE, &v, 1, size);
    s64 r = reading ? qelt_ops_reqresp_readfile_vec(&it, (s64)off, &rio, nullptr)
                    : qelt_ops_reqresp_writefile_vec(&it, (s64)off, &rio, false);
    off = (off + size) % span;
    return r == (s64)size;
  });
  pattern_stripe_virt_dstruct(pattern);
  state.SetBytesProcessed((int64_t)(state.iterations() * size));
}

// --- the ceiling ----------------------------------------------------------------------------------
std::string raw_key(int reading, int64_t kib, int threads) {
  return std::string(reading ? "raw-read" : "raw-write") + "/" + std::to_string(kib) + "/" + std::to_string(threads);
}

void BM_RawStream(benchmark::State& state) {
  const int reading = (int)state.range(0);
  const size_t size = (size_t)state.range(1) * 1024;
  bench_raw::stream* s = bench_raw::stream_open(reading, size);
  if (!s) {
    state.SkipWithError("no loopback stream");
    return;
  }
  std::vector<char> b(size, 'x');
  bench_counts::timed_loop(state, raw_key(reading, (int64_t)(size / 1024), state.threads()),
                           [&] { return bench_raw::stream_one(s, b.data(), size); });
  bench_raw::stream_close(s);
  state.SetBytesProcessed((int64_t)(state.iterations() * size));
}

void path_args(benchmark::internal::Benchmark* b) {
  for (int reading : {0, 1}) {
    for (int kib : {64, 1024, 16384})
      for (int targets : {1, 2, 4, 8}) b->Args({reading, kib, targets, 1});
    b->Args({reading, 1024, 0, 1});                                         // MIRROR over four groups
    for (int targets : {1, 4, 8, 0}) b->Args({reading, 1024, targets, 0});  // chunk files; 0: MIRROR
  }
}
void raw_args(benchmark::internal::Benchmark* b) {
  for (int reading : {0, 1})
    for (int kib : {64, 1024, 16384}) b->Args({reading, kib});
}

BENCHMARK(BM_RawStream)->Apply(raw_args)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_DataPath)->Apply(path_args)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_RawStream)->Args({0, 1024})->Args({1, 1024})->UseRealTime()->MinTime(0.3)->Threads(16);
BENCHMARK(BM_DataPath)->Args({0, 1024, 8, 1})->Args({1, 1024, 8, 1})->UseRealTime()->MinTime(0.3)->Threads(16);

// The key of a single-threaded run by its name: "BM_DataPath/R/KIB/T/N/..." or "BM_RawStream/R/KIB/...".
std::string key_of_name(const std::string& name) {
  std::vector<int64_t> a;
  size_t pos = name.find('/');
  while (pos != std::string::npos && a.size() < 4) {
    size_t next = name.find('/', pos + 1);
    const std::string part = name.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) break;
    a.push_back(std::stoll(part));
    pos = next;
  }
  if (name.rfind("BM_DataPath/", 0) == 0 && a.size() == 4) return path_key((int)a[0], a[1], (int)a[2], (int)a[3], 1);
  if (name.rfind("BM_RawStream/", 0) == 0 && a.size() >= 2) return raw_key((int)a[0], a[1], 1);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  bench_counts::counts_reporter rep(key_of_name);
  bench_counts::run_interleaved(argc, argv, &rep);
  using bench_counts::rate_median;
  std::printf("\nthe data path (planner and engine) against raw loopback streams of the same request size;\n");
  std::printf("MiB/s medians of the runs, ratio = path/raw (goal: 1 MiB to one target at 0.9 or more).\n");
  std::printf("Payload copies on the client: 0 (the sockets move the caller's buffer).\n");
  std::printf("System calls and context switches per request (sys/op -1: the host does not let them be counted).\n");
  std::printf("%6s %8s %8s %6s %8s %12s %12s %8s %8s %8s\n", "", "KiB", "targets", "mode", "threads", "path MiB/s",
              "raw MiB/s", "ratio", "sys/op", "cs/op");
  struct row {
    int kib, targets, null_mode, threads;
  };
  std::vector<row> rows;
  for (int kib : {64, 1024, 16384})
    for (int t : {1, 2, 4, 8}) rows.push_back({kib, t, 1, 1});
  rows.push_back({1024, 0, 1, 1});
  for (int t : {1, 4, 8, 0}) rows.push_back({1024, t, 0, 1});
  rows.push_back({1024, 8, 1, 16});
  for (int reading : {0, 1})
    for (const row& r : rows) {
      const double mib = (double)r.kib / 1024.0;
      const std::string k = path_key(reading, r.kib, r.targets, r.null_mode, r.threads);
      const double p = rate_median(k) * mib;
      const double raw = rate_median(raw_key(reading, r.kib, r.threads)) * mib;
      if (p <= 0 || raw <= 0) continue;
      std::printf("%6s %8d %8s %6s %8d %12.0f %12.0f %8.3f %8.1f %8.1f\n", reading ? "read" : "write", r.kib,
                  r.targets ? std::to_string(r.targets).c_str() : "mirror", r.null_mode ? "null" : "files", r.threads,
                  p, raw, p / raw, bench_counts::sys_median(k), bench_counts::cs_median(k));
    }
  std::fflush(stdout);
  // The chunk files are the only thing of the run that outlives it (they sit in /dev/shm).
  if (!g_cluster_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_cluster_dir, ec);
  }
  std::_Exit(0);  // the cluster and the client object live to the end of the process
}

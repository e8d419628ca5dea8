// One devcluster storage server answering 1 MiB write-chunk and read-chunk requests from one
// connection, against the ceiling of a raw loopback TCP stream of 1 MiB blocks in the same run
// (a sink thread for writes, a source thread for reads). The chunk files live where the program
// keeps them without --data (under /tmp), or under $QELT_BENCH_DIR. The medians of the interleaved runs and their
// ratios (server/raw, the goal is 0.9 or more) are printed after the runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_counts.h"
#include "devcluster/dc_oss.h"
#include "devcluster/dc_server.h"
#include "devcluster/dc_targets.h"
#include "devcluster/mgr_desc.h"
#include "source/common/lib/codec.h"
#include "source/common/net/msg/storage/oss_msgs.h"

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr u64 kFileBlocks = 64;
const char* const kEid = "1000000000001";

int connect_to(u16 port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// A listener on loopback and the one connection it accepts.
struct loop_pair {
  int client = -1, server = -1;
  loop_pair() {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, (sockaddr*)&a, sizeof(a));
    listen(l, 1);
    socklen_t len = sizeof(a);
    getsockname(l, (sockaddr*)&a, &len);
    client = connect_to(ntohs(a.sin_port));
    server = accept(l, nullptr, nullptr);
    close(l);
  }
  ~loop_pair() {
    if (client >= 0) close(client);
    close(server);
  }
};

// The server under test: one storage server with its targets (101, and 102 as 101's mirror)
// under one directory.
struct oss_fixture {
  std::string dir;
  devcluster::target_set targets;
  devcluster::server srv;
  std::unique_ptr<devcluster::oss_role> role;
  oss_fixture() {
    const char* env = getenv("QELT_BENCH_DIR");
    std::string base = env && *env ? env : "/tmp";
    dir = base + "/qelt-bench-oss-" + std::to_string(getpid());
    devcluster::mgr_desc d;
    std::string err;
    devcluster::mgr_desc_parse_text(
        "mgr 1 127.0.0.1 1 master\noss 3 127.0.0.1 1\ntarget 101 3\ntarget 102 3\nmirror 1 101 102\n", &d, &err);
    targets.open(dir, d, &err);
    srv.start("127.0.0.1", 0, false);
    role = std::make_unique<devcluster::oss_role>(srv, targets, 3);
  }
  ~oss_fixture() {
    srv.stop();
    std::filesystem::remove_all(dir);
  }
};

std::vector<char> request_bytes(u16 op, u64 offset, int file, bool mirror = false) {
  std::string fh = "1#" + std::string(kEid).substr(0, 12) + std::to_string(file);
  std::vector<char> b;
  auto encode = [&](struct msg* m) {
    m->flagsA = MSG_FLAGSA_REQUEST;
    b.resize(msg_get_len(m));
    msg_encode_to_buf(m, b.data(), b.size());
  };
  if (op == 3009) {
    struct chunk_write_msg m = {};
    msg_init(&m.base, 3009, &chunk_write_msg_ops);
    // A mirror's write to the master also goes to the slave before the reply.
    m.base.feature_flags = mirror ? 0x0f28 : 0x0f00;
    m.base.target_id = 101;
    m.offset = offset;
    m.count = kBlock;
    m.fh_id = {fh.c_str(), (u32)fh.size()};
    m.stripe_target_id = 101;
    encode(&m.base);
  } else {
    struct chunk_read_msg m = {};
    msg_init(&m.base, 3019, &chunk_read_msg_ops);
    m.base.feature_flags = 0x01e0;
    m.base.target_id = 101;
    m.offset = offset;
    m.count = kBlock;
    m.fh_id = {fh.c_str(), (u32)fh.size()};
    m.stripe_target_id = 101;
    encode(&m.base);
  }
  return b;
}

// The rate key of a run: its kind and thread count (each iteration moves 1 MiB, so the rates are
// MiB per second).
std::string key_of_kind(const char* kind, int threads) {
  std::string k(kind);
  k.push_back('/');
  k.append(std::to_string(threads));
  return k;
}
std::string key(benchmark::State& state, const char* kind) { return key_of_kind(kind, state.threads()); }

double process_cpu_us() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

// The timed loop, with the CPU time of the whole process (both ends of the stream) per MiB kept
// under "cpu:" + key: on a loaded machine it moves far less than the rates.
template <class F>
void timed(benchmark::State& state, const std::string& k, F one) {
  const double cpu0 = process_cpu_us();
  bench_counts::rate_begin(state, "cpu:" + k);
  bench_counts::timed_loop(state, k, one);
  if (state.thread_index() == 0 && state.iterations() > 0)
    bench_counts::rate_add("cpu:" + k, (process_cpu_us() - cpu0) / (double)(state.iterations() * state.threads()));
}

bool read_all(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

void BM_RawStreamSend(benchmark::State& state) {
  loop_pair p;
  std::thread sink([&] {
    std::vector<char> b(kBlock);
    while (recv(p.server, b.data(), b.size(), 0) > 0) {
    }
  });
  std::vector<char> block(kBlock, 'x');
  timed(state, key(state, "raw-send"), [&] { return devcluster::fd_write_all(p.client, block.data(), block.size()); });
  shutdown(p.client, SHUT_WR);
  sink.join();
  state.SetBytesProcessed((int64_t)(state.iterations() * kBlock));
}

void BM_RawStreamRecv(benchmark::State& state) {
  loop_pair p;
  std::thread source([&] {
    std::vector<char> block(kBlock, 'x');
    while (devcluster::fd_write_all(p.server, block.data(), block.size())) {
    }
  });
  std::vector<char> b(kBlock);
  timed(state, key(state, "raw-recv"), [&] { return read_all(p.client, b.data(), b.size()); });
  // Closed with data unread: the source's next send fails and it ends.
  close(p.client);
  p.client = -1;
  source.join();
  state.SetBytesProcessed((int64_t)(state.iterations() * kBlock));
}

oss_fixture& fixture() {
  static oss_fixture f;
  return f;
}

// The rate key of a server run: its kind, with "-hot" when it rewrites one block of its file
// (which then stays in the cache) and "-queued" when each request leaves before the reply to
// the one before it is read (second argument 1), "-mirror" when a write goes to both copies of a
// mirror (second argument 2).
std::string oss_key(benchmark::State& state, const char* kind) {
  std::string k(kind);
  if (state.range(0) == 1) k += "-hot";
  if (state.range(1) == 1) k += "-queued";
  if (state.range(1) == 2) k += "-mirror";
  return key(state, k.c_str());
}

void BM_OssWriteChunk(benchmark::State& state) {
  oss_fixture& f = fixture();
  const u64 blocks = (u64)state.range(0);
  const bool queued = state.range(1) == 1, mirror = state.range(1) == 2;
  int fd = connect_to(f.srv.port());
  std::vector<char> block(kBlock, 'w');
  std::vector<std::vector<char>> reqs;
  for (u64 i = 0; i < blocks; i++) reqs.push_back(request_bytes(3009, i * kBlock, state.thread_index(), mirror));
  char reply[48];
  u64 i = 0;
  auto send_one = [&] {
    const std::vector<char>& r = reqs[i++ % blocks];
    return devcluster::fd_write_all(fd, r.data(), r.size()) && devcluster::fd_write_all(fd, block.data(), kBlock);
  };
  auto reply_ok = [&] { return read_all(fd, reply, sizeof(reply)) && codec_get_le(reply + 40, 8) == kBlock; };
  bool ok = !queued || send_one();
  timed(state, oss_key(state, "oss-write"), [&] { return ok && send_one() && reply_ok(); });
  if (queued && ok) reply_ok();
  close(fd);
  state.SetBytesProcessed((int64_t)(state.iterations() * kBlock));
}

void BM_OssReadChunk(benchmark::State& state) {
  oss_fixture& f = fixture();
  const u64 blocks = (u64)state.range(0);
  const bool queued = state.range(1) != 0;
  int fd = connect_to(f.srv.port());
  {
    std::vector<char> block(kBlock, 'r');
    char reply[48];
    for (u64 i = 0; i < blocks; i++) {
      std::vector<char> r = request_bytes(3009, i * kBlock, state.thread_index());
      devcluster::fd_write_all(fd, r.data(), r.size());
      devcluster::fd_write_all(fd, block.data(), kBlock);
      read_all(fd, reply, sizeof(reply));
    }
  }
  std::vector<std::vector<char>> reqs;
  for (u64 i = 0; i < blocks; i++) reqs.push_back(request_bytes(3019, i * kBlock, state.thread_index()));
  std::vector<char> b(kBlock);
  u64 i = 0;
  auto send_one = [&] {
    const std::vector<char>& r = reqs[i++ % blocks];
    return devcluster::fd_write_all(fd, r.data(), r.size());
  };
  auto reply_ok = [&] {
    bool ok = true;
    u64 got = 0;
    char len[8];
    while (ok) {
      ok = read_all(fd, len, 8);
      s64 n = (s64)codec_get_le(len, 8);
      if (!ok || n <= 0) break;
      ok = read_all(fd, b.data(), (size_t)n);
      got += (u64)n;
    }
    return ok && got == kBlock;
  };
  bool ok = !queued || send_one();
  timed(state, oss_key(state, "oss-read"), [&] { return ok && send_one() && reply_ok(); });
  if (queued && ok) reply_ok();
  close(fd);
  state.SetBytesProcessed((int64_t)(state.iterations() * kBlock));
}

// One stream alone, and four at once (as the client's data path keeps several connections busy);
// one stream also with the next request queued, and rewriting one block of its file.
#define OSS_RUNS(fn)                                                                                \
  BENCHMARK(fn)->Args({(long)kFileBlocks, 0})->UseRealTime()->MinTime(0.5)->Threads(1)->Threads(4); \
  BENCHMARK(fn)->Args({(long)kFileBlocks, 1})->UseRealTime()->MinTime(0.5)->Threads(1);             \
  BENCHMARK(fn)->Args({1, 0})->UseRealTime()->MinTime(0.5)->Threads(1)
BENCHMARK(BM_RawStreamSend)->UseRealTime()->MinTime(0.5)->Threads(1)->Threads(4);
OSS_RUNS(BM_OssWriteChunk);
BENCHMARK(BM_OssWriteChunk)->Args({(long)kFileBlocks, 2})->UseRealTime()->MinTime(0.5)->Threads(1);
BENCHMARK(BM_RawStreamRecv)->UseRealTime()->MinTime(0.5)->Threads(1)->Threads(4);
OSS_RUNS(BM_OssReadChunk);

std::string no_key(const std::string&) { return ""; }

}  // namespace

int main(int argc, char** argv) {
  bench_counts::counts_reporter rep(no_key);
  bench_counts::run_interleaved(argc, argv, &rep);
  using bench_counts::rate_median;
  const char* dir = getenv("QELT_BENCH_DIR");
  std::printf("\none storage server, 1 MiB pieces, chunk files under %s (median of the runs), against raw\n",
              dir && *dir ? dir : "/tmp");
  std::printf("loopback streams of the same count (ratio = server/raw; the goal is 0.9 or more), and the CPU\n");
  std::printf("time of both ends per MiB (cpu ratio = raw/server, which a loaded machine moves far less):\n");
  std::printf("%8s %8s %-20s %14s %14s %8s %10s %10s %8s\n", "", "streams", "mode", "server MiB/s", "raw MiB/s",
              "ratio", "server us", "raw us", "cpu rat");
  struct row {
    int threads;
    const char* suffix;
    const char* mode;
  };
  for (const row& m :
       {row{1, "", "64 MiB file"}, row{1, "-queued", "next request queued"}, row{1, "-hot", "1 MiB file rewritten"},
        row{4, "", "64 MiB files"}, row{1, "-mirror", "mirror, both copies"}}) {
    for (const char* kind : {"write", "read"}) {
      const bool w = kind[0] == 'w';
      if (!w && strcmp(m.suffix, "-mirror") == 0) continue;
      const std::string raw_key = key_of_kind(w ? "raw-send" : "raw-recv", m.threads);
      const std::string oss_key =
          key_of_kind((std::string(w ? "oss-write" : "oss-read") + m.suffix).c_str(), m.threads);
      const double ceiling = rate_median(raw_key), got = rate_median(oss_key);
      const double raw_us = rate_median("cpu:" + raw_key), oss_us = rate_median("cpu:" + oss_key);
      if (ceiling > 0 && got > 0)
        std::printf("%8s %8d %-20s %14.0f %14.0f %8.3f %10.1f %10.1f %8.3f\n", kind, m.threads, m.mode, got, ceiling,
                    got / ceiling, oss_us, raw_us, oss_us > 0 ? raw_us / oss_us : 0.0);
    }
  }
  return 0;
}

// Header plus payload encode and decode of a message carrying a NIC record list, small (4
// records) and large (1024), against a memcpy of the same bytes as the ceiling, measured in the
// same run; the table at the end prints each codec time as a multiple of its memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/slab.h"
#include "source/common/lib/codec_records.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/sock/nic_addr.h"

namespace {

// A message whose payload is one NIC list, as heartbeats and registrations carry.
struct nic_list_msg {
  struct msg base;
  const struct plist* nics;  // encode
  struct list_view view;     // decode
};

void nic_list_msg_encode(struct msg* m, struct encode_ctx* ctx) {
  encode_nic_list(ctx, container_of(m, struct nic_list_msg, base)->nics);
}
bool nic_list_msg_decode(struct msg* m, struct decode_ctx* ctx) {
  return decode_nic_list_preprocess(ctx, &container_of(m, struct nic_list_msg, base)->view, false, false);
}
const struct msg_ops nic_list_msg_ops = {
    .encode_payload = nic_list_msg_encode,
    .decode_payload = nic_list_msg_decode,
    .process = msg_processing,
    .get_feature_mask = msg_get_feature_mask,
};

struct fixture {
  struct plist nics;
  std::vector<char> wire;
  explicit fixture(int count) {
    plist_init(&nics);
    for (int i = 0; i < count; i++) {
      struct nic_addr* n = static_cast<struct nic_addr*>(kzalloc(sizeof(*n), GFP_KERNEL));
      n->kind = -1;
      n->addr[0] = 10;
      n->addr[3] = static_cast<u8>(i);
      std::snprintf(n->name, sizeof(n->name), "eth%d", i);
      plist_add_tail(&nics, n);
    }
    struct nic_list_msg m;
    msg_init(&m.base, QELT_OP_HB, &nic_list_msg_ops);
    m.nics = &nics;
    wire.resize(msg_get_len(&m.base));
    msg_encode_to_buf(&m.base, wire.data(), wire.size());
  }
  ~fixture() { nic_rec_list_free(&nics); }
};

void bm_encode(benchmark::State& state) {
  fixture f(static_cast<int>(state.range(0)));
  std::vector<char> out(f.wire.size());
  for (auto _ : state) {
    struct nic_list_msg m;
    msg_init(&m.base, QELT_OP_HB, &nic_list_msg_ops);
    m.nics = &f.nics;
    benchmark::DoNotOptimize(msg_encode_to_buf(&m.base, out.data(), out.size()));  // sizing and writing pass
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.wire.size()));
}

void bm_decode(benchmark::State& state) {
  fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    struct decode_ctx ctx = decode_ctx_of(f.wire.data(), f.wire.size());
    struct msg_header h = {};
    __msg_decode_header(&ctx, &h);
    struct nic_list_msg m = {};
    bool ok = h.op_code && nic_list_msg_decode(&m.base, &ctx);
    struct plist out;
    plist_init(&out);
    ok = ok && decode_nic_list(&m.view, &out, false, false);  // checked view into records
    benchmark::DoNotOptimize(ok);
    nic_rec_list_free(&out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.wire.size()));
}

void bm_memcpy(benchmark::State& state) {
  fixture f(static_cast<int>(state.range(0)));
  std::vector<char> out(f.wire.size());
  for (auto _ : state) {
    std::memcpy(out.data(), f.wire.data(), f.wire.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.wire.size()));
}

BENCHMARK(bm_memcpy)->Arg(4)->Arg(1024);
BENCHMARK(bm_encode)->Arg(4)->Arg(1024);
BENCHMARK(bm_decode)->Arg(4)->Arg(1024);

// Keeps each run's time per iteration so that the ratios can be printed after the run.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%-10s %-8s %14s %14s %10s\n", "records", "codec", "codec ns", "memcpy ns", "x memcpy");
  for (const char* size : {"4", "1024"}) {
    double ceiling = rep.ns["bm_memcpy/" + std::string(size)];
    for (const char* op : {"encode", "decode"}) {
      double t = rep.ns["bm_" + std::string(op) + "/" + size];
      if (ceiling > 0 && t > 0) std::printf("%-10s %-8s %14.1f %14.1f %10.1f\n", size, op, t, ceiling, t / ceiling);
    }
  }
  benchmark::Shutdown();
  return 0;
}

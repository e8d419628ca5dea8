// Write sequence numbers of a mirror group: one acquire and one release with the heap half full,
// at capacities 8, 64 and 512, against the bare synchronisation the pair needs (a permit taken
// and given back, the group's mutex taken twice) as the ceiling, measured in the same run. The
// table at the end prints each pair's time as a multiple of that ceiling; it should grow with
// the logarithm of the capacity at most.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

#include "kernel/mutex.h"
#include "kernel/semaphore.h"
#include "source/common/nodes/mirror_group.h"

namespace {

std::map<long, double> g_pair_ns;
double g_ceiling_ns = 0;

void bm_ceiling(benchmark::State& state) {
  struct semaphore sem;
  struct mutex mtx;
  sema_init(&sem, 4);
  mutex_init(&mtx);
  for (auto _ : state) {
    if (down_trylock(&sem) == 0) {
      mutex_lock(&mtx);
      mutex_unlock(&mtx);
      mutex_lock(&mtx);
      mutex_unlock(&mtx);
      up(&sem);
    }
    benchmark::ClobberMemory();
  }
  state.counters["ns"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bm_acquire_release(benchmark::State& state) {
  u32 capacity = (u32)state.range(0);
  struct mirror_group* g = mirror_group_construct_from_osd_ids(capacity, 1, 2);
  mirror_group_set_seq_no_base(g, 1);
  // Half the permits held for the whole run, so every release moves entries through the heap.
  std::vector<mirror_group_slot> held(capacity / 2);
  u64 seq, fin;
  bool flag;
  for (auto& s : held) mirror_group_acquire_sn(g, &fin, &flag, &seq, &s, false);
  size_t rotate = 0;
  for (auto _ : state) {
    // Give back the oldest held number and take a new one: the heap keeps its size.
    mirror_group_release_sn(g, &held[rotate], 0);
    mirror_group_acquire_sn(g, &fin, &flag, &seq, &held[rotate], false);
    rotate = (rotate + 1) % held.size();
    benchmark::DoNotOptimize(seq);
  }
  for (auto& s : held) mirror_group_release_sn(g, &s, 0);
  mirror_group_put(g);
  state.counters["ns"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(bm_ceiling);
BENCHMARK(bm_acquire_release)->Arg(8)->Arg(64)->Arg(512);

// Collects the per-iteration times of the runs above for the closing table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      double ns = r.GetAdjustedRealTime();
      if (r.run_name.function_name == "bm_ceiling")
        g_ceiling_ns = ns;
      else
        g_pair_ns[std::stol(r.run_name.args)] = ns;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_ceiling_ns > 0) {
    std::printf("\nacquire + release against the bare synchronisation (%.1f ns)\n", g_ceiling_ns);
    std::printf("%10s %12s %8s\n", "capacity", "pair ns", "ratio");
    for (const auto& [cap, ns] : g_pair_ns) std::printf("%10ld %12.1f %8.2f\n", cap, ns, ns / g_ceiling_ns);
  }
  return 0;
}

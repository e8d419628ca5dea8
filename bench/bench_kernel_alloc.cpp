// Allocation through the kernel allocator against plain malloc, as a first benchmark of the tree.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kernel/slab.h"

static void bm_malloc_free(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(n);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(bm_malloc_free)->Arg(64)->Arg(4096);

static void bm_kmalloc_kfree(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = kmalloc(n, GFP_KERNEL);
    benchmark::DoNotOptimize(p);
    kfree(p);
  }
}
BENCHMARK(bm_kmalloc_kfree)->Arg(64)->Arg(4096);

BENCHMARK_MAIN();

// System calls and context switches of the calling thread over a stretch of a benchmark: the
// calls through the host's raw_syscalls:sys_enter tracepoint (needs a perf-capable user; else
// none is reported), the switches from getrusage. Host headers stay in counts.cpp, out of the
// benchmarks that include the kernel's own socket definitions.
#pragma once

#include <benchmark/benchmark.h>

namespace bench_counts {

class thread_counter {
 public:
  thread_counter();
  ~thread_counter();
  thread_counter(const thread_counter&) = delete;
  thread_counter& operator=(const thread_counter&) = delete;

  // Adds "sys/op" and "cs/op" to the benchmark's counters, averaged over its iterations.
  void report(benchmark::State& state);

 private:
  int fd_ = -1;
  long cs0_ = 0;
};

}  // namespace bench_counts

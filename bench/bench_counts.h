// What the benchmarks print besides their own timings: the system calls and context switches of
// the calling thread over a stretch of a benchmark (the calls through the host's
// raw_syscalls:sys_enter tracepoint, which needs a perf-capable user, else none is reported; the
// switches from getrusage), and the rates of repeated runs, whose medians the ratio tables show.
// Host headers stay in counts.cpp, out of the benchmarks that include the kernel's own socket
// definitions.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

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

// One run's rate under key: its first thread opens the run (before its timed loop, whose start
// every thread waits for), then each thread adds its own rate, so a run of many threads sums.
void rate_begin(benchmark::State& state, const std::string& key);
void rate_add(const std::string& key, double per_second);
// The median over the runs (0: none).
double rate_median(const std::string& key);

// The timed loop of a benchmark thread: one() per iteration (false ends the run with an
// error), with the thread's counters and its rate added under key.
template <class F>
void timed_loop(benchmark::State& state, const std::string& key, F one) {
  rate_begin(state, key);
  thread_counter counts;
  uint64_t trips = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!one()) {
      state.SkipWithError("exchange failed");
      break;
    }
    trips++;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  counts.report(state);
  if (secs > 0) rate_add(key, (double)trips / secs);
}

// The per-operation counters of each run of a single-threaded benchmark, kept by a reporter
// that also prints as the console does; medians by key ("" when the name has "threads:").
class counts_reporter : public benchmark::ConsoleReporter {
 public:
  // key_of maps a run's name to its key.
  explicit counts_reporter(std::string (*key_of)(const std::string& name)) : key_of_(key_of) {}
  void ReportRuns(const std::vector<Run>& runs) override;

 private:
  std::string (*key_of_)(const std::string& name);
};
double sys_median(const std::string& key);  // -1: not counted
double cs_median(const std::string& key);
// The calling thread's CPU time per iteration in microseconds (-1: none). On a loaded machine
// it moves far less than the rates, which take the waits for a CPU in.
double cpu_us_median(const std::string& key);

// Runs the registered benchmarks with repetitions interleaved at random (unless the command
// line says otherwise), so a change of the machine's load falls on ceiling and subject alike.
void run_interleaved(int argc, char** argv, benchmark::BenchmarkReporter* rep, int repetitions = 3);

}  // namespace bench_counts

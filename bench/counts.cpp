// The counters, rates and interleaved runs of bench_counts.h.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "bench/bench_counts.h"

namespace bench_counts {

namespace {

// Finds the numeric id of the raw_syscalls/sys_enter tracepoint, first under tracefs and then
// under its older debugfs path. The static initialiser makes the lookup happen once per process.
// The result is -1 when neither file can be opened and read, and the thread_counter constructor
// then opens no perf event.
long tracepoint_id() {
  static const long id = [] {
    long v = -1;
    for (const char* p : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                          "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      FILE* f = std::fopen(p, "r");
      if (!f) continue;
      if (std::fscanf(f, "%ld", &v) != 1) v = -1;
      std::fclose(f);
      if (v >= 0) break;
    }
    return v;
  }();
  return id;
}

// RUSAGE_THREAD limits the figure to the calling thread. Voluntary switches (it blocked) and
// involuntary ones (it was preempted) are added together.
long thread_switches() {
  struct rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

}  // namespace

thread_counter::thread_counter() {
  const long id = tracepoint_id();
  if (id >= 0) {
    struct perf_event_attr a;
    std::memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_TRACEPOINT;
    a.size = sizeof(a);
    a.config = (unsigned long long)id;
    a.disabled = 1;
    // Pid 0 with cpu -1 follows the calling thread on whatever CPU it runs, so the counter has to
    // be constructed on the thread that is to be measured. The event starts disabled and is reset
    // before it is enabled.
    fd_ = (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
    if (fd_ >= 0) {
      ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
      ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
  }
  // Read last, so that context switches during the perf setup above are not charged to the
  // measured loop.
  cs0_ = thread_switches();
}

thread_counter::~thread_counter() {
  if (fd_ >= 0) close(fd_);
}

// Has to run on the thread that built the counter, since thread_switches() reads the caller's own
// usage. kAvgIterations divides both totals by the iteration count: 3002 counted calls over 1000
// iterations come out as 3 sys/op.
void thread_counter::report(benchmark::State& state) {
  const long cs = thread_switches() - cs0_;
  if (fd_ >= 0) {
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    long long v = 0;
    // The enable and disable calls themselves are two of the counted calls.
    if (read(fd_, &v, sizeof(v)) == (ssize_t)sizeof(v))
      state.counters["sys/op"] = benchmark::Counter((double)(v > 2 ? v - 2 : 0), benchmark::Counter::kAvgIterations);
  }
  state.counters["cs/op"] = benchmark::Counter((double)cs, benchmark::Counter::kAvgIterations);
}

namespace {

std::mutex g_mu;
std::map<std::string, std::vector<double>> g_rates, g_sys, g_cs, g_cpu;

// Sorts a copy under the lock, so the stored samples keep their order. An even count averages the
// middle two: 1, 3, 5, 9 gives 4. A key with no samples gives none, which the callers choose as a
// value no real result has.
double median_of(const std::map<std::string, std::vector<double>>& m, const std::string& key, double none) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return none;
  std::vector<double> v = it->second;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

// Thread 0 opens one new slot per run, and rate_add sums each thread's share into the last slot.
// This must therefore come before the run's first rate_add, or that share would land in the
// previous run's slot.
void rate_begin(benchmark::State& state, const std::string& key) {
  if (state.thread_index() != 0) return;
  std::lock_guard<std::mutex> g(g_mu);
  g_rates[key].push_back(0);
}

void rate_add(const std::string& key, double per_second) {
  std::lock_guard<std::mutex> g(g_mu);
  auto& v = g_rates[key];
  if (v.empty()) v.push_back(0);
  v.back() += per_second;
}

double rate_median(const std::string& key) { return median_of(g_rates, key, 0); }
double sys_median(const std::string& key) { return median_of(g_sys, key, -1); }
double cs_median(const std::string& key) { return median_of(g_cs, key, -1); }
double cpu_us_median(const std::string& key) { return median_of(g_cpu, key, -1); }

// Keeps samples from plain iteration runs only; the library's own mean and median rows would
// otherwise be counted as further samples. Runs with "threads:" in their name are printed but not
// stored here.
void counts_reporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& r : runs) {
    if (r.run_type != Run::RT_Iteration) continue;
    const std::string name = r.benchmark_name();
    if (name.find("threads:") != std::string::npos) continue;
    const std::string key = key_of_(name);
    auto sys = r.counters.find("sys/op");
    auto cs = r.counters.find("cs/op");
    std::lock_guard<std::mutex> g(g_mu);
    if (sys != r.counters.end()) g_sys[key].push_back(sys->second.value);
    if (cs != r.counters.end()) g_cs[key].push_back(cs->second.value);
    // Accumulated CPU time is in seconds, so 0.5 s over 100000 iterations is stored as 5
    // microseconds.
    if (r.iterations > 0) g_cpu[key].push_back(r.cpu_accumulated_time * 1e6 / (double)r.iterations);
  }
  ConsoleReporter::ReportRuns(runs);
}

// Puts the default flags in front of the caller's own arguments, and leaves both out as soon as
// the caller names either one.
void run_interleaved(int argc, char** argv, benchmark::BenchmarkReporter* rep, int repetitions) {
  bool given = false;
  for (int i = 1; i < argc; i++)
    if (std::strstr(argv[i], "random_interleaving") || std::strstr(argv[i], "repetitions")) given = true;
  // Initialize takes char* arguments, so the flags live in writable static storage that outlasts
  // this call.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static std::string reps_arg;
  reps_arg = "--benchmark_repetitions=" + std::to_string(repetitions);
  char* reps = reps_arg.data();
  std::vector<char*> args;
  args.reserve((size_t)argc + 3);
  args.push_back(argv[0]);
  if (!given) {
    args.push_back(interleave);
    args.push_back(reps);
  }
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  // Counted before the terminating null pointer is added, as argc does not include it.
  int n = (int)args.size();
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks(rep);
  benchmark::Shutdown();
}

}  // namespace bench_counts

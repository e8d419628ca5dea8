// The per-thread counters of bench_counts.h.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench/bench_counts.h"

namespace bench_counts {

namespace {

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
    fd_ = (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
    if (fd_ >= 0) {
      ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
      ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
  }
  cs0_ = thread_switches();
}

thread_counter::~thread_counter() {
  if (fd_ >= 0) close(fd_);
}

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

}  // namespace bench_counts

// The kernel clock: real or virtual time, jiffies derived from it, and virtual advances.
#include "kernel/time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/clock_internal.h"
#include "kernel/host/kclock.h"
#include "kernel/sched.h"

namespace {

using steady = std::chrono::steady_clock;

const steady::time_point g_boot = steady::now();
// Wall time at boot, so that wall time moves with the monotonic clock in both modes.
const s64 g_real_at_boot_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
// Jiffies start well above zero so that code never mistakes an early time stamp for "unset".
constexpr u64 k_mono_offset_ns = 300ULL * NSEC_PER_SEC;

std::atomic<bool> g_virtual{false};
// Added to the machine's clock after virtual time ends, so the clock never runs backwards.
std::atomic<u64> g_real_offset_ns{0};
std::atomic<u64> g_virtual_ns{0};
std::atomic<unsigned int> g_settle_limit_ms{2000};

// The registry lives for the whole process: kernel threads may still be in a timed sleep while
// static objects are destroyed at exit.
std::mutex& g_clk_mu = *new std::mutex();  // guards the sleeper registry; taken before any task lock
std::multimap<unsigned long, kernel_internal::vt_sleeper*>& g_sleepers =
    *new std::multimap<unsigned long, kernel_internal::vt_sleeper*>();

u64 raw_mono_ns() {
  return k_mono_offset_ns + (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - g_boot).count();
}
u64 real_mono_ns() { return raw_mono_ns() + g_real_offset_ns.load(); }

}  // namespace

u64 kclock_mono_ns() { return g_virtual.load(std::memory_order_acquire) ? g_virtual_ns.load() : real_mono_ns(); }

unsigned long kclock_jiffies() { return (unsigned long)(kclock_mono_ns() / NSEC_PER_MSEC); }

struct timespec64 ns_to_timespec64(s64 nsec) {
  struct timespec64 ts;
  ts.tv_sec = nsec / NSEC_PER_SEC;
  ts.tv_nsec = (long)(nsec % NSEC_PER_SEC);
  if (ts.tv_nsec < 0) {
    ts.tv_sec--;
    ts.tv_nsec += NSEC_PER_SEC;
  }
  return ts;
}

void ktime_get_ts64(struct timespec64* ts) { *ts = ns_to_timespec64((s64)kclock_mono_ns()); }
ktime_t ktime_get() { return (ktime_t)kclock_mono_ns(); }
u64 ktime_get_boottime_ns() { return kclock_mono_ns(); }

ktime_t ktime_get_real() { return g_real_at_boot_ns + (s64)(kclock_mono_ns() - k_mono_offset_ns); }
void ktime_get_real_ts64(struct timespec64* ts) { *ts = ns_to_timespec64(ktime_get_real()); }
void ktime_get_coarse_real_ts64(struct timespec64* ts) { ktime_get_real_ts64(ts); }
time64_t ktime_get_real_seconds() { return ktime_get_real() / NSEC_PER_SEC; }

void time64_to_tm(time64_t totalsecs, int offset, struct tm_k* r) {
  time_t t = (time_t)(totalsecs + offset);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  r->tm_sec = tmv.tm_sec;
  r->tm_min = tmv.tm_min;
  r->tm_hour = tmv.tm_hour;
  r->tm_mday = tmv.tm_mday;
  r->tm_mon = tmv.tm_mon;
  r->tm_year = tmv.tm_year;
  r->tm_wday = tmv.tm_wday;
  r->tm_yday = tmv.tm_yday;
}

bool kclock_is_virtual() { return g_virtual.load(); }

void kclock_set_virtual(bool on) {
  {
    std::lock_guard<std::mutex> g(g_clk_mu);
    if (on == g_virtual.load()) return;
    if (on) {
      g_virtual_ns.store(real_mono_ns());
    } else {
      // Leaving virtual time: the machine's clock continues from the virtual reading.
      const u64 v = g_virtual_ns.load();
      const u64 raw = raw_mono_ns();
      if (v > raw && v - raw > g_real_offset_ns.load()) g_real_offset_ns.store(v - raw);
    }
    g_virtual.store(on, std::memory_order_release);
  }
  kernel_internal::clock_kick_all_sleepers();
}

void kclock_set_settle_limit_ms(unsigned int ms) { g_settle_limit_ms.store(ms); }

void kclock_settle() {
  const auto until = steady::now() + std::chrono::milliseconds(g_settle_limit_ms.load());
  // A woken thread needs a moment to be scheduled; require the count to stay at zero briefly.
  int quiet_rounds = 0;
  while (steady::now() < until) {
    if (kernel_internal::nr_running_managed() <= 0) {
      if (++quiet_rounds >= 3) return;
    } else {
      quiet_rounds = 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void kclock_advance_ms(u64 ms) {
  if (!g_virtual.load()) {
    // Real time cannot be advanced; sleeping is the only honest equivalent.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  kclock_settle();
  const u64 target_ns = g_virtual_ns.load() + ms * NSEC_PER_MSEC;
  for (;;) {
    std::vector<kernel_internal::vt_sleeper*> due;
    {
      std::lock_guard<std::mutex> g(g_clk_mu);
      const unsigned long target_j = (unsigned long)(target_ns / NSEC_PER_MSEC);
      auto it = g_sleepers.begin();
      if (it == g_sleepers.end() || time_after(it->first, target_j)) {
        g_virtual_ns.store(std::max(g_virtual_ns.load(), target_ns));
        break;
      }
      const unsigned long step_j = it->first;
      const u64 step_ns = (u64)step_j * NSEC_PER_MSEC;
      if (step_ns > g_virtual_ns.load()) g_virtual_ns.store(step_ns);
      while (it != g_sleepers.end() && !time_after(it->first, step_j)) {
        it->second->expired = true;
        due.push_back(it->second);
        it = g_sleepers.erase(it);
      }
      for (auto* s : due) {
        std::lock_guard<std::mutex> tg(s->task->lk);
        kernel_internal::task_mark_awake_locked(s->task);
        s->task->cv.notify_all();
      }
    }
    kclock_settle();
  }
  kclock_settle();
}

namespace kernel_internal {

void clock_register_sleeper(vt_sleeper* s) {
  std::lock_guard<std::mutex> g(g_clk_mu);
  s->expired = false;
  g_sleepers.emplace(s->deadline, s);
}

void clock_unregister_sleeper(vt_sleeper* s) {
  std::lock_guard<std::mutex> g(g_clk_mu);
  if (s->expired) return;  // an advance already took it out
  auto range = g_sleepers.equal_range(s->deadline);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == s) {
      g_sleepers.erase(it);
      return;
    }
  }
}

void clock_kick_all_sleepers() {
  std::lock_guard<std::mutex> g(g_clk_mu);
  for (auto& [d, s] : g_sleepers) {
    std::lock_guard<std::mutex> tg(s->task->lk);
    s->task->cv.notify_all();
  }
}

}  // namespace kernel_internal

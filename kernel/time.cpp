// The kernel clock: real or virtual time, jiffies derived from it, and virtual advances.
#include "kernel/time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/clock_internal.h"
#include "kernel/host/kclock.h"
#include "kernel/sched.h"
#include "kernel/sched_internal.h"
#include "util/busy_poll.h"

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

// The sleeper registry, in shards by task so that timed sleeps on the real clock (which only
// need it for the switch to virtual time) rarely meet on a lock; an advance takes every shard.
// A shard's lock is taken before any task lock. The registry lives for the whole process:
// kernel threads may still be in a timed sleep while static objects are destroyed at exit.
// A shard is an intrusive list in registration order: registering and leaving are a few
// pointer writes, and an advance (a test's step) looks for the earliest deadline by a walk.
struct sleeper_shard {
  std::mutex mu;
  kernel_internal::vt_sleeper* head = nullptr;
  kernel_internal::vt_sleeper* tail = nullptr;

  void push(kernel_internal::vt_sleeper* s) {
    s->next = nullptr;
    s->prev = tail;
    if (tail)
      tail->next = s;
    else
      head = s;
    tail = s;
  }
  void unlink(kernel_internal::vt_sleeper* s) {
    if (s->prev)
      s->prev->next = s->next;
    else
      head = s->next;
    if (s->next)
      s->next->prev = s->prev;
    else
      tail = s->prev;
    s->prev = s->next = nullptr;
  }
};
constexpr int k_shards = 16;
sleeper_shard* const g_shards = new sleeper_shard[k_shards];
std::mutex& g_mode_mu = *new std::mutex();  // serialises switches of the clock's mode

sleeper_shard& shard_of(const kernel_internal::vt_sleeper* s) {
  const uintptr_t h = reinterpret_cast<uintptr_t>(s->task);
  return g_shards[(h >> 6 ^ h >> 12) % k_shards];
}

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
    std::lock_guard<std::mutex> g(g_mode_mu);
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
    // A spin's budget is real time, and sleeps on the virtual clock end by an advance.
    busy_poll::hold(on);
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
  std::lock_guard<std::mutex> mode(g_mode_mu);
  const u64 target_ns = g_virtual_ns.load() + ms * NSEC_PER_MSEC;
  const unsigned long target_j = (unsigned long)(target_ns / NSEC_PER_MSEC);
  for (;;) {
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(k_shards);
    for (int i = 0; i < k_shards; i++) held.emplace_back(g_shards[i].mu);
    // The earliest deadline over all shards is the next step.
    bool any = false;
    unsigned long step_j = 0;
    for (int i = 0; i < k_shards; i++) {
      for (kernel_internal::vt_sleeper* s = g_shards[i].head; s; s = s->next) {
        if (!any || time_before(s->deadline, step_j)) step_j = s->deadline;
        any = true;
      }
    }
    if (!any || time_after(step_j, target_j)) {
      g_virtual_ns.store(std::max(g_virtual_ns.load(), target_ns));
      break;
    }
    const u64 step_ns = (u64)step_j * NSEC_PER_MSEC;
    if (step_ns > g_virtual_ns.load()) g_virtual_ns.store(step_ns);
    for (int i = 0; i < k_shards; i++) {
      sleeper_shard& sh = g_shards[i];
      for (kernel_internal::vt_sleeper* s = sh.head; s;) {
        kernel_internal::vt_sleeper* next = s->next;
        if (!time_after(s->deadline, step_j)) {
          s->expired = true;
          sh.unlink(s);
          std::lock_guard<std::mutex> tg(s->task->lk);
          kernel_internal::task_mark_awake_locked(s->task);
          kernel_internal::task_kick_locked(s->task);
        }
        s = next;
      }
    }
    held.clear();
    kclock_settle();
  }
  kclock_settle();
}

namespace kernel_internal {

void clock_register_sleeper(vt_sleeper* s) {
  sleeper_shard& sh = shard_of(s);
  std::lock_guard<std::mutex> g(sh.mu);
  s->expired = false;
  sh.push(s);
}

void clock_unregister_sleeper(vt_sleeper* s) {
  sleeper_shard& sh = shard_of(s);
  std::lock_guard<std::mutex> g(sh.mu);
  if (s->expired) return;  // an advance already took it out
  sh.unlink(s);
}

void clock_kick_all_sleepers() {
  for (int i = 0; i < k_shards; i++) {
    std::lock_guard<std::mutex> g(g_shards[i].mu);
    for (vt_sleeper* s = g_shards[i].head; s; s = s->next) {
      std::lock_guard<std::mutex> tg(s->task->lk);
      kernel_internal::task_kick_locked(s->task);
    }
  }
}

}  // namespace kernel_internal

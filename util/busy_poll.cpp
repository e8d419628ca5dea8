// The per-thread figures behind a busy poll's budget (util/busy_poll.h).
#include "util/busy_poll.h"

#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

namespace busy_poll {
namespace {

// A loopback round trip to a server that sleeps for its next request takes about 100 us on a
// virtual machine; the limit lets a client's wait for it spin through, saving the wake-up of the
// waiting thread (half the cost of a metadata call there).
constexpr unsigned int k_default_limit_us = 200;

unsigned int limit_from_env() {
  const char* v = getenv("QELT_BUSY_POLL_US");
  if (!v || !*v) return k_default_limit_us;
  char* end = nullptr;
  const long us = strtol(v, &end, 10);
  if (end == v || us < 0) return k_default_limit_us;
  return us > 1000 ? 1000 : (unsigned int)us;
}

std::atomic<unsigned int> g_limit_us{limit_from_env()};
std::atomic<bool> g_held{false};
// The calling thread's own limit, or -1 for the process's.
thread_local int t_limit_us = -1;

uint64_t limit_ns() {
  const int own = t_limit_us;
  return (uint64_t)(own >= 0 ? (unsigned int)own : g_limit_us.load(std::memory_order_relaxed)) * 1000;
}

// How often the allowed CPUs are looked at again, in waits.
constexpr unsigned int k_cpu_recheck = 4096;
// Empty spins in a row that switch spinning off, and for how many waits.
constexpr unsigned int k_miss_run = 8;
constexpr unsigned int k_off_waits = 256;

thread_local figures t_fig;

bool allowed_on_many_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  return CPU_COUNT(&set) > 1;
}

}  // namespace

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t budget_ns(bool* track, figures* turn) {
  *track = false;
  const uint64_t limit = limit_ns();
  if (limit == 0 || g_held.load()) return 0;
  figures& f = turn ? *turn : t_fig;
  if (f.until_cpu_check == 0) {
    f.many_cpus = allowed_on_many_cpus();
    f.until_cpu_check = k_cpu_recheck;
  }
  f.until_cpu_check--;
  if (!f.many_cpus) return 0;
  *track = true;
  if (f.off_left) {
    f.off_left--;
    return 0;
  }
  // A thread with no history yet tries the whole limit once.
  if (f.avg_ns == 0) return limit;
  if (f.avg_ns > limit) return turn ? limit : 0;
  const uint64_t b = 2 * f.avg_ns;
  return b < limit ? b : limit;
}

void note(uint64_t waited_ns, bool spun, bool hit, figures* turn) {
  figures& f = turn ? *turn : t_fig;
  // One long wait (an idle connection) weighs no more than a few limits, so the average comes
  // back within a few waits once replies are quick again.
  const uint64_t cap = 4 * limit_ns();
  if (waited_ns > cap) waited_ns = cap;
  f.avg_ns = f.avg_ns == 0 ? waited_ns : f.avg_ns - f.avg_ns / 8 + waited_ns / 8;
  if (!spun) return;
  if (hit) {
    f.misses = 0;
  } else if (++f.misses >= k_miss_run) {
    f.misses = 0;
    f.off_left = k_off_waits;
  }
}

void relax() { sched_yield(); }

void reset_thread() { t_fig = figures{}; }

void hold(bool on) { g_held.store(on); }

unsigned int limit_us() { return g_limit_us.load(std::memory_order_relaxed); }
void set_limit_us(unsigned int us) { g_limit_us.store(us, std::memory_order_relaxed); }
void set_thread_limit_us(int us) { t_limit_us = us < 0 ? -1 : us > 1000 ? 1000 : us; }

}  // namespace busy_poll

// The trimming thread: it waits until enough frees were noted, then until they stop for a
// while, and trims once for the lot; a long burst is also trimmed along the way.
#include "host/lib/mem_trim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

// Below this many frees since the last trim a trim gives back too little to pay for its walk
// over every arena.
constexpr size_t kTrimAfter = 4096;
// A burst is over when no free was noted for this long; a burst that goes on is trimmed anyway
// after the longer time.
constexpr auto kQuiet = std::chrono::milliseconds(500);
constexpr auto kLongest = std::chrono::seconds(5);

struct trim_state {
  std::mutex lock;
  std::condition_variable kick;
  std::atomic<size_t> pending{0};
  std::atomic<clock_type::rep> last_note{0};
  std::atomic<unsigned long> trims{0};
  bool started = false;
};

// Never destroyed: the thread may still wait on it while the process exits.
trim_state& state() {
  static trim_state* s = new trim_state();
  return *s;
}

void trim(trim_state& s) {
  malloc_trim(0);
  s.trims.fetch_add(1, std::memory_order_relaxed);
}

void trim_thread() {
  trim_state& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  for (;;) {
    s.kick.wait(g, [&] { return s.pending.load() >= kTrimAfter; });
    // A burst that goes on is trimmed every kLongest, and once more when it is over, however
    // little it freed since the last trim.
    for (bool over = false; !over;) {
      const auto begun = clock_type::now();
      for (;;) {
        const auto last = clock_type::time_point(clock_type::duration(s.last_note.load()));
        const auto now = clock_type::now();
        over = now - last >= kQuiet;
        if (over || now - begun >= kLongest) break;
        s.kick.wait_for(g, kQuiet - (now - last));
      }
      s.pending.store(0);
      g.unlock();
      trim(s);
      g.lock();
    }
  }
}

}  // namespace

void qelt_mem_trim_note(size_t count) {
  trim_state& s = state();
  s.last_note.store(clock_type::now().time_since_epoch().count(), std::memory_order_relaxed);
  const size_t before = s.pending.fetch_add(count);
  if (before >= kTrimAfter || before + count < kTrimAfter) return;
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.started) {
    s.started = true;
    std::thread(trim_thread).detach();
  }
  s.kick.notify_one();
}

void qelt_mem_trim_now() {
  trim_state& s = state();
  s.pending.store(0);
  trim(s);
}

unsigned long qelt_mem_trims() { return state().trims.load(); }

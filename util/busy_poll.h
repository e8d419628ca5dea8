// Bounded busy polling before a sleep on a host descriptor, a utility of the host processes: the
// kernel's sleeps on host descriptors, the wait of a mount's FUSE workers for the next request
// (one worker at a time) and devcluster's connection threads use it. A thread whose waits for a
// reply usually end within a few microseconds polls its descriptors without sleeping for a while
// first: the reply then needs no wake-up of a sleeping thread on another, idle CPU (on a VM an
// interrupt, an exit and a context switch). Each thread keeps its own figures:
// - the budget follows the thread's recent waits (about twice their running average), capped by
//   the limit; waits longer than the limit spin not at all;
// - a thread allowed on one CPU only never spins (the peer needs the CPU it would hold), and a
//   spin gives its CPU away between polls when something else wants it;
// - after a run of spins that ended empty the thread sleeps at once for a while.
// The limit is QELT_BUSY_POLL_US (microseconds, 0 = off) in the environment, else 200; a thread
// may set a limit of its own (a server's connection threads). Nothing spins while the spin is
// held (the kernel holds it while its clock is virtual: sleeps there end by an advance).
#pragma once

#include <cstdint>

namespace busy_poll {

// The figures behind a wait's budget. A thread keeps its own; a wait that threads take in turns,
// one spinning at a time (a mount's FUSE workers waiting for the next request), keeps one set for
// the turn, used by its holder only. Kept apart: a worker's turns at the device, long whenever the
// caller is away, would otherwise stop its waits for the servers' replies from spinning. A turn's
// waits spin whatever their average (its holder is rarely the sleeper woken, so its sleeps say
// little of the gaps between requests); runs of empty spins still switch it off.
struct figures {
  uint64_t avg_ns = 0;  // running average of the waits (1/8 weight per wait)
  unsigned int until_cpu_check = 0;
  bool many_cpus = false;
  unsigned int misses = 0;
  unsigned int off_left = 0;
};

// The spin budget of the calling thread's next wait (or of the turn's), in nanoseconds (0: sleep
// at once); *track says whether the wait should be timed and noted (off, on one CPU or held: no).
uint64_t budget_ns(bool* track, figures* turn = nullptr);
// A monotonic reading in nanoseconds, for the start and end of a wait.
uint64_t now_ns();
// The outcome of a wait: its length from start to end, and whether the spin ended it.
void note(uint64_t waited_ns, bool spun, bool hit, figures* turn = nullptr);
// Gives the CPU away if another thread is waiting for it (between polls of a spin).
void relax();
// The limit in microseconds (0: off) and its change (tests, benchmarks; not capped here).
unsigned int limit_us();
void set_limit_us(unsigned int us);
// The calling thread's own limit in microseconds (capped as the environment's), or with a
// negative value the process's limit again.
void set_thread_limit_us(int us);
// A spin of at most budget_ns from start over probe, which returns 1 when the wait is over, -1
// when the spin should end without it (an error the caller's sleeping wait then reports), else
// 0; the CPU is given away between probes, and a yield that took long ends the spin (others want
// the CPU, and spinning against them waits for their slices). True when probe ended the wait.
template <class Probe>
bool spin(uint64_t start, uint64_t budget_ns, Probe probe) {
  constexpr uint64_t yielded_ns = 20000;
  for (;;) {
    const int r = probe();
    if (r != 0) return r > 0;
    const uint64_t before = now_ns();
    if (before - start >= budget_ns) return false;
    relax();
    if (now_ns() - before > yielded_ns) return false;
  }
}
// Forgets the calling thread's figures (tests).
void reset_thread();
// Holds every thread's spin (on) or lets them spin again (off).
void hold(bool on);

}  // namespace busy_poll

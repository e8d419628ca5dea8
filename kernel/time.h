// The one clock of the kernel: jiffies, monotonic and real time, and the switch to virtual time.
//
// Every timed wait, sleep, timer and jiffies read follows this clock. In real mode it is the
// machine's monotonic clock; in virtual mode it only moves when a test advances it, and an
// advance wakes the sleepers and timers whose deadlines it passes in deadline order. The switch
// and the advance are in kernel/host/kclock.h.
#pragma once

#include <ctime>

#include "kernel/types.h"

#define HZ 1000
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))
#define NSEC_PER_SEC 1000000000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_USEC 1000L
#define USEC_PER_SEC 1000000L
#define MSEC_PER_SEC 1000L

struct timespec64 {
  s64 tv_sec;
  long tv_nsec;
};

// Below zero when a is earlier than b, zero when equal, above zero when later.
static inline int timespec64_compare(const struct timespec64* a, const struct timespec64* b) {
  if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
  return a->tv_nsec < b->tv_nsec ? -1 : (a->tv_nsec > b->tv_nsec ? 1 : 0);
}

typedef s64 ktime_t;
typedef s64 time64_t;

// Current tick count. HZ is 1000, so one tick is one millisecond.
unsigned long kclock_jiffies();
#define jiffies (kclock_jiffies())
#define jiffies_64 ((u64)kclock_jiffies())

static inline unsigned long msecs_to_jiffies(unsigned int m) { return m; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
static inline u64 jiffies_to_nsecs(unsigned long j) { return (u64)j * NSEC_PER_MSEC; }
static inline unsigned long usecs_to_jiffies(unsigned int u) { return (u + 999) / 1000; }
static inline unsigned long round_jiffies(unsigned long j) { return j; }
static inline unsigned long round_jiffies_relative(unsigned long j) { return j; }

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)

// Monotonic time in nanoseconds (same clock as jiffies).
u64 kclock_mono_ns();
void ktime_get_ts64(struct timespec64* ts);
ktime_t ktime_get();
static inline ktime_t ktime_get_ns() { return ktime_get(); }
static inline s64 ktime_to_ns(ktime_t kt) { return kt; }
static inline s64 ktime_to_ms(ktime_t kt) { return kt / NSEC_PER_MSEC; }
static inline s64 ktime_ms_delta(ktime_t later, ktime_t earlier) { return (later - earlier) / NSEC_PER_MSEC; }
u64 ktime_get_boottime_ns();

// Wall-clock time; in virtual mode it moves together with the monotonic clock.
void ktime_get_real_ts64(struct timespec64* ts);
void ktime_get_coarse_real_ts64(struct timespec64* ts);
time64_t ktime_get_real_seconds();
ktime_t ktime_get_real();

static inline s64 timespec64_to_ns(const struct timespec64* ts) { return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec; }
struct timespec64 ns_to_timespec64(s64 nsec);
static inline struct timespec64 timespec64_sub(struct timespec64 a, struct timespec64 b) {
  return ns_to_timespec64(timespec64_to_ns(&a) - timespec64_to_ns(&b));
}

struct tm_k {
  int tm_sec, tm_min, tm_hour, tm_mday, tm_mon;
  long tm_year;
  int tm_wday, tm_yday;
};
void time64_to_tm(time64_t totalsecs, int offset, struct tm_k* result);

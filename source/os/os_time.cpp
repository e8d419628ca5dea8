// Elapsed time on the monotonic clock.
#include "source/os/os_time.h"

u32 os_time_elapsed_ms(const struct timespec64* start) {
  struct timespec64 now;
  ktime_get_ts64(&now);
  return (u32)((now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000);
}

// Elapsed time on the monotonic clock, for the bounds that requests put on their own duration.
#pragma once

#include "kernel/time.h"
#include "kernel/types.h"

// Whole milliseconds from a monotonic start time to now.
u32 os_time_elapsed_ms(const struct timespec64* start);

// The busy poll's limit for the length of a test, with the calling thread's figures forgotten
// before and after, and whether the test may spin at all.
#pragma once

#include <sched.h>

#include "util/busy_poll.h"

namespace qelt_test {

inline bool many_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 1;
}

struct busy_poll_limit {
  unsigned int old = busy_poll::limit_us();
  explicit busy_poll_limit(unsigned int us) {
    busy_poll::set_limit_us(us);
    busy_poll::reset_thread();
  }
  ~busy_poll_limit() {
    busy_poll::set_limit_us(old);
    busy_poll::reset_thread();
  }
};

}  // namespace qelt_test

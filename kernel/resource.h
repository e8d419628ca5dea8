// Resource limits of the calling process (the host's own limits stand for the caller's).
#pragma once

#include <sys/resource.h>

// The soft limit; RLIM_INFINITY when there is none.
static inline unsigned long rlimit(unsigned int limit) {
  struct rlimit r;
  if (getrlimit((__rlimit_resource)limit, &r) != 0) return RLIM_INFINITY;
  return (unsigned long)r.rlim_cur;
}

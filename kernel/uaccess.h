// Copies between the kernel and the caller's buffers. The host hands the module buffers of its
// own process, so "user" memory is plain memory; a range that wraps or reaches beyond the user
// address limit is refused, as the kernel refuses a bad user range. While a request's user
// window is set (an ioctl's argument buffers), addresses map into it and nothing else is reached.
#pragma once

#include <cstring>

#include "kernel/types.h"

#ifndef __user
#define __user
#endif

// The highest user-space address on x86-64 (one page below the canonical-address hole).
#define TASK_SIZE_MAX ((unsigned long)0x00007ffffffff000UL)

// True when [addr, addr + size) is a user range: it neither wraps nor reaches past the limit.
static inline bool access_ok(const void __user* addr, unsigned long size) {
  unsigned long a = (unsigned long)addr;
  return size <= TASK_SIZE_MAX && a <= TASK_SIZE_MAX - size;
}

// The copies of a checked range: through the calling task's user window when one is set
// (kernel/host/user_window.h), else plain memory.
unsigned long _copy_from_user(void* to, const void __user* from, unsigned long n);
unsigned long _copy_to_user(void __user* to, const void* from, unsigned long n);

// Both return the number of bytes that could not be copied (0 on success).
static inline unsigned long copy_from_user(void* to, const void __user* from, unsigned long n) {
  if (n == 0) return 0;
  if (!from || !access_ok(from, n)) return n;
  return _copy_from_user(to, from, n);
}
static inline unsigned long copy_to_user(void __user* to, const void* from, unsigned long n) {
  if (n == 0) return 0;
  if (!to || !access_ok(to, n)) return n;
  return _copy_to_user(to, from, n);
}

// One value of the pointed-to type; 0 on success, -EFAULT (-14) for a bad address.
#define get_user(x, ptr)                                                       \
  ({                                                                           \
    __typeof__(*(ptr)) __gu_val{};                                             \
    int __gu_err = copy_from_user(&__gu_val, (ptr), sizeof(*(ptr))) ? -14 : 0; \
    (x) = __gu_val;                                                            \
    __gu_err;                                                                  \
  })
#define put_user(x, ptr)                                      \
  ({                                                          \
    __typeof__(*(ptr)) __pu_val = (x);                        \
    copy_to_user((ptr), &__pu_val, sizeof(*(ptr))) ? -14 : 0; \
  })

// A string of at most count bytes (terminator included when it fits); the length copied,
// or -EFAULT.
static inline long strncpy_from_user(char* dst, const char __user* src, long count) {
  if (count <= 0) return 0;
  if (!src || !access_ok(src, 1)) return -14;
  long i = 0;
  for (; i < count; i++) {
    if (copy_from_user(&dst[i], src + i, 1)) return -14;
    if (!dst[i]) return i;
  }
  return i;
}

// Error numbers: the platform's values (they equal the kernel's on Linux) plus the kernel-only ones.
#pragma once

#include <cerrno>

#include "kernel/types.h"

#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ENOIOCTLCMD 515
#define ENOTSUPP 524
#define EIOCBQUEUED 529

#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) unlikely((unsigned long)(void*)(x) >= (unsigned long)-MAX_ERRNO)

template <typename T = void>
static inline T* ERR_PTR(long error) {
  return reinterpret_cast<T*>(error);
}
static inline long PTR_ERR(const void* ptr) { return reinterpret_cast<long>(ptr); }
static inline bool IS_ERR(const void* ptr) { return IS_ERR_VALUE(reinterpret_cast<unsigned long>(ptr)); }
static inline bool IS_ERR_OR_NULL(const void* ptr) { return !ptr || IS_ERR(ptr); }

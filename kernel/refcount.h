// refcount_t: a saturating reference count. An increment from zero, a decrement below zero or
// past the top warns once per kind and leaves the count saturated, so a bug leaks memory
// instead of freeing it twice.
#pragma once

#include <atomic>
#include <climits>

#include "kernel/printk.h"
#include "kernel/types.h"

typedef struct refcount_struct {
  std::atomic<int> refs;
} refcount_t;

#define REFCOUNT_INIT(n) \
  { (n) }
#define REFCOUNT_MAX INT_MAX
#define REFCOUNT_SATURATED (INT_MIN / 2)

enum refcount_saturation_type {
  REFCOUNT_ADD_NOT_ZERO_OVF,
  REFCOUNT_ADD_OVF,
  REFCOUNT_ADD_UAF,
  REFCOUNT_SUB_UAF,
  REFCOUNT_DEC_LEAK,
};

// Stores the saturation value and warns (once for each kind in the whole program: an inline
// function with external linkage has one set of static flags).
inline void refcount_warn_saturate(refcount_t* r, enum refcount_saturation_type t) {
  r->refs.store(REFCOUNT_SATURATED, std::memory_order_relaxed);
  switch (t) {
    case REFCOUNT_ADD_NOT_ZERO_OVF:
    case REFCOUNT_ADD_OVF:
      WARN_ONCE(1, "refcount_t: saturated; leaking memory.\n");
      break;
    case REFCOUNT_ADD_UAF:
      WARN_ONCE(1, "refcount_t: addition on 0; use-after-free.\n");
      break;
    case REFCOUNT_SUB_UAF:
      WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
      break;
    case REFCOUNT_DEC_LEAK:
      WARN_ONCE(1, "refcount_t: decrement hit 0; leaking memory.\n");
      break;
  }
}

// Sum and difference with two's-complement wrap, as the counter itself wraps.
static inline int __refcount_wrap_add(int a, int b) { return (int)((unsigned int)a + (unsigned int)b); }

static inline void refcount_set(refcount_t* r, int n) { r->refs.store(n, std::memory_order_relaxed); }
static inline unsigned int refcount_read(const refcount_t* r) {
  return (unsigned int)r->refs.load(std::memory_order_relaxed);
}

// Adds i unless the count is zero; returns false (and adds nothing) on zero.
static inline bool __refcount_add_not_zero(int i, refcount_t* r, int* oldp) {
  int old = r->refs.load(std::memory_order_relaxed);
  do {
    if (!old) break;
  } while (!r->refs.compare_exchange_weak(old, __refcount_wrap_add(old, i), std::memory_order_relaxed));
  if (oldp) *oldp = old;
  if (unlikely(old < 0 || __refcount_wrap_add(old, i) < 0)) refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
  return old != 0;
}
static inline bool refcount_add_not_zero(int i, refcount_t* r) { return __refcount_add_not_zero(i, r, nullptr); }
static inline bool refcount_inc_not_zero(refcount_t* r) { return __refcount_add_not_zero(1, r, nullptr); }

static inline void refcount_add(int i, refcount_t* r) {
  int old = r->refs.fetch_add(i, std::memory_order_relaxed);
  if (unlikely(!old))
    refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
  else if (unlikely(old < 0 || __refcount_wrap_add(old, i) < 0))
    refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}
static inline void refcount_inc(refcount_t* r) { refcount_add(1, r); }

// Returns true when the count dropped to zero (the caller frees the object).
static inline bool refcount_sub_and_test(int i, refcount_t* r) {
  // Release for the drops before, acquire for the one that frees.
  int old = r->refs.fetch_sub(i, std::memory_order_acq_rel);
  if (old == i) return true;
  if (unlikely(old < 0 || __refcount_wrap_add(old, -i) < 0)) refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
  return false;
}
static inline bool refcount_dec_and_test(refcount_t* r) { return refcount_sub_and_test(1, r); }
static inline void refcount_sub(int i, refcount_t* r) {
  if (refcount_sub_and_test(i, r)) refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}
static inline void refcount_dec(refcount_t* r) { refcount_sub(1, r); }

// Decrements unless the count is 1; returns true when it decremented.
static inline bool refcount_dec_not_one(refcount_t* r) {
  int val = r->refs.load(std::memory_order_relaxed);
  do {
    if (unlikely(val == REFCOUNT_SATURATED)) return true;
    if (val == 1) return false;
    if (unlikely(val < 0)) {
      refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
      return true;
    }
  } while (!r->refs.compare_exchange_weak(val, val - 1, std::memory_order_release));
  return true;
}

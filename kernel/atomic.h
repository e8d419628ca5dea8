// Atomic counters and barriers with the kernel's names: atomic_t, atomic64_t and atomic_long_t
// over std::atomic (sequentially consistent, as the kernel's value-returning operations are),
// xchg/cmpxchg on plain variables, and the smp_* memory barriers.
#pragma once

#include <atomic>

#include "kernel/types.h"

// Wraps a std::atomic in one struct per counter width and stamps out the same set of inline
// operations for each from a single macro. Plain reads and sets are relaxed and order nothing
// around them, the _acquire and _release forms pair up to publish data, and the read-modify-write
// operations use the sequentially consistent default. Variables that are not counters get the same
// treatment from macros over the compiler's __atomic builtins. The barriers all funnel into
// __kfence, which has one form for thread sanitizer builds and another for the rest.
typedef struct {
  // Go through the atomic_ functions: a bare read or assignment of this member compiles too, but
  // is sequentially consistent where atomic_read and atomic_set are relaxed.
  std::atomic<int> counter;
} atomic_t;
// A distinct struct, not an alias, so handing it to an atomic_ or atomic_long_ function fails to
// compile.
typedef struct {
  std::atomic<s64> counter;
} atomic64_t;
typedef struct {
  std::atomic<long> counter;
} atomic_long_t;

// Only for initializing an object. std::atomic cannot be copy-assigned, so neither can the struct,
// and a live counter is reset with atomic_set instead.
#define ATOMIC_INIT(i) \
  { (i) }
#define ATOMIC64_INIT(i) \
  { (i) }
#define ATOMIC_LONG_INIT(i) \
  { (i) }

// One set of operations per counter type; the names follow the kernel's prefixes.
#define __KATOMIC_OPS(pfx, atype, vtype)                                                                        \
  static inline vtype pfx##_read(const atype* v) { return v->counter.load(std::memory_order_relaxed); }         \
  static inline void pfx##_set(atype* v, vtype i) { v->counter.store(i, std::memory_order_relaxed); }           \
  static inline vtype pfx##_read_acquire(const atype* v) { return v->counter.load(std::memory_order_acquire); } \
  static inline void pfx##_set_release(atype* v, vtype i) { v->counter.store(i, std::memory_order_release); }   \
  static inline void pfx##_add(vtype i, atype* v) { v->counter.fetch_add(i); }                                  \
  static inline void pfx##_sub(vtype i, atype* v) { v->counter.fetch_sub(i); }                                  \
  static inline void pfx##_inc(atype* v) { v->counter.fetch_add(1); }                                           \
  static inline void pfx##_dec(atype* v) { v->counter.fetch_sub(1); }                                           \
  static inline vtype pfx##_add_return(vtype i, atype* v) { return v->counter.fetch_add(i) + i; }               \
  static inline vtype pfx##_sub_return(vtype i, atype* v) { return v->counter.fetch_sub(i) - i; }               \
  static inline vtype pfx##_inc_return(atype* v) { return v->counter.fetch_add(1) + 1; }                        \
  static inline vtype pfx##_dec_return(atype* v) { return v->counter.fetch_sub(1) - 1; }                        \
  static inline vtype pfx##_fetch_add(vtype i, atype* v) { return v->counter.fetch_add(i); }                    \
  static inline vtype pfx##_fetch_sub(vtype i, atype* v) { return v->counter.fetch_sub(i); }                    \
  static inline vtype pfx##_fetch_inc(atype* v) { return v->counter.fetch_add(1); }                             \
  static inline vtype pfx##_fetch_dec(atype* v) { return v->counter.fetch_sub(1); }                             \
  static inline vtype pfx##_fetch_or(vtype i, atype* v) { return v->counter.fetch_or(i); }                      \
  static inline vtype pfx##_fetch_and(vtype i, atype* v) { return v->counter.fetch_and(i); }                    \
  static inline void pfx##_or(vtype i, atype* v) { v->counter.fetch_or(i); }                                    \
  static inline void pfx##_and(vtype i, atype* v) { v->counter.fetch_and(i); }                                  \
  static inline bool pfx##_dec_and_test(atype* v) { return v->counter.fetch_sub(1) == 1; }                      \
  static inline bool pfx##_inc_and_test(atype* v) { return v->counter.fetch_add(1) == -1; }                     \
  static inline bool pfx##_sub_and_test(vtype i, atype* v) { return v->counter.fetch_sub(i) == i; }             \
  static inline vtype pfx##_xchg(atype* v, vtype n) { return v->counter.exchange(n); }                          \
  /* Returns the old value; the store happened when it equals o. */                                             \
  static inline vtype pfx##_cmpxchg(atype* v, vtype o, vtype n) {                                               \
    v->counter.compare_exchange_strong(o, n);                                                                   \
    return o;                                                                                                   \
  }                                                                                                             \
  static inline bool pfx##_try_cmpxchg(atype* v, vtype* o, vtype n) {                                           \
    return v->counter.compare_exchange_strong(*o, n);                                                           \
  }                                                                                                             \
  /* Adds a unless the value is u; returns true when it added. */                                               \
  static inline bool pfx##_add_unless(atype* v, vtype a, vtype u) {                                             \
    vtype c = v->counter.load();                                                                                \
    do {                                                                                                        \
      if (c == u) return false;                                                                                 \
    } while (!v->counter.compare_exchange_weak(c, c + a));                                                      \
    return true;                                                                                                \
  }                                                                                                             \
  static inline bool pfx##_inc_not_zero(atype* v) { return pfx##_add_unless(v, 1, 0); }                         \
  /* Decrements unless that would go below zero; returns the new value (negative: not stored). */               \
  static inline vtype pfx##_dec_if_positive(atype* v) {                                                         \
    vtype c = v->counter.load();                                                                                \
    do {                                                                                                        \
      if (c - 1 < 0) return c - 1;                                                                              \
    } while (!v->counter.compare_exchange_weak(c, c - 1));                                                      \
    return c - 1;                                                                                               \
  }

// In _cmpxchg a failed exchange writes the value it found into o, and a successful one leaves o
// equal to the old value, so returning o is right either way: with 5 stored, cmpxchg(v, 3, 9)
// returns 5 and stores nothing. The loops in _add_unless and _dec_if_positive rely on the same
// reload, testing the fresh c again after each lost race. Thus _inc_not_zero never revives a count
// of 0, and _dec_if_positive turns 1 into 0 and returns 0, but on 0 returns -1 and leaves 0
// stored.
__KATOMIC_OPS(atomic, atomic_t, int)
__KATOMIC_OPS(atomic64, atomic64_t, s64)
__KATOMIC_OPS(atomic_long, atomic_long_t, long)
#undef __KATOMIC_OPS

// Exchange and compare-exchange on plain variables. cmpxchg returns the old value.
#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
#define cmpxchg(ptr, o, n)                                                                      \
  ({                                                                                            \
    __typeof__(*(ptr)) __old = (o);                                                             \
    __atomic_compare_exchange_n((ptr), &__old, (n), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    __old;                                                                                      \
  })
#define try_cmpxchg(ptr, po, n) __atomic_compare_exchange_n((ptr), (po), (n), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)

// Barriers.
#define barrier() __asm__ __volatile__("" ::: "memory")
#if defined(__SANITIZE_THREAD__)
// The thread sanitizer does not model fences; a read-modify-write of one shared word orders
// the same way for the accesses it can see.
inline long __kbarrier_word;
// Adding 0 keeps the word unchanged; what counts is that each call reads the word from the call
// before it, which links a release in one thread to an acquire in another. The word is an inline
// variable so that all translation units share one.
#define __kfence(order) ((void)__atomic_fetch_add(&__kbarrier_word, 0, order))
#else
#define __kfence(order) __atomic_thread_fence(order)
#endif
// The only one of the three that also keeps a store ahead of a later load. With x = 1; smp_mb();
// read y in one thread and the mirror image in another, at least one of them sees the other's 1.
#define smp_mb() __kfence(__ATOMIC_SEQ_CST)
// Keeps earlier loads ahead of later loads and stores; the reader's half of a pair with smp_wmb.
#define smp_rmb() __kfence(__ATOMIC_ACQUIRE)
// Keeps earlier loads and stores ahead of later stores, so data written before it is visible to a
// reader that sees the flag written after it and then runs smp_rmb.
#define smp_wmb() __kfence(__ATOMIC_RELEASE)
#define mb() smp_mb()
#define rmb() smp_rmb()
#define wmb() smp_wmb()
// Still full fences although atomic_inc and its like are sequentially consistent: the C++ model
// does not make such an operation order the relaxed accesses around it, and atomic_set is itself
// relaxed.
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
// After data = 42; smp_store_release(&ready, 1), a thread whose smp_load_acquire(&ready) returns 1
// also sees 42; one that gets 0 may assume nothing about data.
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
// Takes the variable itself, unlike the two above, which take a pointer.
#define smp_store_mb(var, value) __atomic_store_n(&(var), (value), __ATOMIC_SEQ_CST)

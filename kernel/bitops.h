// Bit operations on arrays of unsigned long words with the kernel's names: the plain forms
// (set_bit, test_and_set_bit, ...) are atomic, the double-underscore forms are not. Also bit
// masks, population counts, find-first/last-set and power-of-two helpers.
#pragma once

#include <strings.h>  // ffs, from the C library with the same meaning

#include "kernel/types.h"

// Treats an array of 64-bit words as one long bitmap: BIT_WORD picks the word and BIT_MASK the bit
// within it, and the accessors and searches build on that pair. Bounds are not checked, so bit
// numbers must be non-negative and inside the array. The atomic forms differ in ordering: plain
// changes are relaxed, test-and-change forms are sequentially consistent, and the lock pair uses
// acquire and release.
#define BITS_PER_LONG 64
#define BITS_PER_LONG_LONG 64
#define BITS_PER_BYTE 8
#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
// Bit 70 lives in word 1, where BIT_MASK gives 1 << 6.
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_TO_LONGS(nr) DIV_ROUND_UP(nr, BITS_PER_BYTE * sizeof(long))
// Bits h down to l set, as unsigned long or unsigned long long.
#define GENMASK(h, l) (((~0UL) - (1UL << (l)) + 1) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
// Needs 0 <= l <= h <= 63. For (7, 4) the left part is every bit from 4 up, the right part is
// 0xff, and together they give 0xf0.
#define GENMASK_ULL(h, l) (((~0ULL) - (1ULL << (l)) + 1) & (~0ULL >> (BITS_PER_LONG_LONG - 1 - (h))))
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

// Atomic forms.
static inline void set_bit(long nr, volatile unsigned long* addr) {
  // Relaxed: the change is atomic but orders no other memory access, so it cannot by itself
  // publish data to another thread.
  __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline void clear_bit(long nr, volatile unsigned long* addr) {
  __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline void change_bit(long nr, volatile unsigned long* addr) {
  __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline bool test_bit(long nr, const volatile unsigned long* addr) {
  return (__atomic_load_n(addr + BIT_WORD(nr), __ATOMIC_RELAXED) & BIT_MASK(nr)) != 0;
}
static inline bool test_and_set_bit(long nr, volatile unsigned long* addr) {
  // The fetch returns the word as it was before the change, so when several threads race to set a
  // clear bit, exactly one sees false.
  return (__atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}
static inline bool test_and_clear_bit(long nr, volatile unsigned long* addr) {
  return (__atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}
static inline bool test_and_change_bit(long nr, volatile unsigned long* addr) {
  return (__atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}
static inline void clear_bit_unlock(long nr, volatile unsigned long* addr) {
  // Release makes the writes done under the lock bit visible to the next thread that takes it with
  // test_and_set_bit_lock, where false means the lock was won.
  __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELEASE);
}
static inline bool test_and_set_bit_lock(long nr, volatile unsigned long* addr) {
  return (__atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_ACQUIRE) & BIT_MASK(nr)) != 0;
}

// Non-atomic forms, for words no other thread touches at the same time.
static inline void __set_bit(long nr, unsigned long* addr) { addr[BIT_WORD(nr)] |= BIT_MASK(nr); }
static inline void __clear_bit(long nr, unsigned long* addr) { addr[BIT_WORD(nr)] &= ~BIT_MASK(nr); }
static inline void __change_bit(long nr, unsigned long* addr) { addr[BIT_WORD(nr)] ^= BIT_MASK(nr); }
static inline bool __test_and_set_bit(long nr, unsigned long* addr) {
  bool old = (addr[BIT_WORD(nr)] & BIT_MASK(nr)) != 0;
  addr[BIT_WORD(nr)] |= BIT_MASK(nr);
  return old;
}
static inline bool __test_and_clear_bit(long nr, unsigned long* addr) {
  bool old = (addr[BIT_WORD(nr)] & BIT_MASK(nr)) != 0;
  addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
  return old;
}

static inline unsigned int hweight8(unsigned int w) { return (unsigned int)__builtin_popcount(w & 0xffu); }
static inline unsigned int hweight16(unsigned int w) { return (unsigned int)__builtin_popcount(w & 0xffffu); }
static inline unsigned int hweight32(unsigned int w) { return (unsigned int)__builtin_popcount(w); }
static inline unsigned long hweight64(u64 w) { return (unsigned long)__builtin_popcountll(w); }
static inline unsigned long hweight_long(unsigned long w) { return (unsigned long)__builtin_popcountl(w); }

// fls: 1-based position of the highest set bit, 0 for 0. ffs: 1-based lowest, 0 for 0.
// __ffs/__fls: 0-based, undefined for 0.
static inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
static inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
static inline int fls_long(unsigned long x) { return fls64(x); }
static inline unsigned long __ffs(unsigned long word) { return (unsigned long)__builtin_ctzl(word); }
static inline unsigned long __fls(unsigned long word) { return (unsigned long)(63 - __builtin_clzl(word)); }
// The lowest clear bit is the lowest set bit of the complement: 0b0111 gives 3. Undefined when all
// bits are set.
static inline unsigned long ffz(unsigned long word) { return __ffs(~word); }

// Floor of log2 of n (n > 0).
static inline int __ilog2_u64(u64 n) { return fls64(n) - 1; }
#define ilog2(n) __ilog2_u64((u64)(n))
// Subtracting 1 clears the lowest set bit and sets those below it: 8 & 7 is 0, but 12 & 11 leaves
// 8. Zero would pass that test, hence the separate check.
static inline bool is_power_of_2(unsigned long n) { return n != 0 && ((n & (n - 1)) == 0); }
// The smallest power of two not below n (n > 0).
static inline unsigned long roundup_pow_of_two(unsigned long n) { return n <= 1 ? 1UL : 1UL << fls_long(n - 1); }
static inline unsigned long rounddown_pow_of_two(unsigned long n) { return n ? 1UL << (fls_long(n) - 1) : 0; }
// Ceiling of log2. Taking n - 1 keeps exact powers in place: 8 looks at 7 and gives 3, while 9
// looks at 8 and gives 4.
static inline unsigned int order_base_2(unsigned long n) { return n <= 1 ? 0 : (unsigned int)fls_long(n - 1); }

// Searching bitmaps.
static inline unsigned long find_next_bit(const unsigned long* addr, unsigned long size, unsigned long offset) {
  // Tests one bit at a time, each with its own load, so with concurrent writers the answer may be
  // stale and a claim still needs test_and_set_bit. A result equal to size means not found.
  for (; offset < size; offset++)
    if (test_bit((long)offset, addr)) return offset;
  return size;
}
static inline unsigned long find_next_zero_bit(const unsigned long* addr, unsigned long size, unsigned long offset) {
  for (; offset < size; offset++)
    if (!test_bit((long)offset, addr)) return offset;
  return size;
}
static inline unsigned long find_first_bit(const unsigned long* addr, unsigned long size) {
  return find_next_bit(addr, size, 0);
}
static inline unsigned long find_first_zero_bit(const unsigned long* addr, unsigned long size) {
  return find_next_zero_bit(addr, size, 0);
}
// Each search starts after the current bit, so the body may clear that bit. A word of 0b1010 with
// size 4 visits 1 and 3, then ends with bit equal to 4.
#define for_each_set_bit(bit, addr, size) \
  for ((bit) = find_first_bit((addr), (size)); (bit) < (size); (bit) = find_next_bit((addr), (size), (bit) + 1))

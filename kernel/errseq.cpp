// errseq_t: error value, seen flag and counter in one word, updated by compare-and-swap.
#include "kernel/errseq.h"

#include "kernel/errno.h"

namespace {
constexpr u32 kErrnoBits = 12;  // MAX_ERRNO fits
constexpr u32 kErrnoMask = (1u << kErrnoBits) - 1;
constexpr u32 kSeen = 1u << kErrnoBits;
constexpr u32 kCounterOne = 1u << (kErrnoBits + 1);
}  // namespace

errseq_t errseq_set(errseq_t* eseq, int err) {
  errseq_t old = __atomic_load_n(eseq, __ATOMIC_ACQUIRE);
  if (err >= 0 || err < -MAX_ERRNO) return old;
  for (;;) {
    // A new error after the last one was seen counts, so every watcher hears of it; an
    // unseen error is only replaced, its watchers have not looked yet.
    errseq_t next = (old & ~(kErrnoMask | kSeen)) | (u32)(-err);
    if (old & kSeen) next += kCounterOne;
    if (next == old) return old;
    if (__atomic_compare_exchange_n(eseq, &old, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return next;
  }
}

errseq_t errseq_sample(errseq_t* eseq) {
  errseq_t old = __atomic_load_n(eseq, __ATOMIC_ACQUIRE);
  return (old & kSeen) ? old : 0;
}

int errseq_check(errseq_t* eseq, errseq_t since) {
  errseq_t cur = __atomic_load_n(eseq, __ATOMIC_ACQUIRE);
  if ((cur | kSeen) == (since | kSeen)) return 0;
  return -(int)(cur & kErrnoMask);
}

int errseq_check_and_advance(errseq_t* eseq, errseq_t* since) {
  errseq_t old = __atomic_load_n(eseq, __ATOMIC_ACQUIRE);
  if (old == *since) return 0;
  errseq_t next = old | kSeen;
  while (next != old) {
    if (__atomic_compare_exchange_n(eseq, &old, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) break;
    next = old | kSeen;
  }
  int err = -(int)(next & kErrnoMask);
  *since = next;
  return err;
}

// Spinning locks. No sleeping is allowed inside; here they are short-held mutexes so that the
// thread sanitizer sees them.
#pragma once

#include <mutex>
#include <new>
#include <shared_mutex>

#include "kernel/types.h"

// Wraps the standard mutexes in the kernel's lock types and calls. The plain, _bh, _irq and
// _irqsave forms of a lock act on the same mutex, so they exclude one another but leave interrupts
// and bottom halves alone. A thread must not take a lock it already holds, whichever form it uses,
// and must release it itself.
struct spinlock_t {
  std::mutex m;
};
typedef spinlock_t raw_spinlock_t;

#define DEFINE_SPINLOCK(x) spinlock_t x
// Init starts the lock's life in place, for locks inside zero-filled allocations.
static inline void spin_lock_init(spinlock_t* l) { new (&l->m) std::mutex(); }
static inline void spin_lock(spinlock_t* l) { l->m.lock(); }
static inline void spin_unlock(spinlock_t* l) { l->m.unlock(); }
// Returns 1 with the lock held or 0 without it; std::mutex allows try_lock to fail even when
// nobody holds the lock.
static inline int spin_trylock(spinlock_t* l) { return l->m.try_lock() ? 1 : 0; }
static inline void spin_lock_bh(spinlock_t* l) { l->m.lock(); }
static inline void spin_unlock_bh(spinlock_t* l) { l->m.unlock(); }
static inline void spin_lock_irq(spinlock_t* l) { l->m.lock(); }
static inline void spin_unlock_irq(spinlock_t* l) { l->m.unlock(); }
// A macro, because it assigns the caller's flags variable by name; the value is a plain 0, as
// there is no interrupt state to save.
#define spin_lock_irqsave(l, flags) \
  do {                              \
    (flags) = 0;                    \
    (l)->m.lock();                  \
  } while (0)
#define spin_unlock_irqrestore(l, flags) \
  do {                                   \
    (void)(flags);                       \
    (l)->m.unlock();                     \
  } while (0)

// Reader-writer spinning lock.
struct rwlock_t {
  std::shared_mutex m;
};
#define DEFINE_RWLOCK(x) rwlock_t x
// Builds a new mutex over the old bytes without destroying what was there, so the lock must not be
// in use.
static inline void rwlock_init(rwlock_t* l) { new (&l->m) std::shared_mutex(); }
static inline void read_lock(rwlock_t* l) { l->m.lock_shared(); }
static inline void read_unlock(rwlock_t* l) { l->m.unlock_shared(); }
static inline void write_lock(rwlock_t* l) { l->m.lock(); }
static inline void write_unlock(rwlock_t* l) { l->m.unlock(); }
static inline void read_lock_bh(rwlock_t* l) { l->m.lock_shared(); }
static inline void read_unlock_bh(rwlock_t* l) { l->m.unlock_shared(); }
static inline void write_lock_bh(rwlock_t* l) { l->m.lock(); }
static inline void write_unlock_bh(rwlock_t* l) { l->m.unlock(); }
static inline int write_trylock(rwlock_t* l) { return l->m.try_lock() ? 1 : 0; }
static inline int read_trylock(rwlock_t* l) { return l->m.try_lock_shared() ? 1 : 0; }

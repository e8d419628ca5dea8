// RCU read side: readers of pointers that writers replace and free only after every reader is
// gone. Here readers never block a writer, and the pointers this code publishes live as long as
// their owners, so the read lock is a compiler barrier and the accessors are atomic loads.
#pragma once

#include <atomic>

#include "kernel/types.h"

static inline void rcu_read_lock() { std::atomic_signal_fence(std::memory_order_seq_cst); }
static inline void rcu_read_unlock() { std::atomic_signal_fence(std::memory_order_seq_cst); }
static inline void rcu_read_lock_bh() { rcu_read_lock(); }
static inline void rcu_read_unlock_bh() { rcu_read_unlock(); }

#define rcu_dereference(p) (__atomic_load_n(&(p), __ATOMIC_ACQUIRE))
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) (__atomic_load_n(&(p), __ATOMIC_RELAXED))
#define rcu_assign_pointer(p, v) (__atomic_store_n(&(p), (v), __ATOMIC_RELEASE))
#define RCU_INIT_POINTER(p, v) ((p) = (v))

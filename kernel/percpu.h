// Per-CPU variables, stood in for by a small array of cache-line-sized slots: each thread
// updates the slot of the CPU it runs on with an atomic add, and a reader sums every slot.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

#include "kernel/sched.h"
#include "kernel/types.h"

#define QELT_NR_PERCPU_SLOTS 16

// What a handle points at: the slots, and the size of each.
struct percpu_area {
  size_t slot_size;  // bytes per slot, a multiple of 64
  unsigned char* base;
};
// The calling thread's slot: that of the CPU it runs on.
static inline unsigned int percpu_slot() {
  int cpu = smp_processor_id();
  return (unsigned int)(cpu < 0 ? 0 : cpu) % QELT_NR_PERCPU_SLOTS;
}

// One zeroed object of type per slot. The returned handle is what per_cpu_ptr and this_cpu_*
// take; free it with free_percpu.
template <typename T>
static inline T* __alloc_percpu_typed() {
  size_t slot = (sizeof(T) + 63) & ~(size_t)63;
  auto* area = static_cast<percpu_area*>(std::calloc(1, sizeof(percpu_area)));
  if (!area) return nullptr;
  void* mem = nullptr;
  if (posix_memalign(&mem, 64, slot * QELT_NR_PERCPU_SLOTS) != 0) {
    std::free(area);
    return nullptr;
  }
  area->slot_size = slot;
  area->base = static_cast<unsigned char*>(mem);
  for (int i = 0; i < QELT_NR_PERCPU_SLOTS; i++) new (area->base + (size_t)i * slot) T();
  return reinterpret_cast<T*>(area);
}
#define alloc_percpu(type) __alloc_percpu_typed<type>()
#define alloc_percpu_gfp(type, gfp) __alloc_percpu_typed<type>()

template <typename T>
static inline void free_percpu(T* handle) {
  if (!handle) return;
  auto* area = reinterpret_cast<percpu_area*>(handle);
  std::free(area->base);
  std::free(area);
}

template <typename T>
static inline T* per_cpu_ptr(T* handle, int cpu) {
  auto* area = reinterpret_cast<percpu_area*>(handle);
  return reinterpret_cast<T*>(area->base + (size_t)((unsigned int)cpu % QELT_NR_PERCPU_SLOTS) * area->slot_size);
}
template <typename T>
static inline T* this_cpu_ptr(T* handle) {
  return per_cpu_ptr(handle, (int)percpu_slot());
}
#define raw_cpu_ptr(h) this_cpu_ptr(h)

#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < QELT_NR_PERCPU_SLOTS; (cpu)++)
#define for_each_online_cpu(cpu) for_each_possible_cpu(cpu)

// Counter updates are atomic on the slot, since two threads may share one.
#define this_cpu_add(h, v) ((void)__atomic_fetch_add(this_cpu_ptr(h), (v), __ATOMIC_RELAXED))
#define this_cpu_sub(h, v) ((void)__atomic_fetch_sub(this_cpu_ptr(h), (v), __ATOMIC_RELAXED))
#define this_cpu_inc(h) this_cpu_add(h, 1)
#define this_cpu_dec(h) this_cpu_sub(h, 1)
#define this_cpu_read(h) __atomic_load_n(this_cpu_ptr(h), __ATOMIC_RELAXED)
#define this_cpu_write(h, v) __atomic_store_n(this_cpu_ptr(h), (v), __ATOMIC_RELAXED)
// Reads one slot's value atomically (pairs with this_cpu_add on a plain integer type).
#define per_cpu_read(h, cpu) __atomic_load_n(per_cpu_ptr((h), (cpu)), __ATOMIC_RELAXED)

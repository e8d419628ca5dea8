// Random numbers from the system's generator (getrandom), with the kernel's names.
#pragma once

#include "kernel/types.h"

void get_random_bytes(void* buf, size_t len);
u32 get_random_u32();
u64 get_random_u64();
static inline u8 get_random_u8() { return (u8)get_random_u32(); }
static inline u16 get_random_u16() { return (u16)get_random_u32(); }
static inline unsigned long get_random_long() { return (unsigned long)get_random_u64(); }
// A uniform value in [0, ceil); 0 when ceil is 0.
u32 get_random_u32_below(u32 ceil);
static inline u32 prandom_u32_max(u32 ceil) { return get_random_u32_below(ceil); }

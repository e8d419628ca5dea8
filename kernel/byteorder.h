// Byte order: conversions between the CPU's order (little-endian on x86-64) and the network's
// or a fixed order, and unaligned little-endian loads and stores for wire buffers.
#pragma once

#include <cstring>

#include "kernel/types.h"

// Converts integers between byte orders by returning them unchanged or reversing their bytes, a
// choice made at compile time from the host's order. The fixed-order types convert implicitly to
// and from plain integers, so callers must keep track of which order a value is in. The unaligned
// helpers combine a byte copy with one of these conversions, so the buffer holds the same bytes on
// either kind of host.
static inline u16 __swab16(u16 x) { return __builtin_bswap16(x); }
static inline u32 __swab32(u32 x) { return __builtin_bswap32(x); }
static inline u64 __swab64(u64 x) { return __builtin_bswap64(x); }
#define swab16 __swab16
#define swab32 __swab32
#define swab64 __swab64

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static inline __le16 cpu_to_le16(u16 x) { return x; }
static inline __le32 cpu_to_le32(u32 x) { return x; }
static inline __le64 cpu_to_le64(u64 x) { return x; }
static inline u16 le16_to_cpu(__le16 x) { return x; }
static inline u32 le32_to_cpu(__le32 x) { return x; }
static inline u64 le64_to_cpu(__le64 x) { return x; }
// Reversing is its own inverse, so both directions use the same swap: 0x1234 becomes 0x3412 and
// then 0x1234 again.
static inline __be16 cpu_to_be16(u16 x) { return __swab16(x); }
static inline __be32 cpu_to_be32(u32 x) { return __swab32(x); }
static inline __be64 cpu_to_be64(u64 x) { return __swab64(x); }
static inline u16 be16_to_cpu(__be16 x) { return __swab16(x); }
static inline u32 be32_to_cpu(__be32 x) { return __swab32(x); }
static inline u64 be64_to_cpu(__be64 x) { return __swab64(x); }
#else
// On a big-endian host the roles turn round: network order is native and the little-endian forms
// swap.
static inline __le16 cpu_to_le16(u16 x) { return __swab16(x); }
static inline __le32 cpu_to_le32(u32 x) { return __swab32(x); }
static inline __le64 cpu_to_le64(u64 x) { return __swab64(x); }
static inline u16 le16_to_cpu(__le16 x) { return __swab16(x); }
static inline u32 le32_to_cpu(__le32 x) { return __swab32(x); }
static inline u64 le64_to_cpu(__le64 x) { return __swab64(x); }
static inline __be16 cpu_to_be16(u16 x) { return x; }
static inline __be32 cpu_to_be32(u32 x) { return x; }
static inline __be64 cpu_to_be64(u64 x) { return x; }
static inline u16 be16_to_cpu(__be16 x) { return x; }
static inline u32 be32_to_cpu(__be32 x) { return x; }
static inline u64 be64_to_cpu(__be64 x) { return x; }
#endif

// Network order: the C library's functions, declared here exactly as the library declares them
// so that either header may come first (an optimised build may have made them macros already).
extern "C" {
#ifndef htons
uint16_t htons(uint16_t) noexcept;
#endif
#ifndef ntohs
uint16_t ntohs(uint16_t) noexcept;
#endif
#ifndef htonl
uint32_t htonl(uint32_t) noexcept;
#endif
#ifndef ntohl
uint32_t ntohl(uint32_t) noexcept;
#endif
}

// The sum is made in CPU order, since carries would run the wrong way through swapped bytes. u16
// operands add as int, so the cast cuts the result back: 0xffff plus 1 stores 0. The load and the
// store are separate, not one atomic step.
static inline void le16_add_cpu(__le16* var, u16 val) { *var = cpu_to_le16((u16)(le16_to_cpu(*var) + val)); }
static inline void le32_add_cpu(__le32* var, u32 val) { *var = cpu_to_le32(le32_to_cpu(*var) + val); }
static inline void le64_add_cpu(__le64* var, u64 val) { *var = cpu_to_le64(le64_to_cpu(*var) + val); }

// Unaligned access: byte copies that the compiler turns into plain loads and stores.
static inline u16 get_unaligned_le16(const void* p) {
  u16 v;
  // Copying avoids the alignment and aliasing rules that reading through a u16 pointer could
  // break; p only needs two readable bytes.
  std::memcpy(&v, p, sizeof(v));
  return le16_to_cpu(v);
}
static inline u32 get_unaligned_le32(const void* p) {
  u32 v;
  std::memcpy(&v, p, sizeof(v));
  return le32_to_cpu(v);
}
static inline u64 get_unaligned_le64(const void* p) {
  u64 v;
  std::memcpy(&v, p, sizeof(v));
  return le64_to_cpu(v);
}
// The value comes first and the destination second.
static inline void put_unaligned_le16(u16 val, void* p) {
  u16 v = cpu_to_le16(val);
  std::memcpy(p, &v, sizeof(v));
}
static inline void put_unaligned_le32(u32 val, void* p) {
  u32 v = cpu_to_le32(val);
  std::memcpy(p, &v, sizeof(v));
}
static inline void put_unaligned_le64(u64 val, void* p) {
  u64 v = cpu_to_le64(val);
  std::memcpy(p, &v, sizeof(v));
}
// The bytes 12 34 (hex) read as 0x1234 here, where get_unaligned_le16 gives 0x3412.
static inline u16 get_unaligned_be16(const void* p) {
  u16 v;
  std::memcpy(&v, p, sizeof(v));
  return be16_to_cpu(v);
}
static inline u32 get_unaligned_be32(const void* p) {
  u32 v;
  std::memcpy(&v, p, sizeof(v));
  return be32_to_cpu(v);
}
static inline void put_unaligned_be16(u16 val, void* p) {
  u16 v = cpu_to_be16(val);
  std::memcpy(p, &v, sizeof(v));
}
// 0x01020304 is stored as the bytes 01 02 03 04, highest first.
static inline void put_unaligned_be32(u32 val, void* p) {
  u32 v = cpu_to_be32(val);
  std::memcpy(p, &v, sizeof(v));
}

// Random numbers: getrandom(2), retried on interruption; a short read never leaves bytes unset.
#include "kernel/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

void get_random_bytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n > 0) {
      p += n;
      len -= (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // No entropy source at all: fall back to the library's device so the caller still gets bytes.
    static thread_local std::random_device rd;
    while (len > 0) {
      unsigned int v = rd();
      size_t k = len < sizeof(v) ? len : sizeof(v);
      std::memcpy(p, &v, k);
      p += k;
      len -= k;
    }
  }
}

u32 get_random_u32() {
  u32 v;
  get_random_bytes(&v, sizeof(v));
  return v;
}

u64 get_random_u64() {
  u64 v;
  get_random_bytes(&v, sizeof(v));
  return v;
}

u32 get_random_u32_below(u32 ceil) {
  if (ceil <= 1) return 0;
  // Rejection sampling keeps the result uniform.
  u32 limit = (u32)(0x100000000ULL - (0x100000000ULL % ceil)) - 1;
  for (;;) {
    u32 v = get_random_u32();
    if (limit == 0xffffffffu || v <= limit) return v % ceil;
  }
}

// random_get_next_int: a negative draw is folded onto its bitwise complement.
#include "source/common/lib/random_lib.h"

#include "kernel/random.h"

s32 random_get_next_int() {
  s32 v;
  get_random_bytes(&v, sizeof(v));
  return v < 0 ? ~v : v;
}

// Half-MD4 over signed characters, chunked and padded as the ext4 directory hash does it.
#include "source/common/lib/hashlib.h"

#include "source/os/log.h"

// The count s must lie between 1 and 31, since a count of 0 would shift right by 32, which is
// undefined for a u32. With s = 3, 0x80000001 becomes 0x0000000C.
static inline u32 __hashlib_rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

// Takes the bit of y where x has a 1 and the bit of z where it has a 0.
#define HASHLIB_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Bitwise majority of the three words. The two terms never have the same bit set, so the addition
// cannot carry.
#define HASHLIB_G(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define HASHLIB_H(x, y, z) ((x) ^ (y) ^ (z))
// Changes only a, in place. The calls below pass the four variables turned by one place at each
// step instead of moving their values.
#define HASHLIB_ROUND(f, a, b, c, d, x, s) ((a) += f((b), (c), (d)) + (x), (a) = __hashlib_rol32((a), (s)))

static const u32 HASHLIB_K1 = 0;
static const u32 HASHLIB_K2 = 0x5A827999u;
static const u32 HASHLIB_K3 = 0x6ED9EBA1u;

static void __hashlib_half_md4_transform(u32 buf[4], const u32 in[8]) {
  u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

  HASHLIB_ROUND(HASHLIB_F, a, b, c, d, in[0] + HASHLIB_K1, 3);
  HASHLIB_ROUND(HASHLIB_F, d, a, b, c, in[1] + HASHLIB_K1, 7);
  HASHLIB_ROUND(HASHLIB_F, c, d, a, b, in[2] + HASHLIB_K1, 11);
  HASHLIB_ROUND(HASHLIB_F, b, c, d, a, in[3] + HASHLIB_K1, 19);
  HASHLIB_ROUND(HASHLIB_F, a, b, c, d, in[4] + HASHLIB_K1, 3);
  HASHLIB_ROUND(HASHLIB_F, d, a, b, c, in[5] + HASHLIB_K1, 7);
  HASHLIB_ROUND(HASHLIB_F, c, d, a, b, in[6] + HASHLIB_K1, 11);
  HASHLIB_ROUND(HASHLIB_F, b, c, d, a, in[7] + HASHLIB_K1, 19);

  HASHLIB_ROUND(HASHLIB_G, a, b, c, d, in[1] + HASHLIB_K2, 3);
  HASHLIB_ROUND(HASHLIB_G, d, a, b, c, in[3] + HASHLIB_K2, 5);
  HASHLIB_ROUND(HASHLIB_G, c, d, a, b, in[5] + HASHLIB_K2, 9);
  HASHLIB_ROUND(HASHLIB_G, b, c, d, a, in[7] + HASHLIB_K2, 13);
  HASHLIB_ROUND(HASHLIB_G, a, b, c, d, in[0] + HASHLIB_K2, 3);
  HASHLIB_ROUND(HASHLIB_G, d, a, b, c, in[2] + HASHLIB_K2, 5);
  HASHLIB_ROUND(HASHLIB_G, c, d, a, b, in[4] + HASHLIB_K2, 9);
  HASHLIB_ROUND(HASHLIB_G, b, c, d, a, in[6] + HASHLIB_K2, 13);

  HASHLIB_ROUND(HASHLIB_H, a, b, c, d, in[3] + HASHLIB_K3, 3);
  HASHLIB_ROUND(HASHLIB_H, d, a, b, c, in[7] + HASHLIB_K3, 9);
  HASHLIB_ROUND(HASHLIB_H, c, d, a, b, in[2] + HASHLIB_K3, 11);
  HASHLIB_ROUND(HASHLIB_H, b, c, d, a, in[6] + HASHLIB_K3, 15);
  HASHLIB_ROUND(HASHLIB_H, a, b, c, d, in[1] + HASHLIB_K3, 3);
  HASHLIB_ROUND(HASHLIB_H, d, a, b, c, in[5] + HASHLIB_K3, 9);
  HASHLIB_ROUND(HASHLIB_H, c, d, a, b, in[0] + HASHLIB_K3, 11);
  HASHLIB_ROUND(HASHLIB_H, b, c, d, a, in[4] + HASHLIB_K3, 15);

  // Adding to the old state, not replacing it, makes the result depend on every earlier chunk.
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

// Eight words from up to 32 bytes of the chunk, each byte added as a signed value; the pad
// word comes from the bytes remaining, as the on-disk hash defines it.
static void __hashlib_str2hashbuf_signed(const char* msg, s32 remaining, u32 out[8]) {
  // Built from the uncapped remaining length: a 40-byte name pads its first chunk with 0x28282828
  // and its second with 0x08080808.
  u32 pad = (u32)remaining | ((u32)remaining << 8);
  pad |= pad << 16;
  s32 len = remaining > 32 ? 32 : remaining;
  u32 val = pad;
  int words = 0;
  for (s32 i = 0; i < len; i++) {
    // A byte from 0x80 up is added as a negative number and borrows from the bytes above it, so an
    // unsigned read would change the hash of non-ASCII names. For "ab" the pad 0x02020202 becomes
    // 0x02020261, then 0x02026162.
    val = (u32)(s32)(signed char)msg[i] + (val << 8);
    if (i % 4 == 3) {
      out[words++] = val;
      val = pad;
    }
  }
  // Stores an unfinished last word, whose upper bytes still hold pad. When len is a multiple of 4,
  // val is pure pad and the loop below supplies it.
  if (words < 8 && len % 4 != 0) out[words++] = val;
  while (words < 8) out[words++] = pad;
}

void hashlib_half_md4(const char* in, s32 len, u32 state[4]) {
  state[0] = 0x67452301u;
  state[1] = 0xEFCDAB89u;
  state[2] = 0x98BADCFEu;
  state[3] = 0x10325476u;
  u32 words[8];
  // A length of 0 or less absorbs nothing and leaves the initial state, for which hashlib_hash
  // returns 0xEFCDAB8998BADCFE at a width of 64.
  while (len > 0) {
    __hashlib_str2hashbuf_signed(in, len, words);
    __hashlib_half_md4_transform(state, words);
    len -= 32;
    in += 32;
  }
}

u64 hashlib_hash(s32 type, u64 bits, const char* in, s32 len) {
  if (type != HASHLIB_HALF_MD4) qelt_info("unrecognized hash type: %d, set to default", type);
  u32 state[4];
  hashlib_half_md4(in, len, state);
  if (bits == 64) return ((u64)state[1] << 32) | state[2];
  return state[1];
}

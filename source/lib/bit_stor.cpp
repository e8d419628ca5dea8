// bit_stor: word arithmetic, resizing, copies and the bounds-checked wire form.
#include "source/lib/bit_stor.h"

#include <atomic>

#include "kernel/slab.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Word count of a size; 64-bit arithmetic so sizes near 2^32 do not wrap.
static inline u64 __bit_stor_words(u64 size) { return size <= 64 ? 1 : (size + 63) / 64; }

// Word w above 0 sits at high_words[w - 1], since word 0 is stored inline. Nothing is checked
// here, so the caller keeps w below the set's word count.
static inline u64* __bit_stor_word(struct bit_stor* set, u32 w) {
  return w == 0 ? &set->low_word : &set->high_words[w - 1];
}
// Loads a word whole even while another thread changes it. The order is relaxed, so a reader
// walking several words may see a mix of old and new ones. The const_cast is needed because the
// atomic reference is made over a plain u64; the word is just read.
static inline u64 __bit_stor_word_get(const struct bit_stor* set, u64 w) {
  const u64* p = w == 0 ? &set->low_word : &set->high_words[w - 1];
  return std::atomic_ref<u64>(*const_cast<u64*>(p)).load(std::memory_order_relaxed);
}
static inline void __bit_stor_word_put(struct bit_stor* set, u64 w, u64 v) {
  u64* p = w == 0 ? &set->low_word : &set->high_words[w - 1];
  std::atomic_ref<u64>(*p).store(v, std::memory_order_relaxed);
}

void bit_stor_init(struct bit_stor* set) {
  set->num_bits = 64;
  set->low_word = 0;
  set->high_words = nullptr;
}

void bit_stor_uninit(struct bit_stor* set) {
  kfree(set->high_words);
  set->high_words = nullptr;
  set->num_bits = 64;
}

// Bit 70 lands in word 70 / 64 = 1 with mask 1 << 6. The flip is one atomic read-modify-write, so
// parallel flips within a word do not lose each other. It must not run beside bit_stor_set_size,
// which frees the higher words.
void bit_stor_set_bit(struct bit_stor* set, u32 bit_idx, bool value) {
  if (bit_idx >= set->num_bits) {
    qelt_notice_once("index out of bounds: bit_idx >= this->num_bits");
    return;
  }
  std::atomic_ref<u64> word(*__bit_stor_word(set, bit_idx / 64));
  u64 mask = 1ull << (bit_idx % 64);
  if (value)
    word.fetch_or(mask);
  else
    word.fetch_and(~mask);
}

bool bit_stor_get_bit(const struct bit_stor* set, u32 bit_idx) {
  if (bit_idx >= set->num_bits) return false;
  return (__bit_stor_word_get(set, bit_idx / 64) >> (bit_idx % 64)) & 1;
}

void bit_stor_set_size(struct bit_stor* set, u32 size) {
  u64 old_words = __bit_stor_words(set->num_bits);
  u64 words = __bit_stor_words(size);
  // num_bits has 32 bits: a size of 0xFFFFFFFF rounds up to 67108864 words, whose bit count would
  // wrap to 0, so the count is held at 67108863.
  if (words > BIT_STOR_MAX_BITS / 64) words = BIT_STOR_MAX_BITS / 64;
  // With an unchanged word count the bits stay as they are: asking for 100 in a 128-bit set does
  // nothing.
  if (words == old_words) return;
  // The old higher words are not carried over into the new array; low_word keeps its bits.
  kfree(set->high_words);
  set->high_words = nullptr;
  if (words == 1) {
    set->num_bits = 64;
    return;
  }
  set->high_words = static_cast<u64*>(os_kzalloc((words - 1) * sizeof(u64)));
  set->num_bits = (u32)(words * 64);
}

void bit_stor_clear_bits(struct bit_stor* set) {
  u64 words = __bit_stor_words(set->num_bits);
  for (u64 w = 0; w < words; w++) __bit_stor_word_put(set, w, 0);
}

bool bit_stor_compare(const struct bit_stor* a, const struct bit_stor* b) {
  // Sets of different sizes are unequal even if the extra words are all zero.
  if (a->num_bits != b->num_bits) return false;
  u64 words = __bit_stor_words(a->num_bits);
  for (u64 w = 0; w < words; w++)
    if (__bit_stor_word_get(a, w) != __bit_stor_word_get(b, w)) return false;
  return true;
}

void bit_stor_copy(struct bit_stor* dst, const struct bit_stor* src) {
  bit_stor_set_size(dst, src->num_bits);
  u64 words = __bit_stor_words(src->num_bits);
  for (u64 w = 0; w < words; w++) __bit_stor_word_put(dst, w, __bit_stor_word_get(src, w));
}

// Fits src into the words dst already has: bits beyond dst's size are dropped, and dst words that
// src lacks are cleared. With 3 words in dst and 2 in src, words 0 and 1 are copied and word 2
// becomes 0.
void bit_stor_cpy_thread_safe(struct bit_stor* dst, const struct bit_stor* src) {
  __bit_stor_word_put(dst, 0, __bit_stor_word_get(src, 0));
  if (!dst->high_words) return;
  u64 dst_words = __bit_stor_words(dst->num_bits);
  u64 src_words = src->high_words ? __bit_stor_words(src->num_bits) : 1;
  u64 common = dst_words < src_words ? dst_words : src_words;
  for (u64 w = 1; w < common; w++) __bit_stor_word_put(dst, w, __bit_stor_word_get(src, w));
  for (u64 w = common; w < dst_words; w++) __bit_stor_word_put(dst, w, 0);
}

// Shifting the bytes out one by one fixes the wire order whatever the host's byte order or the
// alignment of p.
static inline void __bit_stor_put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
static inline void __bit_stor_put_le64(u8* p, u64 v) {
  for (int i = 0; i < 8; i++) p[i] = (u8)(v >> (8 * i));
}
static inline u32 __bit_stor_get_le32(const u8* p) {
  u32 v = 0;
  for (int i = 0; i < 4; i++) v |= (u32)p[i] << (8 * i);
  return v;
}
static inline u64 __bit_stor_get_le64(const u8* p) {
  u64 v = 0;
  for (int i = 0; i < 8; i++) v |= (u64)p[i] << (8 * i);
  return v;
}

u32 bit_stor_serial_len(const struct bit_stor* set) { return (u32)(8 + 8 * __bit_stor_words(set->num_bits)); }

s64 bit_stor_serialize(const struct bit_stor* set, void* buf, u64 avail) {
  u64 words = __bit_stor_words(set->num_bits);
  u64 len = 8 + 8 * words;
  if (!buf) return (s64)len;
  if (avail < len) return -1;
  u8* p = static_cast<u8*>(buf);
  __bit_stor_put_le32(p, set->num_bits);
  __bit_stor_put_le32(p + 4, 0);
  for (u64 w = 0; w < words; w++) __bit_stor_put_le64(p + 8 + 8 * w, __bit_stor_word_get(set, w));
  return (s64)len;
}

s64 bit_stor_deserialize_check(const void* buf, u64 avail) {
  if (avail < 8) return -1;
  u32 size = __bit_stor_get_le32(static_cast<const u8*>(buf));
  // A size beyond whole 32-bit words cannot be held by any set.
  if (size > BIT_STOR_MAX_BITS) return -1;
  // A size of 65 takes two words, so 24 bytes must be present; a size of 0 still takes one word
  // and 16 bytes.
  u64 len = 8 + 8 * __bit_stor_words(size);
  if (len > avail) return -1;
  return (s64)len;
}

s64 bit_stor_deserialize(struct bit_stor* set, const void* buf, u64 avail) {
  s64 len = bit_stor_deserialize_check(buf, avail);
  if (len < 0) return -1;
  const u8* p = static_cast<const u8*>(buf);
  // The size is rounded up to whole words, so a received 65 becomes 128. The word count stays the
  // one just checked, which keeps the reads below inside buf.
  bit_stor_set_size(set, __bit_stor_get_le32(p));
  u64 words = __bit_stor_words(set->num_bits);
  if (words > 1 && !set->high_words) qelt_notice_once("higher bits is NULL");
  for (u64 w = 0; w < words; w++) __bit_stor_word_put(set, w, __bit_stor_get_le64(p + 8 + 8 * w));
  return len;
}

// bit_stor: a growable set of bits with the first 64 inline, single bits flipped atomically,
// and a wire form (32-bit size, 32-bit zero, then the 64-bit words, little-endian).
#pragma once

#include "kernel/types.h"

struct bit_stor {
  u32 num_bits;     // a whole number of 64-bit words, at least 64
  u64 low_word;     // bits 0 to 63
  u64* high_words;  // words 1 and up, or none
};

// Largest size the 32-bit size field can hold as whole words.
#define BIT_STOR_MAX_BITS 0xFFFFFFC0u

// A set of 64 clear bits and no higher words.
void bit_stor_init(struct bit_stor* set);
// Frees the higher words; the set goes back to 64 bits.
void bit_stor_uninit(struct bit_stor* set);

void bit_stor_set_bit(struct bit_stor* set, u32 bit_idx, bool value);
// False for an index at or beyond num_bits.
bool bit_stor_get_bit(const struct bit_stor* set, u32 bit_idx);
// Resizes to whole words (64 bits at least); the higher words then hold no defined bits until
// cleared, decoded or copied.
void bit_stor_set_size(struct bit_stor* set, u32 size);
void bit_stor_clear_bits(struct bit_stor* set);

bool bit_stor_compare(const struct bit_stor* a, const struct bit_stor* b);
// Resizes dst to src's size and copies every word.
void bit_stor_copy(struct bit_stor* dst, const struct bit_stor* src);
// Copies words without resizing dst, so readers of dst never see its words freed.
void bit_stor_cpy_thread_safe(struct bit_stor* dst, const struct bit_stor* src);

// Wire form over a plain buffer. Each returns the bytes of the field, or -1 when the buffer
// (avail bytes) is too short or the field is inconsistent; nothing is changed on failure.
// Length of the field for this set.
u32 bit_stor_serial_len(const struct bit_stor* set);
// Writes the field; with buf none, only returns its length.
s64 bit_stor_serialize(const struct bit_stor* set, void* buf, u64 avail);
// Checks that a whole field is present (the decode check), without reading it into a set.
s64 bit_stor_deserialize_check(const void* buf, u64 avail);
// Checks the field, then reads it into the set, resizing the set to the received size.
s64 bit_stor_deserialize(struct bit_stor* set, const void* buf, u64 avail);

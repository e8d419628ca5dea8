// The name hash that gives inode numbers: the half-MD4 directory hash of ext4, reading input
// bytes as signed characters. Its result must never change, so the constants are fixed here.
#pragma once

#include "kernel/types.h"

#define HASHLIB_HALF_MD4 1

// Word 1 of the final state in the upper 32 bits and word 2 in the lower ones for a width of
// 64; word 1 alone for any other width. Every type is hashed as half-MD4.
u64 hashlib_hash(s32 type, u64 bits, const char* in, s32 len);
// The hash itself: state starts at the MD4 initial values and absorbs 32-byte chunks.
void hashlib_half_md4(const char* in, s32 len, u32 state[4]);

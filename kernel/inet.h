// Literal IPv4 and IPv6 address parsing with the kernel's lenient rules: the text ends at the
// delimiter, at a NUL or after srclen characters (srclen -1: up to the NUL); with delim -1 any
// character that cannot be part of an address ends it. On success *end points at the character
// that ended the address. Returns 1 on success, 0 on failure (then *end is where it stopped).
#pragma once

#include "kernel/byteorder.h"
#include "kernel/types.h"

int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end);

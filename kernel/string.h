// Strings: the C library's string functions, plus the kernel's own helpers: bounded formatting
// (scnprintf), safe copies (strscpy, strlcpy), trimming, kmalloc-backed formatting (kasprintf)
// and size texts (string_get_size).
#pragma once

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/types.h"

// The kernel's vsnprintf: the C library's conversions, except that pointers (%p and its
// extensions %pK, %pS, %ps, %pB, %pF, %pf) print a keyed hash of the address, never the address.
int kvsnprintf(char* buf, size_t size, const char* fmt, va_list args);

// Like snprintf, but returns the number of characters actually written (without the NUL), so
// the result can be added to a buffer offset safely. 0 when size is 0.
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);
__printf(3, 4) int scnprintf(char* buf, size_t size, const char* fmt, ...);

// Copies src into dst of count bytes, always NUL-terminated when count > 0. Returns the length
// copied, or -E2BIG when src did not fit (dst then holds the truncated text).
ssize_t strscpy(char* dst, const char* src, size_t count);
// Copies at most size-1 bytes and terminates; returns strlen(src) (truncation when >= size).
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);

// Skips leading white space.
char* skip_spaces(const char* str);
// Cuts trailing white space (in place) and returns the first non-blank character.
char* strim(char* s);
static inline char* strstrip(char* s) { return strim(s); }
// strchrnul (first c in s, or the terminating NUL) comes from the C library.
// First c within the first count bytes of s, or NULL.
char* strnchr(const char* s, size_t count, int c);
// Replaces every old character by new in s; returns the end of s.
char* strreplace(char* s, char old_c, char new_c);
// First byte of the area that is not c, or NULL when all are c.
void* memchr_inv(const void* start, int c, size_t bytes);
// Equal, except that either may end in one newline (texts written to control files).
bool sysfs_streq(const char* s1, const char* s2);
static inline bool strstarts(const char* str, const char* prefix) {
  return std::strncmp(str, prefix, std::strlen(prefix)) == 0;
}
// Clears memory in a way the compiler may not drop (for secrets).
void memzero_explicit(void* s, size_t count);
// Value of one hexadecimal digit, or -1.
int hex_to_bin(unsigned char ch);

// Formatting into memory from kmalloc; the caller frees with kfree. NULL when allocation fails.
char* kvasprintf(gfp_t gfp, const char* fmt, va_list args);
__printf(2, 3) char* kasprintf(gfp_t gfp, const char* fmt, ...);
// A NUL-terminated copy of len bytes from kmalloc.
char* kmemdup_nul(const char* s, size_t len, gfp_t gfp);

// Size texts: three significant digits and a unit, decimal (kB, MB, ...) or 1024-based
// (KiB, MiB, ...): 1500000 bytes print as "1.50 MB". The size is size * blk_size.
enum string_size_units {
  STRING_UNITS_10 = 0,
  STRING_UNITS_2 = 1,
};
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char* buf, int len);

// Kernel number parsing. The simple_strto* family is lenient: it converts the leading digits
// and ignores the rest, never failing. The kstrto* family is strict: the whole text must be a
// number (one trailing newline allowed), else -EINVAL; a value out of the type's range -ERANGE.
// Base 0 picks the base from the text: "0x" hexadecimal, a leading "0" octal, else decimal.
#pragma once

#include "kernel/types.h"

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
long long simple_strtoll(const char* cp, char** endp, unsigned int base);

int kstrtoull(const char* s, unsigned int base, unsigned long long* res);
int kstrtoll(const char* s, unsigned int base, long long* res);
int kstrtoul(const char* s, unsigned int base, unsigned long* res);
int kstrtol(const char* s, unsigned int base, long* res);
int kstrtouint(const char* s, unsigned int base, unsigned int* res);
int kstrtoint(const char* s, unsigned int base, int* res);
int kstrtou16(const char* s, unsigned int base, u16* res);
int kstrtos16(const char* s, unsigned int base, s16* res);
int kstrtou8(const char* s, unsigned int base, u8* res);
int kstrtos8(const char* s, unsigned int base, s8* res);
static inline int kstrtou64(const char* s, unsigned int base, u64* res) { return kstrtoull(s, base, res); }
static inline int kstrtos64(const char* s, unsigned int base, s64* res) { return kstrtoll(s, base, res); }
static inline int kstrtou32(const char* s, unsigned int base, u32* res) { return kstrtouint(s, base, res); }
static inline int kstrtos32(const char* s, unsigned int base, s32* res) { return kstrtoint(s, base, res); }
// "1", "y", "t", "e", "on" (any case of the first letter) give true; "0", "n", "f", "d", "off"
// give false; only the first one or two characters are looked at. Else -EINVAL.
int kstrtobool(const char* s, bool* res);

// Option-token matching for mount options: a table of {token, pattern} is matched against one
// option text; patterns may hold %s (any non-empty text, or %<n>s for at most n characters),
// %d, %u, %o and %x (numbers, converted leniently), and %% for a percent sign. Up to
// MAX_OPT_ARGS pieces of the text are handed back as substrings for match_int and friends.
#pragma once

#include "kernel/slab.h"
#include "kernel/types.h"

struct match_token {
  int token;
  const char* pattern;
};
typedef struct match_token match_table_t[];

enum { MAX_OPT_ARGS = 3 };

// A piece of the option text, from `from` up to (not including) `to`.
typedef struct {
  char* from;
  char* to;
} substring_t;

// Returns the token of the first pattern that matches s whole; the table ends with an entry
// whose pattern is NULL, and that entry's token is returned when nothing matched.
int match_token(char* s, const struct match_token table[], substring_t args[]);

// Numbers from a substring. match_int, match_octal and match_hex convert leniently in base 0,
// 8 or 16 and fail with -EINVAL without digits, -ERANGE outside the int range. match_uint and
// match_u64 convert strictly (kstrtouint/kstrtoull, base 0: decimal, 0x hex, leading-0 octal).
int match_int(substring_t* s, int* result);
int match_uint(substring_t* s, unsigned int* result);
int match_u64(substring_t* s, u64* result);
int match_octal(substring_t* s, int* result);
int match_hex(substring_t* s, int* result);

// True when str matches the glob pattern (with '*' and '?').
bool match_wildcard(const char* pattern, const char* str);
// Copies the substring into dest of size bytes (truncating); returns the substring's length.
size_t match_strlcpy(char* dest, const substring_t* src, size_t size);
// A kmalloc copy of the substring (GFP_KERNEL); NULL when allocation fails.
char* match_strdup(const substring_t* s);

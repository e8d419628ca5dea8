// Option-token matching.
#include "kernel/parser.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "kernel/kstrtox.h"
#include "kernel/string.h"

namespace {

// Numbers are copied into a small buffer first, so that conversion stops at the substring's end.
constexpr size_t kNumberBufLen = 24;

// Matches the whole of s against one pattern, filling args. Returns true on a match.
bool match_one(char* s, const char* p, substring_t args[]) {
  // On success args[0] up to args[argc-1] point into s itself, so they are usable only while that
  // string lives. A failed match may leave some entries filled.
  int argc = 0;
  for (;;) {
    const char* meta = std::strchr(p, '%');
    // With no conversion left, the rest must be equal, so trailing input fails the match.
    if (!meta) return std::strcmp(p, s) == 0;
    size_t lit = (size_t)(meta - p);
    if (std::strncmp(p, s, lit) != 0) return false;
    s += lit;
    p = meta + 1;

    long width = -1;
    if (*p >= '0' && *p <= '9') {
      char* e;
      width = (long)simple_strtoul(p, &e, 10);
      p = e;
    } else if (*p == '%') {
      if (*s++ != '%') return false;
      p++;
      continue;
    }
    // Bounds the writes into args; a pattern with more conversions than MAX_OPT_ARGS never
    // matches.
    if (argc >= MAX_OPT_ARGS) return false;
    args[argc].from = s;
    switch (*p++) {
      case 's': {
        long len = (long)std::strlen(s);
        if (len == 0) return false;
        // Width is a maximum: "%3s" on "abcdef" captures "abc" and leaves "def" for the rest of
        // the pattern, while a plain "%s" takes everything.
        if (width == -1 || width > len) width = len;
        args[argc].to = s + width;
        break;
      }
      case 'd':
        // Only the end pointer matters here; the value is dropped and converted again later by
        // match_int and its siblings.
        simple_strtol(s, &args[argc].to, 0);
        if (args[argc].to == args[argc].from) return false;
        break;
      case 'u':
        simple_strtoul(s, &args[argc].to, 0);
        if (args[argc].to == args[argc].from) return false;
        break;
      case 'o':
        simple_strtoul(s, &args[argc].to, 8);
        if (args[argc].to == args[argc].from) return false;
        break;
      case 'x':
        simple_strtoul(s, &args[argc].to, 16);
        if (args[argc].to == args[argc].from) return false;
        break;
      default:
        return false;
    }
    s = args[argc].to;
    argc++;
  }
}

int match_number(substring_t* s, int* result, unsigned int base) {
  char buf[kNumberBufLen];
  if (match_strlcpy(buf, s, sizeof(buf)) >= sizeof(buf)) return -ERANGE;
  char* endp;
  long val = simple_strtol(buf, &endp, base);
  if (endp == buf) return -EINVAL;
  if (val < (long)INT_MIN || val > (long)INT_MAX) return -ERANGE;
  *result = (int)val;
  return 0;
}

}  // namespace

// The first matching pattern wins, so specific patterns must precede general ones. The table must
// end with a null pattern, whose token is returned when nothing matches.
int match_token(char* s, const struct match_token table[], substring_t args[]) {
  const struct match_token* p;
  for (p = table; p->pattern; p++)
    if (match_one(s, p->pattern, args)) break;
  return p->token;
}

int match_int(substring_t* s, int* result) { return match_number(s, result, 0); }
int match_octal(substring_t* s, int* result) { return match_number(s, result, 8); }
int match_hex(substring_t* s, int* result) { return match_number(s, result, 16); }

int match_uint(substring_t* s, unsigned int* result) {
  char buf[kNumberBufLen];
  if (match_strlcpy(buf, s, sizeof(buf)) >= sizeof(buf)) return -ERANGE;
  return kstrtouint(buf, 0, result);
}

int match_u64(substring_t* s, u64* result) {
  char buf[kNumberBufLen];
  if (match_strlcpy(buf, s, sizeof(buf)) >= sizeof(buf)) return -ERANGE;
  unsigned long long v;
  int ret = kstrtoull(buf, 0, &v);
  // Stored only on success, so a failed conversion leaves *result untouched.
  if (ret == 0) *result = v;
  return ret;
}

bool match_wildcard(const char* pattern, const char* str) {
  const char* s = str;
  const char* p = pattern;
  bool star = false;
  while (*s) {
    switch (*p) {
      case '?':
        s++;
        p++;
        break;
      case '*':
        star = true;
        // Remember where to resume: pattern is the text after the latest star, str the input
        // position where that text is being tried.
        str = s;
        if (!*++p) return true;
        pattern = p;
        break;
      default:
        if (*s == *p) {
          s++;
          p++;
        } else {
          if (!star) return false;
          // Let the star absorb one more character and retry. For "*ab" on "aab", the try at index
          // 0 fails on the second 'a', and the one at index 1 succeeds.
          str++;
          s = str;
          p = pattern;
        }
        break;
    }
  }
  if (*p == '*') ++p;
  return !*p;
}

// Returns the full source length even when truncating, so a result >= size signals truncation.
size_t match_strlcpy(char* dest, const substring_t* src, size_t size) {
  size_t ret = (size_t)(src->to - src->from);
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    std::memcpy(dest, src->from, len);
    dest[len] = '\0';
  }
  return ret;
}

// The caller owns the returned copy and must release it with kfree; it is null if allocation
// fails.
char* match_strdup(const substring_t* s) { return kmemdup_nul(s->from, (size_t)(s->to - s->from), GFP_KERNEL); }

// Kernel number parsing: one digit scanner shared by the lenient and the strict family.
#include "kernel/kstrtox.h"

#include <cerrno>

namespace {

// Letters run on from the digits, in either case: 'a' and 'A' give 10, 'z' gives 35. Everything
// else, the terminating NUL included, gives 99, which is above the largest base of 36, so the
// scanner stops there without a separate end test.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool is_hex_digit(char c) { return digit_value(c) < 16; }

// Resolves base 0 from the text and skips a "0x" prefix of a base-16 number.
const char* pick_base(const char* s, unsigned int* base) {
  // "0x1f" resolves to 16 and "017" to 8. "0xg" also resolves to 8, so its "0" is converted and
  // the scan ends at the 'x'. s[2] is read only once s[1] is known to be an 'x', which keeps the
  // reads inside a short string.
  if (*base == 0) {
    if (s[0] == '0') {
      *base = ((s[1] == 'x' || s[1] == 'X') && is_hex_digit(s[2])) ? 16 : 8;
    } else {
      *base = 10;
    }
  }
  if (*base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  return s;
}

struct scan_result {
  unsigned long long value;  // wrapped when overflowed
  unsigned int digits;
  bool overflow;
};

scan_result scan_digits(const char* s, unsigned int base) {
  scan_result r{0, 0, false};
  for (;; s++) {
    unsigned int d = (unsigned int)digit_value(*s);
    if (d >= base) break;
    // Tests before multiplying whether value * base + d would pass the 64-bit maximum. In base 10,
    // a value of 1844674407370955161 may still take a 5 but not a 6. Scanning goes on after an
    // overflow, so that digits still covers the whole run and the callers find its true end.
    if (r.value > (~0ULL - d) / base) r.overflow = true;
    r.value = r.value * base + d;
    r.digits++;
  }
  return r;
}

// Leaves *res untouched on failure. Overflow is tested before the trailing text, so an oversized
// number followed by junk gives -ERANGE, not -EINVAL.
int strict_unsigned(const char* s, unsigned int base, unsigned long long* res) {
  if (base == 1 || base > 36) return -EINVAL;
  s = pick_base(s, &base);
  scan_result r = scan_digits(s, base);
  if (r.overflow) return -ERANGE;
  if (r.digits == 0) return -EINVAL;
  // pick_base has already moved s past any prefix, so adding the digit count lands on the first
  // unconverted character.
  s += r.digits;
  if (*s == '\n') s++;
  if (*s) return -EINVAL;
  *res = r.value;
  return 0;
}

}  // namespace

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base) {
  const char* s = pick_base(cp, &base);
  // An unusable base converts nothing: the result is 0 and *endp is cp. Overflow is not reported
  // here; the value is just the wrapped one.
  scan_result r = base >= 2 && base <= 36 ? scan_digits(s, base) : scan_result{0, 0, false};
  if (endp) *endp = const_cast<char*>(s + r.digits);
  return r.value;
}

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base) {
  return (unsigned long)simple_strtoull(cp, endp, base);
}

long long simple_strtoll(const char* cp, char** endp, unsigned int base) {
  if (*cp != '-') return (long long)simple_strtoull(cp, endp, base);
  char* e = nullptr;
  unsigned long long v = simple_strtoull(cp + 1, &e, base);
  // A lone minus sign converts nothing: the end stays at the sign, not after it.
  if (endp) *endp = e == cp + 1 ? const_cast<char*>(cp) : e;
  // Negated as unsigned, where wrapping is defined; a signed negation could overflow.
  return (long long)(0ULL - v);
}

long simple_strtol(const char* cp, char** endp, unsigned int base) { return (long)simple_strtoll(cp, endp, base); }

int kstrtoull(const char* s, unsigned int base, unsigned long long* res) {
  if (s[0] == '+') s++;
  return strict_unsigned(s, base, res);
}

int kstrtoll(const char* s, unsigned int base, long long* res) {
  unsigned long long tmp;
  int rv;
  if (s[0] == '-') {
    // Calls strict_unsigned directly rather than kstrtoull, so "-+5" is rejected.
    rv = strict_unsigned(s + 1, base, &tmp);
    if (rv < 0) return rv;
    // The negative side reaches one further than the positive: a magnitude of 2^63 is accepted and
    // becomes the smallest long long.
    if (tmp > (unsigned long long)S64_MAX + 1) return -ERANGE;
    *res = (long long)(0ULL - tmp);
  } else {
    rv = kstrtoull(s, base, &tmp);
    if (rv < 0) return rv;
    if (tmp > (unsigned long long)S64_MAX) return -ERANGE;
    *res = (long long)tmp;
  }
  return 0;
}

int kstrtoul(const char* s, unsigned int base, unsigned long* res) {
  unsigned long long tmp;
  int rv = kstrtoull(s, base, &tmp);
  if (rv < 0) return rv;
  // Can only differ where unsigned long is narrower than unsigned long long.
  if (tmp != (unsigned long)tmp) return -ERANGE;
  *res = (unsigned long)tmp;
  return 0;
}

int kstrtol(const char* s, unsigned int base, long* res) {
  long long tmp;
  int rv = kstrtoll(s, base, &tmp);
  if (rv < 0) return rv;
  if (tmp != (long)tmp) return -ERANGE;
  *res = (long)tmp;
  return 0;
}

// The narrower forms: parse at full width, then check the range of the type.
#define KSTRTO_NARROW(name, type, wide, parse)            \
  int name(const char* s, unsigned int base, type* res) { \
    wide tmp;                                             \
    int rv = parse(s, base, &tmp);                        \
    if (rv < 0) return rv;                                \
    if (tmp != (wide)(type)tmp) return -ERANGE;           \
    *res = (type)tmp;                                     \
    return 0;                                             \
  }
// The cast there and back exposes lost bits: for kstrtou8, 300 becomes 44 and gives -ERANGE, while
// 255 survives. For kstrtos8, -128 survives and -129 does not.
KSTRTO_NARROW(kstrtouint, unsigned int, unsigned long long, kstrtoull)
KSTRTO_NARROW(kstrtoint, int, long long, kstrtoll)
KSTRTO_NARROW(kstrtou16, u16, unsigned long long, kstrtoull)
KSTRTO_NARROW(kstrtos16, s16, long long, kstrtoll)
KSTRTO_NARROW(kstrtou8, u8, unsigned long long, kstrtoull)
KSTRTO_NARROW(kstrtos8, s8, long long, kstrtoll)
#undef KSTRTO_NARROW

int kstrtobool(const char* s, bool* res) {
  if (!s) return -EINVAL;
  switch (s[0]) {
    case 'e':
    case 'E':
    case 'y':
    case 'Y':
    case 't':
    case 'T':
    case '1':
      *res = true;
      return 0;
    case 'd':
    case 'D':
    case 'n':
    case 'N':
    case 'f':
    case 'F':
    case '0':
      *res = false;
      return 0;
    case 'o':
    case 'O':
      // A lone "o" has its NUL here and falls through to -EINVAL.
      if (s[1] == 'n' || s[1] == 'N') {
        *res = true;
        return 0;
      }
      if (s[1] == 'f' || s[1] == 'F') {
        *res = false;
        return 0;
      }
      return -EINVAL;
    default:
      return -EINVAL;
  }
}

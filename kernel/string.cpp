// String helpers of the kernel, over the C library.
#include "kernel/string.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/random.h"
#include "kernel/slab.h"

namespace {

// Formats, copies, trims and compares C strings. The printf-style functions end in kvsnprintf,
// which splits the format into literal text and single conversions, lets the C library format each
// conversion through put_one, and gathers the pieces in an out_buf that goes on counting past the
// end of the buffer. That count lets kvasprintf measure before it allocates, and vscnprintf turn
// it into the length really stored. Pointers are printed as a hash instead, under a key drawn on
// first use and kept afterwards.
bool kernel_pointer_suffix(char c) { return c == 'K' || c == 'S' || c == 's' || c == 'B' || c == 'F' || c == 'f'; }

// Pointers are never printed as they are: like the kernel, %p and its extensions print a keyed
// hash of the address, so log lines and /proc views do not give the memory layout away.
u64 pointer_hash_key() {
  // A function-local static is initialised once, even with several threads calling, so an address
  // keeps the same hash for the life of the process.
  static const u64 key = [] {
    u64 k = 0;
    get_random_bytes(&k, sizeof(k));
    return k | 1;
  }();
  return key;
}

// Each xor-shift and odd multiplication can be undone, so on a 64-bit platform two different
// addresses never share a hash.
unsigned long hash_pointer(const void* ptr) {
  u64 x = (u64)(uintptr_t)ptr ^ pointer_hash_key();
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return (unsigned long)x;
}

struct out_buf {
  char* buf;
  size_t size;
  size_t len;  // what the whole text needs, even beyond size
  // Stores what fits while holding back one byte for the terminator, which kvsnprintf writes at
  // the end. len grows by the full n regardless, and once it reaches size nothing more is stored.
  void put(const char* s, size_t n) {
    if (len < size) {
      size_t room = size - 1 - len;
      std::memcpy(buf + len, s, n < room ? n : room);
    }
    len += n;
  }
};

// spec must hold exactly one conversion matching T, since value is the only argument passed on.
template <typename T>
void put_one(out_buf& o, const char* spec, T value) {
  char tmp[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(tmp, sizeof(tmp), spec, value);
#pragma GCC diagnostic pop
  if (n < 0) return;
  if ((size_t)n < sizeof(tmp)) {
    o.put(tmp, (size_t)n);
    return;
  }
  // Longer than the scratch buffer (a long %s): format into a buffer of its own size.
  char* big = static_cast<char*>(std::malloc((size_t)n + 1));
  if (!big) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(big, (size_t)n + 1, spec, value);
#pragma GCC diagnostic pop
  o.put(big, (size_t)n);
  std::free(big);
}

}  // namespace

// Returns the length of the whole text without the terminator, even when it was cut. A null buf
// counts as size 0, which makes the call a pure measurement.
int kvsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  out_buf o{buf, buf ? size : 0, 0};
  va_list ap;
  // Works on a copy, so the caller's args is not advanced here.
  va_copy(ap, args);
  const char* p = fmt;
  while (*p) {
    const char* pct = std::strchr(p, '%');
    if (!pct) {
      o.put(p, std::strlen(p));
      break;
    }
    o.put(p, (size_t)(pct - p));
    p = pct + 1;
    if (*p == '%') {
      o.put("%", 1);
      p++;
      continue;
    }
    // One conversion: flags, width, precision, length, conversion letter.
    char spec[64];
    size_t sl = 0;
    spec[sl++] = '%';
    // Drops characters once spec is nearly full, so a long run of digits cannot overrun it and the
    // terminator has room.
    auto add = [&](char c) {
      if (sl < sizeof(spec) - 2) spec[sl++] = c;
    };
    while (*p && std::strchr("-+ #0'I", *p)) add(*p++);
    if (*p == '*') {
      // The value of * is written into spec as digits. A negative width, say -5, becomes "-5",
      // which the C library reads as left-justify in 5 columns, as the standard asks.
      int w = va_arg(ap, int);
      char wb[16];
      int wn = std::snprintf(wb, sizeof(wb), "%d", w);
      for (int i = 0; i < wn; i++) add(wb[i]);
      p++;
    } else {
      while (*p >= '0' && *p <= '9') add(*p++);
    }
    if (*p == '.') {
      add(*p++);
      if (*p == '*') {
        int pr = va_arg(ap, int);
        char pb[16];
        int pn = std::snprintf(pb, sizeof(pb), "%d", pr);
        for (int i = 0; i < pn; i++) add(pb[i]);
        p++;
      } else {
        while (*p >= '0' && *p <= '9') add(*p++);
      }
    }
    int lng = 0;  // 0 int, 1 long, 2 long long, -1 short, -2 char, 3 size_t, 4 intmax, 5 ptrdiff
    bool ldbl = false;
    for (;;) {
      if (*p == 'h') {
        // A second h turns short into char. Both are still fetched as int below, because variadic
        // calls promote them.
        lng = lng == -1 ? -2 : -1;
      } else if (*p == 'l') {
        lng = lng == 1 ? 2 : 1;
      } else if (*p == 'q') {
        lng = 2;
      } else if (*p == 'L') {
        lng = 2;
        ldbl = true;
      } else if (*p == 'z') {
        lng = 3;
      } else if (*p == 'j') {
        lng = 4;
      } else if (*p == 't') {
        lng = 5;
      } else {
        break;
      }
      add(*p++);
    }
    const char conv = *p;
    if (!conv) break;
    p++;
    if (conv == 'p') {
      // Flags, width and precision gathered so far are ignored here: the output is 16 hex digits,
      // and a null pointer prints as 16 zeros rather than a hash.
      const void* ptr = va_arg(ap, const void*);
      if (kernel_pointer_suffix(*p)) p++;
      const char* hs = "%016lx";
      put_one(o, hs, ptr ? hash_pointer(ptr) : 0UL);
      continue;
    }
    add(conv);
    spec[sl] = '\0';
    switch (conv) {
      case 'd':
      case 'i':
        // The va_arg type must match the size the caller passed, or this and later arguments are
        // misread. size_t and ptrdiff_t share the long branch, being as wide as long on this
        // 64-bit platform.
        if (lng == 2 || lng == 4)
          put_one(o, spec, va_arg(ap, long long));
        else if (lng == 1 || lng == 3 || lng == 5)
          put_one(o, spec, va_arg(ap, long));
        else
          put_one(o, spec, va_arg(ap, int));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (lng == 2 || lng == 4)
          put_one(o, spec, va_arg(ap, unsigned long long));
        else if (lng == 1 || lng == 3 || lng == 5)
          put_one(o, spec, va_arg(ap, unsigned long));
        else
          put_one(o, spec, va_arg(ap, unsigned int));
        break;
      case 'c':
        put_one(o, spec, va_arg(ap, int));
        break;
      case 's':
        put_one(o, spec, va_arg(ap, const char*));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (ldbl)
          put_one(o, spec, va_arg(ap, long double));
        else
          put_one(o, spec, va_arg(ap, double));
        break;
      case 'n':
        (void)va_arg(ap, void*);  // never written: the kernel ignores %n
        break;
      default:
        // No argument is consumed, as its type is unknown.
        o.put(spec, sl);  // unknown conversion: printed as written
        break;
    }
  }
  va_end(ap);
  // With size 8 and a 10-character text, the terminator goes to buf[7] and the return value is
  // still 10.
  if (buf && size) buf[o.len < size ? o.len : size - 1] = '\0';
  return (int)o.len;
}

// Returns the characters stored, not those needed: size 8 and a 10-character text give 7. Callers
// can therefore add the result to an offset without passing the end of the buffer.
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  if (size == 0) return 0;
  int n = kvsnprintf(buf, size, fmt, args);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  if ((size_t)n >= size) return (int)(size - 1);
  return n;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vscnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// Finding no terminator within count bytes means the text does not fit: the first count - 1 bytes
// are kept, terminated, and -E2BIG is returned. src is not read beyond count bytes.
ssize_t strscpy(char* dst, const char* src, size_t count) {
  if (count == 0) return -E2BIG;
  size_t n = strnlen(src, count);
  if (n == count) {
    std::memcpy(dst, src, count - 1);
    dst[count - 1] = '\0';
    return -E2BIG;
  }
  std::memcpy(dst, src, n + 1);
  return (ssize_t)n;
}

// Returns the full length of src, so a result of size or more means the copy was cut. src must be
// terminated, since strlen reads all of it.
size_t strlcpy(char* dst, const char* src, size_t size) {
  size_t len = std::strlen(src);
  if (size) {
    size_t n = len >= size ? size - 1 : len;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

// size is the whole buffer, not the space left. With "ab" in dst, "cdef" as src and size 5, dst
// becomes "abcd" and the result is 2 + 4 = 6.
size_t strlcat(char* dst, const char* src, size_t size) {
  size_t dlen = strnlen(dst, size);
  if (dlen == size) return size + std::strlen(src);
  return dlen + strlcpy(dst + dlen, src, size - dlen);
}

char* skip_spaces(const char* str) {
  while (std::isspace((unsigned char)*str)) str++;
  return const_cast<char*>(str);
}

// Cuts trailing blanks in place but only steps over leading ones, so the result may point past s;
// free the original pointer, not the result.
char* strim(char* s) {
  size_t size = std::strlen(s);
  if (!size) return s;
  char* end = s + size - 1;
  while (end >= s && std::isspace((unsigned char)*end)) end--;
  *(end + 1) = '\0';
  return skip_spaces(s);
}

// Stops at the terminator before comparing it, so searching for '\0' gives null, unlike strchr.
char* strnchr(const char* s, size_t count, int c) {
  for (; count-- && *s; s++)
    if (*s == (char)c) return const_cast<char*>(s);
  return nullptr;
}

// Returns the end of the string, where its terminator is, not the start.
char* strreplace(char* s, char old_c, char new_c) {
  for (; *s; ++s)
    if (*s == old_c) *s = new_c;
  return s;
}

// Finds the first byte that differs from c; null means that all bytes match, which includes an
// empty range.
void* memchr_inv(const void* start, int c, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(start);
  for (size_t i = 0; i < bytes; i++)
    if (p[i] != (unsigned char)c) return const_cast<unsigned char*>(p + i);
  return nullptr;
}

// Ignores one final newline on either side: "on" equals "on\n" but not "on\n\n".
bool sysfs_streq(const char* s1, const char* s2) {
  while (*s1 && *s1 == *s2) {
    s1++;
    s2++;
  }
  if (*s1 == *s2) return true;
  if (!*s1 && *s2 == '\n' && !s2[1]) return true;
  if (*s1 == '\n' && !s1[1] && !*s2) return true;
  return false;
}

void memzero_explicit(void* s, size_t count) {
  std::memset(s, 0, count);
  // Tells the compiler that the memory is read here, so it cannot drop the memset as a dead store
  // when the buffer is not used again.
  __asm__ __volatile__("" : : "r"(s) : "memory");
}

int hex_to_bin(unsigned char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Formats twice, first to learn the length and then into an allocation of that length plus one.
// The first pass gets its own copy of args, leaving the original for the second.
char* kvasprintf(gfp_t gfp, const char* fmt, va_list args) {
  va_list aq;
  va_copy(aq, args);
  int len = kvsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  if (len < 0) return nullptr;
  char* p = static_cast<char*>(kmalloc((size_t)len + 1, gfp));
  if (!p) return nullptr;
  kvsnprintf(p, (size_t)len + 1, fmt, args);
  return p;
}

char* kasprintf(gfp_t gfp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* p = kvasprintf(gfp, fmt, ap);
  va_end(ap);
  return p;
}

// Copies exactly len bytes, so s needs no terminator but must have len readable bytes.
char* kmemdup_nul(const char* s, size_t len, gfp_t gfp) {
  if (!s) return nullptr;
  char* p = static_cast<char*>(kmalloc(len + 1, gfp));
  if (!p) return nullptr;
  std::memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

// Example in binary units: 3000 blocks of 512 are 1536000 bytes; dividing by 1024 twice leaves 1
// with remainder 476, which becomes 464 thousandths, 469 after rounding, and prints as "1.46 MiB".
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char* buf, int len) {
  static const char* const names[2][9] = {
      {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"},
      {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"},
  };
  static const unsigned int base_of[2] = {1000, 1024};
  // Rounding added to the remainder (in thousandths) before it is cut to 2, 1 or 0 decimals.
  static const unsigned int half_step[3] = {500, 50, 5};
  if (len <= 0) return;
  const int u = units == STRING_UNITS_2 ? 1 : 0;
  const unsigned int base = base_of[u];
  unsigned int step = 0;
  u64 rest = 0;
  char frac[8] = "";

  if (blk_size == 0) size = 0;
  if (size != 0) {
    // Bring both factors under 2^32 first, so that their product cannot overflow.
    while (blk_size >> 32) {
      blk_size /= base;
      step++;
    }
    while (size >> 32) {
      size /= base;
      step++;
    }
    size *= blk_size;
    while (size >= base) {
      rest = size % base;
      size /= base;
      step++;
    }
    // Decimals that keep three significant digits: 2 below 10, 1 below 100, none above.
    unsigned int decimals = size < 10 ? 2 : (size < 100 ? 1 : 0);
    // Turns 1024ths into thousandths, so that 512 becomes 500; a remainder in base 1000 already
    // has that scale.
    if (u == 1) rest = rest * 1000 / 1024;
    rest += half_step[decimals];
    if (rest >= 1000) {
      rest -= 1000;
      size += 1;
      // Rounding up to the next unit ("1000 kB") prints as "1.00 MB" instead.
      if (size >= base) {
        size = 1;
        rest = 0;
        step++;
        decimals = 2;
      }
      // The carry added a digit before the point, so one decimal goes: 9.996 prints as "10.0", not
      // "10.00".
      if (size == 10 || size == 100) decimals--;
    }
    if (decimals) {
      // Three padded digits keep leading zeros (5 gives ".005"); the cut below then leaves the
      // point and the wanted decimals.
      snprintf(frac, sizeof(frac), ".%03u", (unsigned int)rest);
      frac[decimals + 1] = '\0';
    }
  }
  const char* unit = step < 9 ? names[u][step] : "UNK";
  snprintf(buf, (size_t)len, "%u%s %s", (unsigned int)size, frac, unit);
}

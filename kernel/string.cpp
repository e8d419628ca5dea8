// String helpers of the kernel, over the C library.
#include "kernel/string.h"

#include <cerrno>

#include "kernel/slab.h"

namespace {

bool kernel_pointer_suffix(char c) { return c == 'K' || c == 'S' || c == 's' || c == 'B' || c == 'F' || c == 'f'; }

// Copies fmt into out without the letters of the kernel's pointer extensions. Returns false
// when there were none (fmt can be used as it is) or when out is too small.
bool strip_pointer_extensions(const char* fmt, char* out, size_t out_len) {
  bool found = false;
  for (const char* p = std::strchr(fmt, '%'); p; p = std::strchr(p, '%')) {
    p++;
    if (*p == '%') {
      p++;
      continue;
    }
    p += std::strspn(p, "-+ #0123456789.*hlLqjzt'I");
    if (*p == 'p' && kernel_pointer_suffix(p[1])) {
      found = true;
      break;
    }
    if (*p) p++;
  }
  if (!found) return false;
  size_t o = 0;
  for (const char* p = fmt; *p;) {
    if (o + 2 >= out_len) return false;
    if (*p != '%') {
      out[o++] = *p++;
      continue;
    }
    out[o++] = *p++;
    if (*p == '%') {
      out[o++] = *p++;
      continue;
    }
    size_t n = std::strspn(p, "-+ #0123456789.*hlLqjzt'I");
    if (o + n + 2 >= out_len) return false;
    std::memcpy(out + o, p, n);
    o += n;
    p += n;
    if (*p == 'p') {
      out[o++] = *p++;
      if (kernel_pointer_suffix(*p)) p++;
    } else if (*p) {
      out[o++] = *p++;
    }
  }
  out[o] = '\0';
  return true;
}

}  // namespace

int kvsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  char fixed[512];
  if (std::strstr(fmt, "%p") && strip_pointer_extensions(fmt, fixed, sizeof(fixed))) fmt = fixed;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return std::vsnprintf(buf, size, fmt, args);
#pragma GCC diagnostic pop
}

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

size_t strlcpy(char* dst, const char* src, size_t size) {
  size_t len = std::strlen(src);
  if (size) {
    size_t n = len >= size ? size - 1 : len;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

size_t strlcat(char* dst, const char* src, size_t size) {
  size_t dlen = strnlen(dst, size);
  if (dlen == size) return size + std::strlen(src);
  return dlen + strlcpy(dst + dlen, src, size - dlen);
}

char* skip_spaces(const char* str) {
  while (std::isspace((unsigned char)*str)) str++;
  return const_cast<char*>(str);
}

char* strim(char* s) {
  size_t size = std::strlen(s);
  if (!size) return s;
  char* end = s + size - 1;
  while (end >= s && std::isspace((unsigned char)*end)) end--;
  *(end + 1) = '\0';
  return skip_spaces(s);
}

char* strnchr(const char* s, size_t count, int c) {
  for (; count-- && *s; s++)
    if (*s == (char)c) return const_cast<char*>(s);
  return nullptr;
}

char* strreplace(char* s, char old_c, char new_c) {
  for (; *s; ++s)
    if (*s == old_c) *s = new_c;
  return s;
}

void* memchr_inv(const void* start, int c, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(start);
  for (size_t i = 0; i < bytes; i++)
    if (p[i] != (unsigned char)c) return const_cast<unsigned char*>(p + i);
  return nullptr;
}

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
  __asm__ __volatile__("" : : "r"(s) : "memory");
}

int hex_to_bin(unsigned char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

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

char* kmemdup_nul(const char* s, size_t len, gfp_t gfp) {
  if (!s) return nullptr;
  char* p = static_cast<char*>(kmalloc(len + 1, gfp));
  if (!p) return nullptr;
  std::memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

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
      if (size == 10 || size == 100) decimals--;
    }
    if (decimals) {
      snprintf(frac, sizeof(frac), ".%03u", (unsigned int)rest);
      frac[decimals + 1] = '\0';
    }
  }
  const char* unit = step < 9 ? names[u][step] : "UNK";
  snprintf(buf, (size_t)len, "%u%s %s", (unsigned int)size, frac, unit);
}

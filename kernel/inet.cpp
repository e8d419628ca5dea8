// Literal address parsing. IPv4 is four decimal parts of 0 to 255 separated by dots; IPv6 is
// eight hexadecimal groups separated by colons, where one "::" stands for one or more zero
// groups and the last 32 bits may be written as an IPv4 address.
#include "kernel/inet.h"

#include <cstring>

#include "kernel/string.h"

namespace {

// A bounded view of the source text.
struct src_text {
  const char* s;
  int len;
  int delim;
  char at(int i) const { return i < len ? s[i] : '\0'; }
  // True when the character at i ends the address: the delimiter, a NUL, the end of the
  // length, or, with delim -1, anything that is not an address character (digits, hex
  // letters, dots and colons).
  bool ends_at(int i) const {
    char c = at(i);
    if (c == '\0' || (delim != -1 && c == (char)delim)) return true;
    if (delim != -1) return false;
    return !(c == '.' || c == ':' || hex_to_bin((unsigned char)c) >= 0);
  }
};

// Parses an IPv4 address starting at i; on success returns the index where it ended, else
// -1 with *stop set to where parsing stopped. A colon also ends an IPv4 address ("1.2.3.4:80").
int parse_v4(const src_text& t, int i, u8 out[4], int* stop) {
  for (int part = 0; part < 4; part++) {
    unsigned int v = 0;
    int digits = 0;
    while (t.at(i) >= '0' && t.at(i) <= '9') {
      v = v * 10 + (unsigned int)(t.at(i) - '0');
      digits++;
      if (v > 255) {
        *stop = i;
        return -1;
      }
      i++;
    }
    if (digits == 0) {
      *stop = i;
      return -1;
    }
    out[part] = (u8)v;
    if (part < 3) {
      if (t.at(i) != '.') {
        *stop = i;
        return -1;
      }
      i++;
    }
  }
  if (!t.ends_at(i) && t.at(i) != ':') {
    *stop = i;
    return -1;
  }
  return i;
}

}  // namespace

int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end) {
  src_text t{src, srclen < 0 ? (int)std::strlen(src) : srclen, delim};
  u8 buf[4];
  int stop = 0;
  int e = parse_v4(t, 0, buf, &stop);
  if (end) *end = src + (e < 0 ? stop : e);
  if (e < 0) return 0;
  std::memcpy(dst, buf, sizeof(buf));
  return 1;
}

int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end) {
  src_text t{src, srclen < 0 ? (int)std::strlen(src) : srclen, delim};
  u16 groups[8] = {0};
  u8 tail_v4[4];
  int n = 0;     // groups parsed
  int gap = -1;  // group index where "::" stands, or -1
  bool has_v4 = false;
  int i = 0;
  int ok = 0;

  if (t.at(0) == ':') {
    if (t.at(1) != ':') goto out;
    gap = 0;
    i = 2;
  }
  for (;;) {
    if (t.ends_at(i)) {
      // The address may end right after "::" but not after a single colon.
      if (n == 0 && gap < 0) goto out;
      if (i > 0 && t.at(i - 1) == ':' && !(gap == n && i >= 2 && t.at(i - 2) == ':')) goto out;
      break;
    }
    int start = i;
    unsigned int v = 0;
    int digits = 0;
    int h;
    while ((h = hex_to_bin((unsigned char)t.at(i))) >= 0) {
      if (++digits > 4) goto out;
      v = (v << 4) | (unsigned int)h;
      i++;
    }
    if (t.at(i) == '.') {
      // The last 32 bits as an IPv4 address: needs room for two groups.
      if (n + 2 > (gap >= 0 ? 7 : 8)) goto out;
      int stop = 0;
      int e = parse_v4(t, start, tail_v4, &stop);
      if (e < 0 || t.at(e) == ':') {
        i = e < 0 ? stop : e;
        goto out;
      }
      i = e;
      has_v4 = true;
      break;
    }
    if (digits == 0) goto out;
    if (n >= 8) goto out;
    groups[n++] = (u16)v;
    if (t.at(i) == ':') {
      if (t.at(i + 1) == ':') {
        if (gap >= 0) goto out;
        gap = n;
        i += 2;
      } else {
        i++;
        if (t.ends_at(i)) goto out;
      }
    } else if (!t.ends_at(i)) {
      goto out;
    }
  }
  {
    int total = n + (has_v4 ? 2 : 0);
    if (gap < 0 ? total != 8 : total > 7) goto out;
    u8 buf[16] = {0};
    int zeros = 8 - total;
    int w = 0;
    for (int g = 0; g < n; g++) {
      if (g == gap) w += zeros;
      buf[2 * w] = (u8)(groups[g] >> 8);
      buf[2 * w + 1] = (u8)groups[g];
      w++;
    }
    if (gap == n) w += zeros;
    if (has_v4) std::memcpy(buf + 2 * w, tail_v4, 4);
    std::memcpy(dst, buf, sizeof(buf));
    ok = 1;
  }
out:
  if (end) *end = src + i;
  return ok;
}

// String helpers: splitting, trimming, path normalisation, formatted allocation, counting and
// size texts.
#include "source/common/lib/str_lib.h"

#include <atomic>

#include "kernel/fs.h"
#include "kernel/random.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/os/log.h"
#include "source/os/os_file.h"
#include "source/os/os_mem.h"

// The closing NUL counts as a separator, so the last field takes the same path as the others.
// Splitting "a,,b" at ',' appends "a" and "b".
void str_lib_explode(const char* str, char sep, str_cpy_list* list) {
  const char* field = str;
  for (const char* p = str;; p++) {
    if (*p != sep && *p != '\0') continue;
    size_t len = (size_t)(p - field);
    if (len > 0) {
      char* copy = static_cast<char*>(os_kzalloc(len + 1));
      memcpy(copy, field, len);
      plist_add_tail(list, copy);
    }
    if (*p == '\0') break;
    field = p + 1;
  }
}

static bool __str_lib_is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char* str_lib_trim_dup(const char* str) {
  while (__str_lib_is_trim_space(*str)) str++;
  // Measured after the leading skip: a string of nothing but white space has length 0 here and
  // gives an allocated empty string, not null.
  size_t len = strlen(str);
  while (len > 0 && __str_lib_is_trim_space(str[len - 1])) len--;
  char* copy = static_cast<char*>(os_kzalloc(len + 1));
  memcpy(copy, str, len);
  return copy;
}

char* str_lib_dup_and_del_space(const char* str) {
  // Sized for the whole input, as the number of blanks is not yet known. The zero fill terminates
  // the shorter result.
  char* copy = static_cast<char*>(os_kzalloc(strlen(str) + 1));
  char* out = copy;
  for (const char* p = str; *p; p++)
    if (*p != ' ') *out++ = *p;
  return copy;
}

static bool __str_lib_is_blank(char c) { return c == ' ' || c == '\t'; }

// "a//b" becomes "/a/b/". With stop_at_blank, " /x y" becomes "/x/" and a string of blanks alone
// becomes "/".
char* str_lib_dir_path_dup(const char* str, bool stop_at_blank) {
  if (!str || !*str) return nullptr;
  if (stop_at_blank)
    while (__str_lib_is_blank(*str)) str++;
  // The leading slash, every character, a trailing slash and the NUL.
  char* path = static_cast<char*>(os_kzalloc(strlen(str) + 3));
  size_t len = 0;
  path[len++] = '/';
  for (const char* p = str; *p; p++) {
    if (stop_at_blank && __str_lib_is_blank(*p)) break;
    // The slash stored up front counts as the previous character, so an input that already starts
    // with "/" does not get a second one.
    if (*p == '/' && path[len - 1] == '/') continue;
    path[len++] = *p;
  }
  if (path[len - 1] != '/') path[len++] = '/';
  path[len] = '\0';
  return path;
}

char* str_lib_vkasprintf(const char* fmt, va_list args) {
  char scratch[1];
  va_list measure;
  // The arguments are walked twice, once to measure and once to write, and a va_list cannot be
  // reused after the first walk.
  va_copy(measure, args);
  int len = kvsnprintf(scratch, sizeof(scratch), fmt, measure);
  va_end(measure);
  // A formatting error is treated as length 0, so the buffer still has room for a NUL.
  if (len < 0) len = 0;
  char* text = static_cast<char*>(os_kmalloc((size_t)len + 1));
  kvsnprintf(text, (size_t)len + 1, fmt, args);
  return text;
}

char* str_lib_kasprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char* text = str_lib_vkasprintf(fmt, args);
  va_end(args);
  return text;
}

bool str_lib_read_one_line_from_file(struct file* file, char* buf, size_t n, bool* eof) {
  *eof = false;
  size_t stored = 0;
  // Read a chunk at a time and leave the file's position just behind the line's line feed.
  char chunk[STR_LIB_READ_CHUNK];
  for (;;) {
    // The read advances this local copy past the whole chunk, while f_pos moves only by what the
    // line used.
    loff_t pos = file->f_pos;
    ssize_t res = os_kernel_read(file, chunk, sizeof(chunk), &pos);
    if (res < 0) {
      buf[stored] = '\0';
      qelt_debug("read line: %zd, res: %zd", (ssize_t)stored, res);
      return false;
    }
    if (res == 0) {
      // Text gathered before the end is a last line without a line feed, so buf can hold data even
      // when *eof is set.
      buf[stored] = '\0';
      *eof = true;
      return true;
    }
    const char* lf = static_cast<const char*>(memchr(chunk, '\n', (size_t)res));
    const size_t len = lf ? (size_t)(lf - chunk) : (size_t)res;
    // A full buffer keeps reading to the end of the line and drops what it reads.
    const size_t room = n - 1 - stored;
    // One byte stays reserved for the NUL. With n = 8, a 10-byte line stores 7 bytes and drops 3.
    const size_t take = len < room ? len : room;
    memcpy(buf + stored, chunk, take);
    stored += take;
    // Counts the dropped bytes and the line feed too: after the chunk "ab\ncd" it moves by 3, and
    // the next call starts at "cd".
    file->f_pos += (loff_t)len + (lf ? 1 : 0);
    if (lf) {
      buf[stored] = '\0';
      return true;
    }
  }
}

u32 _strnchr(const char* str, char c) {
  if (!str) return U32_MAX;
  u32 n = 0;
  for (; *str; str++)
    if (*str == c) n++;
  return n;
}

u32 get_dir_layers(const char* path) { return _strnchr(path, '/'); }

void qelt_string_get_size(u64 value, int units, char* buf, int buf_len) {
  // The value is passed as a number of 1-byte blocks. Every units value other than 1 selects the
  // decimal form.
  string_get_size(value, 1, units == 1 ? STRING_UNITS_2 : STRING_UNITS_10, buf, buf_len);
}

void get_bps_str(u64 first, u64 second, char* first_buf, char* second_buf, int buf_len) {
  qelt_string_get_size(first, 0, first_buf, buf_len);
  qelt_string_get_size(second, 0, second_buf, buf_len);
}

void int64_to_human_str(u64 bytes, char* buf, int buf_len) {
  if (buf_len <= 0) return;
  qelt_string_get_size(bytes, 0, buf, buf_len);
  // Compacts the text in place; out never gets ahead of p, so no character is overwritten before
  // it is read.
  char* out = buf;
  for (const char* p = buf; *p; p++)
    if (*p != ' ' && *p != 'B') *out++ = *p;
  *out = '\0';
}

const char* str_lib_escape(const char* str, char* buf, size_t size) {
  static const char hex[] = "0123456789abcdef";
  if (!str) str = "(null)";
  size_t at = 0;
  // Read as unsigned, so bytes from 0x80 up pass the test below and are copied unchanged, which
  // keeps UTF-8 text readable.
  for (const unsigned char* p = (const unsigned char*)str; *p; p++) {
    const bool plain = *p >= 0x20 && *p != 0x7f && *p != '\\';
    const size_t need = plain ? 1 : 4;
    // An escape is written whole or not at all, and one byte is kept for the NUL: a size of 5
    // holds one escape, a size of 4 none.
    if (at + need >= size) break;
    if (plain) {
      buf[at++] = (char)*p;
    } else {
      buf[at++] = '\\';
      buf[at++] = 'x';
      buf[at++] = hex[*p >> 4];
      buf[at++] = hex[*p & 0xf];
    }
  }
  buf[at] = '\0';
  return buf;
}

u64 str_lib_kptr_hash(const void* ptr) {
  static std::atomic<u64> key{0};
  u64 k = key.load(std::memory_order_relaxed);
  if (unlikely(k == 0)) {
    // Zero marks a key not yet drawn, so the lowest bit is set to keep a drawn key from being
    // zero.
    u64 fresh = get_random_u64() | 1;
    u64 expected = 0;
    // If several callers race, one stores its key and the others find it in expected, so all of
    // them hash with the same key.
    k = key.compare_exchange_strong(expected, fresh) ? fresh : expected;
  }
  // A 64-bit finaliser over the keyed address; only the upper half is shown.
  u64 x = (u64) reinterpret_cast<uintptr_t>(ptr) ^ k;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  // Dropping the lower half means two different pointers can show the same value, so equal hashes
  // do not prove equal addresses.
  return x >> 32;
}

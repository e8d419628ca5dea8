// The kernel's formatter: ordinary conversions as the C library prints them, pointers hashed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kernel/string.h"

namespace {

std::string kfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string kfmt(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  kvsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

TEST(KernelFormat, ConversionsMatchTheCLibrary) {
  EXPECT_EQ(kfmt("%d|%5u|%-4x|%llu|%hhu|%zd|%c|%.3s|%08.3f|%%", -7, 42u, 0xabu, 18446744073709551615ULL,
                 (unsigned char)200, (ssize_t)-3, 'q', "abcdef", 3.14159),
            "-7|   42|ab  |18446744073709551615|200|-3|q|abc|0003.142|%");
  EXPECT_EQ(kfmt("%*d|%.*s", 4, 9, 2, "xyz"), "   9|xy");
}

TEST(KernelFormat, PointersAreHashedNeverRaw) {
  int x = 0;
  char raw[32];
  std::snprintf(raw, sizeof(raw), "%lx", (unsigned long)&x);
  std::string k = kfmt("addr %pK end", (void*)&x);
  EXPECT_EQ(k.find(raw), std::string::npos);
  EXPECT_EQ(k.size(), std::string("addr  end").size() + 16);
  // The same pointer hashes the same way within a run; the extension letter is consumed.
  EXPECT_EQ(kfmt("%p", (void*)&x), kfmt("%pS", (void*)&x));
  EXPECT_EQ(kfmt("%pK", (void*)nullptr), "0000000000000000");
}

TEST(KernelFormat, TruncatesButReportsFullLength) {
  char buf[5];
  EXPECT_EQ(scnprintf(buf, sizeof(buf), "%s", "abcdefgh"), 4);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(snprintf(nullptr, 0, "%d", 12345), 5);
}

}  // namespace

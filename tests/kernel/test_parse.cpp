// Parsing: option tokens, lenient and strict number conversion, literal addresses, and the
// string helpers (bounded copies and formatting, size texts).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kernel/inet.h"
#include "kernel/kstrtox.h"
#include "kernel/parser.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

// Opt_err pairs with the null pattern that ends the table below, so it doubles as the result for
// an option that no pattern matches.
enum { Opt_size, Opt_name, Opt_delta, Opt_mask, Opt_mode, Opt_flag, Opt_short, Opt_pair, Opt_pct, Opt_err };

// Text outside a conversion must match literally, and each conversion fills the next args slot, so
// "pair=3:4" gives "3" and "4". "%%" stands for one literal percent sign: "pct=%5" matches and
// yields "5", while "pct=5" does not. The null pattern must stay last, because it ends the search.
const match_table_t tokens = {
    {Opt_size, "size=%u"}, {Opt_name, "name=%s"}, {Opt_delta, "delta=%d"}, {Opt_mask, "mask=%x"},
    {Opt_mode, "mode=%o"}, {Opt_flag, "flag"},    {Opt_short, "s=%2s"},    {Opt_pair, "pair=%u:%u"},
    {Opt_pct, "pct=%%%d"}, {Opt_err, nullptr},
};

// A substring is the half-open range from..to with no NUL of its own, so the string is built from
// both pointers.
std::string arg(const substring_t& s) { return std::string(s.from, s.to); }

// A null arg0 or arg1 means that slot is not checked, which covers plain flags as well as options
// expected to fail.
TEST(Parser, MatchTokenTable) {
  struct {
    const char* opt;
    int token;
    const char* arg0;
    const char* arg1;
  } cases[] = {
      {"size=4096", Opt_size, "4096", nullptr},
      {"size=0x10", Opt_size, "0x10", nullptr},
      {"size=12abc", Opt_err, nullptr, nullptr},  // the pattern must match the whole option
      {"size=", Opt_err, nullptr, nullptr},
      {"size=-1", Opt_err, nullptr, nullptr},
      {"name=my-fs", Opt_name, "my-fs", nullptr},
      {"name=", Opt_err, nullptr, nullptr},  // %s wants at least one character
      {"delta=-12", Opt_delta, "-12", nullptr},
      {"delta=-", Opt_err, nullptr, nullptr},
      {"mask=ff", Opt_mask, "ff", nullptr},
      {"mask=0xff", Opt_mask, "0xff", nullptr},
      {"mode=0755", Opt_mode, "0755", nullptr},
      {"mode=8", Opt_err, nullptr, nullptr},
      {"flag", Opt_flag, nullptr, nullptr},
      {"flagx", Opt_err, nullptr, nullptr},
      {"s=ab", Opt_short, "ab", nullptr},
      {"s=abc", Opt_err, nullptr, nullptr},  // %2s takes two, then "c" is left over
      {"pair=3:4", Opt_pair, "3", "4"},
      {"pct=%5", Opt_pct, "5", nullptr},
      {"pct=5", Opt_err, nullptr, nullptr},
      {"", Opt_err, nullptr, nullptr},
  };
  for (auto& c : cases) {
    char buf[64];
    // The copy is unbounded, so a new case must fit in 64 bytes with its NUL. The matched
    // substrings point into buf, which therefore has to live until the argument checks are done.
    std::strcpy(buf, c.opt);
    substring_t args[MAX_OPT_ARGS];
    int t = match_token(buf, tokens, args);
    EXPECT_EQ(t, c.token) << c.opt;
    // EXPECT_EQ does not stop the test, and after a wrong token the args may not have been filled,
    // so they must not be read.
    if (t != c.token) continue;
    if (c.arg0) {
      EXPECT_EQ(arg(args[0]), c.arg0) << c.opt;
    }
    if (c.arg1) {
      EXPECT_EQ(arg(args[1]), c.arg1) << c.opt;
    }
  }
}

// The range ends just before the NUL and refers to the caller's buffer without copying it, so that
// buffer must outlive the result.
substring_t sub(char* s) { return substring_t{s, s + std::strlen(s)}; }

// Both parsers take the base from the prefix: "017" is 1*8 + 7 = 15. The boundary rows separate
// the two types: 2147483648 is one past the int maximum but fits unsigned int, while 4294967296 is
// 2^32 and fits neither.
TEST(Parser, MatchNumbers) {
  struct {
    const char* text;
    int int_ret;
    int int_val;
    int uint_ret;
    unsigned int uint_val;
  } cases[] = {
      {"42", 0, 42, 0, 42},
      {"0x1F", 0, 31, 0, 31},
      {"017", 0, 15, 0, 15},
      {"-5", 0, -5, -EINVAL, 0},
      {"2147483647", 0, 2147483647, 0, 2147483647u},
      {"2147483648", -ERANGE, 0, 0, 2147483648u},
      {"-2147483648", 0, INT32_MIN, -EINVAL, 0},
      {"4294967296", -ERANGE, 0, -ERANGE, 0},
      {"12abc", 0, 12, -EINVAL, 0},  // match_int is lenient, match_uint strict
      {"abc", -EINVAL, 0, -EINVAL, 0},
      {"123456789012345678901234567890", -ERANGE, 0, -ERANGE, 0},  // longer than the number buffer
  };
  for (auto& c : cases) {
    char buf[64];
    std::strcpy(buf, c.text);
    substring_t s = sub(buf);
    // Neither start value appears as an expected result, so a call that returns 0 without storing
    // anything fails the value check.
    int iv = -777;
    unsigned int uv = 777;
    EXPECT_EQ(match_int(&s, &iv), c.int_ret) << c.text;
    if (c.int_ret == 0) {
      EXPECT_EQ(iv, c.int_val) << c.text;
    }
    EXPECT_EQ(match_uint(&s, &uv), c.uint_ret) << c.text;
    if (c.uint_ret == 0) {
      EXPECT_EQ(uv, c.uint_val) << c.text;
    }
  }
  char big[] = "18446744073709551615";
  substring_t s = sub(big);
  u64 v = 0;
  EXPECT_EQ(match_u64(&s, &v), 0);
  EXPECT_EQ(v, U64_MAX);
  char hex[] = "7fffffff";
  s = sub(hex);
  int h = 0;
  // The base is fixed at 16 here, so no 0x prefix is needed. The text is the largest value an int
  // can hold.
  EXPECT_EQ(match_hex(&s, &h), 0);
  EXPECT_EQ(h, 0x7fffffff);
  char oct[] = "777";
  s = sub(oct);
  // Base 8 applies even without a leading zero: 7*64 + 7*8 + 7 = 511.
  EXPECT_EQ(match_octal(&s, &h), 0);
  EXPECT_EQ(h, 0777);
}

TEST(Parser, SubstringCopies) {
  char text[] = "hello world";
  substring_t s{text, text + 5};
  char small[4];
  // The return value is the full substring length, not the three characters that fit beside the
  // NUL, so a result of at least the buffer size tells the caller that the copy was cut.
  EXPECT_EQ(match_strlcpy(small, &s, sizeof(small)), 5u);
  EXPECT_STREQ(small, "hel");
  // The duplicate is a fresh allocation that the caller must release with kfree.
  char* d = match_strdup(&s);
  EXPECT_STREQ(d, "hello");
  kfree(d);
  // The star takes "ll" and the question mark takes exactly one character, the "o" of "world".
  EXPECT_TRUE(match_wildcard("he*o w?rld", text));
  EXPECT_FALSE(match_wildcard("he*x", text));
}

// These functions return no error, so the end pointer alone shows how much was used. In "019" base
// 0 picks octal and the 9 stops it: value 1, two characters. "0x" without a hex digit falls back
// to octal and uses only the zero, but with base 16 given, "0xg" uses the whole prefix. Leading
// blanks and a plus sign are not skipped, and a minus without digits uses nothing.
TEST(Kstrtox, SimpleStrtoIsLenient) {
  struct {
    const char* text;
    unsigned int base;
    long value;
    int consumed;
  } cases[] = {
      {"12abc", 10, 12, 2}, {"0x1f", 0, 31, 4},    {"0X1f", 16, 31, 4}, {"017", 0, 15, 3},
      {"019", 0, 1, 2},     {"0x", 0, 0, 1},       {"0xg", 16, 0, 2},   {"", 10, 0, 0},
      {"abc", 10, 0, 0},    {"abc", 16, 0xabc, 3}, {" 12", 10, 0, 0},   {"-5x", 10, -5, 2},
      {"-", 10, 0, 0},      {"-abc", 10, 0, 0},    {"+5", 10, 0, 0},    {"99", 8, 0, 0},
  };
  for (auto& c : cases) {
    char* end = nullptr;
    // The end pointer must be set even when nothing is converted; it then equals the start of the
    // text.
    EXPECT_EQ(simple_strtol(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
  }
  char* end = nullptr;
  EXPECT_EQ(simple_strtoul("4294967297", &end, 10), 4294967297ul);  // long is 64 bits
  EXPECT_EQ((u32)simple_strtoul("4294967297", nullptr, 10), 1u);    // cut to 32 bits by the caller
  EXPECT_EQ(simple_strtoull("18446744073709551615", nullptr, 10), U64_MAX);
  // The magnitude 2^63 is one more than the largest positive value, so it fits only with the minus
  // sign.
  EXPECT_EQ(simple_strtoll("-9223372036854775808", nullptr, 10), S64_MIN);
}

// The whole text must be a number, with at most one newline after it. Unlike the lenient
// functions, these accept a leading plus. With base 16 the 0x prefix is optional, but a prefix
// with no digits is an error.
TEST(Kstrtox, KstrtoIsStrict) {
  struct {
    const char* text;
    unsigned int base;
    int ret;
    unsigned int value;
  } u[] = {
      {"12", 10, 0, 12},
      {"12\n", 10, 0, 12},
      {"12\n\n", 10, -EINVAL, 0},
      {"12 ", 10, -EINVAL, 0},
      {"12abc", 10, -EINVAL, 0},
      {"", 10, -EINVAL, 0},
      {"\n", 10, -EINVAL, 0},
      {"+7", 10, 0, 7},
      {"-1", 10, -EINVAL, 0},
      {"0x10", 0, 0, 16},
      {"010", 0, 0, 8},
      {"0x10", 16, 0, 16},
      {"10", 16, 0, 16},
      {"4294967295", 10, 0, 4294967295u},
      {"4294967296", 10, -ERANGE, 0},
      {"0x", 16, -EINVAL, 0},
      {" 1", 10, -EINVAL, 0},
  };
  for (auto& c : u) {
    unsigned int v = 12345;
    EXPECT_EQ(kstrtouint(c.text, c.base, &v), c.ret) << c.text;
    EXPECT_EQ(v, c.ret == 0 ? c.value : 12345u) << c.text;  // untouched on error
  }
  int i;
  // The signed range is lopsided: -2^31 fits while +2^31 does not, so the limit depends on the
  // sign.
  EXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_EQ(kstrtoint("2147483648", 10, &i), -ERANGE);
  EXPECT_EQ(kstrtoint("-2147483649", 10, &i), -ERANGE);
  long long ll;
  EXPECT_EQ(kstrtoll("-9223372036854775808", 10, &ll), 0);
  EXPECT_EQ(ll, S64_MIN);
  EXPECT_EQ(kstrtoll("9223372036854775808", 10, &ll), -ERANGE);
  unsigned long long ull;
  EXPECT_EQ(kstrtoull("18446744073709551615", 10, &ull), 0);
  // This is 2^64, which would wrap to 0 in 64 bits, so the overflow has to be noticed while the
  // digits are being added up.
  EXPECT_EQ(kstrtoull("18446744073709551616", 10, &ull), -ERANGE);
  u8 b;
  EXPECT_EQ(kstrtou8("255", 10, &b), 0);
  // The range check uses the target type; a plain narrowing cast would turn 256 into 0 and report
  // success.
  EXPECT_EQ(kstrtou8("256", 10, &b), -ERANGE);
  s8 sb;
  EXPECT_EQ(kstrtos8("-128", 10, &sb), 0);
  EXPECT_EQ(sb, -128);
  EXPECT_EQ(kstrtos8("-129", 10, &sb), -ERANGE);
  u16 w;
  EXPECT_EQ(kstrtou16("0xffff", 0, &w), 0);
  EXPECT_EQ(w, 0xffff);

  // A lone "o" is rejected because only the second letter tells "on" from "off".
  struct {
    const char* text;
    int ret;
    bool value;
  } bools[] = {
      {"1", 0, true},      {"y", 0, true},        {"Yes", 0, true},     {"on", 0, true},
      {"t", 0, true},      {"0", 0, false},       {"N", 0, false},      {"off", 0, false},
      {"false", 0, false}, {"o", -EINVAL, false}, {"", -EINVAL, false}, {"x", -EINVAL, false},
  };
  for (auto& c : bools) {
    // Starting from the opposite of the expected value exposes a call that reports success without
    // storing a result.
    bool v = !c.value;
    EXPECT_EQ(kstrtobool(c.text, &v), c.ret) << c.text;
    if (c.ret == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// A srclen of -1 lets the NUL end the text. A delim of -1 accepts a space after the address,
// whereas '\0' rejects it. A further dot is not a valid ending, so "1.2.3.4.5" fails instead of
// stopping after four numbers.
TEST(Inet, In4PtonTable) {
  struct {
    const char* text;
    int srclen;
    int delim;
    int ok;
    u8 addr[4];
    int end;  // offset of *end on success
  } cases[] = {
      {"1.2.3.4", -1, '\0', 1, {1, 2, 3, 4}, 7},
      {"192.168.0.255", -1, -1, 1, {192, 168, 0, 255}, 13},
      {"001.002.003.004", -1, -1, 1, {1, 2, 3, 4}, 15},
      {"10.0.0.1:8008", -1, ':', 1, {10, 0, 0, 1}, 8},
      {"10.0.0.1:8008", -1, '\0', 1, {10, 0, 0, 1}, 8},  // a colon ends an address too
      {"10.0.0.1 rest", -1, -1, 1, {10, 0, 0, 1}, 8},
      {"10.0.0.1 rest", -1, '\0', 0, {}, 0},
      {"1.2.3.45", 7, '\0', 1, {1, 2, 3, 4}, 7},  // the length ends the text
      {"1.2.3", -1, -1, 0, {}, 0},
      {"1.2.3.", -1, -1, 0, {}, 0},
      {"256.1.1.1", -1, -1, 0, {}, 0},
      {"1.2.3.4.5", -1, -1, 0, {}, 0},
      {"1..2.3", -1, -1, 0, {}, 0},
      {"1.2.3.4a", -1, -1, 0, {}, 0},  // a hex letter is not a delimiter
      {"", -1, -1, 0, {}, 0},
      {"::1", -1, -1, 0, {}, 0},
  };
  for (auto& c : cases) {
    // The nines match no expected address, so the failure branch can tell that out was left alone,
    // even when the text goes wrong only after several good numbers.
    u8 out[4] = {9, 9, 9, 9};
    const char* end = nullptr;
    EXPECT_EQ(in4_pton(c.text, c.srclen, out, c.delim, &end), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(0, std::memcmp(out, c.addr, 4)) << c.text;
      EXPECT_EQ(end - c.text, c.end) << c.text;
    } else {
      const u8 untouched[4] = {9, 9, 9, 9};
      EXPECT_EQ(0, std::memcmp(out, untouched, 4)) << c.text;
    }
  }
}

// Groups after "::" are moved to the end of the address, so "fe80::1:2" puts 1 and 2 in bytes 12
// to 15. The "::" must stand for at least one group, so seven groups plus "::" pass and eight
// fail. A dotted IPv4 tail fills the last two groups: six groups before it give 12 + 4 = 16 bytes,
// and a seventh leaves too little room.
TEST(Inet, In6PtonTable) {
  struct {
    const char* text;
    int delim;
    int ok;
    u8 addr[16];
    int end;
  } cases[] = {
      {"::", -1, 1, {}, 2},
      {"::1", -1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3},
      {"1::", -1, 1, {0, 1}, 3},
      {"fe80::1:2", -1, 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, 9},
      {"2001:DB8:0:0:0:0:2:1", '\0', 1, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}, 20},
      {"::ffff:1.2.3.4", -1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, 14},
      {"1:2:3:4:5:6:1.2.3.4", -1, 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}, 19},
      {"1:2:3:4:5:6:7::", -1, 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}, 15},
      {"::2:3:4:5:6:7:8", -1, 1, {0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, 15},
      {"::1]:80", ']', 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3},
      {"fe80::1%eth0", -1, 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7},
      {"::1 x", '\0', 0, {}, 0},
      {"1:2:3:4:5:6:7:8:9", -1, 0, {}, 0},
      {"1:2:3:4:5:6:7", -1, 0, {}, 0},
      {"1::2:3:4:5:6:7:8", -1, 0, {}, 0},
      {"1::2::3", -1, 0, {}, 0},
      {"12345::", -1, 0, {}, 0},
      {":1", -1, 0, {}, 0},
      {"1:", -1, 0, {}, 0},
      {"::1:", -1, 0, {}, 0},
      {":::", -1, 0, {}, 0},
      {"1.2.3.4", -1, 0, {}, 0},
      {"1:2:3:4:5:6:7:1.2.3.4", -1, 0, {}, 0},
      {"::ffff:1.2.3", -1, 0, {}, 0},
      {"", -1, 0, {}, 0},
  };
  for (auto& c : cases) {
    u8 out[16];
    // The nonzero fill shows whether the zero bytes covered by "::" are really written and not
    // just left over.
    std::memset(out, 0x77, sizeof(out));
    const char* end = nullptr;
    EXPECT_EQ(in6_pton(c.text, -1, out, c.delim, &end), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(0, std::memcmp(out, c.addr, 16)) << c.text;
      EXPECT_EQ(end - c.text, c.end) << c.text;
    }
  }
  // srclen ends the text before the NUL.
  u8 out[16];
  // Four characters leave "::12", whose last group is 0x0012: a zero high byte, then 0x12. A null
  // end pointer is accepted.
  EXPECT_EQ(in6_pton("::12345", 4, out, -1, nullptr), 1);
  EXPECT_EQ(out[14], 0);
  EXPECT_EQ(out[15], 0x12);
}

TEST(String, BoundedCopiesAndFormatting) {
  char b[8];
  EXPECT_EQ(strscpy(b, "short", sizeof(b)), 5);
  EXPECT_STREQ(b, "short");
  // Eight characters need nine bytes with the NUL, so seven are kept and the error reports the
  // cut; the buffer still holds a terminated string.
  EXPECT_EQ(strscpy(b, "exactly8", sizeof(b)), -E2BIG);
  EXPECT_STREQ(b, "exactly");
  // With size 0 there is no room even for the NUL, so this counts as a cut copy too.
  EXPECT_EQ(strscpy(b, "x", 0), -E2BIG);
  // Unlike strscpy, strlcpy reports the source length, 14, whether or not it all fit.
  EXPECT_EQ(strlcpy(b, "truncated text", sizeof(b)), 14u);
  EXPECT_STREQ(b, "truncat");

  EXPECT_EQ(scnprintf(b, sizeof(b), "%s", "abc"), 3);
  EXPECT_EQ(scnprintf(b, sizeof(b), "%s", "abcdefghijk"), 7);  // what was written, not what was wanted
  EXPECT_EQ(scnprintf(b, 0, "%s", "abc"), 0);

  char* k = kasprintf(GFP_KERNEL, "%s-%d", "id", 42);
  EXPECT_STREQ(k, "id-42");
  kfree(k);

  char t[] = "  \t padded \n ";
  // strim ends the string in place after the last non-blank and returns a pointer past the leading
  // blanks, so it needs a writable array and not a literal.
  EXPECT_STREQ(strim(t), "padded");
  EXPECT_STREQ(skip_spaces("  x "), "x ");
  // One trailing newline is ignored on either side, but a second one counts as a difference.
  EXPECT_TRUE(sysfs_streq("on\n", "on"));
  EXPECT_TRUE(sysfs_streq("on", "on\n"));
  EXPECT_FALSE(sysfs_streq("on\n\n", "on"));
  EXPECT_FALSE(sysfs_streq("o", "on"));
  unsigned char z[6] = {0, 0, 0, 5, 0, 0};
  // The result is the first byte that differs from the given value, or null if the whole range
  // matches, as the first three bytes do.
  EXPECT_EQ(memchr_inv(z, 0, sizeof(z)), z + 3);
  EXPECT_EQ(memchr_inv(z, 0, 3), nullptr);
}

// The size is counted in blocks of blk bytes: 8 * 512 = 4096 gives "4.00 KiB", and a block size of
// 0 gives "0 B". Decimals shrink as the whole part grows, and plain bytes have none. Rounding can
// add a digit, so 9996 becomes "10.0 kB", not "10.00 kB".
TEST(String, SizeTextsHaveThreeSignificantDigits) {
  struct {
    u64 size;
    u64 blk;
    enum string_size_units units;
    const char* text;
  } cases[] = {
      {0, 1, STRING_UNITS_10, "0 B"},           {999, 1, STRING_UNITS_10, "999 B"},
      {1000, 1, STRING_UNITS_10, "1.00 kB"},    {1500000, 1, STRING_UNITS_10, "1.50 MB"},
      {1999, 1, STRING_UNITS_10, "2.00 kB"},  // rounded, not cut
      {12345, 1, STRING_UNITS_10, "12.3 kB"},   {123456, 1, STRING_UNITS_10, "123 kB"},
      {9996, 1, STRING_UNITS_10, "10.0 kB"},    // rounding up keeps three digits
      {999999, 1, STRING_UNITS_10, "1.00 MB"},  // and moves to the next unit
      {U64_MAX, 1, STRING_UNITS_10, "18.4 EB"}, {1024, 1, STRING_UNITS_2, "1.00 KiB"},
      {1536, 1, STRING_UNITS_2, "1.50 KiB"},    {8, 512, STRING_UNITS_2, "4.00 KiB"},
      {5, 0, STRING_UNITS_10, "0 B"},
  };
  for (auto& c : cases) {
    char buf[32];
    string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.text) << c.size;
  }
  char tiny[4];
  // The full text would be "1.50 MB"; a four-byte buffer keeps its first three characters and the
  // NUL.
  string_get_size(1500000, 1, STRING_UNITS_10, tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "1.5");
}

}  // namespace

// The inode-number hash: golden values from a reference written separately from the
// description of the half-MD4 directory hash (signed characters), and checks of the chunking.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/lib/hashlib.h"

namespace {

// Reference from the description: textbook MD4 boolean functions, the rounds as tables.
struct ref_round {
  // One round: the boolean function, the constant added in each step, the rotations (used in turn,
  // i % 4) and the chunk word that each of the eight steps takes.
  uint32_t (*f)(uint32_t, uint32_t, uint32_t);
  uint32_t k;
  int rot[4];
  int order[8];
};
uint32_t ref_f(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
uint32_t ref_g(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
uint32_t ref_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
const ref_round kRefRounds[3] = {
    {ref_f, 0, {3, 7, 11, 19}, {0, 1, 2, 3, 4, 5, 6, 7}},
    {ref_g, 0x5A827999u, {3, 5, 9, 13}, {1, 3, 5, 7, 0, 2, 4, 6}},
    {ref_h, 0x6ED9EBA1u, {3, 9, 11, 15}, {3, 7, 2, 6, 1, 5, 0, 4}},
};

// Starts from the fixed state and mixes in one 32-byte chunk at a time. Empty input runs no chunk
// and leaves the initial state. The flag picks how bytes of 0x80 and above are widened.
void ref_hash(const std::vector<uint8_t>& in, bool signed_chars, uint32_t st[4]) {
  st[0] = 0x67452301u, st[1] = 0xEFCDAB89u, st[2] = 0x98BADCFEu, st[3] = 0x10325476u;
  for (size_t off = 0; off < in.size(); off += 32) {
    uint32_t r = (uint32_t)(in.size() - off);
    // The pad comes from all remaining bytes, not just this chunk's. For 300 (0x12C) the shifted
    // copies overlap and give 0x2D2D2D2C; the low byte alone would give 0x2C2C2C2C.
    uint32_t pad = r | (r << 8) | (r << 16) | (r << 24);
    uint32_t w[8];
    for (auto& x : w) x = pad;
    size_t n = r < 32 ? r : 32;
    for (size_t i = 0; i < n; i++) {
      uint32_t& word = w[i / 4];
      int32_t b = signed_chars ? (int8_t)in[off + i] : in[off + i];
      // Each byte pushes one pad byte out at the top, so a short word keeps some pad: "a" gives
      // 0x01010161. A signed high byte also borrows from the bytes above it: 0xC3 on pad
      // 0x05050505 gives 0x050504C3.
      word = (word << 8) + (uint32_t)b;
    }
    uint32_t v[4] = {st[0], st[1], st[2], st[3]};
    static const int target[4] = {0, 3, 2, 1};  // a, d, c, b
    for (const auto& rd : kRefRounds) {
      for (int i = 0; i < 8; i++) {
        // The word to change moves a, d, c, b, and the function takes the three words that follow
        // it in a circle. For i = 1 that is v[3], computed from v[0], v[1] and v[2].
        int a = target[i % 4];
        uint32_t x = v[a] + rd.f(v[(a + 1) % 4], v[(a + 2) % 4], v[(a + 3) % 4]) + w[rd.order[i]] + rd.k;
        int s = rd.rot[i % 4];
        v[a] = (x << s) | (x >> (32 - s));
      }
    }
    // The chunk's result is added to the old state, which carries it into the next chunk.
    for (int i = 0; i < 4; i++) st[i] += v[i];
  }
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

u64 hash64(const std::vector<uint8_t>& in) {
  return hashlib_hash(1, 64, reinterpret_cast<const char*>(in.data()), (s32)in.size());
}

TEST(Hashlib, EmptyInputIsTheInitialState) {
  // The 32-bit hash is state word 1; the 64-bit hash has word 1 in the upper half and word 2 in
  // the lower. A negative length counts as empty.
  EXPECT_EQ(hashlib_hash(1, 32, "", 0), 0xEFCDAB89ull);
  EXPECT_EQ(hashlib_hash(1, 64, "", 0), 0xEFCDAB8998BADCFEull);
  EXPECT_EQ(hashlib_hash(1, 64, "abc", -3), 0xEFCDAB8998BADCFEull);
}

// Values computed with a separate reference of the description (not this code).
TEST(Hashlib, GoldenValues) {
  struct Case {
    std::vector<uint8_t> in;
    u64 want;
  } cases[] = {
      {bytes("a"), 0xD5FA7D7BACB48187ull},
      {bytes("abc"), 0xD196A869C420EB28ull},
      {bytes("hello.txt"), 0xA26E1D86133B3F98ull},
      {bytes("0123456789abcdef0123456789abcdef"), 0x36184621C959DF59ull},   // one chunk
      {bytes("0123456789abcdef0123456789abcdef!"), 0xD2138BCAACF6FD75ull},  // two chunks
      {{0xC3, 0xA9, 0x74, 0xC3, 0xA9}, 0xA69A4D3A22BAC128ull},
      {std::vector<uint8_t>(300, 'x'), 0xC5CA5D94FB3599ADull},  // pad word from 300, not its low byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash64(c.in), c.want) << std::string(c.in.begin(), c.in.end());
    EXPECT_EQ(hashlib_hash(1, 32, reinterpret_cast<const char*>(c.in.data()), (s32)c.in.size()), c.want >> 32);
    uint32_t st[4];
    ref_hash(c.in, true, st);
    // Ties the reference to the golden values too, so the random test below compares against a
    // checked reference.
    EXPECT_EQ(((u64)st[1] << 32) | st[2], c.want);
  }
}

TEST(Hashlib, HighBytesAreSigned) {
  std::vector<uint8_t> in = {0xC3, 0xA9, 0x74, 0xC3, 0xA9};
  uint32_t st[4];
  ref_hash(in, false, st);
  EXPECT_EQ(((u64)st[1] << 32) | st[2], 0x3EB35F16634A9ED3ull);  // the unsigned variant
  // The same five bytes as in the golden table: read as signed, 0xC3 is -61, read as unsigned it
  // is 195, and the two hashes differ.
  EXPECT_NE(hash64(in), 0x3EB35F16634A9ED3ull);
}

TEST(Hashlib, MatchesReferenceOverRandomInputs) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int n = 0; n < 200; n++) {
    // Lengths 0 to 99 cover empty input, partial words and up to four chunks (99 = 3 * 32 + 3).
    std::vector<uint8_t> in(rng() % 100);
    for (auto& b : in) b = (uint8_t)rng();
    uint32_t want[4], got[4];
    ref_hash(in, true, want);
    // Compares all four state words, of which hashlib_hash returns at most two.
    hashlib_half_md4(reinterpret_cast<const char*>(in.data()), (s32)in.size(), got);
    for (int i = 0; i < 4; i++) ASSERT_EQ(got[i], want[i]) << "length " << in.size();
  }
}

TEST(Hashlib, UnknownTypeHashesAsHalfMd4AndLogs) {
  klog_capture_start();
  klog_capture_clear();
  EXPECT_EQ(hashlib_hash(0, 64, "abc", 3), 0xD196A869C420EB28ull);
  EXPECT_EQ(klog_count("unrecognized hash type: 0, set to default"), 1);
  klog_capture_stop();
}

}  // namespace

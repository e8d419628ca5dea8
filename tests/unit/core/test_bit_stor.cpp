// Bit store: resizing rules, atomic bit flips, copies, and the wire form checked against byte
// vectors written out by hand (u32 size, u32 zero, then little-endian 64-bit words).
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/lib/bit_stor.h"

namespace {

struct set_guard {
  struct bit_stor s;
  set_guard() { bit_stor_init(&s); }
  ~set_guard() { bit_stor_uninit(&s); }
};

TEST(BitStor, NewSetEncodesAsSixteenBytes) {
  set_guard g;
  bit_stor_set_bit(&g.s, 0, true);
  bit_stor_set_bit(&g.s, 9, true);
  bit_stor_set_bit(&g.s, 63, true);
  const std::vector<uint8_t> want = {
      0x40, 0x00, 0x00, 0x00,                          // num_bits 64
      0x00, 0x00, 0x00, 0x00,                          // zero
      0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // bits 0, 9, 63
  };
  EXPECT_EQ(bit_stor_serial_len(&g.s), 16u);
  EXPECT_EQ(bit_stor_serialize(&g.s, nullptr, 0), 16);
  std::vector<uint8_t> out(16, 0xEE);
  ASSERT_EQ(bit_stor_serialize(&g.s, out.data(), out.size()), 16);
  EXPECT_EQ(out, want);
  EXPECT_EQ(bit_stor_serialize(&g.s, out.data(), 15), -1);
}

TEST(BitStor, TwoWordSetEncodesHighWordAfterLow) {
  set_guard g;
  bit_stor_set_size(&g.s, 100);
  bit_stor_clear_bits(&g.s);
  bit_stor_set_bit(&g.s, 1, true);
  bit_stor_set_bit(&g.s, 64, true);
  bit_stor_set_bit(&g.s, 127, true);
  const std::vector<uint8_t> want = {
      0x80, 0x00, 0x00, 0x00,                          // num_bits 128
      0x00, 0x00, 0x00, 0x00,                          // zero
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // bit 1
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // bits 64 and 127
  };
  std::vector<uint8_t> out(want.size());
  ASSERT_EQ(bit_stor_serialize(&g.s, out.data(), out.size()), 24);
  EXPECT_EQ(out, want);
}

TEST(BitStor, DecodeResizesToReceivedSize) {
  const std::vector<uint8_t> in = {
      0x46, 0x00, 0x00, 0x00,                          // 70 bits announced
      0x00, 0x00, 0x00, 0x00,                          // zero
      0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // bits 0-7
      0x25, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // bits 64, 66, 69
      0xAB,                                            // the next field
  };
  set_guard g;
  EXPECT_EQ(bit_stor_deserialize_check(in.data(), in.size()), 24);
  ASSERT_EQ(bit_stor_deserialize(&g.s, in.data(), in.size()), 24);
  EXPECT_EQ(g.s.num_bits, 128u);
  EXPECT_EQ(g.s.low_word, 0xFFu);
  ASSERT_NE(g.s.high_words, nullptr);
  EXPECT_EQ(g.s.high_words[0], 0x25u);
  for (u32 b = 64; b < 70; b++) EXPECT_EQ(bit_stor_get_bit(&g.s, b), b == 64 || b == 66 || b == 69) << b;

  // Decoding a 64-bit field into it drops the higher words again.
  const std::vector<uint8_t> small = {0x40, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(bit_stor_deserialize(&g.s, small.data(), small.size()), 16);
  EXPECT_EQ(g.s.num_bits, 64u);
  EXPECT_EQ(g.s.high_words, nullptr);
  EXPECT_EQ(g.s.low_word, 7u);
}

TEST(BitStor, DecodeRejectsShortOrImpossibleFields) {
  auto field = [](uint32_t size, size_t words) {
    std::vector<uint8_t> v = {
        (uint8_t)size, (uint8_t)(size >> 8), (uint8_t)(size >> 16), (uint8_t)(size >> 24), 0, 0, 0, 0};
    v.resize(v.size() + 8 * words, 0x5A);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    s64 want;
  } cases[] = {
      {"nothing", {}, -1},
      {"size only", {0x40, 0, 0, 0}, -1},
      {"no word", field(64, 0), -1},
      {"size 0 still needs one word", field(0, 1), 16},
      {"200 bits need 4 words, 3 sent", field(200, 3), -1},
      {"200 bits with 4 words", field(200, 4), 40},
      {"129 bits need 3 words", field(129, 2), -1},
      // Sizes near 2^32 must not wrap to a small word count.
      {"0xFFFFFFFF bits, one word sent", field(0xFFFFFFFFu, 1), -1},
      {"0xFFFFFFC1 bits, two words sent", field(0xFFFFFFC1u, 2), -1},
      {"0xFFFFFFC0 bits, one word sent", field(0xFFFFFFC0u, 1), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bit_stor_deserialize_check(c.in.data(), c.in.size()), c.want) << c.what;
    set_guard g;
    g.s.low_word = 0x1234;
    EXPECT_EQ(bit_stor_deserialize(&g.s, c.in.data(), c.in.size()), c.want) << c.what;
    if (c.want < 0) {
      EXPECT_EQ(g.s.num_bits, 64u) << c.what;
      EXPECT_EQ(g.s.low_word, 0x1234u) << c.what;
    }
  }
}

TEST(BitStor, ResizeByWordCount) {
  set_guard g;
  g.s.low_word = 0xF0;
  bit_stor_set_size(&g.s, 100);
  EXPECT_EQ(g.s.num_bits, 128u);
  ASSERT_NE(g.s.high_words, nullptr);
  u64* words = g.s.high_words;
  bit_stor_set_size(&g.s, 70);  // same word count: nothing changes
  EXPECT_EQ(g.s.num_bits, 128u);
  EXPECT_EQ(g.s.high_words, words);
  bit_stor_set_size(&g.s, 0);
  EXPECT_EQ(g.s.num_bits, 64u);
  EXPECT_EQ(g.s.high_words, nullptr);
  EXPECT_EQ(g.s.low_word, 0xF0u);        // kept across resizes
  bit_stor_set_size(&g.s, 0xFFFFFFFFu);  // capped to the largest whole-word size
  EXPECT_EQ(g.s.num_bits, BIT_STOR_MAX_BITS);
}

TEST(BitStor, OutOfRangeBitWarnsOnceAndChangesNothing) {
  static int runs = 0;  // one warning for the life of the process
  const int once = runs++ == 0 ? 1 : 0;
  klog_capture_start();
  klog_capture_clear();
  set_guard g;
  bit_stor_set_bit(&g.s, 64, true);
  bit_stor_set_bit(&g.s, 1000, true);
  EXPECT_EQ(g.s.low_word, 0u);
  EXPECT_EQ(g.s.high_words, nullptr);
  EXPECT_EQ(klog_count("index out of bounds: bit_idx >= this->num_bits"), once);
  EXPECT_FALSE(bit_stor_get_bit(&g.s, 64));
  klog_capture_stop();
}

TEST(BitStor, ConcurrentWritersOfOneWordLoseNothing) {
  set_guard g;
  std::vector<std::thread> threads;
  for (u32 t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; round++) {
        for (u32 b = t; b < 64; b += 8) bit_stor_set_bit(&g.s, b, true);
        for (u32 b = t; b < 64; b += 8) bit_stor_set_bit(&g.s, b, round % 2 == 1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(g.s.low_word, 0xFFFFFFFFFFFFFFFFull);  // the last round of each thread sets its bits
}

TEST(BitStor, CopyCompareAndThreadSafeCopy) {
  set_guard a, b, dst;
  bit_stor_set_size(&a.s, 192);
  bit_stor_clear_bits(&a.s);
  for (u32 bit : {3u, 70u, 150u}) bit_stor_set_bit(&a.s, bit, true);
  bit_stor_copy(&b.s, &a.s);
  EXPECT_EQ(b.s.num_bits, 192u);
  EXPECT_TRUE(bit_stor_compare(&a.s, &b.s));
  bit_stor_set_bit(&b.s, 150, false);
  EXPECT_FALSE(bit_stor_compare(&a.s, &b.s));

  // 192-bit source into a 128-bit destination: low word and one higher word, array kept.
  bit_stor_set_size(&dst.s, 128);
  bit_stor_clear_bits(&dst.s);
  u64* words = dst.s.high_words;
  bit_stor_cpy_thread_safe(&dst.s, &a.s);
  EXPECT_EQ(dst.s.num_bits, 128u);
  EXPECT_EQ(dst.s.high_words, words);
  EXPECT_EQ(dst.s.low_word, 1u << 3);
  EXPECT_EQ(dst.s.high_words[0], 1u << 6);

  // 64-bit source clears the destination's higher word.
  set_guard small;
  small.s.low_word = 9;
  bit_stor_cpy_thread_safe(&dst.s, &small.s);
  EXPECT_EQ(dst.s.low_word, 9u);
  EXPECT_EQ(dst.s.high_words[0], 0u);

  // A destination without higher words takes only the low word.
  set_guard only_low;
  bit_stor_cpy_thread_safe(&only_low.s, &a.s);
  EXPECT_EQ(only_low.s.num_bits, 64u);
  EXPECT_EQ(only_low.s.low_word, 1u << 3);

  // Different sizes never compare equal, even with equal bits.
  set_guard c;
  bit_stor_set_size(&c.s, 128);
  bit_stor_clear_bits(&c.s);
  c.s.low_word = 9;
  EXPECT_FALSE(bit_stor_compare(&c.s, &small.s));
}

}  // namespace

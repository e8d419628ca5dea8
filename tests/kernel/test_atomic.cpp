// Atomics, bit operations, refcounts (warnings and saturation), per-CPU counters, byte order,
// random numbers and the host name.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <climits>
#include <thread>
#include <vector>

#include "kernel/atomic.h"
#include "kernel/bitops.h"
#include "kernel/byteorder.h"
#include "kernel/host/klog.h"
#include "kernel/percpu.h"
#include "kernel/printk.h"
#include "kernel/random.h"
#include "kernel/refcount.h"
#include "kernel/utsname.h"
#include "tests/support/klog_test_capture.h"

namespace {

// Each step starts from the value the last one left, so the order matters. The return conventions
// differ: atomic_inc_return gives the new value (1 becomes 2), while atomic_fetch_add gives the
// old one (2, with 5 stored).
TEST(Atomic, CounterOperations) {
  atomic_t a = ATOMIC_INIT(1);
  EXPECT_EQ(atomic_inc_return(&a), 2);
  EXPECT_EQ(atomic_fetch_add(3, &a), 2);
  EXPECT_EQ(atomic_read(&a), 5);
  EXPECT_EQ(atomic_cmpxchg(&a, 4, 9), 5);  // no store: the old value differs
  EXPECT_EQ(atomic_cmpxchg(&a, 5, 9), 5);
  EXPECT_EQ(atomic_read(&a), 9);
  EXPECT_EQ(atomic_xchg(&a, 1), 9);
  EXPECT_TRUE(atomic_dec_and_test(&a));
  EXPECT_FALSE(atomic_inc_not_zero(&a));
  EXPECT_EQ(atomic_read(&a), 0);
  // The result is the would-be value, 0 - 1 = -1, but a negative result is not stored, so the next
  // read still sees 0.
  EXPECT_EQ(atomic_dec_if_positive(&a), -1);
  EXPECT_EQ(atomic_read(&a), 0);
  // The last argument is the value that forbids the add: 0 is not 7, so 2 is added; the next call
  // finds exactly 2 and refuses.
  EXPECT_TRUE(atomic_add_unless(&a, 2, 7));
  EXPECT_FALSE(atomic_add_unless(&a, 2, 2));

  atomic64_t b = ATOMIC64_INIT(1LL << 40);
  EXPECT_EQ(atomic64_add_return(1, &b), (1LL << 40) + 1);
  atomic_long_t c = ATOMIC_LONG_INIT(0);
  atomic_long_sub(5, &c);
  EXPECT_EQ(atomic_long_read(&c), -5);

  unsigned long word = 3;
  EXPECT_EQ(xchg(&word, 7ul), 3ul);
  // cmpxchg returns the old value whether or not it stored. Both calls here return 7, so a caller
  // has to compare the result with the value it expected to learn if the swap took place.
  EXPECT_EQ(cmpxchg(&word, 1ul, 8ul), 7ul);
  EXPECT_EQ(word, 7ul);
  EXPECT_EQ(cmpxchg(&word, 7ul, 8ul), 7ul);
  EXPECT_EQ(word, 8ul);
  smp_store_release(&word, 11ul);
  EXPECT_EQ(smp_load_acquire(&word), 11ul);
}

TEST(Atomic, ConcurrentUpdatesAreExact) {
  atomic_t counter = ATOMIC_INIT(0);
  unsigned long bits[2] = {0, 0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10000; i++) atomic_inc(&counter);
      // Threads 0 and 1 fill the low and high half of bits[0], threads 2 and 3 those of bits[1]. A
      // plain read-modify-write could lose a neighbour's bit, and the full masks below would then
      // fail.
      for (int i = 0; i < 32; i++) set_bit(t * 32 + i, bits);  // four threads share the words
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(atomic_read(&counter), 40000);
  EXPECT_EQ(bits[0], ~0ul);
  EXPECT_EQ(bits[1], ~0ul);
}

TEST(Bitops, BitsMasksAndLogs) {
  unsigned long map[2] = {0, 0};
  EXPECT_FALSE(test_and_set_bit(70, map));
  EXPECT_TRUE(test_and_set_bit(70, map));
  // Bit 70 lies in the second 64-bit word: 70 - 64 = 6.
  EXPECT_EQ(map[1], 1ul << 6);
  EXPECT_TRUE(test_bit(70, map));
  EXPECT_TRUE(test_and_clear_bit(70, map));
  EXPECT_FALSE(test_bit(70, map));
  change_bit(3, map);
  EXPECT_EQ(map[0], 8ul);
  __set_bit(0, map);
  __clear_bit(3, map);
  EXPECT_EQ(map[0], 1ul);
  EXPECT_EQ(find_first_bit(map, 128), 0ul);
  // A search that finds nothing returns the size it was given, here 128, so callers test for
  // "result < size" rather than for a negative value.
  EXPECT_EQ(find_next_bit(map, 128, 1), 128ul);

  EXPECT_EQ(GENMASK(7, 4), 0xf0ul);
  // The full-width mask is the edge case: building it by shifting 1 left by 64 would be undefined.
  EXPECT_EQ(GENMASK(63, 0), ~0ul);
  EXPECT_EQ(GENMASK_ULL(39, 32), 0xff00000000ull);
  EXPECT_EQ(BIT(5), 32ul);
  EXPECT_EQ(BIT_ULL(40), 1ull << 40);
  EXPECT_EQ(hweight32(0xf0f0), 8u);
  EXPECT_EQ(hweight64(~0ull), 64ul);

  // Both functions number bits from 1 and keep 0 for "no bit set". For 6 (binary 110) the highest
  // set bit is the third and the lowest the second.
  struct {
    unsigned long v;
    int fls_v;
    int ffs_v;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {6, 3, 2}, {0x80000000ul, 32, 32}};
  for (auto& c : cases) {
    EXPECT_EQ(fls((unsigned int)c.v), c.fls_v) << c.v;
    EXPECT_EQ(ffs((int)c.v), c.ffs_v) << c.v;
  }
  EXPECT_EQ(fls64(1ull << 63), 64);
  // The underscored forms number bits from 0, unlike fls and ffs above: 8 has only bit 3 set, so
  // the result is 3 and not 4.
  EXPECT_EQ(__ffs(8), 3ul);
  EXPECT_EQ(__fls(9), 3ul);
  EXPECT_EQ(ilog2(4096), 12);
  EXPECT_EQ(ilog2(4097), 12);
  EXPECT_EQ(roundup_pow_of_two(5), 8ul);
  EXPECT_EQ(roundup_pow_of_two(8), 8ul);
  EXPECT_EQ(roundup_pow_of_two(1), 1ul);
  EXPECT_EQ(rounddown_pow_of_two(5), 4ul);
  EXPECT_FALSE(is_power_of_2(0));
  EXPECT_TRUE(is_power_of_2(1));
  EXPECT_FALSE(is_power_of_2(6));
}

// GoogleTest builds a new fixture for each test, so the capture exists before the body runs and
// ends after it.
struct RefcountTest : ::testing::Test {
  qelt_test::klog_capture_scope log;
};

TEST_F(RefcountTest, CountsAndWarnsOnUnderflowAndSaturation) {
  // The count goes 1, 2, 3, then 2, 1, 0; only the drop that reaches 0 returns true, which tells
  // exactly one caller to free the object.
  refcount_t r = REFCOUNT_INIT(1);
  refcount_inc(&r);
  EXPECT_EQ(refcount_read(&r), 2u);
  EXPECT_TRUE(refcount_inc_not_zero(&r));
  EXPECT_FALSE(refcount_dec_and_test(&r));
  EXPECT_FALSE(refcount_dec_and_test(&r));
  EXPECT_TRUE(refcount_dec_and_test(&r));
  EXPECT_FALSE(refcount_inc_not_zero(&r));  // a dead object cannot be revived
  EXPECT_EQ(refcount_read(&r), 0u);
  // Every warning text checked below starts with this prefix, so a count of 0 shows that the legal
  // sequence above logged none of them.
  EXPECT_EQ(klog_count("refcount_t"), 0);

  // A drop below zero warns once and saturates instead of wrapping.
  EXPECT_FALSE(refcount_dec_and_test(&r));
  EXPECT_EQ(klog_count("refcount_t: underflow; use-after-free."), 1);
  EXPECT_EQ((int)refcount_read(&r), REFCOUNT_SATURATED);
  EXPECT_FALSE(refcount_dec_and_test(&r));  // stays saturated: never reaches zero again
  EXPECT_EQ((int)refcount_read(&r), REFCOUNT_SATURATED);
  EXPECT_EQ(klog_count("refcount_t: underflow; use-after-free."), 1);

  // One more than INT_MAX would turn the signed value negative; the counter is pinned at the
  // saturation value instead.
  refcount_t top = REFCOUNT_INIT(INT_MAX);
  refcount_inc(&top);
  EXPECT_EQ(klog_count("refcount_t: saturated; leaking memory."), 1);
  EXPECT_EQ((int)refcount_read(&top), REFCOUNT_SATURATED);

  // Unlike refcount_inc_not_zero, which refuses a zero count by its return value, the plain
  // increment has no result to report with, so the log is the only sign.
  refcount_t zero = REFCOUNT_INIT(0);
  refcount_inc(&zero);
  EXPECT_EQ(klog_count("refcount_t: addition on 0; use-after-free."), 1);
}

TEST(Percpu, SlotsSumToTheTotal) {
  long* counters = alloc_percpu(long);
  ASSERT_NE(counters, nullptr);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      // The scheduler may move a thread between CPUs or put several on one, so no single slot has
      // a predictable value. Only the sum is checked: 4 * (1000 + 10) = 4040, read after the
      // joins.
      for (int i = 0; i < 1000; i++) this_cpu_inc(counters);
      this_cpu_add(counters, 10);
    });
  for (auto& t : ts) t.join();
  long sum = 0;
  int cpu;
  for_each_possible_cpu(cpu) sum += per_cpu_read(counters, cpu);
  EXPECT_EQ(sum, 4040);
  free_percpu(counters);
}

TEST(Byteorder, FixedOrdersAndUnalignedAccess) {
  unsigned char buf[11] = {0};
  put_unaligned_le32(0x11223344u, buf + 1);
  EXPECT_EQ(buf[1], 0x44);
  EXPECT_EQ(buf[4], 0x11);
  // This write starts right behind the 32-bit value, so reading that value back below also shows
  // that the neighbour left it alone.
  put_unaligned_le16(0xa1b2, buf + 5);
  EXPECT_EQ(buf[5], 0xb2);
  EXPECT_EQ(buf[6], 0xa1);
  const unsigned char le64[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(get_unaligned_le64(le64), 0x0102030405060708ull);
  EXPECT_EQ(get_unaligned_le32(buf + 1), 0x11223344u);
  u16 n = htons(0x1234);
  // The bytes are looked at in memory because network order is defined by position, which holds
  // whatever the host's own order is.
  const auto* nb = reinterpret_cast<const unsigned char*>(&n);
  EXPECT_EQ(nb[0], 0x12);
  EXPECT_EQ(nb[1], 0x34);
  EXPECT_EQ(ntohl(htonl(0xdeadbeefu)), 0xdeadbeefu);
  EXPECT_EQ(be32_to_cpu(cpu_to_be32(7)), 7u);
  EXPECT_EQ(le16_to_cpu(cpu_to_le16(0xabcd)), 0xabcd);
}

TEST(Random, BoundsAndFill) {
  for (int i = 0; i < 200; i++) EXPECT_LT(get_random_u32_below(7), 7u);
  // No number lies below 0, so a zero bound is a special case that must give 0.
  EXPECT_EQ(get_random_u32_below(0), 0u);
  EXPECT_EQ(prandom_u32_max(1), 0u);
  unsigned char bytes[64] = {0};
  get_random_bytes(bytes, sizeof(bytes));
  int nonzero = 0;
  for (unsigned char b : bytes) nonzero += b != 0;
  // The buffer starts zeroed, and a random byte is 0 only once in 256, so a real fill leaves far
  // more than 32 nonzero bytes.
  EXPECT_GT(nonzero, 32);
}

TEST(Utsname, NodenameIsTheHostName) {
  // The type and the kernel's accessor function share a name; the struct keyword selects the type.
  struct ::utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_STREQ(utsname()->nodename, u.nodename);
}

}  // namespace

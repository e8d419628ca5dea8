// The kernel log: levels and line splitting, continuation lines, the file sink, per-call-site
// rate limits on the virtual clock, and one-time warnings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/time.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"

namespace {

// The scope opens before each test body and closes after it. Tests log through the printk family
// and then compare captured lines, levels or counts, so the exact counts hold only while nothing
// else logs the same text meanwhile.
struct PrintkTest : ::testing::Test {
  qelt_test::klog_capture_scope log;
};

TEST_F(PrintkTest, LevelsAreStrippedAndKeptAndMessagesSplitIntoLines) {
  printk(KERN_ERR "an error %d\n", 7);
  printk("no level\n");
  pr_info("two\nlines\n");
  pr_debug("last without newline");
  std::vector<klog_line> l = klog_captured();
  // Four calls give five lines, because the newline inside the pr_info text splits it in two and
  // both halves keep level 6.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0].text, "an error 7");
  EXPECT_EQ(l[0].level, 3);
  EXPECT_EQ(l[1].text, "no level");
  EXPECT_EQ(l[1].level, 4);
  EXPECT_EQ(l[2].text, "two");
  EXPECT_EQ(l[3].text, "lines");
  EXPECT_EQ(l[3].level, 6);
  EXPECT_EQ(l[4].text, "last without newline");
  EXPECT_EQ(l[4].level, 7);
  // The count is of lines that contain the text, not of occurrences: "no level" has two matches
  // but adds one, next to "lines" and "last without newline".
  EXPECT_EQ(klog_count("l"), 3);
  EXPECT_TRUE(klog_contains("an error 7"));
  EXPECT_FALSE(klog_contains("\001"));

  char buf[16];
  size_t full = klog_dump(buf, sizeof(buf));
  // A short buffer is cut and still terminated: 10 characters, a newline and "no l" make 15, which
  // leaves the 16th byte for the NUL.
  EXPECT_EQ(std::string(buf), "an error 7\nno l");
  // The return value is the untruncated length without the NUL, here 50, so a caller can tell that
  // the dump was cut.
  EXPECT_EQ(full, std::string("an error 7\nno level\ntwo\nlines\nlast without newline").size());
}

TEST_F(PrintkTest, ContinuationExtendsTheOpenLineOfTheSameThreadOnly) {
  printk(KERN_INFO "abc");
  pr_cont("def");
  pr_cont("ghi\n");
  pr_cont("after a newline\n");  // nothing is open: a line of its own
  printk(KERN_INFO "open");
  // The join fixes the order of the lines. The "open" line belongs to the test's thread, so this
  // continuation must start its own line.
  std::thread([] { pr_cont("other thread\n"); }).join();
  printk(KERN_INFO "fresh\n");  // not a continuation: starts a new line
  EXPECT_EQ(klog_captured_lines(),
            (std::vector<std::string>{"abcdefghi", "after a newline", "open", "other thread", "fresh"}));
}

TEST_F(PrintkTest, KernelPointerExtensionsNeverPrintTheAddress) {
  int x;
  char raw[64];
  // The address is formatted without a 0x prefix, so the search below finds it whether or not the
  // log would add one.
  std::snprintf(raw, sizeof(raw), "%lx", (unsigned long)&x);
  printk(KERN_INFO "at %pK ok %%pK\n", static_cast<void*>(&x));
  ASSERT_EQ(klog_captured_lines().size(), 1u);
  const std::string line = klog_captured_lines()[0];
  EXPECT_EQ(line.find(raw), std::string::npos) << line;
  // An escaped percent sign must come out as literal text and not be taken for a pointer
  // conversion.
  EXPECT_NE(line.find(" ok %pK"), std::string::npos) << line;
}

TEST_F(PrintkTest, FileSinkReceivesTheLines) {
  char path[] = "/tmp/qelt_klog_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  klog_set_quiet(false);
  klog_set_file(path);
  printk(KERN_WARNING "to the file %s\n", "one");
  printk(KERN_INFO "two");
  pr_cont(" joined\n");
  klog_set_file(nullptr);
  klog_set_quiet(true);
  std::ifstream in(path);
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  // Each line starts with the seconds since boot, once: a continuation adds no stamp of its own.
  const std::regex stamped(R"(\[ *[0-9]+\.[0-9]{6}\] (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a, m, stamped)) << a;
  EXPECT_EQ(m[1], "to the file one");
  ASSERT_TRUE(std::regex_match(b, m, stamped)) << b;
  EXPECT_EQ(m[1], "two joined");
  unlink(path);
}

// The state is static, so the burst is spent across calls. The suppression report carries this
// function's name, and the test matches it, so a rename must change both.
int limited_site_a(int i) {
  static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
  if (!__ratelimit(&rs)) return 0;
  printk(KERN_INFO "site a %d\n", i);
  return 1;
}
void limited_site_b(int i) { printk_ratelimited(KERN_INFO "site b %d\n", i); }

TEST_F(PrintkTest, RateLimitPassesABurstPerIntervalPerCallSite) {
  qelt_test::virtual_clock vc;
  int passed = 0;
  for (int i = 0; i < 25; i++) {
    passed += limited_site_a(i);
    limited_site_b(i);
  }
  // The clock is not advanced during the loop, so all 25 calls fall in one interval: 10 pass and
  // 15 are missed.
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(klog_count("site a"), 10);
  EXPECT_EQ(klog_count("site b"), 10);  // its own state: not spent by site a

  vc.advance_ms(4999);  // still inside the interval
  // This refused call is one more miss, which makes the 16 that the later report must show.
  EXPECT_EQ(limited_site_a(100), 0);
  vc.advance_ms(2);  // the interval is over: a new burst, and the misses are reported once
  // The first call opens the new interval. Ten of the twelve pass, and 210 and 211 are refused.
  for (int i = 0; i < 12; i++) passed += limited_site_a(200 + i);
  EXPECT_EQ(passed, 20);
  EXPECT_EQ(klog_count("limited_site_a: 16 callbacks suppressed"), 1);
  EXPECT_EQ(klog_count("site a 20"), 10);  // 200..209
}

TEST_F(PrintkTest, RateLimitStateTable) {
  qelt_test::virtual_clock vc;
  struct {
    int interval, burst, calls, expect;
  } cases[] = {
      {0, 0, 50, 50},   // no interval: no limit
      {100, 0, 10, 0},  // no burst: nothing passes
      {100, 3, 10, 3},
      {100, 1, 1, 1},
  };
  for (auto& c : cases) {
    // A fresh state for each row keeps one row's spent burst out of the next.
    struct ratelimit_state rs;
    ratelimit_state_init(&rs, c.interval, c.burst);
    int n = 0;
    for (int i = 0; i < c.calls; i++) n += __ratelimit(&rs) ? 1 : 0;
    EXPECT_EQ(n, c.expect) << c.interval << "/" << c.burst;
  }
}

// All threads must go through this one function, because the static state inside it is what they
// contend for.
int shared_site() {
  static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
  return __ratelimit(&rs);
}

TEST_F(PrintkTest, RateLimitCountsExactlyUnderContention) {
  qelt_test::virtual_clock vc;
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; i++) passed += shared_site();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 10);  // no more than the burst, and none lost to contention
  vc.advance_ms(5001);
  EXPECT_EQ(shared_site(), 1);
  // Eight threads of 200 calls make 1600; less the 10 that passed, 1590 misses are reported by the
  // first call of the next interval.
  EXPECT_EQ(klog_count("shared_site: 1590 callbacks suppressed"), 1);
}

// The result is the condition, not whether a warning was logged. Both true calls must come through
// this one call site for the second to stay silent.
int warn_site(int v) { return WARN_ONCE(v > 1, "notice here: value %d", v); }

TEST_F(PrintkTest, WarnOnceWarnsOncePerSiteAndExecutionGoesOn) {
  EXPECT_EQ(warn_site(0), 0);
  EXPECT_EQ(warn_site(5), 1);
  EXPECT_EQ(warn_site(6), 1);  // still true, but no second warning
  EXPECT_EQ(klog_count("notice here: value"), 1);
  EXPECT_TRUE(klog_contains("notice here: value 5"));
  EXPECT_TRUE(klog_contains("WARNING: CPU:"));
  EXPECT_TRUE(klog_contains("test_printk.cpp"));

  klog_capture_clear();
  // Unlike the once form, the same WARN_ON site logs on both passes. The log quotes the
  // condition's source text, so the count below depends on its spelling.
  for (int i = 0; i < 2; i++) EXPECT_TRUE(WARN_ON(i >= 0));
  EXPECT_FALSE(WARN_ON(0));
  EXPECT_EQ(klog_count("WARN_ON(i >= 0)"), 2);
  EXPECT_TRUE(WARN(true, "plain warn %s\n", "text"));
  EXPECT_EQ(klog_count("plain warn text"), 1);
}

TEST_F(PrintkTest, DumpStackLogsATrace) {
  dump_stack();
  EXPECT_EQ(klog_count("Call Trace:"), 1);
  // The trace must hold at least two more lines besides its heading.
  EXPECT_GE(klog_captured().size(), 3u);
}

TEST(PrintkDeath, BugStopsTheProgram) {
  // The threadsafe style runs the child from a fresh start of the test binary instead of a bare
  // fork, which matters in a process that has started threads. The pattern is matched against the
  // child's stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(BUG_ON(1 + 1 == 2), "kernel BUG at");
}

}  // namespace

// The heap trim after bursts of frees: a burst big enough is trimmed once, after it, and each
// later burst again.
#include <gtest/gtest.h>

#include "host/lib/mem_trim.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

TEST(mem_trim, each_burst_of_frees_is_trimmed_once_after_it) {
  const unsigned long before = qelt_mem_trims();
  for (int i = 0; i < 5000; i++) qelt_mem_trim_note(1);
  EXPECT_TRUE(qelt_test::wait_until([&] { return qelt_mem_trims() == before + 1; })) << qelt_mem_trims() - before;
  qelt_mem_trim_note(10000);
  EXPECT_TRUE(qelt_test::wait_until([&] { return qelt_mem_trims() == before + 2; })) << qelt_mem_trims() - before;
}

}  // namespace

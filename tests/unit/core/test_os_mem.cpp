// The allocation convention: a failed first request is logged and retried as must-not-fail;
// only the atomic variant reports failure.
#include <gtest/gtest.h>

#include "kernel/host/kfault.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/os/os_mem.h"

namespace {

TEST(OsMem, FailedRequestIsRetriedAndNeverNone) {
  klog_capture_start();
  klog_capture_clear();
  kfault_fail_kmalloc(1);
  char* p = static_cast<char*>(os_kzalloc(100));
  kfault_clear_all();
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; i++) EXPECT_EQ(p[i], 0);
  kfree(p);
  EXPECT_EQ(klog_count("failed to alloc mem: '100' bytes, retry"), 1);
  EXPECT_EQ(klog_count("succ to alloc mem: '100' bytes"), 1);

  p = static_cast<char*>(os_kmalloc(7));
  ASSERT_NE(p, nullptr);
  kfree(p);
  EXPECT_EQ(klog_count("failed to alloc mem"), 1);  // nothing logged without a failure
  klog_capture_stop();
}

TEST(OsMem, AtomicVariantCanFail) {
  klog_capture_start();
  klog_capture_clear();
  kfault_fail_kmalloc(1);
  EXPECT_EQ(os_kzalloc_atomic(64), nullptr);
  kfault_clear_all();
  EXPECT_EQ(klog_count("failed to alloc mem: '64' bytes"), 1);
  EXPECT_EQ(klog_count("retry"), 0);
  void* p = os_kzalloc_atomic(64);
  EXPECT_NE(p, nullptr);
  kfree(p);
  klog_capture_stop();
}

}  // namespace

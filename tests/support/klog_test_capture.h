// A test scope that captures the kernel log quietly: lines are kept for klog_count and
// klog_captured, nothing is printed, and the capture is cleared at both ends.
#pragma once

#include "kernel/host/klog.h"
#include "kernel/printk.h"

namespace qelt_test {

struct klog_capture_scope {
  klog_capture_scope() {
    klog_set_quiet(true);
    klog_capture_clear();
    klog_capture_start();
  }
  ~klog_capture_scope() {
    klog_capture_stop();
    klog_capture_clear();
    klog_set_quiet(false);
  }
};

}  // namespace qelt_test

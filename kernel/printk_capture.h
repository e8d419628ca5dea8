// The captured kernel log as C++ values, for tests: every line with its level.
#pragma once

#include <string>
#include <vector>

struct klog_line {
  int level;  // 0 (emerg) to 7 (debug)
  std::string text;
};

std::vector<klog_line> klog_captured();
std::vector<std::string> klog_captured_lines();

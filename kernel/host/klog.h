// The kernel log as the host and the tests see it: where the lines go, and a capture that tests
// search. Each line is stored without its level prefix; the level is kept beside it. The module
// and devcluster never include this header; they log through kernel/printk.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Log lines go to standard error unless a file is set.
void klog_set_file(const char* path);  // nullptr: back to standard error
void klog_set_quiet(bool quiet);       // true: keep lines only in the capture, print nothing

// The calling thread's tap: between begin and end, every line this thread logs is also kept,
// newline-ended, and end returns them (qeltd hands a failed mount's lines to its caller).
void klog_tap_begin();
std::string klog_tap_end();

// Capture: while on, every line is also kept in memory for tests to search.
void klog_capture_start();
void klog_capture_stop();
void klog_capture_clear();
// Number of captured lines containing the text, and whether there is one.
int klog_count(const char* needle);
bool klog_contains(const char* needle);
// Writes at most n-1 bytes of the captured log (joined by newlines) to buf; returns the full length.
size_t klog_dump(char* buf, size_t n);

// The captured lines as C++ values: every line with its level, or the texts alone.
struct klog_line {
  int level;  // 0 (emerg) to 7 (debug)
  std::string text;
};
std::vector<klog_line> klog_captured();
std::vector<std::string> klog_captured_lines();

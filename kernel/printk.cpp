// The kernel log. FIRST FORM: prints to standard error; capture and rate limits to be completed.
#include "kernel/printk.h"

#include <cstdio>
#include <cstdlib>

int vprintk(const char* fmt, va_list args) {
  if (fmt[0] == '\001' && fmt[1]) fmt += 2;
  return std::vfprintf(stderr, fmt, args);
}

int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

int ___ratelimit(struct ratelimit_state*, const char*) { return 1; }
void dump_stack() { std::fprintf(stderr, "dump_stack\n"); }
void __warn_printk(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\nWARNING at %s:%d\n", file, line);
}
void __warn_no_text(const char* file, int line, const char* cond) {
  std::fprintf(stderr, "WARNING: %s at %s:%d\n", cond, file, line);
}
void __bug(const char* file, int line, const char* cond) {
  std::fprintf(stderr, "kernel BUG: %s at %s:%d\n", cond, file, line);
  std::abort();
}

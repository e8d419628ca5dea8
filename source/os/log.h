// The module's log lines: "qelt: <level> (func:%s line:%d comm:%s pid:%d): <text>", at the kernel's
// info priority, gated by the global trace level. Info and warn lines (and the error lines that
// use qelt_err) are rate-limited per call site, 10 lines per 5000 ticks; debug, trace and
// qelt_err_nrl lines print whenever the level allows.
#pragma once

#include <atomic>

#include "kernel/printk.h"
#include "kernel/sched.h"

// The process-wide log level; 3 when the module is loaded (module load sets it), set by each
// mount and by /proc while other threads log, so it is read and written atomically.
extern std::atomic<int> qelt_trace_level;
#define QELT_LOG_DEFAULT_LEVEL 3

#define QELT_LOG_ERROR_LEVEL 0
#define QELT_LOG_WARN_LEVEL 1
#define QELT_LOG_INFO_LEVEL 2
#define QELT_LOG_DEBUG_LEVEL 3
#define QELT_LOG_TRACE_LEVEL 4

#define __qelt_log_line(word, fmt, ...)                                                                             \
  printk(KERN_INFO "qelt: %s (func:%s line:%d comm:%s pid:%d): " fmt "\n", word, __func__, __LINE__, current->comm, \
         current->pid, ##__VA_ARGS__)

#define __qelt_log_rl(threshold, word, fmt, ...)                                                     \
  do {                                                                                               \
    if (qelt_trace_level > (threshold)) {                                                            \
      static DEFINE_RATELIMIT_STATE(__qelt_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST); \
      if (__ratelimit(&__qelt_rs)) __qelt_log_line(word, fmt, ##__VA_ARGS__);                        \
    }                                                                                                \
  } while (0)

#define __qelt_log_nrl(threshold, word, fmt, ...)                                  \
  do {                                                                             \
    if (qelt_trace_level > (threshold)) __qelt_log_line(word, fmt, ##__VA_ARGS__); \
  } while (0)

#define qelt_err(fmt, ...) __qelt_log_rl(QELT_LOG_ERROR_LEVEL, "error", fmt, ##__VA_ARGS__)
#define qelt_err_nrl(fmt, ...) __qelt_log_nrl(QELT_LOG_ERROR_LEVEL, "error", fmt, ##__VA_ARGS__)
#define qelt_warn(fmt, ...) __qelt_log_rl(QELT_LOG_WARN_LEVEL, "warn", fmt, ##__VA_ARGS__)
#define qelt_info(fmt, ...) __qelt_log_rl(QELT_LOG_INFO_LEVEL, "info", fmt, ##__VA_ARGS__)
#define qelt_debug(fmt, ...) __qelt_log_nrl(QELT_LOG_DEBUG_LEVEL, "debug", fmt, ##__VA_ARGS__)
#define qelt_trace(fmt, ...) __qelt_log_nrl(QELT_LOG_TRACE_LEVEL, "trace", fmt, ##__VA_ARGS__)

// A state that must not occur: one kernel warning per call site, "notice here:..."; goes on.
#define qelt_notice_once(fmt, ...) WARN_ONCE(1, "notice here:" fmt, ##__VA_ARGS__)

// The services' "info/warn" lines: from level 3 on, as a rate-limited "info" line at level 3 and
// as an unlimited "warn" line above it.
#define qelt_info_warn(fmt, ...)                                                                     \
  do {                                                                                               \
    if (qelt_trace_level > QELT_LOG_DEBUG_LEVEL)                                                     \
      __qelt_log_line("warn", fmt, ##__VA_ARGS__);                                                   \
    else if (qelt_trace_level > QELT_LOG_INFO_LEVEL) {                                               \
      static DEFINE_RATELIMIT_STATE(__qelt_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST); \
      if (__ratelimit(&__qelt_rs)) __qelt_log_line("info", fmt, ##__VA_ARGS__);                      \
    }                                                                                                \
  } while (0)

// The kernel log: printk with log levels, per-call-site rate limits, one-time warnings and
// backtraces. The log goes to standard error, or where kernel/host/klog.h sends it.
#pragma once

#include <cstdarg>

#include "kernel/types.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_CONT KERN_SOH "c"
#define KERN_DEFAULT KERN_SOH "d"
#define LOGLEVEL_DEFAULT (-1)
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

// A message may hold several lines; each is logged at the message's level (warning when it
// names none). A message that does not end in a newline leaves its line open: the next
// KERN_CONT message of the same thread continues it, any other message starts a new line.
// The kernel's pointer extensions (%pK, %pS, ...) print as plain pointers.
__printf(1, 2) int printk(const char* fmt, ...);
int vprintk(const char* fmt, va_list args);

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)

// Rate limits: at most `burst` passes per `interval` ticks (jiffies), counted from the first
// pass of an interval; an interval of 0 lets everything pass. When a new interval begins after
// suppressed calls, "<func>: <n> callbacks suppressed" is logged.
struct ratelimit_state {
  int interval;
  int burst;
  int printed;
  int missed;
  unsigned long begin;
  int lock;  // a spin flag; rate-limit state is touched from many threads
};
#define DEFAULT_RATELIMIT_INTERVAL (5 * 1000)
#define DEFAULT_RATELIMIT_BURST 10
#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
  { (interval_init), (burst_init), 0, 0, 0, 0 }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
  struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)
static inline void ratelimit_state_init(struct ratelimit_state* rs, int interval, int burst) {
  *rs = RATELIMIT_STATE_INIT(*rs, interval, burst);
}
// Returns nonzero when the caller may go on (within the burst of the current interval).
int ___ratelimit(struct ratelimit_state* rs, const char* func);
#define __ratelimit(state) ___ratelimit(state, __func__)

#define printk_ratelimited(fmt, ...)                                                         \
  ({                                                                                         \
    static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST); \
    if (__ratelimit(&_rs)) printk(fmt, ##__VA_ARGS__);                                       \
  })

#define printk_once(fmt, ...)                                                                    \
  ({                                                                                             \
    static bool __print_once;                                                                    \
    if (!__atomic_exchange_n(&__print_once, true, __ATOMIC_SEQ_CST)) printk(fmt, ##__VA_ARGS__); \
  })
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

// A backtrace of the calling thread into the log.
void dump_stack();

// A kernel warning: prints the text (when given) with a backtrace line; execution goes on.
void __warn_printk(const char* file, int line, const char* fmt, ...) __printf(3, 4);
void __warn_no_text(const char* file, int line, const char* cond);

#define WARN_ON(condition)                                                       \
  ({                                                                             \
    int __ret_warn_on = !!(condition);                                           \
    if (unlikely(__ret_warn_on)) __warn_no_text(__FILE__, __LINE__, #condition); \
    unlikely(__ret_warn_on);                                                     \
  })
#define WARN(condition, fmt, ...)                                                       \
  ({                                                                                    \
    int __ret_warn_on = !!(condition);                                                  \
    if (unlikely(__ret_warn_on)) __warn_printk(__FILE__, __LINE__, fmt, ##__VA_ARGS__); \
    unlikely(__ret_warn_on);                                                            \
  })
#define WARN_ONCE(condition, fmt, ...)                                                        \
  ({                                                                                          \
    static bool __warned;                                                                     \
    int __ret_warn_once = !!(condition);                                                      \
    if (unlikely(__ret_warn_once && !__atomic_exchange_n(&__warned, true, __ATOMIC_SEQ_CST))) \
      __warn_printk(__FILE__, __LINE__, fmt, ##__VA_ARGS__);                                  \
    unlikely(__ret_warn_once);                                                                \
  })
#define WARN_ON_ONCE(condition)                                                               \
  ({                                                                                          \
    static bool __warned;                                                                     \
    int __ret_warn_once = !!(condition);                                                      \
    if (unlikely(__ret_warn_once && !__atomic_exchange_n(&__warned, true, __ATOMIC_SEQ_CST))) \
      __warn_no_text(__FILE__, __LINE__, #condition);                                         \
    unlikely(__ret_warn_once);                                                                \
  })
// BUG: a state the code cannot go on from.
[[noreturn]] void __bug(const char* file, int line, const char* cond);
#define BUG() __bug(__FILE__, __LINE__, "BUG")
#define BUG_ON(condition)                                           \
  do {                                                              \
    if (unlikely(condition)) __bug(__FILE__, __LINE__, #condition); \
  } while (0)

// The kernel log. One lock orders every line: formatting happens outside it, the split into
// lines, the continuation of an open line, the sink write and the capture happen inside.
#include "kernel/printk.h"

#include <execinfo.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/host/klog.h"
#include "kernel/sched.h"
#include "kernel/string.h"
#include "kernel/time.h"

namespace {

// The level a message without one gets, as the kernel's default message level.
constexpr int kDefaultLevel = 4;

struct klog_state {
  std::mutex lock;
  FILE* file = nullptr;  // nullptr: standard error
  bool quiet = false;
  bool capturing = false;
  std::vector<klog_line> captured;
  // The last line printed without its newline, which KERN_CONT from the same thread may extend.
  bool open = false;
  const void* open_owner = nullptr;
  bool open_captured = false;
};

klog_state& klog() {
  static klog_state* s = new klog_state();  // lives through exit, for late log lines
  return *s;
}

// Identifies the calling thread without creating a task for it.
const void* thread_tag() {
  static thread_local char tag;
  return &tag;
}

thread_local std::string* t_tap = nullptr;

FILE* sink(klog_state& s) { return s.file ? s.file : stderr; }

// Ends an open line on the sink (with s.lock held).
void close_open_line(klog_state& s) {
  if (!s.open) return;
  if (!s.quiet) std::fputc('\n', sink(s));
  s.open = false;
  s.open_captured = false;
}

// A printed line starts with the host's seconds since boot, as the kernel's log: lines of one run
// read in order of time, and a log that several runs appended to shows where each began.
void stamp(FILE* f) {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  std::fprintf(f, "[%5lld.%06ld] ", (long long)ts.tv_sec, ts.tv_nsec / 1000);
}

// Writes one piece of text that holds no newline; `complete` tells whether a newline ended it.
void emit_piece(klog_state& s, int level, bool cont, const char* text, size_t len, bool complete) {
  bool extend = cont && s.open && s.open_owner == thread_tag();
  if (!extend) close_open_line(s);
  if (!s.quiet) {
    if (!extend) stamp(sink(s));
    std::fwrite(text, 1, len, sink(s));
    if (complete) std::fputc('\n', sink(s));
  }
  if (s.capturing) {
    if (extend && s.open_captured && !s.captured.empty())
      s.captured.back().text.append(text, len);
    else
      s.captured.push_back(klog_line{level, std::string(text, len)});
  }
  if (complete) {
    s.open = false;
    s.open_captured = false;
  } else {
    s.open = true;
    s.open_owner = thread_tag();
    s.open_captured = s.capturing;
  }
}

void emit(int level, bool cont, const char* text, size_t len) {
  if (t_tap) t_tap->append(text, len);
  klog_state& s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  const char* p = text;
  const char* end = text + len;
  bool first = true;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', (size_t)(end - p)));
    const char* stop = nl ? nl : end;
    // Only the first piece continues an open line; later pieces are lines of their own.
    emit_piece(s, level, cont && first, p, (size_t)(stop - p), nl != nullptr);
    first = false;
    p = nl ? nl + 1 : end;
  }
  if (!s.quiet) std::fflush(sink(s));
}

}  // namespace

int vprintk(const char* fmt, va_list args) {
  int level = -1;
  bool cont = false;
  // Level prefixes: KERN_SOH and a level digit, 'c' for continuation, 'd' for the default.
  while (fmt[0] == KERN_SOH[0] && fmt[1]) {
    char c = fmt[1];
    if (c >= '0' && c <= '7')
      level = c - '0';
    else if (c == 'c')
      cont = true;
    else if (c != 'd')
      break;
    fmt += 2;
  }
  if (level < 0) level = kDefaultLevel;

  char small[512];
  va_list aq;
  va_copy(aq, args);
  int n = kvsnprintf(small, sizeof(small), fmt, aq);
  va_end(aq);
  if (n < 0) return 0;
  if ((size_t)n < sizeof(small)) {
    emit(level, cont, small, (size_t)n);
    return n;
  }
  std::string big((size_t)n + 1, '\0');
  kvsnprintf(big.data(), big.size(), fmt, args);
  emit(level, cont, big.data(), (size_t)n);
  return n;
}

int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

// --- rate limits ------------------------------------------------------------------------------

int ___ratelimit(struct ratelimit_state* rs, const char* func) {
  if (!rs->interval) return 1;
  // A short spin: the state is a few words, touched for a moment by each caller. Every caller
  // waits its turn, so no message is dropped just because another thread held the state.
  while (__atomic_exchange_n(&rs->lock, 1, __ATOMIC_ACQUIRE)) cond_resched();
  unsigned long now = jiffies;
  int missed = 0;
  if (!rs->begin) rs->begin = now;
  if (time_is_before_jiffies(rs->begin + (unsigned long)rs->interval)) {
    missed = rs->missed;
    rs->missed = 0;
    rs->begin = now;
    rs->printed = 0;
  }
  int ret;
  if (rs->burst && rs->burst > rs->printed) {
    rs->printed++;
    ret = 1;
  } else {
    rs->missed++;
    ret = 0;
  }
  __atomic_store_n(&rs->lock, 0, __ATOMIC_RELEASE);
  if (missed) printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, missed);
  return ret;
}

// --- warnings, backtraces, bugs ---------------------------------------------------------------

void dump_stack() {
  struct task_struct* t = current;
  printk(KERN_DEFAULT "CPU: %d PID: %d Comm: %.20s\n", smp_processor_id(), t->pid, t->comm);
  void* frames[24];
  int n = backtrace(frames, (int)ARRAY_SIZE(frames));
  char** names = backtrace_symbols(frames, n);
  printk(KERN_DEFAULT "Call Trace:\n");
  // Frame 0 is dump_stack itself.
  for (int i = 1; i < n; i++) printk(KERN_DEFAULT " %s\n", names ? names[i] : "?");
  std::free(names);
}

namespace {
void warn_tail(const char* file, int line) {
  printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d\n", smp_processor_id(), current->pid, file, line);
  dump_stack();
  printk(KERN_WARNING "---[ end trace 0000000000000000 ]---\n");
}
}  // namespace

void __warn_printk(const char* file, int line, const char* fmt, ...) {
  printk(KERN_WARNING "------------[ cut here ]------------\n");
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  kvsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  // The text is logged at warning level, and ends its line even when the format did not.
  size_t len = std::strlen(buf);
  printk(KERN_WARNING "%s%s", buf, len && buf[len - 1] == '\n' ? "" : "\n");
  warn_tail(file, line);
}

void __warn_no_text(const char* file, int line, const char* cond) {
  printk(KERN_WARNING "------------[ cut here ]------------\n");
  printk(KERN_WARNING "WARN_ON(%s)\n", cond);
  warn_tail(file, line);
}

void __bug(const char* file, int line, const char* cond) {
  printk(KERN_EMERG "------------[ cut here ]------------\n");
  printk(KERN_EMERG "kernel BUG at %s:%d! (%s)\n", file, line, cond);
  dump_stack();
  std::abort();
}

// --- the sink and the capture -----------------------------------------------------------------

void klog_tap_begin() {
  delete t_tap;
  t_tap = new std::string();
}

std::string klog_tap_end() {
  std::string out;
  if (t_tap) out.swap(*t_tap);
  delete t_tap;
  t_tap = nullptr;
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

void klog_set_file(const char* path) {
  FILE* f = nullptr;
  if (path) {
    f = std::fopen(path, "a");
    if (!f) {
      printk(KERN_ERR "klog: cannot open log file %s; logging to standard error\n", path);
      return;
    }
    setvbuf(f, nullptr, _IOLBF, 0);
  }
  klog_state& s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  close_open_line(s);
  if (s.file) std::fclose(s.file);
  s.file = f;
}

void klog_set_quiet(bool quiet) {
  klog_state& s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  s.quiet = quiet;
}

void klog_capture_start() {
  klog_state& s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  s.capturing = true;
}

void klog_capture_stop() {
  klog_state& s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  s.capturing = false;
  s.open_captured = false;
}

void klog_capture_clear() {
  klog_state& s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  s.captured.clear();
  s.open_captured = false;
}

int klog_count(const char* needle) {
  klog_state& s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  int n = 0;
  for (const auto& l : s.captured)
    if (l.text.find(needle) != std::string::npos) n++;
  return n;
}

bool klog_contains(const char* needle) { return klog_count(needle) > 0; }

size_t klog_dump(char* buf, size_t n) {
  klog_state& s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  std::string all;
  for (size_t i = 0; i < s.captured.size(); i++) {
    if (i) all += '\n';
    all += s.captured[i].text;
  }
  if (n) {
    size_t k = all.size() < n - 1 ? all.size() : n - 1;
    std::memcpy(buf, all.data(), k);
    buf[k] = '\0';
  }
  return all.size();
}

std::vector<klog_line> klog_captured() {
  klog_state& s = klog();
  std::lock_guard<std::mutex> g(s.lock);
  return s.captured;
}

std::vector<std::string> klog_captured_lines() {
  std::vector<std::string> out;
  for (auto& l : klog_captured()) out.push_back(std::move(l.text));
  return out;
}

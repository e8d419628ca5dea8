// The user window of a request: user addresses of an ioctl's argument mapped to the buffers the
// host brought for it.
#include "kernel/uaccess.h"

#include <sys/uio.h>

#include <cstring>

#include "kernel/host/user_window.h"
#include "kernel/ioctl.h"

namespace {
thread_local bool t_active;
thread_local struct kuser_window t_window;

// The offset of [addr, addr + n) inside a window part of len bytes, or -1.
long offset_in(unsigned long addr, unsigned long n, size_t len) {
  if (addr < t_window.addr) return -1;
  unsigned long off = addr - t_window.addr;
  if (off > len || n > len - off) return -1;
  return (long)off;
}

// Reads the caller's own memory at an address it handed over: what could not be read.
unsigned long caller_read(void* to, const void __user* from, unsigned long n) {
  if (t_window.pid <= 0) return n;
  struct iovec local = {to, n};
  struct iovec remote = {const_cast<void*>(from), n};
  ssize_t got = process_vm_readv(t_window.pid, &local, 1, &remote, 1, 0);
  return got < 0 ? n : n - (unsigned long)got;
}
}  // namespace

void kuser_window_begin(const struct kuser_window* w) {
  t_window = *w;
  t_active = true;
}

void kuser_window_end() {
  t_window = {};
  t_active = false;
}

bool in_compat_syscall() { return t_active && t_window.compat; }

unsigned long _copy_from_user(void* to, const void __user* from, unsigned long n) {
  if (!t_active) {
    memcpy(to, from, n);
    return 0;
  }
  long off = offset_in(reinterpret_cast<unsigned long>(from), n, t_window.in ? t_window.in_len : 0);
  if (off < 0) return caller_read(to, from, n);
  memcpy(to, static_cast<const char*>(t_window.in) + off, n);
  return 0;
}

unsigned long _copy_to_user(void __user* to, const void* from, unsigned long n) {
  if (!t_active) {
    memcpy(to, from, n);
    return 0;
  }
  long off = offset_in(reinterpret_cast<unsigned long>(to), n, t_window.out ? t_window.out_len : 0);
  if (off < 0) return n;
  memcpy(static_cast<char*>(t_window.out) + off, from, n);
  return 0;
}

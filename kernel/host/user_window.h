// The host's face of user memory: an ioctl request from the kernel brings the bytes at its
// argument address (in) and takes back bytes for it (out). While a window is set on the current
// task, copy_from_user and copy_to_user reach those buffers for addresses inside the window and
// refuse every other address, as a bad user range is refused.
#pragma once

#include <cstddef>

struct kuser_window {
  unsigned long addr;  // the caller's address that the buffers stand for
  const void* in;      // bytes from the caller at addr
  size_t in_len;
  void* out;  // bytes for the caller at addr
  size_t out_len;
  bool compat;  // the caller is a 32-bit program
};

void kuser_window_begin(const struct kuser_window* w);
void kuser_window_end();

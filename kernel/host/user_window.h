// The host's face of user memory: an ioctl request from the kernel brings the bytes at its
// argument address (in) and takes back bytes for it (out). While a window is set on the current
// task, copy_from_user and copy_to_user reach those buffers for addresses inside the window.
// Other addresses are refused, as a bad user range is refused, except reads when the window
// names the calling process: a record may point at more of the caller's memory (a name, a list),
// which is then read from that process, as the kernel reads the memory of the calling task.
#pragma once

#include <cstddef>

struct kuser_window {
  unsigned long addr;  // the caller's address that the buffers stand for
  const void* in;      // bytes from the caller at addr
  size_t in_len;
  void* out;  // bytes for the caller at addr
  size_t out_len;
  bool compat;  // the caller is a 32-bit program
  int pid = 0;  // the calling thread, whose memory reads outside the window reach; 0: none
};

void kuser_window_begin(const struct kuser_window* w);
void kuser_window_end();

// Wrappers of the kernel's file calls: reads of kernel-opened files (configuration and list files)
// and the generic write checks of a write from a plain buffer.
#pragma once

#include "kernel/types.h"

struct file;

// Reads up to count bytes at *pos and advances *pos; the bytes read or a negative errno.
ssize_t os_kernel_read(struct file* file, void* buf, size_t count, loff_t* pos);
// The kernel's write checks for count bytes at *pos: 0 with *pos (an O_APPEND file: its size) and
// *count (cut at the size limit) updated, or a negative errno with both unchanged. A block device
// has no checks of its own here.
int os_generic_write_checks(struct file* file, loff_t* pos, size_t* count, bool isblk);

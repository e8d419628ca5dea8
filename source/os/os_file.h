// Wrappers of the kernel's file calls used on kernel-opened files (configuration and list files).
#pragma once

#include "kernel/types.h"

struct file;

// Reads up to count bytes at *pos and advances *pos; the bytes read or a negative errno.
ssize_t os_kernel_read(struct file* file, void* buf, size_t count, loff_t* pos);

// Kernel file wrappers.
#include "source/os/os_file.h"

#include "kernel/fs.h"

ssize_t os_kernel_read(struct file* file, void* buf, size_t count, loff_t* pos) {
  return kernel_read(file, buf, count, pos);
}

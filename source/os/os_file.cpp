// Kernel file wrappers.
#include "source/os/os_file.h"

#include "kernel/fs.h"
#include "kernel/uio.h"

ssize_t os_kernel_read(struct file* file, void* buf, size_t count, loff_t* pos) {
  return kernel_read(file, buf, count, pos);
}

int os_generic_write_checks(struct file* file, loff_t* pos, size_t* count, bool isblk) {
  (void)isblk;
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = *pos;
  // Only the length matters to the checks; no byte of the buffer is touched.
  struct kvec v = {nullptr, *count};
  struct iov_iter it;
  iov_iter_kvec(&it, ITER_SOURCE, &v, 1, *count);
  ssize_t ret = generic_write_checks(&kiocb, &it);
  if (ret < 0) return (int)ret;
  *pos = kiocb.ki_pos;
  *count = iov_iter_count(&it);
  return 0;
}

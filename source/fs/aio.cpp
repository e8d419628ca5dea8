// The asynchronous-I/O operation table. Staging of buffers is not built: the get operations
// refuse, so a request that reached them would fall back to the synchronous path.
#include "source/fs/aio.h"

#include "kernel/errno.h"

aio_task_op_t g_aio_ops[QELT_AIO_OPS_SLOTS];

int aio_read_iter_get(struct aio_task*) { return -EINVAL; }
int aio_read_iter_put(struct aio_task*) { return 0; }
int aio_read_iter_process(struct aio_task*) { return -EINVAL; }
int aio_write_iter_get(struct aio_task*) { return -EINVAL; }
int aio_write_iter_put(struct aio_task*) { return 0; }

bool qelt_aio_init() {
  g_aio_ops[QELT_AIO_READ_GET] = aio_read_iter_get;
  g_aio_ops[QELT_AIO_READ_PUT] = aio_read_iter_put;
  g_aio_ops[QELT_AIO_READ_PROCESS] = aio_read_iter_process;
  g_aio_ops[QELT_AIO_WRITE_GET] = aio_write_iter_get;
  g_aio_ops[QELT_AIO_WRITE_PUT] = aio_write_iter_put;
  return true;
}

void qelt_aio_release() {
  for (int i = 0; i < QELT_AIO_OPS_SLOTS; i++) g_aio_ops[i] = nullptr;
}

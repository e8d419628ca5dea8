// The process-wide table of asynchronous read and write operations, filled at module load and
// cleared at unload. Asynchronous I/O is off at every mount, so nothing runs through it yet.
#pragma once

#include "kernel/types.h"

struct aio_task;
typedef int (*aio_task_op_t)(struct aio_task* task);

#define QELT_AIO_OPS_SLOTS 10
// The slots in use; the first five stay empty.
#define QELT_AIO_READ_GET 5
#define QELT_AIO_READ_PUT 6
#define QELT_AIO_READ_PROCESS 7
#define QELT_AIO_WRITE_GET 8
#define QELT_AIO_WRITE_PUT 9

extern aio_task_op_t g_aio_ops[QELT_AIO_OPS_SLOTS];

// Get operations: 0, or -EINVAL after giving back what they took; put operations: 0;
// the read process: 0, or -EINVAL when the copy to the user failed.
int aio_read_iter_get(struct aio_task* task);
int aio_read_iter_put(struct aio_task* task);
int aio_read_iter_process(struct aio_task* task);
int aio_write_iter_get(struct aio_task* task);
int aio_write_iter_put(struct aio_task* task);

// Fills the table; always true.
bool qelt_aio_init();
// Clears every slot.
void qelt_aio_release();

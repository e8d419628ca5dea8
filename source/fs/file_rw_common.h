// The one iterator walker of the uncached read and write paths: a request becomes calls of the
// read or write core on plain buffers. Multi-segment requests of up to 1 MiB go through one
// bounce buffer and one core call; larger or single-segment ones go segment by segment straight
// into the caller's memory; page vectors go through one page, or a bounce buffer.
#pragma once

#include "kernel/fs.h"
#include "kernel/types.h"
#include "kernel/uio.h"

// Largest multi-segment request gathered into one bounce buffer.
#define QELT_RW_BOUNCE_MAX (1u << 20)
#define QELT_RW_PAGE_SIZE 4096u

// A read or write core: bytes, or a negative errno; *pos advances by the bytes done.
typedef ssize_t (*qelt_rw_core_fn)(struct file* file, char* buf, size_t size, loff_t* pos);

// Runs core over the iterator at iocb->ki_pos; write says which way the bytes go.
ssize_t qelt_none_rw_iter(struct kiocb* iocb, struct iov_iter* iter, bool write, qelt_rw_core_fn core);

// The monotonic and real-time clocks of the retry bounds and the SLA latencies, in ms and us.
u64 qelt_rw_now_ms();
u64 qelt_rw_real_us();

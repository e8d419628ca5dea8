// The uncached file-operation table of regular files.
#include "source/fs/file_ops.h"

#include "source/fs/file_open.h"

const struct file_operations qelt_file_none_ops = {
    .llseek = qelt_ops_llseek,
    .read_iter = qelt_none_read_iter,
    .write_iter = qelt_none_write_iter,
    // Locks come with the lock operations; splice goes through the read and write slots.
    .mmap = qelt_ops_mmap,
    .open = qelt_ops_open,
    .flush = qelt_ops_flush,
    .release = qelt_ops_release,
    .fsync = qelt_ops_fsync,
};

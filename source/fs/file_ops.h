// The uncached file-operation table `qelt_file_none_ops` of regular files and the slots it holds:
// reads and writes go between the caller's buffers and the storage targets through the striped
// planners, with no page cache in between; flush, fsync, llseek and mmap settle what a file has
// written and where it ends; the lock slots are the file-lock operations.
#pragma once

#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/types.h"
#include "kernel/uio.h"

struct app;
struct entry_info;
struct inode;
struct remote_io_info;
struct qelt_file_lock_ops;

extern const struct file_operations qelt_file_none_ops;
// What the lock operations of every mount need of the file layer (`app.file_lock_ops`).
extern const struct qelt_file_lock_ops qelt_file_lock_table;

// Write path.
ssize_t qelt_none_write_iter(struct kiocb* iocb, struct iov_iter* from);
ssize_t qelt_none_write_iter_sync(struct kiocb* iocb, struct iov_iter* from);
ssize_t qelt_ops_write(struct file* file, char* buf, size_t size, loff_t* pos);
ssize_t __qelt_ops_write(struct file* file, char* buf, size_t size, loff_t* pos);
// An offset of -1 appends under the cluster append lock. Bytes or a negated status.
s64 qelt_ops_assistant_writefile(struct inode* inode, const char* buf, size_t size, s64 offset,
                                 struct remote_io_info* rio);
s64 qelt_ops_assistant_appendfile(struct inode* inode, const char* buf, size_t size, struct remote_io_info* rio,
                                  s64* end_pos);
s64 qelt_ops_assistant_appendfile_vec(struct inode* inode, const char* buf, size_t size, struct remote_io_info* rio,
                                      s64* end_pos);
int qelt_ops_assistant_get_append_lock(struct inode* inode, struct remote_io_info* rio);
int qelt_ops_assistant_release_append_lock(struct inode* inode, struct remote_io_info* rio);

// Read path.
ssize_t qelt_none_read_iter(struct kiocb* iocb, struct iov_iter* to);
ssize_t qelt_none_read_iter_sync(struct kiocb* iocb, struct iov_iter* to);
ssize_t qelt_ops_read(struct file* file, char* buf, size_t size, loff_t* pos);
ssize_t __qelt_ops_read(struct file* file, char* buf, size_t size, loff_t* pos);
int qelt_ops_handle_migrate(struct file* file, bool* changed);
ssize_t qelt_ops_read_sparse(struct file* file, char* buf, size_t size, loff_t offset);
// A status: 0, or the read's status, or 21 when the zero fill of user memory failed.
int qelt_ops_assistant_read_or_clear_user(struct app* app, char* buf, size_t size, loff_t offset, struct file* file,
                                          struct remote_io_info* rio);
s64 qelt_ops_assistant_readfile(char* buf, size_t size, loff_t offset, struct remote_io_info* rio, struct inode* inode);
// Opens the entry for reading, reads up to size bytes from offset 0 into the kernel buffer and
// closes: the bytes read or a negative errno. inode (or none) gives the owner ids.
s64 qelt_ops_assistant_read_with_open(struct app* app, const struct entry_info* ei, char* buf, size_t size,
                                      struct inode* inode);
// The same read, for symlink targets kept as file data.
s64 qelt_ops_assistant_readlink(struct app* app, const struct entry_info* ei, char* buf, size_t size,
                                struct inode* inode);

// Flush, fsync, llseek, mmap.
int __qelt_ops_flush(struct app* app, struct file* file, bool remote, bool close);
int qelt_ops_flush(struct file* file, fl_owner_t id);
int qelt_ops_fsync(struct file* file, loff_t start, loff_t end, int datasync);
loff_t qelt_ops_llseek(struct file* file, loff_t offset, int whence);
int qelt_ops_mmap(struct file* file, struct vm_area_struct* vma);

// procfs: the module's /proc entries as an in-memory tree. The module uses the kernel's calls
// (proc_mkdir_data, proc_create_data, remove_proc_subtree, pde_data); the host, which serves the
// tree through FUSE, and the tests reach it through kernel/host/kproc.h. Removal waits for
// operations in progress and releases open files, so an entry's data is never used after its
// removal returns.
#pragma once

#include "kernel/fs.h"
#include "kernel/seq_file.h"
#include "kernel/types.h"
#include "kernel/uaccess.h"

struct proc_ops {
  unsigned int proc_flags = 0;
  int (*proc_open)(struct inode*, struct file*) = nullptr;
  ssize_t (*proc_read)(struct file*, char __user*, size_t, loff_t*) = nullptr;
  ssize_t (*proc_write)(struct file*, const char __user*, size_t, loff_t*) = nullptr;
  loff_t (*proc_lseek)(struct file*, loff_t, int) = nullptr;
  int (*proc_release)(struct inode*, struct file*) = nullptr;
  __poll_t (*proc_poll)(struct file*, struct poll_table_struct*) = nullptr;
  long (*proc_ioctl)(struct file*, unsigned int, unsigned long) = nullptr;
  long (*proc_compat_ioctl)(struct file*, unsigned int, unsigned long) = nullptr;
};
#define PROC_ENTRY_PERMANENT 1U

struct proc_dir_entry;

// A name may be a path ("fs/qelt/x") below parent (nullptr: the /proc root); every component but
// the last must exist. Each returns nullptr when the parent is missing or the name is taken.
// Directories default to mode 0555, files to 0444.
struct proc_dir_entry* proc_mkdir(const char* name, struct proc_dir_entry* parent);
struct proc_dir_entry* proc_mkdir_mode(const char* name, umode_t mode, struct proc_dir_entry* parent);
struct proc_dir_entry* proc_mkdir_data(const char* name, umode_t mode, struct proc_dir_entry* parent, void* data);
struct proc_dir_entry* proc_create_data(const char* name, umode_t mode, struct proc_dir_entry* parent,
                                        const struct proc_ops* proc_ops, void* data);
struct proc_dir_entry* proc_create(const char* name, umode_t mode, struct proc_dir_entry* parent,
                                   const struct proc_ops* proc_ops);
// A file rendered by show through single_open, with data as the seq_file's private data.
struct proc_dir_entry* proc_create_single_data(const char* name, umode_t mode, struct proc_dir_entry* parent,
                                               int (*show)(struct seq_file*, void*), void* data);

// Removes one entry (a directory with entries below it is removed whole, with a warning).
void remove_proc_entry(const char* name, struct proc_dir_entry* parent);
// Removes an entry and everything below it; 0, or -ENOENT when it does not exist.
int remove_proc_subtree(const char* name, struct proc_dir_entry* parent);
void proc_remove(struct proc_dir_entry* de);

// The data given at creation, of the entry behind a /proc inode, and of its parent directory.
void* pde_data(const struct inode* inode);
void* proc_get_parent_data(const struct inode* inode);

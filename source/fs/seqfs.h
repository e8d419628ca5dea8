// The module's /proc directory "fs/qelt" and, below it, one directory per mount named by the
// client's node id: the read-only status views and the read/write tunables of that mount. Every
// entry renders through a single-record seq_file whose private data is the mount's `app`.
#pragma once

#include "kernel/fs.h"
#include "kernel/proc_fs.h"
#include "kernel/seq_file.h"
#include "kernel/types.h"

struct app;

#define QELT_PROC_GENERAL_DIR "fs/qelt"
// The path buffer of a mount's directory.
#define SEQFS_PATH_BUF_SIZE 4096

extern struct proc_dir_entry* qelt_proc_general_dir;

// Creates "fs/qelt"; a failure is only logged.
void seqfs_create_general_dir();
// Removes "fs/qelt" with everything below it.
void seqfs_remove_general_dir();

// The name of a mount's directory: the string id of the client's local node; nullptr while the
// mount has no local node.
const char* procfs_get_session_id(struct app* app);
// Makes "fs/qelt/<node id>" with the app as its data and every view and tunable in it. Failures
// are logged at info level and leave the entries made so far; a mount without a local node
// makes nothing.
void seqfs_create_entries(struct app* app);
// Removes the mount's directory and everything below it; open files of it are released and no
// render or write runs on the app once this returns.
void seqfs_remove_entries(struct app* app);
// Opens an entry: a single-record seq_file rendered by the entry's data with the parent
// directory's data (the app) as private data.
int __seqfs_open(struct inode* inode, struct file* file);

// A read-only view: its name and its render function.
struct qelt_proc_file {
  char name[32];
  int (*show)(struct seq_file* m, void* v);
};

// A tunable: name, render function, file operations and the proc operations made from them.
struct qelt_proc_file_rw {
  char name[48];
  int (*show)(struct seq_file* m, void* v);
  struct file_operations fops;
  struct proc_ops pops;
};

// Both tables end with a record whose name is empty.
extern const struct qelt_proc_file qelt_proc_files[];
extern const struct qelt_proc_file_rw qelt_proc_files_rw[];

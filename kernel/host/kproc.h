// The /proc tree as the host and the tests see it: look entries up, list, open, read and write
// them, with the mode checks of a /proc file. The host serves the tree through FUSE with these
// calls; the module builds the tree through kernel/proc_fs.h and never includes this header.
#pragma once

#include <string>
#include <vector>

#include "kernel/proc_fs.h"
#include "kernel/sched.h"
#include "kernel/types.h"

struct kproc_attr {
  umode_t mode;
  kuid_t uid;
  kgid_t gid;
  unsigned long ino;
  unsigned int nlink;
};

// The entry at a path below /proc ("" or "/" is the root), with a reference; nullptr when absent.
struct proc_dir_entry* kproc_lookup(const char* path);
void kproc_get(struct proc_dir_entry* de);
void kproc_put(struct proc_dir_entry* de);
void kproc_getattr(struct proc_dir_entry* de, struct kproc_attr* attr);
// Names of a directory's entries in name order; 0, -ENOTDIR, or -ENOENT once it is removed.
int kproc_list(struct proc_dir_entry* dir, std::vector<std::string>* names);

// An open /proc file. kproc_open checks the mode bits against the caller's fsuid/fsgid (uid 0
// passes) and runs the entry's proc_open; it returns the file or ERR_PTR(-errno).
struct kproc_file;
struct kproc_file* kproc_open(struct proc_dir_entry* de, int flags);
// Read or write at off through the entry's operations; bytes done or -errno (-EIO once the
// entry is gone or has no such operation).
ssize_t kproc_read(struct kproc_file* f, char* buf, size_t n, loff_t off);
ssize_t kproc_write(struct kproc_file* f, const char* buf, size_t n, loff_t off);
void kproc_release(struct kproc_file* f);
// Files opened by kproc_open and not released yet, over the whole tree.
int kproc_open_files();

// Whole-file helpers: the text of an entry (0 or -errno), one write at position 0.
int kproc_read_text(const char* path, std::string* out);
ssize_t kproc_write_text(const char* path, const char* text, size_t len);

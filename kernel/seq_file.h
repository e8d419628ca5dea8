// seq_file: the kernel's way to render a /proc file as text. A read renders the whole text
// once into a buffer that grows until the text fits, then hands out bytes from it; a read at
// position 0 renders afresh. single_open is the one-record form that most entries use.
#pragma once

#include <cstdarg>
#include <mutex>

#include "kernel/fs.h"
#include "kernel/types.h"
#include "kernel/uaccess.h"

struct seq_file;

struct seq_operations {
  void* (*start)(struct seq_file* m, loff_t* pos) = nullptr;
  void (*stop)(struct seq_file* m, void* v) = nullptr;
  void* (*next)(struct seq_file* m, void* v, loff_t* pos) = nullptr;
  int (*show)(struct seq_file* m, void* v) = nullptr;
};

// A show result that drops the record's output.
#define SEQ_SKIP 1
#define SEQ_START_TOKEN ((void*)1)

struct seq_file {
  char* buf;
  size_t size;
  size_t count;     // bytes rendered; equal to size when the last render overflowed
  loff_t index;     // iterator position
  loff_t read_pos;  // file position after the last read
  bool rendered;    // buf holds the whole text of the current render
  std::mutex lock;
  const struct seq_operations* op;
  struct file* file;
  void* private_;  // the opener's data (single_open's data)
};

int seq_open(struct file* file, const struct seq_operations* op);
ssize_t seq_read(struct file* file, char __user* buf, size_t size, loff_t* ppos);
loff_t seq_lseek(struct file* file, loff_t offset, int whence);
int seq_release(struct inode* inode, struct file* file);

int single_open(struct file* file, int (*show)(struct seq_file*, void*), void* data);
int single_open_size(struct file* file, int (*show)(struct seq_file*, void*), void* data, size_t size);
int single_release(struct inode* inode, struct file* file);

// Output into the record being rendered; on overflow the render is repeated with a larger buffer.
__printf(2, 3) void seq_printf(struct seq_file* m, const char* fmt, ...);
void seq_vprintf(struct seq_file* m, const char* fmt, va_list args);
void seq_puts(struct seq_file* m, const char* s);
void seq_putc(struct seq_file* m, char c);
int seq_write(struct seq_file* m, const void* data, size_t len);  // 0, or -1 on overflow

static inline bool seq_has_overflowed(struct seq_file* m) { return m->count == m->size; }

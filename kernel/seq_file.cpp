// seq_file rendering: whole-text renders into a growing buffer, reads served from that text.
#include "kernel/seq_file.h"

#include <cstdio>
#include <cstring>

#include "kernel/errno.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

// A render that needs more than this is refused rather than growing without end.
constexpr size_t SEQ_MAX_BUF = 256u << 20;

// Renders every record into m->buf; 0, or a negative errno from the iterator or a show.
int seq_render(struct seq_file* m) {
  // A buffer from single_open_size or an earlier render is kept, so a file that once needed a
  // large one does not grow again.
  if (!m->buf) {
    m->size = PAGE_SIZE;
    m->buf = new char[m->size];
  }
  // Each pass starts over from the first record, so show may run several times for one record
  // within a single read.
  for (;;) {
    m->count = 0;
    m->index = 0;
    m->rendered = false;
    int err = 0;
    bool overflow = false;
    void* p = m->op->start(m, &m->index);
    while (p && !IS_ERR(p)) {
      size_t before = m->count;
      err = m->op->show(m, p);
      if (err < 0) break;
      if (err > 0) {
        // A skipped record also loses any overflow mark it set, so it never forces a larger
        // buffer.
        m->count = before;
        err = 0;
      }
      if (seq_has_overflowed(m)) {
        overflow = true;
        break;
      }
      p = m->op->next(m, p, &m->index);
    }
    // Runs after every pass, also when p is null, an error pointer or the record that broke the
    // loop, so what start took can be released before the buffer is replaced.
    m->op->stop(m, p);
    if (err < 0) return err;
    if (!overflow && IS_ERR(p)) return (int)PTR_ERR(p);
    if (!overflow) {
      m->rendered = true;
      return 0;
    }
    // A buffer of exactly 256 MiB is still allowed; the next doubling, to 512 MiB, is refused.
    if (m->size * 2 > SEQ_MAX_BUF) return -ENOMEM;
    // The partial text is dropped, not copied, because the next pass renders it all again.
    delete[] m->buf;
    m->size *= 2;
    m->buf = new char[m->size];
  }
}

// The token is only a non-null value that makes the render loop call show once.
void* single_start(struct seq_file*, loff_t* pos) { return *pos == 0 ? SEQ_START_TOKEN : nullptr; }
void* single_next(struct seq_file*, void*, loff_t* pos) {
  ++*pos;
  return nullptr;
}
void single_stop(struct seq_file*, void*) {}

}  // namespace

int seq_open(struct file* file, const struct seq_operations* op) {
  if (!file || !op) return -EINVAL;
  struct seq_file* m = new seq_file{};
  m->op = op;
  m->file = file;
  file->private_data = m;
  return 0;
}

// Reads past position 0 continue in the text already rendered, so one pass over the file sees one
// snapshot. With 5000 bytes of text and a size of 4096, successive reads return 4096, 904 and 0.
ssize_t seq_read(struct file* file, char __user* buf, size_t size, loff_t* ppos) {
  struct seq_file* m = static_cast<struct seq_file*>(file->private_data);
  loff_t* pos = ppos ? ppos : &file->f_pos;
  if (*pos < 0) return -EINVAL;
  std::lock_guard<std::mutex> g(m->lock);
  if (*pos == 0 || !m->rendered) {
    int err = seq_render(m);
    if (err < 0) return err;
  }
  // This also keeps the subtraction below from wrapping when a seek went past the end.
  if ((size_t)*pos >= m->count || size == 0) return 0;
  size_t n = kmin(size, m->count - (size_t)*pos);
  // On a failed copy the position stays put, so a retry gets the same bytes.
  if (copy_to_user(buf, m->buf + *pos, n)) return -EFAULT;
  *pos += (loff_t)n;
  m->read_pos = *pos;
  return (ssize_t)n;
}

loff_t seq_lseek(struct file* file, loff_t offset, int whence) {
  struct seq_file* m = static_cast<struct seq_file*>(file->private_data);
  std::lock_guard<std::mutex> g(m->lock);
  switch (whence) {
    case SEEK_CUR:
      offset += file->f_pos;
      break;
    case SEEK_SET:
      break;
    default:
      return -EINVAL;
  }
  if (offset < 0) return -EINVAL;
  file->f_pos = offset;
  m->read_pos = offset;
  return offset;
}

int seq_release(struct inode*, struct file* file) {
  struct seq_file* m = static_cast<struct seq_file*>(file->private_data);
  if (!m) return 0;
  // No lock is taken here, so no read or seek may still be running.
  delete[] m->buf;
  delete m;
  file->private_data = nullptr;
  return 0;
}

// The one-record form keeps its show function in a private operation table.
struct single_ops {
  // As the first member, ops has the address of the whole struct, which single_release relies on
  // to free it.
  struct seq_operations ops;
};

int single_open(struct file* file, int (*show)(struct seq_file*, void*), void* data) {
  single_ops* so = new single_ops{{single_start, single_stop, single_next, show}};
  int err = seq_open(file, &so->ops);
  if (err) {
    // A failed seq_open has not stored the table, so it is still ours to free.
    delete so;
    return err;
  }
  static_cast<struct seq_file*>(file->private_data)->private_ = data;
  return 0;
}

int single_open_size(struct file* file, int (*show)(struct seq_file*, void*), void* data, size_t size) {
  int err = single_open(file, show, data);
  if (err) return err;
  struct seq_file* m = static_cast<struct seq_file*>(file->private_data);
  // The size is a starting hint held between PAGE_SIZE and SEQ_MAX_BUF; a longer text can still
  // make the render double it.
  m->size = kmax(size, (size_t)PAGE_SIZE);
  if (m->size > SEQ_MAX_BUF) m->size = SEQ_MAX_BUF;
  m->buf = new char[m->size];
  return 0;
}

int single_release(struct inode* inode, struct file* file) {
  struct seq_file* m = static_cast<struct seq_file*>(file->private_data);
  // Fetched first because seq_release frees m. The file must come from single_open, since the
  // table is deleted as a single_ops.
  const struct seq_operations* op = m ? m->op : nullptr;
  int ret = seq_release(inode, file);
  delete reinterpret_cast<const single_ops*>(op);
  return ret;
}

void seq_vprintf(struct seq_file* m, const char* fmt, va_list args) {
  if (m->count < m->size) {
    // The kernel's formatter, so pointer extensions print as they do in the kernel log.
    int len = kvsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    // The terminator needs a byte too: with 10 bytes left, 9 characters fit and 10 count as
    // overflow.
    if (len >= 0 && m->count + (size_t)len < m->size) {
      m->count += (size_t)len;
      return;
    }
  }
  m->count = m->size;
}

void seq_printf(struct seq_file* m, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  seq_vprintf(m, fmt, args);
  va_end(args);
}

int seq_write(struct seq_file* m, const void* data, size_t len) {
  // Strictly less, because count equal to size is the overflow mark: at count 4090 of 4096, 5
  // bytes fit and 6 do not.
  if (m->count + len < m->size) {
    memcpy(m->buf + m->count, data, len);
    m->count += len;
    return 0;
  }
  m->count = m->size;
  return -1;
}

void seq_puts(struct seq_file* m, const char* s) { seq_write(m, s, strlen(s)); }

void seq_putc(struct seq_file* m, char c) {
  if (m->count + 1 < m->size)
    m->buf[m->count++] = c;
  else
    m->count = m->size;
}

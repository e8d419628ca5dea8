// iov_iter: the kernel's iterator over the segments of an I/O (one user buffer, user iovecs,
// kernel kvecs or page vectors). Sockets and the file paths move payload through it directly
// from and into the caller's memory, without a copy of their own.
#pragma once

#include "kernel/types.h"
#include "kernel/uaccess.h"

// The C library's struct iovec has the same layout; whichever header comes first defines it.
#ifndef __iovec_defined
#define __iovec_defined 1
struct iovec {
  void* iov_base;
  size_t iov_len;
};
#endif

struct kvec {
  void* iov_base;
  size_t iov_len;
};

struct page;
struct bio_vec {
  struct page* bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;
};

#define UIO_FASTIOV 8
// The C library gives the same limit; whichever header comes first defines it.
#ifndef UIO_MAXIOV
#define UIO_MAXIOV 1024
#endif

// Direction: ITER_SOURCE is data going out of the iterator (a write or send), ITER_DEST data
// coming into it (a read or receive).
#define ITER_SOURCE 1
#define ITER_DEST 0
#ifndef READ
#define READ 0
#define WRITE 1
#endif

enum iter_type : u8 {
  ITER_UBUF,
  ITER_IOVEC,
  ITER_BVEC,
  ITER_KVEC,
  ITER_XARRAY,
  ITER_DISCARD,
  ITER_PIPE,  // bytes held at the head of a host pipe (a write handed over by splice), source only
};

// The bytes a pipe iterator stands for: len bytes at the head of the host pipe fd. Iterators read
// them by tee, so the pipe keeps them and any copy of an iterator (a resend) sees the same bytes.
// A consumer that needs them in memory has them read once into mem (room for len bytes, the
// owner's); from then on every iterator over the record uses that copy.
struct iov_pipe {
  int fd;
  size_t len;
  char* mem;
  size_t held;  // bytes still in the pipe
  bool in_mem;
  bool failed;
};

struct iov_iter {
  u8 iter_type;
  bool copy_mc;
  bool nofault;
  bool data_source;
  size_t iov_offset;  // offset into the current segment (into the buffer for ITER_UBUF)
  union {
    struct iovec __ubuf_iovec;
    struct {
      union {
        const struct iovec* __iov;
        const struct kvec* kvec;
        const struct bio_vec* bvec;
        void __user* ubuf;
        struct iov_pipe* pipe;
      };
      size_t count;  // bytes left
    };
  };
  unsigned long nr_segs;  // segments left, starting with the current one
};

static inline enum iter_type iov_iter_type(const struct iov_iter* i) { return (enum iter_type)i->iter_type; }
static inline bool iter_is_ubuf(const struct iov_iter* i) { return i->iter_type == ITER_UBUF; }
static inline bool iter_is_iovec(const struct iov_iter* i) { return i->iter_type == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const struct iov_iter* i) { return i->iter_type == ITER_KVEC; }
static inline bool iov_iter_is_bvec(const struct iov_iter* i) { return i->iter_type == ITER_BVEC; }
static inline bool iov_iter_is_discard(const struct iov_iter* i) { return i->iter_type == ITER_DISCARD; }
static inline bool iov_iter_is_pipe(const struct iov_iter* i) { return i->iter_type == ITER_PIPE; }
static inline bool user_backed_iter(const struct iov_iter* i) { return iter_is_ubuf(i) || iter_is_iovec(i); }
static inline size_t iov_iter_count(const struct iov_iter* i) { return i->count; }
static inline unsigned char iov_iter_rw(const struct iov_iter* i) { return i->data_source ? WRITE : READ; }
static inline const struct iovec* iter_iov(const struct iov_iter* i) {
  return i->iter_type == ITER_UBUF ? &i->__ubuf_iovec : i->__iov;
}

void iov_iter_init(struct iov_iter* i, unsigned int direction, const struct iovec* iov, unsigned long nr_segs,
                   size_t count);
void iov_iter_kvec(struct iov_iter* i, unsigned int direction, const struct kvec* kvec, unsigned long nr_segs,
                   size_t count);
void iov_iter_bvec(struct iov_iter* i, unsigned int direction, const struct bio_vec* bvec, unsigned long nr_segs,
                   size_t count);
void iov_iter_ubuf(struct iov_iter* i, unsigned int direction, void __user* buf, size_t count);
void iov_iter_discard(struct iov_iter* i, unsigned int direction, size_t count);
// The pipe record of len bytes at the head of fd; mem: room for len bytes, or null (then a
// consumer that needs the bytes in memory gets none).
void iov_pipe_init(struct iov_pipe* p, int fd, size_t len, char* mem);
// A source iterator over count bytes of p from its start.
void iov_iter_pipe(struct iov_iter* i, struct iov_pipe* p, size_t count);
// Takes what is still held out of the pipe (the owner's pipe is empty afterwards).
void iov_pipe_finish(struct iov_pipe* p);
// A one-buffer user iterator; -EFAULT for a range that is not user memory.
int import_ubuf(int type, void __user* buf, size_t len, struct iov_iter* i);

void iov_iter_advance(struct iov_iter* i, size_t bytes);
void iov_iter_revert(struct iov_iter* i, size_t bytes);
static inline void iov_iter_truncate(struct iov_iter* i, u64 count) {
  if (i->count > count) i->count = (size_t)count;
}
static inline void iov_iter_reexpand(struct iov_iter* i, size_t count) { i->count = count; }

// *new_i becomes a copy of old with its own copy of the segment list, which it returns (to be
// freed with kfree; none for a single user buffer, whose iterator holds its one segment).
const void* dup_iter(struct iov_iter* new_i, struct iov_iter* old, gfp_t flags);

// Copy into (to) or out of (from) the iterator and advance it; return the bytes copied.
size_t copy_to_iter(const void* addr, size_t bytes, struct iov_iter* i);
size_t copy_from_iter(void* addr, size_t bytes, struct iov_iter* i);
bool copy_from_iter_full(void* addr, size_t bytes, struct iov_iter* i);
size_t iov_iter_zero(size_t bytes, struct iov_iter* i);

// Address and length of the current segment (ITER_UBUF, ITER_IOVEC and ITER_KVEC).
void* iter_iov_addr(const struct iov_iter* i);
size_t iter_iov_len(const struct iov_iter* i);

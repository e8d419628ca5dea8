// One ring entry's io_uring (fuse_ring_kernel.h) over the raw system calls.
#include "host/lib/fuse_ring_kernel.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace fuse_ring_kernel {

namespace {

int sys_io_uring_setup(unsigned entries, struct io_uring_params* p) {
  return (int)syscall(__NR_io_uring_setup, entries, p);
}
int sys_io_uring_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return (int)syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, nullptr, 0);
}

}  // namespace

int uring::setup() {
  struct io_uring_params p = {};
  // Completions are run by this thread, without an interrupt to it. Not deferred to its waits
  // (DEFER_TASKRUN): the kernel's hand-over of a request to an entry whose thread has gone (a
  // killed qeltd) would then wait for that thread for good, and with it whatever waits for the
  // request, an abort of the connection notwithstanding.
  // The ring's flags tell a spinning waiter when a completion waits for it (TASKRUN_FLAG).
  p.flags = IORING_SETUP_SQE128 | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
  fd = sys_io_uring_setup(4, &p);
  if (fd < 0) return -errno;
  sq_map_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  cq_map_len = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
  const bool single = p.features & IORING_FEAT_SINGLE_MMAP;
  if (single) sq_map_len = cq_map_len = std::max(sq_map_len, cq_map_len);
  sq_map = mmap(nullptr, sq_map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
  if (sq_map == MAP_FAILED) return -errno;
  if (single) {
    cq_map = sq_map;
  } else {
    cq_map = mmap(nullptr, cq_map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
    if (cq_map == MAP_FAILED) return -errno;
  }
  sqes_len = p.sq_entries * 128;
  sqes = (char*)mmap(nullptr, sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return -errno;
  char* sq = (char*)sq_map;
  char* cq = (char*)cq_map;
  sq_head = (unsigned*)(sq + p.sq_off.head);
  sq_tail = (unsigned*)(sq + p.sq_off.tail);
  sq_mask = (unsigned*)(sq + p.sq_off.ring_mask);
  sq_array = (unsigned*)(sq + p.sq_off.array);
  sq_flags = (unsigned*)(sq + p.sq_off.flags);
  cq_head = (unsigned*)(cq + p.cq_off.head);
  cq_tail = (unsigned*)(cq + p.cq_off.tail);
  cq_mask = (unsigned*)(cq + p.cq_off.ring_mask);
  cqes = (struct io_uring_cqe*)(cq + p.cq_off.cqes);
  tail = *sq_tail;
  return 0;
}

uring::~uring() {
  if (sqes != MAP_FAILED) munmap(sqes, sqes_len);
  if (cq_map != MAP_FAILED && cq_map != sq_map) munmap(cq_map, cq_map_len);
  if (sq_map != MAP_FAILED) munmap(sq_map, sq_map_len);
  if (fd >= 0) close(fd);
}

// The next SQE, cleared; queued by the next enter.
struct io_uring_sqe* uring::next_sqe() {
  const unsigned idx = tail & *sq_mask;
  char* s = sqes + (size_t)idx * 128;
  memset(s, 0, 128);
  sq_array[idx] = idx;
  tail++;
  __atomic_store_n(sq_tail, tail, __ATOMIC_RELEASE);
  return (struct io_uring_sqe*)s;
}

// Submits what is queued and waits for at least want completions (0: none); 0 or -errno.
int uring::enter(unsigned want) {
  for (;;) {
    const unsigned pending = tail - __atomic_load_n(sq_head, __ATOMIC_ACQUIRE);
    if (want && ready()) want = 0;
    if (!pending && !want) {
      // Deferred completions run only inside an enter that asks for events.
      if (sys_io_uring_enter(fd, 0, 0, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) return -errno;
      return 0;
    }
    int r = sys_io_uring_enter(fd, pending, want, IORING_ENTER_GETEVENTS);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EBUSY) continue;
      return -errno;
    }
    if (!want || ready()) return 0;
  }
}

// The oldest completion, taken off the ring.
struct io_uring_cqe uring::take() {
  const unsigned head = *cq_head;
  struct io_uring_cqe c = cqes[head & *cq_mask];
  __atomic_store_n(cq_head, head + 1, __ATOMIC_RELEASE);
  return c;
}

}  // namespace fuse_ring_kernel

// The kernel's side of FUSE over io_uring, as the bridge's ring queues (fuse_ring.cpp) speak it:
// the interface's structures as the kernel's documentation gives them, FUSE's wire headers, and
// one ring entry's io_uring over the raw system calls (the installed headers lack the first, and
// no io_uring library is needed for the few calls an entry makes).
#pragma once

#include <linux/io_uring.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace fuse_ring_kernel {

// The kernel's interface (protocol 7.42). An entry registers two buffers: its header area
// (fuse_uring_req_header) and its payload. A request arrives with the fuse_in_header in in_out,
// the opcode's own argument struct in op_in and the rest of its arguments in the payload; the
// reply goes back with the fuse_out_header in in_out and all of its arguments in the payload, its
// length in ring_ent_in_out.payload_sz.
constexpr size_t URING_IN_OUT_HEADER_SZ = 128;
constexpr size_t URING_OP_IN_OUT_SZ = 128;

struct fuse_uring_ent_in_out {
  uint64_t flags;
  uint64_t commit_id;  // the entry's request, named again in the commit of its reply
  uint32_t payload_sz;
  uint32_t padding;
  uint64_t reserved;
};

struct fuse_uring_req_header {
  char in_out[URING_IN_OUT_HEADER_SZ];
  char op_in[URING_OP_IN_OUT_SZ];
  struct fuse_uring_ent_in_out ring_ent_in_out;
};

// The command area of a 128-byte SQE (80 bytes from its byte 48).
struct fuse_uring_cmd_req {
  uint64_t flags;
  uint64_t commit_id;
  uint16_t qid;
  uint8_t padding[6];
};

enum fuse_uring_cmd : uint32_t {
  FUSE_IO_URING_CMD_INVALID = 0,
  FUSE_IO_URING_CMD_REGISTER = 1,
  FUSE_IO_URING_CMD_COMMIT_AND_FETCH = 2,
};

static_assert(sizeof(fuse_uring_ent_in_out) == 32);
static_assert(sizeof(fuse_uring_req_header) == 288);
static_assert(offsetof(fuse_uring_cmd_req, qid) == 16 && sizeof(fuse_uring_cmd_req) <= 80);

// FUSE_OVER_IO_URING, bit 41 of the INIT flags: bit 9 of flags2, read with FUSE_INIT_EXT.
constexpr uint32_t INIT_FLAG_EXT = 1u << 30;
constexpr uint32_t INIT_FLAG2_OVER_IO_URING = 1u << 9;

// The wire headers (fuse_in_header 40 bytes, fuse_out_header 16).
struct in_header {
  uint32_t len, opcode;
  uint64_t unique, nodeid;
  uint32_t uid, gid, pid;
  uint16_t total_extlen, padding;
};
struct out_header {
  uint32_t len;
  int32_t error;
  uint64_t unique;
};
static_assert(sizeof(in_header) == 40 && sizeof(out_header) == 16);

// One entry's io_uring: a few 128-byte SQEs (the fuse command and the stop poll), made and used
// by the entry's thread alone.
struct uring {
  int fd = -1;
  void* sq_map = MAP_FAILED;
  size_t sq_map_len = 0;
  void* cq_map = MAP_FAILED;
  size_t cq_map_len = 0;
  char* sqes = (char*)MAP_FAILED;
  size_t sqes_len = 0;
  unsigned *sq_head = nullptr, *sq_tail = nullptr, *sq_mask = nullptr, *sq_array = nullptr, *sq_flags = nullptr;
  unsigned *cq_head = nullptr, *cq_tail = nullptr, *cq_mask = nullptr;
  struct io_uring_cqe* cqes = nullptr;
  unsigned tail = 0;  // our SQ tail

  // Made for 128-byte SQEs, mapped; 0 or -errno.
  int setup();
  ~uring();
  // The next SQE, cleared; queued by the next enter.
  struct io_uring_sqe* next_sqe();
  // Submits what is queued and waits for at least want completions (0: none); 0 or -errno.
  int enter(unsigned want);
  // The oldest completion, taken off the ring.
  struct io_uring_cqe take();

  bool ready() const { return *cq_head != __atomic_load_n(cq_tail, __ATOMIC_ACQUIRE); }
  // A completion waits for this thread to enter the kernel.
  bool work_due() const { return __atomic_load_n(sq_flags, __ATOMIC_ACQUIRE) & IORING_SQ_TASKRUN; }
};

}  // namespace fuse_ring_kernel

// FUSE requests over io_uring: a mount's per-CPU ring queues, where the host kernel offers them.
// Each entry of a queue is a thread of its own with an io_uring of its own: the kernel hands it a
// request in the entry's buffers, the thread runs it through the session as a request read from
// /dev/fuse would run, and the reply (the session's writev, redirected here) and the fetch of the
// next request go as one submission, answered on the CPU that asked. Notifications, interrupts
// and forgets still go through /dev/fuse, on the session's classic workers.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct fuse_session;
struct fuse_ring;

// Before a mount's session starts (its INIT is sent): under the default channel setting, a qeltd
// running as root switches the fuse module's enable_uring on when it is off, and logs it.
// QELT_FUSE_CHANNEL in the environment: "ring" (the default) as said, "auto" the ring queues only
// when the kernel offers them as it stands, "device" /dev/fuse alone.
void fuse_ring_before_mount();
// Whether the kernel's INIT request offers the ring (its flags and flags2).
bool fuse_ring_offered(uint32_t init_flags, uint32_t init_flags2);
// At the INIT reply, before it is written: the mount's queues made (a thread, an io_uring and
// buffers of payload bytes for each entry), or nullptr with the reason logged; the reply then
// asks for the ring. offered: the INIT request's offer.
struct fuse_ring* fuse_ring_prepare(struct fuse_session* se, int dev_fd, const std::string& mountpoint, bool offered,
                                    size_t payload);
// The INIT reply asked for the ring and reached the kernel: the entries register, one of each
// queue first. False (the ring stopped, logged) when the kernel refused them: requests then come
// through /dev/fuse.
bool fuse_ring_start(struct fuse_ring* r);
// The session is over: every entry's thread ends (those in a handler once it has replied).
void fuse_ring_stop(struct fuse_ring* r);
void fuse_ring_destroy(struct fuse_ring* r);
// True while the ring serves the mount's requests.
bool fuse_ring_serving(const struct fuse_ring* r);
// The bytes of the buffers its entries registered with the kernel (the queues grow on demand).
size_t fuse_ring_buffers(const struct fuse_ring* r);

// In the session's writev: on a ring entry's thread, the reply to that entry's request goes into
// its buffers (committed after the handler returns). True then, with what writev would return.
bool fuse_ring_reply(const struct iovec* iov, int count, ssize_t* ret);
// On a ring entry's thread before its reply: the entry's payload buffer when it holds size bytes,
// so that a reply's data is made where the kernel takes it from; else null.
char* fuse_ring_reply_buffer(size_t size);

// The kernel sends a request only after the replies it already took: a request that one channel's
// thread reads follows what the other channel's threads did before their replies. The sanitizer
// of threads cannot see that order, so under it each reply sent and each request taken passes
// through one atomic (a no-op otherwise).
void fuse_channel_handoff();

// Requests served by ring queues since qeltd started: in all, and by opcode added into out
// (QELT_VFS_OPCODES slots, the last for opcodes beyond).
uint64_t fuse_ring_served();
void fuse_ring_add_requests(uint64_t* out);

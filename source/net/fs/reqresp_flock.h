// Cluster-wide lock requests to the metadata server that owns a file: whole-file (flock),
// byte-range (POSIX) and append locks. A request that the server answers "would block" (16)
// waits for the server's grant under an ack id of its own and is sent again with that id until
// it is granted, refused otherwise, or interrupted. Each returns a status code: 0 success, 2
// interrupted, 3 the server did not answer (worth retrying), anything else final.
#pragma once

#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/storage/entry_info.h"

struct app;
struct msg;

// A lock answered "would block" waits this long for its grant before sending again.
#define QELT_FLOCK_GRANT_WAIT_MS 2000

// ei_lock: the inode's entry-info lock held for reading by the caller, or none; it is dropped
// while the request waits for a grant.
int qelt_ops_reqresp_flock_entry_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                    const char* fh_id, u64 owner, u32 pid, u32 lock_flags, bool interruptible);
int qelt_ops_reqresp_flock_range_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                    const char* fh_id, u32 pid, u32 lock_flags, u64 start, u64 end, bool interruptible);
int qelt_ops_reqresp_flock_append_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                     const char* fh_id, u64 owner, u32 pid, u32 lock_flags, bool interruptible);

// One exchange of req with the owner (a node, or a metadata mirror group with owner_is_group)
// and its wait for a grant of ack_id.
int __qelt_ops_reqresp_flock_generic_ex(struct msg* req, u32 reply_op, u32 owner_id, bool owner_is_group,
                                        struct app* app, const char* fh_id, u32 lock_flags, const char* ack_id,
                                        bool interruptible, struct rw_semaphore* ei_lock);

// Byte-wise order of two ack id texts.
int compare_ack_wait_map_elems(u64 a, u64 b);

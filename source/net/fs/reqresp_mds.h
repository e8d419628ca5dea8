// Cluster-wide lock requests to the metadata server that owns an entry: the whole-file,
// byte-range and append locks with their wait for a grant and resend; and the one exchange with
// an entry's owner that every metadata request goes through. Each returns a status code: 0 success, 2 interrupted, 3
// the server did not answer (worth retrying), anything else final.
#pragma once

#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"
#include "source/net/fs/remote_io_info.h"

struct app;
struct msg;
struct msglib_args;

// Lock flags of the requests.
#define QELT_FLOCK_NONBLOCK 8
#define QELT_FLOCK_RELEASE 16
// A lock answered "would block" waits this long for its grant before sending again.
#define QELT_FLOCK_GRANT_WAIT_MS 2000

int qelt_ops_reqresp_flock_entry_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                    const char* fh_id, u64 owner, u64 lock_id, u32 lock_flags, bool interruptible);
int qelt_ops_reqresp_flock_range_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                    const char* fh_id, u32 owner, u32 lock_flags, u64 start, u64 end,
                                    bool interruptible);
int qelt_ops_reqresp_flock_append_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                     const char* fh_id, u32 lock_flags, bool interruptible);

// One exchange with the owner of the entry (node or metadata mirror group); on 0 the reply is
// in args, given back with msglib_free_resp. interruptible: the retrying, state-waiting form.
int qelt_ops_reqresp_to_owner(struct app* app, const struct entry_info* ei, struct msg* req, u32 expected_op,
                              bool interruptible, struct msglib_args* args);
// The same with msglib_args.mode bits (MSGLIB_MODE_NO_SEQ: no mirror-group sequence number).
int qelt_ops_reqresp_to_owner_mode(struct app* app, const struct entry_info* ei, struct msg* req, u32 expected_op,
                                   bool interruptible, u32 mode, struct msglib_args* args);

// A deep copy of an entry info (the three texts duplicated), and its release.
void qelt_entry_info_copy(struct entry_info* dst, const struct entry_info* src);
void qelt_entry_info_copy_free(struct entry_info* ei);

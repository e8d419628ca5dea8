// The one exchange with an entry's owner that every metadata request goes through. It returns a
// status code: 0 success, 2 interrupted, 3 the server did not answer (worth retrying), anything
// else final.
#pragma once

#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"
#include "source/net/fs/remote_io_info.h"

struct app;
struct msg;
struct msglib_args;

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

// The client's project-quota exchanges with the management server: fetch every quota record,
// set or remove one directory's quota, and carry a directory rename over to its quota. Also the
// two small helpers that every exchange with the master management server shares.
#pragma once

#include "kernel/types.h"
#include "source/common/net/msg/nodes/projquota_msgs.h"

struct app;
struct node;
struct msg;

// Status of a request that finds no master management server.
#define QUOTA_STATUS_MGR_NOT_MASTER 35
// The exchange's state preset of these requests: connect failures already logged, retry notice.
#define QUOTA_REQ_STATE 0x28

// A counted reference of the master management server, or none after a warning.
struct node* quota_ref_mgr_master(struct app* app);

// How a request to the master reports its failures; either slot may be none.
struct quota_req_log {
  void (*comm_failed)(int status, const struct node* master) = nullptr;
  void (*refused)(int value, const struct entry_id_u32* eid, const struct node* master) = nullptr;
};
// The log of both path renames.
extern const struct quota_req_log quota_rename_path_log;

// Sends req to the master management server (one retry) and reads its integer reply: 35 without
// a master, the exchange's status, or the reply's value; eid is only passed on to the log.
int quota_master_request(struct app* app, struct msg* req, u32 expected_op, u8 state, const struct entry_id_u32* eid,
                         const struct quota_req_log* log);

// Fetches every record from the management node `mgr` (a counted reference the caller keeps).
// True on failure (the outputs untouched), false on success: the caller then owns the vmalloc'ed
// array of *count records and their paths (free with projquota_data_array_free); count 0 comes
// with no array.
bool projquota_msg_get_quota_datas(struct app* app, struct node* mgr, u32* count, struct projquota_data** datas,
                                   bool* inode_valid, bool* space_valid);
void projquota_data_array_free(struct projquota_data* datas, u32 count);

// Remove and set return a status code: 0, 35 without a master, the exchange's status or the
// reply's value. The remove takes the first two entry-id numbers packed, the first in the low half.
int projquota_msg_rm_projquota_info(struct app* app, u64 eid_first_last, u32 eid_middle);
int projquota_msg_set_projquota_info(struct app* app, const struct entry_id_u32* eid, const char* path);

// Tells the master that a directory carrying a project quota was renamed; the reply's value.
int rename_projquota_path(struct app* app, u32 value, const char* old_path, const char* new_path);

// Project-quota exchanges with the management server. The list fetch returns true on failure, as
// the quota service expects; the others return the status for the caller to log or ignore.
#include "source/module/projquota_exchange.h"

#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Exchanges project-quota requests with a management server. Remove, set and rename build their
// message on the stack and hand it to quota_master_request, which takes a counted reference to the
// master, sends through quota_reqresp_int, reports failures through the given log table and drops
// the reference. The list fetch works on a node reference its caller holds, parses the reply into
// a temporary list and flattens that into one array the caller must free. The integer requests
// return 0 on success, whereas the fetch returns true on failure.
struct node* quota_ref_mgr_master(struct app* app) {
  struct node* master = node_host_lib_ref_mgr_master(app->conn.mgr_nodes);
  if (!master) qelt_warn("failed to ref master mgr node");
  return master;
}

// *value is written only when the return is 0, so the status must be tested first. The reference
// on node stays with the caller.
static int quota_reqresp_int(struct app* app, struct node* node, struct msg* req, u32 expected_op, u8 state,
                             u32* value) {
  struct msglib_args args = {};
  args.node_ref = node;
  args.req = req;
  args.expected_op = expected_op;
  args.max_retries = 1;
  args.mode = 0;
  args.state = state;
  int st = msglib_reqresp_with_args(&app->conn, &args);
  if (st != 0) return st;
  *value = container_of(args.resp, struct net_msg_int, base)->value;
  // The value lives inside the reply, so it is copied out before the reply is released.
  msglib_free_resp(&app->conn, &args);
  return 0;
}

// The paths are separate kfree allocations while the array itself is vmalloc'ed. A null array is
// accepted whatever count says.
void projquota_data_array_free(struct projquota_data* datas, u32 count) {
  if (!datas) return;
  for (u32 i = 0; i < count; i++) kfree(datas[i].path);
  vfree(datas);
}

// Flattens the parsed list into one array that outlives it. The loop is bounded by the list and
// not by count, so count must equal the list's length. The two valid flags only feed the trace.
static struct projquota_data* __projquota_copy_list(const struct plist* recs, u32 count, bool inode_valid,
                                                    bool space_valid) {
  struct projquota_data* datas = static_cast<struct projquota_data*>(vmalloc(sizeof(*datas) * count));
  if (!datas) return nullptr;
  u32 i = 0;
  plist_for_each(node, recs) {
    struct projquota_data* d = &datas[i++];
    *d = *static_cast<const struct projquota_data*>(node->data);
    // Until here d->path is the list's own string, which dies with the list. A failed duplicate
    // leaves a null path and the copy goes on, so readers of the array must accept null paths.
    d->path = str_lib_dir_path_dup(d->path, false);
    if (!d->path) qelt_notice_once("err pointer ");
    qelt_trace(
        "eid: %X%04X%08X inode(%llu/%llu) inode_valid: %s space(%llu/%llu) space_valid: %s path: %s project_id: "
        "%llu parent_project_id: %llu",
        d->eid.first, d->eid.middle, d->eid.last, d->inodes_used, d->inode_limit, inode_valid ? "yes" : "no",
        d->bytes_used, d->byte_limit, space_valid ? "yes" : "no", d->path ? d->path : "", d->project_id,
        d->parent_project_id);
  }
  return datas;
}

// A failed exchange returns before any output is written. A failed array allocation comes later,
// when both valid flags are already set, and gives count 0 with a null array.
bool projquota_msg_get_quota_datas(struct app* app, struct node* mgr, u32* count, struct projquota_data** datas,
                                   bool* inode_valid, bool* space_valid) {
  struct get_projquota_info_msg req;
  get_projquota_info_msg_init(&req, app->conn.cfg->mnt_src_path);
  struct msglib_args args = {};
  args.node_ref = mgr;
  args.req = &req.base;
  args.expected_op = QELT_OP_GET_PROJQUOTA_RESP;
  args.max_retries = 1;
  args.mode = 0;
  args.state = QUOTA_REQ_STATE;
  int st = msglib_reqresp_with_args(&app->conn, &args);
  if (st != 0) {
    char shown_id[STR_LIB_ESCAPE_LEN];
    qelt_warn("failed to comm %s from node %s", qelt_err_to_err_str(st),
              str_lib_escape(mgr->str_id, shown_id, sizeof(shown_id)));
    return true;
  }
  struct get_projquota_info_resp* resp = container_of(args.resp, struct get_projquota_info_resp, base);
  *inode_valid = get_projquota_info_resp_get_inode_data_valid(resp);
  *space_valid = get_projquota_info_resp_get_space_data_valid(resp);
  struct plist recs;
  plist_init(&recs);
  // Records read before a bad one are still used.
  get_projquota_info_resp_parse_quota_data_list(resp, &recs);
  qelt_trace("op_code: %s msglen: %d elem_count: %d", qelt_op_code_to_str(resp->base.op_code),
             (int)msg_get_len(&resp->base), (int)recs.count);

  bool failed = false;
  u32 n = 0;
  struct projquota_data* out = nullptr;
  // An empty list is a success with count 0 and no array; only a failed allocation for a non-empty
  // list counts as a failure.
  if (recs.count > 0) {
    out = __projquota_copy_list(&recs, (u32)recs.count, *inode_valid, *space_valid);
    if (out) {
      n = (u32)recs.count;
    } else {
      qelt_warn("failed to alloc memory");
      failed = true;
    }
  }
  // The array has its own path copies by now, so the list can go on both the success and the
  // failure path.
  destroy_projquota_data_list_elems(&recs);
  *count = n;
  *datas = out;
  msglib_free_resp(&app->conn, &args);
  return failed;
}

// The two failure lines of each request, each at its own call site.
static void __projquota_rm_comm_failed(int st, const struct node* master) {
  char shown_id[STR_LIB_ESCAPE_LEN];
  qelt_warn("failed to comm %s from node %s", qelt_err_to_err_str(st),
            str_lib_escape(master->str_id, shown_id, sizeof(shown_id)));
}
static void __projquota_rm_refused(int st, const struct entry_id_u32* eid, const struct node* master) {
  char shown_id[STR_LIB_ESCAPE_LEN];
  qelt_warn("eid: %X%04X%08X failed to rm projquota from node %s, errmsg:%s", eid->first, eid->middle, eid->last,
            str_lib_escape(master->str_id, shown_id, sizeof(shown_id)), qelt_err_to_err_str(st));
}
static void __projquota_set_comm_failed(int st, const struct node* master) {
  char shown_id[STR_LIB_ESCAPE_LEN];
  qelt_err("failed to comm %s from node %s", qelt_err_to_err_str(st),
           str_lib_escape(master->str_id, shown_id, sizeof(shown_id)));
}
static void __projquota_set_refused(int st, const struct entry_id_u32* eid, const struct node* master) {
  char shown_id[STR_LIB_ESCAPE_LEN];
  qelt_err("eid: %X%04X%08X failed to set projquota from node %s, errmsg:%s", eid->first, eid->middle, eid->last,
           str_lib_escape(master->str_id, shown_id, sizeof(shown_id)), qelt_err_to_err_str(st));
}
// The master goes unnamed in this line, but the parameter has to stay to match the comm_failed
// slot.
static void __rename_path_comm_failed(int st, const struct node* /*master*/) {
  qelt_err("failed to comm with mgr, err: %s", qelt_err_to_err_str(st));
}

// A removal reports its failures as warnings; the set log below reports the same two cases as
// errors.
static const struct quota_req_log __projquota_rm_log = {
    .comm_failed = __projquota_rm_comm_failed,
    .refused = __projquota_rm_refused,
};
static const struct quota_req_log __projquota_set_log = {
    .comm_failed = __projquota_set_comm_failed,
    .refused = __projquota_set_refused,
};
// The refused slot keeps its null default, so a non-zero reply to a rename is returned without a
// log line here.
const struct quota_req_log quota_rename_path_log = {.comm_failed = __rename_path_comm_failed};

// Folds three sources into one status, so a reply value of 35 looks the same to the caller as
// having no master. log itself must not be null, only its slots may be.
int quota_master_request(struct app* app, struct msg* req, u32 expected_op, u8 state, const struct entry_id_u32* eid,
                         const struct quota_req_log* log) {
  struct node* master = quota_ref_mgr_master(app);
  if (!master) return QUOTA_STATUS_MGR_NOT_MASTER;
  u32 value = 0;
  int st = quota_reqresp_int(app, master, req, expected_op, state, &value);
  if (st != 0) {
    if (log->comm_failed) log->comm_failed(st, master);
  } else {
    // The exchange worked, so the server's answer becomes the status: 0 is success, while a reply
    // of 5 is passed to refused and returned as 5.
    st = (int)value;
    if (st != 0 && log->refused) log->refused(st, eid, master);
  }
  // Dropped last because the log callbacks read the master's id.
  node_put(master);
  return st;
}

// The low half of eid_first_last fills the first member and the high half the second:
// 0x0000000200000001 gives 1 and 2. eid_middle fills the third.
int projquota_msg_rm_projquota_info(struct app* app, u64 eid_first_last, u32 eid_middle) {
  struct entry_id_u32 eid = {(u32)eid_first_last, (u32)(eid_first_last >> 32), eid_middle};
  struct rm_projquota_info_msg req;
  rm_projquota_info_msg_init(&req, &eid);
  return quota_master_request(app, &req.base, QELT_OP_RM_PROJQUOTA_RESP, QUOTA_REQ_STATE, &eid, &__projquota_rm_log);
}

int projquota_msg_set_projquota_info(struct app* app, const struct entry_id_u32* eid, const char* path) {
  struct set_projquota_info_msg req;
  set_projquota_info_msg_init(&req, eid, path);
  return quota_master_request(app, &req.base, QELT_OP_SET_PROJQUOTA_RESP, QUOTA_REQ_STATE, eid, &__projquota_set_log);
}

// The null eid is allowed only because the rename log has no refused callback that would
// dereference it. Unlike set and remove, this passes state 0.
int rename_projquota_path(struct app* app, u32 value, const char* old_path, const char* new_path) {
  struct rename_path_msg req;
  rename_projquota_msg_init(&req, value, old_path, new_path);
  return quota_master_request(app, &req.base, QELT_OP_RENAME_PROJQUOTA_RESP, 0, nullptr, &quota_rename_path_log);
}

// QoS exchanges with the management server. The two list exchanges return true on failure, as
// the QoS service expects; the others return the status for the caller to log or ignore.
#include "source/module/qos_exchange.h"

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
#include "source/module/projquota_exchange.h"
#include "source/os/log.h"

// Runs the client's QoS exchanges with the management server and turns the list replies into
// arrays the caller owns. Both list exchanges take the same path: build the request, send it
// through __qos_list_reqresp, parse the reply into a temporary plist, and let __qos_hand_over copy
// the records out and release the rest. Remove, set and rename instead build a message and pass it
// to quota_master_request with a table of log callbacks. Each array record owns its kmalloc'ed
// path or holds null, so an array must be released here with its exact count.
void qos_data_array_free(struct qos_data* datas, u32 count) {
  if (!datas) return;
  for (u32 i = 0; i < count; i++) kfree(datas[i].path);
  vfree(datas);
}

// Resets args before filling them, so nothing from the caller's stack reaches msglib. On status 0
// the reply is in args->resp and belongs to the caller until msglib_free_resp.
static int __qos_list_reqresp(struct app* app, struct node* mgr, struct msg* req, u32 expected_op,
                              struct msglib_args* args) {
  *args = msglib_args{};
  args->node_ref = mgr;
  args->req = req;
  args->expected_op = expected_op;
  args->max_retries = 1;
  args->mode = 0;
  args->state = QUOTA_REQ_STATE;
  return msglib_reqresp_with_args(&app->conn, args);
}

// Copies the parsed records in list order; with_path replaces each path by its normalised copy.
static struct qos_data* __qos_copy_list(const struct plist* recs, bool with_path) {
  // The count must be above zero here; __qos_hand_over checks that first, which lets a null return
  // mean nothing but a failed allocation.
  struct qos_data* datas = static_cast<struct qos_data*>(vmalloc(sizeof(*datas) * recs->count));
  if (!datas) return nullptr;
  u32 i = 0;
  plist_for_each(node, recs) {
    struct qos_data* d = &datas[i++];
    *d = *static_cast<const struct qos_data*>(node->data);
    // The struct copy above is shallow, so d->path still points at the list element's string. Both
    // branches overwrite it, by a duplicate or by null, because the elements are destroyed before
    // the array reaches the caller.
    if (with_path) {
      d->path = str_lib_dir_path_dup(d->path, false);
      if (!d->path) qelt_notice_once("err pointer ");
      qelt_trace("eid: %X%04X%08X qos bps %lld/%lld iops %lld/%lld bps %lld iops %lld qps %lld path %s", d->eid.first,
                 d->eid.middle, d->eid.last, d->read_bps, d->write_bps, d->read_iops, d->write_iops, d->total_bps,
                 d->total_iops, d->qps, d->path ? d->path : "");
    } else {
      d->path = nullptr;
      qelt_trace("eid: %X%04X%08X qos bps %llu/%llu/%llu(R/W/T) iops %llu/%llu/%llu(R/W/T) qps %llu", d->eid.first,
                 d->eid.middle, d->eid.last, (u64)d->read_bps, (u64)d->write_bps, (u64)d->total_bps, (u64)d->read_iops,
                 (u64)d->write_iops, (u64)d->total_iops, (u64)d->qps);
    }
  }
  return datas;
}

// The common tail of both list exchanges: outputs written, temporary list and reply freed.
static bool __qos_hand_over(struct app* app, struct msglib_args* args, struct plist* recs, bool with_path, u32* count,
                            struct qos_data** datas) {
  qelt_trace("op_code: %s msglen: %d elem_count: %d", qelt_op_code_to_str(args->resp->op_code),
             (int)msg_get_len(args->resp), (int)recs->count);
  bool failed = false;
  u32 n = 0;
  struct qos_data* out = nullptr;
  // An empty list is a success with count 0 and a null array. A failed copy also leaves 0 and null
  // in the outputs, but returns true.
  if (recs->count > 0) {
    out = __qos_copy_list(recs, with_path);
    if (out) {
      n = (u32)recs->count;
    } else {
      qelt_warn("failed to alloc memory");
      failed = true;
    }
  }
  // The flag also selects the destructor, so it must match the parser that filled the list: true
  // for the data list, false for the client info list.
  if (with_path)
    destroy_qos_data_list_elems(recs);
  else
    destroy_qos_client_info_list_elems(recs);
  *count = n;
  *datas = out;
  // The reply goes last, since the trace at the top still reads args->resp.
  msglib_free_resp(&app->conn, args);
  return failed;
}

bool qos_msg_get_qos_datas(struct app* app, struct node* mgr, u32* count, struct qos_data** datas) {
  struct get_qos_info_msg req;
  get_qos_info_msg_init(&req, app->conn.cfg->mnt_src_path);
  struct msglib_args args;
  int st = __qos_list_reqresp(app, mgr, &req.base, QELT_OP_GET_QOS_RESP, &args);
  // A failed exchange returns before count and datas are written, so the caller's values stay as
  // they were.
  if (st != 0) {
    char shown_id[STR_LIB_ESCAPE_LEN];
    qelt_warn("failed to comm %s from node: %s", qelt_err_to_err_str(st),
              str_lib_escape(mgr->str_id, shown_id, sizeof(shown_id)));
    return true;
  }
  struct plist recs;
  plist_init(&recs);
  // Records read before a bad one are still used.
  get_qos_info_resp_parseqos_data_list(container_of(args.resp, struct get_qos_info_resp, base), &recs);
  return __qos_hand_over(app, &args, &recs, true, count, datas);
}

bool qos_msg_exchange_and_get_client_cfg(struct app* app, struct node* mgr, u32 nr_usage,
                                         const struct qos_usage_record* usage, u32* count, struct qos_data** datas) {
  // Without a local node the report goes out under id 0.
  struct node* local = app->conn.local_node;
  struct get_qos_client_info_msg req;
  get_qos_client_info_msg_init(&req, local ? local->num_id : 0, nr_usage, usage);
  struct msglib_args args;
  int st = __qos_list_reqresp(app, mgr, &req.base, QELT_OP_GET_QOS_CLIENT_INFO_RESP, &args);
  if (st != 0) {
    char shown_id[STR_LIB_ESCAPE_LEN];
    qelt_warn("failed to comm %s from node %s", qelt_err_to_err_str(st),
              str_lib_escape(mgr->str_id, shown_id, sizeof(shown_id)));
    return true;
  }
  struct plist recs;
  plist_init(&recs);
  get_qos_client_info_resp_parseqos_data_list(container_of(args.resp, struct get_qos_client_info_resp, base), &recs);
  return __qos_hand_over(app, &args, &recs, false, count, datas);
}

static void __qos_comm_failed(int st, const struct node* /*master*/) {
  qelt_warn("failed to comm with mgr, err: %s", qelt_err_to_err_str(st));
}
static void __qos_refused(int st, const struct entry_id_u32* eid, const struct node* /*master*/) {
  qelt_warn("eid: %X%04X%08X failed to rm qos, err: %s", eid->first, eid->middle, eid->last, qelt_err_to_err_str(st));
}
// Shared by the remove and set requests; the rename passes quota_rename_path_log instead.
static const struct quota_req_log __qos_req_log = {.comm_failed = __qos_comm_failed, .refused = __qos_refused};

int qos_msg_rm_qos_info(struct app* app, const struct entry_id_u32* eid, const char* path) {
  struct rm_qos_info_msg req;
  rm_qos_info_msg_init(&req, eid, path);
  return quota_master_request(app, &req.base, QELT_OP_RM_QOS_RESP, QUOTA_REQ_STATE, eid, &__qos_req_log);
}

// The set request is answered like the remove and logs the same lines.
int qos_msg_set_qos_update_path(struct app* app, const struct entry_id_u32* eid, const char* path) {
  struct set_qos_info_msg req;
  set_qos_info_msg_init(&req, eid, path);
  return quota_master_request(app, &req.base, QELT_OP_SET_QOS_RESP, QUOTA_REQ_STATE, eid, &__qos_req_log);
}

// Unlike remove and set, the rename passes 0 in place of QUOTA_REQ_STATE and a null eid, as it
// identifies the directory by value and the two paths.
int rename_qos_path(struct app* app, u32 value, const char* old_path, const char* new_path) {
  struct rename_path_msg req;
  rename_qos_msg_init(&req, value, old_path, new_path);
  return quota_master_request(app, &req.base, QELT_OP_RENAME_QOS_RESP, 0, nullptr, &quota_rename_path_log);
}

// Fsync on every stripe target, and the capacity requests of the statfs refresh.
#include "source/net/fs/reqresp_fsync.h"

#include "kernel/cred.h"
#include "kernel/list.h"
#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/common/lib/vector/list_vec.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/net/fs/opt_lib.h"
#include "source/net/fs/remote_io_info.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Queues one request per target on f.reqs, hands the whole batch to qelt_ops_opt_lib_fsync_comm,
// then gathers the results. The return value is the first failure in list order, or 0 if there is
// none. A missing pattern, or one with no target list, gives a count of 0, so nothing is sent and
// the result is 0.
int qelt_ops_reqresp_fsyncfile(struct remote_io_info* rio, bool first, bool second, bool third) {
  struct pattern_stripe* p = rio->pattern;
  const struct uint16_vec* ids = p && p->ops->get_stripe_osds ? p->ops->get_stripe_osds(p) : nullptr;
  const u32 n = ids ? (u32)uint16_vec_size(ids) : 0;
  // A mirror pattern needs two requests per listed id, the second half marked use_slave. With n =
  // 3 the count is 6, and i = 4 takes ids[1] with use_slave set.
  const u32 count = p && p->type == PATTERN_STRIPE_MIRROR ? 2 * n : n;
  struct opt_lib_fsync_ctx f;
  f.uid = from_kuid(&init_user_ns, current_fsuid());
  f.first = first;
  f.second = second;
  f.third = third;
  INIT_LIST_HEAD(&f.reqs);
  for (u32 i = 0; i < count; i++) {
    auto* req = static_cast<struct qelt_opt_lib_req*>(os_kzalloc(OPT_LIB_FSYNC_REQ_SIZE));
    qelt_ops_opt_lib_init_fsync_state(&f, req, uint16_vec_at(ids, i < n ? i : i - n));
    req->use_slave = i >= n;
  }
  if (count) qelt_ops_opt_lib_fsync_comm(rio->app, rio, &f);
  int status = 0;
  struct qelt_opt_lib_req *req, *tmp;
  // The safe iterator is needed because the body frees the current entry. The walk goes on after a
  // failure so that the remaining requests are freed too; only the first failure is logged.
  list_for_each_entry_safe(req, tmp, &f.reqs, list) {
    if (!status && req->result) {
      // Failures are stored negated, so a result of -3 is returned as status 3.
      status = (int)-req->result;
      qelt_warn("err osd: %hu, ret: %s", req->osd_used, qelt_err_to_err_str(status));
    }
    list_del(&req->list);
    kfree(req);
  }
  return status;
}

// Asks the management master for the capacity of the storage targets. The outputs are written only
// when the exchange returns 0, so on failure the caller's values stay as they were; inodes_used
// may be null.
int qelt_ops_get_all_osds_capacity_msg(struct app* app, u64* total, u64* free, u64* inodes_used) {
  struct node* master = app->conn.mgr_nodes ? node_host_lib_ref_mgr_master(app->conn.mgr_nodes) : nullptr;
  if (!master) {
    qelt_warn("failed to ref mgr node");
    return QELT_STATUS_MGR_NOT_MASTER;
  }
  struct get_osd_capacity_report_msg req = {};
  msg_init(&req.base, QELT_OP_GET_OSD_CAPACITY_REPORT, &get_osd_capacity_report_msg_ops);
  req.base.feature_flags = 0x1;
  req.node_type = NODE_TYPE_OSD;
  req.zero = 0;
  struct msglib_args args = {};
  args.node_ref = master;
  args.req = &req.base;
  args.expected_op = QELT_OP_GET_OSD_CAPACITY_REPORT_RESP;
  args.max_retries = 3;
  const int st = msglib_reqresp_with_args(&app->conn, &args);
  if (st == 0) {
    const auto* rep = container_of(args.resp, struct get_osd_capacity_report_resp_msg, base);
    *total = rep->size_total;
    *free = rep->size_free;
    if (inodes_used) *inodes_used = rep->value1;
    qelt_debug("get osd capacity, size_total: %lld, size_free: %lld", (long long)rep->size_total,
               (long long)rep->size_free);
  }
  // Runs on success and failure alike, and only after the figures have been copied out, since rep
  // points into the response.
  msglib_free_resp(&app->conn, &args);
  node_put(master);
  return st;
}

// Requests the root directory's entry info from the root node and rebuilds the stripe pattern in
// the reply just to read its type. *type is set only when 0 is returned.
int qelt_ops_reqresp_get_root_pattern_type(struct app* app, u32* type) {
  u64 owner = 0;
  struct node* root = app->conn.mds_nodes ? node_host_lib_ref_root_node(app->conn.mds_nodes, &owner) : nullptr;
  if (!root) {
    qelt_warn("failed to ref root node");
    return 1;
  }
  struct get_entry_info_msg req = {};
  msg_init(&req.base, QELT_OP_GET_ENTRY_INFO, &get_entry_info_msg_ops);
  req.base.feature_flags = 0x2;
  struct entry_info& ei = req.entry;
  // The looked-up owner value carries both the id and whether that id names a mirror group, so it
  // is split here.
  ei.owner_id = root_owner_id(owner);
  ei.owner_is_group = root_owner_mirrored(owner);
  ei.open_owner_id = ei.owner_id;
  ei.open_owner_is_group = ei.owner_is_group;
  ei.peid = "";
  ei.eid = ROOT_ENTRY_ID;
  ei.name = "";
  ei.entry_type = ENTRY_TYPE_DIR;
  ei.flags = ei.owner_is_group ? ENTRY_INFO_FLAG_OWNER_GROUP : 0;
  struct msglib_args args = {};
  args.node_ref = root;
  args.req = &req.base;
  args.expected_op = QELT_OP_GET_ENTRY_INFO_RESP;
  args.max_retries = 3;
  int st = msglib_reqresp_with_args(&app->conn, &args);
  if (st) {
    qelt_warn("failed to get entry info msg");
  } else {
    const auto* rep = container_of(args.resp, struct get_entry_info_resp_msg, base);
    // The exchange can succeed while the reply itself reports a failure; that becomes status 1 and
    // the reply's own code is not passed on.
    if (rep->result) {
      qelt_warn("failed to get entry info msg");
      st = 1;
    } else {
      // Has to come before the response is freed, as the pattern is parsed from the reply's
      // buffer.
      struct pattern_stripe* p = pattern_stripe_create_from_buf(rep->pattern, &rep->pattern_hdr);
      *type = p->type;
      qelt_debug("pattern_type is %s", pattern_stripe_get_pattern_type_str(p));
      pattern_stripe_virt_dstruct(p);
    }
  }
  msglib_free_resp(&app->conn, &args);
  node_put(root);
  return st;
}

// Adjusts totals the caller has already filled in, in place. A mirrored root halves both, rounding
// down: 101 total and 40 free become 50 and 20. Other valid types leave them unchanged, as does an
// error return.
int qelt_ops_convert_to_logical_space(struct app* app, u64* total, u64* free) {
  u32 type = 0;
  const int st = qelt_ops_reqresp_get_root_pattern_type(app, &type);
  if (st) {
    qelt_debug("failed to get root pattern");
    return st;
  }
  if (type == PATTERN_STRIPE_MIRROR) {
    *total /= 2;
    *free /= 2;
    return 0;
  }
  if (type == PATTERN_STRIPE_INVALID) {
    qelt_warn("invalid stripe pattern");
    return 1;
  }
  return 0;
}

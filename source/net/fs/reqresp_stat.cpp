// Stat requests to the owner of an entry and the root stat of the mount wait. The reply's texts
// point into the receive buffer, so a kept parent id is copied before the buffer goes back.
#include "source/net/fs/reqresp_stat.h"

#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/net/fs/remote_io_info.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/os/log.h"

// The group bit tells whether the id names a node or a mirror group, so node 5 and group 5 give
// different peers.
u64 rrpeer_from_entryinfo(u32 owner_id, u32 flags) {
  return (u64)owner_id | ((flags & ENTRY_INFO_FLAG_OWNER_GROUP) ? RRPEER_GROUP_BIT : 0);
}

u16 rrpeer_get_master_node_id(struct app* app, const struct entry_info* ei) {
  const u64 peer = rrpeer_from_entryinfo(ei->owner_id, ei->flags);
  // A plain owner is already the node; only its low 16 bits are returned.
  if (!(peer & RRPEER_GROUP_BIT)) return (u16)peer;
  // A missing mapper gives 0 like a failed lookup. The 0 is logged and returned, so callers must
  // take it as no master.
  u16 master = app->conn.meta_mirrors ? mirror_mapper_get_master_osd(app->conn.meta_mirrors, (u16)peer) : 0;
  if (!master) qelt_err("invalid mgroup id: %u", (u32)(u16)peer);
  return master;
}

// Does the work for the stat variants below. Each output is optional, and all of them are written
// only when the reply's status is 0; on any failure they keep their old values.
int qelt_ops_reqresp_stat_and_get_parent_info(struct app* app, const struct entry_info* ei, struct entry_stat* out,
                                              u32* parent_owner_id, char** parent_eid) {
  struct stat_msg req = {};
  msg_init(&req.base, QELT_OP_STAT, &stat_msg_ops);
  // The parent is requested only when the caller has a place for its owner id.
  req.base.feature_flags = STAT_MSG_FLAG_ALWAYS | (parent_owner_id ? STAT_MSG_FLAG_PARENT_OWNER : 0);
  req.entry = *ei;
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, ei, &req.base, QELT_OP_STAT_RESP, true, &args);
  if (st) return st;
  const auto* resp = container_of(args.resp, struct stat_resp_msg, base);
  st = (int)resp->status;
  if (st == 0) {
    if (out) entry_stat_from_stat_data(out, &resp->stat);
    const bool has_parent = resp->base.feature_flags & STAT_RESP_MSG_FLAG_PARENT;
    if (parent_owner_id) {
      *parent_owner_id = has_parent ? resp->parent_owner_id : 0;
      // Filled only together with parent_owner_id; passing parent_eid alone has no effect. The
      // text belongs to the caller, who frees it with kfree. A reply without a parent gives owner
      // 0 and a null id.
      if (parent_eid)
        *parent_eid = has_parent
                          ? kstrndup(resp->parent_eid.str ? resp->parent_eid.str : "", resp->parent_eid.len, GFP_KERNEL)
                          : nullptr;
    }
  } else {
    qelt_debug("stat err ret: %s", qelt_err_to_err_str(st));
  }
  msglib_free_resp(&app->conn, &args);
  return st;
}

// Passes no parent outputs, so the request leaves out the parent flag as well.
int qelt_ops_reqresp_stat_direct(struct app* app, const struct entry_info* ei, struct entry_stat* out) {
  return qelt_ops_reqresp_stat_and_get_parent_info(app, ei, out, nullptr, nullptr);
}

int qelt_ops_reqresp_stat_for_nfs(struct app* app, const struct entry_info* ei, struct entry_stat* out,
                                  u32* parent_owner_id, char** parent_eid) {
  return qelt_ops_reqresp_stat_and_get_parent_info(app, ei, out, parent_owner_id, parent_eid);
}

int qelt_ops_reqresp_stat_root(struct app* app, struct entry_stat* out) {
  u64 owner = 0;
  // The lookup returns a referenced node and, in owner, the root's owner packed with its mirrored
  // state, which is unpacked below.
  struct node* root = app->conn.mds_nodes ? node_host_lib_ref_root_node(app->conn.mds_nodes, &owner) : nullptr;
  if (!root) {
    qelt_warn("failed to ref mds root node");
    // Without a known root node nothing is sent.
    return NODE_HOST_LIB_UNKNOWN_NODE;
  }
  struct entry_info ei = {};
  ei.owner_id = root_owner_id(owner);
  ei.owner_is_group = root_owner_mirrored(owner);
  ei.open_owner_id = ei.owner_id;
  ei.open_owner_is_group = ei.owner_is_group;
  // The root has no parent and no name, so both are empty texts rather than null.
  ei.peid = "";
  ei.eid = ROOT_ENTRY_ID;
  ei.name = "";
  ei.entry_type = ENTRY_TYPE_DIR;
  // Has to agree with owner_is_group, because rrpeer_from_entryinfo looks only at the flags.
  ei.flags = ei.owner_is_group ? ENTRY_INFO_FLAG_OWNER_GROUP : 0;
  struct entry_stat st_local;
  // A caller who only wants to know whether the root answers may pass no buffer; the local one
  // then takes the result.
  const int st = qelt_ops_reqresp_stat_direct(app, &ei, out ? out : &st_local);
  if (st) qelt_warn("failed to comm with root mds node: %s", node_get_node_id_with_type_str(root));
  // Dropped after the warning, which still reads the node.
  node_put(root);
  return st;
}

int qelt_ops_reqresp_stat_file_size_parallel_from_oss(struct app* app, struct qelt_inode* inode,
                                                      const struct remote_io_info* rio, struct entry_stat* out) {
  (void)app;
  (void)inode;
  (void)out;
  if (rio && rio->pattern) (void)rio->pattern->ops->get_min_num_osds(rio->pattern);
  return QELT_STATUS_NOT_SUPPORTED;
}

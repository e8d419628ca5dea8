// Path lookup from the root: each find-owner request is answered by the server that owns the
// start entry with the deepest entry it owns along the path; a deeper owner gets the next step.
#include "source/net/fs/mdslib.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_stat.h"
#include "source/os/log.h"

// Turns a path into an entry info by asking one metadata server after another, and builds the
// root's own entry info locally without a request. The root record borrows constant texts, so the
// public functions pass it through qelt_entry_info_copy before giving it out or keeping it. A
// lookup starts at the root owner's node with depth 0, and each accepted reply moves the entry,
// its depth and the node reference forward together until the depth reached equals that of the
// path.
static void mdslib_root_entryinfo(u64 owner, struct entry_info* ei) {
  *ei = entry_info{};
  ei->owner_id = root_owner_id(owner);
  ei->owner_is_group = root_owner_mirrored(owner);
  ei->open_owner_id = ei->owner_id;
  ei->open_owner_is_group = ei->owner_is_group;
  ei->peid = "";
  ei->eid = ROOT_ENTRY_ID;
  ei->name = "";
  ei->entry_type = ENTRY_TYPE_DIR;
  ei->flags = ei->owner_is_group ? ENTRY_INFO_FLAG_OWNER_GROUP : 0;
}

// The copy is made even when no owner is known, so *out holds texts to free after a false return
// too.
bool mdslib_get_root_entryinfo_copy(struct app* app, struct entry_info* out) {
  const u64 owner = app->conn.mds_nodes ? node_host_lib_get_root_owner(app->conn.mds_nodes) : 0;
  struct entry_info root;
  mdslib_root_entryinfo(owner, &root);
  qelt_entry_info_copy(out, &root);
  return out->owner_id != 0;
}

// Counts the non-empty components, so repeated and trailing slashes add nothing: "/a//b/" gives 2,
// while "/" and "" give 0.
static u32 mdslib_path_depth(const char* path) {
  u32 depth = 0;
  for (const char* p = path; *p;) {
    while (*p == '/') p++;
    if (!*p) break;
    depth++;
    while (*p && *p != '/') p++;
  }
  return depth;
}

// The node of an entry's owner (a group owner through its current master), referenced.
static struct node* mdslib_ref_owner(struct app* app, const struct entry_info* ei) {
  const u16 id = rrpeer_get_master_node_id(app, ei);
  return id ? node_host_lib_ref_node(app->conn.mds_nodes, id) : nullptr;
}

int mdslib_get_entryinfo_by_path(struct app* app, const char* path, struct entry_info* out) {
  const u32 depth = mdslib_path_depth(path);
  u64 owner = 0;
  struct node* node = app->conn.mds_nodes ? node_host_lib_ref_root_node(app->conn.mds_nodes, &owner) : nullptr;
  if (!node) {
    qelt_warn("failed to ref root node");
    return 1;
  }
  // The three pointers are read before anything is written to *out, so the caller must pass it
  // zeroed or holding a valid record.
  if (out->peid || out->eid || out->name) qelt_entry_info_copy_free(out);
  if (depth == 0) {
    struct entry_info root;
    mdslib_root_entryinfo(owner, &root);
    qelt_entry_info_copy(out, &root);
    node_put(node);
    return 0;
  }
  struct entry_info cur, root;
  mdslib_root_entryinfo(owner, &root);
  qelt_entry_info_copy(&cur, &root);
  u32 cur_depth = 0;
  int st = 1;
  for (u32 steps = 1;; steps++) {
    struct find_owner_msg req = {};
    find_owner_msg_init(&req, depth, cur_depth, &cur, path);
    struct msglib_args args = {};
    args.node_ref = node;
    args.req = &req.base;
    args.expected_op = QELT_OP_FIND_OWNER_RESP;
    args.max_retries = 3;
    st = msglib_reqresp_with_args(&app->conn, &args);
    if (st == 0) {
      const auto* resp = container_of(args.resp, struct find_owner_resp_msg, base);
      st = (int)resp->result;
      if (st == 0) {
        const u32 reached = resp->num_resolved;
        struct entry_info next;
        // Copied before the reply is freed, because next outlives the reply.
        qelt_entry_info_copy(&next, &resp->entry);
        msglib_free_resp(&app->conn, &args);
        if (reached == depth) {
          *out = next;
          break;
        }
        // Each step must get strictly deeper. With cur_depth 2, a reply that again reaches 2 ends
        // the lookup with status 1 instead of asking in circles.
        if (reached <= cur_depth) {
          qelt_warn("failed to find owner, entry depth: %d, last entry depth: %d", (int)reached, (int)cur_depth);
          qelt_entry_info_copy_free(&next);
          st = 1;
          break;
        }
        if (steps >= MDSLIB_MAX_FIND_OWNER_STEPS) {
          qelt_warn("max search steps exceeded for path: %s", path);
          qelt_entry_info_copy_free(&next);
          st = 1;
          break;
        }
        // The old reference goes first. If no new node is found, node is null and the node_put at
        // the end is skipped.
        node_put(node);
        node = mdslib_ref_owner(app, &next);
        if (!node) {
          qelt_warn("failed to retrieve metadata because of unrecognized node: %d", (int)next.owner_id);
          qelt_entry_info_copy_free(&next);
          st = QELT_STATUS_UNKNOWN_NODE;
          break;
        }
        qelt_debug("uninit last entry info and continue find owner");
        // Ownership of the texts moves from next to cur, so next must not be freed after this.
        qelt_entry_info_copy_free(&cur);
        cur = next;
        cur_depth = reached;
        continue;
      }
      msglib_free_resp(&app->conn, &args);
    }
    qelt_warn("failed to find owner, errmsg: %s", qelt_err_to_err_str(st));
    break;
  }
  if (st) qelt_warn("failed to get entryinfo for path: %s, errmsg: %s", path, qelt_err_to_err_str(st));
  // On success *out has taken over next, so cur is still a separate record to free on this path as
  // well.
  qelt_entry_info_copy_free(&cur);
  if (node) node_put(node);
  return st;
}

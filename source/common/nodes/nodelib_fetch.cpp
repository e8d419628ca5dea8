// Fetches from the management server: one exchange each, the reply's lists expanded into the
// caller's lists while the receive buffer is held, then the checks of their lengths.
#include "source/common/nodes/nodelib_fetch.h"

#include "kernel/slab.h"
#include "source/common/lib/codec_lists.h"
#include "source/common/lib/codec_records.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/os/log.h"

// Each fetch takes one path: initialise a request on the stack, send it through nodelib_exchange,
// decode the reply into the caller's lists, release the reply, then compare what was decoded. The
// reply is read only between a successful exchange and msglib_free_resp; the length checks work on
// the caller's lists afterwards. The fetches borrow the mgr node passed in, while the two mount
// queries take a counted reference to the master and drop it themselves.
#define NODELIB_FETCH_STATE 0x28

// Node-list request flags: the version-text option and bits 0 and 7 and 8; the count form.
#define NODELIB_FETCH_NODES_FLAGS 0x185
#define NODELIB_FETCH_COUNT_FLAGS 0xd
#define NODELIB_FETCH_STATS_FLAGS 0x1
#define NODELIB_FETCH_S3_FLAGS 0x2

// One exchange with the management node; on 0 the caller reads args->resp and then calls
// msglib_free_resp.
static int nodelib_exchange(struct conn_ctx* cc, struct node* mgr, struct msg* req, u32 expected_op, u32 max_retries,
                            u8 state, struct msglib_args* args) {
  *args = msglib_args{};
  // The reset above gives the fields left unset here their default values, since callers pass an
  // uninitialised struct. The node is borrowed: the caller keeps its reference for the whole
  // exchange and drops it itself if it owns one.
  args->node_ref = mgr;
  args->req = req;
  args->expected_op = expected_op;
  args->max_retries = max_retries;
  args->mode = 0;
  args->state = state;
  return msglib_reqresp_with_args(cc, args);
}

// Goes through a temporary list of records, then builds one node per record. A failed decode still
// turns the records gathered so far into nodes, so the caller has to release the nodes list on
// false as well as on true.
bool decode_node_list(struct conn_ctx* cc, const struct list_view* view, struct plist* nodes, bool version_text,
                      bool nic_state, bool nic_link_layer) {
  struct node_list_opts opts = {version_text, nic_state, nic_link_layer};
  struct plist recs;
  plist_init(&recs);
  const bool ok = decode_node_rec_list(view, &recs, &opts);
  plist_for_each(n, &recs) {
    struct node_rec* rec = (struct node_rec*)n->data;
    struct node* node = node_construct(cc, rec->str_id, rec->num_id, rec->udp_port, rec->tcp_port, &rec->nics);
    node->type = rec->node_type;
    node_reset_id_type_str(node);
    node->version_code = rec->version_code;
    if (rec->version_text) {
      // The text moves from record to node: the node's previous string is freed first, and the
      // record's pointer is then cleared so that node_rec_list_free does not free the string the
      // node now owns.
      kfree(node->version_str);
      node->version_str = rec->version_text;
      rec->version_text = nullptr;
    }
    bit_stor_copy(&node->features, &rec->features);
    plist_add_tail(nodes, node);
  }
  node_rec_list_free(&recs);
  return ok;
}

bool client_nodelib_fetch_nodes(struct conn_ctx* cc, struct node* mgr, u32 node_type, struct plist* nodes,
                                u32* root_owner, bool* root_mirrored) {
  struct net_msg_int req;
  net_msg_int_init(&req, QELT_OP_GET_NODES, node_type);
  req.base.feature_flags = NODELIB_FETCH_NODES_FLAGS;
  struct msglib_args args;
  if (nodelib_exchange(cc, mgr, &req.base, QELT_OP_GET_NODES_RESP, 3, NODELIB_FETCH_STATE, &args) != 0) return false;
  struct get_nodes_resp_msg* resp = container_of(args.resp, struct get_nodes_resp_msg, base);
  // The options are taken from the reply rather than from the request's flags, so decoding follows
  // the record layout that the server actually sent.
  const struct node_list_opts opts = get_nodes_resp_msg_list_opts(resp);
  // A count-only reply carries no list: it is not what was asked for.
  bool ok = !(resp->base.feature_flags & GET_NODES_RESP_FLAG_COUNT_ONLY) &&
            decode_node_list(cc, &resp->nodes, nodes, opts.version_text, opts.nic_state, opts.nic_link_layer);
  // Both outputs are optional and stay untouched on failure, so a caller can keep its earlier root
  // owner. They are read before the reply is released.
  if (ok && root_owner) *root_owner = resp->root_owner;
  if (ok && root_mirrored) *root_mirrored = resp->root_is_group;
  msglib_free_resp(cc, &args);
  return ok;
}

bool client_nodelib_fetch_client_nodes_number(struct conn_ctx* cc, struct node* mgr, u32* count) {
  struct net_msg_int req;
  net_msg_int_init(&req, QELT_OP_GET_NODES, NODE_TYPE_CLIENT);
  req.base.feature_flags = NODELIB_FETCH_COUNT_FLAGS;
  struct msglib_args args;
  if (nodelib_exchange(cc, mgr, &req.base, QELT_OP_GET_NODES_RESP, 3, NODELIB_FETCH_STATE, &args) != 0) return false;
  struct get_nodes_resp_msg* resp = container_of(args.resp, struct get_nodes_resp_msg, base);
  // The reverse of the node-list fetch: here a reply without the count-only flag is the one
  // refused, and count is then left as it was.
  const bool ok = (resp->base.feature_flags & GET_NODES_RESP_FLAG_COUNT_ONLY) != 0;
  if (ok && count) *count = resp->count;
  msglib_free_resp(cc, &args);
  return ok;
}

bool client_nodelib_fetch_osd_mappings(struct conn_ctx* cc, struct node* mgr, struct plist* osd_ids,
                                       struct plist* node_ids) {
  struct net_msg req;
  net_msg_init(&req, QELT_OP_GET_OSD_MAPS);
  struct msglib_args args;
  if (nodelib_exchange(cc, mgr, &req.base, QELT_OP_GET_OSD_MAPS_RESP, 3, NODELIB_FETCH_STATE, &args) != 0) return false;
  struct get_osd_map_resp_msg* resp = container_of(args.resp, struct get_osd_map_resp_msg, base);
  bool ok = decode_uint16_list(&resp->osd_ids.view, osd_ids);
  // The decode stands left of && so that it runs even after the first list failed; with ok first
  // it would be skipped and node_ids left unfilled.
  ok = decode_num_node_id_list(&resp->node_ids.view, node_ids) && ok;
  msglib_free_resp(cc, &args);
  if (!ok) return false;
  // Entries pair up by position, and osd_mapper_sync_osds needs lists of equal length. With 5
  // target ids and 4 node ids the fifth target would have no node, so the result is false.
  if (osd_ids->count != node_ids->count) {
    qelt_warn("list tid and nodeid sizes mismatch, maybe oom");
    return false;
  }
  return true;
}

bool client_nodelib_fetch_zone_mappings(struct conn_ctx* cc, struct node* mgr, struct plist* osd_ids,
                                        struct plist* zone_ids) {
  struct net_msg req;
  net_msg_init(&req, QELT_OP_GET_ZONE_MAPS);
  struct msglib_args args;
  if (nodelib_exchange(cc, mgr, &req.base, QELT_OP_GET_ZONE_MAPS_RESP, 3, NODELIB_FETCH_STATE, &args) != 0)
    return false;
  struct get_zone_map_resp_msg* resp = container_of(args.resp, struct get_zone_map_resp_msg, base);
  bool ok = decode_uint16_list(&resp->osd_ids.view, osd_ids);
  ok = decode_uint16_list(&resp->zone_ids.view, zone_ids) && ok;
  msglib_free_resp(cc, &args);
  if (!ok) return false;
  // Zone ids pair with targets by position too, so a reply with unequal lists is refused as a
  // whole rather than cut to the shorter one.
  if (osd_ids->count != zone_ids->count) {
    qelt_warn("list tid and zoneid sizes mismatch, maybe oom");
    return false;
  }
  return true;
}

// Two comparisons are enough, since equality carries over from a to c through b. Three empty lists
// pass.
static bool nodelib_same_len3(const struct plist* a, const struct plist* b, const struct plist* c) {
  return a->count == b->count && b->count == c->count;
}

bool client_nodelib_fetch_stats_and_mgroups(struct conn_ctx* cc, struct node* mgr, u32 node_type,
                                            struct plist* group_ids, struct plist* masters, struct plist* slaves,
                                            struct plist* state_ids, struct plist* reach, struct plist* consist) {
  struct net_msg_int req;
  net_msg_int_init(&req, QELT_OP_GET_STATS_AND_MIRROR_GROUPS, node_type);
  req.base.feature_flags = NODELIB_FETCH_STATS_FLAGS;
  struct msglib_args args;
  if (nodelib_exchange(cc, mgr, &req.base, QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, 1, NODELIB_FETCH_STATE, &args) !=
      0)
    return false;
  struct get_stats_and_mgroups_resp_msg* resp = container_of(args.resp, struct get_stats_and_mgroups_resp_msg, base);
  bool ok = decode_uint16_list(&resp->group_ids.view, group_ids);
  ok = decode_uint16_list(&resp->master_ids.view, masters) && ok;
  ok = decode_uint16_list(&resp->slave_ids.view, slaves) && ok;
  ok = decode_uint16_list(&resp->state_ids.view, state_ids) && ok;
  ok = decode_uint8_list(&resp->reach_states.view, reach) && ok;
  ok = decode_uint8_list(&resp->consist_states.view, consist) && ok;
  // Copied out now because resp must not be read once the reply is released, and the type check
  // comes after that.
  const u32 reply_type = resp->node_type;
  msglib_free_resp(cc, &args);
  if (!ok) return false;
  // The six lists form two independent tables, one of groups and one of states. Each is checked
  // only within itself: 2 groups beside 6 states pass, while 2 groups with 2 masters and 1 slave
  // fail.
  if (!nodelib_same_len3(group_ids, masters, slaves) || !nodelib_same_len3(state_ids, reach, consist)) {
    qelt_warn("list gid and tid sizes mismatch, maybe oom");
    return false;
  }
  // By now the lists hold the other type's data, so on false the caller must discard their
  // contents rather than expect them to be empty.
  if (reply_type != node_type) {
    qelt_info("mismatch node_type, res/expect:%s/%s", node_type_to_str(reply_type), node_type_to_str(node_type));
    return false;
  }
  return true;
}

bool client_nodelib_fetch_standby_groups(struct conn_ctx* cc, struct node* mgr, struct plist* group_ids,
                                         struct plist* masters, struct plist* slaves) {
  struct net_msg req;
  net_msg_init(&req, QELT_OP_GET_STANDBY_GROUPS);
  struct msglib_args args;
  if (nodelib_exchange(cc, mgr, &req.base, QELT_OP_GET_STANDBY_GROUPS_RESP, 1, NODELIB_FETCH_STATE, &args) != 0)
    return false;
  struct get_standby_groups_resp_msg* resp = container_of(args.resp, struct get_standby_groups_resp_msg, base);
  bool ok = decode_uint16_list(&resp->group_ids.view, group_ids);
  ok = decode_uint16_list(&resp->master_ids.view, masters) && ok;
  ok = decode_uint16_list(&resp->slave_ids.view, slaves) && ok;
  msglib_free_resp(cc, &args);
  if (!ok) return false;
  // One position across the three lists describes one group, so a missing entry would pair a group
  // with the wrong targets.
  if (!nodelib_same_len3(group_ids, masters, slaves)) {
    qelt_warn("list gid and tid sizes mismatch, maybe oom");
    return false;
  }
  return true;
}

bool client_nodelib_fetch_s3_info(struct conn_ctx* cc, struct node* mgr, struct plist* tiering_ids,
                                  struct plist* cfgs) {
  struct net_msg_int req;
  net_msg_int_init(&req, QELT_OP_GET_S3_INFO, 0);
  req.base.feature_flags = NODELIB_FETCH_S3_FLAGS;
  struct msglib_args args;
  if (nodelib_exchange(cc, mgr, &req.base, QELT_OP_GET_S3_INFO_RESP, 3, NODELIB_FETCH_STATE, &args) != 0) return false;
  struct get_s3_info_resp_msg* resp = container_of(args.resp, struct get_s3_info_resp_msg, base);
  bool ok = get_s3_info_resp_msg_parse_tiering_ids(resp, tiering_ids);
  ok = get_s3_info_resp_msg_parse_s3_tiering_cfgs(resp, cfgs) && ok;
  msglib_free_resp(cc, &args);
  if (!ok) return false;
  // A config belongs to the tiering id at the same position, so unequal counts leave no reliable
  // pairing. The caller still frees both lists.
  if (tiering_ids->count != cfgs->count) {
    qelt_warn("list tiering ids and s3 tiering cfgs sizes mismatch, maybe oom");
    return false;
  }
  return true;
}

// The two mount queries go to the master itself; its reference is dropped on every path.
static struct node* nodelib_ref_master(struct conn_ctx* cc) {
  // Yields a counted reference that the caller must drop with node_put, or null when no master
  // could be referenced.
  struct node* master = node_host_lib_ref_mgr_master(cc->mgr_nodes);
  if (!master) qelt_warn("failed to ref mgr node");
  return master;
}

bool client_nodelib_get_client_access_mode(struct conn_ctx* cc, const char* cluster_path, const char* client_id,
                                           const struct plist* nics, u32* mode) {
  struct node* master = nodelib_ref_master(cc);
  if (!master) return false;
  struct get_client_access_mode_msg req;
  get_client_access_mode_msg_init(&req, cluster_path, client_id, nics);
  struct msglib_args args;
  // The state is 0 here, not NODELIB_FETCH_STATE, and rc is kept so that the failure can be logged
  // with its error text.
  const int rc = nodelib_exchange(cc, master, &req.base, QELT_OP_GET_CLIENT_ACL_MODE_RESP, 3, 0, &args);
  bool ok = rc == 0;
  if (ok) {
    if (mode) *mode = container_of(args.resp, struct get_client_access_mode_resp_msg, base)->access_mode;
    msglib_free_resp(cc, &args);
  } else {
    qelt_warn("failed to comm, errmsg: %s", qelt_err_to_err_str(rc));
  }
  // Dropped only now because args.node_ref borrows this reference during the exchange.
  node_put(master);
  return ok;
}

bool client_nodelib_get_cluster_info(struct conn_ctx* cc, u64* cluster_uuid) {
  struct node* master = nodelib_ref_master(cc);
  if (!master) return false;
  struct get_cluster_info_msg req;
  get_cluster_info_msg_init(&req);
  struct msglib_args args;
  const int rc = nodelib_exchange(cc, master, &req.base, QELT_OP_GET_CLUSTER_INFO_RESP, 3, 0, &args);
  bool ok = rc == 0;
  if (ok) {
    // Same order as in the access-mode query: copy the value, release the reply, then drop the
    // master. With a null cluster_uuid the call only tells whether the master answered.
    if (cluster_uuid) *cluster_uuid = container_of(args.resp, struct get_cluster_info_resp_msg, base)->cluster_uuid;
    msglib_free_resp(cc, &args);
  } else {
    qelt_warn("failed to comm, errmsg: %s", qelt_err_to_err_str(rc));
  }
  node_put(master);
  return ok;
}

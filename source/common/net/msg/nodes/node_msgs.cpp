// Node and cluster request messages and replies: one layout template per type, in wire order.
#include "source/common/net/msg/nodes/node_msgs.h"

#include "kernel/string.h"

// --- ack and peer info ---------------------------------------------------------------------------
template <typename Ctx, typename M>
static bool ack_msg_ex_layout(Ctx* ctx, M& m) {
  return wire_str(ctx, m.ack_id);
}

template <typename Ctx, typename M>
static bool peer_info_msg_layout(Ctx* ctx, M& m) {
  if (!wire_le<4>(ctx, m.node_type)) {
    // Only the reading instance may change the message; `if constexpr` drops the assignment from
    // the writing one, where the message can be const. After a failed read the type is 0, and
    // `num_id` has not been touched.
    if constexpr (msg_reading<Ctx>) m.node_type = 0;
    return false;
  }
  return wire_le<4>(ctx, m.num_id);
}

// --- path ownership and entry information ----------------------------------------------------
template <typename Ctx, typename M>
static bool find_owner_msg_layout(Ctx* ctx, M& m) {
  // The order of the chain is the wire order, and the first field that fails stops it, so later
  // fields keep their old values.
  return wire_le<4>(ctx, m.num_components) && wire_le<4>(ctx, m.num_resolved) && wire_entry_info(ctx, m.start) &&
         wire_str(ctx, m.path);
}

template <typename Ctx, typename M>
static bool find_owner_resp_msg_layout(Ctx* ctx, M& m) {
  if (!wire_le<4>(ctx, m.result)) return false;
  // A nonzero result ends the message in both directions and still counts as success: a reply with
  // result 2 is four bytes long and decodes as true. The entry and `num_resolved` are then not
  // filled in, so callers must look at `result` before using them.
  if (m.result != 0) return true;
  return wire_entry_info(ctx, m.entry) && wire_le<4>(ctx, m.num_resolved);
}

template <typename Ctx, typename M>
static bool get_entry_info_msg_layout(Ctx* ctx, M& m) {
  return wire_entry_info(ctx, m.entry);
}

template <typename Ctx, typename M>
static bool get_entry_info_resp_msg_layout(Ctx* ctx, M& m) {
  // `flag6` has to be read in this first group because the next step depends on its value.
  if (!(wire_le<4>(ctx, m.result) && wire_pattern_view(ctx, m.pattern_hdr, m.pattern) && wire_le<4>(ctx, m.value3) &&
        wire_fixed_str4(ctx, m.text4) && wire_le<2>(ctx, m.value5) && wire_flag(ctx, m.flag6)))
    return false;
  // `value7` is on the wire only when `flag6` is set. A reader has just filled the flag from its
  // byte, so the same test serves both directions; with a flag byte of 0 the next four bytes are
  // already `value8`.
  if (m.flag6 && !wire_le<4>(ctx, m.value7)) return false;
  if (!wire_le<4>(ctx, m.value8)) return false;
  // The two feature flags are independent. With 0xa both parts follow `value8`; with 0x8 alone
  // `value10a` comes directly after it. The flags live in the message header, so they must be set
  // before the payload is coded in either direction.
  if (MSG_FLAG(m, GET_ENTRY_INFO_RESP_FLAG_U64) && !wire_le<8>(ctx, m.value9)) return false;
  if (MSG_FLAG(m, GET_ENTRY_INFO_RESP_FLAG_TAIL))
    return wire_le<8>(ctx, m.value10a) && wire_le<4>(ctx, m.value10b) && wire_str(ctx, m.text10c);
  return true;
}

// --- access mode and cluster information ----------------------------------------------------
template <typename Ctx, typename M>
static bool get_client_access_mode_msg_layout(Ctx* ctx, M& m) {
  // The two false arguments switch off the state and link-layer options of the NIC records. Both
  // ends must use the same options, or the records are read with the wrong shape.
  return wire_str(ctx, m.cluster_path) && wire_str(ctx, m.client_id) && wire_nics(ctx, m.nics, false, false);
}

template <typename Ctx, typename M>
static bool get_client_access_mode_resp_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.access_mode);
}

template <typename Ctx, typename M>
static bool get_cluster_info_msg_layout(Ctx* ctx, M& m) {
  // `auto&` binds to const fields when writing and to writable ones when reading. The eight u64
  // values make a fixed payload of 64 bytes.
  for (auto& f : m.fields)
    if (!wire_le<8>(ctx, f)) return false;
  return true;
}

template <typename Ctx, typename M>
static bool get_cluster_info_resp_msg_layout(Ctx* ctx, M& m) {
  // The request's layout is reused because it needs nothing but a `fields` member. The reply is
  // therefore 8 + 64 = 72 bytes, and a change to the request's layout changes the reply too.
  return wire_le<8>(ctx, m.cluster_uuid) && get_cluster_info_msg_layout(ctx, m);
}

// --- registration ------------------------------------------------------------------------------
template <typename Ctx, typename M>
static bool register_node_msg_layout(Ctx* ctx, M& m) {
  // The mount path and time come last and only with their flag; without it the final test is true
  // at once and the payload ends after the TCP port.
  return wire_bits(ctx, m.features) && wire_le<8>(ctx, m.reserved1) && wire_le<8>(ctx, m.reserved2) &&
         wire_str(ctx, m.str_id) && wire_nics(ctx, m.nics, false, false) && wire_le<4>(ctx, m.node_type) &&
         wire_le<4>(ctx, m.version_code) && wire_str(ctx, m.version_text) && wire_le<4>(ctx, m.num_id) &&
         wire_le<4>(ctx, m.root_owner) && wire_flag(ctx, m.root_is_group) && wire_le<2>(ctx, m.udp_port) &&
         wire_le<2>(ctx, m.tcp_port) &&
         (!MSG_FLAG(m, REGISTER_NODE_MSG_FLAG_MOUNT) || (wire_str(ctx, m.mnt_path) && wire_str(ctx, m.mnt_time)));
}

template <typename Ctx, typename M>
static bool register_node_resp_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.num_id);
}

// --- node list -------------------------------------------------------------------------------
struct node_list_opts get_nodes_resp_msg_list_opts(const struct get_nodes_resp_msg* m) {
  // The initialisers are positional: version text, NIC state, link layer. Flags of 0x84, for
  // example, turn on the first two and leave the link layer off. Writer and reader both derive the
  // options here, which keeps the record shape in step with the header.
  return node_list_opts{MSG_FLAG(*m, GET_NODES_RESP_FLAG_VERSION_TEXT), MSG_FLAG(*m, GET_NODES_RESP_FLAG_NIC_STATE),
                        MSG_FLAG(*m, GET_NODES_RESP_FLAG_NIC_LINK_LAYER)};
}

static bool wire_node_list(struct encode_ctx* ctx, const struct get_nodes_resp_msg& m) {
  struct node_list_opts o = get_nodes_resp_msg_list_opts(&m);
  struct plist empty;
  plist_init(&empty);
  // Without records an empty list is still written, because the reader expects a list before the
  // root owner.
  encode_node_list(ctx, m.recs ? m.recs : &empty, &o);
  return true;
}
// Reading only checks the list and leaves a view in `nodes`; `recs` is not touched. Whoever
// expands the view later needs the same options, since they decide which parts each record has.
static bool wire_node_list(struct decode_ctx* ctx, struct get_nodes_resp_msg& m) {
  struct node_list_opts o = get_nodes_resp_msg_list_opts(&m);
  return decode_node_list_preprocess(ctx, &m.nodes, o.version_text, o.nic_state, o.nic_link_layer);
}

template <typename Ctx, typename M>
static bool get_nodes_resp_msg_layout(Ctx* ctx, M& m) {
  // A count-only reply is just these four bytes. The node list and the root fields are neither
  // written nor read, so a reader must test the flag before using them.
  if (MSG_FLAG(m, GET_NODES_RESP_FLAG_COUNT_ONLY)) return wire_le<4>(ctx, m.count);
  return wire_node_list(ctx, m) && wire_le<4>(ctx, m.root_owner) && wire_flag(ctx, m.root_is_group);
}

// --- cluster maps ----------------------------------------------------------------------------
template <typename Ctx, typename M>
static bool get_osd_map_resp_msg_layout(Ctx* ctx, M& m) {
  // Each list macro passes both an encoder and a checking reader to `wire_list`, and the type of
  // the context decides which of the two runs.
  return WIRE_U16_LIST(ctx, m.osd_ids) && WIRE_NODE_ID_LIST(ctx, m.node_ids);
}

template <typename Ctx, typename M>
static bool get_zone_map_resp_msg_layout(Ctx* ctx, M& m) {
  return WIRE_U16_LIST(ctx, m.osd_ids) && WIRE_U16_LIST(ctx, m.zone_ids);
}

// Shared by the mirror group and standby group replies and by the start of the combined states
// reply, so a change here alters the wire form of all three.
template <typename Ctx, typename M>
static bool get_group_lists_layout(Ctx* ctx, M& m) {
  return WIRE_U16_LIST(ctx, m.group_ids) && WIRE_U16_LIST(ctx, m.master_ids) && WIRE_U16_LIST(ctx, m.slave_ids);
}

template <typename Ctx, typename M>
static bool get_osd_stat_resp_msg_layout(Ctx* ctx, M& m) {
  return WIRE_U16_LIST(ctx, m.ids) && WIRE_U8_LIST(ctx, m.list2) && WIRE_U8_LIST(ctx, m.list3);
}

template <typename Ctx, typename M>
static bool get_stats_and_mgroups_resp_msg_layout(Ctx* ctx, M& m) {
  // The group lists come first, then the three state lists. The node type can only be found after
  // all six, and without its flag the payload ends there.
  return get_group_lists_layout(ctx, m) && WIRE_U16_LIST(ctx, m.state_ids) && WIRE_U8_LIST(ctx, m.reach_states) &&
         WIRE_U8_LIST(ctx, m.consist_states) &&
         (!MSG_FLAG(m, GET_STATS_AND_MGROUPS_FLAG_NODE_TYPE) || wire_le<4>(ctx, m.node_type));
}

// --- slots ---------------------------------------------------------------------------------------
MSG_DEFINE_CODEC(ack_msg_ex, ack_msg_ex)
MSG_DEFINE_CODEC(peer_info_msg, peer_info_msg)
MSG_DEFINE_CODEC(find_owner_msg, find_owner_msg)
MSG_DEFINE_CODEC(find_owner_resp_msg, find_owner_resp_msg)
MSG_DEFINE_CODEC(get_client_access_mode_msg, get_client_access_mode_msg)
MSG_DEFINE_CODEC(get_client_access_mode_resp_msg, get_client_access_mode_resp_msg)
MSG_DEFINE_CODEC(get_cluster_info_msg, get_cluster_info_msg)
MSG_DEFINE_CODEC(get_cluster_info_resp_msg, get_cluster_info_resp_msg)
MSG_DEFINE_CODEC(register_node_msg, register_node_msg)
MSG_DEFINE_CODEC(register_node_resp_msg, register_node_resp_msg)
MSG_DEFINE_CODEC(get_entry_info_msg, get_entry_info_msg)
MSG_DEFINE_CODEC(get_entry_info_resp_msg, get_entry_info_resp_msg)
MSG_DEFINE_CODEC(get_nodes_resp_msg, get_nodes_resp_msg)
MSG_DEFINE_CODEC(get_osd_map_resp_msg, get_osd_map_resp_msg)
MSG_DEFINE_CODEC(get_zone_map_resp_msg, get_zone_map_resp_msg)
MSG_DEFINE_CODEC_WITH(get_mirror_group_resp_msg, get_mirror_group_resp_msg, get_group_lists_layout)
MSG_DEFINE_CODEC_WITH(get_standby_groups_resp_msg, get_standby_groups_resp_msg, get_group_lists_layout)
MSG_DEFINE_CODEC(get_osd_stat_resp_msg, get_osd_stat_resp_msg)
MSG_DEFINE_CODEC(get_stats_and_mgroups_resp_msg, get_stats_and_mgroups_resp_msg)

u16 get_client_access_mode_msg_get_feature_mask(struct msg*) { return 0x1; }
// The two optional parts that the layout tests: 0x2 | 0x8 = 0xa.
u16 get_entry_info_resp_msg_get_feature_mask(struct msg*) { return 0xa; }
// 0x18d is 0x1 | 0x4 | 0x8 | 0x80 | 0x100: the four named flags of this reply, plus 0x1, which the
// layout does not test.
u16 get_nodes_resp_msg_get_feature_mask(struct msg*) { return GET_NODES_RESP_FEATURE_MASK; }
u16 get_stats_and_mgroups_resp_msg_get_feature_mask(struct msg*) { return 0x1; }

const struct msg_ops ack_msg_ops = MSG_OPS(ack_msg_ex, msg_get_feature_mask, false);
const struct msg_ops peer_info_msg_ops = MSG_OPS(peer_info_msg, msg_get_feature_mask, false);
const struct msg_ops find_owner_msg_ops = MSG_OPS(find_owner_msg, msg_get_feature_mask, false);
const struct msg_ops find_owner_resp_msg_ops = MSG_OPS(find_owner_resp_msg, msg_get_feature_mask, false);
const struct msg_ops get_client_access_mode_msg_ops =
    MSG_OPS(get_client_access_mode_msg, get_client_access_mode_msg_get_feature_mask, false);
const struct msg_ops get_client_access_mode_resp_msg_ops =
    MSG_OPS(get_client_access_mode_resp_msg, msg_get_feature_mask, false);
const struct msg_ops get_cluster_info_msg_ops = MSG_OPS(get_cluster_info_msg, msg_get_feature_mask, false);
const struct msg_ops get_cluster_info_resp_msg_ops = MSG_OPS(get_cluster_info_resp_msg, msg_get_feature_mask, false);
const struct msg_ops register_node_msg_ops = MSG_OPS(register_node_msg, msg_get_feature_mask, false);
const struct msg_ops register_node_resp_msg_ops = MSG_OPS(register_node_resp_msg, msg_get_feature_mask, false);
const struct msg_ops get_entry_info_msg_ops = MSG_OPS(get_entry_info_msg, msg_get_feature_mask, false);
const struct msg_ops get_entry_info_resp_msg_ops =
    MSG_OPS(get_entry_info_resp_msg, get_entry_info_resp_msg_get_feature_mask, false);
const struct msg_ops get_nodes_resp_msg_ops = MSG_OPS(get_nodes_resp_msg, get_nodes_resp_msg_get_feature_mask, false);
const struct msg_ops get_osd_map_resp_msg_ops = MSG_OPS(get_osd_map_resp_msg, msg_get_feature_mask, false);
const struct msg_ops get_zone_map_resp_msg_ops = MSG_OPS(get_zone_map_resp_msg, msg_get_feature_mask, false);
const struct msg_ops get_mirror_group_resp_msg_ops = MSG_OPS(get_mirror_group_resp_msg, msg_get_feature_mask, false);
const struct msg_ops get_standby_groups_resp_msg_ops =
    MSG_OPS(get_standby_groups_resp_msg, msg_get_feature_mask, false);
const struct msg_ops get_osd_stat_resp_msg_ops = MSG_OPS(get_osd_stat_resp_msg, msg_get_feature_mask, false);
const struct msg_ops get_stats_and_mgroups_resp_msg_ops =
    MSG_OPS(get_stats_and_mgroups_resp_msg, get_stats_and_mgroups_resp_msg_get_feature_mask, false);

// --- initialisers ------------------------------------------------------------------------------
void ack_msg_ex_init(struct ack_msg_ex* m, const char* ack_id) {
  *m = ack_msg_ex{};
  // Has to come after the reset above, which clears the base as well and would wipe the op code
  // and table.
  msg_init(&m->base, QELT_OP_ACK, &ack_msg_ops);
  // Keeps the caller's pointer and the length measured now, so the string must stay alive and
  // unchanged until the message is encoded. Null becomes the empty text.
  m->ack_id = node_msg_text(ack_id);
}

void peer_info_msg_init(struct peer_info_msg* m, u32 node_type, num_node_id num_id) {
  *m = peer_info_msg{};
  msg_init(&m->base, QELT_OP_PEER_INFO, &peer_info_msg_ops);
  m->node_type = node_type;
  m->num_id = num_id;
}

void find_owner_msg_init(struct find_owner_msg* m, u32 num_components, u32 num_resolved, const struct entry_info* start,
                         const char* path) {
  *m = find_owner_msg{};
  msg_init(&m->base, QELT_OP_FIND_OWNER, &find_owner_msg_ops);
  m->num_components = num_components;
  m->num_resolved = num_resolved;
  // The record is copied out of the pointer, so `start` must not be null, unlike `path`.
  m->start = *start;
  m->path = node_msg_text(path);
}

void get_client_access_mode_msg_init(struct get_client_access_mode_msg* m, const char* cluster_path,
                                     const char* client_id, const struct plist* nics) {
  *m = get_client_access_mode_msg{};
  msg_init(&m->base, QELT_OP_GET_CLIENT_ACL_MODE, &get_client_access_mode_msg_ops);
  // Set after `msg_init`, so that nothing it writes to the header can replace the flag.
  m->base.feature_flags = GET_CLIENT_ACCESS_MODE_MSG_FLAG;
  m->cluster_path = node_msg_text(cluster_path);
  m->client_id = node_msg_text(client_id);
  // The list is borrowed until encoding; null is sent as an empty list.
  m->nics.nics = nics;
}

void get_cluster_info_msg_init(struct get_cluster_info_msg* m) {
  *m = get_cluster_info_msg{};
  // The reset above has already zeroed the eight fields, so the request goes out as 64 zero bytes.
  msg_init(&m->base, QELT_OP_GET_CLUSTER_INFO, &get_cluster_info_msg_ops);
}

void get_entry_info_msg_init(struct get_entry_info_msg* m, const struct entry_info* entry) {
  *m = get_entry_info_msg{};
  msg_init(&m->base, QELT_OP_GET_ENTRY_INFO, &get_entry_info_msg_ops);
  m->entry = *entry;
}

void register_node_msg_init(struct register_node_msg* m) {
  // Unlike the other initialisers here, this one does not clear the struct. Fields filled in
  // earlier survive, but the caller must set every one, including the pointers in `features` and
  // `nics`, which the encoder tests for null.
  msg_init(&m->base, QELT_OP_REGISTER_NODE, &register_node_msg_ops);
  // 0xd contains 0x8, so the mount path and time are always written for this message and need
  // valid texts, even if empty.
  m->base.feature_flags = REGISTER_NODE_MSG_FLAGS;
}

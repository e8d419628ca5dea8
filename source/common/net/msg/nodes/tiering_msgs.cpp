// S3 tiering and rename messages: layouts in wire order and the S3 information parsers.
#include "source/common/net/msg/nodes/tiering_msgs.h"

#include "kernel/slab.h"
#include "kernel/string.h"

// Lays out and initialises the rename and tiering-removal messages, and decodes the S3 information
// reply. A sender calls an init function, which sets op code, ops table and payload, and the
// layout then writes the fields. A received S3 reply keeps its lists as views until the parse
// functions turn them into list entries.
template <typename Ctx, typename M>
static bool rename_path_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.value) && wire_str(ctx, m.old_path) && wire_str(ctx, m.new_path);
}

// Has no leading number, unlike rename_path_msg_layout, so the two cannot share a layout.
template <typename Ctx, typename M>
static bool rename_tiering_msg_layout(Ctx* ctx, M& m) {
  return wire_str(ctx, m.old_path) && wire_str(ctx, m.new_path);
}

template <typename Ctx, typename M>
static bool rm_tiering_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.kind) && wire_le<4>(ctx, m.tiering_id);
}

// With no cfgs_src an empty list is written in its place: another list follows, and the decoder
// would take that one for the configurations. The local list gets no nodes and needs no cleanup.
static bool wire_tiering_cfgs(struct encode_ctx* ctx, const struct get_s3_info_resp_msg& m) {
  struct plist empty;
  plist_init(&empty);
  encode_s3_tiering_cfg_list(ctx, m.cfgs_src ? m.cfgs_src : &empty);
  return true;
}
static bool wire_tiering_cfgs(struct decode_ctx* ctx, struct get_s3_info_resp_msg& m) {
  return decode_s3_tiering_cfg_list_preprocess(ctx, &m.cfgs);
}

template <typename Ctx, typename M>
static bool get_s3_info_resp_msg_layout(Ctx* ctx, M& m) {
  return WIRE_U32_LIST(ctx, m.tiering_ids) && wire_tiering_cfgs(ctx, m) && WIRE_U32_LIST(ctx, m.extra);
}

// Both renames use one struct and one layout, so the layout is named explicitly; they differ in op
// code and table.
MSG_DEFINE_CODEC_WITH(rename_qos_msg, rename_path_msg, rename_path_msg_layout)
MSG_DEFINE_CODEC_WITH(rename_projquota_msg, rename_path_msg, rename_path_msg_layout)
MSG_DEFINE_CODEC(rename_tiering_msg, rename_tiering_msg)
MSG_DEFINE_CODEC(rm_tiering_msg, rm_tiering_msg)
MSG_DEFINE_CODEC(get_s3_info_resp_msg, get_s3_info_resp_msg)

u16 get_s3_info_resp_msg_get_feature_mask(struct msg*) { return GET_S3_INFO_RESP_FEATURE_MASK; }

const struct msg_ops rename_qos_msg_ops = MSG_OPS(rename_qos_msg, msg_get_feature_mask, false);
const struct msg_ops rename_projquota_msg_ops = MSG_OPS(rename_projquota_msg, msg_get_feature_mask, false);
const struct msg_ops rename_tiering_msg_ops = MSG_OPS(rename_tiering_msg, msg_get_feature_mask, false);
const struct msg_ops rm_tiering_msg_ops = MSG_OPS(rm_tiering_msg, msg_get_feature_mask, false);
// This table has its own mask function, which ignores the message and returns a constant.
const struct msg_ops get_s3_info_resp_msg_ops =
    MSG_OPS(get_s3_info_resp_msg, get_s3_info_resp_msg_get_feature_mask, false);

static void rename_path_msg_init(struct rename_path_msg* m, u16 op_code, const struct msg_ops* ops, u32 value,
                                 const char* old_path, const char* new_path) {
  msg_init(&m->base, op_code, ops);
  m->value = value;
  m->old_path = node_msg_text(old_path);
  m->new_path = node_msg_text(new_path);
}

void rename_qos_msg_init(struct rename_path_msg* m, u32 value, const char* old_path, const char* new_path) {
  rename_path_msg_init(m, QELT_OP_RENAME_QOS, &rename_qos_msg_ops, value, old_path, new_path);
}

void rename_projquota_msg_init(struct rename_path_msg* m, u32 value, const char* old_path, const char* new_path) {
  rename_path_msg_init(m, QELT_OP_RENAME_PROJQUOTA, &rename_projquota_msg_ops, value, old_path, new_path);
}

void rename_tiering_msg_init(struct rename_tiering_msg* m, const char* old_path, const char* new_path) {
  msg_init(&m->base, QELT_OP_RENAME_TIERING, &rename_tiering_msg_ops);
  m->old_path = node_msg_text(old_path);
  m->new_path = node_msg_text(new_path);
}

// The payload is 8 bytes, a fixed kind and the id; no path is sent.
void rm_tiering_msg_init(struct rm_tiering_msg* m, u32 tiering_id) {
  msg_init(&m->base, QELT_OP_RM_TIERING, &rm_tiering_msg_ops);
  m->kind = RM_TIERING_MSG_KIND;
  m->tiering_id = tiering_id;
}

// Reads the view stored by decoding, so the payload must have been decoded first.
bool get_s3_info_resp_msg_parse_tiering_ids(const struct get_s3_info_resp_msg* m, struct plist* ids) {
  return decode_uint_list(&m->tiering_ids.view, ids);
}

bool get_s3_info_resp_msg_parse_s3_tiering_cfgs(const struct get_s3_info_resp_msg* m, struct plist* cfgs) {
  return decode_s3_tiering_cfg_list(&m->cfgs, cfgs);
}

// Each configuration goes through s3_tiering_cfg_free, not a bare kfree, and the nodes are
// released after the loop that reads them.
void destroy_s3_tiering_cfg_list_elems(struct plist* cfgs) {
  plist_for_each(node, cfgs) s3_tiering_cfg_free(static_cast<struct s3_tiering_cfg*>(node->data));
  plist_uninit(cfgs);
}

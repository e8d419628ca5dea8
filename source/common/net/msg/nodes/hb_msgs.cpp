// Heartbeat, heartbeat request and remove-node messages: one layout template per type.
#include "source/common/net/msg/nodes/hb_msgs.h"

#include "kernel/string.h"

// The version text is always written but read only when announced; the mount strings are
// written when announced and never read by the client.
template <typename Ctx, typename M>
static bool hb_msg_ex_layout(Ctx* ctx, M& m) {
  constexpr bool reading = msg_reading<Ctx>;
  // The && chain fixes the wire order, which differs from the struct's: the feature bits lead and
  // str_id comes later. The first field that fails ends the pass.
  if (!(wire_bits(ctx, m.features) && wire_le<8>(ctx, m.reserved1) && wire_le<8>(ctx, m.reserved2) &&
        wire_le<4>(ctx, m.node_type) && wire_le<4>(ctx, m.version_code)))
    return false;
  // Writing skips the flag test, so the header must carry 0x8 for this template to read the text
  // back; both client flag sets, 0x1a and 0xa, do.
  if ((!reading || MSG_FLAG(m, HB_MSG_FLAG_VERSION_TEXT)) && !wire_str(ctx, m.version_text)) return false;
  // wire_nics gets header flags 0x20 and 0x40 as arguments, so feature_flags must be final before
  // either pass; the factory copies the header fields first.
  if (!(wire_str(ctx, m.str_id) && wire_str4(ctx, m.ack_id) && wire_le<4>(ctx, m.num_id) &&
        wire_le<4>(ctx, m.root_owner) && wire_flag(ctx, m.root_is_group) && wire_flag(ctx, m.is_master) &&
        wire_le<2>(ctx, m.udp_port) && wire_le<2>(ctx, m.tcp_port) &&
        wire_nics(ctx, m.nics, MSG_FLAG(m, HB_MSG_FLAG_NIC_STATE), MSG_FLAG(m, HB_MSG_FLAG_NIC_LINK_LAYER))))
    return false;
  // Reading ends at the NIC list, and mount strings left in the buffer don't fail it. Writing adds
  // them for 0x1a, which has bit 0x10, but not for 0xa.
  if (!reading && MSG_FLAG(m, HB_MSG_FLAG_MOUNT)) return wire_str(ctx, m.mnt_path) && wire_str(ctx, m.mnt_time);
  return true;
}

template <typename Ctx, typename M>
static bool rm_node_msg_ex_layout(Ctx* ctx, M& m) {
  return wire_le<2>(ctx, m.node_type) && wire_le<4>(ctx, m.num_id) && wire_str(ctx, m.ack_id);
}

MSG_DEFINE_CODEC(hb_msg_ex, hb_msg_ex)
MSG_DEFINE_CODEC(rm_node_msg_ex, rm_node_msg_ex)

u16 hb_msg_ex_get_feature_mask(struct msg*) { return HB_MSG_FEATURE_MASK; }
u16 hb_req_msg_ex_get_feature_mask(struct msg*) { return HB_REQ_MSG_FEATURE_MASK; }

const struct msg_ops hb_msg_ex_ops = MSG_OPS(hb_msg_ex, hb_msg_ex_get_feature_mask, false);
// Spelled out because the payload slots are those of the empty kind; need_seq is omitted and keeps
// its default, false.
const struct msg_ops hb_req_msg_ex_ops = {
    .encode_payload = net_msg_encode_payload,
    .decode_payload = net_msg_decode_payload,
    .process = msg_processing,
    .get_feature_mask = hb_req_msg_ex_get_feature_mask,
};
const struct msg_ops rm_node_msg_ex_ops = MSG_OPS(rm_node_msg_ex, msg_get_feature_mask, false);

// The flags go in after msg_init, which clears the base and would wipe them.
void hb_msg_ex_init(struct hb_msg_ex* m, u16 feature_flags) {
  msg_init(&m->base, QELT_OP_HB, &hb_msg_ex_ops);
  m->base.feature_flags = feature_flags;
}

void hb_req_msg_ex_init(struct hb_req_msg_ex* m) {
  msg_init(&m->base, QELT_OP_HB_REQ, &hb_req_msg_ex_ops);
  m->base.feature_flags = HB_REQ_MSG_CLIENT_FLAGS;
}

void rm_node_msg_ex_init(struct rm_node_msg_ex* m, u16 node_type, num_node_id num_id, const char* ack_id) {
  msg_init(&m->base, QELT_OP_RM_NODE, &rm_node_msg_ex_ops);
  m->node_type = node_type;
  m->num_id = num_id;
  m->ack_id = node_msg_text(ack_id);
}

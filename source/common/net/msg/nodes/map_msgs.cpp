// Map-change messages: one layout template per type, in wire order.
#include "source/common/net/msg/nodes/map_msgs.h"

// The pair list's framing only promises its count field; a count that the bytes after it cannot
// hold is refused here, so nothing later sizes an allocation or a walk by an unchecked count.
static bool wire_osd_pairs(struct encode_ctx* ctx, const struct list_view& v) {
  return wire_list_view(ctx, v, decode_osd_pool_pair_list_preprocess);
}
// The product is taken in 64 bits so that a huge count can't wrap: 0x40000001 pairs times 4 would
// be 4 in 32 bits and pass. With 10 bytes left, a count of 2 (8 bytes) is accepted and 3 (12
// bytes) refused.
static bool wire_osd_pairs(struct decode_ctx* ctx, struct list_view& v) {
  return decode_osd_pool_pair_list_preprocess(ctx, &v) && static_cast<u64>(v.count) * MAP_OSDS_PAIR_LEN <= v.bytes;
}

// Returns 0 for an index outside the list, which a caller can't tell from a stored id of 0. The
// byte check repeats the decode's bound, so a list that didn't come through the decode is covered
// too.
u16 map_osds_msg_ex_target_id(const struct map_osds_msg_ex* m, u32 i) {
  if (i >= m->pairs.count || static_cast<u64>(i + 1) * MAP_OSDS_PAIR_LEN > m->pairs.bytes) return 0;
  // Reads the first u16 of the pair, little-endian: pair 2 starts at byte 8, and bytes 8 and 9 are
  // the target id.
  return static_cast<u16>(codec_get_le(m->pairs.start + static_cast<u64>(i) * MAP_OSDS_PAIR_LEN, 2));
}

// The pair list comes first on the wire, so a refused count ends the pass before node_id and
// ack_id are read.
template <typename Ctx, typename M>
static bool map_osds_msg_ex_layout(Ctx* ctx, M& m) {
  return wire_osd_pairs(ctx, m.pairs) && wire_le<4>(ctx, m.node_id) && wire_str(ctx, m.ack_id);
}

template <typename Ctx, typename M>
static bool unmap_osd_msg_ex_layout(Ctx* ctx, M& m) {
  return wire_le<2>(ctx, m.osd_id) && wire_str(ctx, m.ack_id);
}

template <typename Ctx, typename M>
static bool refresh_osd_stat_msg_ex_layout(Ctx* ctx, M& m) {
  return wire_str(ctx, m.ack_id);
}

template <typename Ctx, typename M>
static bool refresh_s3_info_msg_ex_layout(Ctx* ctx, M& m) {
  return wire_str(ctx, m.ack_id);
}

// Unlike its neighbours, this type frames ack_id with wire_str4 and puts it before the number;
// swapping the two breaks the wire format.
template <typename Ctx, typename M>
static bool check_client_msg_ex_layout(Ctx* ctx, M& m) {
  return wire_str4(ctx, m.ack_id) && wire_le<4>(ctx, m.num_id);
}

// node_type takes four bytes here but two in the NIC refresh message, so the widths aren't
// interchangeable.
template <typename Ctx, typename M>
static bool set_mirror_group_msg_ex_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.node_type) && wire_le<2>(ctx, m.master_id) && wire_le<2>(ctx, m.slave_id) &&
         wire_le<2>(ctx, m.group_id) && wire_flag(ctx, m.force) && wire_str(ctx, m.ack_id);
}

// The mirror-group layout without its leading node_type.
template <typename Ctx, typename M>
static bool set_standby_group_msg_ex_layout(Ctx* ctx, M& m) {
  return wire_le<2>(ctx, m.master_id) && wire_le<2>(ctx, m.slave_id) && wire_le<2>(ctx, m.group_id) &&
         wire_flag(ctx, m.force) && wire_str(ctx, m.ack_id);
}

// No ack_id travels in this message; the node type is the whole payload.
template <typename Ctx, typename M>
static bool refresh_nics_stat_msg_ex_layout(Ctx* ctx, M& m) {
  return wire_le<2>(ctx, m.node_type);
}

// The macro pastes _layout onto its first argument, so each template has to stand above its line.
// The encode slot drops the layout's result, while a false from the decode slot makes the factory
// set the op code to 0.
MSG_DEFINE_CODEC(map_osds_msg_ex, map_osds_msg_ex)
MSG_DEFINE_CODEC(unmap_osd_msg_ex, unmap_osd_msg_ex)
MSG_DEFINE_CODEC(refresh_osd_stat_msg_ex, refresh_osd_stat_msg_ex)
MSG_DEFINE_CODEC(refresh_s3_info_msg_ex, refresh_s3_info_msg_ex)
MSG_DEFINE_CODEC(check_client_msg_ex, check_client_msg_ex)
MSG_DEFINE_CODEC(set_mirror_group_msg_ex, set_mirror_group_msg_ex)
MSG_DEFINE_CODEC(set_standby_group_msg_ex, set_standby_group_msg_ex)
MSG_DEFINE_CODEC(refresh_nics_stat_msg_ex, refresh_nics_stat_msg_ex)

const struct msg_ops map_osds_msg_ex_ops = MSG_OPS(map_osds_msg_ex, msg_get_feature_mask, false);
// A const at namespace scope is local to its source file by default; the extern declarations in
// the header are what make these tables visible to others.
const struct msg_ops unmap_osd_msg_ex_ops = MSG_OPS(unmap_osd_msg_ex, msg_get_feature_mask, false);
const struct msg_ops refresh_osd_stat_msg_ex_ops = MSG_OPS(refresh_osd_stat_msg_ex, msg_get_feature_mask, false);
const struct msg_ops refresh_s3_info_msg_ex_ops = MSG_OPS(refresh_s3_info_msg_ex, msg_get_feature_mask, false);
const struct msg_ops check_client_msg_ex_ops = MSG_OPS(check_client_msg_ex, msg_get_feature_mask, false);
const struct msg_ops set_mirror_group_msg_ex_ops = MSG_OPS(set_mirror_group_msg_ex, msg_get_feature_mask, false);
const struct msg_ops set_standby_group_msg_ex_ops = MSG_OPS(set_standby_group_msg_ex, msg_get_feature_mask, false);
const struct msg_ops refresh_nics_stat_msg_ex_ops = MSG_OPS(refresh_nics_stat_msg_ex, msg_get_feature_mask, false);

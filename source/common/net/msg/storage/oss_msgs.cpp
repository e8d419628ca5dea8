// Storage data, open, close, version, rename and capacity messages: one layout template per
// type, in wire order.
#include "source/common/net/msg/storage/oss_msgs.h"

// --- data path requests -------------------------------------------------------------------------
template <typename Ctx, typename M>
static bool chunk_read_msg_layout(Ctx* ctx, M& m) {
  // The order of the && chain is the wire order for both directions, and a decode stops at the
  // first field that fails, leaving the later members unread. The flag bits in m must be set
  // before this runs on either side: with bit 0x400 wrongly clear, the eight bytes of project_id
  // would be taken as the offset and every later field would shift.
  return wire_chunk_s3info(ctx, m.s3) &&
         (!MSG_FLAG(m, CHUNK_READ_MSG_FLAG_PROJECT_ID) || wire_le<8>(ctx, m.project_id)) && wire_le<8>(ctx, m.offset) &&
         wire_le<8>(ctx, m.count) && wire_le<4>(ctx, m.access_flags) && wire_str4(ctx, m.fh_id) &&
         wire_le<4>(ctx, m.client_node_id) && wire_path_info(ctx, m.path_info) && wire_le<2>(ctx, m.stripe_target_id) &&
         (!MSG_FLAG(m, CHUNK_READ_MSG_FLAG_RDMA) || wire_rdma(ctx, m.rdma));
}

template <typename Ctx, typename M>
static bool chunk_write_msg_layout(Ctx* ctx, M& m) {
  // Not the read layout with a payload added: project_id comes after access_flags and the owner
  // ids here, while a read has it right after the S3 info, and its bit is 0x80 instead of 0x400.
  // One bit covers uid and gid together, so either both are on the wire (eight bytes) or neither
  // is.
  return wire_chunk_s3info(ctx, m.s3) && wire_le<8>(ctx, m.offset) && wire_le<8>(ctx, m.count) &&
         wire_le<4>(ctx, m.access_flags) &&
         (!MSG_FLAG(m, CHUNK_WRITE_MSG_FLAG_UID_GID) || (wire_le<4>(ctx, m.uid) && wire_le<4>(ctx, m.gid))) &&
         (!MSG_FLAG(m, CHUNK_WRITE_MSG_FLAG_PROJECT_ID) || wire_le<8>(ctx, m.project_id)) && wire_str4(ctx, m.fh_id) &&
         wire_le<4>(ctx, m.client_node_id) && wire_path_info(ctx, m.path_info) && wire_le<2>(ctx, m.stripe_target_id) &&
         (!MSG_FLAG(m, CHUNK_WRITE_MSG_FLAG_RDMA) || wire_rdma(ctx, m.rdma));
}

template <typename Ctx, typename M>
static bool chunk_fsync_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.client_node_id) && wire_str4(ctx, m.fh_id) && wire_le<2>(ctx, m.stripe_target_id);
}

template <typename Ctx, typename M>
static bool get_chunk_file_attr_msg_layout(Ctx* ctx, M& m) {
  // The target id takes four bytes here, against two in the read, write and fsync requests, so the
  // width can't be unified with theirs.
  return wire_str4(ctx, m.entry_id) && wire_path_info(ctx, m.path_info) && wire_le<4>(ctx, m.stripe_target_id);
}

// --- metadata requests --------------------------------------------------------------------------
template <typename Ctx, typename M>
static bool chunk_open_msg_layout(Ctx* ctx, M& m) {
  // If the event bit is set but the sender left event.ev null, wire_event writes an empty event,
  // so the reader still finds the field it expects. After a decode, ev points into the same
  // message object, so a copied struct would still refer to the original's event.
  return wire_le<4>(ctx, m.client_node_id) && wire_le<4>(ctx, m.open_flags) && wire_entry_info(ctx, m.entry) &&
         (!MSG_FLAG(m, CHUNK_OPEN_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool chunk_close_msg_layout(Ctx* ctx, M& m) {
  // The false leaves the etag out in both directions. The open reply passes true, so the two S3
  // fields differ on the wire even though they share a struct.
  return wire_le<4>(ctx, m.client_node_id) && wire_s3info(ctx, m.s3, false) && wire_str4(ctx, m.fh_id) &&
         wire_entry_info(ctx, m.entry) && wire_le<4>(ctx, m.max_written_idx) &&
         (!MSG_FLAG(m, CHUNK_CLOSE_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool get_file_ver_msg_layout(Ctx* ctx, M& m) {
  return wire_entry_info(ctx, m.entry);
}

template <typename Ctx, typename M>
static bool bump_file_ver_msg_layout(Ctx* ctx, M& m) {
  // With the event bit clear the body is the same as that of the version query: the entry info
  // alone.
  return wire_entry_info(ctx, m.entry) && (!MSG_FLAG(m, BUMP_FILE_VER_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool rename_msg_layout(Ctx* ctx, M& m) {
  // Both directories come first and then both names; they are not sent as source and destination
  // pairs.
  return wire_le<4>(ctx, m.entry_type) && wire_entry_info(ctx, m.src_dir) && wire_entry_info(ctx, m.dst_dir) &&
         wire_str4(ctx, m.old_name) && wire_str4(ctx, m.new_name) &&
         (!MSG_FLAG(m, RENAME_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool get_osd_capacity_report_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.node_type) && wire_le<2>(ctx, m.zero);
}

// --- replies ------------------------------------------------------------------------------------
template <typename Ctx, typename M>
static bool chunk_open_resp_msg_layout(Ctx* ctx, M& m) {
  // A decode checks the pattern's header, points m.pattern at the record in the receive buffer and
  // skips hdr.total_len bytes, so project_id and file_version are found only through that length.
  // An encoder copies the same number of bytes from m.pattern and therefore needs both the header
  // and the pointer filled in.
  return wire_le<4>(ctx, m.status) && wire_s3info(ctx, m.s3, true) && wire_str4(ctx, m.fh_id) &&
         wire_path_info(ctx, m.path_info) && wire_pattern_view(ctx, m.pattern_hdr, m.pattern) &&
         (!MSG_FLAG(m, CHUNK_OPEN_RESP_FLAG_PROJECT_ID) || wire_le<8>(ctx, m.project_id)) &&
         wire_le<8>(ctx, m.file_version);
}

// The context type selects the overload. The encoder's result is a constant true so that it can
// stand in a layout's && chain; note that it takes the record before the context, the reverse of
// the decoder.
static bool wire_rof(struct encode_ctx* ctx, const struct rof_info& rof) {
  rof_info_encode(&rof, ctx);
  return true;
}
static bool wire_rof(struct decode_ctx* ctx, struct rof_info& rof) { return rof_info_decode(ctx, &rof); }

template <typename Ctx, typename M>
static bool chunk_close_resp_msg_layout(Ctx* ctx, M& m) {
  // Without the bit a decode leaves m.rof untouched, so a reader has to test the flag before using
  // it.
  return wire_le<4>(ctx, m.status) && (!MSG_FLAG(m, CHUNK_CLOSE_RESP_FLAG_ROF) || wire_rof(ctx, m.rof));
}

template <typename Ctx, typename M>
static bool get_file_ver_resp_msg_layout(Ctx* ctx, M& m) {
  // The version is on the wire whatever the status is, so a failed reply is still twelve bytes
  // long.
  return wire_le<4>(ctx, m.status) && wire_le<8>(ctx, m.file_version);
}

template <typename Ctx, typename M>
static bool get_chunk_file_attr_resp_msg_layout(Ctx* ctx, M& m) {
  // One bit governs two values that are not adjacent: extra1 sits before value3 and extra2 after
  // it. The body is 44 bytes without them and 60 with them, and the status comes last, unlike in
  // the other replies here that have one.
  bool extra = MSG_FLAG(m, GET_CHUNK_FILE_ATTR_RESP_FLAG_EXTRA);
  return wire_le<8>(ctx, m.size) && wire_le<8>(ctx, m.value1) && wire_le<8>(ctx, m.value2) &&
         (!extra || wire_le<8>(ctx, m.extra1)) && wire_le<8>(ctx, m.value3) && (!extra || wire_le<8>(ctx, m.extra2)) &&
         wire_le<8>(ctx, m.block_count) && wire_le<4>(ctx, m.status);
}

template <typename Ctx, typename M>
static bool stat_stor_path_resp_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.status) && wire_le<8>(ctx, m.size_total) && wire_le<8>(ctx, m.size_free) &&
         wire_le<8>(ctx, m.value1) && wire_le<8>(ctx, m.value2);
}

template <typename Ctx, typename M>
static bool get_osd_capacity_report_resp_msg_layout(Ctx* ctx, M& m) {
  // The same four numbers as in the storage path reply, but with no status in front: 32 bytes
  // instead of 36.
  return wire_le<8>(ctx, m.size_total) && wire_le<8>(ctx, m.size_free) && wire_le<8>(ctx, m.value1) &&
         wire_le<8>(ctx, m.value2);
}

MSG_DEFINE_CODEC(chunk_read_msg, chunk_read_msg)
MSG_DEFINE_CODEC(chunk_write_msg, chunk_write_msg)
MSG_DEFINE_CODEC(chunk_fsync_msg, chunk_fsync_msg)
MSG_DEFINE_CODEC(get_chunk_file_attr_msg, get_chunk_file_attr_msg)
MSG_DEFINE_CODEC(chunk_open_msg, chunk_open_msg)
MSG_DEFINE_CODEC(chunk_close_msg, chunk_close_msg)
MSG_DEFINE_CODEC(get_file_ver_msg, get_file_ver_msg)
MSG_DEFINE_CODEC(bump_file_ver_msg, bump_file_ver_msg)
MSG_DEFINE_CODEC(rename_msg, rename_msg)
MSG_DEFINE_CODEC(get_osd_capacity_report_msg, get_osd_capacity_report_msg)
MSG_DEFINE_CODEC(chunk_open_resp_msg, chunk_open_resp_msg)
MSG_DEFINE_CODEC(chunk_close_resp_msg, chunk_close_resp_msg)
MSG_DEFINE_CODEC(get_file_ver_resp_msg, get_file_ver_resp_msg)
MSG_DEFINE_CODEC(get_chunk_file_attr_resp_msg, get_chunk_file_attr_resp_msg)
MSG_DEFINE_CODEC(stat_stor_path_resp_msg, stat_stor_path_resp_msg)
MSG_DEFINE_CODEC(get_osd_capacity_report_resp_msg, get_osd_capacity_report_resp_msg)

u16 chunk_open_resp_msg_get_feature_mask(struct msg*) { return 0x1f; }
// Bit 0x1 is the one optional part the close layout tests. The open reply's mask is wider, 0x1f
// for bits 0x1 to 0x10, although its layout tests only 0x1.
u16 chunk_close_resp_msg_get_feature_mask(struct msg*) { return 0x1; }
u16 get_chunk_file_attr_resp_msg_feature_mask(struct msg*) { return 0x1; }

// The last argument is true just for the requests that can carry a file event: open, close,
// version bump and rename. The tables are const, so they are visible to other files only because
// the header declares them extern first.
const struct msg_ops chunk_read_msg_ops = MSG_OPS(chunk_read_msg, msg_get_feature_mask, false);
const struct msg_ops chunk_write_msg_ops = MSG_OPS(chunk_write_msg, msg_get_feature_mask, false);
const struct msg_ops chunk_fsync_msg_ops = MSG_OPS(chunk_fsync_msg, msg_get_feature_mask, false);
const struct msg_ops get_chunk_file_attr_msg_ops = MSG_OPS(get_chunk_file_attr_msg, msg_get_feature_mask, false);
const struct msg_ops chunk_open_msg_ops = MSG_OPS(chunk_open_msg, msg_get_feature_mask, true);
const struct msg_ops chunk_close_msg_ops = MSG_OPS(chunk_close_msg, msg_get_feature_mask, true);
const struct msg_ops get_file_ver_msg_ops = MSG_OPS(get_file_ver_msg, msg_get_feature_mask, false);
const struct msg_ops bump_file_ver_msg_ops = MSG_OPS(bump_file_ver_msg, msg_get_feature_mask, true);
const struct msg_ops rename_msg_ops = MSG_OPS(rename_msg, msg_get_feature_mask, true);
const struct msg_ops get_osd_capacity_report_msg_ops =
    MSG_OPS(get_osd_capacity_report_msg, msg_get_feature_mask, false);

// Replies with an optional field, or a wider mask, name their own mask function; the others use
// the general msg_get_feature_mask.
const struct msg_ops chunk_open_resp_msg_ops =
    MSG_OPS(chunk_open_resp_msg, chunk_open_resp_msg_get_feature_mask, false);
const struct msg_ops chunk_close_resp_msg_ops =
    MSG_OPS(chunk_close_resp_msg, chunk_close_resp_msg_get_feature_mask, false);
const struct msg_ops get_file_ver_resp_msg_ops = MSG_OPS(get_file_ver_resp_msg, msg_get_feature_mask, false);
const struct msg_ops get_chunk_file_attr_resp_msg_ops =
    MSG_OPS(get_chunk_file_attr_resp_msg, get_chunk_file_attr_resp_msg_feature_mask, false);
const struct msg_ops stat_stor_path_resp_msg_ops = MSG_OPS(stat_stor_path_resp_msg, msg_get_feature_mask, false);
const struct msg_ops get_osd_capacity_report_resp_msg_ops =
    MSG_OPS(get_osd_capacity_report_resp_msg, msg_get_feature_mask, false);

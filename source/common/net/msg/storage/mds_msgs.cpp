// Metadata request messages and replies: one layout template per type, in wire order.
#include "source/common/net/msg/storage/mds_msgs.h"

#include "source/os/log.h"

// --- requests -----------------------------------------------------------------------------------
template <typename Ctx, typename M>
static bool dir_mk_msg_layout(Ctx* ctx, M& m) {
  // The order of the calls is the wire order in both directions, and && stops at the first field
  // that fails. The event comes last and only when the header flag announces it, so the flags must
  // be final before the payload is written and known before it is read.
  return wire_le<4>(ctx, m.uid) && wire_le<4>(ctx, m.gid) && wire_le<4>(ctx, m.mode) && wire_le<4>(ctx, m.umask) &&
         wire_entry_info(ctx, m.parent) && wire_str4(ctx, m.name) && wire_u16_list(ctx, m.prefer_mds) &&
         (!MSG_FLAG(m, DIR_MK_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool chunk_mk_msg_layout(Ctx* ctx, M& m) {
  // The optional fields sit before the parent and move it: it starts after 16 bytes with neither
  // flag, 18 with the create value, 24 with the two hints and 26 with both. A flag that disagrees
  // with the bytes would make every later field decode from the wrong place.
  return wire_le<4>(ctx, m.uid) && wire_le<4>(ctx, m.gid) && wire_le<4>(ctx, m.mode) && wire_le<4>(ctx, m.umask) &&
         (!MSG_FLAG(m, CHUNK_MK_MSG_FLAG_HINTS) ||
          (wire_le<4>(ctx, m.stripe_count_hint) && wire_le<4>(ctx, m.chunk_size_hint))) &&
         (!MSG_FLAG(m, CHUNK_MK_MSG_FLAG_CREATE_VALUE) || wire_le<2>(ctx, m.create_value)) &&
         wire_entry_info(ctx, m.parent) && wire_str4(ctx, m.name) && wire_u16_list(ctx, m.prefer_oss) &&
         (!MSG_FLAG(m, CHUNK_MK_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool dir_rm_msg_layout(Ctx* ctx, M& m) {
  // Both ids precede the parent, so it starts at byte 0, 4, 8 or 12 depending on the two flags.
  // When both are present, the 8-byte project id goes first.
  return (!MSG_FLAG(m, DIR_RM_MSG_FLAG_PROJECT_ID) || wire_le<8>(ctx, m.project_id)) &&
         (!MSG_FLAG(m, DIR_RM_MSG_FLAG_TIERING_ID) || wire_le<4>(ctx, m.tiering_id)) &&
         wire_entry_info(ctx, m.parent) && wire_str4(ctx, m.name) &&
         (!MSG_FLAG(m, DIR_RM_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool chunk_unlink_msg_layout(Ctx* ctx, M& m) {
  return wire_entry_info(ctx, m.parent) && wire_str4(ctx, m.name) &&
         (!MSG_FLAG(m, CHUNK_UNLINK_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool hard_link_msg_layout(Ctx* ctx, M& m) {
  // The new parent and name go before the old ones. The two pairs have the same types, so swapping
  // them would still compile and would silently exchange the link's source and target.
  return wire_entry_info(ctx, m.entry) && wire_entry_info(ctx, m.new_parent) && wire_str4(ctx, m.new_name) &&
         wire_entry_info(ctx, m.old_parent) && wire_str4(ctx, m.old_name) &&
         (!MSG_FLAG(m, HARD_LINK_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool stat_msg_layout(Ctx* ctx, M& m) {
  return wire_entry_info(ctx, m.entry);
}

template <typename Ctx, typename M>
static bool refresh_entry_info_msg_layout(Ctx* ctx, M& m) {
  return wire_entry_info(ctx, m.entry);
}

template <typename Ctx, typename M>
static bool get_xattr_msg_layout(Ctx* ctx, M& m) {
  // Attribute names go through wire_str, while entry names in this file use wire_str4. The two
  // helpers are not interchangeable without changing the wire format.
  return wire_entry_info(ctx, m.entry) && wire_str(ctx, m.name) && wire_le<4>(ctx, m.size);
}

template <typename Ctx, typename M>
static bool list_xattr_msg_layout(Ctx* ctx, M& m) {
  return wire_entry_info(ctx, m.entry) && wire_le<4>(ctx, m.size);
}

template <typename Ctx, typename M>
static bool set_xattr_msg_layout(Ctx* ctx, M& m) {
  // The value goes through wire_chars and not a string helper because an extended attribute may
  // hold arbitrary bytes, zeros included.
  return wire_entry_info(ctx, m.entry) && wire_str(ctx, m.name) && wire_chars(ctx, m.value) &&
         wire_le<4>(ctx, m.flags) && (!MSG_FLAG(m, SET_XATTR_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool rm_xattr_msg_layout(Ctx* ctx, M& m) {
  return wire_entry_info(ctx, m.entry) && wire_str(ctx, m.name) &&
         (!MSG_FLAG(m, RM_XATTR_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool set_attr_msg_layout(Ctx* ctx, M& m) {
  // All attributes travel whatever the mask says, so the entry info always starts after 48 bytes:
  // 4 + 4 for mask and mode, 32 for the times, 4 + 4 for the ids. The modification time comes
  // before the access time.
  return wire_le<4>(ctx, m.mask) && wire_le<4>(ctx, m.mode) && wire_le<8>(ctx, m.mtime_sec) &&
         wire_le<8>(ctx, m.mtime_nsec) && wire_le<8>(ctx, m.atime_sec) && wire_le<8>(ctx, m.atime_nsec) &&
         wire_le<4>(ctx, m.uid) && wire_le<4>(ctx, m.gid) && wire_entry_info(ctx, m.entry) &&
         (!MSG_FLAG(m, SET_ATTR_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool lookup_msg_layout(Ctx* ctx, M& m) {
  // These three fields are in every lookup. The intent has to come first, since its bits decide
  // which of the groups below are present.
  if (!wire_le<4>(ctx, m.intent) || !wire_entry_info(ctx, m.parent) || !wire_str4(ctx, m.name)) return false;
  u32 intent = m.intent;
  if ((intent & LOOKUP_INTENT_REVALIDATE) && !wire_entry_info(ctx, m.entry)) return false;
  // Either open bit brings in the same two fields, and they are written once even when both bits
  // are set.
  if ((intent & (LOOKUP_INTENT_OPEN | LOOKUP_INTENT_RO_OPEN)) &&
      !(wire_le<4>(ctx, m.open_value) && wire_le<4>(ctx, m.client_node_id)))
    return false;
  // The event flag is looked at only inside this branch: without the create bit no event is
  // written or expected, even if the header flag is set.
  if (intent & LOOKUP_INTENT_CREATE)
    return wire_le<4>(ctx, m.uid) && wire_le<4>(ctx, m.gid) && wire_le<4>(ctx, m.mode) && wire_le<4>(ctx, m.umask) &&
           wire_u16_list(ctx, m.prefer_oss) && (!MSG_FLAG(m, LOOKUP_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
  return true;
}

template <typename Ctx, typename M>
static bool chunk_trunc_msg_layout(Ctx* ctx, M& m) {
  return wire_le<8>(ctx, m.size) && wire_entry_info(ctx, m.entry) &&
         (!MSG_FLAG(m, CHUNK_TRUNC_MSG_FLAG_EVENT) || wire_event(ctx, m.event));
}

template <typename Ctx, typename M>
static bool dir_list_by_offset_msg_layout(Ctx* ctx, M& m) {
  // The one-byte flag is always present, after the entry info and not next to the other numbers.
  return wire_le<8>(ctx, m.offset) && wire_le<4>(ctx, m.max_entries) && wire_entry_info(ctx, m.dir) &&
         wire_le<1>(ctx, m.flag);
}

template <typename Ctx, typename M>
static bool refresh_etag_msg_layout(Ctx* ctx, M& m) {
  return wire_entry_info(ctx, m.entry) && wire_str4(ctx, m.etag) && wire_str4(ctx, m.path);
}

// --- replies ------------------------------------------------------------------------------------
// The new entry's info follows only a status of 0, and is then mandatory.
template <typename Ctx, typename M>
static bool create_resp_layout(Ctx* ctx, M& m) {
  // Shared by the directory and file creation replies. With status 7, entry exists already, the
  // payload ends after the 4 status bytes and m.entry is not filled, so the status must be checked
  // before the entry is used.
  return wire_le<4>(ctx, m.status) && (m.status != 0 || wire_entry_info(ctx, m.entry));
}

template <typename Ctx, typename M>
static bool stat_resp_msg_layout(Ctx* ctx, M& m) {
  if (!wire_le<4>(ctx, m.status)) return false;
  // The choice has to be made at compile time: the decoder and encoder take different contexts, in
  // opposite argument positions, and only the branch that fits Ctx is instantiated. The stat data
  // follows whatever the status is, so a failed stat carries it too.
  if constexpr (msg_reading<Ctx>) {
    if (!stat_data_decode(ctx, &m.stat)) return false;
  } else {
    stat_data_encode(&m.stat, ctx);
  }
  // Without the flag the parent fields are left as they were, so a reader has to test the same
  // flag before using them.
  return !MSG_FLAG(m, STAT_RESP_MSG_FLAG_PARENT) ||
         (wire_str4(ctx, m.parent_eid) && wire_le<4>(ctx, m.parent_owner_id));
}

// The length word after the value is not checked here: a size query may be answered with the
// length and no bytes. The request checks it against the bytes carried before it copies.
template <typename Ctx, typename M>
static bool get_xattr_resp_msg_layout(Ctx* ctx, M& m) {
  return wire_chars(ctx, m.value) && wire_le<4>(ctx, m.value_len) && wire_le<4>(ctx, m.status);
}

template <typename Ctx, typename M>
static bool list_xattr_resp_msg_layout(Ctx* ctx, M& m) {
  // The status is the last field here, as in the single-attribute reply, so it is known only once
  // the list before it has been decoded.
  return wire_list_view(ctx, m.names, decode_str_list_view) && wire_le<4>(ctx, m.names_len) &&
         wire_le<4>(ctx, m.status);
}

template <typename Ctx, typename M>
static bool lookup_resp_msg_layout(Ctx* ctx, M& m) {
  constexpr bool reading = msg_reading<Ctx>;
  // Presets both results to a failure before anything is read. If decoding stops early, or the
  // reply announces no create status, neither field can be mistaken for the success value 0.
  if constexpr (reading) m.lookup_status = m.create_status = 1;
  if (!wire_le<4>(ctx, m.result_flags) || !wire_le<4>(ctx, m.lookup_status)) return false;
  u32 r = m.result_flags;
  // The stat data follows its status even when that status is nonzero, so the reader must consume
  // it to reach the next field.
  if (r & LOOKUP_RESP_STAT) {
    if (!wire_le<4>(ctx, m.stat_status)) return false;
    if constexpr (reading) {
      if (!stat_data_decode(ctx, &m.stat)) return false;
    } else {
      stat_data_encode(&m.stat, ctx);
    }
  }
  if ((r & LOOKUP_RESP_REVALIDATE) && !wire_le<4>(ctx, m.revalidate_result)) return false;
  if ((r & LOOKUP_RESP_CREATE) && !wire_le<4>(ctx, m.create_status)) return false;
  // One open block serves both open bits. The project id and S3 information are nested in it, so
  // their bits have no effect on the layout unless an open bit is set as well.
  if (r & (LOOKUP_RESP_OPEN | LOOKUP_RESP_RO_OPEN)) {
    if (!wire_le<4>(ctx, m.open_status) || !wire_str4(ctx, m.fh_id) ||
        !wire_pattern_view(ctx, m.pattern_hdr, m.pattern) || !wire_path_info(ctx, m.path_info))
      return false;
    if ((r & LOOKUP_RESP_PROJECT_ID) && !wire_le<8>(ctx, m.project_id)) return false;
    if ((r & LOOKUP_RESP_S3INFO) && !wire_s3info(ctx, m.s3, true)) return false;
  }
  // A create status that is not announced counts as nonzero.
  u32 create_status = (r & LOOKUP_RESP_CREATE) ? m.create_status : 1;
  // The entry info is present when the lookup or the create succeeded. A lookup status of 8
  // without a create ends the payload here; the same 8 with an announced create status of 0 goes
  // on to the new entry's info.
  if (m.lookup_status != 0 && create_status != 0) return true;
  return wire_entry_info(ctx, m.entry);
}

template <typename Ctx, typename M>
static bool dir_list_by_offset_resp_msg_layout(Ctx* ctx, M& m) {
  // The four lists are parallel: element i of each describes the same directory entry. The status
  // sits between the offsets and the types, so it cannot be moved next to the other number without
  // breaking the format.
  if (!(wire_le<8>(ctx, m.next_offset) && wire_list_view(ctx, m.offsets, decode_int64_cpy_vec_preprocess) &&
        wire_le<4>(ctx, m.status) && wire_list_view(ctx, m.types, decode_uint8_vec_preprocess) &&
        wire_list_view(ctx, m.eids, decode_str_list_view) && wire_list_view(ctx, m.names, decode_str_list_view)))
    return false;
  // Equal counts let a reader walk all four lists with one index. Three offsets with two names
  // would run past the end of the names, so such a reply is rejected whole. An empty listing
  // passes with four zeros.
  if (m.offsets.count != m.types.count || m.offsets.count != m.eids.count || m.offsets.count != m.names.count) {
    qelt_warn("failed to check data, size of list mismatch");
    return false;
  }
  return true;
}

template <typename Ctx, typename M>
static bool refresh_etag_resp_msg_layout(Ctx* ctx, M& m) {
  // Size and etag are carried for every status, unlike the creation replies, which stop after a
  // failure.
  return wire_le<4>(ctx, m.status) && wire_le<8>(ctx, m.size) && wire_fixed_str4(ctx, m.etag);
}

// The macros turn each layout into its encode and decode functions, so they have to stand below
// the templates. The two creation replies use the _WITH form because they share create_resp_layout
// instead of having a layout under their own names.
MSG_DEFINE_CODEC(dir_mk_msg, dir_mk_msg)
MSG_DEFINE_CODEC(chunk_mk_msg, chunk_mk_msg)
MSG_DEFINE_CODEC(dir_rm_msg, dir_rm_msg)
MSG_DEFINE_CODEC(chunk_unlink_msg, chunk_unlink_msg)
MSG_DEFINE_CODEC(hard_link_msg, hard_link_msg)
MSG_DEFINE_CODEC(stat_msg, stat_msg)
MSG_DEFINE_CODEC(refresh_entry_info_msg, refresh_entry_info_msg)
MSG_DEFINE_CODEC(get_xattr_msg, get_xattr_msg)
MSG_DEFINE_CODEC(list_xattr_msg, list_xattr_msg)
MSG_DEFINE_CODEC(set_xattr_msg, set_xattr_msg)
MSG_DEFINE_CODEC(rm_xattr_msg, rm_xattr_msg)
MSG_DEFINE_CODEC(set_attr_msg, set_attr_msg)
MSG_DEFINE_CODEC(lookup_msg, lookup_msg)
MSG_DEFINE_CODEC(chunk_trunc_msg, chunk_trunc_msg)
MSG_DEFINE_CODEC(dir_list_by_offset_msg, dir_list_by_offset_msg)
MSG_DEFINE_CODEC(refresh_etag_msg, refresh_etag_msg)
MSG_DEFINE_CODEC_WITH(dir_mk_resp_msg, dir_mk_resp_msg, create_resp_layout)
MSG_DEFINE_CODEC_WITH(chunk_mk_resp_msg, chunk_mk_resp_msg, create_resp_layout)
MSG_DEFINE_CODEC(stat_resp_msg, stat_resp_msg)
MSG_DEFINE_CODEC(get_xattr_resp_msg, get_xattr_resp_msg)
MSG_DEFINE_CODEC(list_xattr_resp_msg, list_xattr_resp_msg)
MSG_DEFINE_CODEC(lookup_resp_msg, lookup_resp_msg)
MSG_DEFINE_CODEC(dir_list_by_offset_resp_msg, dir_list_by_offset_resp_msg)
MSG_DEFINE_CODEC(refresh_etag_resp_msg, refresh_etag_resp_msg)

u16 stat_msg_get_feature_mask(struct msg*) { return 0x3; }
u16 stat_resp_msg_get_feature_mask(struct msg*) { return 0x3; }
// The mask 0x3e0 covers bits 5 to 9, while the two stat masks cover bits 0 and 1.
u16 lookup_resp_msg_get_feature_mask(struct msg*) { return 0x3e0; }

// A const object at namespace scope is private to its source file unless an earlier declaration
// says extern, so a new table also needs that declaration in the header before other files can use
// it.
const struct msg_ops dir_mk_msg_ops = MSG_OPS(dir_mk_msg, msg_get_feature_mask, true);
const struct msg_ops chunk_mk_msg_ops = MSG_OPS(chunk_mk_msg, msg_get_feature_mask, true);
const struct msg_ops dir_rm_msg_ops = MSG_OPS(dir_rm_msg, msg_get_feature_mask, true);
const struct msg_ops chunk_unlink_msg_ops = MSG_OPS(chunk_unlink_msg, msg_get_feature_mask, true);
const struct msg_ops hard_link_msg_ops = MSG_OPS(hard_link_msg, msg_get_feature_mask, true);
const struct msg_ops stat_msg_ops = MSG_OPS(stat_msg, stat_msg_get_feature_mask, false);
const struct msg_ops refresh_entry_info_msg_ops = MSG_OPS(refresh_entry_info_msg, msg_get_feature_mask, true);
const struct msg_ops get_xattr_msg_ops = MSG_OPS(get_xattr_msg, msg_get_feature_mask, false);
const struct msg_ops list_xattr_msg_ops = MSG_OPS(list_xattr_msg, msg_get_feature_mask, false);
const struct msg_ops set_xattr_msg_ops = MSG_OPS(set_xattr_msg, msg_get_feature_mask, true);
const struct msg_ops rm_xattr_msg_ops = MSG_OPS(rm_xattr_msg, msg_get_feature_mask, true);
const struct msg_ops set_attr_msg_ops = MSG_OPS(set_attr_msg, msg_get_feature_mask, true);
const struct msg_ops lookup_msg_ops = MSG_OPS(lookup_msg, msg_get_feature_mask, true);
const struct msg_ops chunk_trunc_msg_ops = MSG_OPS(chunk_trunc_msg, msg_get_feature_mask, false);
const struct msg_ops dir_list_by_offset_msg_ops = MSG_OPS(dir_list_by_offset_msg, msg_get_feature_mask, false);
const struct msg_ops refresh_etag_msg_ops = MSG_OPS(refresh_etag_msg, msg_get_feature_mask, false);

const struct msg_ops dir_mk_resp_msg_ops = MSG_OPS(dir_mk_resp_msg, msg_get_feature_mask, false);
const struct msg_ops chunk_mk_resp_msg_ops = MSG_OPS(chunk_mk_resp_msg, msg_get_feature_mask, false);
const struct msg_ops stat_resp_msg_ops = MSG_OPS(stat_resp_msg, stat_resp_msg_get_feature_mask, false);
const struct msg_ops get_xattr_resp_msg_ops = MSG_OPS(get_xattr_resp_msg, msg_get_feature_mask, false);
const struct msg_ops list_xattr_resp_msg_ops = MSG_OPS(list_xattr_resp_msg, msg_get_feature_mask, false);
// The lookup reply names its own mask function; a table given the shared msg_get_feature_mask here
// would not report 0x3e0 through it.
const struct msg_ops lookup_resp_msg_ops = MSG_OPS(lookup_resp_msg, lookup_resp_msg_get_feature_mask, false);
const struct msg_ops dir_list_by_offset_resp_msg_ops =
    MSG_OPS(dir_list_by_offset_resp_msg, msg_get_feature_mask, false);
const struct msg_ops refresh_etag_resp_msg_ops = MSG_OPS(refresh_etag_resp_msg, msg_get_feature_mask, false);

// Project-quota messages: layouts in wire order, the quota-record reader and the list helpers.
#include "source/common/net/msg/nodes/projquota_msgs.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Builds, encodes and decodes the project-quota messages. A layout template names the fields once
// and runs with an encode or a decode context, so both directions share one field order. The
// initialisers join a message to its op code and ops table, and the slots call the layouts.
// Decoding a reply only frames its record list; the caller then turns it into projquota_data
// records with get_projquota_info_resp_parse_quota_data_list and releases them with
// destroy_projquota_data_list_elems.
template <typename Ctx, typename M>
static bool get_projquota_info_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.kind) && (m.kind != GET_PROJQUOTA_KIND_PATH || wire_str(ctx, m.path));
}

// The part of a record before its path, 76 bytes: seven 8-byte numbers (56), a 12-byte entry id
// and the parent id (8). The chain stops at the first field that fails to decode, so later fields
// keep their old values.
template <typename Ctx, typename R>
static bool projquota_rec_fixed_layout(Ctx* ctx, R& r) {
  return wire_le<8>(ctx, r.project_id) && wire_le<8>(ctx, r.inodes_used) && wire_le<8>(ctx, r.inode_limit) &&
         wire_le<8>(ctx, r.bytes_used) && wire_le<8>(ctx, r.byte_limit) && wire_le<8>(ctx, r.value40) &&
         wire_le<8>(ctx, r.value48) && wire_eid(ctx, r.eid) && wire_le<8>(ctx, r.parent_project_id);
}

// Without recs_src the list still goes out, with count 0, because the decoding side expects a list
// frame at this place in any case.
static bool wire_projquota_recs(struct encode_ctx* ctx, const struct get_projquota_info_resp& m) {
  u64 count = m.recs_src ? m.recs_src->count : 0;
  u32 start = encode_list_begin(ctx, count);
  if (m.recs_src) {
    plist_for_each(node, m.recs_src) {
      const struct projquota_data& r = *static_cast<const struct projquota_data*>(node->data);
      projquota_rec_fixed_layout(ctx, r);
      // A record without path gets an empty text instead of none: the parser reads a text after
      // every fixed part and would otherwise take the next record's first bytes for a path.
      encode_str_align4(ctx, r.path ? static_cast<u32>(strlen(r.path)) : 0, r.path ? r.path : "");
    }
  }
  encode_list_end(ctx, start);
  return true;
}
// Keeps only the framed list. The records inside are decoded later by the parser, so a reply can
// pass here and still fail there.
static bool wire_projquota_recs(struct decode_ctx* ctx, struct get_projquota_info_resp& m) {
  return decode_list_frame(ctx, &m.recs);
}

template <typename Ctx, typename M>
static bool get_projquota_info_resp_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.value) && wire_flag(ctx, m.inode_data_valid) && wire_flag(ctx, m.space_data_valid) &&
         wire_projquota_recs(ctx, m);
}

template <typename Ctx, typename M>
static bool set_projquota_info_msg_layout(Ctx* ctx, M& m) {
  return wire_eid(ctx, m.eid) && wire_le<8>(ctx, m.value1) && wire_le<8>(ctx, m.value2) && wire_str4(ctx, m.path);
}

template <typename Ctx, typename M>
static bool rm_projquota_info_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.value) && wire_eid(ctx, m.eid) && wire_str4(ctx, m.path);
}

// --- slots ---------------------------------------------------------------------------------------
void get_projquota_info_msg_encode_payload(struct msg* m, struct encode_ctx* ctx) {
  get_projquota_info_msg_layout(ctx, *container_of(m, const struct get_projquota_info_msg, base));
}
bool get_projquota_info_msg_decode_payload(struct msg*, struct decode_ctx*) {
  qelt_notice_once("");
  return false;
}
// The layout tests kind right after reading it, so a query of a kind other than 3 ends after 4
// bytes and leaves path untouched.
bool get_projquota_info_msg_peer_decode_payload(struct msg* m, struct decode_ctx* ctx) {
  return get_projquota_info_msg_layout(ctx, *container_of(m, struct get_projquota_info_msg, base));
}

void get_projquota_info_resp_encode_payload(struct msg*, struct encode_ctx*) { qelt_notice_once(""); }
bool get_projquota_info_resp_decode_payload(struct msg* m, struct decode_ctx* ctx) {
  return get_projquota_info_resp_layout(ctx, *container_of(m, struct get_projquota_info_resp, base));
}
void get_projquota_info_resp_peer_encode_payload(struct msg* m, struct encode_ctx* ctx) {
  get_projquota_info_resp_layout(ctx, *container_of(m, const struct get_projquota_info_resp, base));
}

MSG_DEFINE_CODEC(set_projquota_info_msg, set_projquota_info_msg)
MSG_DEFINE_CODEC(rm_projquota_info_msg, rm_projquota_info_msg)

const struct msg_ops ListProjectQuotaInfo_ops = MSG_OPS(get_projquota_info_msg, msg_get_feature_mask, false);
const struct msg_ops get_projquota_info_resp_ops = MSG_OPS(get_projquota_info_resp, msg_get_feature_mask, false);
const struct msg_ops AddProjectQuotaInfo_ops = MSG_OPS(set_projquota_info_msg, msg_get_feature_mask, false);
const struct msg_ops rm_projquota_info_ops = MSG_OPS(rm_projquota_info_msg, msg_get_feature_mask, false);

// --- initialisers ------------------------------------------------------------------------------
void get_projquota_info_msg_init(struct get_projquota_info_msg* m, const char* path) {
  msg_init(&m->base, QELT_OP_GET_PROJQUOTA, &ListProjectQuotaInfo_ops);
  m->kind = GET_PROJQUOTA_KIND_PATH;
  m->path = node_msg_text(path);
}

void get_projquota_info_resp_msg_init(struct msg* m) {
  struct get_projquota_info_resp* r = container_of(m, struct get_projquota_info_resp, base);
  *r = get_projquota_info_resp{};
  // Must follow the assignment above, which clears base too; in the other order the op code and
  // table would be wiped.
  msg_init(&r->base, QELT_OP_GET_PROJQUOTA_RESP, &get_projquota_info_resp_ops);
}

void set_projquota_info_msg_init(struct set_projquota_info_msg* m, const struct entry_id_u32* eid, const char* path) {
  msg_init(&m->base, QELT_OP_SET_PROJQUOTA, &AddProjectQuotaInfo_ops);
  m->eid = *eid;
  m->value1 = 0;
  m->value2 = 0;
  m->path = node_msg_text(path);
}

void rm_projquota_info_msg_init(struct rm_projquota_info_msg* m, const struct entry_id_u32* eid) {
  msg_init(&m->base, QELT_OP_RM_PROJQUOTA, &rm_projquota_info_ops);
  m->value = 0;
  m->eid = *eid;
  m->path = node_msg_text("");
}

// --- records -----------------------------------------------------------------------------------
bool get_projquota_info_resp_get_inode_data_valid(const struct get_projquota_info_resp* m) {
  return m->inode_data_valid;
}
bool get_projquota_info_resp_get_space_data_valid(const struct get_projquota_info_resp* m) {
  return m->space_data_valid;
}

// Walks the view with a reader of its own, so the message stays unchanged and each call starts at
// the first record. After a false return the caller still has to release the records already
// appended.
bool get_projquota_info_resp_parse_quota_data_list(const struct get_projquota_info_resp* m, struct plist* recs) {
  struct decode_ctx r = list_view_reader(&m->recs);
  for (u32 i = 0; i < m->recs.count; i++) {
    struct projquota_data* q = static_cast<struct projquota_data*>(os_kzalloc(sizeof(*q)));
    if (!projquota_rec_fixed_layout(&r, *q)) {
      qelt_warn("failed to decode quota data");
      kfree(q);
      return false;
    }
    struct wire_text path;
    if (!decode_str_align4(&r, &path.len, &path.str)) {
      // The entry id prints as one hex number with middle padded to 4 digits and last to 8: 1, 2,
      // 0x3A gives 100020000003A.
      qelt_err("eid: %X%04X%08X inode(%llu/%llu) space(%llu/%llu) get path failed", q->eid.first, q->eid.middle,
               q->eid.last, q->inodes_used, q->inode_limit, q->bytes_used, q->byte_limit);
      qelt_warn("failed to decode quota data");
      // The record is not in the list yet and owns no path, so freeing the struct is enough; the
      // error line needs its fields and therefore comes first.
      kfree(q);
      return false;
    }
    q->path = node_msg_text_dup(&path);
    plist_add_tail(recs, q);
    qelt_trace("eid: %X%04X%08X inode(%llu/%llu) space(%llu/%llu) path: %s project_id: %llu parent_project_id: %llu",
               q->eid.first, q->eid.middle, q->eid.last, q->inodes_used, q->inode_limit, q->bytes_used, q->byte_limit,
               q->path, q->project_id, q->parent_project_id);
  }
  return true;
}

void destroy_projquota_data_list_elems(struct plist* recs) {
  plist_for_each(node, recs) {
    struct projquota_data* q = static_cast<struct projquota_data*>(node->data);
    kfree(q->path);
    kfree(q);
  }
  plist_uninit(recs);
}

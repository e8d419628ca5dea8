// QoS messages: layouts in wire order, the record readers and the list helpers.
#include "source/common/net/msg/nodes/qos_msgs.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// The 68-byte record in wire order: entry id, read, write and total bandwidth, read, write and
// total operations, metadata operations.
template <typename Ctx, typename R>
static bool qos_rec_fixed_layout(Ctx* ctx, R& r) {
  // Fields go one by one because two structs share this template and differ in memory order:
  // qos_usage_record keeps total_bps after write_iops, yet it must be sent before read_iops.
  // Copying that struct as a block would mix up the values. The size is 12 bytes of entry id plus
  // 7 * 8 = 68.
  return wire_eid(ctx, r.eid) && wire_le<8>(ctx, r.read_bps) && wire_le<8>(ctx, r.write_bps) &&
         wire_le<8>(ctx, r.total_bps) && wire_le<8>(ctx, r.read_iops) && wire_le<8>(ctx, r.write_iops) &&
         wire_le<8>(ctx, r.total_iops) && wire_le<8>(ctx, r.qps);
}

// kind has to come first, since on decoding the test looks at the value just read. Kind 2 is
// followed by the path; with another kind the payload is 4 bytes and path is left alone.
template <typename Ctx, typename M>
static bool get_qos_info_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.kind) && (m.kind != GET_QOS_KIND_PATH || wire_str(ctx, m.path));
}

// A nest of records from a plist of qos_data, each followed by its path when with_path is set.
static void encode_qos_data_list(struct encode_ctx* ctx, const struct plist* recs, bool with_path) {
  // A null list is written as a list of 0 records, so the reader still finds a frame.
  u32 start = encode_list_begin(ctx, recs ? recs->count : 0);
  if (recs) {
    plist_for_each(node, recs) {
      const struct qos_data& r = *static_cast<const struct qos_data*>(node->data);
      qos_rec_fixed_layout(ctx, r);
      // The flag has to agree with the parser for that reply: the one for 2162 reads no paths, and
      // a text between its records would shift all that follow.
      if (with_path) encode_str_align4(ctx, r.path ? static_cast<u32>(strlen(r.path)) : 0, r.path ? r.path : "");
    }
  }
  encode_list_end(ctx, start);
}

// A reply's records: written from `recs_src`, read as a checked frame into `recs`.
template <bool with_path, typename M>
static bool wire_qos_data_recs(struct encode_ctx* ctx, const M& m) {
  encode_qos_data_list(ctx, m.recs_src, with_path);
  return true;
}
// with_path has no effect on reading. The frame is stored as it is, and the choice of parser
// decides whether a path is expected after a record.
template <bool with_path, typename M>
static bool wire_qos_data_recs(struct decode_ctx* ctx, M& m) {
  return decode_list_frame(ctx, &m.recs);
}

template <typename Ctx, typename M>
static bool get_qos_info_resp_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.value) && wire_qos_data_recs<true>(ctx, m);
}

template <typename Ctx, typename M>
static bool set_qos_info_msg_layout(Ctx* ctx, M& m) {
  return wire_eid(ctx, m.eid) && wire_str4(ctx, m.path);
}

template <typename Ctx, typename M>
static bool rm_qos_info_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.value) && wire_eid(ctx, m.eid) && wire_str4(ctx, m.path);
}

// The usage list's total counts its 8 header bytes; a received count must match its bytes.
static bool wire_usage_recs(struct encode_ctx* ctx, const struct get_qos_client_info_msg& m) {
  u32 start = encode_list_begin(ctx, m.count);
  // The records come from a plain array, not a plist. With a count of 0 recs is not touched and
  // may be null.
  for (u32 i = 0; i < m.count; i++) qos_rec_fixed_layout(ctx, m.recs[i]);
  encode_list_end(ctx, start);
  return true;
}
static bool wire_usage_recs(struct decode_ctx* ctx, struct get_qos_client_info_msg& m) {
  // The product is taken in 64 bits because a large count would wrap in 32: 63161284 * 68 is
  // 4294967312, which would become 16 and match a list of 16 bytes. With a matching size, 3
  // records need exactly 204 bytes.
  return decode_list_frame(ctx, &m.view) && static_cast<u64>(m.view.count) * QOS_WIRE_REC_LEN == m.view.bytes;
}

template <typename Ctx, typename M>
static bool get_qos_client_info_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.num_id) && wire_usage_recs(ctx, m);
}

// The payload is the list alone, without the leading number that the 2128 reply carries.
template <typename Ctx, typename M>
static bool get_qos_client_info_resp_layout(Ctx* ctx, M& m) {
  return wire_qos_data_recs<false>(ctx, m);
}

// --- slots ---------------------------------------------------------------------------------------
void get_qos_info_msg_encode_payload(struct msg* m, struct encode_ctx* ctx) {
  get_qos_info_msg_layout(ctx, *container_of(m, const struct get_qos_info_msg, base));
}
// Fails without reading from the context, so this table cannot decode a query; the serving side
// has to use the peer slot.
bool get_qos_info_msg_decode_payload(struct msg*, struct decode_ctx*) {
  qelt_notice_once("");
  return false;
}
bool get_qos_info_msg_peer_decode_payload(struct msg* m, struct decode_ctx* ctx) {
  return get_qos_info_msg_layout(ctx, *container_of(m, struct get_qos_info_msg, base));
}

void get_qos_info_resp_encode_payload(struct msg*, struct encode_ctx*) { qelt_notice_once(""); }
bool get_qos_info_resp_decode_payload(struct msg* m, struct decode_ctx* ctx) {
  return get_qos_info_resp_layout(ctx, *container_of(m, struct get_qos_info_resp, base));
}
void get_qos_info_resp_peer_encode_payload(struct msg* m, struct encode_ctx* ctx) {
  get_qos_info_resp_layout(ctx, *container_of(m, const struct get_qos_info_resp, base));
}

MSG_DEFINE_CODEC(set_qos_info_msg, set_qos_info_msg)
MSG_DEFINE_CODEC(rm_qos_info_msg, rm_qos_info_msg)
MSG_DEFINE_CODEC(get_qos_client_info_msg, get_qos_client_info_msg)
MSG_DEFINE_CODEC(get_qos_client_info_resp, get_qos_client_info_resp)

const struct msg_ops ListQosInfo_ops = MSG_OPS(get_qos_info_msg, msg_get_feature_mask, false);
const struct msg_ops ListQosInfoResp_ops = MSG_OPS(get_qos_info_resp, msg_get_feature_mask, false);
const struct msg_ops AddQosInfo_ops = MSG_OPS(set_qos_info_msg, msg_get_feature_mask, false);
const struct msg_ops RmQosInfo_ops = MSG_OPS(rm_qos_info_msg, msg_get_feature_mask, false);
const struct msg_ops get_qos_client_info_ops = MSG_OPS(get_qos_client_info_msg, msg_get_feature_mask, false);
const struct msg_ops get_qos_client_info_resp_ops = MSG_OPS(get_qos_client_info_resp, msg_get_feature_mask, false);

// --- initialisers ------------------------------------------------------------------------------
void get_qos_info_msg_init(struct get_qos_info_msg* m, const char* path) {
  msg_init(&m->base, QELT_OP_GET_QOS, &ListQosInfo_ops);
  m->kind = GET_QOS_KIND_PATH;
  m->path = node_msg_text(path);
}

void set_qos_info_msg_init(struct set_qos_info_msg* m, const struct entry_id_u32* eid, const char* path) {
  msg_init(&m->base, QELT_OP_SET_QOS, &AddQosInfo_ops);
  // Written after msg_init, which sets up base, so that this value is the one that stands.
  m->base.feature_flags = SET_QOS_INFO_MSG_FLAG;
  m->eid = *eid;
  m->path = node_msg_text(path);
}

// Names the directory by entry id and by the caller's path, where the project-quota removal sends
// an empty path.
void rm_qos_info_msg_init(struct rm_qos_info_msg* m, const struct entry_id_u32* eid, const char* path) {
  msg_init(&m->base, QELT_OP_RM_QOS, &RmQosInfo_ops);
  m->value = 0;
  m->eid = *eid;
  m->path = node_msg_text(path);
}

// Stores only the pointer to the records; they are read when the message is encoded. The struct is
// cleared first, which leaves view empty on the sending side.
void get_qos_client_info_msg_init(struct get_qos_client_info_msg* m, num_node_id num_id, u32 count,
                                  const struct qos_usage_record* recs) {
  *m = get_qos_client_info_msg{};
  msg_init(&m->base, QELT_OP_GET_QOS_CLIENT_INFO, &get_qos_client_info_ops);
  m->num_id = num_id;
  m->count = count;
  m->recs = recs;
}

void get_qos_info_resp_msg_init(struct msg* m) {
  struct get_qos_info_resp* r = container_of(m, struct get_qos_info_resp, base);
  *r = get_qos_info_resp{};
  // The clearing above covers base as well, so msg_init has to run after it.
  msg_init(&r->base, QELT_OP_GET_QOS_RESP, &ListQosInfoResp_ops);
}

void get_qos_client_info_resp_msg_init(struct msg* m) {
  struct get_qos_client_info_resp* r = container_of(m, struct get_qos_client_info_resp, base);
  *r = get_qos_client_info_resp{};
  msg_init(&r->base, QELT_OP_GET_QOS_CLIENT_INFO_RESP, &get_qos_client_info_resp_ops);
}

// --- records -----------------------------------------------------------------------------------
#define QOS_REC_FMT "eid: %X%04X%08X qos bps %lld/%lld iops %lld/%lld bps %lld iops %lld qps %lld"
// The order follows QOS_REC_FMT, with both totals after the read and write pairs, and not the wire
// order; change the two macros together. The argument is evaluated ten times, so pass a plain
// pointer.
#define QOS_REC_ARGS(q)                                                                                             \
  (q)->eid.first, (q)->eid.middle, (q)->eid.last, (long long)(q)->read_bps, (long long)(q)->write_bps,              \
      (long long)(q)->read_iops, (long long)(q)->write_iops, (long long)(q)->total_bps, (long long)(q)->total_iops, \
      (long long)(q)->qps

// The next record's fixed part in a new qos_data, or none (with the warning) when it does not fit.
static struct qos_data* qos_rec_read_fixed(struct decode_ctx* r) {
  // Zeroed memory keeps path null for records that come without one, and the destroy helper can
  // then pass it to kfree, which accepts null.
  struct qos_data* q = static_cast<struct qos_data*>(os_kzalloc(sizeof(*q)));
  if (!qos_rec_fixed_layout(r, *q)) {
    qelt_warn("failed to decode");
    kfree(q);
    return nullptr;
  }
  return q;
}

// Takes a fixed part and a path per record, in the order encode_qos_data_list writes them. On
// false, the records appended so far belong to the caller, who frees them with
// destroy_qos_data_list_elems.
bool get_qos_info_resp_parseqos_data_list(const struct get_qos_info_resp* m, struct plist* recs) {
  struct decode_ctx r = list_view_reader(&m->recs);
  for (u32 i = 0; i < m->recs.count; i++) {
    struct qos_data* q = qos_rec_read_fixed(&r);
    if (!q) return false;
    struct wire_text path;
    if (!decode_str_align4(&r, &path.len, &path.str)) {
      qelt_warn(QOS_REC_FMT " get path failed", QOS_REC_ARGS(q));
      qelt_warn("failed to decode");
      // No path has been attached and the record is in no list, so this is its only owner.
      kfree(q);
      return false;
    }
    // The record gets a text of its own, which destroy_qos_data_list_elems frees with it.
    q->path = node_msg_text_dup(&path);
    plist_add_tail(recs, q);
    qelt_trace(QOS_REC_FMT " path %s", QOS_REC_ARGS(q), q->path);
  }
  return true;
}

// Steps from one 68-byte record straight to the next, since no paths are sent in this reply. A
// failure part-way leaves the earlier records for the caller to free.
bool get_qos_client_info_resp_parseqos_data_list(const struct get_qos_client_info_resp* m, struct plist* recs) {
  struct decode_ctx r = list_view_reader(&m->recs);
  for (u32 i = 0; i < m->recs.count; i++) {
    struct qos_data* q = qos_rec_read_fixed(&r);
    if (!q) return false;
    plist_add_tail(recs, q);
    qelt_trace("eid: %X%04X%08X qos bps %llu/%llu/%llu(R/W/T) iops %llu/%llu/%llu(R/W/T) qps %llu", q->eid.first,
               q->eid.middle, q->eid.last, (unsigned long long)q->read_bps, (unsigned long long)q->write_bps,
               (unsigned long long)q->total_bps, (unsigned long long)q->read_iops, (unsigned long long)q->write_iops,
               (unsigned long long)q->total_iops, (unsigned long long)q->qps);
  }
  return true;
}

// Frees the path before the record that points to it, and the nodes last, because the loop still
// needs them to reach the records.
void destroy_qos_data_list_elems(struct plist* recs) {
  plist_for_each(node, recs) {
    struct qos_data* q = static_cast<struct qos_data*>(node->data);
    kfree(q->path);
    kfree(q);
  }
  plist_uninit(recs);
}

// Granted limits are the same qos_data with a null path, so the common cleanup fits.
void destroy_qos_client_info_list_elems(struct plist* recs) { destroy_qos_data_list_elems(recs); }

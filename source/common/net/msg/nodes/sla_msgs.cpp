// SLA query and answer messages: layouts, the answer's size check and its batching.
#include "source/common/net/msg/nodes/sla_msgs.h"

#include "kernel/slab.h"
#include "source/os/log.h"

// Encodes and decodes the SLA query and its answers, and splits a long answer into sendable
// pieces. A holding reply collects the records; the batching function lends them to a temporary
// reply and passes that to a callback, for which get_sla_info_resp_msg_xlate can produce the
// bytes. The records have one owner throughout, the holding reply.
template <typename Ctx, typename M>
static bool get_sla_info_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.scope) && (m.scope != GET_SLA_SCOPE_ONE || wire_eid(ctx, m.eid));
}

static bool wire_sla_recs(struct encode_ctx* ctx, const struct get_sla_info_resp& m) {
  encode_sla_data_list(ctx, &m.recs);
  return true;
}
static bool wire_sla_recs(struct decode_ctx* ctx, struct get_sla_info_resp& m) {
  return decode_sla_data_list_preprocess(ctx, &m.view);
}

template <typename Ctx, typename M>
static bool GetSlaInfoResp_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.scope) && wire_sla_recs(ctx, m);
}

MSG_DEFINE_CODEC(get_sla_info_msg, get_sla_info_msg)
MSG_DEFINE_CODEC(GetSlaInfoResp, get_sla_info_resp)

const struct msg_ops get_sla_info_msg_ops = MSG_OPS(get_sla_info_msg, msg_get_feature_mask, false);
const struct msg_ops GetSlaInfoResp_ops = MSG_OPS(GetSlaInfoResp, msg_get_feature_mask, false);

void get_sla_info_msg_init(struct msg* m) {
  struct get_sla_info_msg* q = container_of(m, struct get_sla_info_msg, base);
  *q = get_sla_info_msg{};
  msg_init(&q->base, QELT_OP_GET_SLA, &get_sla_info_msg_ops);
}

void get_sla_info_resp_msg_init(struct get_sla_info_resp* reply, u32 scope) {
  *reply = get_sla_info_resp{};
  msg_init(&reply->base, QELT_OP_GET_SLA_RESP, &GetSlaInfoResp_ops);
  reply->scope = scope;
  plist_init(&reply->recs);
}

void get_sla_info_resp_msg_uninit(struct get_sla_info_resp* reply) {
  plist_for_each(node, &reply->recs) sla_reply_record_free(static_cast<struct sla_reply_record*>(node->data));
  plist_uninit(&reply->recs);
}

u32 get_sla_info_resp_msg_xlate(struct get_sla_info_resp* reply, char* buf, size_t buf_size) {
  u32 len = msg_get_len(&reply->base);
  // A datagram cannot carry more, whatever the buffer holds.
  size_t room = buf_size < SLA_RESP_MAX_DATAGRAM ? buf_size : SLA_RESP_MAX_DATAGRAM;
  // An exact fit passes. With a 70000-byte buffer, room is 65507, so a 66000-byte answer is
  // refused before anything is encoded.
  if (room < len) {
    WARN_ONCE(1, "buff size: %zu msg_len: %u", room, len);
    qelt_info("unable to xlate forward response");
    return 0;
  }
  return msg_encode_to_buf(&reply->base, buf, room);
}

// 130 records go out as 64, 64 and 2; 128 as 64, 64 and 0; an empty holding reply still sends one
// empty answer.
void get_sla_info_resp_msg_send_in_batches(const struct get_sla_info_resp* holding, bool local_sla,
                                           sla_resp_send_fn send, void* arg) {
  struct get_sla_info_resp sending;
  get_sla_info_resp_msg_init(&sending, holding->scope);
  plist_for_each(node, &holding->recs) {
    plist_add_tail(&sending.recs, node->data);
    if (sending.recs.count == SLA_RESP_MAX_RECORDS) {
      send(&sending, arg);
      // Drops only the nodes. get_sla_info_resp_msg_uninit would free the records, which the
      // holding reply still owns.
      plist_uninit(&sending.recs);
      get_sla_info_resp_msg_init(&sending, holding->scope);
      if (local_sla) qelt_trace("get sla info resp msg sending");
    }
  }
  send(&sending, arg);
  plist_uninit(&sending.recs);
}

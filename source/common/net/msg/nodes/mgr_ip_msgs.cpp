// Management address list messages.
#include "source/common/net/msg/nodes/mgr_ip_msgs.h"

// Encodes and decodes the management address reply through one layout template and sets up both
// messages; the request has no layout of its own and uses the generic payload functions.
template <typename Ctx, typename M>
static bool get_all_mgr_ip_resp_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.value) && wire_str(ctx, m.mgr_ips);
}

MSG_DEFINE_CODEC(get_all_mgr_ip_resp_msg, get_all_mgr_ip_resp_msg)

const struct msg_ops get_all_mgr_ip_msg_ops = {
    .encode_payload = net_msg_encode_payload,
    .decode_payload = net_msg_decode_payload,
    .process = msg_processing,
    .get_feature_mask = msg_get_feature_mask,
};
const struct msg_ops get_all_mgr_ip_resp_msg_ops = MSG_OPS(get_all_mgr_ip_resp_msg, msg_get_feature_mask, false);

void get_all_mgr_ip_msg_init(struct get_all_mgr_ip_msg* m) {
  msg_init(&m->base, QELT_OP_GET_ALL_MGR_IP, &get_all_mgr_ip_msg_ops);
}

void get_all_mgr_ip_resp_msg_init(struct get_all_mgr_ip_resp_msg* m, const char* mgr_ips, u32 len) {
  msg_init(&m->base, QELT_OP_GET_ALL_MGR_IP_RESP, &get_all_mgr_ip_resp_msg_ops);
  m->value = 0;
  // The text is borrowed, so it must outlive the encoding. A null pointer gives the empty text
  // with length 0, whatever `len` says.
  m->mgr_ips = wire_text{mgr_ips ? mgr_ips : "", mgr_ips ? len : 0};
}

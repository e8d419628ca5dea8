// The management address list over UDP: the bare request (1173) and the answer (1174) that
// carries every management address as one comma-separated text.
#pragma once

#include "source/common/net/msg/nodes/node_msg_fields.h"

struct get_all_mgr_ip_msg {  // 1173: the header alone
  struct msg base;
};

struct get_all_mgr_ip_resp_msg {  // 1174
  struct msg base;
  u32 value;                 // not used by the client
  struct wire_text mgr_ips;  // decoded: points into the receive buffer
};

MSG_DECLARE_CODEC(get_all_mgr_ip_resp_msg);

extern const struct msg_ops get_all_mgr_ip_msg_ops;
// The answer's handler, which the module's UDP server runs (source/module/udp_handlers),
// replaces the client's address list when it differs and marks the list known.
extern const struct msg_ops get_all_mgr_ip_resp_msg_ops;

void get_all_mgr_ip_msg_init(struct get_all_mgr_ip_msg* m);
void get_all_mgr_ip_resp_msg_init(struct get_all_mgr_ip_resp_msg* m, const char* mgr_ips, u32 len);

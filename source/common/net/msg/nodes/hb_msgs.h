// Node presence: the heartbeat (one node's record), the bare heartbeat request and the
// remove-node request, which travel mostly over UDP between the client and the management and
// metadata servers. Decoded texts, feature bits and NIC lists point into the receive buffer.
#pragma once

#include "source/common/net/msg/nodes/node_msg_fields.h"

// Heartbeat header feature flags.
#define HB_MSG_FLAG_VERSION_TEXT 0x8
#define HB_MSG_FLAG_MOUNT 0x10
#define HB_MSG_FLAG_NIC_STATE 0x20
#define HB_MSG_FLAG_NIC_LINK_LAYER 0x40
#define HB_MSG_FEATURE_MASK 0x7b
#define HB_REQ_MSG_FEATURE_MASK 0x39
// The version code that the client reports for itself, in its heartbeats, registrations and its
// local node record, and its version text there and in the module information block.
#define QELT_CLIENT_VERSION_CODE 0x04060D01u
#define QELT_CLIENT_VERSION_STR "6.13.1.0.981rovo"

// What the client sends: answers and re-registration, registration with metadata servers, requests.
#define HB_MSG_CLIENT_FLAGS 0x1a
#define HB_MSG_CLIENT_FLAGS_NO_MOUNT 0xa
#define HB_REQ_MSG_CLIENT_FLAGS 0x39

struct hb_msg_ex {  // 1020
  struct msg base;
  struct wire_text str_id;
  u32 node_type;
  u32 version_code;
  struct wire_text version_text;  // read only with flag 0x8; always written
  num_node_id num_id;
  num_node_id root_owner;
  bool root_is_group;
  bool is_master;
  u64 reserved1;
  u64 reserved2;
  u16 udp_port;
  u16 tcp_port;
  struct wire_text ack_id;    // str4; empty: no acknowledgement wanted
  struct wire_text mnt_path;  // flag 0x10, with the mount time; written only, never read
  struct wire_text mnt_time;
  struct msg_bits features;  // writing: the set; read: the field's first byte
  struct msg_nics nics;      // writing: the list; read: the checked records
};

struct hb_req_msg_ex {  // 1019
  struct msg base;
};

struct rm_node_msg_ex {  // 1013
  struct msg base;
  num_node_id num_id;
  u16 node_type;
  struct wire_text ack_id;
};

MSG_DECLARE_CODEC(hb_msg_ex);
MSG_DECLARE_CODEC(rm_node_msg_ex);
u16 hb_msg_ex_get_feature_mask(struct msg* m);      // 0x7b
u16 hb_req_msg_ex_get_feature_mask(struct msg* m);  // 0x39

// The module's UDP server runs them with their handlers (source/module/udp_handlers), which
// update the node stores and answer the sender.
extern const struct msg_ops hb_msg_ex_ops;
extern const struct msg_ops hb_req_msg_ex_ops;
extern const struct msg_ops rm_node_msg_ex_ops;

// The record is filled by the caller; these set the op code, table and feature flags.
void hb_msg_ex_init(struct hb_msg_ex* m, u16 feature_flags);
void hb_req_msg_ex_init(struct hb_req_msg_ex* m);
void rm_node_msg_ex_init(struct rm_node_msg_ex* m, u16 node_type, num_node_id num_id, const char* ack_id);

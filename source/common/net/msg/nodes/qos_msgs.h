// QoS messages: the fetch of every directory's limits (2127, reply 2128), the report of this
// client's usage for its share of each limit (2161, reply 2162), and the set (2129) and remove
// (2131) requests, whose replies are integer status messages.
#pragma once

#include "source/common/net/msg/nodes/node_msg_fields.h"

// One directory's QoS values; the path is an owned text or none.
struct qos_data {
  struct entry_id_u32 eid;
  s64 read_bps;
  s64 write_bps;
  s64 total_bps;
  s64 read_iops;
  s64 write_iops;
  s64 total_iops;
  s64 qps;
  char* path;
};

// One directory's usage as the QoS service keeps it; note the memory order of the values.
struct qos_usage_record {
  struct entry_id_u32 eid;
  s64 read_bps;
  s64 write_bps;
  s64 read_iops;
  s64 write_iops;
  s64 total_bps;
  s64 total_iops;
  s64 qps;
};

#define QOS_WIRE_REC_LEN 68
#define GET_QOS_KIND_PATH 2

struct get_qos_info_msg {  // 2127
  struct msg base;
  u32 kind;               // the client sends 2
  struct wire_text path;  // only with kind 2
};

struct get_qos_info_resp {  // 2128
  struct msg base;
  u32 value;                     // not read by the client
  struct list_view recs;         // read: the records after the count
  const struct plist* recs_src;  // writing: qos_data records
};

#define SET_QOS_INFO_MSG_FLAG 0x1
struct set_qos_info_msg {  // 2129
  struct msg base;
  struct entry_id_u32 eid;
  struct wire_text path;
};

struct rm_qos_info_msg {  // 2131
  struct msg base;
  u32 value;  // 0
  struct entry_id_u32 eid;
  struct wire_text path;
};

struct get_qos_client_info_msg {  // 2161
  struct msg base;
  num_node_id num_id;
  u32 count;
  const struct qos_usage_record* recs;  // writing
  struct list_view view;                // read: count records of 68 bytes
};

struct get_qos_client_info_resp {  // 2162
  struct msg base;
  struct list_view recs;         // read: the records after the count
  const struct plist* recs_src;  // writing: qos_data records (paths not sent)
};

// The client only sends 2127 and only receives 2128; see the project-quota messages.
void get_qos_info_msg_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool get_qos_info_msg_decode_payload(struct msg* m, struct decode_ctx* ctx);  // placeholder
bool get_qos_info_msg_peer_decode_payload(struct msg* m, struct decode_ctx* ctx);
void get_qos_info_resp_encode_payload(struct msg* m, struct encode_ctx* ctx);  // placeholder
bool get_qos_info_resp_decode_payload(struct msg* m, struct decode_ctx* ctx);
void get_qos_info_resp_peer_encode_payload(struct msg* m, struct encode_ctx* ctx);
MSG_DECLARE_CODEC(set_qos_info_msg);
MSG_DECLARE_CODEC(rm_qos_info_msg);
MSG_DECLARE_CODEC(get_qos_client_info_msg);
MSG_DECLARE_CODEC(get_qos_client_info_resp);

extern const struct msg_ops ListQosInfo_ops;
extern const struct msg_ops ListQosInfoResp_ops;
extern const struct msg_ops AddQosInfo_ops;
extern const struct msg_ops RmQosInfo_ops;
extern const struct msg_ops get_qos_client_info_ops;
extern const struct msg_ops get_qos_client_info_resp_ops;

void get_qos_info_msg_init(struct get_qos_info_msg* m, const char* path);
void set_qos_info_msg_init(struct set_qos_info_msg* m, const struct entry_id_u32* eid, const char* path);
void rm_qos_info_msg_init(struct rm_qos_info_msg* m, const struct entry_id_u32* eid, const char* path);
// The records must stay unchanged until the message has been sent.
void get_qos_client_info_msg_init(struct get_qos_client_info_msg* m, num_node_id num_id, u32 count,
                                  const struct qos_usage_record* recs);
// The factory's initialisers of received 2128 and 2162: msg_init with the table, empty fields.
void get_qos_info_resp_msg_init(struct msg* m);
void get_qos_client_info_resp_msg_init(struct msg* m);

// Append one new qos_data per record; false at the first record that does not decode, the
// records before it staying in the list. Granted limits come without path.
bool get_qos_info_resp_parseqos_data_list(const struct get_qos_info_resp* m, struct plist* recs);
bool get_qos_client_info_resp_parseqos_data_list(const struct get_qos_client_info_resp* m, struct plist* recs);
// Free each record's path and the record, then every node; the list is left empty.
void destroy_qos_data_list_elems(struct plist* recs);
void destroy_qos_client_info_list_elems(struct plist* recs);

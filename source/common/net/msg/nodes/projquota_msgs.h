// Project-quota messages: the fetch of every quota (2119) with its reply of quota records (2120),
// and the set (2121) and remove (2123) requests, whose replies are integer status messages.
// Entry ids travel as the triple first, eight-digit, four-digit number.
#pragma once

#include "source/common/net/msg/nodes/node_msg_fields.h"

#define GET_PROJQUOTA_KIND_PATH 3
struct get_projquota_info_msg {  // 2119
  struct msg base;
  u32 kind;               // the client sends 3
  struct wire_text path;  // only with kind 3
};

// One directory's project quota as the reply carries it; the path is an owned text or none.
#define PROJQUOTA_WIRE_FIXED_LEN 76
struct projquota_data {
  u64 project_id;
  u64 inodes_used;
  u64 inode_limit;
  u64 bytes_used;
  u64 byte_limit;
  u64 value40;  // carried along, not read by the client
  u64 value48;
  struct entry_id_u32 eid;
  u64 parent_project_id;
  char* path;
};

struct get_projquota_info_resp {  // 2120
  struct msg base;
  u32 value;  // not read by the client
  bool inode_data_valid;
  bool space_data_valid;
  struct list_view recs;         // read: the records after the count
  const struct plist* recs_src;  // writing: projquota_data records
};

struct set_projquota_info_msg {  // 2121
  struct msg base;
  struct entry_id_u32 eid;
  u64 value1;  // the client sends 0
  u64 value2;
  struct wire_text path;
};

struct rm_projquota_info_msg {  // 2123
  struct msg base;
  u32 value;  // 0
  struct entry_id_u32 eid;
  struct wire_text path;  // sent empty
};

// The client only sends 2119 and only receives 2120, so its tables hold placeholders in the
// other direction; the serving side uses the peer slots, made from the same layouts.
void get_projquota_info_msg_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool get_projquota_info_msg_decode_payload(struct msg* m, struct decode_ctx* ctx);  // placeholder
bool get_projquota_info_msg_peer_decode_payload(struct msg* m, struct decode_ctx* ctx);
void get_projquota_info_resp_encode_payload(struct msg* m, struct encode_ctx* ctx);  // placeholder
bool get_projquota_info_resp_decode_payload(struct msg* m, struct decode_ctx* ctx);
void get_projquota_info_resp_peer_encode_payload(struct msg* m, struct encode_ctx* ctx);
MSG_DECLARE_CODEC(set_projquota_info_msg);
MSG_DECLARE_CODEC(rm_projquota_info_msg);

extern const struct msg_ops ListProjectQuotaInfo_ops;
extern const struct msg_ops get_projquota_info_resp_ops;
extern const struct msg_ops AddProjectQuotaInfo_ops;
extern const struct msg_ops rm_projquota_info_ops;

void get_projquota_info_msg_init(struct get_projquota_info_msg* m, const char* path);
// The factory's initialiser of a received 2120: msg_init with its table, empty payload fields.
void get_projquota_info_resp_msg_init(struct msg* m);
void set_projquota_info_msg_init(struct set_projquota_info_msg* m, const struct entry_id_u32* eid, const char* path);
void rm_projquota_info_msg_init(struct rm_projquota_info_msg* m, const struct entry_id_u32* eid);

bool get_projquota_info_resp_get_inode_data_valid(const struct get_projquota_info_resp* m);
bool get_projquota_info_resp_get_space_data_valid(const struct get_projquota_info_resp* m);
// Appends one new projquota_data per record; false at the first record that does not decode,
// the records before it staying in the list.
bool get_projquota_info_resp_parse_quota_data_list(const struct get_projquota_info_resp* m, struct plist* recs);
// Frees each record's path and the record, then every node; the list is left empty.
void destroy_projquota_data_list_elems(struct plist* recs);

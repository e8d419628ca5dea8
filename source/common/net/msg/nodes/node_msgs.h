// Node and cluster request messages and their replies: the ack, the peer information that opens
// a connection, path ownership and entry information, the access mode and cluster information,
// registration, the node lists and the storage-target, zone, mirror, standby and state maps.
// Each type has one layout for both directions; decoded texts and lists point into the receive
// buffer.
#pragma once

#include "source/common/net/msg/nodes/node_msg_fields.h"
#include "source/common/storage/pattern_stripe.h"

// --- ack (4003) and peer info (4011) -------------------------------------------------------------
struct ack_msg_ex {
  struct msg base;
  struct wire_text ack_id;  // empty: no acknowledgement wanted
};

struct peer_info_msg {
  struct msg base;
  u32 node_type;
  num_node_id num_id;
};

// --- path ownership (2035, 2036) and entry information (2045, 2046) ------------------------------
struct find_owner_msg {
  struct msg base;
  u32 num_components;
  u32 num_resolved;
  struct entry_info start;
  struct wire_text path;
};

struct find_owner_resp_msg {
  struct msg base;
  u32 result;  // nonzero: the payload ends here
  struct entry_info entry;
  u32 num_resolved;
};

struct get_entry_info_msg {
  struct msg base;
  struct entry_info entry;
};

#define GET_ENTRY_INFO_RESP_FLAG_U64 0x2
#define GET_ENTRY_INFO_RESP_FLAG_TAIL 0x8
#define GET_ENTRY_INFO_RESP_TEXT_LEN 32
struct get_entry_info_resp_msg {
  struct msg base;
  u32 result;
  struct pattern_stripe_header pattern_hdr;
  const char* pattern;  // the whole stripe pattern record, pattern_hdr.total_len bytes
  u32 value3;
  char text4[GET_ENTRY_INFO_RESP_TEXT_LEN];  // at most 31 characters; a longer one fails the decode
  u16 value5;
  bool flag6;
  u32 value7;  // only with flag6
  u32 value8;
  u64 value9;    // feature flag 0x2
  u64 value10a;  // feature flag 0x8, with the two below
  u32 value10b;
  struct wire_text text10c;
};

// --- access mode (1097, 1098) and cluster information (1230, 1231) -------------------------------
#define GET_CLIENT_ACCESS_MODE_MSG_FLAG 0x1
struct get_client_access_mode_msg {
  struct msg base;
  struct wire_text cluster_path;
  struct wire_text client_id;
  struct msg_nics nics;
};

struct get_client_access_mode_resp_msg {
  struct msg base;
  u32 access_mode;  // 0 denied, 1 read-only, other read-write
};

#define CLUSTER_INFO_FIELDS 8
struct get_cluster_info_msg {
  struct msg base;
  u64 fields[CLUSTER_INFO_FIELDS];  // the client sends zeros
};

struct get_cluster_info_resp_msg {
  struct msg base;
  u64 cluster_uuid;
  u64 fields[CLUSTER_INFO_FIELDS];
};

// --- registration (1039, 1040) -----------------------------------------------------------------
#define REGISTER_NODE_MSG_FLAG_MOUNT 0x8
#define REGISTER_NODE_MSG_FLAGS 0xd
struct register_node_msg {
  struct msg base;
  struct msg_bits features;
  u64 reserved1;
  u64 reserved2;
  struct wire_text str_id;
  struct msg_nics nics;
  u32 node_type;
  u32 version_code;
  struct wire_text version_text;
  num_node_id num_id;
  num_node_id root_owner;
  bool root_is_group;
  u16 udp_port;
  u16 tcp_port;
  struct wire_text mnt_path;  // feature flag 0x8, with the mount time
  struct wire_text mnt_time;
};

struct register_node_resp_msg {
  struct msg base;
  num_node_id num_id;
};

// --- node list (1018) --------------------------------------------------------------------------
#define GET_NODES_RESP_FLAG_VERSION_TEXT 0x4
#define GET_NODES_RESP_FLAG_COUNT_ONLY 0x8
#define GET_NODES_RESP_FLAG_NIC_STATE 0x80
#define GET_NODES_RESP_FLAG_NIC_LINK_LAYER 0x100
#define GET_NODES_RESP_FEATURE_MASK 0x18d
struct get_nodes_resp_msg {
  struct msg base;
  u32 count;                 // count-only replies
  const struct plist* recs;  // writing: node_rec records
  struct list_view nodes;    // read: the checked records
  num_node_id root_owner;
  bool root_is_group;
};

// The record options that a get-nodes reply announces in its feature flags.
struct node_list_opts get_nodes_resp_msg_list_opts(const struct get_nodes_resp_msg* m);

// --- cluster maps (1026, 1076, 1048, 1080, 1050, 1054) -------------------------------------------
struct get_osd_map_resp_msg {
  struct msg base;
  struct msg_list osd_ids;   // u16
  struct msg_list node_ids;  // u32, parallel
};

struct get_zone_map_resp_msg {
  struct msg base;
  struct msg_list osd_ids;   // u16
  struct msg_list zone_ids;  // u16, parallel
};

struct get_mirror_group_resp_msg {
  struct msg base;
  struct msg_list group_ids;  // three u16 lists
  struct msg_list master_ids;
  struct msg_list slave_ids;
};

struct get_standby_groups_resp_msg {
  struct msg base;
  struct msg_list group_ids;  // three u16 lists
  struct msg_list master_ids;
  struct msg_list slave_ids;
};

struct get_osd_stat_resp_msg {
  struct msg base;
  struct msg_list ids;    // u16
  struct msg_list list2;  // u8
  struct msg_list list3;  // u8
};

#define GET_STATS_AND_MGROUPS_FLAG_NODE_TYPE 0x1
struct get_stats_and_mgroups_resp_msg {
  struct msg base;
  struct msg_list group_ids;  // u16
  struct msg_list master_ids;
  struct msg_list slave_ids;
  struct msg_list state_ids;     // u16
  struct msg_list reach_states;  // u8, parallel to state_ids
  struct msg_list consist_states;
  u32 node_type;  // feature flag 0x1; 0 without it
};

// --- slots and tables ----------------------------------------------------------------------------
MSG_DECLARE_CODEC(ack_msg_ex);
MSG_DECLARE_CODEC(peer_info_msg);
MSG_DECLARE_CODEC(find_owner_msg);
MSG_DECLARE_CODEC(find_owner_resp_msg);
MSG_DECLARE_CODEC(get_client_access_mode_msg);
MSG_DECLARE_CODEC(get_client_access_mode_resp_msg);
MSG_DECLARE_CODEC(get_cluster_info_msg);
MSG_DECLARE_CODEC(get_cluster_info_resp_msg);
MSG_DECLARE_CODEC(register_node_msg);
MSG_DECLARE_CODEC(register_node_resp_msg);
MSG_DECLARE_CODEC(get_entry_info_msg);
MSG_DECLARE_CODEC(get_entry_info_resp_msg);
MSG_DECLARE_CODEC(get_nodes_resp_msg);
MSG_DECLARE_CODEC(get_osd_map_resp_msg);
MSG_DECLARE_CODEC(get_zone_map_resp_msg);
MSG_DECLARE_CODEC(get_mirror_group_resp_msg);
MSG_DECLARE_CODEC(get_standby_groups_resp_msg);
MSG_DECLARE_CODEC(get_osd_stat_resp_msg);
MSG_DECLARE_CODEC(get_stats_and_mgroups_resp_msg);

u16 get_client_access_mode_msg_get_feature_mask(struct msg* m);      // 0x1
u16 get_entry_info_resp_msg_get_feature_mask(struct msg* m);         // 0xa
u16 get_nodes_resp_msg_get_feature_mask(struct msg* m);              // 0x18d
u16 get_stats_and_mgroups_resp_msg_get_feature_mask(struct msg* m);  // 0x1

extern const struct msg_ops ack_msg_ops;
extern const struct msg_ops peer_info_msg_ops;
extern const struct msg_ops find_owner_msg_ops;
extern const struct msg_ops find_owner_resp_msg_ops;
extern const struct msg_ops get_client_access_mode_msg_ops;
extern const struct msg_ops get_client_access_mode_resp_msg_ops;
extern const struct msg_ops get_cluster_info_msg_ops;
extern const struct msg_ops get_cluster_info_resp_msg_ops;
extern const struct msg_ops register_node_msg_ops;
extern const struct msg_ops register_node_resp_msg_ops;
extern const struct msg_ops get_entry_info_msg_ops;
extern const struct msg_ops get_entry_info_resp_msg_ops;
extern const struct msg_ops get_nodes_resp_msg_ops;
extern const struct msg_ops get_osd_map_resp_msg_ops;
extern const struct msg_ops get_zone_map_resp_msg_ops;
extern const struct msg_ops get_mirror_group_resp_msg_ops;
extern const struct msg_ops get_standby_groups_resp_msg_ops;
extern const struct msg_ops get_osd_stat_resp_msg_ops;
extern const struct msg_ops get_stats_and_mgroups_resp_msg_ops;

// Request initialisers; texts are measured here with their string length.
void ack_msg_ex_init(struct ack_msg_ex* m, const char* ack_id);
void peer_info_msg_init(struct peer_info_msg* m, u32 node_type, num_node_id num_id);
void find_owner_msg_init(struct find_owner_msg* m, u32 num_components, u32 num_resolved, const struct entry_info* start,
                         const char* path);
void get_client_access_mode_msg_init(struct get_client_access_mode_msg* m, const char* cluster_path,
                                     const char* client_id, const struct plist* nics);
void get_cluster_info_msg_init(struct get_cluster_info_msg* m);
void get_entry_info_msg_init(struct get_entry_info_msg* m, const struct entry_info* entry);
// The record itself is filled by the caller; this sets the op code, table and feature flags 0xd.
void register_node_msg_init(struct register_node_msg* m);

// S3 tiering and rename messages: the old and new path of a renamed directory's QoS, project
// quota or tiering rule, the removal of a tiering rule, and the S3 information reply that fills
// the S3 store, with its two list parsers.
#pragma once

#include "source/common/net/msg/nodes/node_msg_fields.h"

// 1123 rename qos and 1125 rename projquota.
struct rename_path_msg {
  struct msg base;
  u32 value;  // every caller sends 0
  struct wire_text old_path;
  struct wire_text new_path;
};

struct rename_tiering_msg {  // 1149
  struct msg base;
  struct wire_text old_path;
  struct wire_text new_path;
};

#define RM_TIERING_MSG_KIND 2
struct rm_tiering_msg {  // 1153
  struct msg base;
  u32 kind;
  u32 tiering_id;
};

#define GET_S3_INFO_RESP_FEATURE_MASK 0x2
struct get_s3_info_resp_msg {  // 1146
  struct msg base;
  struct msg_list tiering_ids;   // u32; the i-th belongs to the i-th configuration
  struct list_view cfgs;         // read: the checked configurations
  const struct plist* cfgs_src;  // writing: s3_tiering_cfg records
  struct msg_list extra;         // u32, not used by the client
};

MSG_DECLARE_CODEC(rename_qos_msg);
MSG_DECLARE_CODEC(rename_projquota_msg);
MSG_DECLARE_CODEC(rename_tiering_msg);
MSG_DECLARE_CODEC(rm_tiering_msg);
MSG_DECLARE_CODEC(get_s3_info_resp_msg);
u16 get_s3_info_resp_msg_get_feature_mask(struct msg* m);  // 0x2

extern const struct msg_ops rename_qos_msg_ops;
extern const struct msg_ops rename_projquota_msg_ops;
extern const struct msg_ops rename_tiering_msg_ops;
extern const struct msg_ops rm_tiering_msg_ops;
extern const struct msg_ops get_s3_info_resp_msg_ops;

// Texts are measured with their string length.
void rename_qos_msg_init(struct rename_path_msg* m, u32 value, const char* old_path, const char* new_path);
void rename_projquota_msg_init(struct rename_path_msg* m, u32 value, const char* old_path, const char* new_path);
void rename_tiering_msg_init(struct rename_tiering_msg* m, const char* old_path, const char* new_path);
void rm_tiering_msg_init(struct rm_tiering_msg* m, u32 tiering_id);

// Expand the reply's views while its receive buffer is held; true when every element was read.
bool get_s3_info_resp_msg_parse_tiering_ids(const struct get_s3_info_resp_msg* m, struct plist* ids);
bool get_s3_info_resp_msg_parse_s3_tiering_cfgs(const struct get_s3_info_resp_msg* m, struct plist* cfgs);
// Frees every configuration with its texts and every node; the list is left empty.
void destroy_s3_tiering_cfg_list_elems(struct plist* cfgs);

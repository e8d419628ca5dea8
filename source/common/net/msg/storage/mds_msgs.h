// Metadata request messages and their replies: create and remove files and directories, hard
// links, stat, extended attributes, attribute changes, entry-info refresh, lookup with intents,
// directory listing from an offset, truncation and the object-store etag refresh. Every type has
// one layout that both encodes and decodes it (the client sends requests and reads replies, the
// stand-in servers do the reverse). Decoded texts and lists point into the receive buffer.
#pragma once

#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/storage/storage_msg_fields.h"
#include "source/common/storage/pattern_stripe.h"

// --- requests -----------------------------------------------------------------------------------
#define DIR_MK_MSG_FLAG_EVENT 0x4
struct dir_mk_msg {  // 2001
  struct msg base;
  u32 uid, gid, mode, umask;
  struct entry_info parent;
  struct wire_text name;
  struct msg_u16_list prefer_mds;
  struct msg_file_event event;
};

#define CHUNK_MK_MSG_FLAG_HINTS 0x1
#define CHUNK_MK_MSG_FLAG_CREATE_VALUE 0x2
#define CHUNK_MK_MSG_FLAG_EVENT 0x4
struct chunk_mk_msg {  // 2005
  struct msg base;
  u32 uid, gid, mode, umask;
  u32 stripe_count_hint, chunk_size_hint;  // bit 0x1
  u16 create_value;                        // bit 0x2
  struct entry_info parent;
  struct wire_text name;
  struct msg_u16_list prefer_oss;
  struct msg_file_event event;
};

#define DIR_RM_MSG_FLAG_EVENT 0x1
#define DIR_RM_MSG_FLAG_PROJECT_ID 0x8
#define DIR_RM_MSG_FLAG_TIERING_ID 0x10
struct dir_rm_msg {  // 2003
  struct msg base;
  u64 project_id;  // bit 0x8
  u32 tiering_id;  // bit 0x10
  struct entry_info parent;
  struct wire_text name;
  struct msg_file_event event;
};

#define CHUNK_UNLINK_MSG_FLAG_EVENT 0x1
struct chunk_unlink_msg {  // 2007
  struct msg base;
  struct entry_info parent;
  struct wire_text name;
  struct msg_file_event event;
};

#define HARD_LINK_MSG_FLAG_EVENT 0x2
struct hard_link_msg {  // 2071
  struct msg base;
  struct entry_info entry;
  struct entry_info new_parent;
  struct wire_text new_name;
  struct entry_info old_parent;
  struct wire_text old_name;
  struct msg_file_event event;
};

// 2015 stat and 2055 refresh entry info: the entry info alone.
#define STAT_MSG_FLAG_PARENT_OWNER 0x1
#define STAT_MSG_FLAG_ALWAYS 0x2
struct stat_msg {
  struct msg base;
  struct entry_info entry;
};
struct refresh_entry_info_msg {
  struct msg base;
  struct entry_info entry;
};

struct get_xattr_msg {  // 2103
  struct msg base;
  struct entry_info entry;
  struct wire_text name;
  u32 size;
};

struct list_xattr_msg {  // 2101
  struct msg base;
  struct entry_info entry;
  u32 size;
};

#define SET_XATTR_MSG_FLAG_EVENT 0x2
struct set_xattr_msg {  // 2107
  struct msg base;
  struct entry_info entry;
  struct wire_text name;
  struct wire_text value;  // a byte array: u32 length and the bytes
  u32 flags;
  struct msg_file_event event;
};

#define RM_XATTR_MSG_FLAG_EVENT 0x2
struct rm_xattr_msg {  // 2105
  struct msg base;
  struct entry_info entry;
  struct wire_text name;
  struct msg_file_event event;
};

#define SET_ATTR_MSG_FLAG_EVENT 0x4
#define SET_ATTR_MASK_MODE 0x1
#define SET_ATTR_MASK_UID 0x2
#define SET_ATTR_MASK_GID 0x4
#define SET_ATTR_MASK_MTIME 0x8
#define SET_ATTR_MASK_ATIME 0x10
struct set_attr_msg {  // 2025
  struct msg base;
  u32 mask;
  u32 mode;
  s64 mtime_sec, mtime_nsec;
  s64 atime_sec, atime_nsec;
  u32 uid, gid;
  struct entry_info entry;
  struct msg_file_event event;
};

// Intent flags of a lookup.
#define LOOKUP_INTENT_REVALIDATE 0x1
#define LOOKUP_INTENT_CREATE 0x2
#define LOOKUP_INTENT_EXCLUSIVE 0x4
#define LOOKUP_INTENT_OPEN 0x8
#define LOOKUP_INTENT_ALWAYS 0x20
#define LOOKUP_INTENT_RO_OPEN 0x40
#define LOOKUP_MSG_FLAG_EVENT 0x8
struct lookup_msg {  // 2059
  struct msg base;
  u32 intent;
  struct entry_info parent;
  struct wire_text name;
  struct entry_info entry;    // intent 0x1
  u32 open_value;             // intent 0x8 or 0x40: the open flags, or 1
  u32 client_node_id;         // intent 0x8 or 0x40
  u32 uid, gid, mode, umask;  // intent 0x2
  struct msg_u16_list prefer_oss;
  struct msg_file_event event;  // intent 0x2 with bit 0x8
};

#define CHUNK_TRUNC_MSG_FLAG_EVENT 0x2
struct chunk_trunc_msg {  // 2019
  struct msg base;
  u64 size;
  struct entry_info entry;
  struct msg_file_event event;
};

struct dir_list_by_offset_msg {  // 2029
  struct msg base;
  u64 offset;
  u32 max_entries;
  struct entry_info dir;
  u8 flag;  // the client sends 0
};

struct refresh_etag_msg {  // 3048
  struct msg base;
  struct entry_info entry;
  struct wire_text etag;
  struct wire_text path;
};

// --- replies ------------------------------------------------------------------------------------
// 2002 and 2006: the status, and the new entry's info only when the status is 0.
struct dir_mk_resp_msg {
  struct msg base;
  u32 status;
  struct entry_info entry;
};
struct chunk_mk_resp_msg {
  struct msg base;
  u32 status;
  struct entry_info entry;
};

#define STAT_RESP_MSG_FLAG_PARENT 0x1
struct stat_resp_msg {  // 2016
  struct msg base;
  u32 status;
  struct stat_data stat;
  struct wire_text parent_eid;  // bit 0x1
  u32 parent_owner_id;          // bit 0x1
};

struct get_xattr_resp_msg {  // 2104
  struct msg base;
  struct wire_text value;
  u32 value_len;  // may exceed the value's bytes (a size query)
  u32 status;
};

struct list_xattr_resp_msg {  // 2102
  struct msg base;
  struct list_view names;  // names back to back, each with its NUL
  u32 names_len;           // may exceed the list's bytes (a size query)
  u32 status;
};

// Result flags of a lookup reply.
#define LOOKUP_RESP_REVALIDATE 0x1
#define LOOKUP_RESP_CREATE 0x2
#define LOOKUP_RESP_OPEN 0x4
#define LOOKUP_RESP_STAT 0x10
#define LOOKUP_RESP_PROJECT_ID 0x20
#define LOOKUP_RESP_S3INFO 0x100
#define LOOKUP_RESP_RO_OPEN 0x200
struct lookup_resp_msg {  // 2060
  struct msg base;
  u32 result_flags;
  u32 lookup_status;
  u32 stat_status;  // 0x10
  struct stat_data stat;
  u32 revalidate_result;  // 0x1
  u32 create_status;      // 0x2; 1 when absent
  u32 open_status;        // 0x4 or 0x200
  struct wire_text fh_id;
  struct pattern_stripe_header pattern_hdr;
  const char* pattern;  // the whole pattern record, pattern_hdr.total_len bytes
  struct path_info path_info;
  u64 project_id;           // 0x20
  struct s3info s3;         // 0x100
  struct entry_info entry;  // unless both the lookup and the create status are nonzero
};

struct dir_list_by_offset_resp_msg {  // 2030
  struct msg base;
  u64 next_offset;
  struct list_view offsets;  // s64 each
  u32 status;
  struct list_view types;  // u8 each
  struct list_view eids;   // texts with their NUL
  struct list_view names;  // texts with their NUL
};

struct refresh_etag_resp_msg {  // 3049
  struct msg base;
  u32 status;
  u64 size;
  char etag[S3INFO_ETAG_LEN];
};

extern const struct msg_ops dir_mk_msg_ops, chunk_mk_msg_ops, dir_rm_msg_ops, chunk_unlink_msg_ops, hard_link_msg_ops,
    stat_msg_ops, refresh_entry_info_msg_ops, get_xattr_msg_ops, list_xattr_msg_ops, set_xattr_msg_ops,
    rm_xattr_msg_ops, set_attr_msg_ops, lookup_msg_ops, chunk_trunc_msg_ops, dir_list_by_offset_msg_ops,
    refresh_etag_msg_ops;
extern const struct msg_ops dir_mk_resp_msg_ops, chunk_mk_resp_msg_ops, stat_resp_msg_ops, get_xattr_resp_msg_ops,
    list_xattr_resp_msg_ops, lookup_resp_msg_ops, dir_list_by_offset_resp_msg_ops, refresh_etag_resp_msg_ops;

MSG_DECLARE_CODEC(dir_mk_msg);
MSG_DECLARE_CODEC(chunk_mk_msg);
MSG_DECLARE_CODEC(dir_rm_msg);
MSG_DECLARE_CODEC(chunk_unlink_msg);
MSG_DECLARE_CODEC(hard_link_msg);
MSG_DECLARE_CODEC(stat_msg);
MSG_DECLARE_CODEC(refresh_entry_info_msg);
MSG_DECLARE_CODEC(get_xattr_msg);
MSG_DECLARE_CODEC(list_xattr_msg);
MSG_DECLARE_CODEC(set_xattr_msg);
MSG_DECLARE_CODEC(rm_xattr_msg);
MSG_DECLARE_CODEC(set_attr_msg);
MSG_DECLARE_CODEC(lookup_msg);
MSG_DECLARE_CODEC(chunk_trunc_msg);
MSG_DECLARE_CODEC(dir_list_by_offset_msg);
MSG_DECLARE_CODEC(refresh_etag_msg);
MSG_DECLARE_CODEC(dir_mk_resp_msg);
MSG_DECLARE_CODEC(chunk_mk_resp_msg);
MSG_DECLARE_CODEC(stat_resp_msg);
MSG_DECLARE_CODEC(get_xattr_resp_msg);
MSG_DECLARE_CODEC(list_xattr_resp_msg);
MSG_DECLARE_CODEC(lookup_resp_msg);
MSG_DECLARE_CODEC(dir_list_by_offset_resp_msg);
MSG_DECLARE_CODEC(refresh_etag_resp_msg);

u16 stat_msg_get_feature_mask(struct msg* m);
u16 stat_resp_msg_get_feature_mask(struct msg* m);
u16 lookup_resp_msg_get_feature_mask(struct msg* m);

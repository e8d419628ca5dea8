// Storage data, open, close, version, rename and capacity messages: the chunk read, write and
// fsync requests and the chunk-file attribute query of the data path, and the open, close, file
// version and rename requests to the metadata servers, with their replies. One layout per type
// encodes and decodes it; decoded texts point into the receive buffer.
#pragma once

#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/storage/storage_msg_fields.h"

// Open access flags.
#define CHUNK_OPEN_READ 0x1
#define CHUNK_OPEN_WRITE 0x2
#define CHUNK_OPEN_RDWR 0x4
#define CHUNK_OPEN_APPEND 0x8
#define CHUNK_OPEN_TRUNC 0x10

// --- data path requests -------------------------------------------------------------------------
#define CHUNK_READ_MSG_FLAG_PROJECT_ID 0x400
#define CHUNK_READ_MSG_FLAG_RDMA 0x800
struct chunk_read_msg {  // 3019
  struct msg base;
  struct chunk_s3info s3;  // the chunk value is the piece's file offset
  u64 project_id;          // bit 0x400
  u64 offset;              // in the target's chunk file
  u64 count;
  u32 access_flags;
  struct wire_text fh_id;
  u32 client_node_id;
  struct path_info path_info;
  u16 stripe_target_id;
  struct msg_rdma rdma;  // bit 0x800
};

#define CHUNK_WRITE_MSG_FLAG_UID_GID 0x2
#define CHUNK_WRITE_MSG_FLAG_PROJECT_ID 0x80
#define CHUNK_WRITE_MSG_FLAG_RDMA 0x1000
struct chunk_write_msg {  // 3009; the bytes to write follow the message
  struct msg base;
  struct chunk_s3info s3;
  u64 offset;
  u64 count;
  u32 access_flags;
  u32 uid, gid;    // bit 0x2
  u64 project_id;  // bit 0x80
  struct wire_text fh_id;
  u32 client_node_id;
  struct path_info path_info;
  u16 stripe_target_id;
  struct msg_rdma rdma;  // bit 0x1000
};

struct chunk_fsync_msg {  // 3013
  struct msg base;
  u32 client_node_id;
  struct wire_text fh_id;
  u16 stripe_target_id;
};

struct get_chunk_file_attr_msg {  // 2017
  struct msg base;
  struct wire_text entry_id;
  struct path_info path_info;
  u32 stripe_target_id;  // the 16-bit id in a u32
};

// --- metadata requests --------------------------------------------------------------------------
#define CHUNK_OPEN_MSG_FLAG_EVENT 0x2
struct chunk_open_msg {  // 3001
  struct msg base;
  u32 client_node_id;
  u32 open_flags;
  struct entry_info entry;
  struct msg_file_event event;
};

#define CHUNK_CLOSE_MSG_FLAG_EVENT 0x8
struct chunk_close_msg {  // 3003
  struct msg base;
  u32 client_node_id;
  struct s3info s3;  // sent without its etag
  struct wire_text fh_id;
  struct entry_info entry;
  u32 max_written_idx;  // the handle's highest written stripe index
  struct msg_file_event event;
};

struct get_file_ver_msg {  // 3035
  struct msg base;
  struct entry_info entry;
};

#define BUMP_FILE_VER_MSG_FLAG_EVENT 0x2
struct bump_file_ver_msg {  // 3033
  struct msg base;
  struct entry_info entry;
  struct msg_file_event event;
};

#define RENAME_MSG_FLAG_EVENT 0x1
struct rename_msg {  // 2023
  struct msg base;
  u32 entry_type;
  struct entry_info src_dir;
  struct entry_info dst_dir;
  struct wire_text old_name;
  struct wire_text new_name;
  struct msg_file_event event;
};

struct get_osd_capacity_report_msg {  // 1163
  struct msg base;
  u32 node_type;  // always 2, the storage node type
  u16 zero;
};

// --- replies ------------------------------------------------------------------------------------
#define CHUNK_OPEN_RESP_FLAG_PROJECT_ID 0x1
struct chunk_open_resp_msg {  // 3002
  struct msg base;
  u32 status;
  struct s3info s3;
  struct wire_text fh_id;
  struct path_info path_info;
  struct pattern_stripe_header pattern_hdr;
  const char* pattern;  // the whole pattern record
  u64 project_id;       // bit 0x1
  u64 file_version;
};

#define CHUNK_CLOSE_RESP_FLAG_ROF 0x1
struct chunk_close_resp_msg {  // 3004
  struct msg base;
  u32 status;
  struct rof_info rof;  // bit 0x1
};

struct get_file_ver_resp_msg {  // 3036
  struct msg base;
  u32 status;
  u64 file_version;
};

#define GET_CHUNK_FILE_ATTR_RESP_FLAG_EXTRA 0x1
struct get_chunk_file_attr_resp_msg {  // 2018
  struct msg base;
  u64 size;
  u64 value1, value2;
  u64 extra1;  // bit 0x1
  u64 value3;
  u64 extra2;       // bit 0x1
  u64 block_count;  // the size counts only when this is nonzero
  u32 status;
};

struct stat_stor_path_resp_msg {  // 2032
  struct msg base;
  u32 status;
  u64 size_total;
  u64 size_free;
  u64 value1, value2;
};

struct get_osd_capacity_report_resp_msg {  // 1164
  struct msg base;
  u64 size_total;
  u64 size_free;
  u64 value1, value2;
};

extern const struct msg_ops chunk_read_msg_ops, chunk_write_msg_ops, chunk_fsync_msg_ops, get_chunk_file_attr_msg_ops,
    chunk_open_msg_ops, chunk_close_msg_ops, get_file_ver_msg_ops, bump_file_ver_msg_ops, rename_msg_ops,
    get_osd_capacity_report_msg_ops;
extern const struct msg_ops chunk_open_resp_msg_ops, chunk_close_resp_msg_ops, get_file_ver_resp_msg_ops,
    get_chunk_file_attr_resp_msg_ops, stat_stor_path_resp_msg_ops, get_osd_capacity_report_resp_msg_ops;

MSG_DECLARE_CODEC(chunk_read_msg);
MSG_DECLARE_CODEC(chunk_write_msg);
MSG_DECLARE_CODEC(chunk_fsync_msg);
MSG_DECLARE_CODEC(get_chunk_file_attr_msg);
MSG_DECLARE_CODEC(chunk_open_msg);
MSG_DECLARE_CODEC(chunk_close_msg);
MSG_DECLARE_CODEC(get_file_ver_msg);
MSG_DECLARE_CODEC(bump_file_ver_msg);
MSG_DECLARE_CODEC(rename_msg);
MSG_DECLARE_CODEC(get_osd_capacity_report_msg);
MSG_DECLARE_CODEC(chunk_open_resp_msg);
MSG_DECLARE_CODEC(chunk_close_resp_msg);
MSG_DECLARE_CODEC(get_file_ver_resp_msg);
MSG_DECLARE_CODEC(get_chunk_file_attr_resp_msg);
MSG_DECLARE_CODEC(stat_stor_path_resp_msg);
MSG_DECLARE_CODEC(get_osd_capacity_report_resp_msg);

u16 chunk_open_resp_msg_get_feature_mask(struct msg* m);
u16 chunk_close_resp_msg_get_feature_mask(struct msg* m);
u16 get_chunk_file_attr_resp_msg_feature_mask(struct msg* m);

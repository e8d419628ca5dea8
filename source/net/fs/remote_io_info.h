// The descriptor of a file's remote I/O that the inode fills for each request: the client, the
// handle id, the stripe pattern, the inode's `path_info`, the access, three references into the
// handle record, the owner ids, the project id, the file's S3 record, three flag bytes and the
// inode. Opens, closes, the data path and lock releases read it.
#pragma once

#include "kernel/types.h"
#include "source/common/lib/codec_records.h"
#include "source/common/storage/path_info.h"

struct app;
struct bit_stor;
struct pattern_stripe;
struct qelt_inode;

// The highest written stripe index of a handle through which nothing was written.
#define REMOTE_IO_NO_WRITE_IDX (-1)

struct remote_io_info {
  struct app* app;  // first
  const char* fh_id;
  struct pattern_stripe* pattern;
  struct path_info* path_info;  // the inode's, or one the caller supplies
  u32 access_flags;
  u8* append_locked;                 // the handle's append-lock failure flag, or none
  s64* max_written_idx;              // the handle's highest written index, or none
  struct bit_stor* written_targets;  // none in a descriptor of an open or a close
  u32 uid;                           // the inode's owner and group
  u32 gid;
  u64 project_id;
  struct s3info s3;  // s3.s3_key is the inode's text, shared
  u8 is_ro_opened;
  u8 close_now;
  u8 data_path_byte;  // the planners' own
  struct qelt_inode* inode;
};

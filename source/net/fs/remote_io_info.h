// The descriptor of a file's remote I/O that the inode fills for each request: the client, the
// open handle, its access flags, two references into the inode's open-handle record, the ids of
// the caller, the file's S3 fields and a trailing value. Closes and lock releases read it.
#pragma once

#include "kernel/types.h"
#include "source/common/lib/codec_records.h"

struct app;

struct remote_io_info {
  struct app* app;  // first
  const char* fh_id;
  u32 access_flags;
  u8* handle_flag;   // a byte of the open-handle record, or none
  u64* handle_word;  // a word of the open-handle record, or none
  u32 uid;
  u32 gid;
  u64 handle_extra;  // the word after the ids
  struct s3info s3;  // the S3 fields; s3.s3_key is the S3 text
  s64 s3_extra;      // the value after the S3 text
};

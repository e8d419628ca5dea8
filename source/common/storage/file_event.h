// The file event that namespace and data requests carry so that the metadata server can log the
// operation: its operation number, the entry's absolute path and an optional second path. An
// event lives on the caller's stack for one request: init, optionally a second path, the
// request, uninit.
#pragma once

#include "kernel/types.h"
#include "source/common/lib/codec.h"

struct dentry;

#define FILE_EVENT_PATH_BUF_LEN 4096

enum file_event_type : u32 {
  FILE_EVENT_FLUSH = 0,
  FILE_EVENT_TRUNCATE = 1,
  FILE_EVENT_SETATTR = 2,
  FILE_EVENT_CLOSE = 3,
  FILE_EVENT_CREATE = 4,
  FILE_EVENT_MKDIR = 5,
  FILE_EVENT_MKNOD = 6,
  FILE_EVENT_SYMLINK = 7,
  FILE_EVENT_RMDIR = 8,
  FILE_EVENT_UNLINK = 9,
  FILE_EVENT_HARDLINK = 10,
  FILE_EVENT_RENAME = 11,
  FILE_EVENT_SETXATTR = 12,
  FILE_EVENT_RMXATTR = 13,
  FILE_EVENT_ETAG_REFRESH = 15,
};

struct file_event {
  u32 type;
  const char* path;      // none: sent as an empty text; decoded: points into the receive buffer
  const char* osd_path;  // the other entry of a rename or link, or a symlink's target text
  char* path_buf;        // owned storage of path, FILE_EVENT_PATH_BUF_LEN bytes, or none
  char* osd_path_buf;    // owned storage of osd_path, or none
};

// Clears the event and sets its type. With a dentry it takes a zeroed path buffer and writes the
// dentry's path inside the mount there (an empty path when it does not fit).
void file_event_init(struct file_event* ev, u32 type, struct dentry* dentry);
// Replaces the second path by an owned copy of text; none clears it.
void file_event_set_osd_str(struct file_event* ev, const char* text);
// Replaces the second path by the dentry's path inside the mount (a 4096-byte buffer); none
// clears it.
void file_event_set_osd_dentry(struct file_event* ev, struct dentry* dentry);
void file_event_uninit(struct file_event* ev);

// u32 type, str path, u8 1 and str osd_path when there is a second path, else u8 0.
void file_event_encode(const struct file_event* ev, struct encode_ctx* ctx);
// The reverse, for the stand-in servers: texts point into the receive buffer, no buffers owned.
bool file_event_decode(struct decode_ctx* ctx, struct file_event* ev);

// Namespace requests to the metadata server that owns the entry concerned: create a directory or
// a file, remove a directory or a name, rename, hard link, change attributes, truncate, refresh
// an entry, look a name up with intents (create, open) and read a directory from a server
// offset. Each returns a status code: the library's when the exchange failed (nothing received),
// else the reply's.
#pragma once

#include "kernel/types.h"
#include "source/common/lib/codec_records.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"
#include "source/common/storage/path_info.h"
#include "source/net/fs/create_info.h"
#include "source/net/fs/fs_dir_info.h"

struct app;
struct pattern_stripe;

// The attributes of a set-attributes request; the mask says which are meant.
#define SET_ATTR_INFO_MODE 0x1u
#define SET_ATTR_INFO_UID 0x2u
#define SET_ATTR_INFO_GID 0x4u
#define SET_ATTR_INFO_MTIME 0x8u
#define SET_ATTR_INFO_ATIME 0x10u
struct set_attr_info {
  u32 mode;
  u32 uid;  // values of the initial user namespace
  u32 gid;
  s64 mtime_sec, mtime_nsec;
  s64 atime_sec, atime_nsec;
};

// What a lookup asks. entry: the child as the caller knows it (a cached dentry revalidated), or
// none; open: an open with open_flags is wanted; create: create the name when it does not exist.
struct lookup_info {
  const struct entry_info* parent;
  const struct entry_info* entry;
  const char* name;
  bool open;
  u32 open_flags;
  const struct create_info* create;
  bool exclusive;
  bool ro_open;  // a read-only open without a server handle
};

// What a lookup returns, filled only from the sections the reply carries. Texts, the pattern and
// the S3 key are owned: lookup_info_out_uninit frees them.
struct lookup_info_out {
  u32 result_flags;
  u32 lookup_status;
  u32 stat_status;
  u32 create_status;
  u32 revalidate_result;
  u32 entry_flags;  // the returned entry's flags word, with the revalidation result
  u32 open_status;
  struct entry_stat stat;
  struct entry_info entry;
  char* fh_id;
  u32 fh_id_len;
  struct path_info path_info;
  struct pattern_stripe* pattern;
  u64 project_id;
  struct s3info s3;  // s3.s3_key owned
};

// Statuses of sections that are not carried read 1; nothing is owned yet.
void lookup_info_out_init(struct lookup_info_out* out);
void lookup_info_out_uninit(struct lookup_info_out* out);

int qelt_ops_reqresp_mkdir(struct app* app, const struct entry_info* parent, const struct create_info* ci,
                           struct entry_info* out);
// target_count and chunk_size 0: the directory's choice. out may be none.
int qelt_ops_reqresp_mkfile_with_stripe_hints(struct app* app, const struct entry_info* parent,
                                              const struct create_info* ci, u32 target_count, u32 chunk_size,
                                              struct entry_info* out);
int qelt_ops_reqresp_mkfile(struct app* app, const struct entry_info* parent, const struct create_info* ci,
                            struct entry_info* out);
int qelt_ops_reqresp_rmdir(struct app* app, const struct entry_info* parent, const char* name, struct file_event* ev,
                           u64 project_id, u32 tiering_id);
int qelt_ops_reqresp_unlinkfile(struct app* app, const struct entry_info* parent, const char* name,
                                struct file_event* ev);
int qelt_ops_reqresp_rename(struct app* app, const char* old_name, u32 old_len, u32 entry_type,
                            const struct entry_info* src_dir, const char* new_name, u32 new_len,
                            const struct entry_info* dst_dir, struct file_event* ev);
int qelt_ops_reqresp_hardlink(struct app* app, const char* src_name, u32 src_len, const struct entry_info* entry,
                              const struct entry_info* src_dir, const char* new_name, u32 new_len,
                              const struct entry_info* dst_dir, struct file_event* ev);
int qelt_ops_reqresp_set_attr(struct app* app, const struct entry_info* ei, const struct set_attr_info* attr, u32 mask,
                              struct file_event* ev);
int qelt_ops_reqresp_truncfile(struct app* app, const struct entry_info* ei, u64 size, struct file_event* ev);
int qelt_ops_reqresp_refresh_entry(struct app* app, const struct entry_info* ei);
// Only the library status; the section statuses are in out.
int qelt_ops_reqresp_lookup_intent(struct app* app, const struct lookup_info* li, struct lookup_info_out* out);
// Refills the batch of di from its resume offset with at most max entries; the mount is di's.
int qelt_ops_reqresp_list_dir_from_offset(const struct entry_info* dir, struct fs_dir_info* di, u32 max);

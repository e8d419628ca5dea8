// The record of one open regular file `fs_file_info`, kept in the kernel file's private data
// from a successful open to its release: how the file was opened and the marks that the I/O and
// lock paths set and test. The directory record of an open directory shares the second word,
// which tells the two apart.
#pragma once

#include "kernel/types.h"
#include "source/net/fs/fs_dir_info.h"

struct app;
struct file;
struct remote_io_info;

struct fs_file_info {
  struct app* app;
  u32 kind;  // FS_FILE_INFO_KIND
  u32 access_flags;
  u32 handle_type;
  bool appending;
  bool is_ro_opened;        // uses the inode's shared read-only handle
  bool need_remove_privs;   // the next write first drops set-user-id and set-group-id
  bool used_entry_locking;  // the release cancels a cluster-wide whole-file lock
};

// Never none: the module's allocation does not fail.
struct fs_file_info* fs_file_info_construct(struct app* app, u32 access_flags, u32 handle_type);
void fs_file_info_init(struct fs_file_info* info, struct app* app, u32 access_flags, u32 handle_type);
void fs_file_info_destruct(struct fs_file_info* info);
void fs_file_info_uninit(struct fs_file_info* info);

u32 fs_file_info_get_access_flags(const struct fs_file_info* info);
u32 fs_file_info_get_handle_type(const struct fs_file_info* info);
void fs_file_info_set_appending(struct fs_file_info* info, bool appending);
bool fs_file_info_get_appending(const struct fs_file_info* info);
void fs_file_info_set_is_ro_opened(struct fs_file_info* info, bool ro_opened);
bool fs_file_info_get_is_ro_opened(const struct fs_file_info* info);
void fs_file_info_set_need_remove_privs(struct fs_file_info* info, bool need);
bool fs_file_info_get_need_remove_privs(const struct fs_file_info* info);
// Once set, the mark stays.
void fs_file_info_set_used_entry_locking(struct fs_file_info* info);
bool fs_file_info_get_used_entry_locking(const struct fs_file_info* info);

// The descriptor of a data request through the open file's handle.
void fs_file_info_get_io_info(struct file* file, struct remote_io_info* out);

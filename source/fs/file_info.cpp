// The per-open file record.
#include "source/fs/file_info.h"

#include "kernel/fs.h"
#include "kernel/slab.h"
#include "source/fs/inode_handle.h"
#include "source/os/os_mem.h"

// Sets every field itself, so the record need not be zeroed beforehand.
void fs_file_info_init(struct fs_file_info* info, struct app* app, u32 access_flags, u32 handle_type) {
  info->app = app;
  info->kind = FS_FILE_INFO_KIND;
  info->access_flags = access_flags;
  info->handle_type = handle_type;
  info->appending = false;
  info->is_ro_opened = false;
  // Starts true so that the first write through a new open drops the set-id bits.
  info->need_remove_privs = true;
  info->used_entry_locking = false;
}

// The caller owns the record: an open stores it in `private_data`, and `qelt_ops_release` frees it
// and clears that pointer.
struct fs_file_info* fs_file_info_construct(struct app* app, u32 access_flags, u32 handle_type) {
  auto* info = static_cast<struct fs_file_info*>(os_kzalloc(sizeof(struct fs_file_info)));
  fs_file_info_init(info, app, access_flags, handle_type);
  return info;
}

// Nothing to give back: `app` is only borrowed and the other fields are plain values.
void fs_file_info_uninit(struct fs_file_info*) {}

void fs_file_info_destruct(struct fs_file_info* info) {
  if (!info) return;
  fs_file_info_uninit(info);
  kfree(info);
}

u32 fs_file_info_get_access_flags(const struct fs_file_info* info) { return info->access_flags; }
u32 fs_file_info_get_handle_type(const struct fs_file_info* info) { return info->handle_type; }
void fs_file_info_set_appending(struct fs_file_info* info, bool appending) { info->appending = appending; }
bool fs_file_info_get_appending(const struct fs_file_info* info) { return info->appending; }
void fs_file_info_set_is_ro_opened(struct fs_file_info* info, bool ro_opened) { info->is_ro_opened = ro_opened; }
bool fs_file_info_get_is_ro_opened(const struct fs_file_info* info) { return info->is_ro_opened; }
void fs_file_info_set_need_remove_privs(struct fs_file_info* info, bool need) { info->need_remove_privs = need; }
bool fs_file_info_get_need_remove_privs(const struct fs_file_info* info) { return info->need_remove_privs; }
// Takes no value because the mark is one-way: a later unlock does not clear it, and release still
// sends the cancel.
void fs_file_info_set_used_entry_locking(struct fs_file_info* info) { info->used_entry_locking = true; }
bool fs_file_info_get_used_entry_locking(const struct fs_file_info* info) { return info->used_entry_locking; }

// Needs a record in `private_data`; `qelt_ops_release_cancel_locks` tests for one before it calls
// this.
void fs_file_info_get_io_info(struct file* file, struct remote_io_info* out) {
  auto* info = static_cast<struct fs_file_info*>(file->private_data);
  qelt_inode_get_ref_io_info(file_inode(file), info->handle_type, info->access_flags, out);
  // Filled in here because the inode's call is given only the handle type and access flags, not
  // this mark.
  out->is_ro_opened = info->is_ro_opened;
}

// The server handles of an inode: at most one per kind of access (read-only, read-write,
// write-only), shared by every open of that kind. The first reference opens it at the metadata
// server, the last release closes it at once, lazily, or after the close delay (a deferred close
// on the mount's "dq" workqueue, kept in a per-mount tree until it runs); read-only opens may share
// the inode's read-only handle id without any request.
#pragma once

#include "kernel/completion.h"
#include "kernel/rbtree.h"
#include "kernel/types.h"
#include "kernel/workqueue.h"
#include "source/common/storage/entry_info.h"
#include "source/net/fs/remote_io_info.h"

struct app;
struct dentry;
struct inode;
struct lookup_info_out;
struct qelt_inode_file_handle;

// A deferred close waits in slices of at most this many milliseconds.
#define QELT_DEFER_CLOSE_SLICE_MS 10000u

// One pending deferred close, owned by its work item.
struct defer_gc_fh {
  struct delayed_work work;
  struct rb_node node;
  struct entry_id_u32 eid;
  u32 handle_type;
  struct inode* inode;
  struct dentry* dentry;  // referenced until the close is done, or none
  u32 remaining_ms;
  u8 close_now;
  struct completion* done;  // a flush waiting for the close, or none; under the tree lock
};

u32 __qelt_inode_open_flags_to_handle_type(u32 access_flags);

// 0 or a status code; the open result (or none) stands in for the open request.
int qelt_inode_ref_handle(struct inode* inode, struct dentry* dentry, u32 access_flags, bool allow_rw_handle,
                          struct lookup_info_out* open_res, u32* handle_type, u64* version);
int qelt_inode_release_handle(struct inode* inode, u32 handle_type, struct dentry* dentry, bool close_now);
int qelt_inode_release_handle_in_defer(struct inode* inode, u32 handle_type, struct dentry* dentry, u32 delay_ms);
// 0, or 1 for a handle type other than read-only.
int qelt_inode_release_handle_in_ro_open(struct inode* inode, u32 handle_type);
void qelt_inode_flush_defer_gc_fh(struct inode* inode);
void qelt_inode_flush_all_defer_gc_fh(struct app* app);
bool qelt_inode_has_write_handle(struct inode* inode);

// The caller holds a reference on the handle of that type.
void qelt_inode_get_ref_io_info(struct inode* inode, u32 handle_type, u32 access_flags, struct remote_io_info* out);
void __qelt_inode_init_open_io_info(struct inode* inode, struct qelt_inode_file_handle* fh, u32 access_flags,
                                    struct path_info* path_info, bool close_now, struct remote_io_info* out);
// With the truncate bit in the access flags: the file is cut to 0 at the metadata server.
int qelt_inode_ref_trunc(struct inode* inode, struct app* app, u32 access_flags, struct dentry* dentry);

bool qelt_inode_add_range_lock_pid(struct inode* inode, u32 pid);
bool qelt_inode_remove_range_lock_pid(struct inode* inode, u32 pid);

void qelt_inode_release_handle_defer_work_cb(struct work_struct* work);
// Pending deferred closes of the mount (for its status view and tests).
u64 qelt_inode_defer_gc_fh_count(struct app* app);

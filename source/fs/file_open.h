// Open, release and close of regular files: the open core that every open path shares (open
// throttle, flag mapping, the handle reference), the open and release slots of the uncached
// table, and the assistant close, the one way a server handle's close request is sent: at once,
// or as a lazy close on the mount's "xq" workqueue when the close delay is 1 to 99 ms.
#pragma once

#include "kernel/types.h"
#include "kernel/workqueue.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"
#include "source/net/fs/remote_io_info.h"

struct app;
struct file;
struct inode;
struct lookup_info_out;
struct fs_file_info;

// An open waits at most this many ticks once for a close slot.
#define QELT_OPEN_THROTTLE_WAIT_TICKS 1000u

// Open file flags to the access bits of a handle reference.
u32 qelt_ops_open_flags_to_access(struct app* app, unsigned int open_flags);

int qelt_ops_open_ref_handle(struct app* app, struct inode* inode, struct file* file, unsigned int open_flags,
                             struct lookup_info_out* open_res, u64* version);
int qelt_ops_open(struct inode* inode, struct file* file);
// The open of both modes: a read-only open of the shared handle when allowed, else a normal one
// that also learns the file version when version is given. An atomic open's file carries the
// result of its lookup in private_data: its handle is taken instead of opening one. 0 or a
// negative errno.
int qelt_ops_open_file(struct inode* inode, struct file* file, u64* version, bool* ro_opened);
int qelt_ops_release(struct inode* inode, struct file* file);
struct fs_file_info* qelt_ops_get_file_info(struct file* file);
void qelt_ops_release_cancel_locks(struct inode* inode, struct file* file);
void qelt_ops_release_ro_open_file_if_unlinked(struct inode* inode, struct file* file);

// A status code, 0 when queued lazily; the event (or none) is taken over in every case.
int qelt_ops_assistant_close_file(const struct entry_info* ei, const struct remote_io_info* rio, struct file_event* ev);

// One queued lazy close with private copies of what the close request sends.
struct lazy_close_rec {
  struct work_struct work;
  struct entry_info ei;
  struct remote_io_info rio;
  u8 append_locked;
  s64 max_written_idx;
  bool has_event;
  struct file_event event;
};

void lazy_close_file_async_cb(struct work_struct* work);

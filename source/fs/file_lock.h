// flock and POSIX (fcntl) locks of regular files. Local by default: the kernel's lock tables of
// this client decide. With `enable_global_file_lock` every lock and unlock is first taken at the
// file's metadata server (whole-file locks owned by the open file, range locks owned by the
// process), and only a granted request is applied locally; a local failure, or a failed flush or
// refresh after the grant, takes the server lock back. Also the release-time cancels whose communication
// failures the core sync thread retries later.
#pragma once

#include "kernel/filelock.h"
#include "kernel/fs.h"
#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/storage/entry_info.h"
#include "source/net/fs/remote_io_info.h"

struct qelt_file_lock_ctx;

// What the lock operations need of the file layer, one table per mount (`app.file_lock_ops`).
struct qelt_file_lock_ops {
  // Fills ctx from the open file's record and its inode: 0 or a negative errno.
  int (*ctx_of)(struct file* filp, struct qelt_file_lock_ctx* ctx);
  // The flush core of the file, neither remote nor at close: 0 or a negative errno.
  int (*flush)(struct file* filp);
  // Adds pid to the inode's range-lock pid set, whose processes release cancels.
  void (*add_range_lock_pid)(struct file* filp, u32 pid);
  // Once a lock is granted, before it is reported taken: the file as the servers hold it now (the
  // inode refreshed, cached pages dropped), since a lock that waited is handed over only then.
  // 0 or a negative errno, which gives the lock back.
  int (*granted)(struct file* filp);
};

// One open file as the lock operations see it.
struct qelt_file_lock_ctx {
  struct remote_io_info rio;     // the descriptor of the open file: client and handle id
  const struct entry_info* ei;   // the inode's, read under ei_lock
  struct rw_semaphore* ei_lock;  // the inode's entry-info lock
  const char* path;              // the file's path, for log lines
  bool* used_entry_locking;      // the open file's mark: release cancels its whole-file locks
  char path_buf[256];            // where ctx_of may write path (the context is never copied)
};

// An unlock that never waits: takes back a cluster lock held only for a moment (a probe, or one
// that the host's own lock table then refused).
#define QELT_LOCK_TYPE_ROLLBACK (QELT_FLOCK_UNLOCK | QELT_FLOCK_NONBLOCK)

// The slots `flock` and `lock` of the file operations: 0 or a negative errno. A lock that the
// cluster granted runs the file layer's `granted` step.
int qelt_ops_flock(struct file* filp, int cmd, struct file_lock* fl);
int qelt_ops_lock(struct file* filp, int cmd, struct file_lock* fl);
// The same for the page-cache mode, whose cache is refreshed at every lock: a lock granted by
// this client's own table (without global locks) runs the `granted` step too.
int qelt_ops_flock_cached(struct file* filp, int cmd, struct file_lock* fl);
int qelt_ops_lock_cached(struct file* filp, int cmd, struct file_lock* fl);

// The cluster-wide requests for a lock of filp; each returns a status code.
int qelt_ops_global_flock(struct file* filp, const struct qelt_file_lock_ctx* ctx, struct file_lock* fl, u32 type);
int qelt_ops_global_lock_range(struct file* filp, const struct qelt_file_lock_ctx* ctx, struct file_lock* fl, u32 type);

// Release-time cancels of every whole-file lock of the open file owner, or every range lock of
// the process pid; they take ei_lock for reading. A status 2 or 3 queues the cancel on the core
// sync thread. Each returns the status.
int qelt_ops_assistant_unlock_entry_with_async_retry(const struct entry_info* ei, struct rw_semaphore* ei_lock,
                                                     const struct remote_io_info* rio, struct file* owner);
int qelt_ops_assistant_unlock_range_with_async_retry(const struct entry_info* ei, struct rw_semaphore* ei_lock,
                                                     const struct remote_io_info* rio, u32 pid);

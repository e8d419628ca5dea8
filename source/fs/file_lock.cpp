// File locks. The server lock is always taken before the local one and given back when the local
// one cannot follow, so a lock held here is held at the server too.
#include "source/fs/file_lock.h"

#include "kernel/errno.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/module/core_sync.h"
#include "source/module/mds_reg.h"
#include "source/module/qos_node.h"
#include "source/net/fs/reqresp_flock.h"
#include "source/os/log.h"

static struct app* file_lock_app(struct file* filp) {
  struct inode* inode = file_inode(filp);
  return inode && inode->i_sb ? static_cast<struct app*>(inode->i_sb->s_fs_info) : nullptr;
}

static bool file_lock_global(struct app* app) { return app && app->conn.cfg && app->conn.cfg->enable_global_file_lock; }

static u32 file_lock_type_bits(const struct file_lock* fl) {
  switch (fl->fl_type) {
    case F_RDLCK:
      return QELT_FLOCK_SHARED;
    case F_WRLCK:
      return QELT_FLOCK_EXCLUSIVE;
    default:
      return QELT_FLOCK_UNLOCK;
  }
}

static bool file_lock_is_getlk(int cmd) { return cmd == F_GETLK || cmd == F_OFD_GETLK; }
static bool file_lock_is_setlkw(int cmd) { return cmd == F_SETLKW || cmd == F_OFD_SETLKW; }

static int file_lock_ctx(struct app* app, struct file* filp, struct qelt_file_lock_ctx* ctx) {
  if (!app->file_lock_ops || !app->file_lock_ops->ctx_of) return -ENOLCK;
  *ctx = qelt_file_lock_ctx{};
  return app->file_lock_ops->ctx_of(filp, ctx);
}

static int file_lock_flush(struct app* app, struct file* filp) {
  return app->file_lock_ops && app->file_lock_ops->flush ? app->file_lock_ops->flush(filp) : 0;
}

static int file_lock_granted(struct app* app, struct file* filp) {
  return app && app->file_lock_ops && app->file_lock_ops->granted ? app->file_lock_ops->granted(filp) : 0;
}

// --- the cluster-wide requests ------------------------------------------------------------------

static void file_lock_warn_failure(const struct qelt_file_lock_ctx* ctx, u32 type, int st) {
  if (st && !(type & (QELT_FLOCK_UNLOCK | QELT_FLOCK_RELEASE)))
    qelt_warn("file path: %s failed to flock, ret: %s", ctx->path, qelt_err_to_err_str(st));
}

int qelt_ops_global_flock(struct file* filp, const struct qelt_file_lock_ctx* ctx, struct file_lock* fl, u32 type) {
  if (ctx->used_entry_locking) *ctx->used_entry_locking = true;
  down_read(ctx->ei_lock);
  int st = qelt_ops_reqresp_flock_entry_ex(ctx->ei, ctx->ei_lock, ctx->rio.app, ctx->rio.fh_id, (u64)(uintptr_t)filp,
                                           fl->fl_pid, type, true);
  up_read(ctx->ei_lock);
  file_lock_warn_failure(ctx, type, st);
  return st;
}

int qelt_ops_global_lock_range(struct file*, const struct qelt_file_lock_ctx* ctx, struct file_lock* fl, u32 type) {
  if (ctx->used_entry_locking) *ctx->used_entry_locking = true;
  down_read(ctx->ei_lock);
  int st = qelt_ops_reqresp_flock_range_ex(ctx->ei, ctx->ei_lock, ctx->rio.app, ctx->rio.fh_id, fl->fl_pid, type,
                                           (u64)fl->fl_start, (u64)fl->fl_end, true);
  up_read(ctx->ei_lock);
  file_lock_warn_failure(ctx, type, st);
  return st;
}

// --- both kinds -----------------------------------------------------------------------------------

// How one kind of lock goes to the server and into the local tables.
struct file_lock_kind {
  int (*global)(struct file* filp, const struct qelt_file_lock_ctx* ctx, struct file_lock* fl, u32 type);
  int (*local)(struct file* filp, int cmd, struct file_lock* fl);
  bool range;
};

// Takes back a lock just taken here and at the server (a step after the grant failed): the
// caller believes it holds nothing.
static void file_lock_undo(struct file* filp, const struct qelt_file_lock_ctx* ctx, struct file_lock* fl,
                           const struct file_lock_kind* kind) {
  const unsigned char asked = fl->fl_type;
  fl->fl_type = F_UNLCK;
  kind->local(filp, F_SETLK, fl);
  fl->fl_type = asked;
  if (ctx) kind->global(filp, ctx, fl, QELT_LOCK_TYPE_ROLLBACK);
}

// The server first, then the local table; a local failure, or a failed flush or refresh after
// the grant, gives the server lock back, so no error leaves a lock behind. The refresh follows
// the grant: a lock that waited shows what its last holder left only from then on.
static int file_lock_global_then_local(struct app* app, struct file* filp, int cmd, struct file_lock* fl, u32 type,
                                       const struct file_lock_kind* kind) {
  struct qelt_file_lock_ctx ctx;
  int err = file_lock_ctx(app, filp, &ctx);
  if (err) return err;
  const bool unlock = type & QELT_FLOCK_UNLOCK;
  if (unlock && (err = file_lock_flush(app, filp))) qelt_info("file path: %s failed to flush ret: %d", ctx.path, err);
  int st = kind->global(filp, &ctx, fl, type);
  if (st) {
    if (kind->range)
      qelt_err("file path: %s global lock range failed ret: %s", ctx.path, qelt_err_to_err_str(st));
    else
      qelt_err("file path: %s global flock failed ret: %s", ctx.path, qelt_err_to_err_str(st));
    // An interrupted wait may stay queued at the server: release then cancels it, as it does
    // for the open file's whole-file requests.
    if (kind->range && st == QELT_STATUS_INTERRUPTED && app->file_lock_ops->add_range_lock_pid)
      app->file_lock_ops->add_range_lock_pid(filp, fl->fl_pid);
    return qelt_err_to_sys_err(st);
  }
  err = kind->local(filp, cmd, fl);
  if (unlock) return 0;
  if (err) {
    qelt_info("file path: %s unexpected: global lock succ, but local lock fail, err: %d", ctx.path, err);
    kind->global(filp, &ctx, fl, QELT_LOCK_TYPE_ROLLBACK);
    return err;
  }
  // Release cancels the range locks of the processes in the inode's set.
  if (kind->range && app->file_lock_ops->add_range_lock_pid) app->file_lock_ops->add_range_lock_pid(filp, fl->fl_pid);
  err = file_lock_flush(app, filp);
  if (err) {
    qelt_warn("file path: %s failed to flush, err: %d", ctx.path, err);
    file_lock_undo(filp, &ctx, fl, kind);
    return err;
  }
  err = file_lock_granted(app, filp);
  if (err) {
    qelt_warn("file path: %s failed to refresh after the lock, err: %d", ctx.path, err);
    file_lock_undo(filp, &ctx, fl, kind);
    return err;
  }
  if (!kind->range)
    qelt_debug("file path: %s flock finish ret: %s", ctx.path, qelt_err_to_err_str(QELT_STATUS_SUCCESS));
  return 0;
}

// A lock of this client's table alone; with refresh, a lock it granted then runs the `granted`
// step, and is given back when that fails.
static int file_lock_local(struct app* app, struct file* filp, int cmd, struct file_lock* fl,
                           const struct file_lock_kind* kind, bool refresh) {
  const bool lock = fl->fl_type != F_UNLCK;
  int err = kind->local(filp, cmd, fl);
  if (err || !lock || !refresh) return err;
  err = file_lock_granted(app, filp);
  if (err) file_lock_undo(filp, nullptr, fl, kind);
  return err;
}

// --- flock ----------------------------------------------------------------------------------------

static int file_lock_flock_local(struct file* filp, int, struct file_lock* fl) {
  return locks_lock_inode_wait(file_inode(filp), fl);
}

static const struct file_lock_kind file_lock_whole_file = {qelt_ops_global_flock, file_lock_flock_local, false};

static int file_lock_flock(struct file* filp, int cmd, struct file_lock* fl, bool local_refresh) {
  struct app* app = file_lock_app(filp);
  u32 type = file_lock_type_bits(fl);
  if (!(fl->fl_flags & FL_SLEEP)) type |= QELT_FLOCK_NONBLOCK;
  check_dir_mds_qos_throttling(file_dentry(filp));
  if (!file_lock_global(app)) return file_lock_local(app, filp, cmd, fl, &file_lock_whole_file, local_refresh);
  return file_lock_global_then_local(app, filp, cmd, fl, type, &file_lock_whole_file);
}

int qelt_ops_flock(struct file* filp, int cmd, struct file_lock* fl) { return file_lock_flock(filp, cmd, fl, false); }
int qelt_ops_flock_cached(struct file* filp, int cmd, struct file_lock* fl) {
  return file_lock_flock(filp, cmd, fl, true);
}

// --- POSIX locks ----------------------------------------------------------------------------------

static int file_lock_posix_local(struct file* filp, int cmd, struct file_lock* fl) {
  if (file_lock_is_setlkw(cmd)) return locks_lock_inode_wait(file_inode(filp), fl);
  return posix_lock_file(filp, fl, nullptr);
}

static const struct file_lock_kind file_lock_ranges = {qelt_ops_global_lock_range, file_lock_posix_local, true};

// Whether the server keeps a lock of this type over the range out: a probe that may not wait,
// as process 0, which owns nothing (so it cannot touch the caller's own locks), given back at
// once when granted.
static bool file_lock_server_conflict(struct file* filp, const struct qelt_file_lock_ctx* ctx,
                                      const struct file_lock* asked, unsigned char type) {
  struct file_lock probe;
  locks_init_lock(&probe);
  locks_copy_lock(&probe, asked);
  probe.fl_pid = 0;
  probe.fl_type = type;
  int st = qelt_ops_global_lock_range(filp, ctx, &probe, file_lock_type_bits(&probe) | QELT_FLOCK_NONBLOCK);
  if (st == 0) qelt_ops_global_lock_range(filp, ctx, &probe, QELT_LOCK_TYPE_ROLLBACK);
  return st && qelt_err_to_sys_err(st) == -EAGAIN;
}

// F_GETLK: a conflicting lock of this client's table, else, with global locks, one that the
// server holds for another owner. When the caller holds a lock over the range here, the probe
// would meet it, and only the local answer is given.
static int file_lock_getlk(struct app* app, struct file* filp, struct file_lock* fl) {
  struct file_lock asked;
  locks_init_lock(&asked);
  locks_copy_lock(&asked, fl);
  posix_test_lock(filp, fl);
  if (fl->fl_type != F_UNLCK || !file_lock_global(app)) return 0;

  struct file_lock own;
  locks_init_lock(&own);
  locks_copy_lock(&own, &asked);
  own.fl_type = F_WRLCK;
  own.fl_owner = reinterpret_cast<fl_owner_t>(1);  // any other owner: finds the caller's own locks too
  posix_test_lock(filp, &own);
  if (own.fl_type != F_UNLCK && own.fl_owner == asked.fl_owner) return 0;

  struct qelt_file_lock_ctx ctx;
  if (file_lock_ctx(app, filp, &ctx)) return 0;
  if (!file_lock_server_conflict(filp, &ctx, &asked, asked.fl_type)) return 0;
  // Held elsewhere in the cluster: only a write keeps a read out, and a write kept out where a
  // read passes meets reads. Who holds it and where exactly is not known here.
  unsigned char held = F_WRLCK;
  if (asked.fl_type == F_WRLCK && !file_lock_server_conflict(filp, &ctx, &asked, F_RDLCK)) held = F_RDLCK;
  locks_copy_lock(fl, &asked);
  fl->fl_type = held;
  fl->fl_pid = 0;
  return 0;
}

static int file_lock_posix(struct file* filp, int cmd, struct file_lock* fl, bool local_refresh) {
  struct app* app = file_lock_app(filp);
  check_dir_mds_qos_throttling(file_dentry(filp));
  if (file_lock_is_getlk(cmd)) return file_lock_getlk(app, filp, fl);
  u32 type = file_lock_type_bits(fl);
  if (!(fl->fl_flags & FL_SLEEP) || !file_lock_is_setlkw(cmd)) type |= QELT_FLOCK_NONBLOCK;
  struct qelt_file_lock_ctx ctx;
  if (!file_lock_global(app)) {
    int ret = file_lock_local(app, filp, cmd, fl, &file_lock_ranges, local_refresh);
    qelt_debug("file path: %s flock ret: %d, cmd: %d", app && !file_lock_ctx(app, filp, &ctx) ? ctx.path : "", ret,
               cmd);
    return ret;
  }
  return file_lock_global_then_local(app, filp, cmd, fl, type, &file_lock_ranges);
}

int qelt_ops_lock(struct file* filp, int cmd, struct file_lock* fl) { return file_lock_posix(filp, cmd, fl, false); }
int qelt_ops_lock_cached(struct file* filp, int cmd, struct file_lock* fl) {
  return file_lock_posix(filp, cmd, fl, true);
}

// --- release-time cancels -------------------------------------------------------------------------

static struct core_sync_unlocks* file_lock_unlocks(struct app* app) {
  return app && app->core_sync ? &app->core_sync->unlocks : nullptr;
}

int qelt_ops_assistant_unlock_entry_with_async_retry(const struct entry_info* ei, struct rw_semaphore* ei_lock,
                                                     const struct remote_io_info* rio, struct file* owner) {
  const u64 id = (u64)(uintptr_t)owner;
  down_read(ei_lock);
  int st = qelt_ops_reqresp_flock_entry_ex(ei, ei_lock, rio->app, rio->fh_id, id, 0, QELT_FLOCK_RELEASE, true);
  struct core_sync_unlocks* u = file_lock_unlocks(rio->app);
  if ((st == QELT_STATUS_INTERRUPTED || st == QELT_STATUS_COMM) && u) core_sync_delay_entry_unlock_add(u, ei, rio, id);
  up_read(ei_lock);
  return st;
}

int qelt_ops_assistant_unlock_range_with_async_retry(const struct entry_info* ei, struct rw_semaphore* ei_lock,
                                                     const struct remote_io_info* rio, u32 pid) {
  down_read(ei_lock);
  int st = qelt_ops_reqresp_flock_range_ex(ei, ei_lock, rio->app, rio->fh_id, pid, QELT_FLOCK_RELEASE, 0, ~0ull, true);
  struct core_sync_unlocks* u = file_lock_unlocks(rio->app);
  if ((st == QELT_STATUS_INTERRUPTED || st == QELT_STATUS_COMM) && u) core_sync_delay_range_unlock_add(u, ei, rio, pid);
  up_read(ei_lock);
  return st;
}

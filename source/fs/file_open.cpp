// Open, release and close of regular files.
#include "source/fs/file_open.h"

#include "kernel/completion.h"
#include "kernel/dcache.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/file_info.h"
#include "source/fs/file_lock.h"
#include "source/fs/inode.h"
#include "source/fs/inode_handle.h"
#include "source/fs/namei_ops.h"
#include "source/fs/pcc_inode.h"
#include "source/module/close_error_handler.h"
#include "source/module/qos_node.h"
#include "source/module/svc_dentry.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/net/fs/reqresp_open.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

static const char* __qelt_file_path(struct file* file, char* buf, int len) {
  struct dentry* d = file ? file->f_path.dentry : nullptr;
  return d ? svc_dentry_path(d, buf, len) : "invalid";
}

// The mount's open and pending-close counts, as the throttle compares them (32 bits).
static u32 __qelt_open_and_pending(struct app* app) {
  return (u32)(__atomic_load_n(&app->current_open_files, __ATOMIC_SEQ_CST) +
               __atomic_load_n(&app->current_defer_close_files, __ATOMIC_SEQ_CST));
}

// 0 never throttles: minus one it is the largest number.
static bool __qelt_open_throttled(struct app* app) {
  return (u64)(READ_ONCE(app->max_defer_close_files) - 1) < (u64)__qelt_open_and_pending(app);
}

u32 qelt_ops_open_flags_to_access(struct app* app, unsigned int open_flags) {
  u32 access;
  if (open_flags & O_RDWR)
    access = QELT_OPEN_RDWR;
  else if (open_flags & O_WRONLY)
    access = app->conn.cfg->enable_cache ? QELT_OPEN_RDWR : QELT_OPEN_WRITE;
  else
    access = QELT_OPEN_READ;
  if (open_flags & O_APPEND) access |= QELT_OPEN_APPEND;
  if (open_flags & O_TRUNC) access |= QELT_OPEN_TRUNC;
  if (open_flags & O_DIRECT) access |= QELT_OPEN_DIRECT;
  if (open_flags & (O_DSYNC | O_SYNC)) access |= QELT_OPEN_SYNC;
  return access;
}

int qelt_ops_open_ref_handle(struct app* app, struct inode* inode, struct file* file, unsigned int open_flags,
                             struct lookup_info_out* open_res, u64* version) {
  // Advisory: a close that frees a slot wakes one waiter; the open goes on either way.
  if (__qelt_open_throttled(app))
    wait_for_completion_interruptible_timeout(&app->open_slot_freed, QELT_OPEN_THROTTLE_WAIT_TICKS);
  struct dentry* dentry = file->f_path.dentry;
  check_dir_mds_qos_throttling(dentry);
  const u32 access = qelt_ops_open_flags_to_access(app, open_flags);
  u32 handle_type = QELT_HANDLE_RO;
  // A read-only open (a result without an id of its own) takes the shared read-only handle
  // whatever it may do with it; its release gives back only that one. Its cut is its own step:
  // the handle reference cuts only where it reuses a handle.
  const bool ro = open_res && !open_res->fh_id;
  const u32 ref_access =
      ro ? (access & ~(QELT_OPEN_READ | QELT_OPEN_WRITE | QELT_OPEN_RDWR | QELT_OPEN_TRUNC)) | QELT_OPEN_READ : access;
  if (ro && (access & QELT_OPEN_TRUNC)) {
    struct qelt_inode* qi = QELT_I(inode);
    mutex_lock(&qi->handle_mutex);
    int st = qelt_inode_ref_trunc(inode, app, access, dentry);
    mutex_unlock(&qi->handle_mutex);
    if (st) return qelt_err_to_sys_err(st);
  }
  int st = qelt_inode_ref_handle(inode, dentry, ref_access, false, open_res, &handle_type, version);
  if (st) return qelt_err_to_sys_err(st);
  struct fs_file_info* info = fs_file_info_construct(app, access, handle_type);
  if (open_flags & O_APPEND) fs_file_info_set_appending(info, true);
  file->private_data = info;
  __atomic_add_fetch(&app->current_open_files, 1, __ATOMIC_SEQ_CST);
  return 0;
}

struct fs_file_info* qelt_ops_get_file_info(struct file* file) {
  return static_cast<struct fs_file_info*>(file->private_data);
}

static bool __qelt_ro_open_eligible(struct qelt_inode* qi) {
  if (qi->s3info.link_id && !qi->s3info.default_bid)
    WARN_ONCE(1, "invalid S3Info_Type when link_id: %d and default_bid is zero", (int)qi->s3info.link_id);
  return !qi->hardlink_mark && !qi->s3info.link_id && !qi->s3info.default_bid && qi->ro_fh_id && qi->pattern;
}

// The open result of a read-only open: the inode's own id and layout, no request.
static void __qelt_fill_ro_open_result(struct qelt_inode* qi, struct lookup_info_out* res) {
  lookup_info_out_init(res);
  res->entry = qi->entry_info;
  // No id of its own: the handle reference uses the inode's read-only id, which it may rebuild.
  res->fh_id = nullptr;
  res->path_info = qi->path_info;
  res->pattern = qi->pattern;
  res->project_id = qi->project_id;
  if (qi->s3info.link_id && !qi->s3info.default_bid)
    WARN_ONCE(1, "invalid S3Info_Type when link_id: %d and default_bid is zero", (int)qi->s3info.link_id);
  if (qi->s3info.default_bid)
    WARN_ONCE(1, "s3tiering file not support ro_open, ro_fh_id: %s, s3tiering: %d\n",
              qi->ro_fh_id ? qi->ro_fh_id : "null", (int)qi->s3info.default_bid);
}

// One read-only open less. The last one closes the handle that an unlink opened to keep the
// file at the server, or sends the unlink that waited for it. Whether it was the last.
static bool __qelt_ro_open_put(struct inode* inode, struct dentry* dentry) {
  struct qelt_inode* qi = QELT_I(inode);
  char* hold = nullptr;
  bool pending = false;
  // Under the handle mutex, as unlink decides: one of the two sees the other.
  mutex_lock(&qi->handle_mutex);
  const bool last = qi->nr_ro_open_ref.fetch_sub(1) == 1;
  if (last) {
    hold = qi->unlink_hold_fh_id;
    qi->unlink_hold_fh_id = nullptr;
    pending = READ_ONCE(qi->unlink_pending) != 0;
  }
  mutex_unlock(&qi->handle_mutex);
  if (hold) qelt_ops_unlink_hold_close(inode, hold);
  // Only while the name still names this file: another may have taken it meanwhile.
  if (pending) qelt_ops_send_deferred_unlink(dentry);
  return last;
}

int qelt_ops_open(struct inode* inode, struct file* file) { return qelt_ops_open_file(inode, file, nullptr, nullptr); }

int qelt_ops_open_file(struct inode* inode, struct file* file, u64* version, bool* ro_opened) {
  struct app* app = qelt_inode_app(inode);
  struct qelt_inode* qi = QELT_I(inode);
  const unsigned int flags = file->f_flags;
  const bool is_ro_open_flag = !(flags & (O_WRONLY | O_RDWR | O_TRUNC));
  // An atomic open hands over the handle its lookup opened (in private_data until here); where
  // every open is a read-only one, it is left to the atomic open, which closes it.
  auto* intent = static_cast<struct lookup_info_out*>(file->private_data);
  file->private_data = nullptr;
  bool ro_open = false;
  // The id is read under the handle mutex: a concurrent first open may be building it.
  mutex_lock(&qi->handle_mutex);
  if (READ_ONCE(app->no_rw_open))
    // Without the file's layout a read-only open could neither read nor write it (a file made
    // here has none yet): that open goes the normal way, with the handle its create opened.
    ro_open = qi->pattern != nullptr;
  else if (!intent && READ_ONCE(app->ro_open) && is_ro_open_flag)
    ro_open = __qelt_ro_open_eligible(qi);
  if (ro_open) intent = nullptr;
  struct lookup_info_out res;
  if (ro_open && !qi->ro_fh_id && !READ_ONCE(app->no_rw_open)) ro_open = false;
  if (ro_open) __qelt_fill_ro_open_result(qi, &res);
  // Counted at once, under the mutex that unlink decides under: an unlink from now on keeps
  // the file at the server for this open.
  if (ro_open) qi->nr_ro_open_ref.fetch_add(1);
  mutex_unlock(&qi->handle_mutex);
  char buf[512];
  qelt_debug("file path: %s ro_fh_id: %s open_flags: 0x%x dio: %d, is_ro_open_flag: %d",
             __qelt_file_path(file, buf, sizeof(buf)), ro_open && qi->ro_fh_id ? qi->ro_fh_id : "null", flags,
             (flags & O_DIRECT) ? 1 : 0, is_ro_open_flag ? 1 : 0);
  // client cache: copies of another file version than the one opened go.
  u64 got = 0;
  const bool pcc_check = pcc_inode_wants_version(inode);
  const bool ask = pcc_check || version;
  int err = qelt_ops_open_ref_handle(app, inode, file, flags, ro_open ? &res : intent, ask ? &got : nullptr);
  if (err) {
    qelt_err("file path: %s failed to open, err: %d", __qelt_file_path(file, buf, sizeof(buf)), err);
    if (ro_open) __qelt_ro_open_put(inode, file->f_path.dentry);
    return err;
  }
  if (pcc_check) pcc_inode_open_check(inode, got);
  // A read-only open learns the version too: another client's close since the last open here
  // makes what this one keeps of the file stale.
  if (version) *version = got;
  // The first append of an open asks the servers where the file ends: another client may have
  // appended since this one last learnt the size.
  if (flags & O_APPEND) WRITE_ONCE(qi->cached_size, -1);
  struct fs_file_info* info = qelt_ops_get_file_info(file);
  fs_file_info_set_is_ro_opened(info, ro_open);
  fs_file_info_set_need_remove_privs(info, true);
  if (ro_opened) *ro_opened = ro_open;
  update_dentry_qos_eid(file->f_path.dentry);
  qelt_debug("file path: %s succ %sopen, isize: %lld, nr_ro_open_ref: %lld", __qelt_file_path(file, buf, sizeof(buf)),
             ro_open ? "ro " : "", (long long)i_size_read(inode), (long long)qi->nr_ro_open_ref.load());
  return 0;
}

void qelt_ops_release_cancel_locks(struct inode* inode, struct file* file) {
  struct fs_file_info* info = qelt_ops_get_file_info(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct remote_io_info rio;
  int ret = 0;
  // The cancels take the entry-info lock themselves; one that cannot reach the server is
  // retried by the core sync thread.
  if (info && fs_file_info_get_used_entry_locking(info)) {
    fs_file_info_get_io_info(file, &rio);
    int st = qelt_ops_assistant_unlock_entry_with_async_retry(&qi->entry_info, &qi->entry_info_lock, &rio, file);
    if (st) ret = qelt_err_to_sys_err(st);
  }
  const u32 tgid = (u32)task_tgid_nr(current);
  if (info && qelt_inode_remove_range_lock_pid(inode, tgid)) {
    fs_file_info_get_io_info(file, &rio);
    int st = qelt_ops_assistant_unlock_range_with_async_retry(&qi->entry_info, &qi->entry_info_lock, &rio, tgid);
    if (st && !ret) ret = qelt_err_to_sys_err(st);
  }
  char buf[512];
  qelt_debug("file path: %s close ret: %d", __qelt_file_path(file, buf, sizeof(buf)), ret);
}

void qelt_ops_release_ro_open_file_if_unlinked(struct inode* inode, struct file* file) {
  const bool last = __qelt_ro_open_put(inode, file->f_path.dentry);
  char buf[512];
  qelt_debug("file path: %s nr_ro_open_ref: %d", __qelt_file_path(file, buf, sizeof(buf)), last ? 1 : 0);
}

int qelt_ops_release(struct inode* inode, struct file* file) {
  struct fs_file_info* info = qelt_ops_get_file_info(file);
  if (!info) {
    qelt_err("invalid file handle");
    return -EBADF;
  }
  struct app* app = qelt_inode_app(inode);
  const u32 handle_type = fs_file_info_get_handle_type(info);
  const bool ro_opened = fs_file_info_get_is_ro_opened(info);
  struct dentry* dentry = file->f_path.dentry;
  check_dir_mds_qos_throttling(dentry);
  pcc_inode_release(inode, current_fsuid().val);  // client cache
  qelt_ops_release_cancel_locks(inode, file);
  int ret = 0;
  char buf[512];
  if (ro_opened) {
    qelt_ops_release_ro_open_file_if_unlinked(inode, file);
    int st = qelt_inode_release_handle_in_ro_open(inode, handle_type);
    if (st) ret = qelt_err_to_sys_err(st);
  } else {
    const u32 delay = READ_ONCE(app->defer_close_interval_ms);
    if (!delay || READ_ONCE(app->short_defer_close)) {
      int st = qelt_inode_release_handle(inode, handle_type, dentry, false);
      if (st) {
        ret = qelt_err_to_sys_err(st);
        qelt_err("file path: %s failed to close err: %d", __qelt_file_path(file, buf, sizeof(buf)), ret);
      } else {
        qelt_debug("file path: %s close ret: %d", __qelt_file_path(file, buf, sizeof(buf)), ret);
      }
    } else {
      ret = qelt_inode_release_handle_in_defer(inode, handle_type, dentry, delay);
    }
    qelt_inode_attr_time_clear(inode);
  }
  fs_file_info_destruct(info);
  file->private_data = nullptr;
  if (__qelt_open_throttled(app)) complete(&app->open_slot_freed);
  __atomic_sub_fetch(&app->current_open_files, 1, __ATOMIC_SEQ_CST);
  return ret;
}

// --- closes of server handles ----------------------------------------------------------------

static char* __qelt_dup(const char* s) { return s ? kstrdup(s, GFP_NOFS | __GFP_NOFAIL) : nullptr; }

static struct lazy_close_rec* __qelt_lazy_close_rec_make(const struct entry_info* ei, const struct remote_io_info* rio,
                                                         struct file_event* ev) {
  auto* rec = static_cast<struct lazy_close_rec*>(os_kzalloc(sizeof(struct lazy_close_rec)));
  if (rec->ei.peid || rec->ei.eid || rec->ei.name || rec->rio.fh_id) qelt_notice_once("memleak here\n");
  rec->ei = *ei;
  rec->ei.peid = __qelt_dup(ei->peid);
  rec->ei.eid = __qelt_dup(ei->eid);
  rec->ei.name = __qelt_dup(ei->name);
  rec->rio.app = rio->app;
  rec->rio.fh_id = __qelt_dup(rio->fh_id);
  rec->rio.access_flags = rio->access_flags;
  rec->rio.s3 = rio->s3;
  rec->rio.s3.s3_key = __qelt_dup(rio->s3.s3_key);
  rec->append_locked = rio->append_locked ? *rio->append_locked : 0;
  rec->max_written_idx = rio->max_written_idx ? *rio->max_written_idx : REMOTE_IO_NO_WRITE_IDX;
  rec->rio.append_locked = &rec->append_locked;
  rec->rio.max_written_idx = &rec->max_written_idx;
  if (ev) {
    rec->event = *ev;
    rec->has_event = true;
    *ev = {};
  }
  return rec;
}

static void __qelt_lazy_close_rec_free(struct lazy_close_rec* rec) {
  kfree(rec->ei.peid);
  kfree(rec->ei.eid);
  kfree(rec->ei.name);
  kfree(rec->rio.fh_id);
  kfree(rec->rio.s3.s3_key);
  kfree(rec);
}

// A close that failed for want of the server goes on in the close-retry thread, except while
// the mount goes away.
static bool __qelt_close_to_retry(struct app* app, int st) {
  return !app->unmounting.load() && (st == QELT_STATUS_INTERRUPTED || st == QELT_STATUS_COMM) &&
         app->close_error_handler;
}

int qelt_ops_assistant_close_file(const struct entry_info* ei, const struct remote_io_info* rio,
                                  struct file_event* ev) {
  struct app* app = rio->app;
  if (READ_ONCE(app->short_defer_close) && !rio->close_now) {
    struct lazy_close_rec* rec = __qelt_lazy_close_rec_make(ei, rio, ev);
    INIT_WORK(&rec->work, lazy_close_file_async_cb);
    conn_ctx_inflight_inc(&app->conn);
    __atomic_add_fetch(&app->current_defer_close_files, 1, __ATOMIC_SEQ_CST);
    queue_work(app->conn.xq_wq, &rec->work);
    return 0;
  }
  int st = qelt_ops_reqresp_closefile(ei, rio, ev);
  if (__qelt_close_to_retry(app, st))
    close_error_handler_entry_add(app->close_error_handler, ei, rio, ev);
  else if (ev)
    file_event_uninit(ev);
  return st;
}

void lazy_close_file_async_cb(struct work_struct* work) {
  auto* rec = container_of(work, struct lazy_close_rec, work);
  struct app* app = rec->rio.app;
  const bool pass_ev = rec->has_event && (app->conn.cfg->file_event_log_mask & CFG_FILE_EVENT_CLOSE) &&
                       rec->event.type == FILE_EVENT_CLOSE;
  int st = qelt_ops_reqresp_closefile(&rec->ei, &rec->rio, pass_ev ? &rec->event : nullptr);
  if (__qelt_close_to_retry(app, st)) {
    close_error_handler_entry_add(app->close_error_handler, &rec->ei, &rec->rio, pass_ev ? &rec->event : nullptr);
    if (!pass_ev && rec->has_event) file_event_uninit(&rec->event);
  } else if (rec->has_event) {
    file_event_uninit(&rec->event);
  }
  __qelt_lazy_close_rec_free(rec);
  __atomic_sub_fetch(&app->current_defer_close_files, 1, __ATOMIC_SEQ_CST);
  conn_ctx_inflight_dec(&app->conn);
  if (app->unmounting.load()) complete(&app->conn.async_works_done);
}

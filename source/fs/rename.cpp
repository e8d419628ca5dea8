// rename: one request at the owner (sent again while the entry is in use), then the management
// server's quota, QoS and tiering records of the directories that moved with it; and the two
// tiering messages of rename and rmdir.
#include "kernel/errno.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/nodes/s3_stor.h"
#include "source/fs/dcache_mapper.h"
#include "source/fs/inode.h"
#include "source/fs/inode_handle.h"
#include "source/fs/inode_ops.h"
#include "source/fs/namei_ops.h"
#include "source/module/projquota_exchange.h"
#include "source/module/projquota_mgr.h"
#include "source/module/qos_exchange.h"
#include "source/module/qos_mgr.h"
#include "source/module/qos_node.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"
#include "source/os/os_thread.h"

// Handles a rename in three stages: checks that can refuse it locally, the request loop at the
// owner, and local bookkeeping once the owner has accepted. For a directory, the check stage fills
// a qelt_moved_records with the kinds of records found at or below it and both absolute paths, and
// the send stage later reads that same struct. The order matters: a record that would not fit must
// stop the rename before the owner is asked, and records are sent on only after the owner reports
// success. Entry info locks on both parents and on the moved inode span the last request and all
// local updates.
#define QELT_RENAME_ATTEMPTS 7
#define QELT_MOVED_PATH_MAX_LEN 1024u
#define QELT_MOVED_PATH_MAX_LAYERS 17u
// Larger than the record limit above, so a destination path beyond that limit can still be built,
// measured and printed in the refusal.
#define QELT_RENAME_PATH_BUF 4096

static void __tiering_comm_failed(int status, const struct node*) {
  qelt_warn("failed to comm with mgr, err: %s", qelt_err_to_err_str(status));
}
static void __tiering_rename_refused(int value, const struct entry_id_u32*, const struct node*) {
  qelt_warn("failed to rename tiering, err: %s", qelt_err_to_err_str(value));
}
static void __tiering_rm_comm_failed(int status, const struct node*) {
  qelt_err("failed to comm with mgr, err: %s", qelt_err_to_err_str(status));
}
static void __tiering_rm_refused(int value, const struct entry_id_u32*, const struct node*) {
  qelt_err("failed to rm tiering, err: %s", qelt_err_to_err_str(value));
}
// Callbacks for quota_master_request: the communication failure first, the manager's refusal
// second. The rename pair logs warnings, the removal pair errors.
static const struct quota_req_log __tiering_rename_log = {__tiering_comm_failed, __tiering_rename_refused};
static const struct quota_req_log __tiering_rm_log = {__tiering_rm_comm_failed, __tiering_rm_refused};

// Hands the request's status back unchanged; __qelt_moved_records_send decides from it whether to
// send again.
int __qelt_rename_tiering_path(struct app* app, const char* old_path, const char* new_path) {
  struct rename_tiering_msg req;
  rename_tiering_msg_init(&req, old_path, new_path);
  return quota_master_request(app, &req.base, QELT_OP_RENAME_TIERING_RESP, 0, nullptr, &__tiering_rename_log);
}

// Goes through the same request call as the rename message, but names the record by its id instead
// of by path.
int __qelt_rm_tiering_info(struct app* app, u32 tiering_id) {
  struct rm_tiering_msg req;
  rm_tiering_msg_init(&req, tiering_id);
  return quota_master_request(app, &req.base, QELT_OP_RM_TIERING_RESP, 0, nullptr, &__tiering_rm_log);
}

// Index into the arrays of qelt_moved_records and the name table, and also the order in which
// records are sent. A new kind needs its own case in __qelt_move_record, whose default is tiering,
// and a place in the presence test of __qelt_moved_records_check, which lists the three indices
// one by one.
enum { QELT_REC_QUOTA = 0, QELT_REC_QOS = 1, QELT_REC_TIERING = 2, QELT_REC_KINDS = 3 };
static const char* const __qelt_rec_names[QELT_REC_KINDS] = {"quota", "qos", "tiering"};

// Must start zeroed: a null pointer means "not filled in", and the free function relies on that.
// The struct owns its strings. The longest and deepest paths are kept apart because they can be
// different records: below /a, "/a/averylongname" is longer while "/a/b/c" is deeper.
struct qelt_moved_records {
  bool present[QELT_REC_KINDS];
  char* longest[QELT_REC_KINDS];
  char* deepest[QELT_REC_KINDS];
  char* old_path;
  char* new_path;
};

static void __qelt_moved_records_free(struct qelt_moved_records* r) {
  for (int k = 0; k < QELT_REC_KINDS; k++) {
    kfree(r->longest[k]);
    kfree(r->deepest[k]);
  }
  kfree(r->old_path);
  kfree(r->new_path);
}

// Which kinds of records lie at or below the moved directory, and whether each still fits the
// manager's limits at its new place: 0 or -EPERM.
static int __qelt_moved_records_check(struct app* app, struct dentry* old_dentry, struct dentry* new_dentry,
                                      struct qelt_moved_records* r) {
  r->old_path = static_cast<char*>(os_kzalloc(QELT_RENAME_PATH_BUF));
  // Without the old path no record can be looked up, so every present flag stays false: the rename
  // goes ahead and nothing is sent afterwards.
  if (IS_ERR(qelt_build_absolute_path(old_dentry, r->old_path, QELT_RENAME_PATH_BUF))) return 0;
  if (READ_ONCE(app->projquota_enabled))
    r->present[QELT_REC_QUOTA] =
        is_sub_dir_with_projquota(app, r->old_path, &r->longest[QELT_REC_QUOTA], &r->deepest[QELT_REC_QUOTA]);
  if (READ_ONCE(app->qos_enabled))
    r->present[QELT_REC_QOS] =
        is_sub_dir_with_qos(app, r->old_path, &r->longest[QELT_REC_QOS], &r->deepest[QELT_REC_QOS]);
  if (app->s3_stor)
    r->present[QELT_REC_TIERING] = is_sub_dir_with_tiering(app->s3_stor, r->old_path, &r->longest[QELT_REC_TIERING],
                                                           &r->deepest[QELT_REC_TIERING]);
  // The new path is built only when there is a record to move; otherwise it stays null.
  if (!r->present[0] && !r->present[1] && !r->present[2]) return 0;
  r->new_path = static_cast<char*>(os_kzalloc(QELT_RENAME_PATH_BUF));
  // Unlike a failure on the old path, this refuses the rename: records are known to exist and
  // their fit at the new place cannot be judged.
  if (IS_ERR(qelt_build_absolute_path(new_dentry, r->new_path, QELT_RENAME_PATH_BUF))) return -EPERM;
  const long old_len = (long)strlen(r->old_path), old_layers = (long)get_dir_layers(r->old_path);
  const long new_len = (long)strlen(r->new_path), new_layers = (long)get_dir_layers(r->new_path);
  for (int k = 0; k < QELT_REC_KINDS; k++) {
    if (!r->present[k]) continue;
    // No path reported means the moved directory itself is measured, which makes the extra length
    // or depth 0.
    const char* longest = r->longest[k] ? r->longest[k] : r->old_path;
    const char* deepest = r->deepest[k] ? r->deepest[k] : r->old_path;
    // What lies below the moved directory keeps its length and depth, so only the prefix changes.
    // Moving "/a/b" (4) to "/x/yy/b" (7) with a longest record "/a/b/cdef" (9) gives 9 - 4 = 5
    // extra and 7 + 5 = 12 at the new place. Layers are added up the same way.
    const long extra_len = (long)strlen(longest) - old_len;
    const long extra_layers = (long)get_dir_layers(deepest) - old_layers;
    if (new_len + extra_len > (long)QELT_MOVED_PATH_MAX_LEN ||
        new_layers + extra_layers > (long)QELT_MOVED_PATH_MAX_LAYERS) {
      qelt_err("limit(dir_len < 1024, dir_layer < 16) to move %s path: %s(%s) to %s", __qelt_rec_names[k], longest,
               deepest, r->new_path);
      return -EPERM;
    }
  }
  return 0;
}

// Sends one request for one kind and returns its status. The matching local module, if there is
// one, is woken whatever the status, so also on each resend.
static int __qelt_move_record(struct app* app, int kind, const char* old_path, const char* new_path) {
  switch (kind) {
    case QELT_REC_QUOTA: {
      const int st = rename_projquota_path(app, 0, old_path, new_path);
      qelt_info("rename_projquota_path: %s -> %s res: %s", old_path, new_path, qelt_err_to_err_str(st));
      if (app->projquota_mgr) projquota_mgr_wakeup(app->projquota_mgr);
      return st;
    }
    case QELT_REC_QOS: {
      const int st = rename_qos_path(app, 0, old_path, new_path);
      qelt_info("rename_qos_path: %s -> %s res: %s", old_path, new_path, qelt_err_to_err_str(st));
      if (app->qos_mgr) qos_mgr_wakeup(app->qos_mgr);
      return st;
    }
    default: {
      const int st = __qelt_rename_tiering_path(app, old_path, new_path);
      qelt_info("rename_tiering_path: %s -> %s res: %s", old_path, new_path, qelt_err_to_err_str(st));
      if (app->s3_stor) s3_stor_wakeup(app->s3_stor);
      return st;
    }
  }
}

// The records follow the directory; while the manager cannot be reached they are sent again
// every 2 s until a fatal signal. The rename itself stands whatever they give.
static void __qelt_moved_records_send(struct app* app, const struct qelt_moved_records* r) {
  for (int k = 0; k < QELT_REC_KINDS; k++) {
    if (!r->present[k]) continue;
    for (;;) {
      const int st = __qelt_move_record(app, k, r->old_path, r->new_path);
      // Only an unreachable manager or one that is not master is worth another try. Success and
      // any other refusal both end this kind, and the status goes no further than the log.
      if (st != QELT_STATUS_COMM && st != QELT_STATUS_MGR_NOT_MASTER) break;
      // Tested after a failed request, and the break leaves only the inner loop. A signal arriving
      // while quota is being resent still lets QoS and tiering go out once each.
      if (fatal_signal_pending(current)) {
        qelt_info("catch a signal of interrupt");
        break;
      }
      os_thread_sleep(2000);
    }
  }
}

// Points into the dentry without copying, so it is valid only as long as the dentry keeps this
// name.
static const char* __qelt_dname(const struct dentry* dentry) {
  return reinterpret_cast<const char*>(dentry->d_name.name);
}

// Works with two kinds of result: status is the owner's code, with 0 for success, and result is
// the errno derived from it for the caller. The early returns happen before any entry info lock is
// taken.
int qelt_ops_rename(struct mnt_idmap*, struct inode* old_dir, struct dentry* old_dentry, struct inode* new_dir,
                    struct dentry* new_dentry, unsigned int flags) {
  // No rename flag is supported, so no-replace and exchange requests fail here instead of being
  // carried out as plain renames.
  if (flags) return -EINVAL;
  // Both directories change: their cached listings go.
  qelt_dcache_mapper_invalidate_cache(old_dir, old_dentry);
  if (new_dir != old_dir) qelt_dcache_mapper_invalidate_cache(new_dir, new_dentry);
  struct app* app = qelt_inode_app(old_dir);
  struct inode* inode = d_inode(old_dentry);
  struct qelt_inode* qi = QELT_I(inode);
  char buf[512];
  check_dir_mds_qos_throttling(old_dentry);
  if (READ_ONCE(app->cache_file_valid_ms) || READ_ONCE(app->cache_inode_valid_ms))
    maybe_refresh_inode(inode, false, false, true);
  // Compares the project ids found from the two parents, not from the entry itself. From a parent
  // under project 5 to one under project 7 is refused with -EPERM; from 5 to 5 goes on. The parent
  // references are needed only for the lookup.
  if (READ_ONCE(app->projquota_enabled)) {
    struct dentry* old_parent = dget_parent(old_dentry);
    struct dentry* new_parent = dget_parent(new_dentry);
    const u64 old_proj = get_upper_entry_project_id(old_parent);
    const u64 new_proj = get_upper_entry_project_id(new_parent);
    dput(new_parent);
    dput(old_parent);
    qelt_debug("file path: %s upper_proj_id:%llu", qelt_ops_dentry_path(old_dentry, buf, sizeof(buf)),
               (unsigned long long)old_proj);
    qelt_debug("file path: %s upper_project_id: %llu to %llu", qelt_ops_dentry_path(new_dentry, buf, sizeof(buf)),
               (unsigned long long)old_proj, (unsigned long long)new_proj);
    if (old_proj != new_proj) {
      qelt_err("faild to rename %s(%llu) to %s(%llu) for not in same projquota", __qelt_dname(old_dentry),
               (unsigned long long)old_proj, __qelt_dname(new_dentry), (unsigned long long)new_proj);
      return -EPERM;
    }
  }
  // Stays empty for anything but a directory, which turns the later send and free into no-ops.
  struct qelt_moved_records rec = {};
  if (d_is_dir(old_dentry)) {
    const int err = __qelt_moved_records_check(app, old_dentry, new_dentry, &rec);
    if (err) {
      __qelt_moved_records_free(&rec);
      return err;
    }
  }
  const bool other_dir = new_dir != old_dir;
  int status = 0;
  for (int attempt = 0; attempt < QELT_RENAME_ATTEMPTS; attempt++) {
    // Parents are locked for reading and the moved inode for writing, since its entry info is
    // rewritten on success. When both parents are the same inode it is locked once, and every
    // unlock repeats that test.
    qelt_inode_entry_info_read_lock(old_dir);
    if (other_dir) qelt_inode_entry_info_read_lock(new_dir);
    qelt_inode_entry_info_write_lock(inode);
    // Built anew for each attempt and released before the status is examined, so a retry leaves no
    // event behind.
    struct file_event ev = {};
    const bool has_ev = qelt_ops_link_op_events(app);
    if (has_ev) {
      file_event_init(&ev, FILE_EVENT_RENAME, old_dentry);
      file_event_set_osd_dentry(&ev, new_dentry);
    }
    status = qelt_ops_reqresp_rename(app, __qelt_dname(old_dentry), old_dentry->d_name.len, qi->entry_info.entry_type,
                                     &QELT_I(old_dir)->entry_info, __qelt_dname(new_dentry), new_dentry->d_name.len,
                                     &QELT_I(new_dir)->entry_info, has_ev ? &ev : nullptr);
    if (has_ev) file_event_uninit(&ev);
    qelt_debug("rename: %s from peid: %s old_name: %s to peid: %s new_name: %s eid: %s", qelt_err_to_err_str(status),
               QELT_I(old_dir)->entry_info.eid, __qelt_dname(old_dentry), QELT_I(new_dir)->entry_info.eid,
               __qelt_dname(new_dentry), qi->entry_info.eid);
    // Every way out of the loop is this break, with the locks still held, as the code below
    // expects. That is why the last attempt breaks even when the entry is in use: with 7 attempts
    // there are at most 6 retries.
    if (status != QELT_STATUS_IN_USE || attempt == QELT_RENAME_ATTEMPTS - 1) break;
    // Dropped for the flush and the optional one-second sleep; the next attempt takes them again
    // in the same order.
    qelt_inode_entry_info_write_unlock(inode);
    if (other_dir) qelt_inode_entry_info_read_unlock(new_dir);
    qelt_inode_entry_info_read_unlock(old_dir);
    // This client's own deferred closes would keep the entry in use.
    qelt_inode_flush_defer_gc_fh(inode);
    if (READ_ONCE(app->nfs_export)) os_thread_sleep(1000);
  }
  int result = 0;
  if (status != 0) {
    result = qelt_err_to_sys_err(status);
    // Expected outcomes are logged at debug level only. An "exists" answer counts as expected only
    // when the target is already known here as a directory.
    const bool quiet = status == QELT_STATUS_NOT_EXIST || status == QELT_STATUS_IN_USE ||
                       (status == QELT_STATUS_EXISTS && d_really_is_positive(new_dentry) && d_is_dir(new_dentry));
    if (quiet)
      qelt_debug("failed to rename: %s from: %s old: %s to: %s new: %s eid: %s", qelt_err_to_err_str(status),
                 QELT_I(old_dir)->entry_info.eid, __qelt_dname(old_dentry), QELT_I(new_dir)->entry_info.eid,
                 __qelt_dname(new_dentry), qi->entry_info.eid);
    else
      qelt_info("failed to rename: %s from: %s old: %s to: %s new: %s eid: %s", qelt_err_to_err_str(status),
                QELT_I(old_dir)->entry_info.eid, __qelt_dname(old_dentry), QELT_I(new_dir)->entry_info.eid,
                __qelt_dname(new_dentry), qi->entry_info.eid);
  } else {
    const struct timespec64 now = current_time(old_dir);
    // Under each inode's spinlock, which a stat on another worker reads the times under.
    for (struct inode* dir : {old_dir, new_dir}) {
      // With a single parent the loop visits the same inode twice. Each pass drops the lock before
      // the next, so this neither deadlocks nor changes the outcome.
      spin_lock(&dir->i_lock);
      dir->i_mtime = now;
      inode_set_ctime_to_ts(dir, now);
      spin_unlock(&dir->i_lock);
    }
    spin_lock(&inode->i_lock);
    inode_set_ctime_to_ts(inode, now);
    spin_unlock(&inode->i_lock);
    // A directory moved between parents moves its ".." link; a directory it replaced goes.
    const bool replaced_dir = d_really_is_positive(new_dentry) && d_is_dir(new_dentry);
    // Moving a directory from a to b takes a link from a and gives one to b. If it replaces a
    // directory in b, the link lost there and the one gained cancel out, so b stays as it is.
    // Within one parent, only a replaced directory changes the count.
    if (S_ISDIR(inode->i_mode) && old_dir != new_dir) {
      qelt_ops_parent_nlink(old_dir, -1);
      if (!replaced_dir) qelt_ops_parent_nlink(new_dir, 1);
    } else if (replaced_dir) {
      qelt_ops_parent_nlink(new_dir, -1);
    }
    char* new_name = str_lib_kasprintf("%.*s", (int)new_dentry->d_name.len, __qelt_dname(new_dentry));
    // Relies on the write lock taken in the loop; the new parent's entry info is covered by its
    // read lock.
    qelt_inode_update_entry_info_on_rename_unlocked(inode, &QELT_I(new_dir)->entry_info, new_name);
    kfree(new_name);
    __qelt_moved_records_send(app, &rec);
  }
  qelt_inode_entry_info_write_unlock(inode);
  if (other_dir) qelt_inode_entry_info_read_unlock(new_dir);
  qelt_inode_entry_info_read_unlock(old_dir);
  // And after the change, for listings read meanwhile.
  qelt_dcache_mapper_invalidate_cache(old_dir, old_dentry);
  if (new_dir != old_dir) qelt_dcache_mapper_invalidate_cache(new_dir, new_dentry);
  qelt_trace("rename ret: %d", status);
  __qelt_moved_records_free(&rec);
  // Callers such as mv take -EXDEV as a cue to copy and delete instead of failing on a busy file.
  // Only the returned value changes: the owner has not renamed anything.
  if (result == -EBUSY && app->conn.cfg->rename_busy_for_nfs) {
    qelt_info("rewrite busy: %s from: %s old: %s to: %s new: %s eid: %s", qelt_err_to_err_str(status),
              QELT_I(old_dir)->entry_info.eid, __qelt_dname(old_dentry), QELT_I(new_dir)->entry_info.eid,
              __qelt_dname(new_dentry), qi->entry_info.eid);
    result = -EXDEV;
  }
  // The dentries have not been switched in this function, so new_dentry still leads to the inode
  // that was replaced, not to the one that was moved.
  if (result == 0 && d_really_is_positive(new_dentry)) qelt_inode_unvouch(d_inode(new_dentry));
  return result;
}

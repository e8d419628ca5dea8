// The uncached write path: every write goes from the caller's buffer to the storage targets;
// appends are serialised on the client (append mutex) or across the cluster (append lock).
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/pagemap.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/writeback.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/fs/aio.h"
#include "source/fs/file_info.h"
#include "source/fs/file_numa.h"
#include "source/fs/file_ops.h"
#include "source/fs/file_rw_common.h"
#include "source/fs/inode.h"
#include "source/fs/pcc_inode.h"
#include "source/module/projquota_mgr.h"
#include "source/module/qos_node.h"
#include "source/module/sla_mgr.h"
#include "source/module/svc_dentry.h"
#include "source/net/fs/reqresp_flock.h"
#include "source/net/fs/reqresp_open.h"
#include "source/net/fs/reqresp_rw.h"
#include "source/net/fs/reqresp_stat.h"
#include "source/os/log.h"
#include "source/os/os_file.h"

// Lock types of the cluster append lock.
#define QELT_APPEND_LOCK_EXCLUSIVE 2u
#define QELT_APPEND_LOCK_UNLOCK 1u

// The value decides where the bytes land. NONE writes at *pos; LOCAL asks the servers for the size
// under the inode's append mutex; LOCAL_SINGLE does so only when the cached size is negative;
// GLOBAL finds the size under the cluster lock.
enum qelt_append_mode { QELT_APPEND_NONE, QELT_APPEND_LOCAL, QELT_APPEND_LOCAL_SINGLE, QELT_APPEND_GLOBAL };

// What a write sends: the caller's buffer, or an iterator over bytes the caller holds in a pipe
// (sent from there uncopied; each attempt reads them from a copy of the iterator).
struct qelt_write_src {
  const char* buf;
  // A non-null iter wins and buf is then not read, so callers set one of the two.
  struct iov_iter* iter;
};

static ssize_t __qelt_ops_write_src(struct file* file, struct qelt_write_src src, size_t size, loff_t* pos);
static ssize_t __qelt_ops_write_retry(struct file* file, struct qelt_write_src src, size_t size, loff_t* pos);
static s64 __qelt_assistant_writefile_src(struct inode* inode, struct qelt_write_src src, size_t size, s64 offset,
                                          struct remote_io_info* rio);
static s64 __qelt_appendfile_src(struct inode* inode, struct qelt_write_src src, size_t size,
                                 struct remote_io_info* rio, s64* end_pos);

static const char* __qelt_wpath(struct file* file, char* buf, int len) {
  return svc_dentry_path(file->f_path.dentry, buf, len);
}

ssize_t qelt_none_write_iter(struct kiocb* iocb, struct iov_iter* from) {
  if (!is_sync_kiocb(iocb) && !aio_iter_check(iocb, from))
    return aio_rw_iter_async(iocb, from, 1, qelt_none_write_iter_sync);
  return qelt_none_write_iter_sync(iocb, from);
}

// Fits qelt_ops_write to the walker's core type. The retry loop thus runs per core call: a request
// split by segment retries each segment alone, with its own time bound.
static ssize_t __qelt_write_core(struct file* file, char* buf, size_t size, loff_t* pos) {
  return qelt_ops_write(file, buf, size, pos);
}

ssize_t qelt_none_write_iter_sync(struct kiocb* iocb, struct iov_iter* from) {
  char path[512];
  qelt_trace("file path: %s offset %lld nr_segs %lu", __qelt_wpath(iocb->ki_filp, path, sizeof(path)),
             (long long)iocb->ki_pos, from->nr_segs);
  // Bytes in a pipe are one segment that goes to the servers straight from the pipe.
  if (iov_iter_is_pipe(from)) {
    const ssize_t res = __qelt_ops_write_retry(iocb->ki_filp, {nullptr, from}, iov_iter_count(from), &iocb->ki_pos);
    // The senders read a copy, so the caller's iterator moves only here and only by what was
    // written: of 8192 bytes in the pipe, 4096 remain after a write of 4096.
    if (res > 0) iov_iter_advance(from, (size_t)res);
    return res;
  }
  return qelt_none_rw_iter(iocb, from, true, __qelt_write_core);
}

ssize_t qelt_ops_write(struct file* file, char* buf, size_t size, loff_t* pos) {
  return __qelt_ops_write_retry(file, {buf, nullptr}, size, pos);
}

// Repeats the write while it ends with -EREMCHG on an inode that has a link_id, fetching a new
// etag and size before each new attempt. src is passed by value, so an attempt starts from the
// whole request again. Any other result leaves the loop at once.
static ssize_t __qelt_ops_write_retry(struct file* file, struct qelt_write_src src, size_t size, loff_t* pos) {
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  const u64 start = qelt_rw_now_ms();
  const u64 bound = (u64)app->conn.cfg->conn_rw_retry_sec * 1000u;
  ssize_t res;
  for (;;) {
    res = __qelt_ops_write_src(file, src, size, pos);
    if (res != -EREMCHG || !qi->s3info.link_id) break;
    if (!qi->s3info.default_bid) {
      WARN_ONCE(1, "invalid S3Info_Type when link_id: %d and default_bid is zero", (int)qi->s3info.link_id);
      break;
    }
    // The reply goes into locals because the read lock is held during the request, while storing
    // it needs the same lock for writing.
    char etag[S3INFO_ETAG_LEN] = {};
    u64 fsize = 0;
    qelt_inode_entry_info_read_lock(inode);
    int st = qelt_ops_reqresp_refresh_etag(app, &qi->entry_info, file->f_path.dentry, qi->s3info.s3_etag, etag, &fsize);
    qelt_inode_entry_info_read_unlock(inode);
    if (st) break;
    // Must follow the read unlock: this call takes the entry-info lock for writing, and a task
    // still holding it for reading would wait for itself.
    qelt_inode_update_etag_and_file_size(inode, etag, (loff_t)fsize);
    // The bound is tested between attempts, so it prevents new ones but does not cut a running one
    // short. With 30000 ms, an attempt started at 29000 ms may end well past it.
    if (qelt_rw_now_ms() - start > bound) break;
  }
  if (qelt_rw_now_ms() - start > bound) {
    char path[512];
    qelt_info("file path: %s write timeout", __qelt_wpath(file, path, sizeof(path)));
  }
  if (res > 0) pcc_inode_changed(inode);  // client cache
  return res;
}

// The handle's flag is tested first, so the cluster setting does not touch ordinary writes; after
// that the cluster lock takes precedence over single mode.
static enum qelt_append_mode __qelt_append_mode(struct app* app, struct fs_file_info* info) {
  if (!fs_file_info_get_appending(info)) return QELT_APPEND_NONE;
  if (app->conn.cfg->enable_global_append_lock) return QELT_APPEND_GLOBAL;
  return READ_ONCE(app->single_mode) ? QELT_APPEND_LOCAL_SINGLE : QELT_APPEND_LOCAL;
}

// The file's size from the servers, for appends: the storage targets first, then the owner.
static int __qelt_append_stat_size(struct app* app, struct qelt_inode* qi, struct remote_io_info* rio, s64* size) {
  struct entry_stat st = {};
  qelt_inode_entry_info_read_lock(&qi->vfs_inode);
  int status = qelt_ops_reqresp_stat_file_size_parallel_from_oss(app, qi, rio, &st);
  if (status) status = qelt_ops_reqresp_stat_direct(app, &qi->entry_info, &st);
  qelt_inode_entry_info_read_unlock(&qi->vfs_inode);
  // Set on success only, so the caller's start value survives a failure. The status goes back
  // unconverted; callers negate it or turn it into an errno.
  if (!status) *size = (s64)st.size;
  return status;
}

ssize_t __qelt_ops_write(struct file* file, char* buf, size_t size, loff_t* pos) {
  return __qelt_ops_write_src(file, {buf, nullptr}, size, pos);
}

// One attempt, returning the bytes written or a negative errno. Whatever can refuse the request
// comes before the send, and the inode's size is raised only after it. If append_mutex was taken,
// every way out has to release it.
static ssize_t __qelt_ops_write_src(struct file* file, struct qelt_write_src src, size_t size, loff_t* pos) {
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  struct fs_file_info* info = static_cast<struct fs_file_info*>(file->private_data);
  struct dentry* dentry = file->f_path.dentry;
  const enum qelt_append_mode mode = __qelt_append_mode(app, info);
  if (!size) return 0;
  // Read once, so that the start time and the accounting at the end agree even if the setting
  // changes during the write.
  const bool sla = READ_ONCE(app->local_sla);
  const u64 t0 = sla ? qelt_rw_real_us() : 0;
  qelt_schedule_to_nodes(qelt_numa_nodes_for(app, size));
  char path[512];
  qelt_trace("file path: %s req_size %lld file offset %lld", __qelt_wpath(file, path, sizeof(path)), (long long)size,
             (long long)*pos);
  // Both are passed by address because the check may change them; the throttling and the send
  // below must use the values it leaves.
  int err = os_generic_write_checks(file, pos, &size, false);
  if (err) {
    qelt_warn("file path: %s write check failed, req_size %lld ret: %d", __qelt_wpath(file, path, sizeof(path)),
              (long long)size, err);
    return err;
  }
  if (fs_file_info_get_need_remove_privs(info) || (inode->i_mode & (S_ISUID | S_ISGID))) {
    fs_file_info_set_need_remove_privs(info, false);
    inode_lock(inode);
    err = file_remove_privs(file);
    inode_unlock(inode);
    if (err) {
      qelt_debug("file path: %s failed to file remove privs", __qelt_wpath(file, path, sizeof(path)));
      return err;
    }
  }
  if (READ_ONCE(app->projquota_enabled)) {
    err = check_projquota(dentry, 1);
    if (err) {
      qelt_info("file path: %s space projquota exceeded", __qelt_wpath(file, path, sizeof(path)));
      return err;
    }
  }
  check_dir_stor_qos_throttling(dentry, size, 1);
  // Dirty pages must reach the servers before the new bytes do; written back later, they would put
  // older data over this write.
  if (qi->is_dirty) {
    err = filemap_write_and_wait(inode->i_mapping);
    if (err) {
      qelt_warn("file path: %s failed to flush filemap, req_size %lld ret: %zd", __qelt_wpath(file, path, sizeof(path)),
                (long long)size, (ssize_t)err);
      return err;
    }
  }
  // Cached pages would go on showing mapped readers the old bytes. They are dropped only after the
  // flush above, which has saved their changes.
  if (qi->is_dirty || qi->mmap_read_flag) {
    invalidate_inode_pages2(inode->i_mapping);
    qelt_debug("file path: %s invalidate mmap caches", __qelt_wpath(file, path, sizeof(path)));
  }
  struct remote_io_info rio;
  const bool local = mode == QELT_APPEND_LOCAL || mode == QELT_APPEND_LOCAL_SINGLE;
  if (local) {
    // Held from the choice of the offset until the size is updated. Two appends of 50 bytes to a
    // file of 100 thus land at 100 and 150; without the mutex both could be given 100.
    mutex_lock(&qi->append_mutex);
    err = __qelt_ops_flush(app, file, false, false);
    if (err) {
      qelt_err("file path: %s failed to flush, req_size %lld ret: %zd", __qelt_wpath(file, path, sizeof(path)),
               (long long)size, (ssize_t)err);
      mutex_unlock(&qi->append_mutex);
      return err;
    }
    if (app->sla_mgr) __atomic_add_fetch(&app->sla_mgr->local_append_write_times, 1, __ATOMIC_SEQ_CST);
    // -1 means unknown, as 0 is the size of an empty file. LOCAL keeps it and so asks the servers
    // each time; LOCAL_SINGLE replaces it by cached_size, which itself starts at -1.
    s64 at = -1;
    if (mode == QELT_APPEND_LOCAL_SINGLE) at = READ_ONCE(qi->cached_size);
    if (at < 0) {
      fs_file_info_get_io_info(file, &rio);
      int st = __qelt_append_stat_size(app, qi, &rio, &at);
      if (st) {
        mutex_unlock(&qi->append_mutex);
        qelt_err("file path: %s failed to stat, req_size %lld ret: %zd", __qelt_wpath(file, path, sizeof(path)),
                 (long long)size, (ssize_t)st);
        return qelt_err_to_sys_err(st);
      }
      WRITE_ONCE(qi->cached_size, at);
      qelt_debug("file path: %s stat_file_size: %lld", __qelt_wpath(file, path, sizeof(path)), (long long)at);
    }
    *pos = at;
    qelt_debug("file path: %s append write with offset: %lld", __qelt_wpath(file, path, sizeof(path)), (long long)at);
  }
  fs_file_info_get_io_info(file, &rio);
  s64 res;
  if (mode == QELT_APPEND_GLOBAL) {
    // The bytes land at the size the servers report under the lock; the size is learnt later.
    res = __qelt_assistant_writefile_src(inode, src, size, -1, &rio);
  } else {
    res = __qelt_assistant_writefile_src(inode, src, size, *pos, &rio);
    // A failed write may have landed some of its pieces (those of other targets) past the size
    // this client knows: they stay, and the next stat asks the servers. A cut back to that size
    // could not tell them from bytes another client was told it wrote, before or meanwhile.
    if (res < 0 && *pos + (loff_t)size > i_size_read(inode)) qelt_inode_attr_time_clear(inode);
    if (res > 0) {
      *pos += res;
      const bool single_local = mode == QELT_APPEND_LOCAL_SINGLE;
      // This lock may sleep, so it has to be taken before the spin lock and released after it.
      if (single_local) qelt_inode_entry_info_write_lock(inode);
      spin_lock(&inode->i_lock);
      // Only growth is recorded, and i_lock makes the test and the store one step, so a slower
      // writer with a lower end cannot set the size back. At a size of 8192, 4096 bytes written at
      // 0 change nothing; written at 8192 they make it 12288.
      if (*pos > i_size_read(inode)) {
        i_size_write(inode, *pos);
        WRITE_ONCE(qi->cached_size, *pos);
        qelt_trace("file path: %s file write: %zd, isize: %lld", __qelt_wpath(file, path, sizeof(path)), (ssize_t)res,
                   (long long)*pos);
        if (READ_ONCE(app->cache_file_valid_ms)) qi->nr_uncached_writes.fetch_add(1);
      }
      spin_unlock(&inode->i_lock);
      if (single_local) qelt_inode_entry_info_write_unlock(inode);
    }
  }
  if (res < 0) {
    if (local) mutex_unlock(&qi->append_mutex);
    // Failures arrive as a negated status, so the sign is turned before the conversion: a status
    // of 5 comes as -5 and is converted as 5.
    ssize_t e = qelt_err_to_sys_err((int)-res);
    qelt_err("file path: %s failed to write, req_size %lld ret: %zd", __qelt_wpath(file, path, sizeof(path)),
             (long long)size, e);
    return e;
  }
  if (sla) {
    const u64 t1 = qelt_rw_real_us();
    // The real-time clock can be set back during the write; the latency then counts as 0, where
    // the unsigned difference would be huge.
    sla_mgr_account_write(app, file, size, t1 > t0 ? t1 - t0 : 0);
  }
  if (local) mutex_unlock(&qi->append_mutex);
  return (ssize_t)res;
}

// The remote write of size bytes of src at offset.
static s64 __qelt_send_src(struct qelt_write_src src, size_t size, s64 offset, struct remote_io_info* rio) {
  if (!src.iter) return qelt_ops_reqresp_writefile(src.buf, size, offset, rio);
  struct iov_iter it = *src.iter;
  // The write checks may have made size smaller than what the iterator holds, so the copy is cut
  // to match.
  iov_iter_truncate(&it, size);
  return qelt_ops_reqresp_writefile_vec(&it, offset, rio, false);
}

s64 qelt_ops_assistant_writefile(struct inode* inode, const char* buf, size_t size, s64 offset,
                                 struct remote_io_info* rio) {
  return __qelt_assistant_writefile_src(inode, {buf, nullptr}, size, offset, rio);
}

// An offset of -1 asks for an append under the cluster lock; other offsets go straight to the
// send. The end position is not handed on, so the caller does not learn where the appended bytes
// landed.
static s64 __qelt_assistant_writefile_src(struct inode* inode, struct qelt_write_src src, size_t size, s64 offset,
                                          struct remote_io_info* rio) {
  if (offset == -1) {
    s64 end = 0;
    return __qelt_appendfile_src(inode, src, size, rio, &end);
  }
  return __qelt_send_src(src, size, offset, rio);
}

// One request both locks and unlocks, told apart by type. It carries the current task's pid, so
// lock and unlock have to come from the same task to carry the same identity. The read lock keeps
// the entry info from being replaced during the request.
static int __qelt_append_lock(struct inode* inode, struct remote_io_info* rio, u32 type) {
  struct qelt_inode* qi = QELT_I(inode);
  qelt_inode_entry_info_read_lock(inode);
  int st = qelt_ops_reqresp_flock_append_ex(&qi->entry_info, &qi->entry_info_lock, rio->app, rio->fh_id, 0,
                                            (u32)task_pid_nr(current), type, true);
  qelt_inode_entry_info_read_unlock(inode);
  // The close then tells the server that this handle's append lock may be left behind.
  if (st && rio->append_locked) *rio->append_locked = 1;
  return st;
}

int qelt_ops_assistant_get_append_lock(struct inode* inode, struct remote_io_info* rio) {
  int st = __qelt_append_lock(inode, rio, QELT_APPEND_LOCK_EXCLUSIVE);
  if (st) qelt_warn("failed to flock append ret: %s", qelt_err_to_err_str(st));
  return st;
}

int qelt_ops_assistant_release_append_lock(struct inode* inode, struct remote_io_info* rio) {
  return __qelt_append_lock(inode, rio, QELT_APPEND_LOCK_UNLOCK);
}

s64 qelt_ops_assistant_appendfile_vec(struct inode* inode, const char* buf, size_t size, struct remote_io_info* rio,
                                      s64* end_pos) {
  return __qelt_appendfile_src(inode, {buf, nullptr}, size, rio, end_pos);
}

// Lock, size, send, unlock, in that order: a size read before the lock could be out of date when
// the bytes are sent. Returns the bytes or a negated status. *end_pos is set once a send was
// tried: 100 bytes at 4096 give 4196, a failed send gives 4096.
static s64 __qelt_appendfile_src(struct inode* inode, struct qelt_write_src src, size_t size,
                                 struct remote_io_info* rio, s64* end_pos) {
  struct app* app = rio->app;
  struct qelt_inode* qi = QELT_I(inode);
  if (app->sla_mgr) __atomic_add_fetch(&app->sla_mgr->global_append_write_times, 1, __ATOMIC_SEQ_CST);
  int st = qelt_ops_assistant_get_append_lock(inode, rio);
  if (st) return -st;
  s64 at = 0;
  st = __qelt_append_stat_size(app, qi, rio, &at);
  if (st) {
    qelt_ops_assistant_release_append_lock(inode, rio);
    return -st;
  }
  s64 res = __qelt_send_src(src, size, at, rio);
  *end_pos = at + (res > 0 ? res : 0);
  // A failed unlock does not change res, because the outcome of the send is already settled; its
  // trace is the mark in append_locked.
  qelt_ops_assistant_release_append_lock(inode, rio);
  return res;
}

s64 qelt_ops_assistant_appendfile(struct inode* inode, const char* buf, size_t size, struct remote_io_info* rio,
                                  s64* end_pos) {
  return qelt_ops_assistant_appendfile_vec(inode, buf, size, rio, end_pos);
}

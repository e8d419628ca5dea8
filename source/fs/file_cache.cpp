// The page-cache mode's file operations: reads and writes through the cache with the bypass
// rule, open with the version check, flush, release and fsync that write the cache back, the lock
// and mmap wrappers, and the acquire and release of a file's cached range.
#include "source/fs/file_cache.h"

#include "kernel/dcache.h"
#include "kernel/errno.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/storage/file_event.h"
#include "source/fs/aio.h"
#include "source/fs/file_info.h"
#include "source/fs/file_lock.h"
#include "source/fs/file_open.h"
#include "source/fs/file_ops.h"
#include "source/fs/file_rw_common.h"
#include "source/fs/inode.h"
#include "source/fs/inode_handle.h"
#include "source/fs/inode_ops.h"
#include "source/fs/ioctl.h"
#include "source/fs/pcc_mgr.h"
#include "source/module/projquota_mgr.h"
#include "source/module/sla_mgr.h"
#include "source/module/svc_dentry.h"
#include "source/net/fs/reqresp_fsync.h"
#include "source/net/fs/reqresp_open.h"
#include "source/os/log.h"

// Flush and release give up writing back after this long.
#define QELT_FLUSH_RETRY_MS 29999u

static const char* __qelt_cpath(struct file* file, char* buf, int len) {
  return file->f_path.dentry ? svc_dentry_path(file->f_path.dentry, buf, len) : "invalid";
}

// --- reads and writes -------------------------------------------------------------------------------

ssize_t qelt_write_iter(struct kiocb* iocb, struct iov_iter* from) {
  if (!iov_iter_count(from)) return 0;
  if (!is_sync_kiocb(iocb) && !aio_iter_check(iocb, from))
    return aio_rw_iter_async(iocb, from, 1, qelt_write_iter_sync);
  return qelt_write_iter_sync(iocb, from);
}

ssize_t qelt_read_iter(struct kiocb* iocb, struct iov_iter* to) {
  if (!iov_iter_count(to)) return 0;
  if (!is_sync_kiocb(iocb) && !aio_iter_check(iocb, to)) return aio_rw_iter_async(iocb, to, 0, qelt_read_iter_sync);
  return qelt_read_iter_sync(iocb, to);
}

// A global append: at the size the servers report under the cluster append lock, direct.
static ssize_t __qelt_write_global_append(struct kiocb* iocb, struct iov_iter* from) {
  struct file* file = iocb->ki_filp;
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  struct remote_io_info rio;
  // The open's own handle: a read-only open (every open with enable_no_rw_open) has no other.
  fs_file_info_get_io_info(file, &rio);
  sla_mgr_count_global_append(app);
  mutex_lock(&qi->append_mutex);
  int st = qelt_ops_assistant_get_append_lock(inode, &rio);
  if (st) {
    mutex_unlock(&qi->append_mutex);
    return qelt_err_to_sys_err(st);
  }
  struct qelt_size_guard guard = {};
  int err = __qelt_ops_do_refresh_inode(app, inode, nullptr, &guard, false);
  if (err) {
    qelt_ops_assistant_release_append_lock(inode, &rio);
    mutex_unlock(&qi->append_mutex);
    return err < 0 ? err : qelt_err_to_sys_err(err);
  }
  spin_lock(&inode->i_lock);
  iocb->ki_pos = i_size_read(inode);
  spin_unlock(&inode->i_lock);
  iocb->ki_flags |= IOCB_DIRECT;
  qelt_burst_forget(qi);
  ssize_t ret = generic_file_write_iter(iocb, from);
  qelt_ops_assistant_release_append_lock(inode, &rio);
  mutex_unlock(&qi->append_mutex);
  return ret;
}

ssize_t qelt_write_iter_sync(struct kiocb* iocb, struct iov_iter* from) {
  struct file* file = iocb->ki_filp;
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  const struct cfg* cfg = app->conn.cfg;
  auto* info = static_cast<struct fs_file_info*>(file->private_data);
  const size_t count = iov_iter_count(from);
  char path[512];
  qelt_trace("file path: %s offset: %lld, size: %zu, nr_segs:%zu", __qelt_cpath(file, path, sizeof(path)),
             (long long)iocb->ki_pos, count, (size_t)from->nr_segs);
  qi->need_flush.store(1);
  u64 pending = 1;
  if (qi->pending_enospc.compare_exchange_strong(pending, 0)) {
    qelt_warn("write offset: %lld, size: %zu, file_size: %lld, ret: %s", (long long)iocb->ki_pos, count,
              (long long)i_size_read(inode), "No space left");
    return -ENOSPC;
  }
  if (READ_ONCE(app->projquota_enabled)) {
    int err = check_projquota(file->f_path.dentry, 1);
    if (err) {
      qelt_info("file path: %s space projquota exceeded", __qelt_cpath(file, path, sizeof(path)));
      return err;
    }
  }
  if (info && fs_file_info_get_appending(info) && cfg->enable_global_append_lock)
    return __qelt_write_global_append(iocb, from);
  if (count > (size_t)(s64)cfg->pagecache_bypass_threshold) iocb->ki_flags |= IOCB_DIRECT;
  // A write around the cache makes the image stale, and its held pages must not be written
  // over the new bytes later.
  if (iocb->ki_flags & IOCB_DIRECT) qelt_burst_forget(qi);
  ssize_t ret = generic_file_write_iter(iocb, from);
  // Again after the copy: an fsync that cleared the flag while the pages were being dirtied
  // may have written back before them, and the next close must not skip them.
  qi->need_flush.store(1);
  return ret;
}

// A read served from the burst image, clamped at the file size: bytes, or -1 on a miss.
static ssize_t __qelt_burst_read(struct kiocb* iocb, struct iov_iter* to) {
  struct inode* inode = file_inode(iocb->ki_filp);
  struct qelt_inode* qi = QELT_I(inode);
  const loff_t pos = iocb->ki_pos;
  const size_t count = iov_iter_count(to);
  ssize_t ret = -1;
  down_read(&qi->burst_lock);
  if (qi->burst_present && pos >= 0) {
    const u64 first = (u64)pos >> PAGE_SHIFT, last = ((u64)pos + count - 1) >> PAGE_SHIFT;
    bool hit = last < qi->burst_nr_pages;
    for (u64 i = first; hit && i <= last; i++) hit = bit_stor_get_bit(&qi->burst_valid_pages, (u32)i);
    if (hit) {
      const loff_t size = i_size_read(inode);
      const size_t n = pos >= size ? 0 : (size_t)min_t(loff_t, (loff_t)count, size - pos);
      size_t copied = n ? copy_to_iter(static_cast<char*>(qi->burst_image) + pos, n, to) : 0;
      if (copied != n) WARN_ONCE(1, "notice here:iov_len: %zu, result: %d \n", n, (int)copied);
      iocb->ki_pos += (loff_t)copied;
      ret = (ssize_t)copied;
    }
  }
  up_read(&qi->burst_lock);
  return ret;
}

ssize_t qelt_read_iter_sync(struct kiocb* iocb, struct iov_iter* to) {
  struct file* file = iocb->ki_filp;
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  const size_t count = iov_iter_count(to);
  const loff_t pos = iocb->ki_pos;
  char path[512];
  qelt_trace("file path: %s offset: %lld, size: %zu, nr_segs: %zu", __qelt_cpath(file, path, sizeof(path)),
             (long long)pos, count, (size_t)to->nr_segs);
  if (app->conn.cfg->enable_pcc && app->pcc_mgr) pcc_mgr_upd_user(app->pcc_mgr, current_fsuid().val);
  if (!count) return 0;
  // A direct read asks the servers, which must have the pages the image holds back first.
  if (iocb->ki_flags & IOCB_DIRECT) qelt_burst_forget(qi);
  if (READ_ONCE(app->burst_buff) && qi->burst_present) {
    ssize_t got = __qelt_burst_read(iocb, to);
    if (got >= 0) return got;
  }
  ssize_t ret;
  if (count <= (size_t)(s64)app->conn.cfg->pagecache_bypass_threshold) {
    struct iov_iter copy = *to;
    ret = generic_file_read_iter(iocb, &copy);
    if (ret != -EIO || iocb->ki_pos != pos) {
      if (ret < 0)
        qelt_info("file path: %s offset: %lld, size: %zu, nr_segs: %zu, read_res: %ld",
                  __qelt_cpath(file, path, sizeof(path)), (long long)pos, count, (size_t)to->nr_segs, (long)ret);
      else
        *to = copy;
      return ret;
    }
    qelt_info("file path: %s read retry when cache miss, offset: %lld, new_offset: %lld",
              __qelt_cpath(file, path, sizeof(path)), (long long)pos, (long long)iocb->ki_pos);
  }
  // Around the cache: what is dirty goes out first, then the servers answer.
  const loff_t isize = i_size_read(inode);
  ret = qelt_release_range(file);
  if (!ret) {
    struct iov_iter copy = *to;
    ret = __qelt_direct_io(0, iocb, &copy, iocb->ki_pos);
    if (ret > 0) *to = copy;
  }
  if (!(file->f_flags & O_NOATIME) && (ret < 0 || (size_t)ret == count || pos + ret >= isize))
    touch_atime(&file->f_path);
  if (ret < 0) {
    qelt_info("file path: %s offset: %lld, size: %zu, nr_segs: %zu, read_res: %ld",
              __qelt_cpath(file, path, sizeof(path)), (long long)pos, count, (size_t)to->nr_segs, (long)ret);
    return ret;
  }
  iocb->ki_pos += ret;
  return ret;
}

// --- the cached range -----------------------------------------------------------------------------

void qelt_burst_forget(struct qelt_inode* qi) {
  if (!qi->burst_present) return;
  down_write(&qi->burst_lock);
  if (qi->burst_present) {
    bit_stor_uninit(&qi->burst_valid_pages);
    qi->burst_present = false;
    vfree(qi->burst_image);
    qi->burst_image = nullptr;
    qi->burst_nr_pages = 0;
  }
  up_write(&qi->burst_lock);
}

// The error of bytes that writeback dropped since this file last looked, once per open file.
// The mapping's marks stay: they belong to the writeback that set them.
static int __qelt_take_lost(struct file* file) {
  struct address_space* mapping = file->f_mapping;
  if (!errseq_check(&mapping->wb_err, __atomic_load_n(&file->f_wb_err, __ATOMIC_ACQUIRE))) return 0;
  spin_lock(&file->f_lock);
  int err = errseq_check_and_advance(&mapping->wb_err, &file->f_wb_err);
  spin_unlock(&file->f_lock);
  return err;
}

// The writeback of a release: 0 or the errno of this writeback; *lost (when given) gets the error
// of bytes that writeback dropped since this file last looked (reported to each open file once).
static int __qelt_release_range(struct file* file, int* lost) {
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct address_space* mapping = inode->i_mapping;
  const bool burst = READ_ONCE(qelt_inode_app(inode)->burst_buff);
  if (burst) qi->burst_released = true;
  // An old I/O error must not stand for this writeback; a dropped write for lack of space
  // is still to be reported.
  __atomic_fetch_and(&mapping->flags, ~(1UL << AS_EIO), __ATOMIC_SEQ_CST);
  int err = filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
  if (lost) *lost = __qelt_take_lost(file);
  if (err) {
    char path[512];
    qelt_info("file path: %s flush ret %d and will retry", __qelt_cpath(file, path, sizeof(path)), err);
    return err;
  }
  if (burst) qi->burst_released = false;
  return 0;
}

int qelt_release_range(struct file* file) {
  int lost = 0;
  int err = __qelt_release_range(file, &lost);
  return lost ? lost : err;
}

// What is dirty reaches the servers. Bytes that a writeback dropped on the way are not the
// caller's to report (every open file hears of them at its next fsync or close, and taking the
// report here would hide it from this one) and leave nothing dirty, which is all that counts here.
static int __qelt_write_dirty(struct file* file) {
  int err = __qelt_release_range(file, nullptr);
  if (err && !mapping_tagged(file_inode(file)->i_mapping, PAGECACHE_TAG_DIRTY)) err = 0;
  return err;
}

int qelt_acquire_range(struct file* file, loff_t, loff_t) {
  struct inode* inode = file_inode(file);
  int err = __qelt_write_dirty(file);
  if (err) return err;
  struct qelt_size_guard guard = {};
  err = __qelt_ops_do_refresh_inode(qelt_inode_app(inode), inode, nullptr, &guard, false);
  if (err) return err < 0 ? err : qelt_err_to_sys_err(err);
  err = invalidate_inode_pages2_range(inode->i_mapping, 0, (pgoff_t)-1);
  // The image is as old as the pages it copied.
  qelt_burst_forget(QELT_I(inode));
  char path[512];
  qelt_debug("file path: %s invalidate pagecaches", __qelt_cpath(file, path, sizeof(path)));
  return err;
}

// --- open, flush, release, fsync -----------------------------------------------------------------

// The servers cut the file to 0 at a truncating open: what is still cached or dirty (a write
// that failed before the cut) is older than the cut and goes, as a local truncate would drop it.
static void __qelt_drop_after_trunc(struct inode* inode) {
  struct qelt_inode* qi = QELT_I(inode);
  inode_lock(inode);
  spin_lock(&inode->i_lock);
  i_size_write(inode, 0);
  spin_unlock(&inode->i_lock);
  truncate_inode_pages(inode->i_mapping, 0);
  spin_lock(&inode->i_lock);
  if (!qi->nr_writeback_running.load()) qi->size_pending = 0;
  spin_unlock(&inode->i_lock);
  inode_unlock(inode);
  qelt_burst_forget(qi);
}

int qelt_open(struct inode* inode, struct file* file) {
  struct app* app = qelt_inode_app(inode);
  struct qelt_inode* qi = QELT_I(inode);
  const unsigned int flags = file->f_flags;
  char path[512];
  if ((flags & O_APPEND) && (flags & O_DIRECT)) {
    qelt_info("file path: %s unsupport O_APPEND with O_DIRECT in cache mode", __qelt_cpath(file, path, sizeof(path)));
    return -EINVAL;
  }
  const bool ask_version = !(READ_ONCE(app->single_mode) && READ_ONCE(app->defer_close_interval_ms));
  u64 version = 0;
  bool ro = false;
  // Dirty pages of other descriptors go out before the servers cut the file: written after the
  // cut, they would bring the old bytes back.
  const bool trunc = (flags & O_TRUNC) && S_ISREG(inode->i_mode);
  if (trunc) filemap_write_and_wait(inode->i_mapping);
  int ret = qelt_ops_open_file(inode, file, ask_version ? &version : nullptr, &ro);
  if (ret) return ret;
  if (trunc) __qelt_drop_after_trunc(inode);
  bool stale = false;
  if (ask_version) {
    qelt_inode_entry_info_write_lock(inode);
    stale = qelt_inode_is_need_update_pattern_unlock(inode, version);
    qelt_inode_update_version_unlock(inode, version);
    qelt_inode_entry_info_write_unlock(inode);
    if (stale) ret = qelt_acquire_range(file, 0, LLONG_MAX);
  }
  if (ret) {
    // The open fails: the handle it referenced goes again.
    qelt_ops_release(inode, file);
  } else if (flags & O_APPEND) {
    qi->nr_append_opens.fetch_add(1);
  }
  qelt_debug("file path: %s %sopen %sret: %d", __qelt_cpath(file, path, sizeof(path)), ro ? "ro " : "",
             stale ? "and flush/invalidate pagecaches " : "", ret);
  return ret;
}

// Writes the cache back, retrying for up to 30 s: 0, or the error of the last try. A write
// dropped for lack of space is reported at once; trying again would find nothing to write.
// *lost gets the error of bytes that writeback dropped, which the caller reports.
static int __qelt_flush_retry(struct file* file, bool release, int* lost) {
  char path[512];
  const u64 start = qelt_rw_now_ms();
  int err = 0;
  bool failed = false;
  for (unsigned retry = 0;; retry++) {
    if (qelt_rw_now_ms() - start > QELT_FLUSH_RETRY_MS) break;
    int dropped = 0;
    err = __qelt_release_range(file, &dropped);
    // Bytes already dropped are reported, and what is still dirty is written on.
    if (dropped && !*lost) *lost = dropped;
    if (!err || err == -ENOSPC) break;
    failed = true;
    if (fatal_signal_pending(current)) {
      if (release)
        qelt_warn("file path: %s catch a signal of interrupt", __qelt_cpath(file, path, sizeof(path)));
      else
        qelt_warn("catch a signal of interrupt");
      break;
    }
    qelt_info("file path: %s flush pagecache will retry_times: %d", __qelt_cpath(file, path, sizeof(path)), (int)retry);
    if (retry) msleep(retry);
  }
  if (err == -ENOSPC) return err;
  if (!failed) return 0;
  if (!err) {
    qelt_info("file path: %s flush pagecache retry succ", __qelt_cpath(file, path, sizeof(path)));
    return 0;
  }
  return -EAGAIN;  // stopped after failures: the caller makes its last try
}

// Bumps the file version at the metadata server (with the flush event, when given); the cached
// version follows whatever the answer. A status code.
static int __qelt_bump_version(struct inode* inode, struct file_event* ev) {
  struct qelt_inode* qi = QELT_I(inode);
  qelt_inode_entry_info_write_lock(inode);
  int st = qelt_ops_reqresp_bump_file_version(qelt_inode_app(inode), &qi->entry_info, true, ev);
  qi->file_version++;
  qelt_inode_entry_info_write_unlock(inode);
  return st;
}

int qelt_flush(struct file* file, fl_owner_t) {
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  auto* info = static_cast<struct fs_file_info*>(file->private_data);
  char path[512];
  qelt_debug("file path: %s enter", __qelt_cpath(file, path, sizeof(path)));
  if (info && fs_file_info_get_appending(info)) qi->nr_append_opens.fetch_sub(1);
  // Another descriptor may have written the pages back: bytes it had to drop are still this
  // file's to hear of. The flag is taken before the writeback, so that a write whose copy
  // ends during it sets it again for the next flush.
  if (!qi->need_flush.exchange(0)) return __qelt_take_lost(file);
  int lost = 0;
  int err = __qelt_flush_retry(file, false, &lost);
  if (err == -EAGAIN) {
    qi->need_flush.store(0);
    int dropped = 0;
    err = __qelt_release_range(file, &dropped);
    if (!lost) lost = dropped;
    if (err) {
      qelt_info("file path: %s flush pagecache failed finaly and ret: %d", __qelt_cpath(file, path, sizeof(path)), err);
      qi->need_flush.store(1);
      return lost ? lost : err;
    }
  }
  if (lost) err = lost;
  // Success, or a write whose bytes are gone: nothing is left to write.
  qi->nr_eio_writeback_pages.store(0);
  struct file_event ev = {};
  const bool has_ev = app->conn.cfg->file_event_log_mask & CFG_FILE_EVENT_FLUSH;
  if (has_ev) file_event_init(&ev, FILE_EVENT_FLUSH, file->f_path.dentry);
  int st = __qelt_bump_version(inode, has_ev ? &ev : nullptr);
  if (has_ev) file_event_uninit(&ev);
  if (st) {
    qi->need_flush.store(1);
    return qelt_err_to_sys_err(st);
  }
  return err;
}

int qelt_release(struct inode* inode, struct file* file) {
  struct qelt_inode* qi = QELT_I(inode);
  char path[512];
  qelt_debug("file path: %s enter", __qelt_cpath(file, path, sizeof(path)));
  int lost = 0;
  int err = __qelt_flush_retry(file, true, &lost);
  if (err == -EAGAIN) {
    int dropped = 0;
    err = __qelt_release_range(file, &dropped);
    if (!lost) lost = dropped;
    if (err) {
      qelt_info("file path: %s flush pagecache failed finaly and force to dropcaches ret: %d",
                __qelt_cpath(file, path, sizeof(path)), err);
      // The dirty data is lost, also what other open files of the inode wrote: they hear of
      // it at their next fsync or close. The size stays as it was and the attributes are asked
      // again, so that the file never shows a size it does not have.
      inode_lock(inode);
      mapping_set_error(inode->i_mapping, -EIO);
      truncate_inode_pages(inode->i_mapping, 0);
      qelt_inode_attr_time_clear(inode);
      inode_unlock(inode);
    }
  }
  if (lost) err = lost;
  qi->nr_eio_writeback_pages.store(0);
  int cerr = qelt_ops_release(inode, file);
  if (cerr) qelt_err("file path: %s failed to close, err: %d", __qelt_cpath(file, path, sizeof(path)), cerr);
  if (qi->is_dirty.load()) {
    qelt_debug("file path: %s get file is dirty: true", __qelt_cpath(file, path, sizeof(path)));
    mutex_lock(&qi->handle_mutex);
    if (!qi->handles[QELT_HANDLE_RW].ref_count && !qi->handles[QELT_HANDLE_WO].ref_count) {
      qi->is_dirty.store(0);
      qelt_debug("file path: %s set file is dirty: false", __qelt_cpath(file, path, sizeof(path)));
    }
    mutex_unlock(&qi->handle_mutex);
  }
  if (READ_ONCE(qelt_inode_app(inode)->burst_buff)) qelt_burst_forget(qi);
  if (err) {
    qelt_info("file path: %s flush and close ret: %d", __qelt_cpath(file, path, sizeof(path)), err);
    return err;
  }
  return 0;
}

int qelt_fsync(struct file* file, loff_t, loff_t, int) {
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  qi->need_flush.store(0);
  int err = qelt_release_range(file);
  if (err) return err;
  if (READ_ONCE(app->remote_fsync)) {
    struct remote_io_info rio;
    fs_file_info_get_io_info(file, &rio);
    int st = qelt_ops_reqresp_fsyncfile(&rio, true, true, false);
    if (st) return qelt_err_to_sys_err(st);
  }
  int st = __qelt_bump_version(inode, nullptr);
  return st ? qelt_err_to_sys_err(st) : 0;
}

// --- locks and mappings -----------------------------------------------------------------------------

// What was written under a lock is on the servers before the unlock is sent, and the file's
// version moves, so that an open on another client after the unlock drops its old pages.
static int __qelt_unlock_range(struct file* file) {
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  const bool written = qi->need_flush.exchange(0);
  // Bytes that writeback dropped do not keep the unlock back (a lock kept for good is worse).
  int err = __qelt_write_dirty(file);
  if (!err && written) {
    int st = __qelt_bump_version(inode, nullptr);
    if (st) err = qelt_err_to_sys_err(st);
  }
  if (err && written) qi->need_flush.store(1);
  return err;
}

// Dirty data reaches the servers before a lock or an unlock is asked for. The cache is refreshed
// and dropped once the lock is granted (the lock operations' `granted` step, qelt_acquire_range):
// a lock that waits is handed over only when the other holder lets go.
static int __qelt_lock_range(struct file* file, struct file_lock* fl) {
  switch (fl->fl_type) {
    case F_UNLCK:
      return __qelt_unlock_range(file);
    case F_RDLCK:
    case F_WRLCK:
      return __qelt_write_dirty(file);
    default:
      return -EINVAL;
  }
}

int qelt_flock(struct file* file, int cmd, struct file_lock* fl) {
  int err = __qelt_lock_range(file, fl);
  return err ? err : qelt_ops_flock_cached(file, cmd, fl);
}

int qelt_lock(struct file* file, int cmd, struct file_lock* fl) {
  int err = __qelt_lock_range(file, fl);
  return err ? err : qelt_ops_lock_cached(file, cmd, fl);
}

int qelt_mmap(struct file* file, struct vm_area_struct* vma) {
  char path[512];
  qelt_debug("file path: %s mmap invalidate pagecaches", __qelt_cpath(file, path, sizeof(path)));
  int err = qelt_acquire_range(file, 0, LLONG_MAX);
  return err ? err : generic_file_mmap(file, vma);
}

const struct file_operations qelt_file_pagecache_ops = {
    .llseek = qelt_ops_llseek,
    .read_iter = qelt_read_iter,
    .write_iter = qelt_write_iter,
    .unlocked_ioctl = qelt_ops_unlocked_ioctl,
    .compat_ioctl = qelt_ops_compat_ioctl,
    .mmap = qelt_mmap,
    .open = qelt_open,
    .flush = qelt_flush,
    .release = qelt_release,
    .fsync = qelt_fsync,
    .lock = qelt_lock,
    .flock = qelt_flock,
    .splice_write = iter_file_splice_write,
    .splice_read = copy_splice_read,
};

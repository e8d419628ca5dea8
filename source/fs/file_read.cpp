// The uncached read path: reads go from the storage targets straight into the caller's buffer;
// a read that comes back short inside the file checks for a migrated file and fills holes with
// zeros chunk by chunk.
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/pagemap.h"
#include "kernel/sched.h"
#include "kernel/string.h"
#include "kernel/writeback.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/aio.h"
#include "source/fs/file_info.h"
#include "source/fs/file_numa.h"
#include "source/fs/file_open.h"
#include "source/fs/file_ops.h"
#include "source/fs/file_rw_common.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/fs/namei_ops.h"
#include "source/fs/pcc_inode.h"
#include "source/lib/bit_stor.h"
#include "source/module/qos_node.h"
#include "source/module/sla_mgr.h"
#include "source/module/svc_dentry.h"
#include "source/net/fs/reqresp_open.h"
#include "source/net/fs/reqresp_rw.h"
#include "source/os/log.h"
#include "source/os/os_thread.h"

// A file the servers removed while it was open here, held by no handle they count (a shared
// read-only open, or another client's removal of it), has no bytes left to give: the open file is
// stale, as NFS reports it, not a missing name.
static int __qelt_read_errno(int status) {
  return status == QELT_STATUS_NOT_EXIST ? -ESTALE : qelt_err_to_sys_err(status);
}

static const char* __qelt_rpath(struct file* file, char* buf, int len) {
  return svc_dentry_path(file->f_path.dentry, buf, len);
}

// An empty request returns 0 before any async setup. An asynchronous request for which
// aio_iter_check gives 0 is handed over with the sync slot as the function to run, and the rest
// are served in the calling context.
ssize_t qelt_none_read_iter(struct kiocb* iocb, struct iov_iter* to) {
  if (!iov_iter_count(to)) return 0;
  if (!is_sync_kiocb(iocb) && !aio_iter_check(iocb, to))
    return aio_rw_iter_async(iocb, to, 0, qelt_none_read_iter_sync);
  return qelt_none_read_iter_sync(iocb, to);
}

// Has the shape of qelt_rw_core_fn, so the iterator walker can call it once per segment, page or
// bounce buffer. Each such call gets its own retry loop and time bound in qelt_ops_read.
static ssize_t __qelt_read_core(struct file* file, char* buf, size_t size, loff_t* pos) {
  return qelt_ops_read(file, buf, size, pos);
}

ssize_t qelt_none_read_iter_sync(struct kiocb* iocb, struct iov_iter* to) {
  return qelt_none_rw_iter(iocb, to, false, __qelt_read_core);
}

// A refresh that failed is tried again after the core sync's pause; the bound still holds.
static void __qelt_read_retry_pause(struct app* app) {
  // The product is taken in 64 bits and capped at the largest s32, so a huge setting can't turn
  // into a negative sleep. A setting of 5 sleeps 5000 ms.
  os_thread_sleep((s32)min_t(u64, (u64)READ_ONCE(app->core_sync_timeout_sec) * 1000u, 0x7fffffffu));
}

// Repeats __qelt_ops_read as long as a refresh gives reason to expect another result: a new tag
// after -EREMCHG, or a new stripe pattern after an empty read below the file size. Other results
// go back to the caller after the first attempt.
ssize_t qelt_ops_read(struct file* file, char* buf, size_t size, loff_t* pos) {
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  const u64 start = qelt_rw_now_ms();
  // In milliseconds, so a setting of 10 gives 10000. The bound is tested only between attempts:
  // one attempt is always made, and a running one is not cut short.
  const u64 bound = (u64)app->conn.cfg->conn_rw_retry_sec * 1000u;
  qelt_schedule_to_nodes(qelt_numa_nodes_for(app, size));
  const auto* info = static_cast<const struct fs_file_info*>(file->private_data);
  const bool ro_opened = info && fs_file_info_get_is_ro_opened(info);
  ssize_t res;
  for (;;) {
    res = __qelt_ops_read(file, buf, size, pos);
    bool again = false;
    bool changed = false;
    if (res == -EREMCHG && qi->s3info.link_id) {
      // Without a default bucket there is nothing to refresh against, so again stays false and
      // -EREMCHG goes to the caller.
      if (!qi->s3info.default_bid) {
        WARN_ONCE(1, "invalid S3Info_Type when link_id: %d and default_bid is zero", (int)qi->s3info.link_id);
      } else if (ro_opened) {
        // The shared handle has no open of its own to refresh: the lookup dump brings the tag.
        if (qelt_ops_update_inode_s3etag(file, &changed)) {
          __qelt_read_retry_pause(app);
          again = true;
        } else {
          // An unchanged tag would only bring the same mismatch again, so the read is repeated
          // only if the lookup brought a new one.
          again = changed;
        }
      } else {
        // The request reads the entry info and the old tag under the read lock, but its answer
        // lands in locals and is applied to the inode only after the unlock. If the refresh fails,
        // again stays false and the caller gets -EREMCHG.
        char etag[S3INFO_ETAG_LEN] = {};
        u64 fsize = 0;
        qelt_inode_entry_info_read_lock(inode);
        int st =
            qelt_ops_reqresp_refresh_etag(app, &qi->entry_info, file->f_path.dentry, qi->s3info.s3_etag, etag, &fsize);
        qelt_inode_entry_info_read_unlock(inode);
        if (!st) {
          qelt_inode_update_etag_and_file_size(inode, etag, (loff_t)fsize);
          again = true;
        }
      }
    } else if (res == 0 && ro_opened && *pos < i_size_read(inode)) {
      // Nothing below the size through the shared handle: the file may have moved to other
      // targets since the pattern was taken.
      if (qelt_ops_update_inode_pattern_stripe(file, &changed)) {
        __qelt_read_retry_pause(app);
        again = true;
      } else {
        again = changed;
      }
    }
    // This test comes before the one of again, so past the bound the last attempt's result is
    // returned as it is, even if a refresh has just succeeded.
    if (qelt_rw_now_ms() - start > bound) {
      char path[512];
      qelt_info("file path: %s read timeout", __qelt_rpath(file, path, sizeof(path)));
      return res;
    }
    if (!again) return res;
  }
}

// One attempt: write back dirty mapped pages, read from the targets or the local copy, then let
// qelt_ops_read_sparse fill what is missing below the file size. Returns the bytes delivered,
// zeros for holes included, or a negative errno.
ssize_t __qelt_ops_read(struct file* file, char* buf, size_t size, loff_t* pos) {
  if (!size) return 0;
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  const loff_t isize = i_size_read(inode);
  const loff_t start_pos = *pos;
  const bool sla = READ_ONCE(app->local_sla);
  const u64 t0 = sla ? qelt_rw_real_us() : 0;
  struct remote_io_info rio;
  fs_file_info_get_io_info(file, &rio);
  char path[512];
  qelt_trace("file path: %s req_size %lld file_offset %lld bucket_id default/backup=%d/%d state=%d/%d",
             __qelt_rpath(file, path, sizeof(path)), (long long)size, (long long)*pos, (int)rio.s3.default_bid,
             (int)rio.s3.backup_bid, (int)rio.s3.default_state, (int)rio.s3.second_state);
  // The part of the request below the file size, which is what throttling and accounting are
  // charged. With a size of 10000, a 4096 byte read at 8192 counts 1808 bytes, and one at or past
  // the end counts 0.
  const u64 inside = start_pos < isize ? min_t(u64, size, (u64)(isize - start_pos)) : 0;
  check_dir_stor_qos_throttling(file->f_path.dentry, inside, 0);
  // The read below bypasses the page cache, so data written through a mapping must reach the
  // targets first. The pages are dropped only after the write-back succeeded, as dropping them
  // earlier would lose that data.
  if (qi->is_dirty) {
    int err = filemap_write_and_wait(inode->i_mapping);
    if (err) {
      qelt_err("file path: %s failed to flush filemap, size %lld ret: %zd", __qelt_rpath(file, path, sizeof(path)),
               (long long)size, (ssize_t)err);
      return err;
    }
    invalidate_inode_pages2(inode->i_mapping);
    qelt_debug("file path: %s invalidate mmap caches", __qelt_rpath(file, path, sizeof(path)));
  }
  s64 got = qelt_ops_assistant_readfile(buf, size, *pos, &rio, inode);
  if (got < 0) {
    qelt_err("file path: %s failed to read, size %lld read_res: %zd, sys_ret: %s",
             __qelt_rpath(file, path, sizeof(path)), (long long)size, (ssize_t)got, qelt_err_to_err_str((int)-got));
    return qelt_err_to_sys_err((int)-got);
  }
  *pos += got;
  ssize_t total = got;
  // The size is read afresh here, since it may have moved since isize was taken. A short result
  // that ends at or past the size is a plain end of file and needs no filling.
  if ((size_t)got < size && *pos < i_size_read(inode)) {
    bool changed = false;
    int st = qelt_ops_handle_migrate(file, &changed);
    // A failed version check ends the read only if it has no bytes yet. With some in hand, the
    // sparse read still tries to complete the rest.
    if (st && got == 0) return __qelt_read_errno(st);
    ssize_t more = qelt_ops_read_sparse(file, buf + got, size - (size_t)got, *pos);
    if (more < 0) {
      qelt_err("file path: %s failed to read sparse file, size %lld err: %zd", __qelt_rpath(file, path, sizeof(path)),
               (long long)size, more);
      return more;
    }
    *pos += more;
    total += more;
  }
  if (sla) {
    const u64 t1 = qelt_rw_real_us();
    // The times come from the wall clock, which can be set back during the read. The comparison
    // then gives 0 instead of a huge unsigned difference.
    sla_mgr_account_read(app, file, inside, t1 > t0 ? t1 - t0 : 0);
  }
  if (total < 0 || (size_t)total > size || (u64)total < inside)
    qelt_info("file path: %s req_size %lld read: %zd offset: %lld filesize: %lld",
              __qelt_rpath(file, path, sizeof(path)), (long long)size, total, (long long)start_pos, (long long)isize);
  return total;
}

// Compares the server's file version with the inode's and returns a status, not an errno. changed
// becomes true only through a pattern update, so a caller may see 0 with changed false although
// the version moved.
int qelt_ops_handle_migrate(struct file* file, bool* changed) {
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  *changed = false;
  u64 version = 0;
  qelt_inode_entry_info_read_lock(inode);
  int st = qelt_ops_reqresp_get_file_version(app, &qi->entry_info, &version);
  qelt_inode_entry_info_read_unlock(inode);
  if (st) {
    qelt_warn("failed to get remote version");
    return st;
  }
  if (qelt_inode_is_need_update_pattern(inode, version)) {
    // Only the shared read-only handle takes a new pattern here; a file opened the normal way got
    // the server's pattern with its own open, and a hole in it must still read as zeros.
    const auto* info = static_cast<const struct fs_file_info*>(file->private_data);
    if (info && fs_file_info_get_is_ro_opened(info)) {
      st = qelt_ops_update_inode_pattern_stripe(file, changed);
      if (st) {
        qelt_warn("failed to update pattern");
        return st;
      }
    }
    // Recorded only after the pattern update went through. A failure above returns first and
    // leaves the old version in place, so the difference is not forgotten.
    qelt_inode_update_version(inode, version);
  }
  return 0;
}

// Refreshes the inode first, so that the end of the file is the servers' and not a stale local
// one, then reads chunk by chunk. On success the whole clamped length is returned, because holes
// count as bytes read.
ssize_t qelt_ops_read_sparse(struct file* file, char* buf, size_t size, loff_t offset) {
  struct inode* inode = file_inode(file);
  struct app* app = qelt_inode_app(inode);
  char path[512];
  qelt_trace("file path: %s offset %lld size %lld", __qelt_rpath(file, path, sizeof(path)), (long long)offset,
             (long long)size);
  struct qelt_size_guard guard = {};
  int err = __qelt_ops_do_refresh_inode(app, inode, nullptr, &guard, false);
  // The refresh can fail with a negative errno or a positive status. Both forms of a missing file
  // end as -ESTALE.
  if (err) return err == -ENOENT ? -ESTALE : err < 0 ? err : __qelt_read_errno(err);
  const loff_t isize = i_size_read(inode);
  if (offset >= isize) return 0;
  // Clamped to the refreshed size, so the zero fill can't hand out bytes past the end of the file.
  const size_t n = min_t(size_t, size, (size_t)(isize - offset));
  struct remote_io_info rio;
  fs_file_info_get_io_info(file, &rio);
  int st = qelt_ops_assistant_read_or_clear_user(app, buf, n, offset, file, &rio);
  return st ? qelt_err_to_sys_err(st) : (ssize_t)n;
}

int qelt_ops_assistant_read_or_clear_user(struct app*, char* buf, size_t size, loff_t offset, struct file* file,
                                          struct remote_io_info* rio) {
  // Without a stripe size the request length serves as the chunk. It can't be a zero divisor,
  // since the loop does not run for a size of 0.
  const u64 chunk = rio->pattern && rio->pattern->stripe_size ? rio->pattern->stripe_size : size;
  while (size) {
    // Each piece stops at a chunk border, so a short result concerns one chunk only and later
    // chunks are still read. With 524288 byte chunks, 200000 bytes at offset 1000000 split into
    // 48576, up to the border at 1048576, and 151424.
    size_t piece = (size_t)min_t(u64, chunk - ((u64)offset % chunk), size);
    s64 got = qelt_ops_reqresp_readfile(buf, piece, offset, rio, file_inode(file));
    if (got < 0) return (int)-got;
    // A hole, or the end of a chunk file: zeros up to the chunk's end.
    if ((size_t)got < piece) memset(buf + got, 0, piece - (size_t)got);
    // Advances by the piece and not by got, as the gap after the bytes read has been filled.
    buf += piece;
    offset += (loff_t)piece;
    size -= piece;
  }
  return 0;
}

s64 qelt_ops_assistant_readfile(char* buf, size_t size, loff_t offset, struct remote_io_info* rio,
                                struct inode* inode) {
  // client cache: a cached file is read from its local copy.
  if (inode && pcc_inode_cache_on(inode)) return pcc_inode_readfile(buf, size, offset, rio, inode);
  // Either way the result is a byte count or a negated status, not an errno, so callers convert it
  // with qelt_err_to_sys_err.
  return qelt_ops_reqresp_readfile(buf, size, offset, rio, inode);
}

s64 qelt_ops_assistant_read_with_open(struct app* app, const struct entry_info* ei, char* buf, size_t size,
                                      struct inode* inode) {
  // The close goes to the owner that the open was sent to.
  struct entry_info e = *ei;
  e.open_owner_id = e.owner_id;
  e.open_owner_is_group = e.owner_is_group;
  ei = &e;
  struct path_info pinfo = {};
  // rio holds only pointers to these locals and to pinfo, so they must stay in place until the
  // close below has returned.
  u8 append_locked = 0;
  s64 max_written = REMOTE_IO_NO_WRITE_IDX;
  struct bit_stor written;
  bit_stor_init(&written);
  struct remote_io_info rio = {};
  rio.app = app;
  rio.access_flags = QELT_OPEN_READ;
  rio.path_info = &pinfo;
  rio.append_locked = &append_locked;
  rio.max_written_idx = &max_written;
  // Without an inode, uid and gid keep the 0 of the initializer.
  if (inode) {
    rio.uid = from_kuid(&init_user_ns, inode->i_uid);
    rio.gid = from_kgid(&init_user_ns, inode->i_gid);
  }
  s64 res;
  int st = qelt_ops_reqresp_openfile(ei, &rio, nullptr, nullptr);
  if (st) {
    qelt_debug("open_res: %s", qelt_err_to_err_str(st));
    res = qelt_err_to_sys_err(st);
  } else {
    const struct pattern_stripe* p = rio.pattern;
    const u32 ids = p && p->ops && p->ops->get_stripe_osds ? (u32)uint16_vec_size(p->ops->get_stripe_osds(p)) : 0;
    // One bit for each target of the pattern, and at least one when the pattern gives no list. It
    // can be sized only after the open, which supplies the pattern.
    bit_stor_set_size(&written, ids ? ids : 1);
    bit_stor_clear_bits(&written);
    rio.written_targets = &written;
    struct kvec kv = {buf, size};
    struct iov_iter iter;
    iov_iter_kvec(&iter, ITER_DEST, &kv, 1, size);
    res = qelt_ops_reqresp_readfile_vec(&iter, 0, &rio, inode);
    // The bitmap is a local that is released below, so the close is not given a pointer to it.
    rio.written_targets = nullptr;
    if (res < 0) {
      qelt_debug("read_res: %s", qelt_err_to_err_str((int)-res));
      // The read's error is the one reported; the status of this close is dropped.
      qelt_ops_assistant_close_file(ei, &rio, nullptr);
      res = qelt_err_to_sys_err((int)-res);
    } else {
      st = qelt_ops_assistant_close_file(ei, &rio, nullptr);
      if (st) {
        qelt_debug("close_res: %s", qelt_err_to_err_str(st));
        // A failed close replaces the byte count, so the caller sees an error although the buffer
        // was filled.
        res = qelt_err_to_sys_err(st);
      }
    }
  }
  // Reached from every path, a failed open included. rio started zeroed, so a field that was not
  // filled is null, which kfree accepts and the pattern test skips.
  bit_stor_uninit(&written);
  kfree(rio.fh_id);
  kfree(rio.s3.s3_key);
  if (rio.pattern) pattern_stripe_virt_dstruct(rio.pattern);
  return res;
}

// No terminating zero is added to the buffer, so the target's length is known only from the return
// value.
s64 qelt_ops_assistant_readlink(struct app* app, const struct entry_info* ei, char* buf, size_t size,
                                struct inode* inode) {
  return qelt_ops_assistant_read_with_open(app, ei, buf, size, inode);
}

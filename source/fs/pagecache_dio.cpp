// Direct I/O of the page-cache mode: bytes go between the caller's buffers and the storage
// servers without the cache, segment by segment, for O_DIRECT files, requests above the bypass
// threshold and global appends. Holes inside the file read as zeros.
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/spinlock.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/fs/file_cache.h"
#include "source/fs/file_info.h"
#include "source/fs/file_ops.h"
#include "source/fs/file_rw_common.h"
#include "source/fs/inode.h"
#include "source/fs/pagecache_common.h"
#include "source/module/qos_node.h"
#include "source/module/sla_mgr.h"
#include "source/module/svc_dentry.h"
#include "source/net/fs/reqresp_rw.h"
#include "source/os/log.h"

// Carries a direct transfer from the kiocb to the storage servers, one request for each buffer
// segment, inside a loop that repeats it after an etag refresh. The read and write loops move the
// caller's iterator and their own file position together, so both stand behind the last byte
// transferred. When a server call fails after some bytes moved, the byte count is returned and the
// error is dropped. The kiocb's position is read here but not advanced.
static const char* __qelt_dio_path(struct file* file, char* buf, int len) {
  return file->f_path.dentry ? svc_dentry_path(file->f_path.dentry, buf, len) : "invalid";
}

static const char* __qelt_dio_dir(int rw) { return rw ? "WRITE" : "READ"; }

ssize_t qelt_direct_IO(struct kiocb* iocb, struct iov_iter* iter) {
  const int rw = iov_iter_rw(iter) == WRITE ? 1 : 0;
  char path[512];
  qelt_trace("file path: %s %s size: %zu, nr_segs:%zu", __qelt_dio_path(iocb->ki_filp, path, sizeof(path)),
             __qelt_dio_dir(rw), iov_iter_count(iter), (size_t)iter->nr_segs);
  return __qelt_direct_io(rw, iocb, iter, iocb->ki_pos);
}

ssize_t __qelt_direct_io(int rw, struct kiocb* iocb, struct iov_iter* iter, loff_t pos) {
  struct file* file = iocb->ki_filp;
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  struct remote_io_info rio;
  fs_file_info_get_io_info(file, &rio);
  char path[512];
  qelt_trace("file path: %s %s offset: %lld, size: %zu, nr_segs:%zu", __qelt_dio_path(file, path, sizeof(path)),
             __qelt_dio_dir(rw), (long long)pos, iov_iter_count(iter), (size_t)iter->nr_segs);
  if (!iov_iter_count(iter)) return 0;
  const u64 start = qelt_rw_now_ms();
  const u64 limit = (u64)app->conn.cfg->conn_rw_retry_sec * 1000u;
  ssize_t res;
  // A failed server call surfaces as an error only when nothing was transferred, so a repeat finds
  // the iterator unmoved and pos still right. Partial counts leave the loop at once.
  for (;;) {
    res = rw ? qelt_dio_write(file, iter, pos, &rio) : qelt_dio_read(file, iter, pos, &rio);
    if (res != -EREMCHG || !qi->s3info.link_id) break;
    if (!qelt_pagecache_refresh_etag(inode, file->f_path.dentry, &rio)) break;
    // Checked only between attempts, so a request under way is not cut short. A setting of 30
    // seconds gives a limit of 30000 ms.
    if (qelt_rw_now_ms() - start > limit) break;
  }
  if (qelt_rw_now_ms() - start > limit) qelt_info("file path: %s timeout", __qelt_dio_path(file, path, sizeof(path)));
  return res;
}

// Sends the segments in order until one is taken only in part. With segments of 4096 and 8192
// bytes, if the servers take 4096 and then 1000, the result is 5096 and the iterator stands 1000
// bytes into the second segment.
ssize_t qelt_dio_write(struct file* file, struct iov_iter* iter, loff_t pos, struct remote_io_info* rio) {
  struct app* app = qelt_inode_app(file_inode(file));
  // Sampled once for the whole transfer: if the flag were read again at the end and had been
  // switched on meanwhile, t0 would be 0 and the elapsed time absurdly large.
  const bool sla = READ_ONCE(app->local_sla);
  const u64 t0 = sla ? qelt_rw_real_us() : 0;
  check_dir_stor_qos_throttling(file->f_path.dentry, iov_iter_count(iter), QOS_TYPE_WRITE);
  char path[512];
  qelt_trace("file path: %s pos: %lld, nr_segs: %lu", __qelt_dio_path(file, path, sizeof(path)), (long long)pos,
             iter->nr_segs);
  ssize_t total = 0;
  s64 last = 0;
  while (iov_iter_count(iter)) {
    auto* base = static_cast<const char*>(iter_iov_addr(iter));
    const size_t len = iter_iov_len(iter);
    // A segment of length zero would move nothing and the loop would never end.
    if (!len) break;
    last = qelt_ops_reqresp_writefile(base, len, pos, rio);
    if (last < 0) break;
    total += (ssize_t)last;
    pos += last;
    // The iterator stands after the bytes the servers took.
    iov_iter_advance(iter, (size_t)last);
    if ((size_t)last < len) break;
  }
  if (sla) sla_mgr_account_write(app, file, (u64)total, qelt_rw_real_us() - t0);
  if (total) return total;
  return last < 0 ? qelt_err_to_sys_err((int)-last) : 0;
}

ssize_t qelt_dio_read(struct file* file, struct iov_iter* iter, loff_t pos, struct remote_io_info* rio) {
  struct inode* inode = file_inode(file);
  struct app* app = qelt_inode_app(inode);
  const bool sla = READ_ONCE(app->local_sla);
  const u64 t0 = sla ? qelt_rw_real_us() : 0;
  loff_t avail = i_size_read(inode) - pos;
  // Beyond the end avail is negative, and its cast to u64 would be huge, so the full request would
  // be charged. With size 1000 and pos 5000 the charge is now 0.
  if (avail < 0) avail = 0;
  const size_t want = iov_iter_count(iter);
  check_dir_stor_qos_throttling(file->f_path.dentry, (u64)avail < want ? (u64)avail : want, QOS_TYPE_READ);
  char path[512];
  qelt_trace("file path: %s pos: %lld, nr_segs: %lu", __qelt_dio_path(file, path, sizeof(path)), (long long)pos,
             iter->nr_segs);
  ssize_t total = 0;
  s64 last = 0;
  while (iov_iter_count(iter)) {
    auto* base = static_cast<char*>(iter_iov_addr(iter));
    const size_t len = iter_iov_len(iter);
    if (!len) break;
    last = qelt_ops_assistant_readfile(base, len, pos, rio, inode);
    if (last < 0) break;
    if (last > 0) {
      iov_iter_advance(iter, (size_t)last);
    } else {
      bool changed = false;
      int st = qelt_ops_handle_migrate(file, &changed);
      if (st) return qelt_err_to_sys_err(st);
    }
    pos += last;
    total += (ssize_t)last;
    // A full segment goes on to the next one. Anything shorter is either a hole or the end of the
    // file, which the next call tells apart.
    if ((size_t)last == len) continue;
    // The rest of the piece may be a hole inside the file: zeros up to the size.
    ssize_t sparse = qelt_ops_read_sparse(file, base + last, len - (size_t)last, pos);
    // Zero or less means there is nothing to fill. As an example, 8192 bytes are asked for at 0,
    // the servers give 4096 and sparse is 1904: the total becomes 6000.
    if (sparse <= 0) break;
    iov_iter_advance(iter, (size_t)sparse);
    pos += sparse;
    total += sparse;
    // A piece completed by zeros ends the transfer.
    break;
  }
  if (sla) sla_mgr_account_read(app, file, (u64)total, qelt_rw_real_us() - t0);
  // Bytes read beyond the known size show that the file has grown, so the size follows. Comparing
  // under i_lock means a larger size set by someone else meanwhile is not lowered.
  spin_lock(&inode->i_lock);
  if (total > 0 && pos > i_size_read(inode)) i_size_write(inode, pos);
  spin_unlock(&inode->i_lock);
  if (total) return total;
  return last < 0 ? qelt_err_to_sys_err((int)-last) : 0;
}

// Flush, fsync, llseek and mmap of regular files. The flush core settles what a file has written:
// pages the page cache holds, a storage fsync when the mount wants one, and a version bump with a
// flush event when flush events are logged.
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/writeback.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/storage/file_event.h"
#include "source/fs/file_info.h"
#include "source/fs/file_ops.h"
#include "source/fs/inode.h"
#include "source/fs/inode_handle.h"
#include "source/fs/inode_ops.h"
#include "source/module/qos_node.h"
#include "source/module/svc_dentry.h"
#include "source/net/fs/reqresp_fsync.h"
#include "source/net/fs/reqresp_open.h"
#include "source/os/log.h"

static const char* __qelt_fpath(struct file* file, char* buf, int len) {
  return svc_dentry_path(file->f_path.dentry, buf, len);
}

int __qelt_ops_flush(struct app* app, struct file* file, bool remote, bool close) {
  struct inode* inode = file_inode(file);
  struct qelt_inode* qi = QELT_I(inode);
  const struct cfg* cfg = app->conn.cfg;
  const bool sync_on_close = cfg->enable_sync_on_close && close;
  if (qelt_inode_has_write_handle(inode) || qi->is_dirty) {
    int werr = write_inode_now(inode, 1);
    int serr = filemap_write_and_wait(inode->i_mapping);
    if (werr) return werr;
    if (serr) return serr;
  }
  int st = 0;
  struct remote_io_info rio;
  if (READ_ONCE(app->remote_fsync) && remote) {
    fs_file_info_get_io_info(file, &rio);
    st = qelt_ops_reqresp_fsyncfile(&rio, true, true, sync_on_close);
  } else if (cfg->enable_session_check_on_close || sync_on_close) {
    fs_file_info_get_io_info(file, &rio);
    st = qelt_ops_reqresp_fsyncfile(&rio, false, true, sync_on_close);
  }
  if (st) return qelt_err_to_sys_err(st);
  const bool written = file->f_flags & (O_WRONLY | O_RDWR | O_TRUNC);
  if (!READ_ONCE(app->nfs_export) && (cfg->file_event_log_mask & CFG_FILE_EVENT_FLUSH) && written) {
    struct file_event ev;
    file_event_init(&ev, FILE_EVENT_FLUSH, file->f_path.dentry);
    qelt_inode_entry_info_read_lock(inode);
    st = qelt_ops_reqresp_bump_file_version(app, &qi->entry_info, false, &ev);
    qelt_inode_entry_info_read_unlock(inode);
    file_event_uninit(&ev);
    if (st) return qelt_err_to_sys_err(st);
  }
  return 0;
}

int qelt_ops_flush(struct file* file, fl_owner_t) {
  return __qelt_ops_flush(qelt_inode_app(file_inode(file)), file, false, true);
}

int qelt_ops_fsync(struct file* file, loff_t, loff_t, int) {
  auto* info = static_cast<struct fs_file_info*>(file->private_data);
  int ret = 0;
  if (info && info->kind == FS_FILE_INFO_KIND) {
    struct app* app = qelt_inode_app(file_inode(file));
    check_dir_mds_qos_throttling(file->f_path.dentry);
    ret = __qelt_ops_flush(app, file, READ_ONCE(app->remote_fsync), false);
  }
  char path[512];
  qelt_trace("file path: %s ret_val: %d", __qelt_fpath(file, path, sizeof(path)), ret);
  return ret;
}

loff_t qelt_ops_llseek(struct file* file, loff_t offset, int whence) {
  struct inode* inode = file_inode(file);
  if (whence > SEEK_CUR) {
    // The end of the file is where the metadata server says it is now.
    struct qelt_size_guard guard = {};
    int err = __qelt_ops_do_refresh_inode(qelt_inode_app(inode), inode, nullptr, &guard, false);
    if (err) return err < 0 ? err : qelt_err_to_sys_err(err);
  }
  loff_t ret = generic_file_llseek_unlocked(file, offset, whence);
  char path[512];
  qelt_debug("file path: %s lseek ret: %lld", __qelt_fpath(file, path, sizeof(path)), (long long)ret);
  return ret;
}

int qelt_ops_mmap(struct file* file, struct vm_area_struct* vma) {
  // Acquiring the cached range (write back, refresh, drop cached pages) comes with the page-cache
  // mode; the uncached table keeps no pages of its own before the mapping.
  int ret = generic_file_mmap(file, vma);
  if (!ret) {
    struct inode* inode = file_inode(file);
    struct qelt_size_guard guard = {};
    ret = __qelt_ops_do_refresh_inode(qelt_inode_app(inode), inode, nullptr, &guard, false);
    if (ret > 0) ret = qelt_err_to_sys_err(ret);
  }
  char path[512];
  qelt_trace("file path: %s ret_val: %d", __qelt_fpath(file, path, sizeof(path)), ret);
  return ret;
}

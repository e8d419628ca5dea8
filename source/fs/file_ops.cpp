// The uncached file-operation table of regular files, and what the lock operations need of the
// file layer.
#include "source/fs/file_ops.h"

#include "kernel/errno.h"
#include "source/fs/file_cache.h"
#include "source/fs/file_info.h"
#include "source/fs/file_lock.h"
#include "source/fs/file_open.h"
#include "source/fs/inode.h"
#include "source/fs/inode_handle.h"
#include "source/fs/ioctl.h"
#include "source/module/svc_dentry.h"

const struct file_operations qelt_file_none_ops = {
    .llseek = qelt_ops_llseek,
    .read_iter = qelt_none_read_iter,
    .write_iter = qelt_none_write_iter,
    .unlocked_ioctl = qelt_ops_unlocked_ioctl,
    .compat_ioctl = qelt_ops_compat_ioctl,
    // Splice goes through the read and write slots.
    .mmap = qelt_ops_mmap,
    .open = qelt_ops_open,
    .flush = qelt_ops_flush,
    .release = qelt_ops_release,
    .fsync = qelt_ops_fsync,
    .lock = qelt_ops_lock,
    .flock = qelt_ops_flock,
};

// The open file's descriptor and its inode's entry info; the pointers stay valid while it is open.
static int qelt_file_lock_ctx_of(struct file* filp, struct qelt_file_lock_ctx* ctx) {
  struct fs_file_info* info = qelt_ops_get_file_info(filp);
  if (!info || info->kind != FS_FILE_INFO_KIND) return -EBADF;
  struct qelt_inode* qi = QELT_I(file_inode(filp));
  fs_file_info_get_io_info(filp, &ctx->rio);
  ctx->ei = &qi->entry_info;
  ctx->ei_lock = &qi->entry_info_lock;
  ctx->path = svc_dentry_path(filp->f_path.dentry, ctx->path_buf, (int)sizeof(ctx->path_buf));
  ctx->used_entry_locking = &info->used_entry_locking;
  return 0;
}

static int qelt_file_lock_flush(struct file* filp) {
  return __qelt_ops_flush(qelt_inode_app(file_inode(filp)), filp, false, false);
}

static void qelt_file_lock_add_range_pid(struct file* filp, u32 pid) {
  qelt_inode_add_range_lock_pid(file_inode(filp), pid);
}

// A granted lock starts from what the servers hold: the inode refreshed, every cached page
// dropped (the host kernel's mapped ones with them).
static int qelt_file_lock_granted(struct file* filp) { return qelt_acquire_range(filp, 0, LLONG_MAX); }

const struct qelt_file_lock_ops qelt_file_lock_table = {
    .ctx_of = qelt_file_lock_ctx_of,
    .flush = qelt_file_lock_flush,
    .add_range_lock_pid = qelt_file_lock_add_range_pid,
    .granted = qelt_file_lock_granted,
};

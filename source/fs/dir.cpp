// Directory listing: batches of up to 1000 entries from the owning metadata server, each batch
// starting at the server offset that the previous one returned. Positions handed to the VFS are
// server offsets, so a seek to any reported position resumes there.
#include "source/fs/dir.h"

#include "kernel/errno.h"
#include "kernel/ioctl.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/common/net/msg/ops_state.h"
#include "source/fs/dcache_mapper.h"
#include "source/fs/file_ops.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/fs/ioctl.h"
#include "source/module/qos_node.h"
#include "source/net/fs/fs_dir_info.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/net/fs/reqresp_stat.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// After a metadata master change, a listing that hands out this many entries for this long
// stops, so that a server switching back and forth cannot keep the task here.
#define QELT_DIR_SWITCH_MAX_ENTRIES 16777216ull
#define QELT_DIR_SWITCH_MAX_MS 10000u

const struct file_operations qelt_dir_ops = {
    .llseek = qelt_ops_llseekdir,
    .read = generic_read_dir,
    .iterate_shared = qelt_ops_iterate_incremental,
    .unlocked_ioctl = qelt_ops_unlocked_ioctl,
    .compat_ioctl = qelt_ops_compat_ioctl,
    .open = qelt_ops_opendir_incremental,
    .release = qelt_ops_releasedir,
    // A directory has no data to write back: the file fsync sees no file record and returns 0.
    .fsync = qelt_ops_fsync,
};

static const char* __qelt_file_name(struct file* file) {
  return reinterpret_cast<const char*>(file->f_path.dentry->d_name.name);
}

int qelt_ops_opendir_incremental(struct inode* inode, struct file* file) {
  auto* di = static_cast<struct fs_dir_info*>(os_kzalloc(sizeof(struct fs_dir_info)));
  fs_dir_info_init(di, qelt_inode_app(inode));
  file->private_data = di;
  qelt_debug("file path: %s open_dir ret: %d", __qelt_file_name(file), 0);
  return 0;
}

struct fs_dir_info* qelt_ops_get_dir_info(struct file* file) {
  return static_cast<struct fs_dir_info*>(file->private_data);
}

static u64 __qelt_dir_batch_size(const struct fs_dir_info* di) { return str_cpy_vec_size(&di->names); }

int qelt_ops_assistant_refresh_dir_info_incremental(struct app*, const struct entry_info* dir, struct fs_dir_info* di,
                                                    bool force) {
  qelt_trace("eid: %s, owner: %hu", dir->eid, (unsigned short)dir->owner_id);
  if (!force) {
    if (di->read_idx < __qelt_dir_batch_size(di)) {
      qelt_trace("current offset / total: %zu / %zu", (size_t)di->read_idx, (size_t)__qelt_dir_batch_size(di));
      return 0;
    }
    if (di->end) {
      qelt_trace("offset has at end of dir contents");
      fs_dir_info_clear_batch(di);
      di->read_idx = 0;
      return 0;
    }
    qelt_trace("exchange list dir from offset");
  } else {
    qelt_trace("will to update dir content by force");
  }
  const int status = qelt_ops_reqresp_list_dir_from_offset(dir, di, QELT_DIR_BATCH_MAX);
  if (status != 0) {
    // An empty batch: the next call reads the same server offset again.
    fs_dir_info_clear_batch(di);
    di->read_idx = 0;
    qelt_warn("failed to list dir, ret: %s", qelt_err_to_err_str(status));
    return qelt_err_to_sys_err(status);
  }
  return 0;
}

// "." is the directory itself and ".." its parent, whatever ids the server gives them.
static u64 __qelt_dir_entry_ino(struct file* file, const char* name, const char* eid) {
  struct inode* dir = file_inode(file);
  u64 ino;
  if (!strcmp(name, ".")) {
    ino = dir->i_ino;
  } else if (!strcmp(name, "..")) {
    struct dentry* parent = dget_parent(file->f_path.dentry);
    ino = d_inode(parent) ? d_inode(parent)->i_ino : dir->i_ino;
    dput(parent);
  } else {
    ino = qelt_inode_generate_inode_id(dir->i_sb, eid, strlen(eid));
  }
  if (in_compat_syscall() && ino > 0xFFFFFFFFull) ino >>= 32;
  return ino;
}

int qelt_ops_iterate_incremental(struct file* file, struct dir_context* ctx) {
  struct inode* inode = file_inode(file);
  struct app* app = qelt_inode_app(inode);
  struct fs_dir_info* di = qelt_ops_get_dir_info(file);
  struct qelt_inode* qi = QELT_I(inode);
  u16 master = rrpeer_get_master_node_id(app, &qi->entry_info);
  unsigned long start = jiffies;
  qelt_trace("enter readdir to nodeid: %u pos: %llu logical_offset: %llu MDS_DIR_END_OFF: %llu", (unsigned)master,
             (unsigned long long)ctx->pos, (unsigned long long)di->logical_offset,
             (unsigned long long)(s64)FS_DIR_INFO_END_OFFSET);
  // With the readdir entry cache on, a complete listing is served from it; an aborted one is
  // not refilled by this call.
  const loff_t start_pos = ctx->pos;
  bool cache_update = false;
  struct list_head collected;
  INIT_LIST_HEAD(&collected);
  if (READ_ONCE(app->cache_readdir_valid_ms) && app->dcache_mapper) {
    const int state = qelt_dcache_mapper_readdir(file, ctx);
    if (state == DCACHE_STATE_COMPLETE) return 0;
    cache_update = state != DCACHE_STATE_ABORTED;
  }
  check_dir_mds_qos_throttling(file->f_path.dentry);
  int ret = 0;
  bool switched = false;
  u64 since_switch = 0;
  bool first = true;
  qelt_inode_entry_info_read_lock(inode);
  for (;;) {
    if (fatal_signal_pending(current)) {
      qelt_warn("catch a signal of interrupt");
      break;
    }
    ret = qelt_ops_assistant_refresh_dir_info_incremental(app, &qi->entry_info, di, false);
    if (ret) {
      qelt_warn("failed to refresh dir");
      break;
    }
    const u64 total = __qelt_dir_batch_size(di);
    if (total == 0) {
      qelt_debug("end of dir with f_pos: %llu contents pos: %zu/%zu at last loop", (unsigned long long)ctx->pos,
                 (size_t)di->read_idx, (size_t)total);
      di->logical_offset = FS_DIR_INFO_END_OFFSET;
      break;
    }
    // A batch is one reply of one server: the owner's master is looked at once per batch, and at
    // the first entry of a call (the QoS wait may have been long).
    const u16 now_master = first || di->read_idx == 0 ? rrpeer_get_master_node_id(app, &qi->entry_info) : master;
    first = false;
    if (now_master && now_master != master) {
      qelt_info("file path: %s readdir change node from %hu to %hu", __qelt_file_name(file), master, now_master);
      master = now_master;
      start = jiffies;
      switched = true;
      since_switch = 0;
    }
    const u64 i = di->read_idx;
    const char* name = str_cpy_vec_at(&di->names, i);
    const u64 ino = __qelt_dir_entry_ino(file, name, str_cpy_vec_at(&di->eids, i));
    const u8 dt = entry_type_to_dt(uint8_vec_at(&di->types, i));
    if (!dir_emit(ctx, name, (int)strlen(name), ino, dt)) break;
    ctx->pos = int64_cpy_vec_at(&di->offsets, i);
    di->last_pos = ctx->pos;
    di->read_idx++;
    di->logical_offset++;
    if (cache_update) {
      auto* item = static_cast<struct dcache_dentry*>(os_kmalloc(sizeof(struct dcache_dentry)));
      init_dentry_item(item, name, ctx->pos, ino, dt, di->logical_offset);
      list_add_tail(&item->link, &collected);
    }
    if (switched && ++since_switch > QELT_DIR_SWITCH_MAX_ENTRIES &&
        jiffies_to_msecs(jiffies - start) > QELT_DIR_SWITCH_MAX_MS) {
      qelt_info("break here, mds switch over and check task hung, current offset: %zu / %zu, end_dir: %s",
                (size_t)di->read_idx, (size_t)__qelt_dir_batch_size(di), di->end ? "true" : "false");
      break;
    }
  }
  qelt_inode_entry_info_read_unlock(inode);
  if (cache_update && !list_empty(&collected)) {
    // The entry info is copied out first: the cache takes its own locks.
    char eid[ENTRY_ID_STR_LEN + 8] = "";
    qelt_inode_entry_info_read_lock(inode);
    if (qi->entry_info.eid) strscpy(eid, qi->entry_info.eid, sizeof(eid));
    qelt_inode_entry_info_read_unlock(inode);
    struct entry_info key = {};
    key.eid = eid;
    qelt_dcache_mapper_update(app->dcache_mapper, &key, &collected, start_pos,
                              di->logical_offset == FS_DIR_INFO_END_OFFSET, di->dcache_gen);
  }
  destory_dcache_dentry_list(&collected);
  qelt_debug("file path: %s %slogical_offset: %lld exit: %d ", __qelt_file_name(file),
             di->logical_offset == FS_DIR_INFO_END_OFFSET ? "end of dir " : "", (long long)di->logical_offset, ret);
  return ret;
}

loff_t qelt_ops_llseekdir(struct file* file, loff_t offset, int origin) {
  struct app* app = qelt_inode_app(file_inode(file));
  qelt_debug("file path: %s offset: %llu origin: %d", __qelt_file_name(file), (unsigned long long)offset, origin);
  if (origin != SEEK_SET && !READ_ONCE(app->esxi_nfs)) {
    qelt_debug("file path: %s origin: %d, ret: EINVAL", __qelt_file_name(file), origin);
    return -EINVAL;
  }
  const loff_t ret = generic_file_llseek_unlocked(file, offset, origin);
  if (ret >= 0) {
    struct fs_dir_info* di = qelt_ops_get_dir_info(file);
    fs_dir_info_clear_batch(di);
    di->read_idx = 0;
    // A complete cached listing knows the logical offset of a position it reported; without
    // one the count starts again and the cached listing is no longer trusted.
    const s64 logical = qelt_dcache_mapper_get_logical_offset_by_physical_pos(file, offset);
    if (logical >= 0) {
      di->logical_offset = logical;
    } else {
      di->logical_offset = 0;
      qelt_dcache_mapper_invalidate_cache(file_inode(file), file->f_path.dentry);
    }
    di->resume_offset = offset;
    di->end = false;
  }
  qelt_debug("file path: %s ret: %lld", __qelt_file_name(file), (long long)ret);
  return ret;
}

int qelt_ops_releasedir(struct inode*, struct file* file) {
  struct fs_dir_info* di = qelt_ops_get_dir_info(file);
  if (di) {
    struct app* app = di->app;
    fs_dir_info_uninit(di);
    kfree(di);
    file->private_data = nullptr;
    if (app && READ_ONCE(app->nfs_export)) cond_resched();
  }
  qelt_trace("file path: %s release dir", __qelt_file_name(file));
  return 0;
}

// The one road by which inodes come to life (lookup, create, the mount root, file handles), their
// refresh from the owning metadata server, getattr and permission, and the dentry operations.
#include "source/fs/inode_ops.h"

#include "kernel/errno.h"
#include "kernel/ioctl.h"
#include "kernel/pagemap.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "kernel/writeback.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/ops_state.h"
#include "source/fs/dir.h"
#include "source/fs/export.h"
#include "source/fs/file_cache.h"
#include "source/fs/file_ops.h"
#include "source/fs/inode.h"
#include "source/fs/xattr.h"
#include "source/module/qos_node.h"
#include "source/net/fs/mdslib.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/net/fs/reqresp_stat.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

const struct dentry_operations qelt_dentry_ops = {
    .d_revalidate = qelt_ops_revalidate_dentry,
    .d_delete = qelt_ops_delete_dentry,
};

// Rounds of the refresh's re-stat while writes of this client change the size under it.
#define QELT_REFRESH_SIZE_ROUNDS 4

static struct timespec64 __qelt_ts(const struct qelt_timespec& t) { return {t.sec, t.nsec}; }

void qelt_stat_to_template(const struct entry_stat* st, u64 ino, struct kstat* tmpl) {
  *tmpl = {};
  tmpl->mode = st->mode;
  tmpl->nlink = st->nlink;
  tmpl->uid = {st->uid};
  tmpl->gid = {st->gid};
  tmpl->size = (loff_t)st->size;
  tmpl->blocks = st->blocks;
  tmpl->atime = __qelt_ts(st->atime);
  tmpl->mtime = __qelt_ts(st->mtime);
  tmpl->ctime = __qelt_ts(st->ctime);
  tmpl->btime = __qelt_ts(st->btime);
  tmpl->ino = ino;
}

void qelt_size_guard_fill(struct inode* inode, struct qelt_size_guard* guard) {
  guard->sent_at = jiffies;
  guard->keep_local_size = 0;
  if (!S_ISREG(inode->i_mode)) return;
  struct qelt_inode* qi = QELT_I(inode);
  struct address_space* m = inode->i_mapping;
  if (qi->nr_writeback_running.load() || mapping_tagged(m, PAGECACHE_TAG_DIRTY) ||
      mapping_tagged(m, PAGECACHE_TAG_WRITEBACK) || mapping_writably_mapped(m))
    guard->keep_local_size = 1;
}

// The server's size meets the inode (under its spinlock): a size that page-cache writes grew
// past the server's stays until it was written back.
static void __qelt_apply_size_rule(struct inode* inode, loff_t size, u64 blocks, const struct qelt_size_guard* guard) {
  struct qelt_inode* qi = QELT_I(inode);
  bool take = !S_ISREG(inode->i_mode) || !(qi->pcache_flags & QELT_PCACHE_SIZE_GROWN) || size >= inode->i_size;
  if (!take && qi->size_pending == 0 && qi->nr_writeback_running.load() == 0)
    take = !guard || (guard->keep_local_size == 0 && (long)(qi->size_grown_time - guard->sent_at) < 0);
  if (!take) return;
  i_size_write(inode, size);
  inode->i_blocks = (blkcnt_t)blocks;
}

static void __qelt_take_attrs(struct inode* inode, const struct kstat* tmpl) {
  struct app* app = qelt_inode_app(inode);
  // Mode and owners are read without the spinlock too (permission checks, the type's checks):
  // written only when they change, which a refresh of an unchanged inode never does.
  if (inode->i_mode != tmpl->mode) WRITE_ONCE(inode->i_mode, tmpl->mode);
  if (i_uid_read(inode) != tmpl->uid.val) i_uid_write(inode, tmpl->uid.val);
  if (i_gid_read(inode) != tmpl->gid.val) i_gid_write(inode, tmpl->gid.val);
  inode->i_atime = tmpl->atime;
  inode->i_mtime = tmpl->mtime;
  inode->i_ctime = tmpl->ctime;
  QELT_I(inode)->btime = {tmpl->btime.tv_sec, tmpl->btime.tv_nsec};
  set_nlink(inode, tmpl->nlink);
  inode->i_blkbits = (u8)app->conn.cfg->inode_block_bits;
}

// A file keeps a change time newer than the servers' one, with its modification time: the times
// of this client's writes, which the servers learn at the file's close, so a stat in between
// (a close on its way, the file still open) would show a time before the write. A change the
// servers made since (a setattr, another client's close, this one's) is newer and wins.
static void __qelt_keep_written_times(struct inode* inode, struct kstat* tmpl) {
  if (!S_ISREG(inode->i_mode) || timespec64_compare(&inode->i_ctime, &tmpl->ctime) <= 0) return;
  if (timespec64_compare(&inode->i_mtime, &tmpl->mtime) > 0) tmpl->mtime = inode->i_mtime;
  tmpl->ctime = inode->i_ctime;
}

// The names of a file with one link that are not the one the servers just gave it name nothing
// any more (another client moved it): its dentries of them go, and so do the entries that the
// host kernel keeps of them. Directories move their one alias themselves (d_splice_alias).
static void __qelt_drop_moved_names(struct inode* inode) {
  if (S_ISDIR(inode->i_mode) || inode->i_nlink != 1) return;
  qelt_inode_entry_info_read_lock(inode);
  const struct entry_info* ei = &QELT_I(inode)->entry_info;
  char* name = ei->name ? kstrdup(ei->name, GFP_NOFS | __GFP_NOFAIL) : nullptr;
  char* peid = ei->peid ? kstrdup(ei->peid, GFP_NOFS | __GFP_NOFAIL) : nullptr;
  qelt_inode_entry_info_read_unlock(inode);
  while (name && peid) {
    struct dentry* alias = d_find_alias(inode);
    if (!alias) break;
    // A connected alias comes first; a disconnected one (a file handle's) names nothing.
    bool stale =
        !IS_ROOT(alias) && (alias->d_name.len != strlen(name) || memcmp(alias->d_name.name, name, alias->d_name.len));
    if (!stale && !IS_ROOT(alias)) {
      struct dentry* parent = dget_parent(alias);
      struct inode* dir = d_inode(parent);
      qelt_inode_entry_info_read_lock(dir);
      const char* dir_eid = QELT_I(dir)->entry_info.eid;
      stale = !dir_eid || strcmp(dir_eid, peid);
      qelt_inode_entry_info_read_unlock(dir);
      dput(parent);
    }
    if (stale) {
      qelt_debug("eid: %s drops the moved name: %.*s", QELT_I(inode)->entry_info.eid, (int)alias->d_name.len,
                 (const char*)alias->d_name.name);
      d_invalidate(alias);
    }
    dput(alias);
    if (!stale) break;
  }
  kfree(name);
  kfree(peid);
}

static void __qelt_set_ops_by_type(struct inode* inode, dev_t rdev) {
  struct app* app = qelt_inode_app(inode);
  switch (inode->i_mode & S_IFMT) {
    case S_IFREG:
      inode->i_op = app->file_iops;
      inode->i_fop = app->conn.cfg->enable_cache ? &qelt_file_pagecache_ops : &qelt_file_none_ops;
      // Both modes: the uncached one brings file pages into the cache only through mappings.
      inode->i_mapping->a_ops = &qelt_addrspace_ops;
      break;
    case S_IFLNK:
      inode->i_op = app->symlink_iops;
      break;
    case S_IFDIR:
      inode->i_op = app->dir_iops;
      inode->i_fop = &qelt_dir_ops;
      break;
    default:
      inode->i_op = app->special_iops;
      init_special_inode(inode, inode->i_mode, rdev);
      break;
  }
}

int __qelt_ops_init_new_inode_dummy(struct inode* inode, void* data) {
  // The number and the entry id are set before the inode is hashed, so that a lookup racing
  // with this one finds it rather than making a twin. The id is the caller's text, which the
  // new inode takes over with the rest of the entry info.
  auto* key = static_cast<struct qelt_inode_key*>(data);
  inode->i_ino = key->ino;
  QELT_I(inode)->entry_info.eid = key->eid;
  return 0;
}

int __qelt_ops_compare_inode_id(struct inode* inode, void* data) {
  auto* key = static_cast<struct qelt_inode_key*>(data);
  if (inode->i_ino != key->ino) return 0;
  if (key->ino == QELT_ROOT_INO) return !strcmp(key->eid, ROOT_ENTRY_ID);
  const char* eid = QELT_I(inode)->entry_info.eid;
  if (!eid) {
    qelt_warn("i_ino: %lu with null eid compare with eid: %s", inode->i_ino, key->eid);
    return 0;
  }
  return !strcmp(eid, key->eid);
}

static void __qelt_replace_owned(const char** dst, const char** src, const char* what, const char* eid) {
  if (*src && (!*dst || strcmp(*dst, *src))) {
    qelt_debug("eid: %s changed %s from: %s to %s", eid, what, *dst ? *dst : "", *src);
    kfree(*dst);
    *dst = *src;
  } else {
    kfree(*src);
  }
  *src = nullptr;
}

struct inode* __qelt_ops_new_inode_with_parent_id(struct super_block* sb, const struct kstat* tmpl, dev_t rdev,
                                                  struct entry_info* ei, u32 parent_owner_id,
                                                  const struct qelt_size_guard* guard) {
  struct qelt_inode_key key = {tmpl->ino, ei->eid};
  struct inode* inode =
      iget5_locked(sb, (unsigned long)tmpl->ino, __qelt_ops_compare_inode_id, __qelt_ops_init_new_inode_dummy, &key);
  if (IS_ERR_OR_NULL(inode)) {
    qelt_entry_info_copy_free(ei);
    return inode;
  }
  struct qelt_inode* qi = QELT_I(inode);
  if (inode->i_state & I_NEW) {
    qelt_trace("iget new inode eid: %s, name: %s", ei->eid, ei->name);
    qi->parent_owner_id = parent_owner_id;
    __qelt_take_attrs(inode, tmpl);
    spin_lock(&inode->i_lock);
    __qelt_apply_size_rule(inode, tmpl->size, tmpl->blocks, guard);
    spin_unlock(&inode->i_lock);
    inode->i_flags |= S_NOATIME | S_NOCMTIME;
    inode->i_rdev = 0;
    qi->cached_size = i_size_read(inode);
    mapping_set_gfp_mask(inode->i_mapping, GFP_USER);
    // The set callback already holds ei->eid; the rest of the texts join it.
    qi->entry_info = *ei;
    *ei = {};
    __qelt_set_ops_by_type(inode, rdev);
    unlock_new_inode(inode);
    return inode;
  }
  qelt_trace("found an existing inode eid: %s, name: %s", ei->eid, ei->name);
  qelt_inode_entry_info_write_lock(inode);
  struct entry_info* cur = &qi->entry_info;
  const bool moved = (ei->peid && (!cur->peid || strcmp(cur->peid, ei->peid))) ||
                     (ei->name && (!cur->name || strcmp(cur->name, ei->name)));
  __qelt_replace_owned(&cur->peid, &ei->peid, "peid", cur->eid);
  __qelt_replace_owned(&cur->name, &ei->name, "file_name", cur->eid);
  cur->flags = ei->flags;
  if (!S_ISDIR(inode->i_mode)) {
    cur->owner_id = ei->owner_id;
    cur->owner_is_group = ei->owner_is_group;
    cur->open_owner_id = ei->open_owner_id;
    cur->open_owner_is_group = ei->open_owner_is_group;
  }
  qelt_inode_entry_info_write_unlock(inode);
  qelt_entry_info_copy_free(ei);
  struct kstat taken = *tmpl;
  spin_lock(&inode->i_lock);
  const loff_t old_size = i_size_read(inode);
  __qelt_keep_written_times(inode, &taken);
  __qelt_take_attrs(inode, &taken);
  __qelt_apply_size_rule(inode, taken.size, taken.blocks, guard);
  qi->attr_time = qelt_inode_now_mono();
  // The servers' size may predate an append of this client that ended while the reply was on its
  // way; taken as the next append's offset, it would write over that append's bytes. A size that
  // moved is asked for again under the append lock instead.
  if (i_size_read(inode) != old_size) WRITE_ONCE(qi->cached_size, -1);
  spin_unlock(&inode->i_lock);
  if (moved) __qelt_drop_moved_names(inode);
  qelt_ops_host_changed(inode);
  return inode;
}

int __qelt_ops_instantiate_inode(struct dentry* dentry, struct entry_info* ei, const struct entry_stat* st,
                                 struct qelt_size_guard* guard) {
  struct app* app = static_cast<struct app*>(dentry->d_sb->s_fs_info);
  struct entry_stat own = {};
  if (!st) {
    guard->keep_local_size = 0;
    guard->sent_at = jiffies;
    const int status = qelt_ops_reqresp_stat_direct(app, ei, &own);
    if (status != 0) {
      qelt_entry_info_copy_free(ei);
      return qelt_err_to_sys_err(status);
    }
    st = &own;
  }
  struct kstat tmpl;
  qelt_stat_to_template(st, qelt_inode_generate_inode_id(dentry->d_sb, ei->eid, strlen(ei->eid)), &tmpl);
  struct inode* inode = __qelt_ops_new_inode_with_parent_id(dentry->d_sb, &tmpl, 0, ei, 0, guard);
  if (!inode) return -EACCES;
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  d_instantiate(dentry, inode);
  return 0;
}

int __qelt_ops_get_stat_data_from_mds(struct app* app, struct inode* inode, struct entry_stat* out) {
  qelt_inode_entry_info_read_lock(inode);
  const int status = qelt_ops_reqresp_stat_direct(app, &QELT_I(inode)->entry_info, out);
  qelt_inode_entry_info_read_unlock(inode);
  return status ? qelt_err_to_sys_err(status) : 0;
}

static bool __qelt_inode_has_writers(struct qelt_inode* qi) {
  // Unlocked hints: the counts change under the handle mutex, and only ever through WRITE_ONCE.
  return READ_ONCE(qi->handles[QELT_HANDLE_RW].ref_count) || READ_ONCE(qi->handles[QELT_HANDLE_WO].ref_count) ||
         qi->is_dirty;
}

static int __qelt_refresh_flush(struct inode* inode) {
  if (!inode->i_mapping || mapping_empty(inode->i_mapping) || !__qelt_inode_has_writers(QELT_I(inode))) return 0;
  const int write_res = filemap_fdatawrite(inode->i_mapping);
  const int wait_res = filemap_fdatawait(inode->i_mapping);
  qelt_trace("sync pagecache for isize, write_inode_res: %d, wait_res: %d", write_res, wait_res);
  return write_res < 0 ? write_res : (wait_res < 0 ? wait_res : 0);
}

static bool __qelt_is_data_inode(umode_t mode) { return S_ISREG(mode) || S_ISLNK(mode); }

int __qelt_ops_do_refresh_inode(struct app* app, struct inode* inode, const struct entry_stat* given,
                                struct qelt_size_guard* guard, bool no_flush) {
  struct qelt_inode* qi = QELT_I(inode);
  struct entry_stat st = {};
  if (given) {
    st = *given;
  } else {
    if (!no_flush) {
      const int err = __qelt_refresh_flush(inode);
      if (err < 0) return err;
    }
    if (S_ISREG(inode->i_mode)) qelt_size_guard_fill(inode, guard);
    const int err = __qelt_ops_get_stat_data_from_mds(app, inode, &st);
    if (err) {
      qelt_warn("failed to get stat data from mds, eid: %s name: %s, ret_val: %d", qi->entry_info.eid,
                qi->entry_info.name, err);
      return err;
    }
    if (READ_ONCE(app->single_mode) && qi->nr_ro_open_ref.load() > 0 && qi->unlink_pending && st.nlink) {
      st.nlink--;
      qelt_info("eid: %s name: %s which is ro_opened and unlinked, refresh nlink: %d", qi->entry_info.eid,
                qi->entry_info.name, (int)st.nlink);
    }
  }
  struct kstat tmpl;
  qelt_stat_to_template(&st, inode->i_ino, &tmpl);
  if (inode->i_ino == QELT_ROOT_INO) {
    spin_lock(&inode->i_lock);
    __qelt_take_attrs(inode, &tmpl);
    __qelt_apply_size_rule(inode, tmpl.size, tmpl.blocks, guard);
    qi->attr_time = qelt_inode_now_mono();
    spin_unlock(&inode->i_lock);
    qelt_ops_host_changed(inode);
    return 0;
  }
  const umode_t old_mode = READ_ONCE(inode->i_mode);
  if ((tmpl.mode & S_IFMT) != (old_mode & S_IFMT)) {
    make_bad_inode(inode);
    inode->i_mode = old_mode;
    qelt_warn("unexpect change about inode obj type");
    if (__qelt_is_data_inode(old_mode)) invalidate_remote_inode(inode);
    qelt_ops_host_changed(inode);
    return -ENOENT;
  }
  spin_lock(&inode->i_lock);
  const loff_t old_size = inode->i_size;
  // A write of this client that finished during the stat asks again, a few rounds at most: a
  // file that never stops growing must not keep the caller here.
  for (int round = 0; S_ISREG(old_mode) && READ_ONCE(app->cache_file_valid_ms) != 0 && inode->i_size != tmpl.size &&
                      qi->nr_uncached_writes.load() != 0 && round < QELT_REFRESH_SIZE_ROUNDS;
       round++) {
    qi->nr_uncached_writes.store(0);
    spin_unlock(&inode->i_lock);
    const int err = __qelt_ops_get_stat_data_from_mds(app, inode, &st);
    if (err) {
      qelt_warn("failed to retry get stat data from mds, ret_val: %d", err);
      return err;
    }
    qelt_stat_to_template(&st, inode->i_ino, &tmpl);
    spin_lock(&inode->i_lock);
  }
  const time64_t old_mtime = inode->i_mtime.tv_sec;
  __qelt_keep_written_times(inode, &tmpl);
  __qelt_take_attrs(inode, &tmpl);
  __qelt_apply_size_rule(inode, tmpl.size, tmpl.blocks, guard);
  if (!S_ISDIR(old_mode)) {
    const bool data_old = old_mtime != tmpl.mtime.tv_sec || old_size != inode->i_size;
    const struct qelt_timespec now = qelt_inode_now_mono();
    const s64 age_ms = (now.sec - qi->attr_time.sec) * 1000 + (now.nsec - qi->attr_time.nsec) / 1000000;
    const bool page_old = age_ms > (s64)READ_ONCE(app->cache_page_valid_ms);
    if (data_old || page_old) {
      spin_unlock(&inode->i_lock);
      qelt_inode_entry_info_write_lock(inode);
      WRITE_ONCE(qi->cached_size, -1);
      qelt_inode_entry_info_write_unlock(inode);
      if (__qelt_is_data_inode(old_mode)) {
        qelt_debug("invalidate_remote_inode for invalid mtime: %d, pagecache: %d", (int)data_old, (int)page_old);
        invalidate_remote_inode(inode);
      }
      spin_lock(&inode->i_lock);
    }
  }
  qi->attr_time = qelt_inode_now_mono();
  spin_unlock(&inode->i_lock);
  qelt_ops_host_changed(inode);
  return 0;
}

int maybe_refresh_inode(struct inode* inode, bool check, bool may_flush, bool force) {
  struct app* app = qelt_inode_app(inode);
  struct qelt_inode* qi = QELT_I(inode);
  const bool root = inode->i_ino == QELT_ROOT_INO && !app->root_refreshed.load();
  const bool valid = qelt_inode_cache_is_valid(inode, inode->i_mode);
  if (!((check && !valid) || root || force)) {
    qelt_debug("eid: %s name: %s, icache_is_valid: %d, root_inode: %d force: %d", qi->entry_info.eid,
               qi->entry_info.name, (int)valid, (int)root, (int)force);
    return 0;
  }
  struct qelt_size_guard guard = {0, jiffies};
  const int err = __qelt_ops_do_refresh_inode(app, inode, nullptr, &guard, !may_flush);
  if (err) {
    qelt_warn("eid: %s name: %s, icache_is_valid: %d, root: %d, ret: %d", qi->entry_info.eid, qi->entry_info.name,
              (int)valid, (int)root, err);
    return err;
  }
  if (inode->i_ino == QELT_ROOT_INO) app->root_refreshed.store(true);
  return 0;
}

static bool __qelt_inode_is_open_here(struct qelt_inode* qi) {
  for (auto& h : qi->handles)
    if (READ_ONCE(h.ref_count)) return true;
  return false;
}

int qelt_ops_getattr(struct mnt_idmap* idmap, const struct path* path, struct kstat* stat, u32 mask,
                     unsigned int flags) {
  struct dentry* dentry = path->dentry;
  struct inode* inode = d_inode(dentry);
  struct app* app = qelt_inode_app(inode);
  struct qelt_inode* qi = QELT_I(inode);
  const bool check = IS_ROOT(dentry) || __qelt_inode_is_open_here(qi) || app->conn.cfg->refresh_when_get_attr;
  check_dir_mds_qos_throttling(dentry);
  const bool force = (flags & AT_STATX_SYNC_TYPE) == AT_STATX_FORCE_SYNC;
  if (force) WARN_ONCE(1, "must refresh inode in each getattr\n");
  const int err = maybe_refresh_inode(inode, check, true, force);
  if (err) {
    if (err != -ENOENT)
      qelt_err("file path: %s failed to getattr, cache invalid: %d root: %d ret: %d", qi->entry_info.name,
               (int)!qelt_inode_cache_is_valid(inode, inode->i_mode), (int)IS_ROOT(dentry), err);
    return err;
  }
  // Under the spinlock that refreshes and the host's writes change the times under.
  spin_lock(&inode->i_lock);
  generic_fillattr(idmap, mask, inode, stat);
  stat->btime = {qi->btime.sec, qi->btime.nsec};
  spin_unlock(&inode->i_lock);
  stat->result_mask |= STATX_BTIME;
  stat->blksize = 1u << app->conn.cfg->inode_block_bits;
  if (in_compat_syscall() && stat->ino > 0xFFFFFFFFull) stat->ino >>= 32;
  if (qi->entry_info.entry_type == ENTRY_TYPE_LNK) qi->hardlink_mark = 1;
  return 0;
}

int qelt_ops_permission(struct mnt_idmap* idmap, struct inode* inode, int mask) {
  if (mask & MAY_NOT_BLOCK) return -ECHILD;
  return generic_permission(idmap, inode, mask);
}

// An inode's attributes, and the names of it, as long as this client would answer from its own
// cache: the host kernel answers path steps and stats from them meanwhile, files and directories
// alike, in both modes. None for the root before its first refresh.
static unsigned int qelt_ops_host_attr_ms(struct inode* inode) {
  if (is_bad_inode(inode)) return 0;
  if (inode->i_ino == QELT_ROOT_INO && !qelt_inode_app(inode)->root_refreshed.load()) return 0;
  return qelt_inode_cache_left_ms(inode, inode->i_mode);
}

void qelt_ops_host_neg_ms_sync(struct app* app) {
  struct super_block* sb = smp_load_acquire(&app->sb);
  if (sb) __atomic_store_n(&sb->s_host_cache.neg_dentry_ms, READ_ONCE(app->cache_inode_valid_ms), __ATOMIC_RELAXED);
}

int qelt_ops_delete_dentry(const struct dentry* dentry) {
  return dentry->d_inode && is_bad_inode(dentry->d_inode) ? 1 : 0;
}

unsigned long qelt_dentry_now() { return (unsigned long)ktime_get_ns(); }

bool qelt_dentry_age_valid(struct app* app, const struct dentry* dentry) {
  const u32 limit = READ_ONCE(app->cache_inode_valid_ms);
  if (limit == 0) return false;
  // Monotonic: a wall clock set back would keep a negative entry for ever.
  const u64 age_ms = ((u64)qelt_dentry_now() - (u64)dentry->d_time) / 1000000ull;
  qelt_trace("file: '%.*s', dcache_expire_ms: %lu", (int)dentry->d_name.len, dentry->d_name.name,
             (unsigned long)age_ms);
  return age_ms <= limit;
}

char* qelt_build_absolute_path(struct dentry* dentry, char* buf, size_t size) {
  struct app* app = static_cast<struct app*>(dentry->d_sb->s_fs_info);
  auto* raw = static_cast<char*>(os_kmalloc(PATH_MAX));
  char* in_mount = dentry_path_raw(dentry, raw, PATH_MAX);
  if (IS_ERR(in_mount)) {
    kfree(raw);
    return ERR_PTR<char>(-ENAMETOOLONG);
  }
  const char* src = app->conn.cfg->mnt_src_path;
  char* joined =
      (!src || !strcmp(src, "/")) ? str_lib_kasprintf("%s", in_mount) : str_lib_kasprintf("%s/%s", src, in_mount);
  kfree(raw);
  char* norm = joined ? str_lib_dir_path_dup(joined, false) : nullptr;
  kfree(joined);
  if (!norm) return ERR_PTR<char>(-ENOMEM);
  strscpy(buf, norm, size);
  kfree(norm);
  return buf;
}

loff_t generic_file_llseek_unlocked(struct file* file, loff_t offset, int whence) {
  return generic_file_llseek(file, offset, whence);
}

int s3info_get_file_Type(const struct qelt_s3info* info) {
  if (!info->link_id && !info->default_bid) return 0;
  if (!info->link_id) return 1;
  if (info->default_bid) return 2;
  WARN_ONCE(1, "invalid S3Info_Type when link_id: %d and default_bid is zero", (int)info->link_id);
  return 3;
}

void path_info_update(struct path_info* dst, const struct path_info* src) {
  if (dst->num == src->num && !strcmp(dst->str, src->str) && dst->str[0] == '\0') return;
  dst->num = src->num;
  strscpy(dst->str, src->str, sizeof(dst->str));
}

bool qelt_inode_take_lookup_layout(struct qelt_inode* qi, struct lookup_info_out* out) {
  if (qi->pattern) return false;
  qi->pattern = out->pattern;
  out->pattern = nullptr;
  kfree(qi->s3info.s3_key);
  qi->s3info = {out->s3.default_bid,
                out->s3.backup_bid,
                out->s3.default_state,
                out->s3.s3_seek_mode,
                out->s3.link_id,
                out->s3.strip_size,
                {},
                const_cast<char*>(out->s3.s3_key)};
  memcpy(qi->s3info.s3_etag, out->s3.s3_etag, sizeof(qi->s3info.s3_etag));
  out->s3.s3_key = nullptr;
  path_info_update(&qi->path_info, &out->path_info);
  return true;
}

void qelt_sb_install_xattr_and_export(struct super_block* sb, const struct cfg* cfg) {
  sb->s_export_op = &qelt_export_ops;
  if (cfg->enable_xattr) sb->s_xattr = qelt_xattr_handlers_noacl;
  if (cfg->enable_acl) {
    sb->s_xattr = qelt_xattr_handlers;
    sb->s_flags |= SB_POSIXACL;
  }
}

// Refreshes an inode whose cache ran out before the host kernel's, or with force whatever its
// cache.
static int qelt_ops_host_refresh(struct inode* inode, bool force) {
  if (is_bad_inode(inode)) return -EIO;
  return maybe_refresh_inode(inode, true, true, force);
}

const struct host_cache_operations qelt_host_cache_ops = {qelt_ops_host_attr_ms, qelt_ops_host_refresh};

void qelt_ops_host_changed(struct inode* inode) {
  void (*changed)(struct inode*) = __atomic_load_n(&inode->i_sb->s_host_cache.changed, __ATOMIC_ACQUIRE);
  if (changed) changed(inode);
}

void qelt_inode_unvouch(struct inode* inode) {
  qelt_inode_attr_time_clear(inode);
  qelt_ops_host_changed(inode);
}

void qelt_ops_drop_name(struct dentry* parent, const char* name) {
  const struct qstr q = QSTR_INIT(name, (u32)strlen(name));
  struct dentry* child = d_lookup(parent, &q);
  // None kept here: a stand-in's invalidation still reaches an entry the host kernel keeps.
  if (!child) child = d_alloc(parent, &q);
  if (!child) return;
  d_invalidate(child);
  dput(child);
}

void qelt_ops_drop_dentry(struct dentry* dentry, int err) {
  if (err == -EEXIST || err == -ENOENT)
    d_invalidate(dentry);
  else
    d_drop(dentry);
}

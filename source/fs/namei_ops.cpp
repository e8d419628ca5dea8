// Names coming and going in a directory: mkdir, create, the atomic open (lookup, create and open
// in one exchange), mknod, unlink (deferred while read-only opens share the file) and rmdir with
// the management server's records of the removed directory.
#include "source/fs/namei_ops.h"

#include "kernel/cred.h"
#include "kernel/errno.h"
#include "kernel/rbtree.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/nodes/s3_stor.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/dcache_mapper.h"
#include "source/fs/file_open.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/module/projquota_exchange.h"
#include "source/module/projquota_mgr.h"
#include "source/module/qos_exchange.h"
#include "source/module/qos_mgr.h"
#include "source/module/qos_node.h"
#include "source/net/fs/create_info.h"
#include "source/net/fs/remote_io_info.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/net/fs/reqresp_open.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"
#include "source/os/os_thread.h"

// Pause between sends of a management-server record while the manager cannot be reached.
#define QELT_MGR_RETRY_MS 2000

static struct app* __qelt_app(struct inode* dir) { return qelt_inode_app(dir); }
static const char* __qelt_dname(const struct dentry* dentry) {
  return reinterpret_cast<const char*>(dentry->d_name.name);
}

// Times change under the inode's spinlock, which a stat on another worker reads them under.
void qelt_ops_touch_parent_times(struct inode* dir) {
  const struct timespec64 now = current_time(dir);
  spin_lock(&dir->i_lock);
  dir->i_mtime = now;
  inode_set_ctime_to_ts(dir, now);
  spin_unlock(&dir->i_lock);
}

void qelt_ops_parent_nlink(struct inode* dir, int delta) {
  spin_lock(&dir->i_lock);
  // A count that says nothing of subdirectories (1, as some servers give) is left alone.
  if (delta > 0 && dir->i_nlink >= 2)
    inc_nlink(dir);
  else if (delta < 0 && dir->i_nlink > 2)
    drop_nlink(dir);
  spin_unlock(&dir->i_lock);
}

const char* qelt_ops_dentry_path(struct dentry* dentry, char* buf, int len) {
  if (!dentry) return "invalid";
  char* p = dentry_path_raw(dentry, buf, len);
  return IS_ERR(p) ? "invalid" : p;
}

bool qelt_ops_link_op_events(struct app* app) {
  return (READ_ONCE(app->conn.cfg->file_event_log_mask) & CFG_FILE_EVENT_LINK_OP) != 0;
}

// The project quota of the parent for one more inode: 0 or -EDQUOT (the dentry is dropped).
static int __qelt_check_inode_quota(struct app* app, struct dentry* dentry) {
  if (!READ_ONCE(app->projquota_enabled)) return 0;
  struct dentry* parent = dget_parent(dentry);
  const int err = check_projquota(parent, 0);
  if (err) {
    char buf[512];
    qelt_info("file path: %s inode projquota exceeded", qelt_ops_dentry_path(parent, buf, sizeof(buf)));
    d_drop(dentry);
  }
  dput(parent);
  return err ? -EDQUOT : 0;
}

static void __qelt_qos_wait_parent(struct app* app, struct dentry* dentry) {
  if (!READ_ONCE(app->qos_enabled)) return;
  struct dentry* parent = dget_parent(dentry);
  check_dir_mds_qos_throttling(parent);
  dput(parent);
}

int qelt_ops_mkdir(struct mnt_idmap*, struct inode* dir, struct dentry* dentry, umode_t mode) {
  qelt_dcache_mapper_invalidate_cache(dir, dentry);  // the directory changes: its cached listing goes
  struct app* app = __qelt_app(dir);
  char buf[512];
  int err = __qelt_check_inode_quota(app, dentry);
  if (err) return err;
  __qelt_qos_wait_parent(app, dentry);
  struct file_event ev = {};
  const bool has_ev = qelt_ops_link_op_events(app);
  if (has_ev) file_event_init(&ev, FILE_EVENT_MKDIR, dentry);
  struct create_info ci;
  create_info_init(app, dir, __qelt_dname(dentry), (u32)(mode | S_IFDIR), current_umask(), false,
                   has_ev ? &ev : nullptr, 0, &ci);
  struct entry_info ei = {};
  qelt_inode_entry_info_read_lock(dir);
  const int status = qelt_ops_reqresp_mkdir(app, &QELT_I(dir)->entry_info, &ci, &ei);
  qelt_inode_entry_info_read_unlock(dir);
  qelt_dcache_mapper_invalidate_cache(dir, dentry);  // and after the change, for listings read meanwhile
  if (status != 0) {
    qelt_err("file path: %s failed to mkdir error: %s", qelt_ops_dentry_path(dentry, buf, sizeof(buf)),
             qelt_err_to_err_str(status));
    qelt_ops_drop_dentry(dentry, qelt_err_to_sys_err(status));
    if (has_ev) file_event_uninit(&ev);
    return qelt_err_to_sys_err(status);
  }
  struct qelt_size_guard guard = {0, 0};
  err = __qelt_ops_instantiate_inode(dentry, &ei, nullptr, &guard);
  qelt_ops_touch_parent_times(dir);
  qelt_ops_parent_nlink(dir, 1);  // the new directory's ".."
  if (err)
    qelt_err("file path: %s failed to mkdir error: %d", qelt_ops_dentry_path(dentry, buf, sizeof(buf)), err);
  else
    qelt_debug("file path: %s succ to mkdir eid: %s", qelt_ops_dentry_path(dentry, buf, sizeof(buf)),
               QELT_I(d_inode(dentry))->entry_info.eid);
  if (has_ev) file_event_uninit(&ev);
  return err;
}

// The read-only handle that a create's intent opened becomes the new inode's (files without
// object-store data only). Whether it did.
static bool __qelt_create_take_ro_open(struct inode* inode, struct lookup_info_out* out,
                                       const struct entry_info* parent, struct dentry* dentry) {
  struct qelt_inode* qi = QELT_I(inode);
  bool kept = false;
  mutex_lock(&qi->handle_mutex);
  qelt_inode_take_lookup_layout(qi, out);
  if (qi->s3info.link_id && !qi->s3info.default_bid) {
    s3info_get_file_Type(&qi->s3info);
  } else if (!qi->s3info.link_id && !qi->s3info.default_bid && out->fh_id && !qi->ro_fh_id) {
    qi->ro_fh_id = static_cast<char*>(os_kmalloc(out->fh_id_len + 1));
    memcpy(qi->ro_fh_id, out->fh_id, out->fh_id_len);
    qi->ro_fh_id[out->fh_id_len] = '\0';
    kept = true;
  }
  qelt_debug("dump inode peid: %s, dentry: %s, ro_fh_id: %s, s3_key: %s, s3_etag: %s, link_id: %d, default_bid: %d",
             parent->eid, __qelt_dname(dentry), qi->ro_fh_id ? qi->ro_fh_id : "",
             qi->s3info.s3_key ? qi->s3info.s3_key : "", qi->s3info.s3_etag, (int)qi->s3info.link_id,
             (int)qi->s3info.default_bid);
  mutex_unlock(&qi->handle_mutex);
  return kept;
}

// A handle that a lookup's intent opened (create, atomic open) and nobody keeps is closed, through
// the close path's retries: a failed close would leave it open at the server.
static void __qelt_create_close_intent(struct app* app, const struct entry_info* ei, const char* fh_id,
                                       const char* peid, const char* name) {
  struct remote_io_info rio = {};
  rio.app = app;
  rio.fh_id = fh_id;
  rio.access_flags = QELT_OPEN_READ;
  const int st = qelt_ops_assistant_close_file(ei, &rio, nullptr);
  if (st) qelt_err("failed to close file peid: %s file: %s", peid, name);
}

int qelt_ops_create(struct mnt_idmap*, struct inode* dir, struct dentry* dentry, umode_t mode, bool excl) {
  qelt_dcache_mapper_invalidate_cache(dir, dentry);  // the directory changes: its cached listing goes
  struct app* app = __qelt_app(dir);
  struct qelt_inode* qdir = QELT_I(dir);
  char buf[512];
  if (dentry->d_name.len > 255) {
    qelt_info("dentry: %s, ret: -ENAMETOOLONG", __qelt_dname(dentry));
    d_drop(dentry);
    return -ENAMETOOLONG;
  }
  if (!S_ISREG(mode)) {
    qelt_info("dentry: %s, ret: -EINVAL", __qelt_dname(dentry));
    d_drop(dentry);
    return -EINVAL;
  }
  int err = __qelt_check_inode_quota(app, dentry);
  if (err) return err;
  __qelt_qos_wait_parent(app, dentry);

  struct entry_info* ei = static_cast<struct entry_info*>(os_kzalloc(sizeof(*ei)));
  auto* li = static_cast<struct lookup_info*>(os_kzalloc(sizeof(struct lookup_info)));
  auto* out = static_cast<struct lookup_info_out*>(os_kzalloc(sizeof(struct lookup_info_out)));
  lookup_info_out_init(out);
  struct qelt_size_guard guard = {0, jiffies};
  struct file_event ev = {};
  const bool has_ev = qelt_ops_link_op_events(app);
  if (has_ev) file_event_init(&ev, FILE_EVENT_CREATE, dentry);
  struct create_info ci;
  create_info_init(app, dir, __qelt_dname(dentry), (u32)mode, current_umask(), excl, has_ev ? &ev : nullptr, 0, &ci);
  const bool ro_wanted = READ_ONCE(app->ro_open);
  qelt_inode_entry_info_read_lock(dir);
  li->parent = &qdir->entry_info;
  li->name = __qelt_dname(dentry);
  li->create = &ci;
  li->exclusive = excl;
  li->ro_open = ro_wanted;
  int status = qelt_ops_reqresp_lookup_intent(app, li, out);
  qelt_inode_entry_info_read_unlock(dir);
  qelt_dcache_mapper_invalidate_cache(dir, dentry);  // and after the change, for listings read meanwhile

  if (status == 0 && out->create_status != 0) {
    status = (int)out->create_status;
    qelt_err("file path: %s lookup [create] failed, error(%s)", qelt_ops_dentry_path(dentry, buf, sizeof(buf)),
             qelt_err_to_err_str(status));
  } else if (status == 0 && out->stat_status != 0) {
    if (!(out->result_flags & LOOKUP_RESP_STAT))
      qelt_err("unexpected stat info missing file: %s", qelt_ops_dentry_path(dentry, buf, sizeof(buf)));
    status = (int)out->stat_status;
  }
  if (status != 0) {
    err = qelt_err_to_sys_err(status);
    goto fail;
  }
  if (out->pattern && out->pattern->type == PATTERN_STRIPE_INVALID) {
    qelt_err("entry has invalid/unknown stripe pattern type: %s", qelt_ops_dentry_path(dentry, buf, sizeof(buf)));
    err = -EINVAL;
    goto fail;
  }
  // The name was another client's file already, behind an entry that this client kept as
  // absent: no file of this create. Its entry goes, and the open looks the name up and checks.
  if (out->lookup_status == 0) {
    err = -ESTALE;
    goto fail;
  }
  *ei = out->entry;
  out->entry = {};
  {
    // The instantiation takes the entry's texts, failed or not: the close of the intent's
    // handle on its failure needs a copy.
    const bool opened = out->open_status == 0 && out->fh_id;
    struct entry_info opened_at = {};
    if (opened) qelt_entry_info_copy(&opened_at, ei);
    err = __qelt_ops_instantiate_inode(dentry, ei, &out->stat, &guard);
    qelt_ops_touch_parent_times(dir);
    if (err) {
      out->entry = opened_at;
      goto fail;
    }
    bool kept = false;
    if (ro_wanted && out->open_status == 0)
      kept = __qelt_create_take_ro_open(d_inode(dentry), out, &qdir->entry_info, dentry);
    if (opened && !kept)
      __qelt_create_close_intent(app, &opened_at, out->fh_id, qdir->entry_info.eid, __qelt_dname(dentry));
    qelt_entry_info_copy_free(&opened_at);
  }
  qelt_trace("file path: %s succ to lookup [create]", qelt_ops_dentry_path(dentry, buf, sizeof(buf)));
  qelt_debug("file path: %s mkfile succ, peid: %s, eid: %s", qelt_ops_dentry_path(dentry, buf, sizeof(buf)),
             qdir->entry_info.eid, d_inode(dentry) ? QELT_I(d_inode(dentry))->entry_info.eid : "");
  lookup_info_out_uninit(out);
  kfree(out);
  kfree(li);
  kfree(ei);
  if (has_ev) file_event_uninit(&ev);
  return err;

fail:
  qelt_ops_drop_dentry(dentry, err);
  if (out->open_status == 0 && out->fh_id)
    __qelt_create_close_intent(app, &out->entry, out->fh_id, qdir->entry_info.eid, __qelt_dname(dentry));
  lookup_info_out_uninit(out);
  kfree(out);
  kfree(li);
  qelt_entry_info_copy_free(ei);
  kfree(ei);
  if (has_ev) file_event_uninit(&ev);
  qelt_warn("failed to create intent, peid: %s file: %s, ret: %d", qdir->entry_info.eid, __qelt_dname(dentry), err);
  return err;
}

// Lookup, create and open in one exchange. The handle the intent opened reaches the file's own
// open, which takes it in place of an open request of its own, so that the mode's open does its
// part as for any open (a generic open would skip it); with no handle from the server the file is
// left to that open (finish_no_open). The dentry is negative, as the VFS gives it. A failure drops
// it, as create's do: a name the server has must not stay cached as absent.
int qelt_ops_atomic_open(struct inode* dir, struct dentry* dentry, struct file* file, unsigned open_flag,
                         umode_t create_mode) {
  struct app* app = __qelt_app(dir);
  struct qelt_inode* qdir = QELT_I(dir);
  const bool creat = open_flag & O_CREAT;
  char buf[512];
  if (dentry->d_name.len > 255) return -ENAMETOOLONG;
  if (creat && !(create_mode & S_IFREG)) return -EINVAL;
  if (WARN_ON_ONCE(d_really_is_positive(dentry))) return finish_no_open(file, dget(dentry));
  {
    struct dentry* parent = dget_parent(dentry);
    check_dir_mds_qos_throttling(parent);
    const bool refused = creat && READ_ONCE(app->projquota_enabled) && check_projquota(parent, 0);
    if (refused) qelt_info("file path: %s inode projquota exceeded", qelt_ops_dentry_path(parent, buf, sizeof(buf)));
    dput(parent);
    if (refused) return -EDQUOT;
  }
  struct qelt_size_guard guard = {0, jiffies};
  auto* li = static_cast<struct lookup_info*>(os_kzalloc(sizeof(struct lookup_info)));
  auto* out = static_cast<struct lookup_info_out*>(os_kzalloc(sizeof(struct lookup_info_out)));
  lookup_info_out_init(out);
  struct entry_info ei = {}, opened_at = {};
  struct create_info ci;
  const char* with = creat ? " with create" : "";
  int err = 0;
  // A listing kept from before must not miss the name this makes.
  if (creat) qelt_dcache_mapper_invalidate_cache(dir, dentry);
  qelt_inode_entry_info_read_lock(dir);
  qelt_trace("file path: %s open %s%s", qelt_ops_dentry_path(dentry, buf, sizeof(buf)), __qelt_dname(dentry), with);
  li->parent = &qdir->entry_info;
  li->name = __qelt_dname(dentry);
  if (creat) {
    create_info_init(app, dir, __qelt_dname(dentry), (u32)create_mode, current_umask(), (open_flag & O_EXCL) != 0,
                     nullptr, 0, &ci);
    li->create = &ci;
    li->exclusive = (open_flag & O_EXCL) != 0;
  }
  li->open = true;
  li->open_flags = qelt_ops_open_flags_to_access(app, open_flag);
  int status = qelt_ops_reqresp_lookup_intent(app, li, out);
  qelt_inode_entry_info_read_unlock(dir);
  qelt_trace("file path: %s open %s%s", qelt_ops_dentry_path(dentry, buf, sizeof(buf)), __qelt_dname(dentry), with);
  if (creat) qelt_dcache_mapper_invalidate_cache(dir, dentry);
  // "Node is not owner of entry": no stat came, and the instantiation asks the owner.
  const bool no_stat = out->stat_status == QELT_STATUS_NOT_OWNER;
  const bool opened = out->open_status == 0 && out->fh_id;
  // A create that failed carries no stat: its own status says why (no space, no permission).
  if (status == 0 && creat) {
    if (out->create_status != 0)
      status = (int)out->create_status;
    else if (out->stat_status != 0 && !no_stat)
      status = (int)out->stat_status;
  } else if (status == 0) {
    if (out->lookup_status != 0)
      status = (int)out->lookup_status;
    else if (out->stat_status != 0 && !no_stat)
      status = (int)out->stat_status;
  }
  if (status != 0) {
    err = qelt_err_to_sys_err(status);
    goto fail;
  }
  if (creat && out->lookup_status != 0) {
    file->f_mode |= FMODE_CREATED;
    qelt_ops_touch_parent_times(dir);
  }
  ei = out->entry;
  out->entry = {};
  // The instantiation takes the entry's texts, failed or not: a close of the handle needs a copy.
  if (opened) qelt_entry_info_copy(&opened_at, &ei);
  err = __qelt_ops_instantiate_inode(dentry, &ei, no_stat ? nullptr : &out->stat, &guard);
  if (err) goto fail;
  if (opened) {
    file->private_data = out;
    err = finish_open(file, dentry, nullptr);
    if (!(file->f_mode & FMODE_OPENED)) file->private_data = nullptr;
    if (err) goto fail;
    qelt_debug("file path: %s succ lookup %s", qelt_ops_dentry_path(dentry, buf, sizeof(buf)), __qelt_dname(dentry));
    // The inode had a handle of that kind open already and kept it: this one goes.
    if (out->fh_id) __qelt_create_close_intent(app, &opened_at, out->fh_id, qdir->entry_info.eid, __qelt_dname(dentry));
    goto out;
  }
  err = finish_no_open(file, dget(dentry));
  qelt_info("file path: %s succ lookup %s, but failed open, ret: %d", qelt_ops_dentry_path(dentry, buf, sizeof(buf)),
            __qelt_dname(dentry), (int)out->open_status);
  goto out;

fail:
  if (d_really_is_negative(dentry)) qelt_ops_drop_dentry(dentry, err);
  if (opened && out->fh_id)
    __qelt_create_close_intent(app, opened_at.eid ? &opened_at : &out->entry, out->fh_id, qdir->entry_info.eid,
                               __qelt_dname(dentry));
  qelt_info("file path: %s open %s fail, ret: %d", qelt_ops_dentry_path(dentry, buf, sizeof(buf)), __qelt_dname(dentry),
            err);
out:
  qelt_entry_info_copy_free(&opened_at);
  qelt_entry_info_copy_free(&ei);
  lookup_info_out_uninit(out);
  kfree(out);
  kfree(li);
  return err;
}

int qelt_ops_mknod(struct mnt_idmap*, struct inode* dir, struct dentry* dentry, umode_t mode, dev_t rdev) {
  qelt_dcache_mapper_invalidate_cache(dir, dentry);  // the directory changes: its cached listing goes
  struct app* app = __qelt_app(dir);
  char buf[512];
  int err = __qelt_check_inode_quota(app, dentry);
  if (err) return err;
  struct file_event ev = {};
  const bool has_ev = qelt_ops_link_op_events(app);
  if (has_ev) file_event_init(&ev, FILE_EVENT_MKNOD, dentry);
  __qelt_qos_wait_parent(app, dentry);
  qelt_debug("file path: %s mknod: 0x%x", qelt_ops_dentry_path(dentry, buf, sizeof(buf)), (unsigned)rdev);
  struct create_info ci;
  create_info_init(app, dir, __qelt_dname(dentry), (u32)mode, current_umask(), false, has_ev ? &ev : nullptr, 0, &ci);
  struct entry_info ei = {};
  qelt_inode_entry_info_read_lock(dir);
  const int status = qelt_ops_reqresp_mkfile(app, &QELT_I(dir)->entry_info, &ci, &ei);
  qelt_inode_entry_info_read_unlock(dir);
  qelt_dcache_mapper_invalidate_cache(dir, dentry);  // and after the change, for listings read meanwhile
  if (status != 0) {
    qelt_ops_drop_dentry(dentry, qelt_err_to_sys_err(status));
    if (has_ev) file_event_uninit(&ev);
    return qelt_err_to_sys_err(status);
  }
  struct qelt_size_guard guard = {0, 0};
  err = __qelt_ops_instantiate_inode(dentry, &ei, nullptr, &guard);
  qelt_ops_touch_parent_times(dir);
  if (!err) {
    struct inode* inode = d_inode(dentry);
    inode->i_rdev = rdev;
    if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode) && !S_ISLNK(inode->i_mode))
      init_special_inode(inode, inode->i_mode, rdev);
  }
  if (has_ev) file_event_uninit(&ev);
  return err;
}

// Client-cache handles of an unlinked inode go with it.
static void __qelt_unlink_drop_client_cache(struct inode* inode) {
  struct qelt_inode* qi = QELT_I(inode);
  mutex_lock(&qi->client_cache_mutex);
  struct rb_node* n;
  while ((n = rb_first(&qi->client_cache_handles))) {
    auto* h = rb_entry(n, struct client_cache_handle, node);
    qelt_inode_earse_client_cache_handle_unlock(inode, h->cached_file, h->uid);
  }
  mutex_unlock(&qi->client_cache_mutex);
}

static void __qelt_unlink_done(struct inode* dir, struct inode* inode) {
  qelt_ops_touch_parent_times(dir);
  if (!inode) return;
  qelt_inode_unvouch(inode);
  spin_lock(&dir->i_lock);
  const struct timespec64 changed = inode_get_ctime(dir);
  spin_unlock(&dir->i_lock);
  spin_lock(&inode->i_lock);
  inode_set_ctime_to_ts(inode, changed);
  if (inode->i_nlink) drop_nlink(inode);
  spin_unlock(&inode->i_lock);
}

// Read-only opens hold no handle of their own at the server, which drops an unlinked file that
// no handle holds: one handle opened here keeps the data there until the last of them closes.
// The handle mutex is held. A status; the unlink is deferred when it fails.
static int __qelt_unlink_hold_open(struct app* app, struct inode* inode) {
  struct qelt_inode* qi = QELT_I(inode);
  struct path_info pinfo = qi->path_info;
  struct remote_io_info rio = {};
  rio.app = app;
  rio.access_flags = QELT_OPEN_READ;
  rio.path_info = &pinfo;
  qelt_inode_entry_info_read_lock(inode);
  const int st = qelt_ops_reqresp_openfile(&qi->entry_info, &rio, nullptr, nullptr);
  qelt_inode_entry_info_read_unlock(inode);
  if (rio.pattern) pattern_stripe_virt_dstruct(rio.pattern);
  kfree((void*)rio.s3.s3_key);
  if (st == 0)
    qi->unlink_hold_fh_id = const_cast<char*>(rio.fh_id);
  else
    kfree((void*)rio.fh_id);
  return st;
}

void qelt_ops_unlink_hold_close(struct inode* inode, char* fh_id) {
  struct qelt_inode* qi = QELT_I(inode);
  struct remote_io_info rio = {};
  rio.app = qelt_inode_app(inode);
  rio.fh_id = fh_id;
  rio.access_flags = QELT_OPEN_READ;
  qelt_inode_entry_info_read_lock(inode);
  struct entry_info at = qi->entry_info;
  at.open_owner_id = 0;  // the handle was opened at the entry's owner
  const int st = qelt_ops_assistant_close_file(&at, &rio, nullptr);
  if (st) qelt_err("eid: %s failed to close the handle of an unlinked file ret: %d", at.eid, st);
  qelt_inode_entry_info_read_unlock(inode);
  kfree(fh_id);
}

int qelt_ops_unlink(struct inode* dir, struct dentry* dentry) {
  qelt_dcache_mapper_invalidate_cache(dir, dentry);  // the directory changes: its cached listing goes
  struct app* app = __qelt_app(dir);
  struct inode* inode = d_inode(dentry);
  char buf[512];
  if (!inode) WARN_ONCE(1, "qe_inode is null pointer\n");
  dentry->d_time = 0;
  if (inode && app->conn.cfg->enable_pcc) __qelt_unlink_drop_client_cache(inode);
  __qelt_qos_wait_parent(app, dentry);
  struct qelt_inode* qi = inode ? QELT_I(inode) : nullptr;
  bool defer = false;
  if (qi) {
    // Decided under the handle mutex, which the last read-only release takes as well: either it
    // finds the hold (or the pending mark) or this sees no read-only open.
    mutex_lock(&qi->handle_mutex);
    if (qi->nr_ro_open_ref.load() > 0 && !qi->unlink_hold_fh_id && __qelt_unlink_hold_open(app, inode) != 0) {
      defer = true;
      WRITE_ONCE(qi->unlink_pending, 1);
    }
    mutex_unlock(&qi->handle_mutex);
  }
  int status = 0;
  if (!defer) {
    struct file_event ev = {};
    const bool has_ev = qelt_ops_link_op_events(app);
    if (has_ev) file_event_init(&ev, FILE_EVENT_UNLINK, dentry);
    qelt_inode_entry_info_read_lock(dir);
    status = qelt_ops_reqresp_unlinkfile(app, &QELT_I(dir)->entry_info, __qelt_dname(dentry), has_ev ? &ev : nullptr);
    qelt_inode_entry_info_read_unlock(dir);
    qelt_dcache_mapper_invalidate_cache(dir, dentry);  // and after the change, for listings read meanwhile
    if (has_ev) file_event_uninit(&ev);
    if (status != 0) {
      const int err = qelt_err_to_sys_err(status);
      if (err == -ENOENT) {
        qelt_info("unlink %s, ret ENOENT", __qelt_dname(dentry));
        qelt_ops_drop_dentry(dentry, err);
      } else {
        qelt_err("file path: %s failed to unlink ret: %d", qelt_ops_dentry_path(dentry, buf, sizeof(buf)), err);
      }
      return err;
    }
  } else {
    qelt_info("file path: %s unlink an ro_open file nr_ro_open_ref: %lld",
              qelt_ops_dentry_path(dentry, buf, sizeof(buf)), (long long)qi->nr_ro_open_ref.load());
  }
  __qelt_unlink_done(dir, inode);
  qelt_debug("file path: %s unlink ret: %d", qelt_ops_dentry_path(dentry, buf, sizeof(buf)), status);
  return 0;
}

int qelt_ops_unlink_same_entry(struct app* app, struct inode* dir, const char* name, const char* eid,
                               struct file_event* ev) {
  qelt_dcache_mapper_invalidate_cache(dir, nullptr);  // the directory changes: its cached listing goes
  struct lookup_info_out out;
  lookup_info_out_init(&out);
  struct lookup_info li = {};
  qelt_inode_entry_info_read_lock(dir);
  li.parent = &QELT_I(dir)->entry_info;
  li.name = name;
  int status = qelt_ops_reqresp_lookup_intent(app, &li, &out);
  if (status == 0) status = (int)out.lookup_status;
  if (status == 0 && (!out.entry.eid || !eid || strcmp(out.entry.eid, eid))) {
    qelt_info("unlink %s skipped: the name now names eid: %s, not eid: %s", name, out.entry.eid ? out.entry.eid : "",
              eid ? eid : "");
    status = QELT_STATUS_NOT_EXIST;
  } else if (status == 0) {
    status = qelt_ops_reqresp_unlinkfile(app, &QELT_I(dir)->entry_info, name, ev);
  }
  qelt_inode_entry_info_read_unlock(dir);
  qelt_dcache_mapper_invalidate_cache(dir, nullptr);  // and after the change, for listings read meanwhile
  lookup_info_out_uninit(&out);
  return status;
}

int qelt_ops_send_deferred_unlink(struct dentry* dentry) {
  struct inode* inode = d_inode(dentry);
  struct app* app = qelt_inode_app(inode);
  struct qelt_inode* qi = QELT_I(inode);
  struct dentry* parent = dget_parent(dentry);
  struct inode* dir = d_inode(parent);
  char buf[512];
  struct file_event ev = {};
  const bool has_ev = qelt_ops_link_op_events(app);
  if (has_ev) file_event_init(&ev, FILE_EVENT_UNLINK, dentry);
  // The inode's own name and id: the dentry may already carry another name's place.
  qelt_inode_entry_info_read_lock(inode);
  char* name = str_lib_kasprintf("%s", qi->entry_info.name ? qi->entry_info.name : __qelt_dname(dentry));
  char* eid = str_lib_kasprintf("%s", qi->entry_info.eid ? qi->entry_info.eid : "");
  qelt_inode_entry_info_read_unlock(inode);
  const int st = qelt_ops_unlink_same_entry(app, dir, name, eid, has_ev ? &ev : nullptr);
  if (has_ev) file_event_uninit(&ev);
  if (st == 0) {
    __qelt_unlink_done(dir, inode);
  } else if (qelt_err_to_sys_err(st) == -ENOENT) {
    qelt_info("unlink %s, ret ENOENT", name);
    qelt_ops_drop_dentry(dentry, -ENOENT);
  } else {
    qelt_err("file path: %s failed to unlink ret: %d", qelt_ops_dentry_path(dentry, buf, sizeof(buf)), st);
  }
  WRITE_ONCE(qi->unlink_pending, 0);
  qelt_debug("file path: %s unlink ret: %d", qelt_ops_dentry_path(dentry, buf, sizeof(buf)), st);
  kfree(name);
  kfree(eid);
  dput(parent);
  return st;
}

// A removal record at the management server: sent again every 2 s while the manager cannot be
// reached, until the switch goes off or a fatal signal comes.
template <typename send_fn>
static int __qelt_mgr_retry(const bool* still_on, send_fn send) {
  for (;;) {
    const int st = send();
    if (st != QELT_STATUS_COMM && st != QELT_STATUS_MGR_NOT_MASTER) return st;
    if (still_on && !READ_ONCE(*still_on)) return st;
    if (fatal_signal_pending(current)) {
      qelt_info("catch a signal of interrupt");
      return st;
    }
    os_thread_sleep(QELT_MGR_RETRY_MS);
  }
}

#define QELT_EID_FMT "%X%04X%08X"
#define QELT_EID_ARGS(e) (e).first, (e).middle, (e).last

int qelt_ops_rmdir(struct inode* dir, struct dentry* dentry) {
  qelt_dcache_mapper_invalidate_cache(dir, dentry);  // the directory changes: its cached listing goes
  struct app* app = __qelt_app(dir);
  struct inode* inode = d_inode(dentry);
  char buf[512];
  dentry->d_time = 0;
  u64 project_id = 0;
  if (READ_ONCE(app->projquota_enabled) && get_entry_project_id(app, dentry, &project_id))
    qelt_debug("self project id is %llu", (unsigned long long)project_id);
  check_dir_mds_qos_throttling(dentry);
  const char* eid_text = QELT_I(inode)->entry_info.eid;
  const bool with_qos = READ_ONCE(app->qos_enabled) && is_entry_with_qos(app, dentry);
  struct entry_id_u32 eid = {};
  convert_entry_id_to_u32(eid_text, &eid);
  u32 tiering_id = 0;
  if (app->s3_stor) is_dentry_with_tiering(app->s3_stor, eid_text, &tiering_id);

  struct file_event ev = {};
  const bool has_ev = qelt_ops_link_op_events(app);
  if (has_ev) file_event_init(&ev, FILE_EVENT_RMDIR, dentry);
  qelt_inode_entry_info_read_lock(dir);
  const int status = qelt_ops_reqresp_rmdir(app, &QELT_I(dir)->entry_info, __qelt_dname(dentry), has_ev ? &ev : nullptr,
                                            project_id, tiering_id);
  qelt_inode_entry_info_read_unlock(dir);
  qelt_dcache_mapper_invalidate_cache(dir, dentry);  // and after the change, for listings read meanwhile
  if (has_ev) file_event_uninit(&ev);
  if (status != 0) {
    qelt_info("file path: %s failed to rmdir ret: %s", qelt_ops_dentry_path(dentry, buf, sizeof(buf)),
              qelt_err_to_err_str(status));
    return qelt_err_to_sys_err(status);
  }
  if (project_id) {
    qelt_info("eid: %s rmdir with projquota record", eid_text);
    const int st = __qelt_mgr_retry(&app->projquota_enabled, [&] {
      const int r = projquota_msg_rm_projquota_info(app, (u64)eid.first | ((u64)eid.last << 32), eid.middle);
      if (app->projquota_mgr) projquota_mgr_wakeup(app->projquota_mgr);
      return r;
    });
    if (st != 0 && st != QELT_STATUS_COMM && st != QELT_STATUS_MGR_NOT_MASTER)
      qelt_warn("failed to rm projquota record while rmdir, eid: %s, err: %s", eid_text, qelt_err_to_err_str(st));
  }
  if (with_qos) {
    char* raw = static_cast<char*>(os_kmalloc(1024));
    const char* in_mount = qelt_ops_dentry_path(dentry, raw, 1024);
    const char* src = app->conn.cfg->mnt_src_path;
    char* path =
        (!src || !strcmp(src, "/")) ? str_lib_kasprintf("%s", in_mount) : str_lib_kasprintf("%s%s", src, in_mount);
    qelt_info("eid: " QELT_EID_FMT " rmdir with qos record", QELT_EID_ARGS(eid));
    const int st = __qelt_mgr_retry(&app->qos_enabled, [&] {
      const int r = qos_msg_rm_qos_info(app, &eid, path);
      if (app->qos_mgr) qos_mgr_wakeup(app->qos_mgr);
      return r;
    });
    if (st != 0 && st != QELT_STATUS_COMM && st != QELT_STATUS_MGR_NOT_MASTER)
      qelt_warn("eid: " QELT_EID_FMT " failed to rm qos while rmdir, err: %s", QELT_EID_ARGS(eid),
                qelt_err_to_err_str(st));
    kfree(path);
    kfree(raw);
  }
  if (tiering_id) {
    __qelt_mgr_retry(nullptr, [&] {
      const int r = __qelt_rm_tiering_info(app, tiering_id);
      qelt_info("rm tiering info, tiering id: %u, ret: %s", tiering_id, qelt_err_to_err_str(r));
      return r;
    });
  }
  spin_lock(&inode->i_lock);
  clear_nlink(inode);
  spin_unlock(&inode->i_lock);
  qelt_ops_touch_parent_times(dir);
  qelt_ops_parent_nlink(dir, -1);
  qelt_debug("file path: %s rmdir ret: %d, eid: %s", qelt_ops_dentry_path(dentry, buf, sizeof(buf)), 0, eid_text);
  return 0;
}

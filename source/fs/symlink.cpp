// Symbolic links kept as small files whose data is the target: creation through the data path,
// the relative target of a hard link made across directories, link, and reading a target back
// (with the per-inode cache).
#include "kernel/delayed_call.h"
#include "kernel/errno.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/dcache_mapper.h"
#include "source/fs/file_open.h"
#include "source/fs/file_ops.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/fs/namei_ops.h"
#include "source/lib/bit_stor.h"
#include "source/module/projquota_mgr.h"
#include "source/module/qos_node.h"
#include "source/net/fs/create_info.h"
#include "source/net/fs/remote_io_info.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/net/fs/reqresp_open.h"
#include "source/net/fs/reqresp_rw.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Creates, reads and imitates links by storing the target as the data of a small file.
// qelt_ops_symlink and qelt_ops_hardlink_as_symlink hand a filled create_info to
// qelt_ops_assistant_symlink, which makes, opens, writes and closes the file, and then build an
// inode from the entry it returned. qelt_ops_link asks the server for a real hard link within one
// directory and, if the mount allows it, uses the symlink form across directories. Reading goes
// from qelt_ops_get_link to __qelt_follow_link, which fills a page from the inode's cached target
// or from the file.
#define QELT_SYMLINK_MODE 0xA1FFu
// Leaves room for the terminating zero in a 4096-byte page. A read that fills this limit may have
// been cut, so 4095 bytes count as too long and the longest target read back is 4094.
#define QELT_LINK_TARGET_MAX 4095
#define QELT_LINK_PATH_BUF 8192

static const char* __qelt_dname(const struct dentry* dentry) {
  return reinterpret_cast<const char*>(dentry->d_name.name);
}

static void __qelt_rio_free(struct remote_io_info* rio) {
  kfree(rio->fh_id);
  rio->fh_id = nullptr;
  kfree(rio->s3.s3_key);
  rio->s3.s3_key = nullptr;
  if (rio->pattern) pattern_stripe_virt_dstruct(rio->pattern);
  rio->pattern = nullptr;
}

// Returns 0 or a negative errno. The event in ci is used up either way: it is given to the close
// or released here, and ci->event is null on return, so the caller must not release it.
int qelt_ops_assistant_symlink(struct app* app, const struct entry_info* parent, const char* target,
                               struct create_info* ci, struct entry_info* out) {
  qelt_debug("link file: %s with data: %s", ci->name, target);
  struct file_event* ev = ci->event;
  // The event is kept out of the create request because it travels with the close, once the target
  // is written. It is put back afterwards so that the fail path can find it.
  ci->event = nullptr;
  int status = qelt_ops_reqresp_mkfile(app, parent, ci, out);
  ci->event = ev;
  if (status != 0) {
    if (ev) file_event_uninit(ev);
    ci->event = nullptr;
    return qelt_err_to_sys_err(status);
  }
  out->open_owner_id = out->owner_id;
  out->open_owner_is_group = out->owner_is_group;
  struct path_info pinfo = {};
  u8 append_locked = 0;
  s64 max_written = -1;
  struct bit_stor written;
  bit_stor_init(&written);
  struct remote_io_info rio = {};
  rio.app = app;
  rio.access_flags = QELT_OPEN_WRITE;
  rio.path_info = &pinfo;
  rio.append_locked = &append_locked;
  rio.max_written_idx = &max_written;
  rio.uid = ci->uid;
  rio.gid = ci->gid;
  rio.project_id = ci->project_id;
  int err = 0;
  status = qelt_ops_reqresp_openfile(out, &rio, nullptr, nullptr);
  if (status != 0) {
    // The file exists by now but holds no target, so the name is taken away again.
    qelt_ops_reqresp_unlinkfile(app, parent, ci->name, nullptr);
    err = qelt_err_to_sys_err(status);
    goto fail;
  }
  {
    // The written-targets bits are sized from the stripe pattern, which is there only after the
    // open. Without a pattern or its callback the size is 1, and a count of 0 is raised to 1.
    const u32 n = rio.pattern && rio.pattern->ops && rio.pattern->ops->get_min_num_osds
                      ? rio.pattern->ops->get_min_num_osds(rio.pattern)
                      : 1;
    bit_stor_set_size(&written, n ? n : 1);
    bit_stor_clear_bits(&written);
    rio.written_targets = &written;
    rio.uid = ci->uid;
    rio.gid = ci->gid;
    const size_t len = strlen(target);
    const s64 wrote = qelt_ops_reqresp_writefile(target, len, 0, &rio);
    rio.written_targets = nullptr;
    // A short write fails too, since a cut target would point elsewhere. A negative result is a
    // negated status, hence the sign change; a short one carries no status and is reported as an
    // internal error.
    if (wrote < (s64)len) {
      qelt_ops_assistant_close_file(out, &rio, nullptr);
      qelt_ops_reqresp_unlinkfile(app, parent, ci->name, nullptr);
      err = wrote < 0 ? qelt_err_to_sys_err((int)-wrote) : qelt_err_to_sys_err(QELT_STATUS_INTERNAL);
      goto fail;
    }
    // The close owns the event from here on.
    status = qelt_ops_assistant_close_file(out, &rio, ev);
    // Cleared before the status is tested, or a failed close would make the fail path release an
    // event the close already took.
    ci->event = nullptr;
    if (status != 0) {
      err = qelt_err_to_sys_err(status);
      goto fail;
    }
  }
  __qelt_rio_free(&rio);
  bit_stor_uninit(&written);
  return 0;

fail:
  __qelt_rio_free(&rio);
  bit_stor_uninit(&written);
  qelt_entry_info_copy_free(out);
  if (ci->event) file_event_uninit(ci->event);
  ci->event = nullptr;
  return err;
}

// Builds the text for a link at link_path that leads to file_path, both counted from the same
// root. It climbs one .. for each directory above the link and appends the whole file path; shared
// leading directories are not shortened. Link /a/b/l and file /c/f give ../../c/f, while /a/l and
// /a/f give ../a/f. The caller frees the result with kfree.
char* qelt_ops_assistant_get_relative_link_str(const char* link_path, const char* file_path) {
  u32 link_parts = 0;
  for (const char* p = link_path; *p;) {
    while (*p == '/') p++;
    if (!*p) break;
    link_parts++;
    while (*p && *p != '/') p++;
  }
  // An upper bound: each .. takes at most 3 bytes with its slash, and the 3 counted for the link's
  // own name are spare. For /a/b/l and /c/f that is 4 + 9 + 1 = 14 bytes, of which 10 are used.
  const size_t cap = strlen(file_path) + 3u * (link_parts ? link_parts : 1) + 1;
  char* out = static_cast<char*>(os_kzalloc(cap));
  size_t n = 0;
  // Starts at 1 because the last component is the link itself, not a directory to leave; a link in
  // the root gets no .. at all.
  for (u32 i = 1; i < link_parts; i++) {
    if (n) out[n++] = '/';
    memcpy(out + n, "..", 2);
    n += 2;
  }
  for (const char* p = file_path; *p;) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* e = p;
    while (*e && *e != '/') e++;
    if (n) out[n++] = '/';
    memcpy(out + n, p, (size_t)(e - p));
    n += (size_t)(e - p);
    p = e;
  }
  out[n] = '\0';
  return out;
}

int qelt_ops_symlink(struct mnt_idmap*, struct inode* dir, struct dentry* dentry, const char* target) {
  qelt_dcache_mapper_invalidate_cache(dir, dentry);  // the directory changes: its cached listing goes
  struct app* app = qelt_inode_app(dir);
  char buf[512];
  if (READ_ONCE(app->projquota_enabled)) {
    struct dentry* parent = dget_parent(dentry);
    const int q = check_projquota(parent, 0);
    if (q) qelt_info("file path: %s inode projquota exceeded", qelt_ops_dentry_path(parent, buf, sizeof(buf)));
    dput(parent);
    if (q) {
      // Unhashes the new name, so that the next access looks it up afresh.
      d_drop(dentry);
      return -EDQUOT;
    }
  }
  struct file_event ev = {};
  const bool has_ev = qelt_ops_link_op_events(app);
  if (has_ev) {
    file_event_init(&ev, FILE_EVENT_SYMLINK, dentry);
    file_event_set_osd_str(&ev, target);
  }
  struct create_info ci;
  // The umask is given as 0, so it takes nothing from the mode, which is octal 120777: the symlink
  // type with all permissions.
  create_info_init(app, dir, __qelt_dname(dentry), QELT_SYMLINK_MODE, 0, false, has_ev ? &ev : nullptr, 0, &ci);
  struct entry_info ei = {};
  qelt_inode_entry_info_read_lock(dir);
  qelt_debug("file path: %s symlink to: %s mode: %lo umask: %lo", qelt_ops_dentry_path(dentry, buf, sizeof(buf)),
             target, (unsigned long)ci.mode, (unsigned long)ci.umask);
  int err = qelt_ops_assistant_symlink(app, &QELT_I(dir)->entry_info, target, &ci, &ei);
  qelt_inode_entry_info_read_unlock(dir);
  qelt_dcache_mapper_invalidate_cache(dir, dentry);  // and after the change, for listings read meanwhile
  if (err) {
    qelt_ops_drop_dentry(dentry, err);
    return err;
  }
  struct qelt_size_guard guard = {0, 0};
  // The link already exists on the server here, so the parent's times are touched below even if
  // building the inode fails.
  err = __qelt_ops_instantiate_inode(dentry, &ei, nullptr, &guard);
  qelt_ops_touch_parent_times(dir);
  return err;
}

// Takes no entry-info lock itself: qelt_ops_link calls it with the directory's read lock held, and
// the create request needs that. The event is not released here because qelt_ops_assistant_symlink
// uses it up.
int qelt_ops_hardlink_as_symlink(struct dentry* old_dentry, struct inode* dir, struct dentry* new_dentry,
                                 u64 project_id) {
  struct app* app = qelt_inode_app(dir);
  char* old_buf = static_cast<char*>(os_kzalloc(QELT_LINK_PATH_BUF));
  char* new_buf = static_cast<char*>(os_kzalloc(QELT_LINK_PATH_BUF));
  char* rel = nullptr;
  int err;
  // dentry_path_raw counts from the root of the file system, not from the mount point, so the
  // relative target holds wherever the file system is mounted.
  char* old_path = dentry_path_raw(old_dentry, old_buf, QELT_LINK_PATH_BUF);
  char* new_path = IS_ERR(old_path) ? old_path : dentry_path_raw(new_dentry, new_buf, QELT_LINK_PATH_BUF);
  if (IS_ERR(old_path) || IS_ERR(new_path)) {
    // A path beyond the buffer creates nothing; the caller learns it as a name too long.
    if (IS_ERR(old_path))
      qelt_info("failed to link: %d, maybe buff is small", 1);
    else
      qelt_info("failed to link: %s ret: %d, maybe buff is small", old_path, 1);
    err = -ENAMETOOLONG;
    goto out;
  }
  // The path was built at the end of the buffer, so it is moved to the start; memmove is needed
  // because the two ranges can overlap.
  memmove(old_buf, old_path, strlen(old_path) + 1);
  memmove(new_buf, new_path, strlen(new_path) + 1);
  rel = qelt_ops_assistant_get_relative_link_str(new_buf, old_buf);
  qelt_debug("old : %s, new : %s, old_relative_path : %s", old_buf, new_buf, rel);
  {
    struct file_event ev = {};
    const bool has_ev = qelt_ops_link_op_events(app);
    if (has_ev) {
      file_event_init(&ev, FILE_EVENT_SYMLINK, new_dentry);
      file_event_set_osd_dentry(&ev, old_dentry);
    }
    struct create_info ci;
    create_info_init(app, dir, __qelt_dname(new_dentry), QELT_SYMLINK_MODE, current_umask(), false,
                     has_ev ? &ev : nullptr, project_id, &ci);
    struct entry_info ei = {};
    err = qelt_ops_assistant_symlink(app, &QELT_I(dir)->entry_info, rel, &ci, &ei);
    if (err) {
      qelt_ops_drop_dentry(new_dentry, err);
      goto out;
    }
    struct qelt_size_guard guard = {0, 0};
    err = __qelt_ops_instantiate_inode(new_dentry, &ei, nullptr, &guard);
    qelt_ops_touch_parent_times(dir);
  }
out:
  kfree(rel);
  kfree(new_buf);
  kfree(old_buf);
  return err;
}

int qelt_ops_link(struct dentry* old_dentry, struct inode* dir, struct dentry* new_dentry) {
  qelt_dcache_mapper_invalidate_cache(dir, new_dentry);  // the directory changes: its cached listing goes
  struct inode* inode = d_inode(old_dentry);
  struct app* app = qelt_inode_app(inode);
  struct dentry* old_parent = dget_parent(old_dentry);
  struct inode* old_dir = d_inode(old_parent);
  // Both names may lie in one directory inode, whose lock must then be taken and released just
  // once. The order is old directory, new directory, inode, and the release runs in reverse.
  const bool other_inode = old_dir != dir;
  char buf[512];
  qelt_inode_entry_info_read_lock(old_dir);
  if (other_inode) qelt_inode_entry_info_read_lock(dir);
  qelt_inode_entry_info_read_lock(inode);
  check_dir_mds_qos_throttling(old_dentry);
  int err;
  // Directories are compared by entry id. Different ids rule out a real hard link: the result is
  // -EPERM unless the mount replaces such links by symlinks.
  if (strcmp(QELT_I(old_dir)->entry_info.eid, QELT_I(dir)->entry_info.eid)) {
    if (!READ_ONCE(app->hardlink_as_symlink)) {
      err = -EPERM;
    } else {
      err = 0;
      if (READ_ONCE(app->projquota_enabled)) {
        struct dentry* new_parent = dget_parent(new_dentry);
        if (check_projquota(new_parent, 0)) {
          qelt_info("file path: %s inode projquota exceeded", qelt_ops_dentry_path(new_parent, buf, sizeof(buf)));
          d_drop(new_dentry);
          err = -EDQUOT;
        }
        dput(new_parent);
      }
      if (!err) {
        qelt_debug("hardlink_as_symlink file: %s to: %s", __qelt_dname(old_dentry), __qelt_dname(new_dentry));
        err = qelt_ops_hardlink_as_symlink(old_dentry, dir, new_dentry,
                                           READ_ONCE(app->projquota_enabled) ? QELT_I(dir)->project_id : 0);
      }
    }
  } else {
    // This reference is the one d_instantiate passes on to the new dentry; the failure branch
    // gives it back with iput.
    ihold(inode);
    struct file_event ev = {};
    const bool has_ev = qelt_ops_link_op_events(app);
    if (has_ev) {
      file_event_init(&ev, FILE_EVENT_HARDLINK, new_dentry);
      file_event_set_osd_dentry(&ev, old_dentry);
    }
    qelt_debug("hardlink file: %s to: %s", __qelt_dname(old_dentry), __qelt_dname(new_dentry));
    const int status = qelt_ops_reqresp_hardlink(
        app, __qelt_dname(old_dentry), old_dentry->d_name.len, &QELT_I(inode)->entry_info, &QELT_I(old_dir)->entry_info,
        __qelt_dname(new_dentry), new_dentry->d_name.len, &QELT_I(dir)->entry_info, has_ev ? &ev : nullptr);
    // Here the event stays with this function, unlike in the symlink path, so it is released
    // whatever the server answered.
    if (has_ev) file_event_uninit(&ev);
    if (status != 0) {
      qelt_ops_drop_dentry(new_dentry, qelt_err_to_sys_err(status));
      iput(inode);
      err = qelt_err_to_sys_err(status);
    } else {
      spin_lock(&inode->i_lock);
      inc_nlink(inode);
      spin_unlock(&inode->i_lock);
      d_instantiate(new_dentry, inode);
      err = 0;
    }
  }
  qelt_inode_entry_info_read_unlock(inode);
  if (other_inode) qelt_inode_entry_info_read_unlock(dir);
  qelt_inode_entry_info_read_unlock(old_dir);
  qelt_dcache_mapper_invalidate_cache(dir, new_dentry);  // and after the change, for listings read meanwhile
  qelt_inode_unvouch(inode);
  qelt_inode_unvouch(dir);
  qelt_inode_unvouch(old_dir);
  if (!err) {
    // After a real hard link both names share this inode and the next line changes nothing more.
    // After a substitute symlink the new dentry has an inode of its own, which is marked as well.
    QELT_I(inode)->hardlink_mark = 1;
    if (d_inode(new_dentry)) QELT_I(d_inode(new_dentry))->hardlink_mark = 1;
  }
  dput(old_parent);
  return err;
}

// The target as the file's data, under the inode's entry-info read lock.
static s64 __qelt_read_link_data(struct app* app, struct inode* inode, char* page, size_t limit) {
  qelt_inode_entry_info_read_lock(inode);
  const s64 got = qelt_ops_assistant_readlink(app, &QELT_I(inode)->entry_info, page, limit, inode);
  qelt_inode_entry_info_read_unlock(inode);
  return got;
}

static void __qelt_put_link(void* page) { free_page((unsigned long)page); }

// On 0, *result is a page with the zero-terminated target that the caller must free; on an error
// the page is already freed and *result is left alone.
static int __qelt_follow_link(struct dentry* dentry, char** result) {
  struct inode* inode = d_inode(dentry);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  // GFP_NOFS keeps memory reclaim from re-entering the file system, and __GFP_NOFAIL is why no
  // null check follows.
  char* page = reinterpret_cast<char*>(__get_free_page(GFP_NOFS | __GFP_NOFAIL));
  const bool use_cache = READ_ONCE(app->symlink_cache);
  if (use_cache && qelt_inode_cache_is_valid(inode, inode->i_mode)) {
    qelt_inode_entry_info_read_lock(inode);
    const bool hit = qi->symlink_target != nullptr;
    // Copied under the lock because replacing the cached target frees the old string; the page
    // stays valid after the unlock.
    if (hit) strscpy(page, qi->symlink_target, PAGE_SIZE);
    qelt_inode_entry_info_read_unlock(inode);
    if (hit) {
      qelt_trace("file '%s': is cache_valid", __qelt_dname(dentry));
      *result = page;
      return 0;
    }
  }
  s64 len = __qelt_read_link_data(app, inode, page, QELT_LINK_TARGET_MAX);
  if (len == -EREMCHG) {
    // A link kept in the object store whose tag moved: one refresh of tag and size, one more read.
    if (qi->s3info.link_id && !qi->s3info.default_bid)
      WARN_ONCE(1, "invalid S3Info_Type when link_id: %d and default_bid is zero", (int)qi->s3info.link_id);
    if (qi->s3info.link_id && qi->s3info.default_bid) {
      char etag[S3INFO_ETAG_LEN] = {};
      u64 fsize = 0;
      qelt_inode_entry_info_read_lock(inode);
      const int st = qelt_ops_reqresp_refresh_etag(app, &qi->entry_info, dentry, qi->s3info.s3_etag, etag, &fsize);
      qelt_inode_entry_info_read_unlock(inode);
      // If the refresh fails, len keeps -EREMCHG and that is returned. A second mismatch is not
      // retried either.
      if (!st) {
        qelt_inode_update_etag_and_file_size(inode, etag, (loff_t)fsize);
        len = __qelt_read_link_data(app, inode, page, QELT_LINK_TARGET_MAX);
      }
    }
  }
  if (len < 0) {
    free_page((unsigned long)page);
    return (int)len;
  }
  if (len >= QELT_LINK_TARGET_MAX) {
    qelt_info("dentry: %s, link dest is ENAMETOOLONG", __qelt_dname(dentry));
    free_page((unsigned long)page);
    return -ENAMETOOLONG;
  }
  page[len] = '\0';
  if (use_cache && (!qi->symlink_target || strcmp(qi->symlink_target, page))) {
    char* copy = str_lib_kasprintf("%s", page);
    qelt_inode_entry_info_write_lock(inode);
    char* old = qi->symlink_target;
    qi->symlink_target = copy;
    qelt_inode_entry_info_write_unlock(inode);
    kfree(old);
  }
  qelt_debug("file path: %s read data: %s", __qelt_dname(dentry), page);
  *result = page;
  return 0;
}

const char* qelt_ops_get_link(struct dentry* dentry, struct inode*, struct delayed_call* done) {
  // A null dentry means the kernel is walking the path in RCU mode, where sleeping is not allowed;
  // -ECHILD makes it come back with references held.
  if (!dentry) return ERR_PTR<const char>(-ECHILD);
  char* page = nullptr;
  const int err = __qelt_follow_link(dentry, &page);
  if (err) return ERR_PTR<const char>(err);
  // The page must outlive this call, so the kernel frees it through __qelt_put_link once it has
  // finished with the string.
  set_delayed_call(done, __qelt_put_link, page);
  return page;
}

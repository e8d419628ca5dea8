// setattr: mode, owner and times through one set-attributes request, sizes through a truncate at
// the owner (with the project quota asked first for growth and one etag refresh for object-store
// files), and the local size and page cache that follow a truncate.
#include "kernel/errno.h"
#include "kernel/mm.h"
#include "kernel/pagemap.h"
#include "kernel/posix_acl.h"
#include "kernel/resource.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "kernel/writeback.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/fs/file_cache.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/fs/namei_ops.h"
#include "source/fs/pcc_inode.h"
#include "source/module/projquota_mgr.h"
#include "source/module/qos_node.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/net/fs/reqresp_open.h"
#include "source/net/fs/reqresp_stat.h"
#include "source/os/log.h"

// Sends attribute changes to the servers first and copies them into the local inode only once they
// are accepted, so a refused request leaves the local fields alone. qelt_ops_setattr drives this
// in two steps: mode, ids and times go out together, then a size goes through __qelt_truncate_send
// and ends in qelt_ops_vmtruncate, which sends nothing and changes just i_size and the page cache.
// An error in the second step does not undo the first. i_lock guards the local fields, while the
// entry-info read lock is held around the set-attributes, truncate and etag requests.
int qelt_ops_vmtruncate(struct inode* inode, loff_t size) {
  // The burst image would still serve the bytes of the old size.
  if (S_ISREG(inode->i_mode)) qelt_burst_forget(QELT_I(inode));
  if (size > inode->i_size) {
    // The file-size limit applies to growth alone, so a file already over it can still be cut.
    const unsigned long limit = rlimit(RLIMIT_FSIZE);
    if (limit != RLIM_INFINITY && (unsigned long)size > limit) {
      send_sig_k(SIGXFSZ_K, current);
      return -EFBIG;
    }
    if (size > inode->i_sb->s_maxbytes) return -EFBIG;
    spin_lock(&inode->i_lock);
    i_size_write(inode, size);
    spin_unlock(&inode->i_lock);
    return 0;
  }
  if (IS_SWAPFILE(inode)) return -ETXTBSY;
  // The size drops before the pages go: a fault past the new end then fails instead of bringing
  // back a page that was just removed.
  spin_lock(&inode->i_lock);
  i_size_write(inode, size);
  spin_unlock(&inode->i_lock);
  // Rounds up to the next page, as the page holding the new end stays mapped: size 5000 gives
  // 8192, and 8192 stays 8192.
  const loff_t hole = (size + 4095) & ~(loff_t)4095;
  unmap_mapping_range(inode->i_mapping, hole, 0, 1);
  truncate_inode_pages(inode->i_mapping, size);
  // The second unmap catches private copies of pages that were faulted in between the first unmap
  // and the truncate.
  unmap_mapping_range(inode->i_mapping, hole, 0, 1);
  return 0;
}

void qelt_ops_acl_chmod(struct iattr* attr, struct dentry* dentry) {
  if (!(attr->ia_valid & ATTR_MODE)) return;
  posix_acl_chmod(&nop_mnt_idmap, dentry, attr->ia_mode);
}

static struct timespec64 __qelt_wall_now() {
  struct timespec64 now;
  ktime_get_real_ts64(&now);
  return now;
}

// A truncate answered "Remote changed" for an object-store link gets one etag refresh and one
// more send.
static int __qelt_truncate_send(struct app* app, struct dentry* dentry, struct inode* inode, u64 size,
                                struct file_event* ev) {
  struct qelt_inode* qi = QELT_I(inode);
  qelt_inode_entry_info_read_lock(inode);
  int status = qelt_ops_reqresp_truncfile(app, &qi->entry_info, size, ev);
  qelt_inode_entry_info_read_unlock(inode);
  // Any other status, success included, is final, as is a changed remote without a link_id.
  if (status != QELT_STATUS_REMOTE_CHANGED || !qi->s3info.link_id) return status;
  if (!qi->s3info.default_bid) {
    s3info_get_file_Type(&qi->s3info);
    return status;
  }
  char etag[S3INFO_ETAG_LEN] = {};
  u64 new_size = 0;
  qelt_inode_entry_info_read_lock(inode);
  int st = qelt_ops_reqresp_refresh_etag(app, &qi->entry_info, dentry, qi->s3info.s3_etag, etag, &new_size);
  qelt_inode_entry_info_read_unlock(inode);
  // When the refresh fails, the caller gets the status of the first truncate, not that of the
  // refresh.
  if (st != 0) return status;
  qelt_inode_update_etag_and_file_size(inode, etag, (loff_t)new_size);
  qelt_inode_entry_info_read_lock(inode);
  status = qelt_ops_reqresp_truncfile(app, &qi->entry_info, size, ev);
  qelt_inode_entry_info_read_unlock(inode);
  return status;
}

int qelt_ops_setattr(struct mnt_idmap* idmap, struct dentry* dentry, struct iattr* attr) {
  struct inode* inode = d_inode(dentry);
  struct qelt_inode* qi = QELT_I(inode);
  struct app* app = qelt_inode_app(inode);
  char buf[512];
  // Runs before anything is sent, and may itself alter attr: it clears the setgid bit from ia_mode
  // when the caller may not set it.
  int err = setattr_prepare(idmap, dentry, attr);
  if (err) return err;
  // For a change made as part of an open, no request is sent from here: a size is applied locally
  // and the other bits are ignored.
  if (attr->ia_valid & ATTR_OPEN) {
    if (attr->ia_valid & ATTR_SIZE) return qelt_ops_vmtruncate(inode, attr->ia_size);
    return 0;
  }
  if (attr->ia_valid & ATTR_SIZE) {
    if (!S_ISREG(inode->i_mode)) {
      // Only the size is dropped; the other attributes of the same call still go out.
      attr->ia_valid &= ~ATTR_SIZE;
    } else {
      // Pages the burst image holds back would stay dirty through the cut and be written
      // whole past the new end later.
      qelt_burst_forget(qi);
      filemap_write_and_wait(inode->i_mapping);
    }
  } else if ((attr->ia_valid & ATTR_MTIME) && S_ISREG(inode->i_mode)) {
    // Pages written before the time is set reach the servers first: written back after it, they
    // would move the time again (cp -p, tar x).
    filemap_write_and_wait(inode->i_mapping);
  }
  {
    // dget_parent takes a reference, so a concurrent rename cannot free the parent during the
    // check.
    struct dentry* parent = dget_parent(dentry);
    check_dir_mds_qos_throttling(parent);
    dput(parent);
  }
  struct set_attr_info sa = {};
  u32 mask = 0;
  // Read once, so that mtime, atime and ctime get the same instant when the caller gave no
  // explicit times.
  const struct timespec64 now = __qelt_wall_now();
  struct timespec64 mtime = now, atime = now;
  if (attr->ia_valid & ATTR_MODE) {
    sa.mode = attr->ia_mode;
    mask |= SET_ATTR_INFO_MODE;
  }
  if (attr->ia_valid & ATTR_UID) {
    // Ids travel as numbers of the initial user namespace, whatever namespace the caller is in.
    sa.uid = from_kuid(&init_user_ns, attr->ia_uid);
    mask |= SET_ATTR_INFO_UID;
  }
  if (attr->ia_valid & ATTR_GID) {
    sa.gid = from_kgid(&init_user_ns, attr->ia_gid);
    mask |= SET_ATTR_INFO_GID;
  }
  if (attr->ia_valid & ATTR_MTIME) {
    if (attr->ia_valid & ATTR_MTIME_SET) mtime = attr->ia_mtime;
    sa.mtime_sec = mtime.tv_sec;
    sa.mtime_nsec = mtime.tv_nsec;
    mask |= SET_ATTR_INFO_MTIME;
  }
  if (attr->ia_valid & ATTR_ATIME) {
    if (attr->ia_valid & ATTR_ATIME_SET) atime = attr->ia_atime;
    sa.atime_sec = atime.tv_sec;
    sa.atime_nsec = atime.tv_nsec;
    mask |= SET_ATTR_INFO_ATIME;
  }
  const u32 ev_mask = READ_ONCE(app->conn.cfg->file_event_log_mask);
  struct file_event ev = {};
  bool has_ev = false;
  // With a size or ctime alone the mask stays 0 and this request is skipped.
  if (mask) {
    if (ev_mask & CFG_FILE_EVENT_SETATTR) {
      file_event_init(&ev, FILE_EVENT_SETATTR, dentry);
      has_ev = true;
    }
    qelt_inode_entry_info_read_lock(inode);
    const int status = qelt_ops_reqresp_set_attr(app, &qi->entry_info, &sa, mask, has_ev ? &ev : nullptr);
    qelt_inode_entry_info_read_unlock(inode);
    if (status != 0) {
      if (has_ev) file_event_uninit(&ev);
      return qelt_err_to_sys_err(status);
    }
    spin_lock(&inode->i_lock);
    if (mask & SET_ATTR_INFO_MODE) WRITE_ONCE(inode->i_mode, attr->ia_mode);
    if (mask & SET_ATTR_INFO_UID) i_uid_write(inode, attr->ia_uid.val);
    if (mask & SET_ATTR_INFO_GID) i_gid_write(inode, attr->ia_gid.val);
    if (mask & SET_ATTR_INFO_MTIME) inode->i_mtime = mtime;
    if (mask & SET_ATTR_INFO_ATIME) inode->i_atime = atime;
    if (attr->ia_valid & ATTR_CTIME) inode_set_ctime_to_ts(inode, now);
    spin_unlock(&inode->i_lock);
    // Called after i_lock is released, because posix_acl_chmod can sleep.
    if (app->conn.cfg->enable_acl) qelt_ops_acl_chmod(attr, dentry);
  }
  if (!(attr->ia_valid & ATTR_SIZE)) {
    qelt_inode_attr_time_clear(inode);
    if (has_ev) file_event_uninit(&ev);
    return 0;
  }
  const u64 size = (u64)attr->ia_size;
  if (READ_ONCE(app->projquota_enabled)) {
    struct entry_stat st = {};
    err = __qelt_ops_get_stat_data_from_mds(app, inode, &st);
    if (err) {
      if (has_ev) file_event_uninit(&ev);
      return err;
    }
    // Compared with the size just fetched from the metadata server, not the local i_size: with
    // 4096 there, a truncate to 4096 skips the quota and one to 4097 asks it.
    if (size > st.size) {
      err = check_projquota(dentry, 1);
      if (err) {
        qelt_info("file path: %s space projquota exceeded", qelt_ops_dentry_path(dentry, buf, sizeof(buf)));
        if (has_ev) file_event_uninit(&ev);
        return err;
      }
    }
  }
  if (ev_mask & CFG_FILE_EVENT_TRUNC) {
    if (has_ev) {
      // An event already set up for the first request is reused under the new type, so one uninit
      // still pairs with one init.
      ev.type = FILE_EVENT_TRUNCATE;
    } else {
      file_event_init(&ev, FILE_EVENT_TRUNCATE, dentry);
      has_ev = true;
    }
  }
  const int status = __qelt_truncate_send(app, dentry, inode, size, has_ev ? &ev : nullptr);
  if (has_ev) file_event_uninit(&ev);
  // A size the servers refuse as too large is a file larger than they can hold.
  if (status == QELT_STATUS_ARG_TOO_LARGE) return -EFBIG;
  if (status != 0) return qelt_err_to_sys_err(status);
  qelt_debug("file path: %s truncfile size: %llu, ret: %s", qelt_ops_dentry_path(dentry, buf, sizeof(buf)),
             (unsigned long long)size, qelt_err_to_err_str(status));
  spin_lock(&inode->i_lock);
  // i_lock must be released again before qelt_ops_vmtruncate, which takes it itself.
  WRITE_ONCE(qi->cached_size, (s64)size);
  spin_unlock(&inode->i_lock);
  // The error is kept until the end, so the two calls below run even when the local truncate
  // fails.
  err = qelt_ops_vmtruncate(inode, (loff_t)size);
  qelt_inode_attr_time_clear(inode);
  pcc_inode_changed(inode);  // client cache
  return err;
}

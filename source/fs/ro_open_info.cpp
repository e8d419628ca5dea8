// What the read path of a file opened through the shared read-only handle asks the metadata
// server again: the entry's stat and open section by a lookup with intents, and from it the
// object-store etag and the stripe pattern's group ids.
#include "kernel/errno.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/file_info.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/fs/namei_ops.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/os/log.h"

// Refreshes what the client has cached about an open file by asking the server again. Both
// updaters call qelt_ops_dump_inode_info, which sends one lookup while holding the parent's
// entry-info read lock. They then compare the answer with the cached inode under handle_mutex,
// overwrite the cached field when it differs, and report that through *changed. The caller owns
// the lookup_info_out and releases it with lookup_info_out_uninit, whatever status comes back.
static const char* __qelt_dname(const struct dentry* dentry) {
  return reinterpret_cast<const char*>(dentry->d_name.name);
}

int qelt_ops_dump_inode_info(struct file* file, struct entry_stat* stat, struct lookup_info_out* out) {
  struct dentry* dentry = file->f_path.dentry;
  struct inode* inode = d_inode(dentry);
  auto* info = static_cast<struct fs_file_info*>(file->private_data);
  // Initialised before the first return, so callers can uninit `out` even when the request was
  // never sent.
  lookup_info_out_init(out);
  // A root dentry has no parent entry to look its name up in.
  if (IS_ROOT(dentry) || !info || !fs_file_info_get_is_ro_opened(info)) return QELT_STATUS_NOT_SUPPORTED;
  struct dentry* parent = dget_parent(dentry);
  struct inode* dir = d_inode(parent);
  struct lookup_info li = {};
  // li.parent points into the directory's entry_info, so the lock must stay held until the request
  // has returned.
  qelt_inode_entry_info_read_lock(dir);
  li.parent = &QELT_I(dir)->entry_info;
  li.name = __qelt_dname(dentry);
  li.ro_open = true;
  int status = qelt_ops_reqresp_lookup_intent(qelt_inode_app(inode), &li, out);
  qelt_inode_entry_info_read_unlock(dir);
  // The request's own status comes first; the server's verdict on the lookup counts only when the
  // exchange itself worked.
  if (status == 0) status = (int)out->lookup_status;
  if (status != 0) {
    dput(parent);
    return status;
  }
  qelt_entry_info_copy_free(&out->entry);
  *stat = out->stat;
  // A failed stat takes precedence over a failed open, and *stat has been filled by then in either
  // case.
  if (out->stat_status != 0) {
    qelt_warn("stat dentry: %s, ret: %s", __qelt_dname(dentry), qelt_err_to_err_str((int)out->stat_status));
    status = (int)out->stat_status;
  } else if (out->open_status != 0) {
    qelt_warn("dump dentry: %s, ret: %s", __qelt_dname(dentry), qelt_err_to_err_str((int)out->open_status));
    status = (int)out->open_status;
  } else {
    qelt_info("peid: %s, dentry: %s, fh_id: %s, default_bid: %d, s3_key: %s, s3_etag: %s, link_id: %d",
              QELT_I(dir)->entry_info.eid, __qelt_dname(dentry), out->fh_id ? out->fh_id : "", (int)out->s3.default_bid,
              out->s3.s3_key ? out->s3.s3_key : "", out->s3.s3_etag, (int)out->s3.link_id);
  }
  dput(parent);
  return status;
}

int qelt_ops_update_inode_s3etag(struct file* file, bool* changed) {
  struct dentry* dentry = file->f_path.dentry;
  struct inode* inode = d_inode(dentry);
  struct qelt_inode* qi = QELT_I(inode);
  *changed = false;
  if (!qi->s3info.link_id) return QELT_STATUS_INVALID;
  if (!qi->s3info.default_bid) {
    s3info_get_file_Type(&qi->s3info);
    return QELT_STATUS_INVALID;
  }
  struct entry_stat st = {};
  struct lookup_info_out out;
  const int status = qelt_ops_dump_inode_info(file, &st, &out);
  // Taken after the server round trip, so other users of the mutex do not wait for the network.
  mutex_lock(&qi->handle_mutex);
  // An equal etag leaves both the cached copy and *changed as they were.
  if (status == 0 && strcmp(out.s3.s3_etag, qi->s3info.s3_etag)) {
    qelt_info(
        "enable_ro_open peid: %s, dentry: %s, ro_fh_id: %s, s3_key: %s, s3_etag old/new: %s/%s, link_id: %d, "
        "default_bid: %d",
        qi->entry_info.peid, __qelt_dname(dentry), qi->ro_fh_id ? qi->ro_fh_id : "",
        qi->s3info.s3_key ? qi->s3info.s3_key : "", qi->s3info.s3_etag, out.s3.s3_etag, (int)qi->s3info.link_id,
        (int)qi->s3info.default_bid);
    strscpy(qi->s3info.s3_etag, out.s3.s3_etag, sizeof(qi->s3info.s3_etag));
    *changed = true;
  }
  mutex_unlock(&qi->handle_mutex);
  lookup_info_out_uninit(&out);
  return status;
}

int qelt_ops_update_inode_pattern_stripe(struct file* file, bool* changed) {
  struct dentry* dentry = file->f_path.dentry;
  struct inode* inode = d_inode(dentry);
  struct qelt_inode* qi = QELT_I(inode);
  bool local = false;
  // Callers that do not care about the outcome may pass null; the local then takes the writes.
  if (!changed) changed = &local;
  *changed = false;
  struct entry_stat st = {};
  struct lookup_info_out out;
  const int status = qelt_ops_dump_inode_info(file, &st, &out);
  if (status != 0) {
    lookup_info_out_uninit(&out);
    return status;
  }
  mutex_lock(&qi->handle_mutex);
  // Patterns are compared only when both sides have one, and a nonzero result counts as a
  // difference.
  if (out.pattern && qi->pattern && pattern_stripe_cmp(qi->pattern, out.pattern)) {
    qelt_info("enable_ro_open peid: %s, dentry: %s, ro_fh_id: %s", qi->entry_info.peid, __qelt_dname(dentry),
              qi->ro_fh_id ? qi->ro_fh_id : "");
    *changed = true;
    // A nonzero result withdraws *changed, while the function still returns 0.
    if (pattern_stripe_update_group_ids(qi->pattern, out.pattern)) {
      char buf[512];
      qelt_err("file path: %s update group ids failed", qelt_ops_dentry_path(dentry, buf, sizeof(buf)));
      *changed = false;
    }
  }
  mutex_unlock(&qi->handle_mutex);
  lookup_info_out_uninit(&out);
  return 0;
}

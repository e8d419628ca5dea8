// Lookup of a name in a directory by a lookup with intents at the directory's owner, and the
// revalidation of cached dentries: positive ones ask the server once their attributes are stale,
// negative ones live for the inode cache time.
#include "kernel/errno.h"
#include "kernel/mnt_idmapping.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/inode.h"
#include "source/fs/inode_ops.h"
#include "source/net/fs/mdslib.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_namespace.h"
#include "source/net/fs/reqresp_stat.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Status texts of the metadata protocol that lookup acts on.

static bool __qelt_ro_intent_wanted(struct app* app) { return READ_ONCE(app->ro_open) || READ_ONCE(app->no_rw_open); }

static const char* __qelt_dname(const struct dentry* dentry) {
  return reinterpret_cast<const char*>(dentry->d_name.name);
}

// Takes the read-only open section of a lookup into the inode when it has no pattern yet.
static void __qelt_lookup_take_ro_open(struct inode* inode, struct lookup_info_out* out, const struct dentry* dentry,
                                       const struct entry_info* parent) {
  struct qelt_inode* qi = QELT_I(inode);
  if (qi->entry_info.entry_type == ENTRY_TYPE_LNK) qi->hardlink_mark = 1;
  // The layout, the project id and the read-only handle change under one hold of the handle mutex.
  // The log lines below stay inside it too, because they print strings that belong to the inode.
  mutex_lock(&qi->handle_mutex);
  if (qelt_inode_take_lookup_layout(qi, out)) {
    qi->project_id = out->project_id;
    // A zeroed scratch record carrying just the reply's two ids, so that the reply is classified
    // by itself. The inode's own s3info is classified separately in the test below, and both
    // results must allow the handle to be taken.
    struct qelt_s3info result_s3 = {};
    result_s3.default_bid = out->s3.default_bid;
    result_s3.link_id = out->s3.link_id;
    const int result_type = s3info_get_file_Type(&result_s3);
    if (s3info_get_file_Type(&qi->s3info) != 3 && result_type != 1 && result_type != 2 && !qi->ro_fh_id && out->fh_id) {
      // The string changes owner. Clearing the reply's pointer keeps the caller's
      // lookup_info_out_uninit away from a handle id that the inode now holds.
      qi->ro_fh_id = out->fh_id;
      out->fh_id = nullptr;
    }
  }
  // A link id without a default bid changes nothing but the log level, info instead of debug; both
  // branches print the same fields.
  const bool odd = out->s3.link_id && !out->s3.default_bid;
  if (odd) {
    qelt_info(
        "enable_ro_open lookup peid: %s, dentry: %s, ro_fh_id: %s, s3_key: %s, s3_etag: %s, link_id: %d, "
        "default_bid: %d",
        parent->eid, __qelt_dname(dentry), qi->ro_fh_id ? qi->ro_fh_id : "", qi->s3info.s3_key ? qi->s3info.s3_key : "",
        qi->s3info.s3_etag, (int)qi->s3info.link_id, (int)qi->s3info.default_bid);
  } else {
    qelt_debug(
        "enable_ro_open lookup peid: %s, dentry: %s, ro_fh_id: %s, s3_key: %s, s3_etag: %s, link_id: %d, "
        "default_bid: %d",
        parent->eid, __qelt_dname(dentry), qi->ro_fh_id ? qi->ro_fh_id : "", qi->s3info.s3_key ? qi->s3info.s3_key : "",
        qi->s3info.s3_etag, (int)qi->s3info.link_id, (int)qi->s3info.default_bid);
  }
  mutex_unlock(&qi->handle_mutex);
}

// Returns null when the given dentry itself was used, negative or positive, another dentry when
// d_splice_alias finds an existing alias, and an ERR_PTR on failure. Each way out after
// lookup_info_out_init has to pass through lookup_info_out_uninit.
struct dentry* qelt_ops_lookup(struct inode* dir, struct dentry* dentry, unsigned int) {
  struct app* app = qelt_inode_app(dir);
  struct qelt_inode* qdir = QELT_I(dir);
  const bool ro_wanted = __qelt_ro_intent_wanted(app);
  // Stamped before any request goes out, so time spent waiting for the server counts towards the
  // dentry's age.
  dentry->d_time = qelt_dentry_now();
  // A name of 255 bytes still goes to the server; one of 256 is refused here without a request.
  if (dentry->d_name.len > 255) {
    qelt_info("lookup dentry: %s, peid: %s, ret: ENAMETOOLONG", __qelt_dname(dentry), qdir->entry_info.eid);
    return ERR_PTR<struct dentry>(-ENAMETOOLONG);
  }
  // The directory is refreshed before the permission check, so that search permission (MAY_EXEC)
  // is judged on its refreshed mode and owner.
  int err = maybe_refresh_inode(dir, true, false, false);
  if (!err) err = inode_permission(&nop_mnt_idmap, dir, MAY_EXEC);
  if (err) {
    qelt_warn("failed to lookup file: %s", __qelt_dname(dentry));
    return ERR_PTR<struct dentry>(err);
  }
  struct lookup_info_out out;
  lookup_info_out_init(&out);
  struct qelt_size_guard guard = {0, jiffies};
  int status;
  // The root has no name in a parent to look up: its entry is copied from the mount's own record,
  // and only the stat is requested.
  if (IS_ROOT(dentry)) {
    if (!mdslib_get_root_entryinfo_copy(app, &out.entry)) {
      lookup_info_out_uninit(&out);
      return ERR_PTR<struct dentry>(-EINVAL);
    }
    status = qelt_ops_reqresp_stat_direct(app, &out.entry, &out.stat);
  } else {
    // Held across the whole exchange, because li.parent points into the directory's inode and is
    // no copy.
    qelt_inode_entry_info_read_lock(dir);
    struct lookup_info li = {};
    li.parent = &qdir->entry_info;
    li.name = __qelt_dname(dentry);
    li.ro_open = ro_wanted;
    status = qelt_ops_reqresp_lookup_intent(app, &li, &out);
    qelt_inode_entry_info_read_unlock(dir);
    // The first failure wins: the exchange itself, then the lookup, then the stat. For example, a
    // status of 0 with lookup_status NOT_EXIST skips the stat checks and ends as a negative dentry
    // below.
    if (status == 0) status = (int)out.lookup_status;
    if (status == 0) {
      if (!(out.result_flags & LOOKUP_RESP_STAT)) {
        qelt_err("unexpected stat info missing file: %s", __qelt_dname(dentry));
        status = QELT_STATUS_INTERNAL;
      } else {
        status = (int)out.stat_status;
      }
      // The entry's metadata moved: its owner answers the stat.
      if (status == QELT_STATUS_NOT_OWNER) status = qelt_ops_reqresp_stat_direct(app, &out.entry, &out.stat);
    }
  }
  // Absence is a cacheable answer, not an error: the dentry is hashed without an inode and null is
  // returned. The operations are set before d_add, so that a walker finding the dentry already
  // gets its revalidation.
  if (status == QELT_STATUS_NOT_EXIST) {
    d_set_d_op(dentry, &qelt_dentry_ops);
    d_add(dentry, nullptr);
    qelt_debug("peid: %s and lookup dentry: %s doesn't exist", qdir->entry_info.eid, __qelt_dname(dentry));
    lookup_info_out_uninit(&out);
    return nullptr;
  }
  // Other failures leave the dentry unhashed, so the next walk asks the server again.
  if (status != 0) {
    qelt_warn("stat dentry: %s, ret: %s", __qelt_dname(dentry), qelt_err_to_err_str(status));
    lookup_info_out_uninit(&out);
    return ERR_PTR<struct dentry>(qelt_err_to_sys_err(status));
  }
  struct kstat tmpl;
  qelt_stat_to_template(&out.stat, qelt_inode_generate_inode_id(dir->i_sb, out.entry.eid, strlen(out.entry.eid)),
                        &tmpl);
  struct inode* inode = __qelt_ops_new_inode_with_parent_id(dir->i_sb, &tmpl, 0, &out.entry, 0, &guard);
  if (IS_ERR_OR_NULL(inode)) {
    qelt_warn("failed to alloc inode for dentry: %s", __qelt_dname(dentry));
    lookup_info_out_uninit(&out);
    // A null inode needs an errno of its own: PTR_ERR of null is 0, and ERR_PTR(0) would read as
    // success.
    return ERR_PTR<struct dentry>(inode ? (int)PTR_ERR(inode) : -EACCES);
  }
  d_set_d_op(dentry, &qelt_dentry_ops);
  // Must come before d_splice_alias, which consumes the inode reference and may already have
  // dropped it when it returns.
  if (ro_wanted && out.open_status == 0) __qelt_lookup_take_ro_open(inode, &out, dentry, &qdir->entry_info);
  struct dentry* res = d_splice_alias(inode, dentry);
  qelt_trace("lookup peid: %s and dentry: %s exist", qdir->entry_info.eid, __qelt_dname(dentry));
  lookup_info_out_uninit(&out);
  return res;
}

// What the server says of a cached positive dentry: 1 valid, 0 invalid.
static int __qelt_ops_revalidate_dentry(struct dentry* parent, struct dentry* dentry) {
  struct inode* inode = d_inode(dentry);
  struct inode* pinode = d_inode(parent);
  struct app* app = qelt_inode_app(inode);
  struct qelt_inode* qi = QELT_I(inode);
  const bool ro_wanted = __qelt_ro_intent_wanted(app);
  const bool cache_valid = qelt_inode_cache_is_valid(inode, inode->i_mode);
  qelt_inode_entry_info_read_lock(inode);
  // The inode remembers one entry name. With "a.txt" stored, a dentry "a.tx" fails on length, 4
  // against 5, before memcmp runs. Outside the root, a mismatch also rules out the refresh below,
  // so such a dentry ends invalid whatever the server answers.
  const bool same_name = qi->entry_info.name && dentry->d_name.len == strlen(qi->entry_info.name) &&
                         !memcmp(qi->entry_info.name, dentry->d_name.name, dentry->d_name.len);
  bool has_bucket = qi->s3info.default_bid != 0;
  if (qi->s3info.link_id && !has_bucket) s3info_get_file_Type(&qi->s3info);
  qelt_inode_entry_info_read_unlock(inode);

  struct qelt_size_guard guard = {0, jiffies};
  if (IS_ROOT(dentry)) {
    if (!same_name && cache_valid) return 1;
    if (!same_name) return 0;
    if (__qelt_ops_do_refresh_inode(app, inode, nullptr, &guard, false)) return 0;
    return 1;
  }
  if (same_name && cache_valid) {
    qelt_trace("file '%s': is cache_valid", __qelt_dname(dentry));
    return 1;
  }
  qelt_debug("lookup '%s'", __qelt_dname(dentry));
  // Filled before the request, so that it describes the inode as it was before the server gathered
  // the attributes in the reply.
  if (S_ISREG(inode->i_mode)) qelt_size_guard_fill(inode, &guard);
  struct lookup_info_out out;
  lookup_info_out_init(&out);
  // Parent first, then child, both held over the exchange because li points into both inodes. They
  // are released before the reply is applied, since the updates below take the child's lock for
  // writing.
  qelt_inode_entry_info_read_lock(pinode);
  qelt_inode_entry_info_read_lock(inode);
  struct lookup_info li = {};
  li.parent = &QELT_I(pinode)->entry_info;
  li.entry = &qi->entry_info;
  li.name = __qelt_dname(dentry);
  li.ro_open = ro_wanted && has_bucket;
  int status = qelt_ops_reqresp_lookup_intent(app, &li, &out);
  qelt_inode_entry_info_read_unlock(inode);
  qelt_inode_entry_info_read_unlock(pinode);
  int valid = 0;
  bool refresh = false;
  const struct entry_stat* st = nullptr;
  if (status != 0) {
    valid = 0;
  } else if (!(out.result_flags & LOOKUP_RESP_REVALIDATE) || out.revalidate_result != 0) {
    if (!(out.result_flags & LOOKUP_RESP_REVALIDATE)) qelt_err("unexpected file: %s", __qelt_dname(dentry));
  } else {
    if (out.entry_flags != qi->entry_info.flags) {
      qelt_inode_entry_info_write_lock(inode);
      qi->entry_info.flags = out.entry_flags;
      qelt_inode_entry_info_write_unlock(inode);
    }
    // Only these scalar fields are updated; the s3_key and s3_etag that the inode holds stay as
    // they are.
    if (li.ro_open && (out.result_flags & LOOKUP_RESP_S3INFO)) {
      qelt_inode_entry_info_write_lock(inode);
      qi->s3info.default_bid = out.s3.default_bid;
      qi->s3info.backup_bid = out.s3.backup_bid;
      qi->s3info.default_state = out.s3.default_state;
      qi->s3info.s3_seek_mode = out.s3.s3_seek_mode;
      qi->s3info.link_id = out.s3.link_id;
      qi->s3info.strip_size = out.s3.strip_size;
      qelt_inode_entry_info_write_unlock(inode);
    }
    if (!(out.result_flags & LOOKUP_RESP_STAT)) {
      qelt_err("unexpected file: %s", __qelt_dname(dentry));
    } else if (out.stat_status == 0) {
      refresh = same_name;
      st = &out.stat;
    } else if (out.stat_status == QELT_STATUS_NOT_OWNER) {
      // The entry stands but its stat has to come from another node: st stays null, which leaves
      // the refresh to get the attributes itself.
      refresh = same_name;
    }
  }
  if (refresh) {
    // A failed refresh makes the dentry invalid even though the server confirmed the entry.
    valid = __qelt_ops_do_refresh_inode(app, inode, st, &guard, false) == 0;
    qelt_debug("file '%s': is_valid: %s", __qelt_dname(dentry), valid ? "yes" : "no");
  }
  lookup_info_out_uninit(&out);
  return valid;
}

int qelt_ops_revalidate_dentry(struct dentry* dentry, unsigned int flags) {
  // Revalidation may sleep on locks and on the network, which an RCU walk forbids; -ECHILD makes
  // the VFS come back with references held.
  if (flags & LOOKUP_RCU) return -ECHILD;
  struct app* app = static_cast<struct app*>(dentry->d_sb->s_fs_info);
  // The reference keeps the parent alive through the exchange, even if a rename moves the dentry
  // meanwhile.
  struct dentry* parent = dget_parent(dentry);
  struct inode* inode = d_inode(dentry);
  int valid;
  // Without a usable inode on both sides there is nothing to ask the server about, so the other
  // branch decides by age alone.
  if (inode && d_inode(parent) && !is_bad_inode(inode)) {
    valid = __qelt_ops_revalidate_dentry(parent, dentry);
  } else {
    qelt_trace("file: '%s', check%s%s", __qelt_dname(dentry), inode ? "" : " null inode",
               d_inode(parent) ? "" : " null parent_inode");
    // A bad directory is not kept: its children may name entries of another type now.
    valid = (!inode || !S_ISDIR(inode->i_mode)) && qelt_dentry_age_valid(app, dentry);
  }
  // Unhashing makes the next walk allocate a new dentry and go through qelt_ops_lookup.
  if (!valid) d_drop(dentry);
  dput(parent);
  qelt_debug("file '%s': is valid: %s", __qelt_dname(dentry), valid ? "yes" : "no");
  return valid;
}

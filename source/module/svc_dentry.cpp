// The services' view of client inodes and the dentry walks of the quota and QoS lookups.
#include "source/module/svc_dentry.h"

#include "kernel/dcache.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "source/common/lib/str_lib.h"
#include "source/module/eid_path_map.h"
#include "source/os/log.h"

// Inode data is reached through a registered table of callbacks, and dentry parents are climbed
// until a level passes the caller's test. The accessors answer -EINVAL, 0 or null when the inode,
// the table or the callback is absent, so the walks can pass a dentry without an inode. The two
// walks with a callback hold a reference on the level they examine, while get_limit_dentry takes
// none and relies on its caller's reference.
const struct svc_inode_ops* svc_inode_ops = nullptr;

int svc_inode_entry_id(struct inode* inode, struct entry_id_u32* out) {
  const struct svc_inode_ops* ops = READ_ONCE(svc_inode_ops);
  if (!inode || !ops || !ops->entry_id) return -EINVAL;
  return ops->entry_id(inode, out);
}

u64 svc_inode_project_id(struct inode* inode) {
  const struct svc_inode_ops* ops = READ_ONCE(svc_inode_ops);
  if (!inode || !ops || !ops->project_id) return 0;
  return ops->project_id(inode);
}

struct qos_dir_cache* svc_inode_qos_cache(struct inode* inode) {
  const struct svc_inode_ops* ops = READ_ONCE(svc_inode_ops);
  if (!inode || !ops || !ops->qos_cache) return nullptr;
  return ops->qos_cache(inode);
}

const char* svc_dentry_path(struct dentry* dentry, char* buf, int len) {
  // The path is built backwards from the end of buf, so the result may point into its middle and
  // lives only as long as buf.
  char* p = dentry_path_raw(dentry, buf, len);
  return IS_ERR(p) ? "filepath length is too long than PATH_MAX" : p;
}

struct dentry* get_limit_dentry(struct dentry* dentry, u32 limit) {
  if (!dentry || IS_ROOT(dentry)) return dentry;
  u32 levels = 0;
  struct dentry* d = dentry;
  while (!IS_ROOT(d)) {
    if (++levels > 4096) return nullptr;
    d = d->d_parent;
  }
  struct dentry* res = dentry;
  // With dentry 20 levels deep and a limit of 16, this climbs 4 parents.
  for (u32 up = levels > limit ? levels - limit : 0; up > 0; up--) res = res->d_parent;
  if (qelt_trace_level > QELT_LOG_TRACE_LEVEL) {
    char buf[512];
    qelt_trace("file path: %s with max_limit_depth:%d", svc_dentry_path(res, buf, sizeof(buf)), (int)limit);
  }
  return res;
}

u64 get_upper_level_project_id(void* ctx, struct dentry* dentry, u32 count, svc_dentry_project_fn found) {
  u64 project_id = 0;
  if (!count || !dentry) return 0;
  struct entry_id_u32 root_eid;
  root_dir_fill_fake_entryid(&root_eid);
  struct dentry* d = dget(dentry);
  for (u32 i = 0; i < count && d; i++) {
    if (found(ctx, d, &project_id)) {
      qelt_trace("dput entry %016llx and get project_id %llu", str_lib_kptr_hash(d), project_id);
      break;
    }
    struct entry_id_u32 e;
    // This test follows found(), so the root itself is examined. The id is compared only when it
    // could be read.
    if (IS_ROOT(d) || (svc_inode_entry_id(d_inode(d), &e) == 0 && entry_id_u32_eq(&e, &root_eid))) break;
    // The parent is pinned before the child is released, because the child's reference is what
    // keeps the parent alive.
    struct dentry* parent = dget_parent(d);
    dput(d);
    d = parent;
  }
  // One reference is left on every exit: on the last level examined or, when count runs out, on
  // its unexamined parent.
  dput(d);
  return project_id;
}

bool is_dentry_with_condition(void* ctx, struct dentry* dentry, u32 count, svc_dentry_match_fn match,
                              struct entry_id_u32* eid) {
  struct entry_id_u32 root_eid;
  root_dir_fill_fake_entryid(&root_eid);
  struct dentry* d = dget(dentry);
  bool found = false;
  for (u32 i = 0; i < count && d; i++) {
    struct entry_id_u32 e;
    const bool has_id = svc_inode_entry_id(d_inode(d), &e) == 0;
    // A level without an entry id cannot match, but the walk goes on above it.
    if (has_id && match(ctx, d, &e)) {
      if (eid) *eid = e;
      found = true;
      break;
    }
    if (IS_ROOT(d) || (has_id && entry_id_u32_eq(&e, &root_eid))) break;
    struct dentry* parent = dget_parent(d);
    dput(d);
    d = parent;
  }
  dput(d);
  return found;
}

// The project-quota manager: refresh from the management server, its thread, the quota checks
// of creates and writes, the statfs figures, and the lists it lends to rename, SLA and /proc.
#include "source/module/projquota_mgr.h"

#include "kernel/dcache.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/module/projquota_exchange.h"
#include "source/module/svc_dentry.h"
#include "source/module/svc_lib.h"
#include "source/net/fs/mdslib.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Keeps a local copy of the project quotas and answers quota questions from it. Each thread round
// fetches the records, refreshes the tree that maps entry ids to paths and projects, updates the
// per-project figures and finally swaps in the new record array. Create and write checks turn a
// dentry into a project id and climb the parent chain through those figures; statfs uses the same
// two lookups. The rwlock guards the project tree and rec_sem guards the array with its count,
// while the valid flag and the upper project are read atomically without either.
#define PQ_EID(e) (e)->first, (e)->middle, (e)->last
// The longest parent chain a check follows; a chain that comes back to a project already seen
// ends there and allows the operation.
#define PROJQUOTA_MAX_CHAIN 64
// The mount source must fit with its terminator, so 511 characters is the longest one the statfs
// search accepts.
#define PROJQUOTA_MNT_BUF 512

// A null manager gives false through the short circuit. The answer is a lock-free snapshot and may
// be stale at once, so the locked lookups after it must still cope with a missing project.
static bool __pq_on(struct projquota_mgr* mgr) {
  return mgr && READ_ONCE(mgr->app->projquota_enabled) && __atomic_load_n(&mgr->valid, __ATOMIC_RELAXED);
}

// Good enough to skip work when there are no quotas. Code that indexes datas must read count under
// rec_sem instead.
static u32 __pq_count(struct projquota_mgr* mgr) { return __atomic_load_n(&mgr->count, __ATOMIC_RELAXED); }

// The node owns its path string. It must already be out of the tree, or never have been inserted.
static void __pq_node_free(struct projquota_node* n) {
  kfree(n->rec.path);
  kfree(n);
}

static u32 __projquota_mgr_round(void* arg);

// Runs at the end of the thread and again from the destructor, so it must stand repetition: a
// second run finds an empty project tree, a null array and count 0. The switch and the valid flag
// are cleared first so that new lookups stop before the data goes.
static void __projquota_mgr_exit(struct projquota_mgr* mgr) {
  WRITE_ONCE(mgr->app->projquota_enabled, false);
  __atomic_store_n(&mgr->valid, 0, __ATOMIC_RELAXED);
  destroy_local_projquota_path(mgr);
  struct rb_root gone;
  // Moving the whole tree to a local root keeps the lock short: logging and freeing run outside
  // it, and readers find either the full tree or an empty one.
  write_lock(&mgr->lock);
  gone = mgr->projects;
  mgr->projects = RB_ROOT;
  write_unlock(&mgr->lock);
  struct rb_node* rb;
  // The first node is looked up afresh each time because the body frees the node it was given.
  while ((rb = rb_first(&gone))) {
    struct projquota_node* n = rb_entry(rb, struct projquota_node, key.rb);
    rb_erase(rb, &gone);
    qelt_info_warn("eid: %X%04X%08X project id:%lld deleted", PQ_EID(&n->rec.eid), (long long)n->key.project_id);
    __pq_node_free(n);
  }
  // Array and count must change together, as readers index one by the other under the shared side
  // of rec_sem.
  down_write(&mgr->rec_sem);
  projquota_data_array_free(mgr->datas, mgr->count);
  mgr->datas = nullptr;
  __atomic_store_n(&mgr->count, 0, __ATOMIC_RELAXED);
  up_write(&mgr->rec_sem);
}

static void __projquota_mgr_run(struct os_thread* thread) {
  struct projquota_mgr* mgr = container_of(thread, struct projquota_mgr, thread);
  qelt_info("projquota_mgr start");
  svc_thread_loop(thread, 1000, __projquota_mgr_round, mgr);
  // Clean-up starts only after the loop has returned, so it cannot overlap a round of this thread.
  __projquota_mgr_exit(mgr);
  qelt_info("projquota_mgr exit");
  qelt_debug("module stopped");
}

// The zeroed allocation supplies the empty array, count 0 and upper project 0. The thread is only
// initialised here, not started.
struct projquota_mgr* projquota_mgr_construct(struct app* app) {
  struct projquota_mgr* mgr = static_cast<struct projquota_mgr*>(os_kzalloc(sizeof(*mgr)));
  os_thread_init(&mgr->thread, "qelt_quota_mgr", __projquota_mgr_run);
  mgr->app = app;
  rwlock_init(&mgr->lock);
  mgr->projects = RB_ROOT;
  mgr->valid = 1;
  mgr->mgr_nodes = app->conn.mgr_nodes;
  eid_path_tree_init(&mgr->paths, "quota");
  init_rwsem(&mgr->rec_sem);
  return mgr;
}

// The thread must have ended: its os_thread lies inside the freed memory, and its rounds use the
// data dropped here.
void projquota_mgr_destruct(struct projquota_mgr* mgr) {
  if (!mgr) return;
  __projquota_mgr_exit(mgr);
  kfree(mgr);
}

void projquota_mgr_wakeup(struct projquota_mgr* mgr) { svc_thread_kick(&mgr->thread); }

// The upper project was derived from this tree, so it is reset with it; otherwise
// get_upper_entry_project_id would go on returning a project that is gone.
void destroy_local_projquota_path(struct projquota_mgr* mgr) {
  eid_path_tree_clear(&mgr->paths);
  __atomic_store_n(&mgr->upper_project, 0, __ATOMIC_RELAXED);
}

// Lets eid_path_tree_refresh read record i without knowing the record layout. The path pointer is
// lent from the array, not duplicated here.
static void __pq_path_rec(const void* recs, u32 i, struct eid_path_rec* out) {
  const struct projquota_data* d = &static_cast<const struct projquota_data*>(recs)[i];
  out->eid = d->eid;
  out->path = d->path;
  out->project_id = d->project_id;
}

// The path is not compared, so a directory that was only renamed still counts as equal. Its new
// path arrives through the path tree and the array swap.
static bool __pq_rec_eq(const struct projquota_data* a, const struct projquota_data* b) {
  return a->project_id == b->project_id && a->inodes_used == b->inodes_used && a->inode_limit == b->inode_limit &&
         a->bytes_used == b->bytes_used && a->byte_limit == b->byte_limit && a->value40 == b->value40 &&
         a->value48 == b->value48 && entry_id_u32_eq(&a->eid, &b->eid) && a->parent_project_id == b->parent_project_id;
}

static void __pq_size(u64 v, char* buf) { string_get_size(v, 1, STRING_UNITS_2, buf, 11); }

// New and changed projects of a fetch.
static void __pq_take_record(struct projquota_mgr* mgr, const struct projquota_data* d, bool inode_valid,
                             bool space_valid) {
  char used[11], limit[11];
  __pq_size(d->bytes_used, used);
  __pq_size(d->byte_limit, limit);
  const char* path = d->path ? d->path : "";
  write_lock(&mgr->lock);
  struct project_rb* found = project_rb_find(&mgr->projects, d->project_id);
  if (!found) {
    // The lock is dropped for the allocation and the string copy. The tree may change meanwhile,
    // which is why the insert below checks for a duplicate again.
    write_unlock(&mgr->lock);
    struct projquota_node* n = static_cast<struct projquota_node*>(os_kzalloc(sizeof(*n)));
    n->key.project_id = d->project_id;
    n->rec = *d;
    // The struct copy brought along the fetched array's pointer, which dies with that array, so
    // the node takes its own copy.
    n->rec.path = str_cpy_dup(path);
    // Usage that the server marks as not valid starts at zero, while the limits are kept as
    // fetched.
    if (!inode_valid) n->rec.inodes_used = 0;
    if (!space_valid) n->rec.bytes_used = 0;
    write_lock(&mgr->lock);
    // A non-null result means the project id is already in the tree; the existing node stays and
    // the new one is freed.
    const bool dup = project_rb_insert(&mgr->projects, &n->key) != nullptr;
    write_unlock(&mgr->lock);
    if (dup) {
      qelt_err("eid: %X%04X%08X can't be in quota tree", PQ_EID(&d->eid));
      __pq_node_free(n);
      return;
    }
    qelt_debug(
        "eid: %X%04X%08X add quota inode(%llu/%llu) space(%llu/%llu) (%s/%s) path: %s project_id: %llu "
        "parent_project_id: %llu",
        PQ_EID(&d->eid), d->inodes_used, d->inode_limit, d->bytes_used, d->byte_limit, used, limit, path, d->project_id,
        d->parent_project_id);
    return;
  }
  struct projquota_node* n = container_of(found, struct projquota_node, key);
  struct projquota_data* r = &n->rec;
  if (r->bytes_used == d->bytes_used && r->byte_limit == d->byte_limit && r->inodes_used == d->inodes_used &&
      r->inode_limit == d->inode_limit && r->parent_project_id == d->parent_project_id) {
    write_unlock(&mgr->lock);
    qelt_trace(
        "eid: %X%04X%08X got quota inode(%llu/%llu) space(%llu/%llu) (%s/%s) path: %s project_id: %llu "
        "parent_project_id: %llu",
        PQ_EID(&d->eid), d->inodes_used, d->inode_limit, d->bytes_used, d->byte_limit, used, limit, path, d->project_id,
        d->parent_project_id);
    return;
  }
  // Only projects that a lookup has marked as used here are logged, and before the old figures are
  // overwritten.
  if (n->used_here) {
    char old_used[11], old_limit[11];
    __pq_size(r->bytes_used, old_used);
    __pq_size(r->byte_limit, old_limit);
    qelt_debug(
        "eid: %X%04X%08X update quota inode from %llu/%llu to %llu/%llu, space from %llu/%llu to %llu/%llu from "
        "(%s/%s) to (%s/%s), path: %s, project_id: %llu parent_project_id: %llu",
        PQ_EID(&d->eid), r->inodes_used, r->inode_limit, d->inodes_used, d->inode_limit, r->bytes_used, r->byte_limit,
        d->bytes_used, d->byte_limit, old_used, old_limit, used, limit, path, d->project_id, d->parent_project_id);
  }
  // When the inode data is not valid, the earlier usage and limit both stay in force. The space
  // figures below follow the same rule on their own flag.
  if (inode_valid) {
    r->inodes_used = d->inodes_used;
    r->inode_limit = d->inode_limit;
  }
  if (space_valid) {
    r->bytes_used = d->bytes_used;
    r->byte_limit = d->byte_limit;
  }
  // Taken whatever the two flags say, because check_projquota climbs by this link.
  r->parent_project_id = d->parent_project_id;
  write_unlock(&mgr->lock);
}

// Returns 1 when quotas are off, no master is found or the fetch fails, and the previous data then
// stays in use. The array is replaced last because its old records are needed to find the deleted
// projects.
int refresh_all_projquota_datas(struct projquota_mgr* mgr, u32* count) {
  if (!READ_ONCE(mgr->app->projquota_enabled)) return 1;
  struct node* master = node_host_lib_ref_mgr_master(mgr->mgr_nodes ? mgr->mgr_nodes : mgr->app->conn.mgr_nodes);
  if (!master) {
    qelt_warn("failed to ref mgr node");
    return 1;
  }
  u32 n = 0;
  struct projquota_data* datas = nullptr;
  bool inode_valid = false, space_valid = false;
  const bool failed = projquota_msg_get_quota_datas(mgr->app, master, &n, &datas, &inode_valid, &space_valid);
  char shown_id[STR_LIB_ESCAPE_LEN];
  qelt_trace("%s to get projquota data from mgr node: %s", failed ? "fail" : "succ",
             str_lib_escape(master->str_id, shown_id, sizeof(shown_id)));
  // The trace above still reads the node's id, so the reference is dropped only after it.
  node_put(master);
  if (failed) return 1;

  if (n > 0) {
    if (eid_path_tree_refresh(&mgr->paths, datas, n, __pq_path_rec)) {
      // A quota directory whose path the mount source begins with; never an unrelated one.
      const char* src = mgr->app->conn.cfg ? mgr->app->conn.cfg->mnt_src_path : nullptr;
      // A missing source counts as "/", and so does a failed duplicate in the search below.
      char* mnt = str_lib_dir_path_dup(src ? src : "/", false);
      u64 upper = 0;
      // Without a match the upper project becomes 0, so one found by an earlier fetch does not
      // linger.
      if (!eid_path_tree_longest_shorter(&mgr->paths, mnt ? mnt : "/", true, nullptr, &upper, nullptr, 0)) upper = 0;
      kfree(mnt);
      __atomic_store_n(&mgr->upper_project, upper, __ATOMIC_RELAXED);
    }
  } else {
    destroy_local_projquota_path(mgr);
  }

  down_read(&mgr->rec_sem);
  // Equal counts are tested first, which keeps the index inside both arrays. Records are compared
  // by position, so the same records in another order count as a change.
  bool same = n == mgr->count;
  for (u32 i = 0; same && i < n; i++) same = __pq_rec_eq(&datas[i], &mgr->datas[i]);
  if (same) {
    qelt_trace("no need to update quota");
  } else {
    for (u32 i = 0; i < mgr->count; i++) {
      const struct projquota_data* old = &mgr->datas[i];
      bool kept = false;
      // The search covers the whole new fetch, so a record that merely moved to another position
      // is not deleted.
      for (u32 k = 0; k < n && !kept; k++) kept = entry_id_u32_eq(&old->eid, &datas[k].eid);
      if (kept) continue;
      write_lock(&mgr->lock);
      struct project_rb* found = project_rb_find(&mgr->projects, old->project_id);
      if (found) rb_erase(&found->rb, &mgr->projects);
      write_unlock(&mgr->lock);
      __qelt_log_nrl(QELT_LOG_INFO_LEVEL, "info", "eid: %X%04X%08X %s quota", PQ_EID(&old->eid),
                     found ? "deleted" : "missing");
      // Readers use a node only under mgr->lock, so once it has been erased under the write lock
      // nobody else can reach it.
      if (found) __pq_node_free(container_of(found, struct projquota_node, key));
    }
  }
  up_read(&mgr->rec_sem);
  // The lock is taken anew for each record, so a check running meanwhile may see some projects
  // updated and others not yet.
  if (!same)
    for (u32 i = 0; i < n; i++) __pq_take_record(mgr, &datas[i], inode_valid, space_valid);

  // The new array is installed even when the comparison found no change, so that changed paths
  // reach its readers. Ownership of datas passes to the manager here.
  down_write(&mgr->rec_sem);
  struct projquota_data* old = mgr->datas;
  const u32 old_n = mgr->count;
  mgr->datas = datas;
  __atomic_store_n(&mgr->count, n, __ATOMIC_RELAXED);
  up_write(&mgr->rec_sem);
  // Readers copy what they need while holding rec_sem, so no pointer into the old array is left
  // after the swap.
  projquota_data_array_free(old, old_n);
  if (count) *count = n;
  return 0;
}

void projquota_mgr_refresh_all_projquota_datas(struct projquota_mgr* mgr) { refresh_all_projquota_datas(mgr, nullptr); }

// Rounds the base-2 logarithm down: 100 gives 6 and 128 gives 7. Zero is handled apart because
// __builtin_clz is undefined for it.
static u32 __pq_lg(u32 n) { return n ? 31 - (u32)__builtin_clz(n) : 0; }

// Spreads the polling as clients and quotas grow, from 1 to 5 seconds. Up to 127 clients give 1
// and 128 give 2. With 1000 clients (logarithm 9) the base is 4, 300 quotas (logarithm 8) add 2,
// and the sum of 6 is capped at 5.
u32 projquota_mgr_wait_seconds(u32 nr_clients, u32 nr_projquotas) {
  u32 wait = (nr_clients == 0 || __pq_lg(nr_clients) <= 6) ? 1 : __pq_lg(nr_clients) - 5;
  if (nr_projquotas != 0 && __pq_lg(nr_projquotas) > 6) wait += __pq_lg(nr_projquotas) - 6;
  return wait > 5 ? 5 : wait;
}

// The result is in milliseconds. A failed refresh asks for 1000, so it is retried after the
// shortest wait.
static u32 __projquota_mgr_round(void* arg) {
  struct projquota_mgr* mgr = static_cast<struct projquota_mgr*>(arg);
  const u32 clients = mgr->app->nr_clients.load();
  u32 records = 0;
  if (refresh_all_projquota_datas(mgr, &records) != 0) return 1000;
  const u32 wait = projquota_mgr_wait_seconds(clients, records);
  qelt_trace("nr_clients: %d, nr_projquotas: %d, wait_time_seconds: %d", (int)clients, (int)records, (int)wait);
  return wait * 1000;
}

// A copy of a project's figures, marking it used here; false when the project has no node.
static bool get_project_projquota_data_no_path(struct projquota_mgr* mgr, u64 project_id, struct projquota_data* out) {
  read_lock(&mgr->lock);
  struct project_rb* found = project_rb_find(&mgr->projects, project_id);
  if (found) {
    struct projquota_node* n = container_of(found, struct projquota_node, key);
    *out = n->rec;
    // The string belongs to the node and may be freed once the lock is released, so the copy must
    // not carry it.
    out->path = nullptr;
    // Several readers can hold the lock at once, so the mark is stored atomically.
    __atomic_store_n(&n->used_here, 1, __ATOMIC_RELAXED);
  }
  read_unlock(&mgr->lock);
  return found;
}

static struct app* __pq_app_of(struct dentry* dentry) {
  return dentry && dentry->d_sb ? static_cast<struct app*>(dentry->d_sb->s_fs_info) : nullptr;
}

// Looks up the entry itself only, not its ancestors; get_upper_entry_project_id does the climbing.
// False also when quotas are off or the inode yields no entry id.
bool get_entry_project_id(struct app* app, struct dentry* dentry, u64* project_id) {
  struct projquota_mgr* mgr = app ? app->projquota_mgr : nullptr;
  if (!__pq_on(mgr)) return false;
  struct entry_id_u32 eid;
  if (svc_inode_entry_id(d_inode(dentry), &eid) != 0) return false;
  return eid_path_tree_lookup(&mgr->paths, &eid, project_id);
}

// Carries the manager into the dentry walk and the matched project id back out.
struct pq_match_ctx {
  struct projquota_mgr* mgr;
  u64 project_id;
};

// True when the entry is itself a known quota directory, with its project left in the context.
static bool __pq_match(void* arg, struct dentry* dentry, const struct entry_id_u32* eid) {
  struct pq_match_ctx* ctx = static_cast<struct pq_match_ctx*>(arg);
  if (!eid_path_tree_lookup(&ctx->mgr->paths, eid, &ctx->project_id)) return false;
  // Building the path text is worth its cost only when tracing is on.
  if (qelt_trace_level > QELT_LOG_TRACE_LEVEL) {
    char buf[512];
    qelt_trace("file path: %s eid %X%04X%08X project_id %llu", svc_dentry_path(dentry, buf, sizeof(buf)), PQ_EID(eid),
               ctx->project_id);
  }
  return true;
}

// Returns 0 when no project applies. If the walk, bounded by projquota_max_depth, finds no quota
// directory, the upper project answers for one that lies at or above the mount source and has no
// match inside the mount.
u64 get_upper_entry_project_id(struct dentry* dentry) {
  struct app* app = __pq_app_of(dentry);
  struct projquota_mgr* mgr = app ? app->projquota_mgr : nullptr;
  if (!mgr || !READ_ONCE(app->projquota_enabled) || __pq_count(mgr) == 0) return 0;
  struct dentry* start = get_limit_dentry(dentry, SVC_LIMIT_DEPTH);
  // No starting dentry means no project at all; the upper project is not consulted.
  if (!start) return 0;
  struct pq_match_ctx ctx = {mgr, 0};
  if (__pq_on(mgr) && is_dentry_with_condition(&ctx, start, app->projquota_max_depth, __pq_match, nullptr))
    return ctx.project_id;
  return __atomic_load_n(&mgr->upper_project, __ATOMIC_RELAXED);
}

// Clamps to the largest value. A limit close to it would otherwise wrap to a small number once the
// round-up is added, and writes would be refused.
static u64 __pq_sat_add(u64 a, u64 b) { return a > ~0ULL - b ? ~0ULL : a + b; }

// Returns 0 to allow or -EDQUOT to refuse. An inode check starts from the quota directory found
// above the dentry, a space check from the project id of the inode itself. Each parent project
// must have room too, and missing quota data allows the operation.
int check_projquota(struct dentry* dentry, u32 kind) {
  struct app* app = __pq_app_of(dentry);
  struct projquota_mgr* mgr = app ? app->projquota_mgr : nullptr;
  if (!mgr || !READ_ONCE(app->projquota_enabled) || __pq_count(mgr) == 0) return 0;
  u64 pid;
  if (kind == PROJQUOTA_KIND_INODE) {
    pid = get_upper_entry_project_id(dentry);
  } else if (kind == PROJQUOTA_KIND_SPACE) {
    pid = svc_inode_project_id(d_inode(dentry));
  } else {
    qelt_err("unrecognized quota type %d", (int)kind);
    return 0;
  }
  // Extra bytes granted above a space limit: a setting of 4 gives 4194304. The cast comes first so
  // that the product is computed in 64 bits.
  const u64 round_up = app->conn.cfg ? (u64)app->conn.cfg->projquota_round_up_size_in_MB * 1048576ULL : 0;
  u64 seen[PROJQUOTA_MAX_CHAIN];
  u32 nr_seen = 0;
  while (pid != 0) {
    for (u32 i = 0; i < nr_seen; i++)
      if (seen[i] == pid) return 0;
    // Tested before the store below, so the index stays inside seen.
    if (nr_seen == PROJQUOTA_MAX_CHAIN) return 0;
    seen[nr_seen++] = pid;
    struct projquota_data d;
    // Quotas switched off in mid-climb, or a project that has just been deleted, end the check in
    // favour of the operation.
    if (!__pq_on(mgr) || !get_project_projquota_data_no_path(mgr, pid, &d)) return 0;
    qelt_debug("quota inode(%llu/%llu) space(%llu/%llu) eid %X%04X%08X project_id: %llu parent_project_id: %llu",
               d.inodes_used, d.inode_limit, d.bytes_used, d.byte_limit, PQ_EID(&d.eid), pid, d.parent_project_id);
    // A limit of 0 means unlimited. For inodes, 100 used of 100 is full; for space, a limit of 100
    // MiB with a round-up of 4 MiB refuses from 104 MiB used.
    const bool full = kind == PROJQUOTA_KIND_INODE
                          ? d.inode_limit != 0 && d.inodes_used >= d.inode_limit
                          : d.byte_limit != 0 && d.bytes_used >= __pq_sat_add(d.byte_limit, round_up);
    if (full) {
      // The copy in d has no path, so it is fetched again for the log. The buffer is allocated
      // before the lock is taken, and if that fails or the project has gone the log shows an empty
      // path.
      char* path = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
      if (path) {
        read_lock(&mgr->lock);
        struct project_rb* found = project_rb_find(&mgr->projects, pid);
        if (found) strscpy(path, container_of(found, struct projquota_node, key)->rec.path, 4096);
        read_unlock(&mgr->lock);
      }
      qelt_info("path: %s reject io quota inode(%llu/%llu) space(%llu/%llu) used/limited", path ? path : "",
                d.inodes_used, d.inode_limit, d.bytes_used, d.byte_limit);
      qelt_trace("do check condition fn");
      kfree(path);
      return -EDQUOT;
    }
    pid = d.parent_project_id;
  }
  return 0;
}

// The statfs figures of a project over what the caller set.
static bool __pq_statfs_of(struct projquota_mgr* mgr, const struct entry_id_u32* eid, u64* space_total, u64* space_free,
                           u64* files_total, u64* files_free) {
  // Nothing is written when this returns false, so the caller can try another directory with the
  // same pointers. An inode limit of 0 is shown as PROJQUOTA_FILES_UNLIMITED, and the free count
  // is taken from that figure.
  u64 pid;
  struct projquota_data d;
  if (!eid_path_tree_lookup(&mgr->paths, eid, &pid) || !get_project_projquota_data_no_path(mgr, pid, &d)) return false;
  // A project over its limit has nothing free; the cluster's figures would show room it lacks.
  *space_total = d.byte_limit;
  *space_free = d.byte_limit >= d.bytes_used ? d.byte_limit - d.bytes_used : 0;
  *files_total = d.inode_limit ? d.inode_limit : PROJQUOTA_FILES_UNLIMITED;
  *files_free = *files_total >= d.inodes_used ? *files_total - d.inodes_used : 0;
  return true;
}

// A null or unparsable id gives false, just like an entry without a quota.
static bool get_projquota_sizes_by_eid(struct projquota_mgr* mgr, const char* eid_text, u64* space_total,
                                       u64* space_free, u64* files_total, u64* files_free) {
  struct entry_id_u32 eid;
  if (!eid_text || convert_entry_id_to_u32(eid_text, &eid) != 0) return false;
  return __pq_statfs_of(mgr, &eid, space_total, space_free, files_total, files_free);
}

// Cuts the path at its last '/' (a trailing one first); false when only "/" would be left.
static bool __pq_cut(char* path) {
  // "/a/b" becomes "/a", while "/a" is left as it is and gives false. "/a/b/" loses only its
  // trailing slash.
  char* slash = strrchr(path, '/');
  if (!slash || slash == path) return false;
  *slash = '\0';
  return true;
}

// Tries the dentry and its ancestors below the mount's root first, then asks the metadata service
// about the mount source and the directories above it. On any status but 0 the caller's figures
// stay as they were.
int chk_projquota_deem_statfs(struct projquota_mgr* mgr, struct dentry* dentry, u64* space_total, u64* space_free,
                              u64* files_total, u64* files_free) {
  if (!mgr) return PROJQUOTA_STATUS_NOT_SUPPORTED;
  // The root dentry is left out here; the path search below starts with the mount source in its
  // place.
  for (struct dentry* d = dentry; d && !IS_ROOT(d); d = d->d_parent) {
    struct entry_id_u32 eid;
    if (svc_inode_entry_id(d_inode(d), &eid) == 0 &&
        __pq_statfs_of(mgr, &eid, space_total, space_free, files_total, files_free))
      return 0;
  }
  const char* src = mgr->app->conn.cfg ? mgr->app->conn.cfg->mnt_src_path : nullptr;
  if (!src || strcmp(src, "/") == 0) return PROJQUOTA_STATUS_NOT_SUPPORTED;
  char path[PROJQUOTA_MNT_BUF];
  // A cut source would name another directory: no search then.
  if (strscpy(path, src, sizeof(path)) < 0) return PROJQUOTA_STATUS_NOT_SUPPORTED;
  for (;;) {
    struct entry_info ei = {};
    const int st = mdslib_get_entryinfo_by_path(mgr->app, path, &ei);
    if (st != 0) {
      qelt_err("failed to get entry info, errmsg: %s", qelt_err_to_err_str(st));
      return PROJQUOTA_STATUS_NOT_SUPPORTED;
    }
    bool found = get_projquota_sizes_by_eid(mgr, ei.eid, space_total, space_free, files_total, files_free);
    // A missing or empty parent id is treated like the root's, which makes this the last round.
    const bool parent_is_root = !ei.peid || !ei.peid[0] || strcmp(ei.peid, ROOT_ENTRY_ID) == 0;
    if (!found && !parent_is_root)
      found = get_projquota_sizes_by_eid(mgr, ei.peid, space_total, space_free, files_total, files_free);
    // Both id strings belong to ei, so it is released only after the last lookup that reads them.
    qelt_entry_info_copy_free(&ei);
    if (found) return 0;
    // Each round has covered a directory and its parent, so two components are cut: after
    // "/a/b/c/d" has answered for d and c, the next round asks about "/a/b". For "/a/b" the second
    // cut fails, and both levels have been tried.
    if (parent_is_root || !__pq_cut(path) || !__pq_cut(path)) return PROJQUOTA_STATUS_NOT_SUPPORTED;
  }
}

// Without a manager the two output strings are not touched.
bool is_sub_dir_with_projquota(struct app* app, const char* path, char** longest, char** deepest) {
  if (!app->projquota_mgr) return false;
  return eid_path_tree_sub_dirs(&app->projquota_mgr->paths, path, longest, deepest);
}

// Gives the caller a snapshot with its own path strings, to be freed with
// projquota_entry_extend_infos_free. A failed allocation yields count 0 and no array, which looks
// the same as having no quotas.
void get_projquota_entry_extend_infos(struct projquota_mgr* mgr, u32* count, struct entry_extend_infos** infos) {
  *count = 0;
  *infos = nullptr;
  down_read(&mgr->rec_sem);
  // Read under rec_sem so that it matches the array indexed below.
  const u32 n = mgr->count;
  if (n > 0) {
    const size_t bytes = sizeof(struct entry_extend_infos) * n;
    struct entry_extend_infos* out = static_cast<struct entry_extend_infos*>(kzalloc(bytes, GFP_KERNEL));
    if (!out) {
      qelt_info("failed to alloc entry_extend_infos: '%d' bytes", (int)bytes);
    } else {
      for (u32 i = 0; i < n; i++) {
        out[i].idInfo = mgr->datas[i].eid;
        out[i].project_id = mgr->datas[i].project_id;
        out[i].path = str_cpy_dup(mgr->datas[i].path ? mgr->datas[i].path : "");
      }
      *infos = out;
      *count = n;
    }
  }
  up_read(&mgr->rec_sem);
}

void projquota_entry_extend_infos_free(struct entry_extend_infos* infos, u32 count) {
  if (!infos) return;
  for (u32 i = 0; i < count; i++) kfree(infos[i].path);
  kfree(infos);
}

// Hands the renderer the manager and a private copy of the path map.
struct pq_rows_ctx {
  struct projquota_mgr* mgr;
  struct eid_path_map* paths;
};

static void __pq_render(void* arg, struct svc_rows* rows) {
  struct pq_rows_ctx* ctx = static_cast<struct pq_rows_ctx*>(arg);
  // Held over the whole walk, as both the nodes and their path strings are read in place.
  read_lock(&ctx->mgr->lock);
  for (struct rb_node* rb = rb_first(&ctx->mgr->projects); rb; rb = rb_next(rb)) {
    const struct projquota_node* n = rb_entry(rb, struct projquota_node, key.rb);
    char text[ENTRY_ID_STR_LEN], used[11], limit[11];
    entry_id_u32_to_str(&n->rec.eid, text);
    __pq_size(n->rec.bytes_used, used);
    __pq_size(n->rec.byte_limit, limit);
    // A path from the map wins over the one stored in the node, which is only the fallback.
    const struct eid_path_item* mapped = search_item_for_eid_path_map(ctx->paths, &n->rec.eid);
    svc_rows_printf(rows, "%32s  %16llu  %16s  %16s  %16llu  %16llu  %8s  %s\n", text, n->key.project_id, used, limit,
                    n->rec.inodes_used, n->rec.inode_limit,
                    __atomic_load_n(&n->used_here, __ATOMIC_RELAXED) ? "true" : "false",
                    mapped ? mapped->path : (n->rec.path ? n->rec.path : ""));
  }
  read_unlock(&ctx->mgr->lock);
}

char* projquota_fill_datas(struct app* app) {
  if (!app->projquota_mgr) return nullptr;
  struct eid_path_map paths;
  eid_path_map_cpy(&app->projquota_mgr->paths, &paths);
  struct pq_rows_ctx ctx = {app->projquota_mgr, &paths};
  char* text = svc_rows_render(__pq_render, &ctx);
  // The renderer borrows path strings from this copy, so it is destroyed only once the text is
  // complete.
  eid_path_map_cpy_destroy(&paths);
  return text;
}

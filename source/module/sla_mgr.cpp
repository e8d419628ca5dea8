// SLA accounting: counting each request on its project's node, the thread's rates and node
// set, and the /proc rows.
#include "source/module/sla_mgr.h"

#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/str_lib.h"
#include "source/module/projquota_mgr.h"
#include "source/module/svc_dentry.h"
#include "source/module/svc_lib.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Counts reads and writes per project and turns the counts into rates and text tables. Requests
// add to a node's counters atomically under the manager's read lock; changing the tree's shape
// needs the write lock. Each cycle computes rates against the last snapshot, brings the node set
// in line with the quota list and then takes a new snapshot, so the rates need two cycles before
// they mean anything. The tables are rendered from the same nodes under the read lock.
#define SLA_EID(e) (e)->first, (e)->middle, (e)->last

// Bounds are in microseconds; a bucket excludes its own bound and includes the next one. The
// closing -1 row lies past the count handed to the lookup, so it is never chosen.
const struct sla_bucket_def __QELT_SLA_ENTRY_ARRAY[SLA_BUCKET_COUNT + 1] = {
    {0, "[1,100us]"},        {100, "(100us,300us]"},  {300, "(300us,500us]"}, {500, "(500us,1ms]"},
    {1000, "(1ms,10ms]"},    {10000, "(10ms,100ms]"}, {100000, "(100ms,1s]"}, {1000000, "(1s,10s]"},
    {10000000, "(10s,30s]"}, {30000000, "30s+"},      {-1, "WARN"},
};

// Follows the rules of the latency table, with bounds in bytes: 4096 falls in the second bucket
// and 4097 in the third.
const struct sla_bucket_def __QELT_IO_PATTERN_ENTRY_ARRAY[SLA_IO_PATTERN_BUCKET_COUNT + 1] = {
    {0, "[1,512B]"},         {512, "(512B,4KB]"},
    {4096, "(4kb,8KB]"},     {8192, "(8KB,32KB]"},
    {32768, "(32KB,128KB]"}, {131072, "(128KB,512KB]"},
    {524288, "(512KB,1MB]"}, {1048576, "(1MB,16MB]"},
    {16777216, "16MB+"},     {-1, "WARN"},
};

// Bucket i of the first n - 1 when bound[i] < v <= bound[i + 1], else the last.
static u32 __sla_bucket_of(const struct sla_bucket_def* table, u32 n, u64 v) {
  for (u32 i = 0; i + 1 < n; i++)
    if ((u64)table[i].bound < v && v <= (u64)table[i + 1].bound) return i;
  return n - 1;
}

// An elapsed time of 0 is counted as 1, because 0 lies above no bound and would land in the last
// bucket, 30s+. A time of 100 gives bucket 0 and 101 gives bucket 1.
u32 sla_latency_bucket(u64 elapsed_us) {
  return __sla_bucket_of(__QELT_SLA_ENTRY_ARRAY, SLA_BUCKET_COUNT, elapsed_us ? elapsed_us : 1);
}

// A size of 0 would land in the last bucket, 16MB+; sla_mgr_io_account drops such requests
// beforehand.
u32 sla_size_bucket(u64 bytes) {
  return __sla_bucket_of(__QELT_IO_PATTERN_ENTRY_ARRAY, SLA_IO_PATTERN_BUCKET_COUNT, bytes);
}

static void __sla_node_free(struct sla_node* n) {
  qelt_info_warn("eid: %X%04X%08X free", SLA_EID(&n->eid));
  kfree(n->path);
  kfree(n);
}

static void __sla_remove_all(struct sla_mgr* mgr) {
  struct rb_root gone;
  write_lock(&mgr->lock);
  // The whole tree is detached under the lock and freed outside it. Requests see an empty tree at
  // once and do not wait for the freeing.
  gone = mgr->tree;
  mgr->tree = RB_ROOT;
  write_unlock(&mgr->lock);
  struct rb_node* rb;
  while ((rb = rb_first(&gone))) {
    struct sla_node* n = rb_entry(rb, struct sla_node, key.rb);
    rb_erase(rb, &gone);
    qelt_info_warn("eid: %X%04X%08X del from tree", SLA_EID(&n->eid));
    __sla_node_free(n);
  }
  projquota_entry_extend_infos_free(mgr->infos, mgr->nr_infos);
  mgr->infos = nullptr;
  mgr->nr_infos = 0;
}

static u32 __sla_mgr_round(void* arg) { return sla_mgr_cycle(static_cast<struct sla_mgr*>(arg)); }

static void __sla_mgr_run(struct os_thread* thread) {
  struct sla_mgr* mgr = container_of(thread, struct sla_mgr, thread);
  qelt_info("sla_mgr start");
  svc_thread_loop(thread, 1000, __sla_mgr_round, mgr);
  // Cleared before the nodes go, so that new requests stop at the test in sla_mgr_io_account. One
  // already past it finds no node and counts nothing.
  sla_st(mgr->running, 0u);
  __sla_remove_all(mgr);
  qelt_info("destroy finished");
  qelt_info("sla_mgr exit");
}

struct sla_mgr* sla_mgr_construct(struct app* app) {
  struct sla_mgr* mgr = static_cast<struct sla_mgr*>(os_kzalloc(sizeof(*mgr)));
  os_thread_init(&mgr->thread, "qelt_sla_mgr", __sla_mgr_run);
  mgr->app = app;
  rwlock_init(&mgr->lock);
  mgr->tree = RB_ROOT;
  mgr->running = 1;
  // Keeps requests on files uncounted until a cycle has found quota directories.
  mgr->is_sla_empty_without_root = 1;
  return mgr;
}

// Accepts null. It does not stop the thread, which must have ended before this call because it
// works on the same manager and list.
void sla_mgr_destruct(struct sla_mgr* mgr) {
  if (!mgr) return;
  __sla_remove_all(mgr);
  kfree(mgr);
}

static struct sla_node* __sla_find(struct sla_mgr* mgr, u64 project_id) {
  struct project_rb* found = project_rb_find(&mgr->tree, project_id);
  return found ? container_of(found, struct sla_node, key) : nullptr;
}

// Adds one request to the node's totals and to both histograms. The read lock is enough: it keeps
// the node from being removed, and the atomic adds let many requests update one node together. A
// project without a node is not counted.
void sla_upd_entry_item(struct app* app, u64 project_id, u64 bytes, u32 kind, u64 elapsed_us) {
  struct sla_mgr* mgr = app->sla_mgr;
  const u32 k = kind ? 1 : 0;
  read_lock(&mgr->lock);
  struct sla_node* n = __sla_find(mgr, project_id);
  if (n) {
    __atomic_fetch_add(&n->bytes[k], bytes, __ATOMIC_RELAXED);
    __atomic_fetch_add(&n->ops[k], 1, __ATOMIC_RELAXED);
    struct sla_bucket* lat = &n->latency[sla_latency_bucket(elapsed_us)];
    __atomic_fetch_add(k ? &lat->val2 : &lat->val1, 1, __ATOMIC_RELAXED);
    struct io_pattern_bucket* sz = &n->size[sla_size_bucket(bytes)];
    __atomic_fetch_add(k ? &sz->val2 : &sz->val1, 1, __ATOMIC_RELAXED);
    sla_st(n->used, (u8)1);
  }
  read_unlock(&mgr->lock);
}

static void __sla_slow_log(struct file* file, u64 bytes, u32 kind, u64 elapsed_us) {
  const char* what = kind ? "write" : "read";
  struct dentry* dentry = file_dentry(file);
  if (!dentry) {
    qelt_warn("file path: invalid %s with io_size %zu time elapsed %llu second", what, (size_t)bytes,
              (unsigned long long)(elapsed_us / 1000000));
    return;
  }
  char small[512];
  char* p = dentry_path_raw(dentry, small, sizeof(small));
  char* big = nullptr;
  // Short paths fit the stack buffer, and memory is allocated only when that fails. If the
  // allocation fails too, p keeps the first error and the fixed text is logged instead.
  if (IS_ERR(p)) {
    big = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    p = big ? dentry_path_raw(dentry, big, 4096) : p;
  }
  qelt_warn("file path: %s %s with io_size %zu time elapsed %llu second",
            IS_ERR_OR_NULL(p) ? "filepath length is too long than PATH_MAX" : p, what, (size_t)bytes,
            (unsigned long long)(elapsed_us / 1000000));
  // Freed only after the log call, because p may point into this buffer. It is null when the stack
  // buffer was enough, which kfree accepts.
  kfree(big);
}

// Picks the project that a request is counted on. A request without a file goes to project 0, and
// so does a file whose project has no node: with nodes 0 and 7, a file of project 7 counts on 7
// and one of project 9 on 0.
void sla_mgr_io_account(struct app* app, struct file* file, u64 bytes, u32 kind, u64 elapsed_us) {
  struct sla_mgr* mgr = app->sla_mgr;
  if (bytes == 0 || !mgr || !sla_ld(mgr->running) || !READ_ONCE(app->local_sla)) return;
  if (!file) {
    sla_upd_entry_item(app, 0, bytes, kind, elapsed_us);
    return;
  }
  // Without quota directories files count nowhere.
  if (sla_ld(mgr->is_sla_empty_without_root)) return;
  u64 project = 0;
  const u64 pid = svc_inode_project_id(file_inode(file));
  if (READ_ONCE(app->projquota_enabled) && pid != 0) {
    // The lock covers only this lookup and is released before sla_upd_entry_item, which takes it
    // again and repeats the lookup.
    read_lock(&mgr->lock);
    if (!RB_EMPTY_ROOT(&mgr->tree) && __sla_find(mgr, pid)) project = pid;
    read_unlock(&mgr->lock);
  }
  sla_upd_entry_item(app, project, bytes, kind, elapsed_us);
  // Logs requests that took longer than 10 s; exactly 10000000 us is not logged.
  if (elapsed_us >= 10000001) __sla_slow_log(file, bytes, kind, elapsed_us);
}

void sla_mgr_account_read(struct app* app, struct file* file, u64 bytes, u64 elapsed_us) {
  sla_mgr_io_account(app, file, bytes, SLA_KIND_READ, elapsed_us);
}

void sla_mgr_account_write(struct app* app, struct file* file, u64 bytes, u64 elapsed_us) {
  sla_mgr_io_account(app, file, bytes, SLA_KIND_WRITE, elapsed_us);
}

void sla_mgr_count_local_append(struct app* app) {
  if (app->sla_mgr) __atomic_fetch_add(&app->sla_mgr->local_append_write_times, 1, __ATOMIC_RELAXED);
}

void sla_mgr_count_global_append(struct app* app) {
  if (app->sla_mgr) __atomic_fetch_add(&app->sla_mgr->global_append_write_times, 1, __ATOMIC_RELAXED);
}

// Nodes are keyed by project id, not by entry id. The first lookup spares the allocation for a
// known project; the insert checks again because the lock was released in between.
static void __sla_add_node(struct sla_mgr* mgr, const struct entry_id_u32* eid, u64 project_id, const char* path) {
  read_lock(&mgr->lock);
  const bool present = __sla_find(mgr, project_id) != nullptr;
  read_unlock(&mgr->lock);
  if (present) {
    qelt_debug("eid: %X%04X%08X found project_id: %llu", SLA_EID(eid), (unsigned long long)project_id);
    return;
  }
  struct sla_node* n = static_cast<struct sla_node*>(os_kzalloc(sizeof(*n)));
  n->client = mgr->app;
  // The path may stay null; __sla_path then shows the mapped path or an empty string.
  n->path = path ? str_cpy_dup(path) : nullptr;
  if (!n->path) qelt_notice_once("err pointer ");
  n->eid = *eid;
  n->key.project_id = project_id;
  write_lock(&mgr->lock);
  const bool dup = project_rb_insert(&mgr->tree, &n->key) != nullptr;
  write_unlock(&mgr->lock);
  if (dup) {
    qelt_warn("eid: %X%04X%08X has already in tree", SLA_EID(eid));
    kfree(n->path);
    kfree(n);
    return;
  }
  qelt_debug("eid: %X%04X%08X project_id: %llu add to sla tree", SLA_EID(eid), (unsigned long long)project_id);
}

void update_entry_sla_cfg(struct sla_mgr* mgr, const struct entry_extend_infos* item) {
  __sla_add_node(mgr, &item->idInfo, item->project_id, item->path);
}

static bool __sla_has_item(const struct entry_extend_infos* list, u32 n, const struct entry_extend_infos* item) {
  for (u32 i = 0; i < n; i++)
    if (entry_id_u32_eq(&list[i].idInfo, &item->idInfo) && list[i].project_id == item->project_id) return true;
  return false;
}

// Takes ownership of the new list in every case, even when it equals the old one: the old list is
// freed and replaced at the end.
static void __sla_take_list(struct sla_mgr* mgr, struct entry_extend_infos* infos, u32 n) {
  // Compared position by position, so a merely reordered list counts as changed. The steps below
  // then find nothing to remove or add.
  bool same = n == mgr->nr_infos;
  for (u32 i = 0; same && i < n; i++)
    same = entry_id_u32_eq(&infos[i].idInfo, &mgr->infos[i].idInfo) && infos[i].project_id == mgr->infos[i].project_id;
  if (same) {
    qelt_trace("no need to update sla count: %d", (int)n);
  } else {
    // Removal has to come before adding. If project 5 moves from entry A to entry B, its old node
    // is dropped first and a new one is made for B. In the other order B would be skipped because
    // project 5 is present, and the node would then be removed.
    for (u32 i = 0; i < mgr->nr_infos; i++) {
      const struct entry_extend_infos* old = &mgr->infos[i];
      if (__sla_has_item(infos, n, old)) continue;
      write_lock(&mgr->lock);
      struct sla_node* gone = __sla_find(mgr, old->project_id);
      // Unlinked under the write lock, so no reader still holds the node when it is freed below.
      if (gone) rb_erase(&gone->key.rb, &mgr->tree);
      write_unlock(&mgr->lock);
      if (!gone) continue;
      qelt_info_warn("eid: %X%04X%08X del from tree", SLA_EID(&gone->eid));
      __sla_node_free(gone);
    }
    for (u32 i = 0; i < n; i++) update_entry_sla_cfg(mgr, &infos[i]);
  }
  projquota_entry_extend_infos_free(mgr->infos, mgr->nr_infos);
  mgr->infos = infos;
  mgr->nr_infos = n;
}

// Integer rate per second: a growth of 5000 over 2000 ms gives 2500. d_ms must not be 0.
static u64 __sla_rate(u64 now, u64 prev, u64 d_ms) { return (now - prev) * 1000 / d_ms; }

// Requests keep counting during this pass, so the rates of one node do not all belong to exactly
// the same instant.
static void __sla_rates(struct sla_mgr* mgr, u64 d_ms) {
  read_lock(&mgr->lock);
  for (struct rb_node* rb = rb_first(&mgr->tree); rb; rb = rb_next(rb)) {
    struct sla_node* n = rb_entry(rb, struct sla_node, key.rb);
    for (u32 k = 0; k < 2; k++) {
      sla_st(n->rate_bytes[k], __sla_rate(sla_ld(n->bytes[k]), sla_ld(n->prev_bytes[k]), d_ms));
      sla_st(n->rate_ops[k], __sla_rate(sla_ld(n->ops[k]), sla_ld(n->prev_ops[k]), d_ms));
    }
    for (u32 i = 0; i < SLA_BUCKET_COUNT; i++) {
      sla_st(n->rate_latency[i].val1, __sla_rate(sla_ld(n->latency[i].val1), sla_ld(n->prev_latency[i].val1), d_ms));
      sla_st(n->rate_latency[i].val2, __sla_rate(sla_ld(n->latency[i].val2), sla_ld(n->prev_latency[i].val2), d_ms));
    }
    for (u32 i = 0; i < SLA_IO_PATTERN_BUCKET_COUNT; i++) {
      sla_st(n->rate_size[i].val1, __sla_rate(sla_ld(n->size[i].val1), sla_ld(n->prev_size[i].val1), d_ms));
      sla_st(n->rate_size[i].val2, __sla_rate(sla_ld(n->size[i].val2), sla_ld(n->prev_size[i].val2), d_ms));
    }
  }
  read_unlock(&mgr->lock);
}

// Stores the counters as the base for the next cycle's rates. Nodes added in the current cycle get
// their base here too, so this runs after the list has been taken.
static void __sla_snapshot(struct sla_mgr* mgr) {
  read_lock(&mgr->lock);
  for (struct rb_node* rb = rb_first(&mgr->tree); rb; rb = rb_next(rb)) {
    struct sla_node* n = rb_entry(rb, struct sla_node, key.rb);
    for (u32 k = 0; k < 2; k++) {
      sla_st(n->prev_bytes[k], sla_ld(n->bytes[k]));
      sla_st(n->prev_ops[k], sla_ld(n->ops[k]));
    }
    for (u32 i = 0; i < SLA_BUCKET_COUNT; i++) {
      sla_st(n->prev_latency[i].val1, sla_ld(n->latency[i].val1));
      sla_st(n->prev_latency[i].val2, sla_ld(n->latency[i].val2));
    }
    for (u32 i = 0; i < SLA_IO_PATTERN_BUCKET_COUNT; i++) {
      sla_st(n->prev_size[i].val1, sla_ld(n->size[i].val1));
      sla_st(n->prev_size[i].val2, sla_ld(n->size[i].val2));
    }
  }
  read_unlock(&mgr->lock);
}

// One round of the thread; returns the delay before the next one in milliseconds. The first round
// has no snapshot to compare with and computes no rates.
u32 sla_mgr_cycle(struct sla_mgr* mgr) {
  struct app* app = mgr->app;
  const u64 now_ms = jiffies_to_msecs(jiffies);
  if (mgr->sampling) {
    // Two readings in the same millisecond would make __sla_rate divide by 0, so the gap is taken
    // as 1 ms.
    const u64 d = now_ms == mgr->t0_ms ? 1 : now_ms - mgr->t0_ms;
    __sla_rates(mgr, d);
  }
  // Taken modulo 256 as the setting is; 0 is taken as 1 s so that the rates never freeze.
  mgr->interval = READ_ONCE(app->projquota_sync_sec) % 256;
  if (mgr->interval == 0) mgr->interval = 1;
  bool listed = false;
  if (READ_ONCE(app->projquota_enabled) && app->projquota_mgr) {
    qelt_trace("async sync sla running, is_sla_empty_without_root: %d", (int)sla_ld(mgr->is_sla_empty_without_root));
    u32 n = 0;
    struct entry_extend_infos* infos = nullptr;
    get_projquota_entry_extend_infos(app->projquota_mgr, &n, &infos);
    // Without a list the nodes stay as they are, but listed remains false and requests on files
    // stop being counted. An empty list that is not null is taken and removes the nodes of the old
    // one.
    if (infos) {
      __sla_take_list(mgr, infos, n);
      listed = n > 0;
    }
  }
  if (!mgr->root_added) {
    // Project 0 is the node for requests that belong to no known project, so it is added even when
    // there is no quota list.
    struct entry_id_u32 root;
    root_dir_fill_fake_entryid(&root);
    __sla_add_node(mgr, &root, 0, "/");
    mgr->root_added = true;
  }
  // Set only after the nodes are in the tree, so that requests on files find them once counting
  // opens.
  sla_st(mgr->is_sla_empty_without_root, listed ? 0u : 1u);
  __sla_snapshot(mgr);
  mgr->t0_ms = jiffies_to_msecs(jiffies);
  mgr->sampling = true;
  // A setting of 5 gives 5000 ms, and 257 wraps to 1 and gives 1000 ms.
  return mgr->interval * 1000;
}

// The visitor runs under the read lock, so it must not sleep or change the tree.
void sla_mgr_for_each_node(struct sla_mgr* mgr, sla_node_visit_fn fn, void* arg) {
  read_lock(&mgr->lock);
  for (struct rb_node* rb = rb_first(&mgr->tree); rb; rb = rb_next(rb)) fn(rb_entry(rb, struct sla_node, key.rb), arg);
  read_unlock(&mgr->lock);
}

struct sla_rows_ctx {
  struct sla_mgr* mgr;
  struct eid_path_map* paths;
  bool local_sla;
};

// The length is fixed here, so the buffer must hold at least 11 bytes, and 33 for __sla_count.
static void __sla_size(u64 v, char* buf) { string_get_size(v, 1, STRING_UNITS_10, buf, 11); }
static void __sla_count(u64 v, char* buf) { int64_to_human_str(v, buf, 33); }

// The mapped path is preferred to the one stored when the node was made. The result points into
// the map copy or the node, so it may be used only while the copy exists and the lock is held.
static const char* __sla_path(const struct sla_rows_ctx* ctx, const struct sla_node* n) {
  const struct eid_path_item* mapped = ctx->paths ? search_item_for_eid_path_map(ctx->paths, &n->eid) : nullptr;
  return mapped ? mapped->path : (n->path ? n->path : "");
}

static void __sla_render_summary(void* arg, struct svc_rows* rows) {
  struct sla_rows_ctx* ctx = static_cast<struct sla_rows_ctx*>(arg);
  read_lock(&ctx->mgr->lock);
  for (struct rb_node* rb = rb_first(&ctx->mgr->tree); rb; rb = rb_next(rb)) {
    const struct sla_node* n = rb_entry(rb, struct sla_node, key.rb);
    // With local accounting on, nodes that have not yet counted a request are left out.
    if (ctx->local_sla && !sla_ld(n->used)) continue;
    char text[ENTRY_ID_STR_LEN], rb0[11], rb1[11], ops0[33], ops1[33], b0[11], b1[11];
    entry_id_u32_to_str(&n->eid, text);
    __sla_size(sla_ld(n->rate_bytes[0]), rb0);
    __sla_size(sla_ld(n->rate_bytes[1]), rb1);
    __sla_count(sla_ld(n->ops[0]), ops0);
    __sla_count(sla_ld(n->ops[1]), ops1);
    __sla_size(sla_ld(n->bytes[0]), b0);
    __sla_size(sla_ld(n->bytes[1]), b1);
    svc_rows_printf(rows, "%26s  %12ld %12ld  %12s %12s  %12s %12s  %12s %12s %22s%s\n", text,
                    (long)sla_ld(n->rate_ops[0]), (long)sla_ld(n->rate_ops[1]), rb0, rb1, ops0, ops1, b0, b1, "",
                    __sla_path(ctx, n));
  }
  read_unlock(&ctx->mgr->lock);
}

// Builds one cell as read rate/write rate -> reads/writes, padded on the left to 26 columns so
// that it lines up with its bucket's heading.
static void __sla_cell(struct svc_rows* rows, u64 rate_r, u64 rate_w, u64 r, u64 w) {
  char a[33], b[33], c[33], d[33], cell[160];
  __sla_count(rate_r, a);
  __sla_count(rate_w, b);
  __sla_count(r, c);
  __sla_count(w, d);
  snprintf(cell, sizeof(cell), "%s/%s -> %s/%s", a, b, c, d);
  svc_rows_printf(rows, "%26s ", cell);
}

// Each node takes two lines, like the heading: its id and the latency cells, then the size cells
// and the path.
static void __sla_render_full(void* arg, struct svc_rows* rows) {
  struct sla_rows_ctx* ctx = static_cast<struct sla_rows_ctx*>(arg);
  svc_rows_printf(rows, "%26s ", "UUID");
  for (u32 i = 0; i < SLA_BUCKET_COUNT; i++) svc_rows_printf(rows, "%26s ", __QELT_SLA_ENTRY_ARRAY[i].name);
  svc_rows_printf(rows, "\n%26s ", "");
  for (u32 i = 0; i < SLA_IO_PATTERN_BUCKET_COUNT; i++)
    svc_rows_printf(rows, "%26s ", __QELT_IO_PATTERN_ENTRY_ARRAY[i].name);
  svc_rows_printf(rows, "%22s%s\n", "", "Path");
  read_lock(&ctx->mgr->lock);
  for (struct rb_node* rb = rb_first(&ctx->mgr->tree); rb; rb = rb_next(rb)) {
    const struct sla_node* n = rb_entry(rb, struct sla_node, key.rb);
    if (ctx->local_sla && !sla_ld(n->used)) continue;
    char text[ENTRY_ID_STR_LEN];
    entry_id_u32_to_str(&n->eid, text);
    svc_rows_printf(rows, "%26s ", text);
    for (u32 i = 0; i < SLA_BUCKET_COUNT; i++)
      __sla_cell(rows, sla_ld(n->rate_latency[i].val1), sla_ld(n->rate_latency[i].val2), sla_ld(n->latency[i].val1),
                 sla_ld(n->latency[i].val2));
    // An empty first column stands in for the id, keeping the size cells under their headings.
    svc_rows_printf(rows, "\n%26s ", "");
    for (u32 i = 0; i < SLA_IO_PATTERN_BUCKET_COUNT; i++)
      __sla_cell(rows, sla_ld(n->rate_size[i].val1), sla_ld(n->rate_size[i].val2), sla_ld(n->size[i].val1),
                 sla_ld(n->size[i].val2));
    svc_rows_printf(rows, "%22s%s\n", "", __sla_path(ctx, n));
  }
  read_unlock(&ctx->mgr->lock);
}

static char* __sla_fill(struct app* app, svc_rows_fn render) {
  if (!app->sla_mgr) return nullptr;
  struct eid_path_map paths;
  // Starts empty, so that without a quota manager the lookups find nothing and there is nothing to
  // free.
  paths.tree = RB_ROOT;
  if (app->projquota_mgr) eid_path_map_cpy(&app->projquota_mgr->paths, &paths);
  // The local_sla setting is read once, so all rows of one table are filtered alike even if it
  // changes meanwhile.
  struct sla_rows_ctx ctx = {app->sla_mgr, &paths, READ_ONCE(app->local_sla)};
  char* text = svc_rows_render(render, &ctx);
  eid_path_map_cpy_destroy(&paths);
  return text;
}

char* fill_sla_info_datas(struct app* app) { return __sla_fill(app, __sla_render_summary); }

char* fill_sla_full_info_datas(struct app* app) { return __sla_fill(app, __sla_render_full); }

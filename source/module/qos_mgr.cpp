// The QoS manager: its thread's round (report, fetch, path tree, node updates, nearest parent),
// node creation and deletion, rename and rmdir support, and the /proc rows.
#include "source/module/qos_mgr.h"

#include "kernel/errno.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/str_lib.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/module/projquota_exchange.h"
#include "source/module/qos_exchange.h"
#include "source/module/qos_node.h"
#include "source/module/svc_lib.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Keeps a tree of reference-counted QoS nodes in step with the management server. Each round of
// the thread first reports local usage and applies the granted client shares to existing nodes,
// then fetches the full list, refreshes the path tree, and deletes, updates or creates nodes where
// the list changed. mgr->lock guards the node tree and the nearest-parent fields, while a node's
// timer_lock guards its move to deleting. The tree holds one reference per node and each lookup
// adds another, so a node outlives its removal until the last holder releases it.
#define QOS_EID(n) (n)->key.eid.first, (n)->key.eid.middle, (n)->key.eid.last

// The thread's report buffer, allocated once.
struct qos_report {
  // Null when the allocation failed or the configured buffer size is not positive.
  struct qos_usage_record* items;
  // Taken from conn_msg_buf_size; it sizes the allocation and also limits how many records one
  // report may carry.
  u64 bytes;
  // Set once and kept, so later rounds skip reporting instead of trying the allocation again.
  bool failed;
};

static u32 __qos_mgr_round(void* arg);

// The thread body. When the loop ends, qos_enabled is cleared before the nodes are torn down, so
// code that checks the flag stops using QoS first.
static void __qos_mgr_run(struct os_thread* thread) {
  struct qos_mgr* mgr = container_of(thread, struct qos_mgr, thread);
  qelt_info("qos_mgr start");
  svc_thread_loop(thread, QOS_MGR_PERIOD_MS, __qos_mgr_round, mgr);
  WRITE_ONCE(mgr->app->qos_enabled, false);
  qos_st(mgr->running, 0);
  qos_node_destroy_all(mgr);
  qelt_info("qos_mgr exit");
}

// Sets up the state with an empty tree but does not start the thread. running and tree_empty start
// at 1; running drops to 0 when the thread leaves its loop.
struct qos_mgr* qos_mgr_construct(struct app* app) {
  struct qos_mgr* mgr = static_cast<struct qos_mgr*>(os_kzalloc(sizeof(*mgr)));
  mgr->nearest_parent_path = static_cast<char*>(os_kzalloc(QOS_MGR_PATH_LEN));
  os_thread_init(&mgr->thread, "qelt_qos_mgr", __qos_mgr_run);
  mgr->app = app;
  mgr->mgr_nodes = app->conn.mgr_nodes;
  rwlock_init(&mgr->lock);
  mgr->tree = RB_ROOT;
  mgr->running = 1;
  mgr->tree_empty = 1;
  eid_path_tree_init(&mgr->paths, "qos");
  return mgr;
}

static void __qos_report_free(struct qos_mgr* mgr);
static void __qos_nodes_release_all(struct qos_mgr* mgr);

// Accepts null. It does not stop the thread, which must have ended before, because the thread
// structure is embedded in the memory freed here. If the thread's exit has already run
// qos_node_destroy_all, the tree is empty and datas is null, and those steps find nothing to do.
void qos_mgr_destruct(struct qos_mgr* mgr) {
  if (!mgr) return;
  __qos_nodes_release_all(mgr);
  qos_data_array_free(mgr->datas, mgr->nr_datas);
  mgr->datas = nullptr;
  mgr->nr_datas = 0;
  eid_path_tree_clear(&mgr->paths);
  __qos_report_free(mgr);
  kfree(mgr->nearest_parent_path);
  kfree(mgr);
}

// Nothing waits on the counter: the manager's round stays one second.
void qos_mgr_wakeup(struct qos_mgr* mgr) { __atomic_fetch_add(&mgr->wakeups, 1, __ATOMIC_RELAXED); }

u64 qos_mgr_usage_fit(u64 n, u64 buf_size) {
  u64 fit = 0;
  while (fit < n) {
    // The comparison is >=, so the records must stay strictly below the buffer size. With 72-byte
    // records and a buffer of 216, two fit (144), as the third would reach 216 exactly; a buffer
    // of 217 takes three.
    if (QOS_USAGE_REPORT_REC_LEN * (fit + 1) >= buf_size) {
      qelt_info("num_qos: %llu buff is small and size: %llu", fit, buf_size);
      break;
    }
    fit++;
  }
  return fit;
}

struct qos_node* qos_mgr_get_node(struct qos_mgr* mgr, const struct entry_id_u32* eid) {
  read_lock_bh(&mgr->lock);
  struct eid_rb* found = eid_rb_find(&mgr->tree, eid);
  struct qos_node* node = found ? container_of(found, struct qos_node, key) : nullptr;
  // The reference is taken while the read lock still keeps the node in the tree; after the unlock
  // a deletion could otherwise free it. The caller must give it back with qos_node_release.
  if (node) refcount_inc(&node->refcount);
  read_unlock_bh(&mgr->lock);
  return node;
}

static void __qos_cfg_of(const struct qos_data* rec, struct qos_cfg* cfg) {
  qos_cfg_upd_by_value(cfg, rec->read_bps, rec->write_bps, rec->total_bps, rec->read_iops, rec->write_iops,
                       rec->total_iops, rec->qps);
  // The path is borrowed from the record, not copied, so cfg must not outlive rec.
  cfg->path = rec->path;
}

// Updates the node of eid, or creates it when global is set. An update runs under the read lock,
// which keeps the node in the tree without an extra reference.
static void qos_node_add_and_upd(struct qos_mgr* mgr, const struct entry_id_u32* eid, const struct qos_cfg* cfg,
                                 bool global) {
  read_lock_bh(&mgr->lock);
  struct eid_rb* found = eid_rb_find(&mgr->tree, eid);
  if (found) {
    struct qos_node* node = container_of(found, struct qos_node, key);
    qelt_trace("eid: %X%04X%08X has already in tree, will update it", QOS_EID(node));
    if (!node->path) qelt_notice_once("err pointer ");
    if (global)
      qos_node_upd_by_qos_global_cfg(node, QOS_SET_ALL, cfg);
    else
      qos_node_upd_by_qos_client_cfg(node, cfg);
    read_unlock_bh(&mgr->lock);
    return;
  }
  read_unlock_bh(&mgr->lock);
  // A granted share for an unknown eid is dropped: only the fetched list, which carries the path
  // and the configured limits, may create nodes.
  if (!global) return;

  // The node is built completely before the write lock is taken, so lookups can never find a
  // half-initialised one.
  struct qos_node* node = static_cast<struct qos_node*>(os_kzalloc(sizeof(*node)));
  node->path = cfg->path ? str_cpy_dup(cfg->path) : nullptr;
  if (!node->path) qelt_notice_once("err pointer ");
  // This first reference becomes the tree's once the insert succeeds.
  refcount_set(&node->refcount, 1);
  node->key.eid = *eid;
  node->client = mgr->app;
  spin_lock_init(&node->timer_lock);
  for (u32 q = 0; q < QOS_TYPE_MAX; q++) init_waitqueue_head(&node->ctl.sharded_wait_queue[q]);
  timer_setup(&node->ctl.timer, qos_node_timer_cb, 0);
  qos_node_upd_by_qos_global_cfg(node, QOS_SET_ALL, cfg);
  write_lock_bh(&mgr->lock);
  // The lock was dropped between lookup and insert, so the eid may have been added meanwhile. The
  // tree's node then wins, and the new one goes with its only reference.
  if (eid_rb_insert(&mgr->tree, &node->key)) {
    write_unlock_bh(&mgr->lock);
    qelt_warn("eid: %X%04X%08X has already in tree", QOS_EID(node));
    qos_node_release(node);
    return;
  }
  node->in_tree = 1;
  qos_st(node->state, QOS_NODE_LIVE);
  write_unlock_bh(&mgr->lock);
  qelt_debug("eid: %X%04X%08X add to tree", QOS_EID(node));
  qelt_info_warn("eid: %X%04X%08X qos init succ", QOS_EID(node));
}

void upd_entry_qos(struct qos_mgr* mgr, const struct qos_data* rec, bool global) {
  struct qos_cfg cfg;
  __qos_cfg_of(rec, &cfg);
  qos_node_add_and_upd(mgr, &rec->eid, &cfg, global);
}

// Marks the node deleting under its timer lock, so that no request or tick can arm the timer
// again once it is stopped, and releases every waiter with unlimited shares.
static void __qos_node_mark_deleting(struct qos_node* node) {
  // Taking the lock orders the state change against code that arms the timer under it: such code
  // either finishes before the change or sees the deleting state. The caller can then stop the
  // timer for good.
  spin_lock_bh(&node->timer_lock);
  qos_st(node->state, QOS_NODE_DELETING);
  smp_mb();
  spin_unlock_bh(&node->timer_lock);
  struct qos_cfg max;
  qos_cfg_set_all_max(&max);
  qos_node_upd_by_qos_client_cfg(node, &max);
}

static void __qos_node_wake_all(struct qos_node* node) {
  for (u32 q = 0; q < QOS_TYPE_MAX; q++) wake_up_interruptible_all(&node->ctl.sharded_wait_queue[q]);
}

static bool __qos_node_has_waiters(struct qos_node* node) {
  for (u32 q = 0; q < QOS_TYPE_MAX; q++)
    if (waitqueue_active(&node->ctl.sharded_wait_queue[q])) return true;
  return false;
}

// Takes one node out of service by its textual eid; null, unparsable or unknown ids are ignored.
// The order matters: mark deleting, stop the timer, wake the waiters, wait until the queues are
// empty, and only then unlink.
void qos_node_del(struct qos_mgr* mgr, const char* eid_text) {
  struct entry_id_u32 eid;
  if (!eid_text || convert_entry_id_to_u32(eid_text, &eid) != 0) return;
  struct qos_node* node = qos_mgr_get_node(mgr, &eid);
  if (!node) return;
  // Another deletion is already under way, so only the lookup's reference is dropped here.
  if (qos_ld(node->state) == QOS_NODE_DELETING) {
    WARN_ON(1);
    qelt_trace("deleting %s", eid_text);
    qos_node_release(node);
    return;
  }
  qelt_info_warn("eid: %X%04X%08X set qos value to max", QOS_EID(node));
  __qos_node_mark_deleting(node);
  // Must follow the marking, since a timer stopped earlier could be armed again. It waits for a
  // callback that is still running.
  del_timer_sync(&node->ctl.timer);
  qelt_trace("wake_up_interruptible_all %s", eid_text);
  __qos_node_wake_all(node);
  while (__qos_node_has_waiters(node)) yield();
  WARN_ON(!node->in_tree);
  // Gives back the lookup's reference; the tree's own still stands, so the node is looked up again
  // below under the write lock.
  qos_node_release(node);
  bool removed = false;
  write_lock_bh(&mgr->lock);
  struct eid_rb* found = eid_rb_find(&mgr->tree, &eid);
  if (found && container_of(found, struct qos_node, key)->in_tree) {
    node = container_of(found, struct qos_node, key);
    // Whoever clears in_tree under the write lock also drops the tree's reference, which keeps it
    // from being dropped twice.
    node->in_tree = 0;
    rb_erase(&node->key.rb, &mgr->tree);
    removed = true;
  }
  write_unlock_bh(&mgr->lock);
  if (!removed) return;
  qelt_info_warn("eid: %X%04X%08X del from tree", QOS_EID(node));
  // The tree's reference, released outside the lock.
  qos_node_release(node);
}

void qos_destroy_local_qos_path(struct qos_mgr* mgr) { eid_path_tree_clear(&mgr->paths); }

// Removes every node from the tree and drops the tree's references; a node a request still
// holds goes with that request's last reference.
static void __qos_nodes_release_all(struct qos_mgr* mgr) {
  struct rb_root gone;
  write_lock_bh(&mgr->lock);
  // Moves the whole tree to a local root, so new lookups find nothing and the loop below can work
  // without mgr->lock, even while del_timer_sync waits.
  gone = mgr->tree;
  mgr->tree = RB_ROOT;
  qos_st(mgr->tree_empty, 1);
  write_unlock_bh(&mgr->lock);
  struct rb_node* rb;
  // Each pass starts again from the first node, because the previous one was erased and may be
  // freed.
  while ((rb = rb_first(&gone))) {
    struct qos_node* node = rb_entry(rb, struct qos_node, key.rb);
    rb_erase(rb, &gone);
    qelt_info_warn("eid: %X%04X%08X del from tree", QOS_EID(node));
    WARN_ON(!node->in_tree);
    node->in_tree = 0;
    spin_lock_bh(&node->timer_lock);
    qos_st(node->state, QOS_NODE_DELETING);
    spin_unlock_bh(&node->timer_lock);
    del_timer_sync(&node->ctl.timer);
    qos_node_release(node);
  }
}

// Works in two passes. The first marks and wakes all nodes under the lock but leaves them in the
// tree; after a pause, the second unlinks them, stops their timers and drops the references.
void qos_node_destroy_all(struct qos_mgr* mgr) {
  qelt_info("set all qos node value to max");
  u32 nodes = 0;
  write_lock_bh(&mgr->lock);
  for (struct rb_node* rb = rb_first(&mgr->tree); rb; rb = rb_next(rb)) {
    struct qos_node* node = rb_entry(rb, struct qos_node, key.rb);
    __qos_node_mark_deleting(node);
    __qos_node_wake_all(node);
    nodes++;
  }
  write_unlock_bh(&mgr->lock);
  qos_destroy_local_qos_path(mgr);
  // Time for the released requests to leave; with no node there is none to wait for.
  if (nodes) msleep(1000);
  __qos_nodes_release_all(mgr);
  qos_data_array_free(mgr->datas, mgr->nr_datas);
  mgr->datas = nullptr;
  mgr->nr_datas = 0;
  qelt_info("destroy finished");
}

static void __qos_report_free(struct qos_mgr* mgr) {
  struct qos_report* r = static_cast<struct qos_report*>(mgr->report);
  if (!r) return;
  vfree(r->items);
  kfree(r);
  mgr->report = nullptr;
}

// Allocates the buffer on first use and returns null if there is none to use. The descriptor is
// stored even after a failure, so that the failed flag is remembered.
static struct qos_report* __qos_report_get(struct qos_mgr* mgr) {
  if (!mgr->report) {
    struct qos_report* r = static_cast<struct qos_report*>(os_kzalloc(sizeof(*r)));
    const s32 size = mgr->app->conn.cfg ? mgr->app->conn.cfg->conn_msg_buf_size : 0;
    r->bytes = size > 0 ? (u64)size : 0;
    r->items = r->bytes ? static_cast<struct qos_usage_record*>(vmalloc(r->bytes)) : nullptr;
    if (!r->items) {
      WARN_ONCE(1, "notice here:failed to alloc mem");
      r->failed = true;
    }
    mgr->report = r;
  }
  struct qos_report* r = static_cast<struct qos_report*>(mgr->report);
  return r->failed ? nullptr : r;
}

// Slots 0, 1 and 2 are read, write and total, for both bandwidth and iops.
static bool __qos_node_has_used(const struct qos_ctl* c) {
  for (u32 t = 0; t < 3; t++)
    if (qos_ld(c->bps_used[t]) || qos_ld(c->iops_used[t])) return true;
  return qos_ld(c->qps_used) != 0;
}

// Collects usage under the read lock, but sends it after the unlock, since the exchange waits for
// a reply and must not run with bottom halves disabled.
static void __qos_mgr_report(struct qos_mgr* mgr) {
  struct qos_report* r = __qos_report_get(mgr);
  if (!r) return;
  u32 n = 0;
  read_lock_bh(&mgr->lock);
  for (struct rb_node* rb = rb_first(&mgr->tree); rb; rb = rb_next(rb)) {
    struct qos_node* node = rb_entry(rb, struct qos_node, key.rb);
    const struct qos_ctl* c = &node->ctl;
    // Idle nodes are left out; when none remains, n is 0 and no message is sent at all.
    if (!qos_ld(node->active) || !__qos_node_has_used(c)) continue;
    // The same limit as qos_mgr_usage_fit. Nodes past it are missing from this round's report, and
    // the walk starts from the first node again next time.
    if (QOS_USAGE_REPORT_REC_LEN * ((u64)n + 1) >= r->bytes) {
      qelt_info("num_qos: %llu buff is small and size: %llu", (unsigned long long)n, (unsigned long long)r->bytes);
      break;
    }
    struct qos_usage_record* it = &r->items[n++];
    it->eid = node->key.eid;
    it->read_bps = qos_ld(c->bps_used[0]);
    it->write_bps = qos_ld(c->bps_used[1]);
    it->read_iops = qos_ld(c->iops_used[0]);
    it->write_iops = qos_ld(c->iops_used[1]);
    it->total_bps = qos_ld(c->bps_used[2]);
    it->total_iops = qos_ld(c->iops_used[2]);
    it->qps = qos_ld(c->qps_used);
    qelt_debug(
        "eid: %X%04X%08X used bps %lld/%lld/%lld(R/W/T) iops %lld/%lld/%lld(R/W/T) qps %lld, client bps "
        "%lld/%lld/%lld(R/W/T) iops %lld/%lld/%lld(R/W/T) qps %lld, cluster bps %lld/%lld/%lld(R/W/T) iops "
        "%lld/%lld/%lld(R/W/T) qps %lld",
        QOS_EID(node), (long long)it->read_bps, (long long)it->write_bps, (long long)it->total_bps,
        (long long)it->read_iops, (long long)it->write_iops, (long long)it->total_iops, (long long)it->qps,
        (long long)qos_shown(qos_ld(c->bps_client[0])), (long long)qos_shown(qos_ld(c->bps_client[1])),
        (long long)qos_shown(qos_ld(c->bps_client[2])), (long long)qos_shown(qos_ld(c->iops_client[0])),
        (long long)qos_shown(qos_ld(c->iops_client[1])), (long long)qos_shown(qos_ld(c->iops_client[2])),
        (long long)qos_shown(qos_ld(c->qps_client)), (long long)qos_shown(qos_ld(c->bps_conf[0])),
        (long long)qos_shown(qos_ld(c->bps_conf[1])), (long long)qos_shown(qos_ld(c->bps_conf[2])),
        (long long)qos_shown(qos_ld(c->iops_conf[0])), (long long)qos_shown(qos_ld(c->iops_conf[1])),
        (long long)qos_shown(qos_ld(c->iops_conf[2])), (long long)qos_shown(qos_ld(c->qps_conf)));
  }
  read_unlock_bh(&mgr->lock);
  if (n == 0) return;
  struct node* master = quota_ref_mgr_master(mgr->app);
  if (!master) return;
  u32 count = 0;
  struct qos_data* granted = nullptr;
  const bool failed = qos_msg_exchange_and_get_client_cfg(mgr->app, master, n, r->items, &count, &granted);
  // The granted array does not depend on the master, so its reference can go before the result is
  // looked at.
  node_put(master);
  if (failed) {
    qelt_warn("failed to get qos data");
    return;
  }
  // Passing false changes only the client shares of nodes that already exist.
  for (u32 i = 0; i < count; i++) upd_entry_qos(mgr, &granted[i], false);
  qos_data_array_free(granted, count);
}

static void __qos_path_rec(const void* recs, u32 i, struct eid_path_rec* out) {
  const struct qos_data* d = &static_cast<const struct qos_data*>(recs)[i];
  out->eid = d->eid;
  out->path = d->path;
  out->project_id = 0;
}

// Compares the eid and the seven limits; the path takes no part.
static bool __qos_data_eq(const struct qos_data* a, const struct qos_data* b) {
  return entry_id_u32_eq(&a->eid, &b->eid) && a->read_bps == b->read_bps && a->write_bps == b->write_bps &&
         a->total_bps == b->total_bps && a->read_iops == b->read_iops && a->write_iops == b->write_iops &&
         a->total_iops == b->total_iops && a->qps == b->qps;
}

// Looks for the QoS directory above the mount source and publishes it. A mount of "/" or an empty
// list gives none.
static void __qos_set_nearest_parent(struct qos_mgr* mgr, u32 n) {
  const char* src = mgr->app->conn.cfg ? mgr->app->conn.cfg->mnt_src_path : nullptr;
  char* mnt = str_lib_dir_path_dup(src ? src : "/", false);
  bool valid = false;
  struct entry_id_u32 eid = {};
  // Too large for a kernel stack, so the work buffer comes from the heap.
  char* path = static_cast<char*>(os_kzalloc(QOS_MGR_PATH_LEN));
  if (mnt && strcmp(mnt, "/") != 0 && n > 0 &&
      eid_path_tree_longest_shorter(&mgr->paths, mnt, false, &eid, nullptr, path, QOS_MGR_PATH_LEN)) {
    // Only the longest shorter path is tried; when it is no prefix there is no nearest parent.
    valid = strncmp(mnt, path, strlen(path)) == 0;
    if (!valid) qelt_info("mnt_src_path: %s, qos_path: %s", mnt, path);
  }
  // The flag, eid and path change under one write lock, so a reader holding the lock sees a
  // matching set. Without a match only the flag is cleared; the old eid and path remain and mean
  // nothing.
  write_lock_bh(&mgr->lock);
  mgr->nearest_parent_valid = valid;
  if (valid) {
    mgr->nearest_parent_eid = eid;
    strscpy(mgr->nearest_parent_path, path, QOS_MGR_PATH_LEN);
  }
  write_unlock_bh(&mgr->lock);
  if (valid) qelt_debug("found nearest_qos_parent_path: %s", path);
  kfree(path);
  kfree(mnt);
}

static void __qos_mgr_update_tree_empty(struct qos_mgr* mgr) {
  read_lock_bh(&mgr->lock);
  qos_st(mgr->tree_empty, RB_EMPTY_ROOT(&mgr->tree) ? 1u : 0u);
  read_unlock_bh(&mgr->lock);
}

// Any early return before the new list arrives leaves the nodes, path tree and last records as
// they were, so a lost master or failed fetch does not lift existing limits.
void qos_mgr_cycle(struct qos_mgr* mgr) {
  if (!READ_ONCE(mgr->app->qos_enabled)) return;
  __qos_mgr_report(mgr);

  struct node* master = quota_ref_mgr_master(mgr->app);
  if (!master) return;
  u32 n = 0;
  struct qos_data* datas = nullptr;
  const bool failed = qos_msg_get_qos_datas(mgr->app, master, &n, &datas);
  node_put(master);
  if (failed) {
    qelt_err("failed to get qos data");
    return;
  }
  // Done even if the records turn out unchanged, because the comparison below decides only about
  // the nodes.
  if (n > 0) {
    qelt_debug("refresh");
    eid_path_tree_refresh(&mgr->paths, datas, n, __qos_path_rec);
  } else {
    qos_destroy_local_qos_path(mgr);
  }

  // Records are compared by position, so the same entries in another order count as a change. That
  // costs a repeated update but deletes nothing, since the deletion below matches by eid.
  bool same = n == mgr->nr_datas;
  for (u32 i = 0; same && i < n; i++) same = __qos_data_eq(&datas[i], &mgr->datas[i]);
  struct qos_data* old = mgr->datas;
  const u32 old_n = mgr->nr_datas;
  mgr->datas = datas;
  mgr->nr_datas = n;
  if (same) {
    qelt_trace("no need to update qos");
    // The new array is already in mgr->datas, so the old one is freed even when both are equal.
    qos_data_array_free(old, old_n);
    return;
  }
  // Deletes the nodes whose eid has left the list. With old records A and B and new records B and
  // C, A is deleted here, and the loop further down updates B and creates C.
  for (u32 i = 0; i < old_n; i++) {
    bool kept = false;
    for (u32 k = 0; k < n && !kept; k++) kept = entry_id_u32_eq(&old[i].eid, &datas[k].eid);
    if (kept) continue;
    char text[ENTRY_ID_STR_LEN];
    entry_id_u32_to_str(&old[i].eid, text);
    qos_node_del(mgr, text);
  }
  // Not before the loop above, which reads the old eids.
  qos_data_array_free(old, old_n);
  for (u32 i = 0; i < n; i++) upd_entry_qos(mgr, &datas[i], true);
  __qos_set_nearest_parent(mgr, n);
  // Must come after the deletions and additions, so that the flag reflects the finished tree.
  __qos_mgr_update_tree_empty(mgr);
}

static u32 __qos_mgr_round(void* arg) {
  qos_mgr_cycle(static_cast<struct qos_mgr*>(arg));
  return QOS_MGR_PERIOD_MS;
}

bool is_sub_dir_with_qos(struct app* app, const char* path, char** longest, char** deepest) {
  if (!path || !app->qos_mgr) return false;
  return eid_path_tree_sub_dirs(&app->qos_mgr->paths, path, longest, deepest);
}

struct qos_rows_ctx {
  struct qos_mgr* mgr;
  struct eid_path_map* paths;
};

// A block size of 1 makes v a plain byte count; 11 bytes leave ten characters and the terminator,
// matching the b buffers in __qos_render.
static void __qos_size_text(s64 v, char* buf) { string_get_size((u64)qos_shown(v), 1, STRING_UNITS_10, buf, 11); }

// Prints two rows per node: first the client's shares with an empty id column, then the configured
// limits with the eid, the active flag and the path.
static void __qos_render(void* arg, struct svc_rows* rows) {
  struct qos_rows_ctx* ctx = static_cast<struct qos_rows_ctx*>(arg);
  read_lock_bh(&ctx->mgr->lock);
  for (struct rb_node* rb = rb_first(&ctx->mgr->tree); rb; rb = rb_next(rb)) {
    struct qos_node* node = rb_entry(rb, struct qos_node, key.rb);
    const struct qos_ctl* c = &node->ctl;
    char b[3][11];
    for (u32 t = 0; t < 3; t++) __qos_size_text(qos_ld(c->bps_client[t]), b[t]);
    svc_rows_printf(rows, "%32s  %12llu  %12llu  %12llu  %12s  %12s  %12s  %12llu\n", "",
                    (unsigned long long)qos_shown(qos_ld(c->iops_client[0])),
                    (unsigned long long)qos_shown(qos_ld(c->iops_client[1])),
                    (unsigned long long)qos_shown(qos_ld(c->iops_client[2])), b[0], b[1], b[2],
                    (unsigned long long)qos_shown(qos_ld(c->qps_client)));
    // Reuses the buffers, which is fine only because the first row has already been printed.
    for (u32 t = 0; t < 3; t++) __qos_size_text(qos_ld(c->bps_conf[t]), b[t]);
    char text[ENTRY_ID_STR_LEN];
    entry_id_u32_to_str(&node->key.eid, text);
    // The path map takes precedence over the path stored when the node was created; with neither,
    // the column stays empty.
    const struct eid_path_item* mapped = search_item_for_eid_path_map(ctx->paths, &node->key.eid);
    const char* path = mapped ? mapped->path : (node->path ? node->path : "");
    svc_rows_printf(rows, "%32s  %12llu  %12llu  %12llu  %12s  %12s  %12s  %12llu  %8s  %s\n", text,
                    (unsigned long long)qos_shown(qos_ld(c->iops_conf[0])),
                    (unsigned long long)qos_shown(qos_ld(c->iops_conf[1])),
                    (unsigned long long)qos_shown(qos_ld(c->iops_conf[2])), b[0], b[1], b[2],
                    (unsigned long long)qos_shown(qos_ld(c->qps_conf)), qos_ld(node->active) ? "true" : "false", path);
  }
  read_unlock_bh(&ctx->mgr->lock);
}

char* fill_qos_info_datas(struct app* app) {
  if (!READ_ONCE(app->qos_enabled) || !app->qos_mgr) return nullptr;
  struct eid_path_map paths;
  // Rendering works on its own copy of the path map, which must live until svc_rows_render returns
  // because the callback reads paths from it.
  eid_path_map_cpy(&app->qos_mgr->paths, &paths);
  struct qos_rows_ctx ctx = {app->qos_mgr, &paths};
  char* text = svc_rows_render(__qos_render, &ctx);
  eid_path_map_cpy_destroy(&paths);
  return text;
}

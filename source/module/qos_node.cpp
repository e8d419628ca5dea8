// QoS nodes: the throttling of one request, the wake-up test, the refill timer and the QoS
// directory of a dentry.
#include "source/module/qos_node.h"

#include "kernel/dcache.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/module/qos_mgr.h"
#include "source/module/svc_dentry.h"
#include "source/os/log.h"

// Throttles storage and metadata requests against the token buckets of the QoS directory that
// governs them. A request resolves its dentry to an entry id, caches the id in the inode, finds
// the node under the manager's lock and takes a reference, so that it can sleep without the lock.
// It then takes tokens in rounds, sleeping on one of the node's queues while it is short. The
// node's timer refills the buckets and wakes the sleepers. The deleting state ends both sides: the
// timer is not armed again and waiting requests go through.
#define QOS_EID(n) (n)->key.eid.first, (n)->key.eid.middle, (n)->key.eid.last
#define QOS_TIMER_TICKS 1000
#define QOS_WAIT_LIMIT_MS 14999
#define QOS_RESTRETCH_US 1500000

static bool __qos_deleting(struct qos_node* node) { return qos_ld(node->state) == QOS_NODE_DELETING; }

static bool __qos_mgr_live(struct app* app, struct qos_mgr* mgr) {
  return mgr && READ_ONCE(app->qos_enabled) && qos_ld(mgr->running) && !qos_ld(mgr->tree_empty);
}

// Arms or moves the refill timer unless the node is being deleted: the test and the arming are
// one step under the timer lock, so that a deletion that has stopped the timer never sees it
// come back.
static void __qos_node_arm_timer(struct qos_node* node) {
  // Bottom halves are off because the timer callback takes the same lock in softirq context and
  // would otherwise spin against a holder it had interrupted on its own CPU.
  spin_lock_bh(&node->timer_lock);
  if (!__qos_deleting(node)) mod_timer(&node->ctl.timer, round_jiffies(jiffies + QOS_TIMER_TICKS));
  spin_unlock_bh(&node->timer_lock);
}

// The final drop waits for a running timer callback, which takes timer_lock, so the caller must
// not hold that lock here.
void qos_node_release(struct qos_node* node) {
  if (!refcount_dec_and_test(&node->refcount)) return;
  // No timer may fire on a freed node, whoever dropped the last reference.
  timer_shutdown_sync(&node->ctl.timer);
  qelt_info_warn("eid: %X%04X%08X free", QOS_EID(node));
  kfree(node->path);
  kfree(node);
}

// Tells a sleeper whether another try is worthwhile. It takes no tokens, so a woken request can
// still lose them to another one. A limit of 0 counts as not set. With a byte limit of 100, 5 byte
// tokens and no I/O limit the answer is true; with an added I/O limit of 10 and 0 I/O tokens it is
// false, since both set limits need tokens.
bool qos_node_wokenup_condition(struct qos_node* node, u32 type) {
  if (__qos_deleting(node)) return true;
  struct qos_ctl* c = &node->ctl;
  qelt_debug("eid: %X%04X%08X qos type: %s path %s", QOS_EID(node), qos_type_str(type), node->path);
  if (type == QOS_TYPE_QPS) return atomic64_read(&c->qps_tokens) > 0;
  if (type > QOS_TYPE_RW_COMBINED) return true;
  const s64 b = qos_ld(c->bps_client[type]), bt = atomic64_read(&c->bps_tokens[type]);
  const s64 i = qos_ld(c->iops_client[type]), it = atomic64_read(&c->iops_tokens[type]);
  qelt_debug("eid: %X%04X%08X qos type: %s bps %llu %llu iops %llu %llu", QOS_EID(node), qos_type_str(type),
             (unsigned long long)b, (unsigned long long)bt, (unsigned long long)i, (unsigned long long)it);
  if (b > 0 && bt > 0) return (i > 0 && it > 0) || i == 0;
  if (b != 0) return false;
  if (i != 0) return i > 0 && it > 0;
  return true;
}

void qos_node_timer_cb(struct timer_list* timer) {
  struct qos_node* node = from_timer(node, timer, ctl.timer);
  spin_lock(&node->timer_lock);
  if (__qos_deleting(node)) {
    spin_unlock(&node->timer_lock);
    return;
  }
  mod_timer(&node->ctl.timer, round_jiffies(jiffies + QOS_TIMER_TICKS));
  spin_unlock(&node->timer_lock);
  // An inactive node keeps its timer armed but gets no refill and no wake-up.
  if (!qos_ld(node->active)) return;
  for (u32 t = 0; t < 3; t++) qos_node_compensate_bps(node, t);
  for (u32 t = 0; t < 3; t++) qos_node_compensate_iops(node, t);
  qos_node_compensate_qps(node);
  struct qos_ctl* c = &node->ctl;
  qelt_trace("eid: %X%04X%08X compensate bps %lld/%lld/%lld(R/W/T) iops %lld/%lld/%lld(R/W/T) qps %lld", QOS_EID(node),
             (long long)qos_ld(c->bps_used[0]), (long long)qos_ld(c->bps_used[1]), (long long)qos_ld(c->bps_used[2]),
             (long long)qos_ld(c->iops_used[0]), (long long)qos_ld(c->iops_used[1]), (long long)qos_ld(c->iops_used[2]),
             (long long)qos_ld(c->qps_used));
  for (u32 q = 0; q < QOS_TYPE_MAX; q++) wake_up_interruptible_all(&c->sharded_wait_queue[q]);
}

// One I/O-count or qps token, never below 0.
static bool __qos_take_one(atomic64_t* tokens) {
  s64 v = atomic64_read(tokens);
  // A failed exchange reloads v, so the loop tests the fresh count. With 1 token and two requests,
  // one moves 1 to 0 and the other rereads 0 and returns false.
  while (v >= 1)
    if (atomic64_try_cmpxchg(tokens, &v, v - 1)) return true;
  return false;
}

// Bandwidth: admitted while tokens are above 0, which may leave a debt; a limit that went away
// meanwhile admits too.
static bool __qos_take_bytes(atomic64_t* tokens, const s64* conf, u64 size) {
  // The whole size is charged at once: 1 token and a 4096-byte request leave -4095, and later
  // requests wait until refills bring the count above 0 again.
  if (atomic64_read(tokens) > 0) {
    atomic64_sub((s64)size, tokens);
    return true;
  }
  return qos_ld(*conf) == 0;
}

enum { QOS_NEED_IOPS_C, QOS_NEED_BPS_C, QOS_NEED_IOPS_K, QOS_NEED_BPS_K, QOS_NEED_QPS, QOS_NEEDS };

// Finds the node, keeps its timer going, then loops until each needed token is taken. There is no
// result to return: a timeout, a signal, a deletion or QoS being switched off lets the request
// through.
void __check_dir_qos_throttling(struct app* app, const struct entry_id_u32* eid, u64 size, u32 kind, bool mds) {
  struct qos_mgr* mgr = app->qos_mgr;
  if (!__qos_mgr_live(app, mgr)) return;
  read_lock_bh(&mgr->lock);
  struct eid_rb* found = eid_rb_find(&mgr->tree, eid);
  if (!found) {
    read_unlock_bh(&mgr->lock);
    return;
  }
  struct qos_node* node = container_of(found, struct qos_node, key);
  // Ages are computed in 32 bits to match last_access, so they survive a wrap: 5 minus 0xFFFFFFFB
  // gives 10 ticks.
  const u32 now = (u32)jiffies;
  if (qos_ld(node->last_access) == 0) qos_st(node->last_access, now);
  u32 unarmed = 0;
  if (__atomic_compare_exchange_n(&node->timer_armed, &unarmed, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    __qos_node_arm_timer(node);
    qelt_debug("eid: %X%04X%08X run qos timer, path %s", QOS_EID(node), node->path);
  } else if ((u64)jiffies_to_msecs(now - qos_ld(node->last_access)) * 1000 > QOS_RESTRETCH_US) {
    spin_lock_bh(&node->timer_lock);
    // Tested again under the lock, since another request may have stamped the node while this one
    // waited for it; one re-arm is then enough.
    if ((u64)jiffies_to_msecs((u32)jiffies - qos_ld(node->last_access)) * 1000 > QOS_RESTRETCH_US) {
      qos_st(node->last_access, (u32)jiffies);
      if (!__qos_deleting(node)) {
        mod_timer(&node->ctl.timer, round_jiffies(jiffies + QOS_TIMER_TICKS));
        qelt_debug("eid: %X%04X%08X mod qos timer, path %s", QOS_EID(node), node->path);
      }
    }
    spin_unlock_bh(&node->timer_lock);
  }
  qos_st(node->active, (u8)1);
  qos_st(node->last_access, (u32)jiffies);
  if (__qos_deleting(node)) {
    qelt_info("eid: %X%04X%08X del qos path %s", QOS_EID(node), node->path);
    read_unlock_bh(&mgr->lock);
    return;
  }
  // The tree's own reference may be dropped once the lock is released, so this one has to be taken
  // first.
  refcount_inc(&node->refcount);
  read_unlock_bh(&mgr->lock);

  struct qos_ctl* c = &node->ctl;
  bool need[QOS_NEEDS] = {};
  if (mds) {
    need[QOS_NEED_QPS] = is_qos_node_has_set_mds_qps(node);
  } else {
    // Bytes and I/O counts are decided apart. A combined limit replaces the one for the request's
    // kind, so a request can owe combined bytes and separate I/Os.
    if (is_qos_node_has_set_bps_combined(node))
      need[QOS_NEED_BPS_C] = true;
    else
      need[QOS_NEED_BPS_K] = is_qos_node_has_set_bps_separated(node, kind);
    if (is_qos_node_has_set_iops_combined(node))
      need[QOS_NEED_IOPS_C] = true;
    else
      need[QOS_NEED_IOPS_K] = is_qos_node_has_set_iops_separated(node, kind);
  }
  qelt_debug("eid: %X%04X%08X will consume %s %s%s%s%s%s", QOS_EID(node), qos_type_str(kind),
             need[QOS_NEED_IOPS_K] ? "iops_separated " : "", need[QOS_NEED_IOPS_C] ? "iops_combined " : "",
             need[QOS_NEED_BPS_K] ? "bps_separated " : "", need[QOS_NEED_BPS_C] ? "bps_combined " : "",
             need[QOS_NEED_QPS] ? "qps" : "");

  const u64 start = ktime_get_ns();
  u64 elapsed_ms = 0;
  for (;;) {
    elapsed_ms = (ktime_get_ns() - start) / NSEC_PER_MSEC;
    if (elapsed_ms > QOS_WAIT_LIMIT_MS) break;
    qos_st(node->last_access, (u32)jiffies);
    if (__qos_deleting(node) || !__qos_mgr_live(app, mgr)) break;
    // Each need is cleared as soon as it is paid, so a request that is still short of bytes does
    // not pay for its I/O again in the next round.
    if (need[QOS_NEED_IOPS_C] && __qos_take_one(&c->iops_tokens[2])) need[QOS_NEED_IOPS_C] = false;
    if (need[QOS_NEED_BPS_C] && __qos_take_bytes(&c->bps_tokens[2], &c->bps_conf[2], size))
      need[QOS_NEED_BPS_C] = false;
    if (need[QOS_NEED_IOPS_K] && __qos_take_one(&c->iops_tokens[kind])) need[QOS_NEED_IOPS_K] = false;
    if (need[QOS_NEED_BPS_K] && __qos_take_bytes(&c->bps_tokens[kind], &c->bps_conf[kind], size))
      need[QOS_NEED_BPS_K] = false;
    if (need[QOS_NEED_QPS] && __qos_take_one(&c->qps_tokens)) need[QOS_NEED_QPS] = false;
    bool all = true;
    for (bool n : need) all = all && !n;
    if (all) break;
    qelt_debug("eid: %X%04X%08X add to waitq path %s", QOS_EID(node), node->path);
    // Only one queue is slept on, though several needs may be open: combined first, then qps, else
    // the queue of the request's kind. The next round tries all open needs again.
    u32 q = kind;
    if (need[QOS_NEED_IOPS_C] || need[QOS_NEED_BPS_C])
      q = QOS_TYPE_RW_COMBINED;
    else if (need[QOS_NEED_QPS])
      q = QOS_TYPE_QPS;
    // The timeout bounds each sleep, so the loop gets back to its time limit, deletion and switch
    // tests even if nobody wakes it.
    long ret = wait_event_interruptible_timeout(c->sharded_wait_queue[q], qos_node_wokenup_condition(node, q),
                                                QOS_TIMER_TICKS);
    if (ret == -ERESTARTSYS || !READ_ONCE(app->qos_enabled)) {
      qelt_warn("eid: %X%04X%08X interrupted path %s", QOS_EID(node), node->path);
      break;
    }
  }
  // The elapsed time is updated only at the top of a round, so this logs just the requests that
  // left through the time limit.
  if (elapsed_ms > QOS_WAIT_LIMIT_MS) qelt_info("--*--qos path: %s elapsed: %dms", node->path, (int)elapsed_ms);
  qos_st(node->last_access, (u32)jiffies);
  qos_node_release(node);
}

static bool __qos_match(void* ctx, struct dentry* /*dentry*/, const struct entry_id_u32* eid) {
  struct qos_mgr* mgr = static_cast<struct qos_mgr*>(ctx);
  read_lock_bh(&mgr->lock);
  bool found = eid_rb_find(&mgr->tree, eid) != nullptr;
  read_unlock_bh(&mgr->lock);
  return found;
}

static struct app* __qos_app_of(struct dentry* dentry) {
  return dentry && dentry->d_sb ? static_cast<struct app*>(dentry->d_sb->s_fs_info) : nullptr;
}

bool is_entry_with_qos(struct app* app, struct dentry* dentry) {
  struct qos_mgr* mgr = app ? app->qos_mgr : nullptr;
  if (!mgr || !READ_ONCE(app->qos_enabled) || !qos_ld(mgr->running)) return false;
  struct entry_id_u32 eid;
  if (svc_inode_entry_id(d_inode(dentry), &eid) != 0) return false;
  return __qos_match(mgr, dentry, &eid);
}

// Looks first for a dentry whose id is in the tree, and falls back on the manager's nearest-parent
// id when there is none.
int get_qos_dir_entry_id(struct dentry* dentry, struct entry_id_u32* out) {
  struct app* app = __qos_app_of(dentry);
  struct qos_mgr* mgr = app ? app->qos_mgr : nullptr;
  if (!mgr || !READ_ONCE(app->qos_enabled) || qos_ld(mgr->tree_empty)) return -ENOENT;
  struct dentry* start = get_limit_dentry(dentry, SVC_LIMIT_DEPTH);
  if (!start) return -ENOENT;
  if (qos_ld(mgr->running) && is_dentry_with_condition(mgr, start, app->qos_max_depth, __qos_match, out)) return 0;
  int ret = -ENOENT;
  read_lock_bh(&mgr->lock);
  if (mgr->nearest_parent_valid) {
    *out = mgr->nearest_parent_eid;
    ret = 0;
  }
  read_unlock_bh(&mgr->lock);
  return ret;
}

void update_dentry_qos_eid(struct dentry* dentry) {
  struct inode* inode = d_inode(dentry);
  struct qos_dir_cache* cache = svc_inode_qos_cache(inode);
  struct entry_id_u32 eid;
  if (!cache || get_qos_dir_entry_id(dentry, &eid) != 0) return;
  // The inode's own lock keeps the flag and the id together for concurrent requests.
  spin_lock(&inode->i_lock);
  if (!cache->set || !entry_id_u32_eq(&cache->eid, &eid)) {
    cache->eid = eid;
    cache->set = 1;
  }
  spin_unlock(&inode->i_lock);
}

static bool __qos_cache_get(struct inode* inode, struct entry_id_u32* eid) {
  struct qos_dir_cache* cache = svc_inode_qos_cache(inode);
  if (!cache) return false;
  spin_lock(&inode->i_lock);
  const bool set = cache->set;
  if (set) *eid = cache->eid;
  spin_unlock(&inode->i_lock);
  return set;
}

static void __qos_check(struct dentry* dentry, u64 size, u32 kind, bool mds) {
  struct app* app = __qos_app_of(dentry);
  if (!app || !__qos_mgr_live(app, app->qos_mgr)) return;
  update_dentry_qos_eid(dentry);
  struct entry_id_u32 eid;
  // The id is read back from the inode, so one cached earlier still serves when the lookup just
  // made finds none.
  if (__qos_cache_get(d_inode(dentry), &eid)) __check_dir_qos_throttling(app, &eid, size, kind, mds);
}

void check_dir_stor_qos_throttling(struct dentry* dentry, u64 size, u32 kind) {
  __qos_check(dentry, size, kind, false);
}

void check_dir_mds_qos_throttling(struct dentry* dentry) { __qos_check(dentry, 0, QOS_TYPE_QPS, true); }

void check_dir_stor_qos_throttling_cache(struct inode* inode, u64 size, u32 kind) {
  struct app* app = inode && inode->i_sb ? static_cast<struct app*>(inode->i_sb->s_fs_info) : nullptr;
  struct entry_id_u32 eid;
  // No directory lookup is made here: an inode without a cached id passes unthrottled. The callee
  // tests the QoS switch.
  if (app && __qos_cache_get(inode, &eid)) __check_dir_qos_throttling(app, &eid, size, kind, false);
}

// The core sync loop: every few seconds, on fixed periods or on request, it keeps the master
// management server known and reachable, raises or clears the brain-split flag, re-sends the
// heartbeat, refreshes nodes, maps, states and S3 configurations, the management addresses,
// starts the delayed-unlock retries and sweeps idle connections and expired listings.
#include "kernel/rwsem.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/str_lib.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/nodelib_fetch.h"
#include "source/common/nodes/s3_stor.h"
#include "source/module/core_sync.h"
#include "source/os/log.h"

namespace {

struct core_sync_loop_state {
  u32 loop_wait_ms;
  u64 brain_split_ms;
  bool force_all, force_mds, force_oss, force_stats;
  u32 cnt_osd_stats, cnt_s3, cnt_mds_nics, cnt_oss_nics;
  struct timespec64 t_init, t_mgr, t_full, t_rereg, t_mds, t_oss, t_clients, t_stats, t_s3, t_mgr_addrs, t_unlocks,
      t_idle, t_dcache, t_low_prio;
};

struct timespec64 loop_now() {
  struct timespec64 ts;
  ktime_get_ts64(&ts);
  return ts;
}

// Elapsed times stay in 64 bits: a stamp at the clock's origin on a host up for weeks would
// wrap a 32-bit count and stop the period from ever expiring.
u64 loop_since(const struct timespec64& t) {
  const struct timespec64 now = loop_now();
  return core_sync_ms_between(&t, &now);
}

void loop_log_elapsed(struct timespec64* stage_start, u64 limit_ms) {
  const u64 ms = loop_since(*stage_start);
  if (ms > limit_ms) qelt_info("elapsed: %d ms", (int)ms);
  *stage_start = loop_now();
}

u32 loop_shorten(u32 wait_ms) { return (wait_ms + 1000) / 3; }

// Run-time tunables are set through /proc while the loop runs; they are read without a lock.
u32 loop_tunable(const u32* value) { return __atomic_load_n(value, __ATOMIC_RELAXED); }

u32 loop_wait_from_tunable(struct core_sync* cs) {
  // A wait of 0 would never end; the tunable's floor is 1 s, its default 2 s.
  const u32 sec = loop_tunable(&cs->app->core_sync_timeout_sec);
  return (sec ? sec : 2) * 1000;
}

bool loop_mgr_inited(struct core_sync* cs) {
  mutex_lock(&cs->init_mutex);
  const bool inited = cs->mgr_inited;
  mutex_unlock(&cs->init_mutex);
  return inited;
}

void loop_take_requests(struct core_sync* cs, struct core_sync_loop_state* st) {
  if (cs->req_osd_stats.exchange(0)) st->cnt_osd_stats++;
  if (cs->req_s3_info.exchange(0)) st->cnt_s3++;
  if (cs->req_mds_nics.exchange(0)) st->cnt_mds_nics++;
  if (cs->req_oss_nics.exchange(0)) st->cnt_oss_nics++;
  if (st->cnt_osd_stats) qelt_info("will refresh osd stats");
  if (st->cnt_s3) qelt_info("will refresh s3 stats");
  if (st->cnt_mds_nics) qelt_info("will refresh mds nics stats");
  if (st->cnt_oss_nics) qelt_info("will refresh oss nics stats");
}

void loop_clients_and_maps(struct core_sync* cs) {
  cs->ops->fetch_and_sync_client_nodes(cs);
  cs->ops->fetch_and_sync_osd_mappings(cs);
  cs->ops->fetch_and_sync_zone_mappings(cs);
}

// One pass after the first initialisation is over; false when it ended early.
bool loop_schedule(struct core_sync* cs, struct core_sync_loop_state* st, struct timespec64* S) {
  const struct core_sync_ops* ops = cs->ops;
  struct app* app = cs->app;

  // (a) brain split
  const u64 since_mgr = loop_since(st->t_mgr);
  if (since_mgr > st->brain_split_ms) {
    app->conn.brain_split.store(true);
    qelt_warn("brain split with mgr for hung: %ums", (u32)since_mgr);
  } else {
    app->conn.brain_split.store(false);
  }

  // (b) master check, (c) discovery
  if (st->force_all || loop_since(st->t_mgr) > 2999) {
    if (ops->upd_mgr_status(cs)) {
      st->t_mgr = loop_now();
    } else {
      loop_log_elapsed(S, 199);
      if (!ops->wait_for_mgr_hb(cs)) {
        st->loop_wait_ms = loop_shorten(st->loop_wait_ms);
        st->force_all = true;
        return false;
      }
      st->t_mgr = loop_now();
    }
  }
  loop_log_elapsed(S, 199);

  // (d) full period
  if (loop_since(st->t_full) > 45000) {
    st->t_full = loop_now();
    st->loop_wait_ms = loop_shorten(st->loop_wait_ms);
    st->force_mds = st->force_oss = st->force_stats = st->force_all = true;
  } else {
    st->force_mds = st->force_all || st->cnt_mds_nics != 0;
    st->force_oss = st->force_all || st->cnt_oss_nics != 0;
    st->force_stats = st->force_all || st->cnt_osd_stats != 0;
  }
  // (e) heartbeat
  if (loop_since(st->t_rereg) > 119999) {
    ops->reregister_node(cs);
    st->t_rereg = loop_now();
  }
  loop_log_elapsed(S, 199);

  // (f) metadata nodes
  if (st->force_mds || loop_since(st->t_mds) > 89999) {
    ops->fetch_and_sync_mds_nodes(cs);
    st->t_mds = loop_now();
  }
  // (g) storage nodes
  if (st->force_oss) {
    ops->fetch_and_sync_oss_nodes(cs);
    st->t_oss = loop_now();
    if (st->force_all) {
      loop_clients_and_maps(cs);
      st->t_clients = loop_now();
    }
  } else if (loop_since(st->t_oss) > 89999) {
    ops->fetch_and_sync_oss_nodes(cs);
    st->t_oss = loop_now();
  }
  // (h) clients and maps
  if (loop_since(st->t_clients) > 89999) {
    loop_clients_and_maps(cs);
    st->t_clients = loop_now();
  }
  loop_log_elapsed(S, 999);

  // (i) states
  if (st->force_stats || loop_since(st->t_stats) >= (u64)loop_tunable(&app->osd_upd_stats_sec) * 1000) {
    const int mds = ops->upd_osd_stats_and_mgroups(cs, NODE_TYPE_MDS);
    const int osd = ops->upd_osd_stats_and_mgroups(cs, NODE_TYPE_OSD);
    if (mds != 0 || osd != 0) {
      // force_all and the state and S3 counters stay, so the next pass forces the states again.
      st->loop_wait_ms = loop_shorten(st->loop_wait_ms);
      st->cnt_mds_nics = st->cnt_oss_nics = 0;
      return false;
    }
    ops->upd_standby_groups(cs);
    st->t_stats = loop_now();
  }
  loop_log_elapsed(S, 499);

  // (j) S3; a pending store update is consumed only when nothing else decides the step
  if (st->cnt_s3 != 0 || st->force_all || (app->s3_stor && s3_stor_need_update_now(app->s3_stor)) ||
      loop_since(st->t_s3) > 29999) {
    ops->upd_s3_info(cs);
    st->t_s3 = loop_now();
  }
  // (k) management addresses
  if (loop_since(st->t_mgr_addrs) > 59999) {
    ops->refresh_mgr_addrs(cs);
    st->t_mgr_addrs = loop_now();
  }
  // (l) delayed unlocks
  if (loop_since(st->t_unlocks) > 59999) {
    ops->queue_delayed_unlocks(cs);
    st->t_unlocks = loop_now();
  }
  loop_log_elapsed(S, 199);

  // (m) idle connections
  if (loop_since(st->t_idle) > 599999) {
    ops->drop_idle_conns(cs);
    st->t_idle = loop_now();
  }
  loop_log_elapsed(S, 199);
  // (n) low-priority connections
  if (loop_since(st->t_low_prio) > 119999) {
    ops->release_low_prio_conns(cs);
    st->t_low_prio = loop_now();
  }
  loop_log_elapsed(S, 199);
  // (o) directory listings
  if (loop_since(st->t_dcache) > 4999) {
    ops->dcache_sync(cs);
    st->t_dcache = loop_now();
  }
  loop_log_elapsed(S, 199);
  return true;
}

}  // namespace

void _core_sync_loop(struct core_sync* cs) {
  core_sync_set_task_name(cs);
  struct core_sync_loop_state st = {};
  st.loop_wait_ms = loop_wait_from_tunable(cs);
  st.brain_split_ms = (u64)cs->cfg->conn_rw_retry_sec * 1000;
  const struct timespec64 start = loop_now();
  st.t_init = st.t_mgr = st.t_full = st.t_rereg = st.t_mds = st.t_oss = st.t_clients = st.t_stats = st.t_s3 =
      st.t_mgr_addrs = st.t_unlocks = st.t_idle = st.t_dcache = start;
  st.t_low_prio = {0, 0};

  for (;;) {
    if (os_thread_wait_self_terminate(&cs->thread, st.loop_wait_ms)) break;
    struct timespec64 S = loop_now();
    node_host_lib_chk_mgr_master(cs->mgr_store);
    loop_take_requests(cs, &st);
    st.loop_wait_ms = loop_wait_from_tunable(cs);

    if (!loop_mgr_inited(cs)) {
      if (loop_since(st.t_init) > 4999) {
        __core_sync_mgr_init(cs);
        st.t_init = loop_now();
      }
      continue;
    }
    loop_log_elapsed(&S, 199);
    if (!loop_schedule(cs, &st, &S)) continue;
    st.force_all = false;
    st.cnt_osd_stats = st.cnt_s3 = st.cnt_mds_nics = st.cnt_oss_nics = 0;
  }
}

bool __core_sync_upd_mgr_status(struct core_sync* cs) {
  struct node* master = node_host_lib_ref_mgr_master(cs->mgr_store);
  if (!master) {
    qelt_warn("failed to ref master mgr node");
    return false;
  }
  struct plist gids, masters, slaves;
  plist_init(&gids);
  plist_init(&masters);
  plist_init(&slaves);
  const bool ok = client_nodelib_fetch_standby_groups(&cs->app->conn, master, &gids, &masters, &slaves);
  plist_uninit(&gids);
  plist_uninit(&masters);
  plist_uninit(&slaves);
  if (!ok) {
    down_write(&cs->mgr_store->rw_sem);
    master->is_master.store(0);
    cs->mgr_store->master_known.store(0);
    up_write(&cs->mgr_store->rw_sem);
    char shown_id[STR_LIB_ESCAPE_LEN];  // the id comes from the network
    qelt_info("--**--clear master mgr node: %s",
              str_lib_escape(master->str_id ? master->str_id : "", shown_id, sizeof(shown_id)));
  }
  node_put(master);
  return ok;
}

u32 __core_sync_drop_idle_conns_by_store(struct node_host_lib* store) {
  struct plist nodes;
  plist_init(&nodes);
  if (node_host_lib_ref_all_nodes(store, &nodes) != 0) {
    qelt_err("failed to node host lib ref tree node");
    return 0;
  }
  u32 sum = 0;
  plist_for_each(n, &nodes) {
    struct node* node = (struct node*)n->data;
    if (node->conn_pool) sum += node_conn_pool_disconn_and_reset_idle_sock(node->conn_pool);
  }
  node_host_lib_put_all_nodes(&nodes);
  plist_uninit(&nodes);
  return sum;
}

u32 __core_sync_drop_idle_conns(struct core_sync* cs) {
  const u32 sum = __core_sync_drop_idle_conns_by_store(cs->mgr_store) +
                  __core_sync_drop_idle_conns_by_store(cs->mds_store) +
                  __core_sync_drop_idle_conns_by_store(cs->osd_store);
  if (sum) qelt_debug("dropped idle conn: %u", sum);
  return sum;
}

// The core sync object, its thread body, the first initialisation (discovery, full sync,
// registration), the client's heartbeat to the master, the unregistration at exit and the
// refresh stages that merge what the master sends into the node stores and cluster maps.
#include "source/module/core_sync.h"

#include "kernel/byteorder.h"
#include "kernel/rwsem.h"
#include "kernel/sched.h"
#include "kernel/socket.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/net/sock/sock_lib.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/nodelib_fetch.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/nodes/s3_stor.h"
#include "source/common/nodes/standby_mapper.h"
#include "source/common/nodes/zone_mapper.h"
#include "source/lib/buff_stor.h"
#include "source/module/mds_reg.h"
#include "source/module/projquota_mgr.h"
#include "source/module/udp_handlers.h"
#include "source/module/udp_server.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Process-wide, not per mount: the first mount logs the address it waits for, and the first
// failed registration is worth a warning, later ones are not.
static std::atomic<bool> core_sync_wait_logged{false};
static std::atomic<bool> core_sync_reg_fail_logged{false};

// Borrowed from the app without taking a reference, so callers must not put it.
static struct node* cs_local(struct core_sync* cs) { return cs->app->conn.local_node; }

// --- time ----------------------------------------------------------------------------------------

u64 core_sync_ms_between(const struct timespec64* from, const struct timespec64* to) {
  // The nanosecond difference may be negative and is simply added: from 10.9 s to 12.1 s gives
  // 2000 - 800 = 1200. A span that runs backwards counts as 0.
  const s64 ms = (to->tv_sec - from->tv_sec) * 1000 + (to->tv_nsec - from->tv_nsec) / 1000000;
  return ms > 0 ? (u64)ms : 0;
}

// Adds 28800 seconds, so the text shows UTC+8 whatever the machine's time zone: 0 becomes
// 1970-01-01 08:00:00. tm_year counts from 1900 and tm_mon from 0, hence the additions. A
// four-digit year needs 20 bytes with the closing zero; a smaller buffer cuts the text short.
void core_sync_format_mnt_time(time64_t real_secs, char* buf, size_t size) {
  struct tm_k tm;
  time64_to_tm(real_secs + 28800, 0, &tm);
  scnprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", (int)(tm.tm_year + 1900), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
            tm.tm_min, tm.tm_sec);
}

// Renames the calling task, so it must run on the core sync thread itself. The longest id, as in
// qelt:4294967295, takes 15 characters and just fits the kernel's 16-byte task name with its zero.
void core_sync_set_task_name(struct core_sync* cs) {
  char name[TASK_COMM_LEN];
  struct node* local = cs_local(cs);
  scnprintf(name, sizeof(name), "qelt:%u", local ? local->num_id : 0);
  set_task_comm(current, name);
}

// --- object --------------------------------------------------------------------------------------

const struct core_sync_ops core_sync_default_ops = {
    .wait_for_mgr_hb = __core_sync_wait_for_mgr_hb,
    .upd_mgr_status = __core_sync_upd_mgr_status,
    .register_node = __core_sync_register_node,
    .reregister_node = __core_sync_reregister_node,
    .fetch_and_sync_mds_nodes = __core_sync_fetch_and_sync_mds_nodes,
    .fetch_and_sync_oss_nodes = __core_sync_fetch_and_sync_oss_nodes,
    .fetch_and_sync_client_nodes = __core_sync_fetch_and_sync_client_nodes,
    .fetch_and_sync_osd_mappings = __core_sync_fetch_and_sync_osd_mappings,
    .fetch_and_sync_zone_mappings = __core_sync_fetch_and_sync_zone_mappings,
    .upd_osd_stats_and_mgroups = __core_sync_upd_osd_stats_and_mgroups,
    .upd_standby_groups = __core_sync_upd_standby_groups,
    .upd_s3_info = __core_sync_upd_s3_info,
    .refresh_projquota =
        [](struct core_sync* cs) {
          struct projquota_mgr* mgr = cs->app->projquota_mgr;
          if (mgr) projquota_mgr_refresh_all_projquota_datas(mgr);
        },
    .refresh_mgr_addrs =
        [](struct core_sync* cs) {
          // The reference serves only to learn whether a master is known, and is put back at once.
          // With a master there is nothing to look up.
          struct node* master = node_host_lib_ref_mgr_master(cs->mgr_store);
          if (master) {
            node_put(master);
            return;
          }
          // The known mark is cleared under the store's write lock before the addresses are asked
          // for again, so the lookup does not start from the old mark.
          down_write(&cs->mgr_store->rw_sem);
          cs->mgr_store->all_mgr_ip_known.store(0);
          up_write(&cs->mgr_store->rw_sem);
          get_all_mgr_ips(cs->app, cs->udp_server, false);
        },
    .queue_delayed_unlocks = [](struct core_sync* cs) { __core_async_queue_work(cs->app); },
    .drop_idle_conns = __core_sync_drop_idle_conns,
    .release_low_prio_conns = [](struct core_sync* cs) { node_conn_pool_release_low_priority_sock(&cs->app->conn); },
    .dcache_sync =
        [](struct core_sync* cs) {
          // Both the table and the hook are optional; a mount without them skips this stage.
          if (cs->fs_ops && cs->fs_ops->dcache_sync) cs->fs_ops->dcache_sync(cs->app);
        },
};

// Copies the app's pointers to its config, UDP server and node stores, so these must exist before
// this call and stay in place as long as the object. They remain the app's: destruct does not free
// them. The stages are reached through cs->ops, which starts as the default table.
struct core_sync* core_sync_construct(struct app* app) {
  struct core_sync* cs = (struct core_sync*)os_kzalloc(sizeof(*cs));
  os_thread_init(&cs->thread, CORE_SYNC_THREAD_NAME, __core_sync_run);
  cs->app = app;
  cs->cfg = app->conn.cfg;
  cs->udp_server = app->udp_server;
  cs->mgr_store = app->conn.mgr_nodes;
  cs->mds_store = app->conn.mds_nodes;
  cs->osd_store = app->conn.oss_nodes;
  mutex_init(&cs->init_mutex);
  os_condition_init(&cs->init_queue);
  cs->ops = &core_sync_default_ops;
  core_sync_unlocks_init(&cs->unlocks, app, cs);
  return cs;
}

// Takes null. The unlocks were given cs when they were set up, so they are torn down before cs is
// freed.
void core_sync_destruct(struct core_sync* cs) {
  if (!cs) return;
  core_sync_unlocks_uninit(&cs->unlocks);
  os_thread_uninit(&cs->thread);
  kfree(cs);
}

// Called after the first initialisation and again when the loop ends, so that waiters are let go
// even if no master was found. Setting the flag twice does no harm. Flag and wake-up share
// init_mutex, so a waiter cannot miss the change between its check and its sleep.
static void core_sync_set_inited(struct core_sync* cs) {
  mutex_lock(&cs->init_mutex);
  cs->mgr_inited = true;
  os_condition_wake_all(&cs->init_queue);
  mutex_unlock(&cs->init_mutex);
}

// True means that the first initialisation has finished or the thread's loop has ended; it does
// not prove that the node is registered. There is a single wait, and the flag is read again after
// it, so a timeout yields false unless the flag was set meanwhile.
bool core_sync_wait_for_mgr_init(struct core_sync* cs, u32 timeout_ms) {
  mutex_lock(&cs->init_mutex);
  if (cs->mgr_inited) {
    mutex_unlock(&cs->init_mutex);
    return true;
  }
  if (timeout_ms == 0) qelt_notice_once("uninterruptible wait timeout is zero");
  os_condition_timed_wait_singal(&cs->init_queue, &cs->init_mutex, OS_CONDITION_UNINTERRUPTIBLE, timeout_ms);
  const bool inited = cs->mgr_inited;
  mutex_unlock(&cs->init_mutex);
  return inited;
}

// --- thread body and first initialisation --------------------------------------------------------

void __core_sync_run(struct os_thread* thread) {
  struct core_sync* cs = container_of(thread, struct core_sync, thread);
  qelt_debug("searching for nodes");
  __core_sync_mgr_init(cs);
  // Entered whether or not the first initialisation found a master.
  _core_sync_loop(cs);
  // Releases those still waiting when initialisation gave up early, before the unregistration
  // below spends time on the network.
  core_sync_set_inited(cs);
  // A node that the master never gave an id has nothing to withdraw.
  if (cs->registered.load()) __core_sync_unregister_node(cs);
  qelt_debug("module stopped");
}

// Finds the master, loads the cluster state, registers and loads it once more. If no master turns
// up it returns without setting mgr_inited, and waiters stay blocked until their timeout or the
// end of the thread.
void __core_sync_mgr_init(struct core_sync* cs) {
  // The exchange hands the old value to one caller alone, so mounts starting together still log a
  // single line.
  if (!core_sync_wait_logged.exchange(true)) {
    down_read(&cs->app->cluster_addr_lock);
    qelt_warn("wait for qelt-mgr@%s:%hu", cs->app->cluster_addr ? cs->app->cluster_addr : "",
              (u16)cs->cfg->conn_mgr_port_udp);
    up_read(&cs->app->cluster_addr_lock);
  }
  if (!cs->ops->wait_for_mgr_hb(cs)) {
    qelt_warn("mgr node not found");
    return;
  }
  qelt_info("mgr node found and fetching cluster mapping");
  __core_sync_full_sync(cs);
  qelt_info("node will register");
  if (cs->ops->register_node(cs)) {
    // The node store knows the core sync thread by this name; a new id makes the old one stale.
    core_sync_set_task_name(cs);
    // The whole state is fetched again, now as a registered node; a failed registration leaves the
    // result of the first sync in place.
    __core_sync_full_sync(cs);
  }
  // Reached after a failed registration too: the mount may go on with the state already fetched.
  core_sync_set_inited(cs);
  qelt_info("init finish");
}

// Runs the stages one after another on the calling thread, node lists before the mappings, states
// and groups. No stage's result is looked at, so one that fails does not hold back the next.
// States and groups are fetched twice, for the storage and for the metadata nodes.
void __core_sync_full_sync(struct core_sync* cs) {
  const struct core_sync_ops* ops = cs->ops;
  ops->fetch_and_sync_mds_nodes(cs);
  ops->fetch_and_sync_oss_nodes(cs);
  ops->fetch_and_sync_client_nodes(cs);
  ops->fetch_and_sync_osd_mappings(cs);
  ops->fetch_and_sync_zone_mappings(cs);
  ops->upd_osd_stats_and_mgroups(cs, NODE_TYPE_OSD);
  ops->upd_osd_stats_and_mgroups(cs, NODE_TYPE_MDS);
  ops->upd_standby_groups(cs);
  ops->upd_s3_info(cs);
  ops->refresh_projquota(cs);
}

// --- discovery -----------------------------------------------------------------------------------

bool __core_sync_wait_for_mgr_hb(struct core_sync* cs) {
  // Asks every configured address for a heartbeat and then waits for a master to appear in
  // mgr_store. The answer is not read here; it counts once the store knows the master. The request
  // is encoded once and reused for all sends.
  struct hb_req_msg_ex req;
  hb_req_msg_ex_init(&req);
  char buf[MSG_HEADER_LEN];
  const u32 len = msg_get_len(&req.base);
  // The buffer has room for a bare message header, so the request must not carry more than that.
  // The check comes before the address list is set up, so there is nothing to release.
  if (len > sizeof(buf)) {
    WARN_ONCE(1, "buff size: %zu msg_len: %u", sizeof(buf), len);
    return false;
  }
  msg_encode_to_buf(&req.base, buf, sizeof(buf));

  str_cpy_list addrs;
  str_cpy_list_init(&addrs);
  // The lock covers just the split into own copies, so the slow name lookups and waits below do
  // not hold up a change of the address. With no address the list is empty, and the passes merely
  // wait for a master to show up.
  down_read(&cs->app->cluster_addr_lock);
  if (cs->app->cluster_addr) str_lib_explode(cs->app->cluster_addr, ',', &addrs);
  up_read(&cs->app->cluster_addr_lock);
  const u16 port_be = htons((u16)cs->cfg->conn_mgr_port_udp);

  bool found = false;
  for (int pass = 0; pass < CORE_SYNC_HB_PASSES && !found; pass++) {
    // Looked at once per pass, so a stop request may have to sit out the sends and the wait of the
    // current pass.
    if (os_thread_get_self_terminate(&cs->thread)) break;
    plist_for_each(n, &addrs) {
      struct host_addr addr;
      // A name that does not resolve is skipped for this pass only; the next pass looks it up
      // again.
      if (!sock_lib_get_host_by_name((const char*)n->data, &addr)) continue;
      if (addr.family != AF_INET && addr.family != AF_INET6) {
        qelt_err("unrecognized domain type:%d", addr.family);
        continue;
      }
      // The switch itself waits out 5000 ms since the last one and needs multi channel.
      if (udp_server_send_to_ip(cs->udp_server, &addr, port_be, buf, len) < 0)
        udp_server_socket_idx_inc(cs->udp_server);
    }
    // One wait serves all addresses of the pass, since an answer from any of them can make the
    // master known.
    if (node_host_lib_wait_for_mgr_master(cs->mgr_store, CORE_SYNC_HB_WAIT_MS)) {
      found = true;
      break;
    }
    qelt_debug("got mgr master time out");
    // Nobody answered in time, so the next pass is to try another socket index even though the
    // sends themselves went through.
    udp_server_socket_idx_inc(cs->udp_server);
  }
  str_cpy_list_uninit(&addrs);
  qelt_info("got mgr master: %s", found ? "yes" : "no");
  return found;
}

// --- registration, heartbeat, unregistration -----------------------------------------------------

static struct node* core_sync_ref_master(struct core_sync* cs) {
  // Returns the master with a reference that the caller must give back with node_put, or null
  // after a warning. The callers treat null as nothing to do for now.
  struct node* master = node_host_lib_ref_mgr_master(cs->mgr_store);
  if (!master) qelt_warn("failed to ref master mgr node");
  return master;
}

// Either part may be null. The message is freed before its buffer returns to the store, so no
// decoded message outlives a buffer that may be handed out again.
static void core_sync_free_reply(struct core_sync* cs, void* buf, struct msg* resp) {
  if (resp) msg_factory_free(resp);
  if (buf) buff_stor_add_buf(cs->app->conn.buff_stor, buf);
}

// The list is initialised even without a local node or pool, so callers can free it with
// node_conn_pool_free_nic_list in any case.
static void core_sync_dup_local_nics(struct node* local, struct plist* nics) {
  plist_init(nics);
  if (local && local->conn_pool) node_conn_pool_dup_nic_list(local->conn_pool, nics);
}

// Sends the client's description to the master and waits for the id it assigns. The app's local
// node must be set. A later call sends the id gained earlier, since num_id is taken from the local
// node.
bool __core_sync_register_node(struct core_sync* cs) {
  struct node* master = core_sync_ref_master(cs);
  if (!master) return false;
  struct node* local = cs_local(cs);

  char mnt_time[CFG_CLIENT_MNT_TIME_LEN];
  core_sync_format_mnt_time(ktime_get_real_seconds(), mnt_time, sizeof(mnt_time));
  // The mount time is taken anew at each attempt and stored through the app's setter; the request
  // below then refers to the stored text, not to the local buffer.
  app_set_mnt_time_text(cs->app, cs->cfg->client_mnt_time, sizeof(cs->cfg->client_mnt_time), mnt_time);

  struct plist nics;
  core_sync_dup_local_nics(local, &nics);
  struct register_node_msg req = {};
  register_node_msg_init(&req);
  // The request points at the node's features, the list on this stack and texts held elsewhere, so
  // all of them must stay in place until msglib_reqresp returns.
  req.features.set = &local->features;
  req.str_id = node_msg_text(local->str_id);
  req.nics.nics = &nics;
  req.node_type = NODE_TYPE_CLIENT;
  req.version_code = QELT_CLIENT_VERSION_CODE;
  req.version_text = node_msg_text(QELT_CLIENT_VERSION_STR);
  req.num_id = local->num_id;
  req.udp_port = (u16)cs->cfg->conn_client_port_udp;
  req.mnt_path = node_msg_text(cs->cfg->mnt_src_path ? cs->cfg->mnt_src_path : "");
  req.mnt_time = node_msg_text(cs->cfg->client_mnt_time);

  void* buf = nullptr;
  struct msg* resp = nullptr;
  const int st = msglib_reqresp(&cs->app->conn, master, &req.base, QELT_OP_REGISTER_NODE_RESP, &buf, &resp);
  node_conn_pool_free_nic_list(&nics);
  // The reply and its buffer are used and released on status 0 alone.
  if (st == 0) {
    const u32 id = container_of(resp, struct register_node_resp_msg, base)->num_id;
    // Id 0 is taken as a refusal: the old id stays and registered is not set.
    if (id) {
      local->num_id = id;
      cs->registered.store(true);
    } else {
      qelt_warn("failed to register at mgr for invalid node id found");
    }
    core_sync_free_reply(cs, buf, resp);
  }
  node_put(master);

  if (cs->registered.load())
    qelt_info("node register succ");
  else if (!core_sync_reg_fail_logged.exchange(true))
    qelt_warn("failed to register node, master mgr maybe down, retry it");
  // Returns the lasting flag rather than the outcome of this attempt; nothing in this function
  // clears it.
  return cs->registered.load();
}

// Sends the same kind of heartbeat as the UDP handlers build, and does not wait for an answer.
// Hence there is no result, and neither the id nor the registered flag changes here.
void __core_sync_reregister_node(struct core_sync* cs) {
  struct node* master = core_sync_ref_master(cs);
  if (!master) return;
  struct plist nics;
  struct hb_msg_ex hb;
  udp_handlers_build_client_hb(cs->app, &hb, &nics);
  udp_server_send_msg_to_node(cs->udp_server, master, &hb.base);

  // The heartbeat was built with this list, so it is freed only after the send.
  node_conn_pool_free_nic_list(&nics);
  node_put(master);
}

// Asks the master to remove this client's id and waits for the reply. With no master known it
// gives up at once, so leaving is not held up.
void __core_sync_unregister_node(struct core_sync* cs) {
  struct node* master = core_sync_ref_master(cs);
  if (!master) return;
  struct node* local = cs_local(cs);
  struct rm_node_msg_ex req;
  rm_node_msg_ex_init(&req, NODE_TYPE_CLIENT, local->num_id, "");
  void* buf = nullptr;
  struct msg* resp = nullptr;
  // Receiving a reply counts as success; its content is not examined.
  if (msglib_reqresp(&cs->app->conn, master, &req.base, QELT_OP_RM_NODE_RESP, &buf, &resp) == 0) {
    core_sync_free_reply(cs, buf, resp);
    qelt_info("node unregister succ");
  } else {
    qelt_warn("failed to unregister node, master mgr maybe down, nodeid: %s", local->str_id ? local->str_id : "");
  }
  node_put(master);
}

// --- refresh stages ------------------------------------------------------------------------------

static void core_sync_print_sync_results(struct core_sync* cs, struct node* master, u32 type, struct plist* added,
                                         struct plist* removed) {
  (void)cs;
  // Quiet when nothing changed, so a periodic refresh does not fill the log.
  if (added->count)
    qelt_info("nodes add num: %d type: %s from mgr: %s", (int)added->count, node_type_to_str(type),
              node_get_node_id_with_type_str(master));
  if (removed->count)
    qelt_info("nodes del num: %d type: %s from mgr: %s", (int)removed->count, node_type_to_str(type),
              node_get_node_id_with_type_str(master));
}

// Fetches the node list of a type and makes the store hold it; false when the fetch failed.
static bool core_sync_sync_nodes(struct core_sync* cs, struct node* master, u32 type, struct node_host_lib* store,
                                 u32* root_id, bool* root_mirrored) {
  struct plist fetched, added, removed;
  plist_init(&fetched);
  plist_init(&added);
  plist_init(&removed);
  const bool ok = client_nodelib_fetch_nodes(&cs->app->conn, master, type, &fetched, root_id, root_mirrored);
  if (ok) {
    // The count is read before the sync, which takes over the fetched list; that is also why the
    // list is released only in the failure branch.
    if (type == NODE_TYPE_OSD) cs->app->nr_oss.store(fetched.count);
    node_host_lib_sync_nodes(store, &fetched, &added, &removed, cs_local(cs));
    core_sync_print_sync_results(cs, master, type, &added, &removed);
  } else {
    // A fetch that failed may have left nodes in the list; their references are dropped here, as
    // no store has taken them.
    plist_for_each(n, &fetched) node_put((struct node*)n->data);
    plist_uninit(&fetched);
  }
  plist_uninit(&added);
  plist_uninit(&removed);
  return ok;
}

void __core_sync_fetch_and_sync_mds_nodes(struct core_sync* cs) {
  struct node* master = core_sync_ref_master(cs);
  if (!master) return;
  u32 root_id = 0;
  bool mirrored = false;
  // The root owner is one 64-bit value: the id in the low 32 bits and the mirrored mark in bit 32.
  // Root id 5 gives 5, or 4294967301 when mirrored. After a failed fetch the old owner stays.
  if (core_sync_sync_nodes(cs, master, NODE_TYPE_MDS, cs->mds_store, &root_id, &mirrored))
    node_host_lib_set_root_owner(cs->mds_store, (u64)root_id + (mirrored ? (1ull << 32) : 0), false);
  else
    qelt_warn("failed to fetch mds nodes");
  node_put(master);
}

// This type has no root owner, so null is passed for both outputs.
void __core_sync_fetch_and_sync_oss_nodes(struct core_sync* cs) {
  struct node* master = core_sync_ref_master(cs);
  if (!master) return;
  if (!core_sync_sync_nodes(cs, master, NODE_TYPE_OSD, cs->osd_store, nullptr, nullptr))
    qelt_warn("failed to fetch osd nodes");
  node_put(master);
}

// Clients are only counted; no client nodes are stored. A failed fetch leaves the last count
// standing.
void __core_sync_fetch_and_sync_client_nodes(struct core_sync* cs) {
  struct node* master = core_sync_ref_master(cs);
  if (!master) return;
  u32 count = 0;
  if (client_nodelib_fetch_client_nodes_number(&cs->app->conn, master, &count)) {
    std::atomic<u32>& cur = cs->app->nr_clients;
    const u32 old = cur.load();
    if (old != count) {
      qelt_info("client nums changed from: %d -> %d", (int)old, (int)count);
      cur.store(count);
    }
  } else {
    qelt_warn("failed to fetch client nodes");
  }
  node_put(master);
}

// The mapper is touched only after a successful fetch, so an unreachable master does not wipe the
// known mapping. The two lists are released here either way, unlike the node list that a store
// takes over.
void __core_sync_fetch_and_sync_osd_mappings(struct core_sync* cs) {
  struct node* master = core_sync_ref_master(cs);
  if (!master) return;
  struct plist osds, nodes;
  plist_init(&osds);
  plist_init(&nodes);
  if (client_nodelib_fetch_osd_mappings(&cs->app->conn, master, &osds, &nodes))
    osd_mapper_sync_osds(cs->app->osd_mapper, &osds, &nodes);
  plist_uninit(&osds);
  plist_uninit(&nodes);
  node_put(master);
}

// Follows the pattern of the mappings above: a failed fetch leaves the zone mapper as it was.
void __core_sync_fetch_and_sync_zone_mappings(struct core_sync* cs) {
  struct node* master = core_sync_ref_master(cs);
  if (!master) return;
  struct plist osds, zones;
  plist_init(&osds);
  plist_init(&zones);
  if (client_nodelib_fetch_zone_mappings(&cs->app->conn, master, &osds, &zones))
    zone_mapper_sync_osd(cs->app->zone_mapper, &osds, &zones);
  plist_uninit(&osds);
  plist_uninit(&zones);
  node_put(master);
}

// Returns 0 once the fetch succeeded, even if there was no store to merge into, and -1 without a
// master or after a failed fetch. Node states and mirror groups come from one reply and are merged
// in one call, so they belong to the same moment.
int __core_sync_upd_osd_stats_and_mgroups(struct core_sync* cs, u32 node_type) {
  struct node* master = core_sync_ref_master(cs);
  if (!master) return -1;
  struct app* app = cs->app;
  struct plist gids, masters, slaves, ids, reach, consist;
  // The array lets one loop initialise and another release all six lists, whichever way the fetch
  // goes; a new list must be added here too.
  struct plist* lists[] = {&gids, &masters, &slaves, &ids, &reach, &consist};
  for (struct plist* l : lists) plist_init(l);
  int ret = -1;
  if (client_nodelib_fetch_stats_and_mgroups(&cs->app->conn, master, node_type, &gids, &masters, &slaves, &ids, &reach,
                                             &consist)) {
    // Any type other than NODE_TYPE_OSD is handled as metadata and goes to the metadata states and
    // mirrors.
    const bool osd = node_type == NODE_TYPE_OSD;
    struct osd_stat_stor* states = osd ? app->osd_states : app->mds_states;
    struct mirror_mapper* mirrors = osd ? app->storage_mirrors : app->conn.meta_mirrors;
    if (states && mirrors)
      osd_stat_stor_sync_states_and_groups(states, cs->cfg->nr_conn_socks_pernode, mirrors, &ids, &reach, &consist,
                                           &gids, &masters, &slaves);
    qelt_trace("%s states synced", osd ? "stor osd" : "mds node");
    ret = 0;
  }
  for (struct plist* l : lists) plist_uninit(l);
  node_put(master);
  return ret;
}

// The three lists describe the standby groups together and are merged in one call; when the fetch
// fails the mapper keeps its groups.
void __core_sync_upd_standby_groups(struct core_sync* cs) {
  struct node* master = core_sync_ref_master(cs);
  if (!master) return;
  struct plist gids, masters, slaves;
  plist_init(&gids);
  plist_init(&masters);
  plist_init(&slaves);
  if (client_nodelib_fetch_standby_groups(&cs->app->conn, master, &gids, &masters, &slaves))
    standby_mapper_sync_groups(cs->app->standby_mapper, &gids, &masters, &slaves);
  plist_uninit(&gids);
  plist_uninit(&masters);
  plist_uninit(&slaves);
  node_put(master);
}

void __core_sync_upd_s3_info(struct core_sync* cs) {
  struct node* master = core_sync_ref_master(cs);
  if (!master) return;
  struct plist ids, cfgs;
  plist_init(&ids);
  plist_init(&cfgs);
  if (client_nodelib_fetch_s3_info(&cs->app->conn, master, &ids, &cfgs))
    s3_stor_sync_tiering(cs->app->s3_stor, &ids, &cfgs);
  // Destroys the records that cfgs still holds, after a failed fetch as well. It must come before
  // plist_uninit, which releases the list but not what its nodes point to.
  destroy_s3_tiering_cfg_list_elems(&cfgs);
  plist_uninit(&ids);
  plist_uninit(&cfgs);
  node_put(master);
}

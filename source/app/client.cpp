// The client object of a mount: init, the objects that run no thread, the start-up summary and
// the teardown. Start and stop of the threads are in client_start.cpp.
#include "source/app/client.h"

#include "kernel/random.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/utsname.h"
#include "source/app/client_iops.h"
#include "source/app/config/cfg.h"
#include "source/app/config/cfg_keys.h"
#include "source/app/config/cfg_lists.h"
#include "source/app/config/mnt_cfg.h"
#include "source/common/lib/list_lib_nic.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/dns/dns_resolver.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/sock/net_filter.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/net/sock/nic_discovery.h"
#include "source/common/nodes/ack_stor.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/nodes/s3_stor.h"
#include "source/common/nodes/standby_mapper.h"
#include "source/common/nodes/zone_mapper.h"
#include "source/fs/dcache_mapper.h"
#include "source/fs/pcc_cleaner.h"
#include "source/fs/pcc_mgr.h"
#include "source/lib/buff_stor.h"
#include "source/module/ack_mgr.h"
#include "source/module/close_error_handler.h"
#include "source/module/core_sync.h"
#include "source/module/nic_detector.h"
#include "source/module/projquota_mgr.h"
#include "source/module/qos_mgr.h"
#include "source/module/sla_mgr.h"
#include "source/module/statfs_cache.h"
#include "source/module/statfs_capacity.h"
#include "source/module/udp_server.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Sets up and tears down what a mount's client object owns. client_init gives the embedded locks,
// lists and counters a usable state; __client_data_obj_init then builds the configuration,
// addresses, filters, mappers, node stores, local node and caches in dependency order, and at a
// failure returns false with the finished parts left on the object. client_uninit relies on that:
// it tests the pointers for null, so it also takes an object built part way. Module threads must
// have been stopped with client_stop before it, and the app memory itself stays the caller's to
// free.
#define APP_DNS_ADDR_LIST_LEN 512
// Size of the three text buffers in __app_log_infos; a longer interface list is cut at this length
// by snprintf and strscpy.
#define APP_LOG_NIC_TEXT_LEN 4096

// Bit positions, not a mask: __client_init_local_node sets them one by one in a store of
// APP_FEATURES_SIZE (8) bits, so the highest usable position is 7. Positions 3 and 6 stay clear.
static const u32 APP_FEATURES[] = {0, 1, 2, 4, 5, 7};

// Null and empty text count as the same, so an option left out and one given without a value take
// the same branch.
static bool str_given(const char* s) { return s && s[0]; }

// An atomic store, because the mount wait and client_stop change the flag while module threads may
// be running.
void client_set_retry(struct app* app, bool retry) { app->conn.retry.store(retry); }

// Expects zeroed memory: pointers that are not set here must already be null, since client_stop
// and client_uninit read null as "not built". The object owns mnt_cfg from this call on, and
// client_uninit frees it.
void client_init(struct app* app, struct mnt_cfg* mnt_cfg) {
  app->mnt_cfg = mnt_cfg;
  app->state = APP_STATE_RUNNING;
  app->unmounting.store(false);
  app->benchmark = false;
  str_cpy_list_init(&app->ifaces);
  plist_init(&app->prefer_mds);
  plist_init(&app->prefer_oss);
  plist_init(&app->prefer_bps_numa_nodes);
  plist_init(&app->prefer_iops_numa_nodes);
  conn_ctx_init(&app->conn);
  app->ack_seq.store(0);
  app->max_defer_close_files = 0;
  app->current_open_files = 0;
  app->current_defer_close_files = 0;
  // Set to empty again by __client_init_workqueues, which also initialises the lock
  // defer_close_lock.
  app->defer_close_tree = RB_ROOT;
  init_completion(&app->open_slot_freed);
  init_rwsem(&app->cluster_addr_lock);
  spin_lock_init(&app->mnt_time_lock);
}

// The caller frees the returned string. For host "h", pid 4660 (0x1234) and rand 9 the result is
// "h_qelt_0000123400000009".
char* client_build_local_node_id(const char* host, int pid, u32 rand) {
  // The number is sign-extended, so a value with the top bit set prints as 16 hex digits instead
  // of 8: 0x80000001 becomes ffffffff80000001. The id therefore has no fixed length.
  const u64 wide = (u64)(s64)(s32)rand;
  return str_lib_kasprintf("%s_%s_%08llx%08llx", host, "qelt", (unsigned long long)(s64)pid, (unsigned long long)wide);
}

// Step 3: the management addresses, given or resolved from the cluster's DNS name.
static bool __client_init_cluster_addr(struct app* app) {
  struct cfg* cfg = app->conn.cfg;
  if (str_given(cfg->cluster_addr)) {
    // Duplicated so that app->cluster_addr is a heap string of its own in both branches;
    // client_uninit frees it apart from the configuration.
    app->cluster_addr = str_cpy_dup(cfg->cluster_addr);
    app->conn.cluster_is_ipv6 = cfg->cluster_addr_is_ipv6;
    return true;
  }
  char name[QELT_DNS_NAME_BUF_LEN];
  memset(name, 0, sizeof(name));
  if (qelt_build_server_name(cfg->cluster_server, (u32)strlen(cfg->cluster_server), name) < 0) {
    qelt_warn("dns cfg error");
    return false;
  }
  auto* list = static_cast<char*>(os_kzalloc(APP_DNS_ADDR_LIST_LEN));
  if (qelt_convert_dns_server_to_cluster_addr(name, list, APP_DNS_ADDR_LIST_LEN) < 0) {
    qelt_warn("dns resolver fail");
    // The list is not on the app yet, so the teardown would not find it; it has to be freed here.
    kfree(list);
    return false;
  }
  app->cluster_addr = list;
  // With a DNS name the address family is known only after resolving, so it is taken from the list
  // and not from the configuration.
  app->conn.cluster_is_ipv6 = is_cluster_addr_support_ipv6(list);
  qelt_info("client support dns: %s, resolver ip: %s", name, list);
  return true;
}

// Steps 6 to 9: the interface and preferred-server lists.
static bool __client_init_lists(struct app* app) {
  struct cfg* cfg = app->conn.cfg;
  // The inline option wins and the file is then not read; with neither given, the list stays empty
  // and that is no error. The preferred-server lists below follow the same order, and a file that
  // cannot be loaded fails the mount.
  if (str_given(cfg->conn_ip_whitelist)) {
    str_lib_explode(cfg->conn_ip_whitelist, ',', &app->ifaces);
  } else if (str_given(cfg->conn_ip_whitelist_file) &&
             !cfg_load_str_list_file(cfg->conn_ip_whitelist_file, &app->ifaces, true)) {
    qelt_warn("failed to load cfg interfaces file: %s", cfg->conn_ip_whitelist_file);
    return false;
  }
  if (str_given(cfg->prefer_mds)) {
    cfg_load_uint16_list_str(cfg, cfg->prefer_mds, &app->prefer_mds);
  } else if (str_given(cfg->prefer_mds_file) &&
             !cfg_load_uint16_list_file(cfg, cfg->prefer_mds_file, &app->prefer_mds)) {
    qelt_warn("failed to load cfg preferred mds file: %s", cfg->prefer_mds_file);
    return false;
  }
  if (str_given(cfg->prefer_oss)) {
    cfg_load_uint16_list_str(cfg, cfg->prefer_oss, &app->prefer_oss);
  } else if (str_given(cfg->prefer_oss_file) &&
             !cfg_load_uint16_list_file(cfg, cfg->prefer_oss_file, &app->prefer_oss)) {
    qelt_warn("failed to load cfg preferred stor nodes file: %s", cfg->prefer_oss_file);
    return false;
  }
  // The NUMA lists have no file form, so nothing from here on can fail.
  if (str_given(cfg->prefer_bps_numa_nodes)) {
    qelt_info("load cfg prefer_bps_numa_nodes: %s", cfg->prefer_bps_numa_nodes);
    cfg_load_uint16_list_str(cfg, cfg->prefer_bps_numa_nodes, &app->prefer_bps_numa_nodes);
  }
  if (str_given(cfg->prefer_iops_numa_nodes)) {
    qelt_info("load cfg prefer_iops_numa_nodes: %s", cfg->prefer_iops_numa_nodes);
    cfg_load_uint16_list_str(cfg, cfg->prefer_iops_numa_nodes, &app->prefer_iops_numa_nodes);
  }
  return true;
}

// For lists that own their elements: it frees the nic_addr data together with the list nodes.
static void __client_free_nic_list(struct plist* list) { plist_uninit_kfree_data(list); }

// Steps 11 to 14: the local interfaces and the client's own node.
static bool __client_init_local_node(struct app* app) {
  struct cfg* cfg = app->conn.cfg;
  struct plist found, sorted;
  plist_init(&found);
  plist_init(&sorted);
  // Needs the interface list from __client_init_lists and the address family from
  // __client_init_cluster_addr, so both must have run before.
  nic_find_all(&app->ifaces, cfg->enable_rdma, app->conn.cluster_is_ipv6, &found);
  if (!found.count) {
    qelt_warn("failed to find any usable NIC");
    __client_free_nic_list(&found);
    return false;
  }
  // The sorted list is a clone with elements of its own, which is why both lists are freed at the
  // end.
  list_lib_clone_sort_nic_addr_list(&found, &sorted);
  u32 nr_rdma = 0;
  plist_for_each(pos, &sorted) {
    if (static_cast<const struct nic_addr*>(pos->data)->type == NIC_TYPE_RDMA) nr_rdma++;
  }
  // Multi-channel needs at least two RDMA interfaces, and RDMA at least one. With one found, only
  // multi-channel goes off; with none, both do. The configuration object itself is changed, so
  // code that reads it later sees the reduced settings.
  if (nr_rdma <= 1) {
    if (cfg->enable_multi_channel) {
      cfg->enable_multi_channel = false;
      qelt_info("force to disable multi-channel for not find mutil rdma nics");
    }
    if (nr_rdma == 0) {
      cfg->enable_rdma = false;
      qelt_info("force to disable rdma for not find local rdma nics");
    }
  }
  // On RoCE these two values replace whatever the configuration held.
  if (qelt_rdma_protocol_roce(&sorted)) {
    cfg->rdma_buf_size = 8192;
    cfg->rdma_buf_num = 256;
  }
  // The pid is that of the task doing the mount. The random number keeps two mounts from the same
  // task apart.
  char* id = client_build_local_node_id(utsname()->nodename, current->pid, get_random_u32());
  app->conn.local_node = node_construct(&app->conn, id, 0, 65535, 0, &sorted);
  app->conn.local_node->version_code = QELT_CLIENT_VERSION_CODE;
  // A local store used to set the bits; the node gets a copy, so this one is released straight
  // after.
  struct bit_stor features;
  bit_stor_init(&features);
  bit_stor_set_size(&features, APP_FEATURES_SIZE);
  for (u32 bit : APP_FEATURES) bit_stor_set_bit(&features, bit, true);
  bit_stor_copy(&app->conn.local_node->features, &features);
  bit_stor_uninit(&features);
  kfree(id);
  __client_free_nic_list(&found);
  __client_free_nic_list(&sorted);
  return true;
}

// Expects an object prepared by client_init. After a false return the caller still has to run
// client_uninit, because nothing built so far is undone here.
bool __client_data_obj_init(struct app* app, struct mnt_cfg* mnt_cfg) {
  app->conn.cfg = cfg_construct(mnt_cfg);
  if (!app->conn.cfg) return false;
  struct cfg* cfg = app->conn.cfg;
  // Equal results mean both are given or neither is; exactly one of the two must name the cluster.
  if (str_given(cfg->cluster_addr) == str_given(cfg->cluster_server)) {
    qelt_warn("both cluster_addr and cluster_server are undefined or defined, it only choose one");
    return false;
  }
  if (!__client_init_cluster_addr(app)) return false;

  // The inline filter text takes precedence over the filter file. A null result from either
  // constructor ends the start.
  app->conn.subnet_filter = str_given(cfg->conn_subnet_filter)
                                ? net_filter_str_construct(cfg->conn_subnet_filter)
                                : net_filter_file_construct(cfg->conn_subnet_filter_file);
  if (!app->conn.subnet_filter) return false;
  app->conn.tcp_only_filter = net_filter_file_construct(cfg->rdma_excluded_ips);
  if (!app->conn.tcp_only_filter) return false;
  if (!__client_init_lists(app)) return false;

  app->osd_mapper = osd_mapper_construct();
  app->zone_mapper = zone_mapper_construct();
  app->storage_mirrors = mirror_mapper_construct();
  app->standby_mapper = standby_mapper_construct();
  app->conn.meta_mirrors = mirror_mapper_construct();
  app->osd_states = osd_stat_stor_construct();
  app->mds_states = osd_stat_stor_construct();
  app->s3_stor = s3_stor_construct();
  // The three node stores get a pointer to the connection context inside the app, so they must be
  // destroyed before the app memory is freed.
  app->conn.mgr_nodes = node_host_lib_construct(&app->conn, NODE_TYPE_MGR);
  app->conn.mds_nodes = node_host_lib_construct(&app->conn, NODE_TYPE_MDS);
  app->conn.oss_nodes = node_host_lib_construct(&app->conn, NODE_TYPE_OSD);

  if (!__client_init_local_node(app)) return false;

  app->conn.buff_stor = buff_stor_construct((u64)cfg->conn_msg_buf_num, (u64)cfg->conn_msg_buf_size);
  if (!app->conn.buff_stor) return false;
  // Allocated and initialised in two steps, so client_uninit also needs two: ack_stor_uninit and
  // then kfree.
  app->ack_stor = static_cast<struct ack_stor*>(os_kzalloc(sizeof(struct ack_stor)));
  ack_stor_init(app->ack_stor);
  app->statfs_cache = statfs_cache_construct(app);
  // The callback is in place before client_start runs any module thread.
  app->statfs_cache->refresh_capacity = qelt_ops_refresh_all_osds_capacity;
  app->dcache_mapper = dcache_mapper_construct(app);
  return true;
}

static const char* __client_nic_kind(s32 type) {
  if (type == NIC_TYPE_TCP) return "TCP";
  if (type == NIC_TYPE_RDMA) return "RDMA";
  return "Unknown";
}

// Needs the local node and its connection pool, so it can run only after __client_data_obj_init
// succeeded. Two interfaces give a line such as "eth0[ip TCP] ib0[ip RDMA]".
void __app_log_infos(struct app* app) {
  qelt_info("qelt client version: %s, client_id: %s", QELT_CLIENT_VERSION_STR, app->conn.local_node->str_id);
  auto* usable = static_cast<char*>(os_kzalloc(APP_LOG_NIC_TEXT_LEN));
  auto* extended = static_cast<char*>(os_kzalloc(APP_LOG_NIC_TEXT_LEN));
  auto* prev = static_cast<char*>(os_kzalloc(APP_LOG_NIC_TEXT_LEN));
  struct plist nics;
  plist_init(&nics);
  // Works on a duplicate of the pool's list, which is released below with the pool's own free
  // function.
  node_conn_pool_dup_nic_list(app->conn.local_node->conn_pool, &nics);
  bool first = true;
  plist_for_each(pos, &nics) {
    const auto* nic = static_cast<const struct nic_addr*>(pos->data);
    char ip[NIC_ADDR_IP_STR_LEN];
    nic_addr_ip_to_str(nic, ip);
    char* full = nic_addr_to_str_dup(nic);
    if (first) {
      snprintf(usable, APP_LOG_NIC_TEXT_LEN, "%s[%s %s]", nic->name, ip, __client_nic_kind(nic->type));
      snprintf(extended, APP_LOG_NIC_TEXT_LEN, "{%s}", full);
    } else {
      // snprintf must not read from the buffer it writes to, so the text so far is first copied to
      // prev and then printed back with the next interface appended.
      strscpy(prev, usable, APP_LOG_NIC_TEXT_LEN);
      snprintf(usable, APP_LOG_NIC_TEXT_LEN, "%s %s[%s %s]", prev, nic->name, ip, __client_nic_kind(nic->type));
      strscpy(prev, extended, APP_LOG_NIC_TEXT_LEN);
      snprintf(extended, APP_LOG_NIC_TEXT_LEN, "%s + {%s}", prev, full);
    }
    kfree(full);
    first = false;
  }
  node_conn_pool_free_nic_list(&nics);
  qelt_info("usable nic: %s", usable);
  qelt_debug("extended usable nic: %s", extended);
  kfree(prev);
  kfree(extended);
  kfree(usable);
  if (app->conn.subnet_filter && app->conn.subnet_filter->count)
    qelt_info("net filters: %d", (int)app->conn.subnet_filter->count);
  if (app->conn.tcp_only_filter && app->conn.tcp_only_filter->count)
    qelt_info("tcp-only filters: %d", (int)app->conn.tcp_only_filter->count);
  if (app->prefer_mds.count) qelt_info("prefer mds size: %d", (int)app->prefer_mds.count);
  if (app->prefer_oss.count) qelt_info("prefer osd size: %d", (int)app->prefer_oss.count);
  if (app->prefer_bps_numa_nodes.count)
    qelt_info("prefer bps numa nodes size: %d", (int)app->prefer_bps_numa_nodes.count);
  if (app->prefer_iops_numa_nodes.count)
    qelt_info("prefer iops numa nodes size: %d", (int)app->prefer_iops_numa_nodes.count);
  if (app->conn.cfg->acl_forced_xattr) qelt_warn("ACLs enabled, but enable_xattr are not, please recheck it");
}

// Takes the pointer by reference and clears it after the destructor, so a part that was not built
// is skipped and a second teardown does nothing.
template <typename T>
static void __client_destruct(T*& obj, void (*destruct)(T*)) {
  if (!obj) return;
  destruct(obj);
  obj = nullptr;
}

// Kept apart from __client_destruct because the server is plain allocated memory with an embedded
// thread: the server's contents go first, then the thread, then the memory that holds both.
static void __client_uninit_udp_server(struct app* app) {
  if (!app->udp_server) return;
  udp_server_uninit(app->udp_server);
  os_thread_uninit(&app->udp_server->thread);
  kfree(app->udp_server);
  app->udp_server = nullptr;
}

// Module objects go first, then the nodes, then the mappers and stores, and the configuration
// after the objects that were built from it. Threads must already be joined, since the memory
// holding them is freed here.
void client_uninit(struct app* app) {
  __client_destruct(app->pcc_cleaner, pcc_cleaner_destruct);
  __client_destruct(app->pcc_mgr, pcc_mgr_destruct);
  __client_destruct(app->sla_mgr, sla_mgr_destruct);
  __client_destruct(app->qos_mgr, qos_mgr_destruct);
  __client_destruct(app->projquota_mgr, projquota_mgr_destruct);
  __client_destruct(app->ack_mgr, ack_mgr_destruct);
  __client_destruct(app->core_sync, core_sync_destruct);
  // The pools of the nodes below no longer reach the detector.
  app->conn.nic_detector_ops = nullptr;
  __client_destruct(app->nic_detector, nic_detector_destruct);
  __client_destruct(app->close_error_handler, close_error_handler_destruct);
  __client_uninit_udp_server(app);
  __client_destruct(app->conn.oss_nodes, node_host_lib_destruct);
  __client_destruct(app->conn.mds_nodes, node_host_lib_destruct);
  __client_destruct(app->conn.mgr_nodes, node_host_lib_destruct);
  // The node is reference counted: this drops the object's own reference instead of destroying the
  // node outright.
  if (app->conn.local_node) {
    node_put(app->conn.local_node);
    app->conn.local_node = nullptr;
  }
  __client_destruct(app->osd_mapper, osd_mapper_destruct);
  __client_destruct(app->zone_mapper, zone_mapper_destruct);
  __client_destruct(app->storage_mirrors, mirror_mapper_destruct);
  __client_destruct(app->standby_mapper, standby_mapper_destruct);
  __client_destruct(app->conn.meta_mirrors, mirror_mapper_destruct);
  __client_destruct(app->mds_states, osd_stat_stor_destruct);
  __client_destruct(app->osd_states, osd_stat_stor_destruct);
  __client_destruct(app->s3_stor, s3_stor_destruct);
  __client_destruct(app->statfs_cache, statfs_cache_destruct);
  __client_destruct(app->dcache_mapper, dcache_mapper_destruct);
  if (app->ack_stor) {
    ack_stor_uninit(app->ack_stor);
    kfree(app->ack_stor);
    app->ack_stor = nullptr;
  }
  __client_destruct(app->conn.buff_stor, buff_stor_destruct);
  plist_uninit(&app->prefer_oss);
  plist_uninit(&app->prefer_mds);
  plist_uninit(&app->prefer_bps_numa_nodes);
  plist_uninit(&app->prefer_iops_numa_nodes);
  str_cpy_list_uninit(&app->ifaces);
  __client_destruct(app->conn.tcp_only_filter, net_filter_destruct);
  __client_destruct(app->conn.subnet_filter, net_filter_destruct);
  __client_destruct(app->conn.cfg, cfg_destruct);
  // Freed after cfg, which was constructed from it.
  if (app->mnt_cfg) {
    mnt_cfg_uninit(app->mnt_cfg);
    kfree(app->mnt_cfg);
    app->mnt_cfg = nullptr;
  }
  // The list in use: the UDP handlers may have replaced (and freed) the first one since.
  kfree(app->cluster_addr);
  app->cluster_addr = nullptr;
  // Also fine when the start failed before the tables were built, as kfree accepts null.
  client_iops_free(app);
}

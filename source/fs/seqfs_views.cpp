// The read-only status views of a mount's /proc directory. Each renders its whole text from the
// app in one call; stores are read through their own locked interfaces.
#include "kernel/backing-dev.h"
#include "kernel/errno.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/codec_records.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/nodes/s3_stor.h"
#include "source/fs/pcc_mgr.h"
#include "source/fs/seqfs_entries.h"
#include "source/fs/shrink.h"
#include "source/module/client_slab.h"
#include "source/module/projquota_mgr.h"
#include "source/module/qos_mgr.h"
#include "source/module/sla_mgr.h"
#include "source/os/log.h"

// A text field of the configuration as the kernel's printf shows an absent one.
static const char* __seqfs_str(const char* s) { return s ? s : "(null)"; }
// Null and an empty string both count as no text, whereas __seqfs_str replaces null alone and
// prints an empty string as it is.
static bool __seqfs_has_text(const char* s) { return s && s[0]; }

// --- config --------------------------------------------------------------------------------------

#define CFG_S(name, value) seq_printf(m, "%-32s= %s\n", name, __seqfs_str(value))
// The cast gives printf the type that the format reads, whatever type the field has; a wider value
// would keep its low 32 bits. The CFG macros print to the m of the function that uses them.
#define CFG_U(name, value) seq_printf(m, "%-32s= %u\n", name, (u32)(value))
#define CFG_D(name, value) seq_printf(m, "%-32s= %d\n", name, (int)(value))

// Prints one "name = value" line per setting, the names padded to 32 columns. Most values come
// straight from the configuration, but a few are derived or read from the running mount, so the
// text is not a plain copy of cfg. Readers outside admin mode get the first part and a result of
// 0.
int seqfs_read_config(struct seq_file* m, struct app* app) {
  const struct cfg* cfg = app->conn.cfg;
  const struct node* local = app->conn.local_node;
  int ra_kb = 0;
  const char* ra_name = "";
  char atime[CFG_CLIENT_MNT_TIME_LEN], mnt_time[CFG_CLIENT_MNT_TIME_LEN];
  app_get_mnt_time_text(app, cfg->mnt_src_path_atime, atime, sizeof(atime));
  app_get_mnt_time_text(app, cfg->client_mnt_time, mnt_time, sizeof(mnt_time));
  // sizeof takes the size of the member without evaluating the expression, so the null pointer is
  // not dereferenced.
  char ra_name_buf[sizeof(((struct backing_dev_info*)nullptr)->name)] = "";
  // The mounted flag, the superblock and its s_bdi are tested and used under one hold of the lock.
  // The name is copied out so that nothing reached through app->sb is touched after the unlock.
  // With no mounted superblock the view shows 0 and an empty name.
  spin_lock(&app->mnt_time_lock);
  if (app->mounted && app->sb && app->sb->s_bdi) {
    // Converts pages to KB at 4 KB a page, so 32 pages show as 128.
    ra_kb = (int)(app->sb->s_bdi->ra_pages * 4);
    strscpy(ra_name_buf, app->sb->s_bdi->name, sizeof(ra_name_buf));
    ra_name = ra_name_buf;
  }
  spin_unlock(&app->mnt_time_lock);
  CFG_S("cfg_file", cfg->cfg_file);
  CFG_S("cluster_addr", cfg->cluster_addr);
  CFG_S("cluster_server", cfg->cluster_server);
  // Shows 0 while there is no local node.
  CFG_U("client_num_id", local ? local->num_id : 0);
  CFG_D("enable_cache", cfg->enable_cache);
  CFG_S("mnt_src_path", cfg->mnt_src_path);
  CFG_S("mnt_dest_path", cfg->mnt_dest_path);
  CFG_S("mnt_src_path_atime", atime);
  CFG_S("client_mnt_time", mnt_time);
  CFG_D("read_ahead_kb", ra_kb);
  CFG_S("read_ahead_name", ra_name);
  CFG_U("nr_conn_socks_pernode", cfg->nr_conn_socks_pernode);
  CFG_U("max_inode_cache_counts", cfg->max_inode_cache_counts);
  CFG_U("max_page_cache_gbytes", cfg->max_page_cache_gbytes);
  CFG_U("max_defer_close_files", cfg->max_defer_close_files);
  CFG_D("support_shrink_inode_cache", qelt_support_shrink_inode_cache());
  CFG_D("support_shrink_page_cache", qelt_support_shrink_page_cache());
  CFG_S("prefer_bps_numa_nodes", cfg->prefer_bps_numa_nodes);
  CFG_S("prefer_iops_numa_nodes", cfg->prefer_iops_numa_nodes);
  CFG_D("enable_ro_open", cfg->enable_ro_open);
  CFG_D("enable_no_rw_open", cfg->enable_no_rw_open);
  CFG_D("enable_max_page_cache_hardlimit", cfg->enable_max_page_cache_hardlimit);
  CFG_D("log_level", cfg->log_level);
  // Unlike the admin-only views, which return -1, this one ends normally here, so an ordinary
  // reader still gets the general settings above.
  if (!READ_ONCE(app->admin)) return 0;

  CFG_D("conn_mgr_port_udp", cfg->conn_mgr_port_udp);
  CFG_D("conn_mds_port_udp", cfg->conn_mds_port_udp);
  CFG_D("conn_oss_port_udp", cfg->conn_oss_port_udp);
  CFG_D("conn_mgr_port", cfg->conn_mgr_port);
  CFG_D("conn_mds_port", cfg->conn_mds_port);
  CFG_D("conn_oss_port", cfg->conn_oss_port);
  CFG_D("conn_client_port_udp_base", cfg->conn_client_port_udp_base);
  CFG_D("conn_client_port_udp_shift", cfg->conn_client_port_udp_shift);
  CFG_D("conn_client_port_udp", cfg->conn_client_port_udp);
  // The printed key tells where the list comes from: the _cfg line holds text given directly in
  // the configuration, the _file line names a file. Direct text wins when both are set, and with
  // neither the _file line still appears. The subnet filter below follows the same rule.
  if (__seqfs_has_text(cfg->conn_ip_whitelist))
    CFG_S("conn_ip_whitelist_cfg", cfg->conn_ip_whitelist);
  else
    CFG_S("conn_ip_whitelist_file", cfg->conn_ip_whitelist_file);
  if (__seqfs_has_text(cfg->conn_subnet_filter))
    CFG_S("conn_subnet_filter_cfg", cfg->conn_subnet_filter);
  else
    CFG_S("conn_subnet_filter_file", cfg->conn_subnet_filter_file);
  // Taken from the running app's aio_max_iodepth, not from a configuration field.
  CFG_U("nr_aio_worker", app->aio_max_iodepth);
  CFG_D("enable_aio", cfg->enable_aio);
  // The flag the app holds now, which is not a cfg field; enable_projquota below is read the same
  // way.
  CFG_D("enable_qos", READ_ONCE(app->qos_enabled));
  CFG_D("enable_acl", cfg->enable_acl);
  CFG_D("enable_xattr", cfg->enable_xattr);
  // Not a setting of its own but the inverse of enable_global_append_lock: when that is 1, this
  // line shows 0.
  CFG_D("enable_local_append_lock", !cfg->enable_global_append_lock);
  CFG_D("enable_global_file_lock", cfg->enable_global_file_lock);
  CFG_D("enable_global_append_lock", cfg->enable_global_append_lock);
  CFG_D("enable_single_mode", cfg->enable_single_mode);
  CFG_D("enable_projquota", READ_ONCE(app->projquota_enabled));
  CFG_D("enable_local_sla", cfg->enable_local_sla);
  CFG_D("enable_remote_fsync", cfg->enable_remote_fsync);
  CFG_D("enable_nfsv4", cfg->enable_nfsv4);
  CFG_D("enable_esxi_nfs", cfg->enable_esxi_nfs);
  CFG_D("enable_lazy_read_eof", cfg->enable_lazy_read_eof);
  CFG_D("enable_hardlink_as_symlink", cfg->enable_hardlink_as_symlink);
  CFG_D("enable_symlink_cache", cfg->enable_symlink_cache);
  CFG_D("enable_pcc", cfg->enable_pcc);
  CFG_S("pcc_mnt_path", cfg->pcc_mnt_path);
  CFG_D("pcc_expire_sec", cfg->pcc_expire_secs);
  CFG_D("enable_rdma", cfg->enable_rdma);
  CFG_D("enable_multi_channel", cfg->enable_multi_channel);
  CFG_U("rdma_buf_num", cfg->rdma_buf_num);
  CFG_U("rdma_buf_size", cfg->rdma_buf_size);
  CFG_U("rdma_tos", cfg->rdma_tos);
  CFG_U("rdma_mode", cfg->rdma_mode);
  CFG_S("rdma_excluded_ips", cfg->rdma_excluded_ips);
  CFG_D("conn_fallback_sec", cfg->conn_fallback_sec);
  CFG_D("conn_rw_retry_sec", cfg->conn_rw_retry_sec);
  CFG_D("statfs_cache_sec", cfg->statfs_cache_sec);
  CFG_U("cache_page_valid_ms", cfg->cache_page_valid_ms);
  CFG_U("cache_dir_valid_ms", cfg->cache_dir_valid_ms);
  CFG_U("cache_file_valid_ms", cfg->cache_file_valid_ms);
  CFG_U("cache_inode_valid_ms", cfg->cache_inode_valid_ms);
  CFG_U("cache_readdir_valid_ms", cfg->cache_readdir_valid_ms);
  CFG_U("defer_close_interval_ms", cfg->defer_close_interval_ms);
  CFG_D("projquota_sync_sec", cfg->projquota_sync_sec);
  CFG_D("projquota_round_up_size_in_MB", cfg->projquota_round_up_size_in_MB);
  CFG_D("osd_upd_stats_sec", cfg->osd_upd_stats_sec);
  CFG_D("osd_down_timeout_sec", cfg->osd_down_timeout_sec);
  CFG_D("core_sync_timeout_sec", cfg->core_sync_timeout_sec);
  CFG_D("sock_send_timeout_sec", cfg->sock_send_timeout_sec);
  CFG_D("sock_recv_timeout_sec", cfg->sock_recv_timeout_sec);
  CFG_U("multiplied_dir_size", cfg->multiplied_dir_size);
  // Not a member of cfg, unlike the values around it.
  CFG_D("thin_pool", thin_pool);
  CFG_D("pagecache_bypass_threshold", cfg->pagecache_bypass_threshold);
  return 0;
}
SEQFS_DEFINE_SHOW(config)

// --- nodes ---------------------------------------------------------------------------------------

// The connection lines of one interface of a node. local holds copies of the client's interfaces,
// whose counters are overwritten with the sockets to this peer interface.
static void __seqfs_show_peer_conns(struct seq_file* m, struct node_conn_pool* pool, const struct nic_addr* peer,
                                    struct plist* local, bool split) {
  u32 count = 0;
  // One call yields both the total for this peer interface and, in local, the share of each of the
  // client's interfaces. The split output below relies on those counters, so it has to follow this
  // call.
  node_conn_pool_get_sock_conn_by_peer_nic(pool, peer, local, &count);
  // An interface without sockets prints nothing, so a node can be listed with no connection line
  // at all.
  if (!count) return;
  char name[NIC_ADDR_STR_LEN];
  bool fallback = false;
  node_conn_pool_get_peer_full_name(pool, peer, sizeof(name), name, &fallback);
  const char* type = nic_type_to_str(peer->type);
  const char* suffix = fallback ? " [fallback]" : "";
  if (!split) {
    seq_printf(m, "    connections: %-4s %4u(%s%s);\n", type, count, name, suffix);
    return;
  }
  // Counts the sockets not yet accounted for by a local interface. With count 8 and two matching
  // interfaces holding 3 and 4, rest goes from 8 to 5 to 1, and the last line reports the
  // remaining 1.
  u32 rest = count;
  plist_for_each(pos, local) {
    const auto* l = static_cast<const struct nic_addr*>(pos->data);
    // Interfaces of another type, or with no open socket to this peer, get no line and leave rest
    // as it is.
    if (l->type != peer->type || l->open_socks <= 0) continue;
    char ip[NIC_ADDR_IP_STR_LEN];
    nic_addr_ip_to_str(l, ip);
    seq_printf(m, "    connections: %-4s %4u/%-4u(%s->%s%s);\n", type, (u32)l->in_use, (u32)l->open_socks, ip, name,
               suffix);
    // Subtracts at most what is left, because rest is unsigned and would wrap to a huge number:
    // with rest 2 and 3 open sockets it becomes 0.
    rest -= rest < (u32)l->open_socks ? rest : (u32)l->open_socks;
  }
  // Sockets that matched no local interface are shown without a local address, and with blanks
  // where the in-use count would stand.
  if (rest) seq_printf(m, "    connections: %-4s      %-4u(%s%s);\n", type, rest, name, suffix);
}

// Shared by the three node views, which differ in the store they pass. It takes references on the
// store's nodes, prints each node with its connections, and drops the references at the end.
// Without admin mode it returns -1 before touching the store.
int seqfs_read_nodes(struct seq_file* m, struct app* app, struct node_host_lib* store) {
  if (!READ_ONCE(app->admin)) return -1;
  struct plist nodes;
  plist_init(&nodes);
  // The null test comes first, so the store is not used when absent. A missing store and a failed
  // reference call both give an empty view and a log entry, with 0 as the result.
  if (!store || node_host_lib_ref_all_nodes(store, &nodes)) {
    qelt_err("failed to node host lib ref tree node");
    plist_uninit(&nodes);
    return 0;
  }
  const bool split = app->conn.cfg->enable_multi_channel;
  // Stays null without a local node; the loop then works with an empty local list, and the "Local
  // Nic Info" part is left out.
  struct node_conn_pool* local_pool = app->conn.local_node ? app->conn.local_node->conn_pool : nullptr;
  // Read once before the loop, so that every node is compared with the same owner.
  const u64 owner = node_host_lib_get_root_owner(store);
  plist_for_each(pos, &nodes) {
    struct node* node = static_cast<struct node*>(pos->data);
    seq_printf(m, "%s [ID: %u]\n", node->str_id, node->num_id);
    // The owner's id is compared with node ids only when the owner is not mirrored; for a mirrored
    // owner no node gets the root line.
    if (!root_owner_mirrored(owner) && root_owner_id(owner) == node->num_id) seq_puts(m, "    root: <yes>\n");
    struct plist local, peers;
    plist_init(&local);
    plist_init(&peers);
    // Copied anew for each node and shared by all of its peer interfaces, whose calls overwrite
    // the counters in turn. Without a local pool the list is empty, and in split mode the full
    // count then falls to the line without a local address.
    if (local_pool) node_conn_pool_dup_nic_list(local_pool, &local);
    node_conn_pool_dup_nic_list(node->conn_pool, &peers);
    // This line means that the node has no interfaces listed; interfaces that merely have no
    // sockets do not trigger it.
    if (!peers.head) seq_puts(m, "    connections: <none>\n");
    plist_for_each(p, &peers)
        __seqfs_show_peer_conns(m, node->conn_pool, static_cast<const struct nic_addr*>(p->data), &local, split);
    node_conn_pool_free_nic_list(&peers);
    node_conn_pool_free_nic_list(&local);
  }
  if (split && local_pool) {
    struct plist local;
    plist_init(&local);
    // A fresh copy is needed because the lists in the loop had their counters narrowed to a single
    // peer interface.
    node_conn_pool_dup_nic_list(local_pool, &local);
    seq_puts(m, "\nLocal Nic Info: ");
    plist_for_each(pos, &local) {
      const auto* l = static_cast<const struct nic_addr*>(pos->data);
      // Ethernet interfaces are left out, so a client that has nothing else shows the bare
      // heading.
      if (l->link_layer == NIC_LINK_LAYER_ETHERNET) continue;
      seq_printf(m, "%s(%s %s)[%u/%u]; ", l->name, nic_link_layer_type_to_str((u32)l->link_layer),
                 nic_type_to_str(l->type), (u32)nic_addr_counter_read(&l->in_use),
                 (u32)nic_addr_counter_read(&l->open_socks));
    }
    seq_puts(m, "\n");
    node_conn_pool_free_nic_list(&local);
  }
  // The loop above uses the nodes under these references, so they are dropped after the last use.
  // This call needs the list and must come before plist_uninit.
  node_host_lib_put_all_nodes(&nodes);
  plist_uninit(&nodes);
  return 0;
}

// The cast is unchecked: private_ must hold the mount's app.
static struct app* __seqfs_app(struct seq_file* m) { return static_cast<struct app*>(m->private_); }

// The result is passed on unchanged, and seq_file treats a negative value from a show function as
// a failed read, so -1 outside admin mode reaches the reader as an error.
int __seqfs_read_mgr_nodes(struct seq_file* m, void*) {
  return seqfs_read_nodes(m, __seqfs_app(m), __seqfs_app(m)->conn.mgr_nodes);
}
int __seqfs_read_meta_nodes(struct seq_file* m, void*) {
  return seqfs_read_nodes(m, __seqfs_app(m), __seqfs_app(m)->conn.mds_nodes);
}
int __seqfs_read_osd_nodes(struct seq_file* m, void*) {
  return seqfs_read_nodes(m, __seqfs_app(m), __seqfs_app(m)->conn.oss_nodes);
}

// --- client_info ---------------------------------------------------------------------------------

int seqfs_read_client_info(struct seq_file* m, struct app* app) {
  if (!READ_ONCE(app->admin)) return -1;
  struct node* local = app->conn.local_node;
  seq_printf(m, "client id: %s\n", local ? local->str_id : "");
  seq_puts(m, "    interfaces:\n");
  // Without a local node the view ends after an empty id and the bare heading, still with 0.
  if (!local) return 0;
  struct plist nics;
  plist_init(&nics);
  node_conn_pool_dup_nic_list(local->conn_pool, &nics);
  plist_for_each(pos, &nics) {
    // The text is allocated for the caller, so it is freed after printing. A null result prints as
    // "(null)", and kfree accepts null.
    char* text = nic_addr_to_str_dup_light(static_cast<const struct nic_addr*>(pos->data));
    seq_printf(m, "    %s\n", __seqfs_str(text));
    kfree(text);
  }
  node_conn_pool_free_nic_list(&nics);
  return 0;
}
SEQFS_DEFINE_SHOW(client_info)

// --- mds_state, osd_state ------------------------------------------------------------------------

int seqfs_read_osd_states(struct seq_file* m, struct app* app, bool is_meta) {
  if (!READ_ONCE(app->admin)) return -1;
  struct osd_stat_stor* states = is_meta ? app->mds_states : app->osd_states;
  struct node_host_lib* store = is_meta ? app->conn.mds_nodes : app->conn.oss_nodes;
  // A missing state store or node store gives an empty view, not an error.
  if (!states || !store) return 0;
  struct plist ids, reach, consist;
  plist_init(&ids);
  plist_init(&reach);
  plist_init(&consist);
  // Fills three parallel lists: entries at the same position describe the same id, which is why
  // the loop below moves the three cursors together. It stops as soon as one list runs out.
  osd_stat_stor_get_states_as_lists(states, &ids, &reach, &consist);
  struct plist_node* r = reach.head;
  struct plist_node* c = consist.head;
  for (struct plist_node* i = ids.head; i && r && c; i = i->next, r = r->next, c = c->next) {
    // The list stores the number itself in the data pointer, so there is nothing to free per
    // entry.
    const u16 id = (u16)plist_data_to_val(i->data);
    struct node* node;
    if (is_meta) {
      // Metadata ids are looked up directly as node ids, while storage ids need osd_mapper to find
      // the node they belong to.
      node = node_host_lib_ref_node(store, id);
    } else {
      int status = 0;
      node = node_host_lib_ref_node_by_osd(store, id, app->osd_mapper, &status);
    }
    // The listing ends at the first id that no known node answers for.
    if (!node) break;
    seq_printf(m, "[Osd ID: %hu] @ %s: %s / %s \n", id, node_get_node_id_with_type_str(node),
               osd_stat_stor_reach_stat_to_str((u32)plist_data_to_val(r->data)),
               osd_stat_stor_consist_stat_to_str((u32)plist_data_to_val(c->data)));
    // Both lookups return a referenced node; the reference is held until its name has been
    // printed.
    node_put(node);
  }
  plist_uninit(&ids);
  plist_uninit(&reach);
  plist_uninit(&consist);
  return 0;
}

int __seqfs_read_mds_states(struct seq_file* m, void*) { return seqfs_read_osd_states(m, __seqfs_app(m), true); }
int __seqfs_read_osd_states(struct seq_file* m, void*) { return seqfs_read_osd_states(m, __seqfs_app(m), false); }

// --- version -------------------------------------------------------------------------------------

int seqfs_read_version(struct seq_file* m, struct app* app) {
  // Admin mode changes the wording here but is not required to read the view.
  if (READ_ONCE(app->admin))
    seq_printf(m, "%s in admin mode\n", QELT_CLIENT_VERSION_STR);
  else
    seq_printf(m, "%s\n", QELT_CLIENT_VERSION_STR);
  return 0;
}
SEQFS_DEFINE_SHOW(version)

// --- project quota, QoS, SLA ---------------------------------------------------------------------

// Rows text of a service (owned by the caller), printed as one "%s\n"; none prints an empty line.
static void __seqfs_put_rows(struct seq_file* m, char* rows) {
  seq_printf(m, "%s\n", rows ? rows : "");
  // kfree accepts null, so a service without rows needs no branch.
  kfree(rows);
}

// The heading is formatted here while the rows arrive as finished text, so a change of column
// width has to be made in projquota_fill_datas as well. The QoS and SLA views depend on their row
// functions in the same way.
int seqfs_read_projquota_infos(struct seq_file* m, struct app* app) {
  seq_printf(m, "%32s  %16s  %16s  %16s  %16s  %16s  %8s  %s\n", "UUID", "ProjectID", "SpaceUsed", "SpaceLimits",
             "InodeUsed", "InodeLimits", "Local", "Path");
  __seqfs_put_rows(m, projquota_fill_datas(app));
  return 0;
}
SEQFS_DEFINE_SHOW(projquota_infos)

int seqfs_read_qos_info(struct seq_file* m, struct app* app) {
  seq_puts(m, "\n");
  seq_printf(m, "%32s  %12s  %12s  %12s  %12s  %12s  %12s  %12s  %8s  %s\n", "UUID", "R_IOPS", "W_IOPS", "IOPS_TOTAL",
             "R_BPS", "W_BPS", "BPS_TOTAL", "QPS", "Local", "Path");
  __seqfs_put_rows(m, fill_qos_info_datas(app));
  return 0;
}
SEQFS_DEFINE_SHOW(qos_info)

int seqfs_read_sla_info(struct seq_file* m, struct app* app) {
  // May be null. The counters then show 0 and both row blocks become empty lines, so the layout
  // stays the same.
  struct sla_mgr* sla = app->sla_mgr;
  // The relaxed loads read each counter whole but set no order between them, so the two numbers
  // may belong to slightly different moments.
  seq_printf(m, "local_append_write_times  = %llu\n",
             sla ? (unsigned long long)__atomic_load_n(&sla->local_append_write_times, __ATOMIC_RELAXED) : 0ULL);
  seq_printf(m, "global_append_write_times = %llu\n",
             sla ? (unsigned long long)__atomic_load_n(&sla->global_append_write_times, __ATOMIC_RELAXED) : 0ULL);
  seq_puts(m, "\n");
  // The empty 22-column field only pushes the Path heading to the right.
  seq_printf(m, "%26s  %12s %12s  %12s %12s  %12s %12s  %12s %12s %22s%s\n", "UUID", "R_IOPS", "W_IOPS", "R_BPS",
             "W_BPS", "R_SYSCALLS", "W_SYSCALLS", "R_TOTAL", "W_TOTAL", "", "Path");
  __seqfs_put_rows(m, sla ? fill_sla_info_datas(app) : nullptr);
  seq_puts(m, "\n");
  // A second block of rows, set off by an empty line and printed without a heading from this
  // function.
  __seqfs_put_rows(m, sla ? fill_sla_full_info_datas(app) : nullptr);
  return 0;
}
SEQFS_DEFINE_SHOW(sla_info)

// --- client cache --------------------------------------------------------------------------------

int seqfs_read_pcc_stat(struct seq_file* m, struct app* app) {
  if (!READ_ONCE(app->admin)) return -1;
  const struct cfg* cfg = app->conn.cfg;
  struct pcc_mgr* mgr = app->pcc_mgr;
  // Zeroed so that, without a manager, the sizes print as 0 and the path is null.
  struct pcc_dump d = {};
  char* users = nullptr;
  if (mgr) {
    pcc_mgr_dump_stat(mgr, &d);
    users = pcc_manager_dump_stat(mgr);
  }
  char avail[32], total[32];
  // A block size of 1 makes the first argument a byte count, and STRING_UNITS_2 selects powers of
  // 1024: 1536 becomes "1.50 KiB".
  string_get_size(d.avail_bytes, 1, STRING_UNITS_2, avail, sizeof(avail));
  string_get_size(d.total_bytes, 1, STRING_UNITS_2, total, sizeof(total));
  seq_printf(m, "%8s %24s %24s %24s %12s\n", "uid", "bytes_cached", "bytes_total_read", "bytes_reload", "cache_hit");
  seq_printf(m, "%s\n", users ? users : "");
  seq_printf(m, "cache: %7s (in config file)\n", cfg->enable_pcc ? "enable" : "disable");
  // The condition groups as (mgr && valid), so the manager is not queried when null and the state
  // reads "invalid". The next line works alike and reads "not full". The configured switch above
  // is independent of both.
  seq_printf(m, "cache: %7s (in running status)\n", mgr && pcc_mgr_cache_valid(mgr) ? "valid" : "invalid");
  seq_printf(m, "cache: %s\n", mgr && pcc_mgr_is_cache_full(mgr) ? "full" : "not full");
  seq_printf(m, "cache path: %s\n", d.path ? d.path : "");
  // The first number is the manager's current value and the second the configured one; without a
  // manager both are the configured value.
  seq_printf(m, "cache expireSecs %d (default: %ds)\n",
             mgr ? (int)pcc_mgr_get_expire_secs(mgr) : (int)cfg->pcc_expire_secs, (int)cfg->pcc_expire_secs);
  seq_printf(m, "cache avail/total: %s / %s\n", avail, total);
  // The user rows and d.path belong to this function and are released after the last line that
  // prints them.
  kfree(users);
  kfree(d.path);
  return 0;
}
SEQFS_DEFINE_SHOW(pcc_stat)

// --- s3_tiering_cfg ------------------------------------------------------------------------------

int seqfs_read_s3_tiering_cfgs(struct seq_file* m, struct app* app) {
  struct plist cfgs;
  plist_init(&cfgs);
  // Without a store the list stays empty and the view consists of the heading alone.
  if (app->s3_stor) s3_stor_get_tiering_cfg_as_lists(app->s3_stor, &cfgs);
  seq_printf(m, "%-16s  %-20s  %-16s  %-16s  %-16s  %-8s  %-32s  %-s  %-s\n", "TieringID", "EntryID", "DefaultBID",
             "BackupBID", "DefaultState", "ColdTime", "Timer", "Path", "Policy");
  plist_for_each(pos, &cfgs) {
    const auto* c = static_cast<const struct s3_tiering_cfg*>(pos->data);
    seq_printf(m, "%-16u  %-20s  %-16u  %-16u  %-8u  %-16lld  %-32s  %-s  %-s\n", c->tiering_id,
               __seqfs_str(c->entry_id), c->default_bid, c->backup_bid, (u32)c->default_state, (long long)c->cold_time,
               __seqfs_str(c->timer), __seqfs_str(c->path), __seqfs_str(c->policy));
  }
  // The entries are freed in a second walk, once printing is done. It must come before
  // plist_uninit, which takes away the list nodes that lead to them.
  plist_for_each(pos, &cfgs) s3_tiering_cfg_free(static_cast<struct s3_tiering_cfg*>(pos->data));
  plist_uninit(&cfgs);
  return 0;
}
SEQFS_DEFINE_SHOW(s3_tiering_cfgs)

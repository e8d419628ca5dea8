// The status views of a mount's /proc directory against a fixture cluster: the texts written by
// hand from the view formats, in and out of admin mode; nodes with and without connections to a
// devcluster server; target states ending at the first unknown target; tiering rows; and readers
// of every view while mounts come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_server.h"
#include "kernel/errno.h"
#include "kernel/host/kproc.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/codec_records.h"
#include "source/common/net/sock/sock.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/nodes/s3_stor.h"
#include "source/module/projquota_mgr.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/pool_env.h"
#include "tests/support/quota_env.h"
#include "tests/unit/seqfs/seqfs_fixture.h"

using qelt_test::seqfs_client;

namespace {

// A node in its store, with one IPv4 TCP interface on loopback.
struct node* add_node(struct app* app, u32 type, const char* sid, u32 id, u16 port, bool with_nic = true) {
  struct plist nics;
  plist_init(&nics);
  if (with_nic) {
    auto* rec = static_cast<struct nic_addr*>(kmalloc(sizeof(struct nic_addr), GFP_KERNEL));
    *rec = qelt_test::nic_of({"127.0.0.1"});
    plist_add_tail(&nics, rec);
  }
  struct node* n = node_construct(&app->conn, sid, id, 0, port, &nics);
  // The list and the kmalloc'd records still on it are released right after the construction, so
  // both paths through with_nic leave nothing behind.
  plist_uninit_kfree_data(&nics);
  bit_stor_set_bit(&n->features, 0, true);
  // The type is assigned after node_construct, and the id/type string is reset after that; in the
  // other order the string would be rebuilt from the earlier type.
  n->type = type;
  node_reset_id_type_str(n);
  // A type that is neither MGR nor MDS falls through to the storage node store, which is where the
  // NODE_TYPE_OSD node of this test goes.
  struct node_host_lib* store = type == NODE_TYPE_MGR   ? app->conn.mgr_nodes
                                : type == NODE_TYPE_MDS ? app->conn.mds_nodes
                                                        : app->conn.oss_nodes;
  // Two references are needed: one goes to the store through `give`, the other belongs to the
  // caller, who drops it with node_put. `give` is a separate variable because the store gets its
  // address; n stays valid for the return whatever is written there.
  node_get(n);
  struct node* give = n;
  node_host_lib_add_or_update_node(store, &give);
  return n;
}

// Turns rows of {id, reachability, consistency} into the three parallel lists that the store's
// sync takes: position i of each list describes the same target. A row must hold at least three
// values, as r[0] to r[2] are read unchecked. The row {102, OSD_REACH_DOWN, OSD_CONSIST_DIRTY}
// puts 102 in ids, the down state in reach and the dirty state in consist.
void set_states(struct osd_stat_stor* store, std::vector<std::vector<u64>> rows) {
  struct plist ids, reach, consist;
  plist_init(&ids);
  plist_init(&reach);
  plist_init(&consist);
  for (const auto& r : rows) {
    plist_add_tail_val(&ids, r[0]);
    plist_add_tail_val(&reach, r[1]);
    plist_add_tail_val(&consist, r[2]);
  }
  osd_stat_stor_sync_states(store, &ids, &reach, &consist);
  // The elements are plain numbers, not pointers to allocated records, so plist_uninit is enough
  // here, unlike the interface list in add_node.
  plist_uninit(&ids);
  plist_uninit(&reach);
  plist_uninit(&consist);
}

// Builds the key column of a config line: the name filled with spaces to 32 characters, then "= ",
// 34 in all. "log_level" gets 23 spaces. resize would cut a longer name, but the longest key used
// here, enable_max_page_cache_hardlimit, has 31 characters.
std::string pad(const char* name) {
  std::string s(name);
  s.resize(32, ' ');
  return s + "= ";
}

}  // namespace

// Outside admin mode the whole text is compared. In admin mode that same text must be the
// unchanged beginning; what follows is checked for its keys and their order, and for the values of
// a chosen few.
TEST(seqfs_views, config_shows_the_mount_record_and_admin_mode_adds_the_rest) {
  seqfs_client c({"cluster_addr = 127.0.0.1", "nr_conn_socks_pernode = 8", "max_defer_close_files = 20000",
                  "conn_subnet_filter = 127.0.0.0/8", "enable_ro_open = true"});
  ASSERT_TRUE(c.built);
  const std::string base =
      pad("cfg_file") + c.env.cfg_path + "\n" + pad("cluster_addr") + "127.0.0.1\n" + pad("cluster_server") + "\n" +
      pad("client_num_id") + "0\n" + pad("enable_cache") + "0\n" + pad("mnt_src_path") + "/\n" + pad("mnt_dest_path") +
      "/\n" + pad("mnt_src_path_atime") + "\n" + pad("client_mnt_time") + "\n" + pad("read_ahead_kb") + "0\n" +
      pad("read_ahead_name") + "\n" + pad("nr_conn_socks_pernode") + "8\n" + pad("max_inode_cache_counts") + "0\n" +
      pad("max_page_cache_gbytes") + "0\n" + pad("max_defer_close_files") + "20000\n" +
      pad("support_shrink_inode_cache") + "0\n" + pad("support_shrink_page_cache") + "1\n" +
      pad("prefer_bps_numa_nodes") + "\n" + pad("prefer_iops_numa_nodes") + "\n" + pad("enable_ro_open") + "1\n" +
      pad("enable_no_rw_open") + "0\n" + pad("enable_max_page_cache_hardlimit") + "0\n" + pad("log_level") + "3\n";
  EXPECT_EQ(c.read("config"), base);
  // The view shows the configuration as parsed, not the run-time tunables.
  EXPECT_EQ(c.write("enable_ro_open", "0"), 1);
  EXPECT_EQ(c.read("config"), base);

  c.admin(true);
  const std::string full = c.read("config");
  // This must be an ASSERT: the split below starts at base.size() and makes sense only if the text
  // really begins with base.
  ASSERT_EQ(full.compare(0, base.size(), base), 0) << full;
  const char* admin_keys[] = {"conn_mgr_port_udp",
                              "conn_mds_port_udp",
                              "conn_oss_port_udp",
                              "conn_mgr_port",
                              "conn_mds_port",
                              "conn_oss_port",
                              "conn_client_port_udp_base",
                              "conn_client_port_udp_shift",
                              "conn_client_port_udp",
                              "conn_ip_whitelist_file",
                              "conn_subnet_filter_cfg",
                              "nr_aio_worker",
                              "enable_aio",
                              "enable_qos",
                              "enable_acl",
                              "enable_xattr",
                              "enable_local_append_lock",
                              "enable_global_file_lock",
                              "enable_global_append_lock",
                              "enable_single_mode",
                              "enable_projquota",
                              "enable_local_sla",
                              "enable_remote_fsync",
                              "enable_nfsv4",
                              "enable_esxi_nfs",
                              "enable_lazy_read_eof",
                              "enable_hardlink_as_symlink",
                              "enable_symlink_cache",
                              "enable_pcc",
                              "pcc_mnt_path",
                              "pcc_expire_sec",
                              "enable_rdma",
                              "enable_multi_channel",
                              "rdma_buf_num",
                              "rdma_buf_size",
                              "rdma_tos",
                              "rdma_mode",
                              "rdma_excluded_ips",
                              "conn_fallback_sec",
                              "conn_rw_retry_sec",
                              "statfs_cache_sec",
                              "cache_page_valid_ms",
                              "cache_dir_valid_ms",
                              "cache_file_valid_ms",
                              "cache_inode_valid_ms",
                              "cache_readdir_valid_ms",
                              "defer_close_interval_ms",
                              "projquota_sync_sec",
                              "projquota_round_up_size_in_MB",
                              "osd_upd_stats_sec",
                              "osd_down_timeout_sec",
                              "core_sync_timeout_sec",
                              "sock_send_timeout_sec",
                              "sock_recv_timeout_sec",
                              "multiplied_dir_size",
                              "thin_pool",
                              "pagecache_bypass_threshold"};
  std::vector<std::string> lines;
  // Cuts the admin part into lines without their newlines, resuming one past each newline found.
  // It counts on the text ending in a newline, as base does.
  for (size_t at = base.size(); at < full.size();) {
    size_t nl = full.find('\n', at);
    lines.push_back(full.substr(at, nl - at));
    at = nl + 1;
  }
  // The count is asserted before the loop because the loop runs over lines and uses the same index
  // into admin_keys; an extra line in the view would read past the array.
  ASSERT_EQ(lines.size(), sizeof(admin_keys) / sizeof(admin_keys[0])) << full;
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].substr(0, 34), pad(admin_keys[i])) << i;
  // The first and the last occurrence coincide only if there is one. base already ends with
  // log_level, so a second one could only come from the admin part.
  EXPECT_EQ(full.find(pad("log_level")), full.rfind(pad("log_level"))) << "log_level is printed once";
  // Of these values, only the subnet filter comes from the lines given to the fixture above, and
  // it appears under the key conn_subnet_filter_cfg. The 604800000 ms of cache_page_valid_ms are 7
  // days (7 * 86400 * 1000).
  for (const std::string& want :
       {pad("conn_subnet_filter_cfg") + "127.0.0.0/8\n",
        pad("conn_ip_whitelist_file") + "/etc/qelt/ipwhitelist-client\n", pad("enable_local_append_lock") + "1\n",
        pad("enable_qos") + "1\n", pad("pcc_expire_sec") + "3600\n", pad("cache_page_valid_ms") + "604800000\n",
        pad("rdma_mode") + "3\n", pad("thin_pool") + "0\n", pad("pagecache_bypass_threshold") + "1048576\n"})
    EXPECT_NE(full.find(want), std::string::npos) << want;
}

TEST(seqfs_views, version_and_the_admin_only_views) {
  seqfs_client c;
  ASSERT_TRUE(c.built);
  EXPECT_EQ(c.read("version"), "6.13.1.0.981rovo\n");
  // A refused view must give both an empty text and -EPERM. err starts at 0 in each pass, so an
  // error left from the previous view cannot satisfy the check.
  for (const char* v : {"mgr_nodes", "mds_nodes", "osd_nodes", "client_info", "mds_state", "osd_state", "pcc_stat"}) {
    int err = 0;
    EXPECT_EQ(c.read(v, &err), "") << v;
    EXPECT_EQ(err, -EPERM) << v;
  }
  c.admin(true);
  EXPECT_EQ(c.read("version"), "6.13.1.0.981rovo in admin mode\n");
  // The session id is not known beforehand, so the expected text is put together from the mount's
  // own id.
  EXPECT_EQ(c.read("client_info"), "client id: " + std::string(procfs_get_session_id(c.app())) +
                                       "\n    interfaces:\n    eth0[ip: 127.0.0.1; type: TCP/IPv4]\n");
  EXPECT_EQ(c.read("pcc_stat"),
            "     uid             bytes_cached         bytes_total_read             bytes_reload    cache_hit\n"
            "\n"
            "cache: disable (in config file)\n"
            "cache: invalid (in running status)\n"
            "cache: not full\n"
            "cache path: \n"
            "cache expireSecs 3600 (default: 3600s)\n"
            "cache avail/total: 0 B / 0 B\n");
  // Empty stores give only what precedes the rows.
  EXPECT_EQ(c.read("mgr_nodes"), "");
  EXPECT_EQ(c.read("osd_state"), "");
  EXPECT_EQ(c.read("s3_tiering_cfg"),
            "TieringID         EntryID               DefaultBID        BackupBID         DefaultState      ColdTime  "
            "Timer                             Path  Policy\n");
  // The empty line at the end is a footer and not part of the header: in the quota test at the
  // end, the row stands between the two. A change to the view has to keep it after the last row.
  EXPECT_EQ(c.read("projquota_info"),
            "                            UUID         ProjectID         SpaceUsed       SpaceLimits         InodeUsed  "
            "     InodeLimits     Local  Path\n\n");
  EXPECT_EQ(c.read("qos_info"),
            "\n                            UUID        R_IOPS        W_IOPS    IOPS_TOTAL         R_BPS         W_BPS  "
            "   BPS_TOTAL           QPS     Local  Path\n\n");
  EXPECT_EQ(c.read("sla_info"),
            "local_append_write_times  = 0\nglobal_append_write_times = 0\n\n"
            "                      UUID        R_IOPS       W_IOPS         R_BPS        W_BPS    R_SYSCALLS   "
            "W_SYSCALLS       R_TOTAL      W_TOTAL                       Path\n\n\n\n");
}

TEST(seqfs_views, nodes_with_their_connections_and_target_states) {
  devcluster::server srv;
  // Port 0 lets the system choose a free port, so the server has to be started before srv.port()
  // is passed to the nodes.
  ASSERT_EQ(srv.start("127.0.0.1", 0, false), 0);
  seqfs_client c;
  ASSERT_TRUE(c.built);
  c.admin(true);
  struct app* a = c.app();
  // Both metadata nodes lead to the same server but have their own pools, so sockets acquired for
  // mds-a must not show up under mds-b.
  struct node* mds = add_node(a, NODE_TYPE_MDS, "mds-a", 11, srv.port());
  struct node* idle = add_node(a, NODE_TYPE_MDS, "mds-b", 12, srv.port());
  struct node* bare = add_node(a, NODE_TYPE_OSD, "oss-a", 21, srv.port(), false);
  ASSERT_TRUE(node_host_lib_set_root_owner(a->conn.mds_nodes, root_owner_make(11, false), true));

  // Both sockets are acquired before one is released; otherwise the second call could get the
  // first socket back. The pool then holds two, one in use and one free: the view counts 2 and
  // does not mark the peer busy.
  struct qelt_sock* busy = node_conn_pool_acquire_sock(mds->conn_pool);
  struct qelt_sock* free1 = node_conn_pool_acquire_sock(mds->conn_pool);
  ASSERT_TRUE(busy && free1);
  node_conn_pool_release_sock(mds->conn_pool, free1);
  const std::string peer = busy->name;

  EXPECT_EQ(c.read("mds_nodes"),
            "mds-a [ID: 11]\n    root: <yes>\n    connections: TCP     2(" + peer + ");\n" + "mds-b [ID: 12]\n");
  EXPECT_EQ(c.read("osd_nodes"), "oss-a [ID: 21]\n    connections: <none>\n");

  // With every socket in use the peer is shown busy.
  struct qelt_sock* again = node_conn_pool_acquire_sock(mds->conn_pool);
  // The pool must hand back the released socket instead of opening a third, so the count in the
  // next text stays 2 and both are in use.
  ASSERT_EQ(again, free1);
  EXPECT_EQ(c.read("mds_nodes"),
            "mds-a [ID: 11]\n    root: <yes>\n    connections: TCP     2(" + peer + " busy);\n" + "mds-b [ID: 12]\n");

  // Under the per-local split, sockets that no client interface accounts for (loopback sockets
  // are bound to none) are shown as a remainder.
  a->conn.cfg->enable_multi_channel = true;
  // One of the two sockets is free again, so the busy mark is gone in the split form as well. This
  // form also ends with a "Local Nic Info" heading, printed once after the last node.
  node_conn_pool_release_sock(mds->conn_pool, again);
  EXPECT_EQ(c.read("mds_nodes"), "mds-a [ID: 11]\n    root: <yes>\n    connections: TCP       2   (" + peer + ");\n" +
                                     "mds-b [ID: 12]\n\nLocal Nic Info: \n");
  // The first socket of mds-b is also its only one and is in use, so its new line shows 1 and busy
  // at once, while the line of mds-a stays as it was.
  struct qelt_sock* split = node_conn_pool_acquire_sock(idle->conn_pool);
  ASSERT_NE(split, nullptr);
  const std::string peer_b = split->name;
  EXPECT_EQ(c.read("mds_nodes"), "mds-a [ID: 11]\n    root: <yes>\n    connections: TCP       2   (" + peer + ");\n" +
                                     "mds-b [ID: 12]\n    connections: TCP       1   (" + peer_b + " busy);\n" +
                                     "\nLocal Nic Info: \n");
  node_conn_pool_release_sock(idle->conn_pool, split);
  a->conn.cfg->enable_multi_channel = false;
  // With this the last borrowed socket is back in its pool, before the test gives up its node
  // references below.
  node_conn_pool_release_sock(mds->conn_pool, busy);

  // Targets are listed until the first that no known node hosts.
  osd_mapper_map_osd(a->osd_mapper, 101, 21);
  osd_mapper_map_osd(a->osd_mapper, 102, 21);
  // 101 and 102 are mapped to node 21, so both lines name oss-a. 103 and 104 have no mapping here,
  // and neither gives a line.
  set_states(a->osd_states, {{101, OSD_REACH_UP, OSD_CONSIST_CLEAN},
                             {102, OSD_REACH_DOWN, OSD_CONSIST_DIRTY},
                             {103, OSD_REACH_UP, OSD_CONSIST_CLEAN},
                             {104, OSD_REACH_MAINT, OSD_CONSIST_CRASH}});
  EXPECT_EQ(c.read("osd_state"),
            "[Osd ID: 101] @ qelt-osd oss-a [ID: 21]: up / clean \n"
            "[Osd ID: 102] @ qelt-osd oss-a [ID: 21]: down / dirty \n");
  // No mapping is made for metadata servers: the ids 11 and 12 are those of the nodes themselves.
  // The lines still carry the "Osd ID" label.
  set_states(a->mds_states, {{11, OSD_REACH_WAIT, OSD_CONSIST_CRASH}, {12, OSD_REACH_DOWN, OSD_CONSIST_CLEAN}});
  EXPECT_EQ(c.read("mds_state"),
            "[Osd ID: 11] @ qelt-mds mds-a [ID: 11]: wait / crash \n"
            "[Osd ID: 12] @ qelt-mds mds-b [ID: 12]: down / clean \n");
  // These drop the references that add_node took for its caller; the pointers must not be used
  // afterwards.
  node_put(mds);
  node_put(idle);
  node_put(bare);
}

TEST(seqfs_views, tiering_rows) {
  seqfs_client c;
  ASSERT_TRUE(c.built);
  // Zeroed memory gives fields not set below a defined value. The strings are heap copies, since
  // the record is later handed to s3_tiering_cfg_free.
  auto* cfg = static_cast<struct s3_tiering_cfg*>(kzalloc(sizeof(struct s3_tiering_cfg), GFP_KERNEL));
  cfg->tiering_id = 7;
  cfg->entry_id = kstrdup("1-5F3A-9", GFP_KERNEL);
  cfg->path = kstrdup("/data/cold", GFP_KERNEL);
  cfg->default_bid = 3;
  cfg->backup_bid = 4;
  cfg->default_state = 2;
  cfg->cold_time = 86400;
  cfg->timer = kstrdup("0 3 * * *", GFP_KERNEL);
  cfg->policy = kstrdup("move", GFP_KERNEL);
  struct plist ids, cfgs;
  plist_init(&ids);
  plist_init(&cfgs);
  // As in set_states, the lists are parallel: id 7 stands at the same position as the record with
  // tiering_id 7.
  plist_add_tail_val(&ids, 7);
  plist_add_tail(&cfgs, cfg);
  s3_stor_sync_tiering(c.app()->s3_stor, &ids, &cfgs);
  // The test's record is freed before the view is read, so the row cannot depend on it. The lists
  // are then released without their data, which would otherwise be freed twice.
  s3_tiering_cfg_free(cfg);
  plist_uninit(&ids);
  plist_uninit(&cfgs);
  // No admin mode is set here: this view is readable without it.
  const std::string text = c.read("s3_tiering_cfg");
  // The header is skipped by starting after the first newline. The path was given as "/data/cold"
  // and is shown with a slash at its end, as "/a" is in the quota test.
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "7                 1-5F3A-9              3                 4                 2         86400             "
            "0 3 * * *                         /data/cold/  move\n");
}

// Readers of every view and tunable in several threads while mounts are made and removed: every
// read either renders whole or finds the entry gone, and nothing renders a removed mount.
TEST(seqfs_views, readers_of_every_entry_while_mounts_come_and_go) {
  std::atomic<bool> stop{false};
  std::atomic<int> whole{0};
  std::vector<std::string> entries;
  // Both tables end with an entry whose name is empty. The names are collected before the threads
  // start and not changed later, so the readers share the vector without a lock.
  for (const qelt_proc_file* f = qelt_proc_files; f->name[0]; f++) entries.push_back(f->name);
  for (const qelt_proc_file_rw* f = qelt_proc_files_rw; f->name[0]; f++) entries.push_back(f->name);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string base = "fs/qelt/";
        // Between two mounts the directory may be missing, and then this pass reads nothing. The
        // names are a snapshot and the reference is dropped before the reads, so a mount can
        // vanish in between; that read may end with -ENOENT.
        struct proc_dir_entry* de = kproc_lookup("fs/qelt");
        std::vector<std::string> names;
        if (de) {
          kproc_list(de, &names);
          kproc_put(de);
        }
        for (const std::string& n : names)
          for (const std::string& e : entries) {
            std::string out;
            int err = kproc_read_text((base + n + "/" + e).c_str(), &out);
            if (err == 0 && e == "version") {
              EXPECT_TRUE(out == "6.13.1.0.981rovo\n" || out == "6.13.1.0.981rovo in admin mode\n") << out;
              // Successful version reads of all four threads add up here; the main thread waits on
              // this sum before it removes a mount.
              whole++;
            } else if (err == 0 && e == "config") {
              EXPECT_NE(out.find("log_level"), std::string::npos) << "a config text ends with its log_level line";
            } else if (err != 0) {
              EXPECT_TRUE(err == -ENOENT || err == -EPERM || err == -EIO) << e << " " << err;
            }
          }
      }
    });
  }
  // Even rounds mount without admin mode, odd ones with it, so both forms of the version text and
  // the -EPERM refusals can occur. The client is destroyed at the end of each pass while the
  // readers still run, which is the race under test.
  for (int round = 0; round < 6; round++) {
    // Admin mode from the configuration: nothing writes the object while readers render it.
    seqfs_client c({round % 2 ? "enable_admin = true" : "enable_admin = false"});
    ASSERT_TRUE(c.built);
    // The sum is not reset between rounds: round 0 waits for at least 1 whole read, round 5 for at
    // least 6 since the start.
    ASSERT_TRUE(qelt_test::wait_until([&] { return whole.load() > round; }));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
}

TEST(seqfs_views, quota_rows_of_a_cluster_with_limits) {
  qelt_test::quota_env q;
  // The field points to a string literal, so nothing may write to it or free it.
  q.env.cfg.mnt_src_path = const_cast<char*>("/");
  q.obj.projquota_enabled = true;
  q.obj.projquota_max_depth = 16;
  q.obj.projquota_mgr = projquota_mgr_construct(q.app());
  // The row below shows these numbers again: 10485760 bytes as the limit of 10.0 MiB, 1048576 as
  // 1.00 MiB used, and 7 as the inodes used.
  ASSERT_TRUE(q.role.command("projquota 1000000000010 /a 0 10485760 7 1048576 1 0"));
  u32 n = 0;
  // The manager has to fetch the quotas from the cluster first; the limit set by the command above
  // reaches the view through it.
  ASSERT_EQ(refresh_all_projquota_datas(q.obj.projquota_mgr, &n), 0);
  // No file of this mount has met the project yet: not used here.
  ASSERT_NE(procfs_get_session_id(q.app()), nullptr);
  // The entries are made by hand in this test, under a directory named by the session id, and so
  // must be removed by hand below.
  seqfs_create_entries(q.app());
  std::string text;
  const std::string path = std::string("fs/qelt/") + procfs_get_session_id(q.app()) + "/projquota_info";
  EXPECT_EQ(kproc_read_text(path.c_str(), &text), 0);
  EXPECT_EQ(text,
            "                            UUID         ProjectID         SpaceUsed       SpaceLimits         InodeUsed  "
            "     InodeLimits     Local  Path\n"
            "                   1000000000010                 1          1.00 MiB          10.0 MiB                 7  "
            "               0     false  /a/\n\n");
  // The entries go first: while they exist, a read of projquota_info could still reach the manager
  // destructed next. The pointer is then cleared so that the environment's teardown does not find
  // the old one.
  seqfs_remove_entries(q.app());
  projquota_mgr_destruct(q.obj.projquota_mgr);
  q.obj.projquota_mgr = nullptr;
}

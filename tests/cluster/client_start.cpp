// Client objects started against devcluster's management servers on loopback: without a mount
// wait, with the default wait that passes, and with mount waits that give up on the virtual
// clock, when no management server answers and when the root directory cannot be stat'ed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "devcluster/dc_server.h"
#include "devcluster/mds_role.h"
#include "devcluster/mgr_desc.h"
#include "devcluster/mgr_role.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/app/client.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/fs/dcache_mapper.h"
#include "source/module/core_sync.h"
#include "source/module/statfs_cache.h"
#include "source/os/log.h"
#include "tests/cluster/free_port.h"
#include "tests/support/client_env.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"

using qelt_test::client_env;

namespace {

struct ClientCluster : ::testing::Test {
  qelt_test::klog_capture_scope quiet;
  devcluster::mgr_cluster cluster;

  u16 port = 0;  // the master's; with no cluster started, one that nothing listens on

  void SetUp() override {
    qelt_trace_level = 3;
    port = qelt_test::free_loopback_port();
    ASSERT_NE(port, 0);
  }

  // Starts the management servers of a description whose master listens on `port`.
  bool start_cluster(const std::string& rest) {
    port = qelt_test::start_mgr_cluster_on_free_port(cluster, [&rest](u16 port_no) {
      return "cluster_uuid 0x5eed0001\naccess_mode 2\ncapacity 1099511627776 549755813888\nmgr 1 127.0.0.1 " +
             std::to_string(port_no) + " master\n" + rest;
    });
    return port != 0;
  }

  std::vector<std::string> client_lines(const char* wait_ms) {
    const std::string p = std::to_string(port);
    return {"conn_mgr_port = " + p, "conn_mgr_port_udp = " + p, std::string("mnt_wait_timeout_ms = ") + wait_ms};
  }

  static bool master_known(struct app* app) {
    struct node* m = node_host_lib_ref_mgr_master(app->conn.mgr_nodes);
    if (m) node_put(m);
    return m != nullptr;
  }
};

const char* k_root_desc = "mds 1 127.0.0.1 8005\nroot node 1\n";

TEST_F(ClientCluster, WithoutMountWaitStartsAtOnceThenFindsTheMasterAndRegisters) {
  ASSERT_TRUE(start_cluster(k_root_desc)) << "no free port for the management server";
  client_env env(client_lines("0"));
  ASSERT_EQ(env.start(), 0);
  EXPECT_TRUE(qelt_test::wait_until([&] { return master_known(env.app); }));
  EXPECT_TRUE(qelt_test::wait_until([&] { return env.app->conn.local_node->num_id != 0; }));
  // The loop's sweep of directory listings reaches the file system through the client's table.
  ASSERT_NE(env.app->core_sync->fs_ops, nullptr);
  struct list_head entries;
  INIT_LIST_HEAD(&entries);
  auto* item = static_cast<struct dcache_dentry*>(kzalloc(sizeof(struct dcache_dentry), GFP_KERNEL));
  init_dentry_item(item, "a", 7, 99, 8, 1);
  list_add_tail(&item->link, &entries);
  struct entry_info dir = {};
  dir.eid = ROOT_ENTRY_ID;
  qelt_dcache_mapper_update(env.app->dcache_mapper, &dir, &entries, 0, true, 0);
  EXPECT_TRUE(list_empty(&entries));
  dcache_mapper_invalidate_eid(env.app->dcache_mapper, ROOT_ENTRY_ID, "a");
  env.app->core_sync->fs_ops->dcache_sync(env.app);
  EXPECT_EQ(dcache_mapper_state_of(env.app->dcache_mapper, ROOT_ENTRY_ID), 0u);
  EXPECT_TRUE(env.app->dcache_mapper->empty.load());
  env.stop();
  EXPECT_EQ(atomic64_read(&env.app->conn.all_nodes_references), 0);
}

TEST_F(ClientCluster, DefaultMountWaitPassesWithMasterAndRootOwner) {
  // A metadata server that acknowledges the client's heartbeat, as the registration pass wants.
  devcluster::server mds_srv;
  ASSERT_EQ(mds_srv.start("127.0.0.1", 0, true), 0);
  devcluster::mds_role mds(mds_srv, 1);
  mds.set_hb_ack(devcluster::mds_role::hb_ack::always);
  // The wait passes on the answer to its stat of the root entry, sent to the root's owner.
  std::atomic<int> root_stats{0};
  mds_srv.on(QELT_OP_STAT, [&root_stats](const devcluster::request& r) {
    struct stat_msg m = {};
    msg_init(&m.base, QELT_OP_STAT, &stat_msg_ops);
    m.base.feature_flags = r.hdr.feature_flags;
    m.base.msg_len = r.hdr.msg_len;
    if (r.decode(&m.base) && std::string(m.entry.eid) == "qecf" && m.entry.owner_id == 1) ++root_stats;
    struct stat_resp_msg resp = {};
    msg_init(&resp.base, QELT_OP_STAT_RESP, &stat_resp_msg_ops);
    resp.stat.mode = 040755;
    return devcluster::reply::of(&resp.base);
  });
  // The capacity pass converts the master's figures by the root's stripe pattern: RAID0 here.
  mds_srv.on(QELT_OP_GET_ENTRY_INFO, [](const devcluster::request&) {
    static const u16 ids[] = {101};
    struct encode_ctx sizing = {nullptr, 0};
    pattern_stripe_encode(&sizing, PATTERN_STRIPE_RAID0, 65536, 1, ids, 1);
    static std::vector<char> pattern(sizing.len);
    struct encode_ctx ec = {pattern.data(), 0};
    pattern_stripe_encode(&ec, PATTERN_STRIPE_RAID0, 65536, 1, ids, 1);
    struct get_entry_info_resp_msg resp = {};
    msg_init(&resp.base, QELT_OP_GET_ENTRY_INFO_RESP, &get_entry_info_resp_msg_ops);
    __pattern_stripe_decode_header(pattern.data(), pattern.size(), &resp.pattern_hdr);
    resp.pattern = pattern.data();
    return devcluster::reply::of(&resp.base);
  });
  ASSERT_TRUE(start_cluster("mds 1 127.0.0.1 " + std::to_string(mds_srv.port()) + "\nmds_state 1 0 0\nroot node 1\n"))
      << "no free port for the management server";
  client_env env(client_lines("16000"));
  ASSERT_EQ(env.start(), 0);
  EXPECT_TRUE(env.app->conn.retry.load());  // restored after the wait
  EXPECT_TRUE(master_known(env.app));
  EXPECT_EQ(klog_count("mount failed"), 0);
  EXPECT_GE(klog_count("succ to send hb msg to mds"), 1);
  EXPECT_EQ(root_stats.load(), 1);
  // The capacity pass asked the master.
  u64 total = 0, free_bytes = 0;
  get_statfs_cache_size(env.app->statfs_cache, &total, &free_bytes);
  EXPECT_EQ(total, 1099511627776ull);
  EXPECT_EQ(free_bytes, 549755813888ull);
  env.stop();
  EXPECT_EQ(atomic64_read(&env.app->conn.all_nodes_references), 0);
}

TEST_F(ClientCluster, MountWaitGivesUpWhenNoMgrAnswers) {
  qelt_test::virtual_clock clock;
  client_env env(client_lines("16000"));
  u64 took = 0;
  EXPECT_EQ(env.start_on_virtual_clock(100, 60000, &took), 3);
  EXPECT_EQ(env.app->state, 3u);
  EXPECT_TRUE(klog_contains("--**-- mount failed, please recheck mgr is running ? err: "));
  EXPECT_TRUE(klog_contains("--**--failed to mount check, please stop firewalld and selinux"));
  // Two waits of 8000 ms for the management server cover the 16000 ms.
  EXPECT_GE(took, 16000u);
  EXPECT_LT(took, 26000u);
  EXPECT_TRUE(env.app->conn.retry.load());
  env.stop_on_virtual_clock();
  EXPECT_EQ(atomic64_read(&env.app->conn.all_nodes_references), 0);
}

TEST_F(ClientCluster, MountWaitGivesUpWhenTheRootCannotBeStatted) {
  ASSERT_TRUE(start_cluster("")) << "no free port for the management server";
  qelt_test::virtual_clock clock;
  // Passes at 0, 16, 48, 96 and 156 s; the pause after the last one passes 200 s.
  client_env env(client_lines("200000"));
  u64 took = 0;
  EXPECT_EQ(env.start_on_virtual_clock(100, 400000, &took), 3);
  // Each pass fails at the capacity step (its conversion needs the root's pattern), so the root
  // is never statted and the status stays the initial 1.
  const std::string want =
      std::string("--**-- mount failed, please recheck mds is running ? err: ") + qelt_err_to_err_str(1);
  EXPECT_TRUE(klog_contains(want.c_str())) << want;
  EXPECT_EQ(klog_count("failed to ref root node"), 5);
  EXPECT_GE(took, 200000u);
  EXPECT_LT(took, 230000u);
  env.stop_on_virtual_clock();
  EXPECT_EQ(atomic64_read(&env.app->conn.all_nodes_references), 0);
}

}  // namespace

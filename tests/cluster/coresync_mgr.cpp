// The core sync thread against devcluster management servers on 127.0.0.1, .2 and .3, on the
// virtual clock: discovery, registration and the two full syncs counted at the master, the
// periodic refreshes, unregistration at stop, failover to another master (refused connections
// or answers of code 3) without a new registration, a double master settled by rediscovery,
// and the brain-split flag while every management server is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "devcluster/mgr_desc.h"
#include "devcluster/mgr_role.h"
#include "kernel/host/kclock.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/node_tree.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/zone_mapper.h"
#include "source/module/core_sync.h"
#include "tests/cluster/free_port.h"
#include "tests/support/coresync_env.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/udp_env.h"

using devcluster::mgr_desc;
using namespace qelt_test;

namespace {

// Every test gets its own three servers, clock and client environment. Server and role indexes are
// the manager id minus one, so role(0) is manager 1. The clock is declared before env, so it is
// built before the environment and destroyed after it.
struct CoreSyncMgr : ::testing::Test {
  klog_capture_scope quiet;
  u16 port = 0;
  devcluster::mgr_cluster cluster;
  virtual_clock vc;
  coresync_env env{"127.0.0.1,127.0.0.2,127.0.0.3", udp_env_port_base() + 7000};
  std::atomic<int> heartbeats{0};

  void SetUp() override {
    // The description is built from the port number handed in, because all three servers listen on
    // the same port at different loopback addresses. The result is kept in a member so that a test
    // can start a stopped server again where the client expects it.
    port = start_mgr_cluster_on_free_port(cluster, [](u16 port_no) {
      const std::string p = std::to_string(port_no);
      return "mgr 1 127.0.0.1 " + p + " master\nmgr 2 127.0.0.2 " + p + "\nmgr 3 127.0.0.3 " + p +
             "\nmds 1 127.0.0.1 8005\noss 3 127.0.0.1 8003\ntarget 101 3 zone 1\ntarget 102 3 zone 2\n"
             "mirror 1 101 102\nroot node 1\n";
    });
    ASSERT_NE(port, 0) << "no free port for the management servers";
    // One counter serves all three servers, so a test that expects exactly one heartbeat also
    // shows that no other server got one.
    for (size_t i = 0; i < cluster.size(); i++)
      cluster.srv(i).on(QELT_OP_HB, [this](const devcluster::request&) {
        heartbeats++;
        return devcluster::reply::none();
      });
    // env was constructed before the port was known, so the port has to enter its configuration
    // here, ahead of the UDP start and of any sync thread.
    env.pool.cfg.conn_mgr_port_udp = port;
    env.pool.set_local_nics({{"127.0.0.1"}});
    ASSERT_TRUE(env.init_udp());
    env.start_udp();
  }

  // Threads asleep on the virtual clock end only as time moves: ask both to stop, then drive.
  void TearDown() override {
    // Both threads are told to stop before time moves, so one drive ends both. Its limit of 30000
    // ms in steps of 500 is at most 60 rounds.
    if (env.sync_started) os_thread_self_terminate(&env.cs->thread);
    if (env.udp_started) os_thread_self_terminate(&env.server.thread);
    drive_until([&] { return ended(&env.cs->thread, env.sync_started) && ended(&env.server.thread, env.udp_started); },
                30000, 500);
    env.stop_sync();
    env.stop_udp();
  }
  // A thread that was never started counts as ended. TearDown also runs after a failed assertion
  // in SetUp, when one or both threads may not exist yet, and must not wait for them.
  static bool ended(struct os_thread* t, bool started) {
    if (!started) return true;
    mutex_lock(&t->mutex);
    const bool stopped = t->stopped;
    mutex_unlock(&t->mutex);
    return stopped;
  }

  // Moves virtual time in small steps, letting real replies arrive in between, until cond holds.
  bool drive_until(const std::function<bool()>& cond, u64 max_virtual_ms, u64 step_ms = 100) {
    // The condition gets up to 5 ms of real time before each step, since replies travel over real
    // sockets while the clock stands still. The check after the loop covers what the last step
    // brought about.
    for (u64 t = 0; t < max_virtual_ms; t += step_ms) {
      if (wait_until(cond, std::chrono::milliseconds(5))) return true;
      vc.advance_ms(step_ms);
      kclock_settle();
    }
    return cond();
  }
  // The condition never holds, so the whole span is used, rounded up to full steps of 100 ms:
  // drive(2050) makes 21 steps and moves the clock 2100 ms. Each step also costs about 5 ms of
  // real time.
  void drive(u64 virtual_ms) {
    drive_until([] { return false; }, virtual_ms);
  }
  bool inited() {
    mutex_lock(&env.cs->init_mutex);
    bool v = env.cs->mgr_inited;
    mutex_unlock(&env.cs->init_mutex);
    return v;
  }
  // The tests take their baselines right after this returns, and the first one then expects both
  // full syncs to be counted already. Initialization must therefore not be reported before the
  // second sync is done.
  void start_and_init() {
    env.start_sync();
    ASSERT_TRUE(drive_until([&] { return inited(); }, 10000));
  }
  // Gives 0 when no master is known. The lookup hands out a reference, so the id is read before
  // the reference is put back.
  u32 master_id() {
    struct node* m = node_host_lib_ref_mgr_master(env.pool.cc.mgr_nodes);
    u32 id = m ? m->num_id : 0;
    if (m) node_put(m);
    return id;
  }
  // Counts the marks on the nodes themselves, because master_id() yields a single node and could
  // not show that two are marked. The read lock keeps the tree still during the walk.
  int masters_marked() {
    int n = 0;
    struct node_host_lib* store = env.pool.cc.mgr_nodes;
    down_read(&store->rw_sem);
    node_tree_for_each(node, &store->nodes) n += node->is_master.load() ? 1 : 0;
    up_read(&store->rw_sem);
    return n;
  }
  // Sums only the requests that fetch lists and maps. Registration and heartbeats are left out, so
  // a rise means that the client uses this server as its source of data.
  u64 fetches(size_t mgr) {
    u64 n = 0;
    for (u16 op : {QELT_OP_GET_NODES, QELT_OP_GET_OSD_MAPS, QELT_OP_GET_ZONE_MAPS, QELT_OP_GET_STATS_AND_MIRROR_GROUPS,
                   QELT_OP_GET_STANDBY_GROUPS, QELT_OP_GET_S3_INFO})
      n += cluster.role(mgr).requests_of(op);
    return n;
  }
};

}  // namespace

TEST_F(CoreSyncMgr, DiscoversRegistersRunsTwoFullSyncsAndUnregistersAtStop) {
  start_and_init();
  devcluster::mgr_role& master = cluster.role(0);
  EXPECT_TRUE(env.cs->registered.load());
  const u32 id = env.pool.local->num_id;
  EXPECT_NE(id, 0u);
  EXPECT_EQ(master.requests_of(QELT_OP_REGISTER_NODE), 1u);
  EXPECT_EQ(master.requests_of(QELT_OP_GET_NODES), 6u);  // metadata nodes, storage nodes, client count, twice
  EXPECT_EQ(master.requests_of(QELT_OP_GET_OSD_MAPS), 2u);
  EXPECT_EQ(master.requests_of(QELT_OP_GET_ZONE_MAPS), 2u);
  // Two node types in each of the two syncs make four.
  EXPECT_EQ(master.requests_of(QELT_OP_GET_STATS_AND_MIRROR_GROUPS), 4u);
  EXPECT_EQ(master.requests_of(QELT_OP_GET_STANDBY_GROUPS), 2u);
  // Heartbeats go out as datagrams: each server counts one when it has read it.
  for (size_t i = 0; i < 3; i++)
    EXPECT_TRUE(wait_until([&] { return cluster.role(i).requests_of(QELT_OP_HB_REQ) >= 1u; })) << i;
  // The other two servers were asked for heartbeats during discovery, but lists come from the
  // master alone.
  EXPECT_EQ(fetches(1) + fetches(2), 0u);
  EXPECT_EQ(osd_mapper_get_node_id(env.a->osd_mapper, 101), 3u);
  EXPECT_EQ(zone_mapper_get_zone_id(env.a->zone_mapper, 102), 2);
  EXPECT_TRUE(klog_contains("node register succ"));
  char comm[TASK_COMM_LEN];
  EXPECT_EQ(std::string(get_task_comm(comm, env.cs->thread.task)), "qelt:" + std::to_string(id));

  // The thread needs virtual time to finish, so it is driven to its end before stop_sync(). The
  // removal request is counted only after that.
  os_thread_self_terminate(&env.cs->thread);
  ASSERT_TRUE(drive_until([&] { return ended(&env.cs->thread, true); }, 10000));
  env.stop_sync();
  EXPECT_EQ(master.requests_of(QELT_OP_RM_NODE), 1u);
  EXPECT_TRUE(klog_contains("node unregister succ"));
}

TEST_F(CoreSyncMgr, PeriodicRefreshesFollowTheSchedule) {
  start_and_init();
  devcluster::mgr_role& master = cluster.role(0);
  // The initial syncs already sent these requests, so the schedule is checked as growth over the
  // counts at this point.
  const u64 probes = master.requests_of(QELT_OP_GET_STANDBY_GROUPS);
  const u64 nodes = master.requests_of(QELT_OP_GET_NODES);
  const u64 states = master.requests_of(QELT_OP_GET_STATS_AND_MIRROR_GROUPS);
  drive(2050);  // first pass: no probe, states not due
  EXPECT_EQ(master.requests_of(QELT_OP_GET_STANDBY_GROUPS), probes);
  drive(2000);  // second pass probes the master
  EXPECT_EQ(master.requests_of(QELT_OP_GET_STANDBY_GROUPS), probes + 1);
  // With the rounding in drive(), about 12.1 s have now passed: one states refresh is due, the
  // next is not, and the 45 s lists are still untouched.
  drive(8000);  // states every 10 s: both node types
  EXPECT_EQ(master.requests_of(QELT_OP_GET_STATS_AND_MIRROR_GROUPS), states + 2);
  EXPECT_EQ(master.requests_of(QELT_OP_GET_NODES), nodes);
  drive(36000);  // past 45 s: every list is fetched again
  // One fetch of the lists takes three node requests: metadata nodes, storage nodes and the client
  // count.
  EXPECT_GE(master.requests_of(QELT_OP_GET_NODES), nodes + 3);
  EXPECT_EQ(heartbeats.load(), 0);
  drive(76000);  // past 120 s: one heartbeat to the master
  EXPECT_EQ(heartbeats.load(), 1);
  EXPECT_EQ(master.requests_of(QELT_OP_REGISTER_NODE), 1u);
}

TEST_F(CoreSyncMgr, MasterThatRefusesIsReplacedWithoutANewRegistration) {
  start_and_init();
  const u32 id = env.pool.local->num_id;
  cluster.srv(0).stop();
  // Stopping the server only makes connections fail. The roles are changed as well, so that
  // discovery finds manager 2 as the one master.
  cluster.role(0).set_master(false);
  cluster.role(1).set_master(true);
  ASSERT_TRUE(drive_until([&] { return master_id() == 2; }, 20000));
  EXPECT_TRUE(klog_contains("--**--clear master mgr node: mgr1"));
  EXPECT_TRUE(klog_contains("--**--set master mgr node: mgr2"));
  // Taken after the switch, so requests made during it do not count. The 50 s that follow are
  // longer than the 45 s refresh period, so lists must be fetched from the new master.
  const u64 before = fetches(1);
  drive(50000);
  EXPECT_GT(fetches(1), before);
  EXPECT_EQ(cluster.role(1).requests_of(QELT_OP_REGISTER_NODE), 0u);
  EXPECT_EQ(env.pool.local->num_id, id);
}

TEST_F(CoreSyncMgr, MasterAnsweringCodeThreeIsReplacedByTheNewMaster) {
  start_and_init();
  const u32 id = env.pool.local->num_id;
  // This server keeps running, so the client has to leave it because of what it answers and not
  // because a connection fails.
  cluster.role(0).set_master(false);  // its TCP answers become 4009 with code 3
  cluster.role(2).set_master(true);
  ASSERT_TRUE(drive_until([&] { return master_id() == 3; }, 20000));
  EXPECT_TRUE(klog_contains("--**--clear master mgr node: mgr1"));
  EXPECT_EQ(masters_marked(), 1);
  const u64 before = fetches(2);
  // 15 s are enough for several probes and a states refresh, and both are among the requests that
  // fetches() counts.
  drive(15000);
  EXPECT_GT(fetches(2), before);
  EXPECT_EQ(cluster.role(2).requests_of(QELT_OP_REGISTER_NODE), 0u);
  EXPECT_EQ(env.pool.local->num_id, id);
}

TEST_F(CoreSyncMgr, DoubleMasterEndsWithOneMasterAfterRediscovery) {
  start_and_init();
  cluster.role(1).set_master(true);  // two servers now say they are master
  struct node* second = node_host_lib_ref_node(env.pool.cc.mgr_nodes, 2);
  ASSERT_NE(second, nullptr);
  // The mark is set directly in the client's node store. The clock does not move before the check
  // below, which therefore still sees both marks.
  second->is_master.store(1);  // as if both heartbeats had been taken as master
  node_put(second);
  ASSERT_EQ(masters_marked(), 2);
  // The discovery during initialization logged this line already, so the test waits for the count
  // to grow, not for the line to be present.
  const int discoveries = klog_count("got mgr master: yes");
  // The next pass clears both marks; the probe finds no master and discovery picks one.
  ASSERT_TRUE(drive_until([&] { return klog_count("got mgr master: yes") > discoveries; }, 10000));
  drive(3000);
  EXPECT_EQ(masters_marked(), 1);
  EXPECT_NE(master_id(), 0u);
  // The sum is taken over both servers because either may win. The single registration is the one
  // made during initialization.
  EXPECT_EQ(cluster.role(0).requests_of(QELT_OP_REGISTER_NODE) + cluster.role(1).requests_of(QELT_OP_REGISTER_NODE),
            1u);
}

TEST_F(CoreSyncMgr, BrainSplitWhileEveryManagerIsGoneAndClearedWhenOneReturns) {
  env.pool.cfg.conn_rw_retry_sec = 10;
  start_and_init();
  for (size_t i = 0; i < 3; i++) cluster.srv(i).stop();
  ASSERT_TRUE(drive_until([&] { return env.app()->conn.brain_split.load(); }, 30000));
  EXPECT_TRUE(klog_contains("brain split with mgr for hung: "));
  EXPECT_TRUE(klog_contains("got mgr master: no"));

  // The same address and port as before, since the client has one management port configured. Role
  // 0 was never told to give up being master, so it is found as master again.
  ASSERT_EQ(cluster.srv(0).start("127.0.0.1", port, true), 0);
  ASSERT_TRUE(drive_until([&] { return !env.app()->conn.brain_split.load(); }, 20000));
  EXPECT_EQ(master_id(), 1u);
  EXPECT_EQ(cluster.role(0).requests_of(QELT_OP_REGISTER_NODE), 1u);
}

TEST_F(CoreSyncMgr, PushedMapChangesChangeTheMapsOrSetRequestsForTheNextPassAndAreAcked) {
  start_and_init();
  devcluster::mgr_role& master = cluster.role(0);
  // The maps are read right after each push without waiting, so the change has to be in place by
  // the time the push returns.
  EXPECT_EQ(master.push_map_osds(3, {201, 202}), 1);
  EXPECT_EQ(osd_mapper_get_node_id(env.a->osd_mapper, 201), 3u);
  EXPECT_EQ(master.push_set_mirror_group(2, 7, 201, 202), 1);
  EXPECT_EQ(mirror_mapper_get_master_osd(env.a->storage_mirrors, 7), 201);
  EXPECT_EQ(master.push_unmap_osd(202), 1);
  EXPECT_EQ(osd_mapper_get_node_id(env.a->osd_mapper, 202), 0u);
  EXPECT_EQ(master.push_check_client(), 1);

  const u64 states = master.requests_of(QELT_OP_GET_STATS_AND_MIRROR_GROUPS);
  const u64 s3 = master.requests_of(QELT_OP_GET_S3_INFO);
  const u64 nodes = master.requests_of(QELT_OP_GET_NODES);
  EXPECT_EQ(master.push_refresh_osd_stats(), 1);
  EXPECT_EQ(master.push_refresh_s3_info(), 1);
  EXPECT_EQ(master.push_refresh_nics_stats(1), 1);  // sent; it wants no ack
  // With no ack to wait for, the arrival is polled in real time. The clock stands still meanwhile,
  // so the sync thread does not wake for its next pass and the three requests stay visible.
  ASSERT_TRUE(wait_until([&] { return env.cs->req_mds_nics.load() == 1; }));
  EXPECT_EQ(env.cs->req_osd_stats.load(), 1u);
  EXPECT_EQ(env.cs->req_s3_info.load(), 1u);
  drive(2050);  // the next pass takes all three
  EXPECT_EQ(env.cs->req_osd_stats.load() + env.cs->req_s3_info.load() + env.cs->req_mds_nics.load(), 0u);
  // The regular states refresh is not due this early, so the two requests, one for each node type,
  // come from the push.
  EXPECT_EQ(master.requests_of(QELT_OP_GET_STATS_AND_MIRROR_GROUPS), states + 2);
  EXPECT_EQ(master.requests_of(QELT_OP_GET_S3_INFO), s3 + 1);
  EXPECT_EQ(master.requests_of(QELT_OP_GET_NODES), nodes + 1);  // the metadata nodes only
  EXPECT_TRUE(klog_contains("will refresh osd stats"));
  EXPECT_TRUE(klog_contains("will refresh s3 stats"));
  EXPECT_TRUE(klog_contains("will refresh mds nics stats"));
}

TEST_F(CoreSyncMgr, FailedRegistrationKeepsIdZeroForTheMountAndSendsNoUnregistration) {
  std::atomic<int> registrations{0};
  // This handler takes the place of the role's own answer, so the test counts the registrations
  // itself.
  cluster.srv(0).on(QELT_OP_REGISTER_NODE, [&](const devcluster::request&) {  // every registration gets id 0
    registrations++;
    struct register_node_resp_msg r = {};
    msg_init(&r.base, QELT_OP_REGISTER_NODE_RESP, &register_node_resp_msg_ops);
    r.num_id = 0;
    return devcluster::reply::of(&r.base);
  });
  // Initialization still completes: a refused registration does not keep the mount from getting
  // its maps.
  start_and_init();
  EXPECT_FALSE(env.cs->registered.load());
  EXPECT_EQ(env.pool.local->num_id, 0u);
  EXPECT_EQ(registrations.load(), 1);
  EXPECT_TRUE(klog_contains("failed to register at mgr for invalid node id found"));
  EXPECT_EQ(cluster.role(0).requests_of(QELT_OP_GET_OSD_MAPS), 1u);  // one full sync only
  // Long enough to pass the 45 s and 120 s schedules, either of which might have brought a new
  // attempt.
  drive(130000);
  EXPECT_EQ(registrations.load(), 1);  // never tried again for this mount
  EXPECT_EQ(env.pool.local->num_id, 0u);
  os_thread_self_terminate(&env.cs->thread);
  ASSERT_TRUE(drive_until([&] { return ended(&env.cs->thread, true); }, 10000));
  EXPECT_EQ(cluster.role(0).requests_of(QELT_OP_RM_NODE), 0u);
}

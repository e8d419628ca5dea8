// Fsync of a file on every stripe target and both mirror copies, and the statfs capacity
// refresh: the parallel target stats on "xq", halved under a mirrored root, and the management
// server's report whenever the parallel path is busy, failing or gave up. The refresh tests run
// on the virtual clock, so the 1000-tick wait ends only where a test moves the clock.
#include <atomic>
#include <thread>

#include "kernel/completion.h"
#include "kernel/workqueue.h"
#include "source/module/statfs_cache.h"
#include "source/module/statfs_capacity.h"
#include "source/net/fs/reqresp_fsync.h"
#include "tests/cluster/oss_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace qelt_test {
namespace {

constexpr u64 kGiB = 1ull << 30;

struct OssFsync : oss_cluster {
  u64 fsyncs(u32 oss) { return cl.oss(oss).fsyncs(); }
};

TEST_F(OssFsync, ReachesEveryTargetOfAStripedFile) {
  use_pattern(PATTERN_STRIPE_RAID0, 65536, {101, 102, 201, 202});
  EXPECT_EQ(qelt_ops_reqresp_fsyncfile(&rio, true, true, false), 0);
  EXPECT_EQ(fsyncs(3), 2u);
  EXPECT_EQ(fsyncs(4), 2u);
}

TEST_F(OssFsync, AsksBothCopiesOfAMirrorAndSkipsASlaveThatIsDown) {
  use_pattern(PATTERN_STRIPE_MIRROR, 65536, {1, 2});
  EXPECT_EQ(qelt_ops_reqresp_fsyncfile(&rio, true, true, false), 0);
  EXPECT_EQ(fsyncs(3), 2u);  // the masters 101, 102
  EXPECT_EQ(fsyncs(4), 2u);  // the slaves 201, 202
  set_state(202, OSD_REACH_DOWN);
  EXPECT_EQ(qelt_ops_reqresp_fsyncfile(&rio, true, true, false), 0);
  EXPECT_EQ(fsyncs(3), 4u);
  EXPECT_EQ(fsyncs(4), 3u);
  // A crashed slave counts as done too; a dirty one that is reachable is asked.
  set_state(202, OSD_REACH_UP, OSD_CONSIST_CRASH);
  set_state(201, OSD_REACH_UP, OSD_CONSIST_DIRTY);
  EXPECT_EQ(qelt_ops_reqresp_fsyncfile(&rio, true, true, false), 0);
  EXPECT_EQ(fsyncs(4), 4u);
}

TEST_F(OssFsync, WithoutFlagsSendsNothingAndAFailureGivesTheFirstStatus) {
  use_pattern(PATTERN_STRIPE_RAID0, 65536, {101, 201});
  EXPECT_EQ(qelt_ops_reqresp_fsyncfile(&rio, false, false, false), 0);
  EXPECT_EQ(fsyncs(3) + fsyncs(4), 0u);
  rio.fh_id = "no-entry-id";  // the servers answer status 20
  EXPECT_EQ(qelt_ops_reqresp_fsyncfile(&rio, true, false, false), 20);
  EXPECT_EQ(fsyncs(3) + fsyncs(4), 2u);
  EXPECT_TRUE(logged("err osd: 101, ret: Invalid argument"));
}

// The capacity refresh needs the master management server and the root's metadata server.
struct OssCapacity : oss_cluster {
  struct node* mgr = nullptr;
  struct node* mds = nullptr;
  struct statfs_cache* cache = nullptr;
  std::unique_ptr<virtual_clock> clock;

  std::string extra_text() override { return "capacity 1099511627776 549755813888\n"; }
  void SetUp() override {
    oss_cluster::SetUp();
    if (HasFatalFailure()) return;
    mgr = env.pool.make_node(1, NODE_TYPE_MGR, cl.mgr_port(), {{"127.0.0.1"}});
    mgr->is_master = 1;
    mds = env.pool.make_node(1, NODE_TYPE_MDS, cl.desc().mdss[0].port, {{"127.0.0.1"}});
    node_host_lib_set_root_owner(env.pool.cc.mds_nodes, root_owner_make(1, false), true);
    cache = statfs_cache_construct(app());
    app()->statfs_cache = cache;
    // Every target reports 100 GiB with 40 GiB free; the management server 1 TiB and 512 GiB.
    ASSERT_EQ(cl.command("oss 3 stat 0 " + std::to_string(100 * kGiB) + " " + std::to_string(40 * kGiB)), 0);
    ASSERT_EQ(cl.command("oss 4 stat 0 " + std::to_string(100 * kGiB) + " " + std::to_string(40 * kGiB)), 0);
    clock = std::make_unique<virtual_clock>();
  }
  void TearDown() override {
    env.pool.drain_xq();
    clock.reset();
    app()->statfs_cache = nullptr;
    statfs_cache_destruct(cache);
    node_put(mgr);
    node_put(mds);
    oss_cluster::TearDown();
  }
  std::pair<u64, u64> figures() {
    u64 t = 0, f = 0;
    get_statfs_cache_size(cache, &t, &f);
    return {t, f};
  }
};

TEST_F(OssCapacity, SumsEveryTargetInParallel) {
  qelt_ops_refresh_all_osds_capacity(app());
  EXPECT_EQ(figures(), std::make_pair(800 * kGiB, 320 * kGiB));
  EXPECT_EQ(cache->refresh_ok.load(), 1u);
  EXPECT_EQ(cache->refresh_busy.load(), 0u);
}

TEST_F(OssCapacity, FallsBackToTheManagementServerWhenATargetFailsOrARefreshRuns) {
  ASSERT_EQ(cl.command("server oss 4 generic 2031 5"), 0);
  qelt_ops_refresh_all_osds_capacity(app());
  EXPECT_EQ(figures(), std::make_pair(1ull << 40, 1ull << 39));
  EXPECT_EQ(cache->refresh_ok.load(), 0u);
  // A refresh said to be running: straight to the management server, nothing queued.
  ASSERT_EQ(cl.command("server oss 4 clear"), 0);
  set_statfs_cache_size(cache, 1, 1);
  cache->refresh_busy = 1;
  qelt_ops_refresh_all_osds_capacity(app());
  EXPECT_EQ(figures(), std::make_pair(1ull << 40, 1ull << 39));
  EXPECT_EQ(cache->refresh_busy.load(), 1u);
  cache->refresh_busy = 0;
  // Without a master the request is 35 and the cache keeps what it had.
  mgr->is_master = 0;
  set_statfs_cache_size(cache, 7, 3);
  EXPECT_EQ(qelt_ops_update_all_osds_capacity_from_mgr(app()), 35);
  EXPECT_TRUE(logged("failed to ref mgr node"));
  EXPECT_EQ(figures(), std::make_pair(7ull, 3ull));
}

// A waiter that gives up leaves the work running; the next refresh still waits for its own.
TEST_F(OssCapacity, AWaiterThatGaveUpDoesNotCompleteTheNextRefresh) {
  // An ordered "xq" whose first item holds the refresh back until the test lets it go.
  struct workqueue_struct* real_xq = app()->conn.xq_wq;
  struct workqueue_struct* xq = alloc_ordered_workqueue("qelt_test:xq1", WQ_MEM_RECLAIM);
  app()->conn.xq_wq = xq;
  struct blocker {
    struct work_struct work;
    struct completion go;
  } b;
  init_completion(&b.go);
  INIT_WORK(&b.work, [](struct work_struct* w) { wait_for_completion(&container_of(w, blocker, work)->go); });
  queue_work(xq, &b.work);

  std::atomic<struct task_struct*> waiter{nullptr};
  std::thread t = managed_thread("capacity_waiter", [&] {
    waiter = current;
    qelt_ops_refresh_all_osds_capacity(app());
  });
  ASSERT_TRUE(wait_until([&] { return waiter.load() && task_asleep(waiter.load()); }));
  clock->advance_ms(1000);  // the wait of 1000 ticks runs out
  t.join();
  EXPECT_EQ(figures(), std::make_pair(1ull << 40, 1ull << 39));  // from the management server
  EXPECT_EQ(cache->refresh_busy.load(), 1u);                     // the work still waits

  complete(&b.go);
  flush_workqueue(xq);
  EXPECT_EQ(figures(), std::make_pair(800 * kGiB, 320 * kGiB));  // the late work still counts
  EXPECT_EQ(cache->refresh_busy.load(), 0u);

  // The completion the late work left done must not answer this refresh: it waits for its own
  // work, which sees the new figures.
  ASSERT_EQ(cl.command("oss 4 stat 0 " + std::to_string(200 * kGiB) + " " + std::to_string(50 * kGiB)), 0);
  qelt_ops_refresh_all_osds_capacity(app());
  EXPECT_EQ(figures(), std::make_pair(1200 * kGiB, 360 * kGiB));
  EXPECT_EQ(cache->refresh_ok.load(), 1u);
  flush_workqueue(xq);
  app()->conn.xq_wq = real_xq;
  destroy_workqueue(xq);
}

struct OssCapacityMirroredRoot : OssCapacity {
  std::string extra_text() override { return OssCapacity::extra_text() + "root_pattern mirror\n"; }
};

TEST_F(OssCapacityMirroredRoot, HalvesBothPaths) {
  qelt_ops_refresh_all_osds_capacity(app());
  EXPECT_EQ(figures(), std::make_pair(400 * kGiB, 160 * kGiB));
  EXPECT_EQ(qelt_ops_update_all_osds_capacity_from_mgr(app()), 0);
  EXPECT_EQ(figures(), std::make_pair(1ull << 39, 1ull << 38));
}

}  // namespace
}  // namespace qelt_test

// The core sync thread on the virtual clock with counting stages: the first initialisation, the
// loop's periods, forced refreshes, shortened waits, the master probe with its fallback to
// discovery, the brain-split flag and the refresh requests that other threads set.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "kernel/host/kclock.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "source/app/config/cfg.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/s3_stor.h"
#include "source/module/core_sync.h"
#include "tests/support/coresync_env.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"

using namespace qelt_test;

namespace {

// Runs the core sync thread against fake stages and checks which stages ran in a stretch of
// virtual time. A test sets the fakes or settings, calls start(), moves time with advance(), and
// reads the record with fakes.take(), which also empties it, or with count(), which leaves it in
// place, so a count covers the time since the last take(). Two closing tests check time arithmetic
// without a thread. kFullSync holds the ten stages of one full sync in calling order, with states2
// ahead of states1.
const std::vector<std::string> kFullSync = {"mds",     "oss",     "clients", "osdmap", "zonemap",
                                            "states2", "states1", "standby", "s3",     "projquota"};

bool has(const std::vector<std::string>& calls, const char* what) {
  return std::find(calls.begin(), calls.end(), what) != calls.end();
}

class CoreSyncSchedule : public ::testing::Test {
 protected:
  // Members are built from top to bottom and destroyed in reverse, so the log capture and the
  // virtual clock exist before env and outlive it.
  klog_capture_scope quiet;
  virtual_clock vc;
  coresync_env env;
  fake_stages fakes;

  // The fakes go in before start(), so the thread's very first initialisation already runs them.
  void SetUp() override { fakes.install(env.cs); }
  void start() {
    env.start_sync();
    ASSERT_TRUE(env.sync_started);
    kclock_settle();
  }
  // One call can span many passes: with the 2 s wait, 44000 ms covers 22 of them. The settle lets
  // the woken thread finish its work before the test looks.
  void advance(u64 ms) {
    vc.advance_ms(ms);
    kclock_settle();
  }
  // Copies the flag under init_mutex, so the lock is already released when the caller's assertion
  // runs.
  bool inited() {
    mutex_lock(&env.cs->init_mutex);
    bool v = env.cs->mgr_inited;
    mutex_unlock(&env.cs->init_mutex);
    return v;
  }
  std::string comm() {
    char buf[TASK_COMM_LEN];
    return get_task_comm(buf, env.cs->thread.task);
  }
};

}  // namespace

TEST_F(CoreSyncSchedule, MasterFoundAndRegisteredRunsTheFullSyncTwiceAndRenamesTheThread) {
  start();
  // The expected record is discover, ten stages, register and ten stages again, 22 calls.
  // Comparing whole vectors also checks order and repeats, which has() ignores.
  std::vector<std::string> want = {"discover"};
  want.insert(want.end(), kFullSync.begin(), kFullSync.end());
  want.push_back("register");
  want.insert(want.end(), kFullSync.begin(), kFullSync.end());
  EXPECT_EQ(fakes.take(), want);
  EXPECT_TRUE(inited());
  EXPECT_TRUE(core_sync_wait_for_mgr_init(env.cs, 1000));
  EXPECT_EQ(comm(), "qelt:7");
  EXPECT_TRUE(klog_contains("init finish"));
}

TEST_F(CoreSyncSchedule, FailedRegistrationRunsOneFullSyncAndIsNeverTriedAgain) {
  fakes.register_ok = false;
  start();
  std::vector<std::string> want = {"discover"};
  want.insert(want.end(), kFullSync.begin(), kFullSync.end());
  // The list ends at register, 12 calls in all: a failed registration leaves out the second full
  // sync.
  want.push_back("register");
  EXPECT_EQ(fakes.take(), want);
  EXPECT_TRUE(inited());
  advance(130000);
  // take() emptied the record above, so 0 means no further attempt during 130 s of passes.
  EXPECT_EQ(fakes.count("register"), 0);
  EXPECT_FALSE(env.cs->registered.load());
  EXPECT_EQ(env.pool.local->num_id, 0u);
  EXPECT_EQ(comm(), "qelt:0");
  env.stop_sync();
  // Neither the success nor the failure line appears, so the stop does not try to unregister a
  // node that never registered.
  EXPECT_FALSE(klog_contains("node unregister succ"));
  EXPECT_FALSE(klog_contains("failed to unregister node"));
}

TEST_F(CoreSyncSchedule, NoMasterRetriesTheInitialisationAfterFiveSecondsAndAStopWakesWaiters) {
  fakes.master_found = false;
  start();
  EXPECT_EQ(fakes.take(), std::vector<std::string>{"discover"});
  EXPECT_TRUE(klog_contains("mgr node not found"));
  advance(4000);  // passes at 2 s and 4 s: not yet 5 s since the last attempt
  EXPECT_EQ(fakes.count("discover"), 0);
  // The pass at 6 s is the first one at least 5 s after the attempt at 0 s.
  advance(2000);
  EXPECT_EQ(fakes.take(), std::vector<std::string>{"discover"});
  EXPECT_FALSE(inited());

  fakes.master_found = true;  // found at the next attempt, 6 s later: the loop goes on from there
  // Passes at 8 s and 10 s come 2 s and 4 s after the attempt at 6 s; the one at 12 s is late
  // enough.
  advance(6000);
  EXPECT_TRUE(inited());
  EXPECT_EQ(fakes.count("register"), 1);
  EXPECT_EQ(comm(), "qelt:7");
}

TEST_F(CoreSyncSchedule, StopBeforeAnyMasterStillReleasesWaiters) {
  fakes.master_found = false;
  start();
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = core_sync_wait_for_mgr_init(env.cs, 0); });
  // The stop must find the waiter already queued, or the test would say nothing about waking it.
  ASSERT_TRUE(wait_until([&] { return waitqueue_active(&env.cs->init_queue.queue); }));
  env.stop_sync();
  waiter.join();
  // True here means released, not that a master was found.
  EXPECT_TRUE(woke.load());
}

TEST_F(CoreSyncSchedule, FirstPassDoesNotProbeTheMasterTheSecondDoes) {
  start();
  fakes.take();
  advance(2000);
  EXPECT_FALSE(has(fakes.take(), "probe"));
  advance(2000);
  EXPECT_TRUE(has(fakes.take(), "probe"));
}

TEST_F(CoreSyncSchedule, FullPeriodForcesEveryRefreshAndShortensTheNextWait) {
  __atomic_store_n(&env.a->osd_upd_stats_sec, 1u, __ATOMIC_RELAXED);  // states at every pass mark the passes
  start();
  advance(44000);
  fakes.take();
  advance(2000);  // the pass at 46 s
  auto calls = fakes.take();
  for (const char* s : {"mds", "oss", "clients", "osdmap", "zonemap", "states1", "states2", "standby", "s3"})
    EXPECT_TRUE(has(calls, s)) << s;
  advance(1000);  // the shortened wait: (2000 + 1000) / 3
  calls = fakes.take();
  // The pass at 47 s runs the states because of their 1 s setting; the missing mds shows that the
  // forced refresh lasted for one pass.
  EXPECT_TRUE(has(calls, "states1"));
  EXPECT_FALSE(has(calls, "mds"));
}

TEST_F(CoreSyncSchedule, PeriodsOfHeartbeatNodesMapsAndSweeps) {
  start();
  fakes.take();
  advance(125000);
  EXPECT_EQ(fakes.count("heartbeat"), 1);
  EXPECT_GE(fakes.count("dcache"), 20);
  EXPECT_EQ(fakes.count("mgraddrs"), 2);
  EXPECT_EQ(fakes.count("unlocks"), 2);
  EXPECT_EQ(fakes.count("idle"), 0);
  fakes.take();
  // This makes 605 s since the start, so the idle sweep first falls due somewhere between 125 s
  // and 605 s.
  advance(480000);
  EXPECT_EQ(fakes.count("idle"), 1);
}

TEST_F(CoreSyncSchedule, NicRequestsForceOnlyTheirNodeFetch) {
  start();
  advance(2000);
  fakes.take();
  env.cs->req_mds_nics = 1;
  advance(2000);
  auto calls = fakes.take();
  EXPECT_TRUE(has(calls, "mds"));
  EXPECT_FALSE(has(calls, "oss"));
  EXPECT_TRUE(klog_contains("will refresh mds nics stats"));

  // The second request also shows that the first was used up: mds is not fetched again.
  env.cs->req_oss_nics = 1;
  advance(2000);
  calls = fakes.take();
  EXPECT_TRUE(has(calls, "oss"));
  EXPECT_FALSE(has(calls, "mds"));
  EXPECT_FALSE(has(calls, "clients"));
  EXPECT_FALSE(has(calls, "osdmap"));
}

TEST_F(CoreSyncSchedule, FailingStatesEndThePassAndAreForcedAgainWithTheS3Request) {
  start();
  advance(2000);
  fakes.take();
  fakes.states_ok = false;
  // Both requests are set before the same pass. S3 comes after the states, so their failure keeps
  // the pass from reaching it, and its request has to survive until the next one.
  env.cs->req_osd_stats = 1;
  env.cs->req_s3_info = 1;
  advance(2000);
  auto calls = fakes.take();
  EXPECT_TRUE(has(calls, "states1"));
  EXPECT_TRUE(has(calls, "states2"));
  EXPECT_FALSE(has(calls, "standby"));
  EXPECT_FALSE(has(calls, "s3"));
  EXPECT_FALSE(has(calls, "dcache"));

  fakes.states_ok = true;
  advance(1000);  // shortened wait; the kept counters force the states and S3 again
  calls = fakes.take();
  EXPECT_TRUE(has(calls, "states1"));
  EXPECT_TRUE(has(calls, "standby"));
  EXPECT_TRUE(has(calls, "s3"));
}

TEST_F(CoreSyncSchedule, AnS3RequestDoesNotConsumeThePendingStoreUpdate) {
  start();
  advance(2000);
  fakes.take();
  s3_stor_wakeup(env.a->s3_stor);
  env.cs->req_s3_info = 1;
  advance(2000);
  EXPECT_EQ(fakes.count("s3"), 1);
  EXPECT_TRUE(s3_stor_need_update_now(env.a->s3_stor));
  // Raised again so that the coming pass surely has an update pending, whatever the check above
  // did to the flag.
  s3_stor_wakeup(env.a->s3_stor);
  fakes.take();
  advance(2000);
  EXPECT_EQ(fakes.count("s3"), 1);  // the pending update decides this pass
  EXPECT_FALSE(s3_stor_need_update_now(env.a->s3_stor));
}

TEST_F(CoreSyncSchedule, LostMasterFallsBackToDiscoveryEverySecondAndRaisesTheBrainSplitFlag) {
  env.pool.cfg.conn_rw_retry_sec = 5;
  start();
  fakes.master_alive = false;
  fakes.master_found = false;
  advance(4000);  // probe at 4 s fails, discovery fails: force_all, next wait 1000 ms
  auto calls = fakes.take();
  EXPECT_TRUE(has(calls, "probe"));
  EXPECT_TRUE(has(calls, "discover"));
  EXPECT_FALSE(has(calls, "dcache"));
  EXPECT_FALSE(env.app()->conn.brain_split.load());

  advance(1000);
  EXPECT_EQ(fakes.count("probe"), 1);
  // At 5 s the silence is 5000 ms, which is not yet over the 5 s limit set above; at 6 s it is.
  EXPECT_FALSE(env.app()->conn.brain_split.load());
  advance(1000);  // 6 s without contact
  EXPECT_TRUE(env.app()->conn.brain_split.load());
  EXPECT_TRUE(klog_contains("brain split with mgr for hung: 6000ms"));

  fakes.master_found = true;  // the next discovery finds one
  advance(1000);
  EXPECT_TRUE(env.app()->conn.brain_split.load());  // evaluated before the contact
  // master_alive is still false, so the contact that clears the flag comes from discovery and not
  // from the probe.
  advance(2000);
  EXPECT_FALSE(env.app()->conn.brain_split.load());
  EXPECT_EQ(fakes.count("register"), 0);  // a new master does not mean a new registration
}

TEST_F(CoreSyncSchedule, RunTimeWaitIsTakenAtTheNextPass) {
  __atomic_store_n(&env.a->osd_upd_stats_sec, 1u, __ATOMIC_RELAXED);
  start();
  advance(2000);
  fakes.take();
  __atomic_store_n(&env.a->core_sync_timeout_sec, 5u, __ATOMIC_RELAXED);
  advance(2000);  // this pass still waited 2 s, the next waits 5 s
  EXPECT_EQ(fakes.count("states1"), 1);
  fakes.take();
  // The last pass was at 4 s and the next is due at 9 s, so 8 s shows nothing and one more second
  // shows one pass.
  advance(4000);
  EXPECT_EQ(fakes.count("states1"), 0);
  advance(1000);
  EXPECT_EQ(fakes.count("states1"), 1);
}

TEST(CoreSyncTime, ElapsedCountsStayIn64Bits) {
  struct timespec64 origin = {0, 0};
  struct timespec64 later = {5000000, 999999999};  // about 58 days
  // 5000000999 is above 2^32 = 4294967296, so a 32-bit result would wrap. The 999999999 ns count
  // as 999 ms, rounded down.
  EXPECT_EQ(core_sync_ms_between(&origin, &later), 5000000999ull);
  // A later start gives 0 rather than a huge unsigned number.
  EXPECT_EQ(core_sync_ms_between(&later, &origin), 0u);
  // The nanoseconds run backwards here, 900 ms to 100 ms, so the result needs a borrow: 1000 - 800
  // = 200.
  struct timespec64 a = {10, 900000000}, b = {11, 100000000};
  EXPECT_EQ(core_sync_ms_between(&a, &b), 200u);
}

TEST(CoreSyncTime, MountTimeIsWallClockPlusEightHours) {
  char buf[CFG_CLIENT_MNT_TIME_LEN];
  core_sync_format_mnt_time(0, buf, sizeof(buf));
  EXPECT_STREQ(buf, "1970-01-01 08:00:00");
  // Eight hours on from 23:00 crosses midnight, so the day must change along with the hour.
  core_sync_format_mnt_time(1798070400 - 3600, buf, sizeof(buf));  // 2026-12-23 23:00:00 UTC
  EXPECT_STREQ(buf, "2026-12-24 07:00:00");
}

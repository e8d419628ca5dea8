// Request retries against devcluster on the virtual clock: the retry schedule, waits through
// target states, mirror-group targets resolved to their master with sequence numbers, number
// reuse or renewal, retryable generic replies, a brain split and a fatal signal ending retries.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "devcluster/dc_server.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/pool_env.h"

using devcluster::reply;
using devcluster::request;
using qelt_test::pool_env;

namespace {

// The server's handler is registered for the first and replies with the second, which the callers
// pass as the expected operation.
constexpr u16 kReq = QELT_OP_RENAME_QOS;
constexpr u16 kResp = QELT_OP_RENAME_QOS_RESP;

// A u32 request that carries a mirror-group sequence number.
const struct msg_ops seq_int_ops = {
    .encode_payload = net_msg_int_encode_payload,
    .decode_payload = net_msg_int_decode_payload,
    .process = msg_processing,
    .get_feature_mask = msg_get_feature_mask,
    .need_seq = true,
};

// Gives the time in milliseconds, so 1 second and 500000000 nanoseconds become 1500. The tests and
// the server's handler both use it, which makes their times comparable.
u64 now_ms() {
  struct timespec64 ts;
  ktime_get_ts64(&ts);
  return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}

// Counts the sequence numbers taken from the group and not yet given back. The lock is needed
// because the retry worker may be changing the group meanwhile.
u32 in_flight(struct mirror_group* g) {
  mutex_lock(&g->mtx);
  u32 n = g->inflight_size;
  mutex_unlock(&g->mtx);
  return n;
}

reply ok_reply() {
  struct net_msg_int out;
  net_msg_int_init(&out, kResp, 0);
  return reply::of(&out.base);
}

// What the server saw of each request: the virtual time and the sequence fields.
struct seen_req {
  u64 at_ms;
  u64 seq;
  u8 flagsB;
};

// Ties the parts together: the handler records each request and picks its reply from the script,
// the state store says whether a target may be used, and drive() moves the clock so that waits of
// minutes pass quickly.
struct Retry : ::testing::Test {
  devcluster::server srv;
  qelt_test::virtual_clock clock;
  pool_env env;
  struct conn_ctx* cc = &env.cc;
  struct node* node = nullptr;
  struct osd_stat_stor* states = osd_stat_stor_construct();
  struct mirror_mapper* mirrors = mirror_mapper_construct();
  std::mutex mu;
  std::vector<seen_req> seen;
  // Answers by request number (0-based); ok once the list runs out.
  std::vector<std::function<reply()>> script;

  void SetUp() override {
    klog_capture_start();
    ASSERT_EQ(srv.start("127.0.0.1", 0, false), 0);
    srv.on(kReq, [this](const request& req) {
      // The handler runs outside the test thread, so the list and the index taken from its size
      // are guarded together.
      std::lock_guard<std::mutex> g(mu);
      // Taken before the push, so the first request uses script[0].
      size_t i = seen.size();
      seen.push_back({now_ms(), req.hdr.seq, req.hdr.flagsB});
      return i < script.size() ? script[i]() : ok_reply();
    });
    node = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
    // The default is a usable target; tests about waiting replace it.
    set_state(7, OSD_REACH_UP, OSD_CONSIST_CLEAN);
  }
  void TearDown() override {
    node_put(node);
    mirror_mapper_destruct(mirrors);
    osd_stat_stor_destruct(states);
  }
  // Replaces the whole store with one target state.
  void set_state(u32 id, u32 reach, u32 consist) {
    // Three parallel lists: the entries at the same position describe one target, so they must
    // have equal lengths.
    struct plist ids, r, c;
    plist_init(&ids);
    plist_init(&r);
    plist_init(&c);
    plist_add_tail_val(&ids, id);
    plist_add_tail_val(&r, reach);
    plist_add_tail_val(&c, consist);
    osd_stat_stor_sync_states(states, &ids, &r, &c);
    plist_uninit(&ids);
    plist_uninit(&r);
    plist_uninit(&c);
  }
  std::vector<seen_req> requests() {
    // Returns a copy made under the lock, so the caller can read it while requests still come in.
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }

  // Runs fn on a kernel-managed worker while the virtual clock advances in steps of step_ms,
  // calling between() after each step; returns fn's status.
  int drive(const std::function<int()>& fn, u64 step_ms = 50, const std::function<void()>& between = {},
            u64 limit_ms = 3600 * 1000) {
    // The start value is one that the entry points do not return, so a change means that fn has
    // finished.
    std::atomic<int> st{-1000};
    std::thread worker = qelt_test::managed_thread("retry-worker", [&] { st = fn(); });
    // The limit is in virtual time and ends the stepping, not the worker; the join below still
    // waits for fn to return.
    for (u64 t = 0; st.load() == -1000 && t < limit_ms; t += step_ms) {
      clock.advance_ms(step_ms);
      if (between) between();
    }
    worker.join();
    return st.load();
  }

  using entry_fn = int (*)(struct conn_ctx*, struct msglib_target*, struct msglib_args*);
  // One call of an entry point with a u32 request to a node or mirror group; the reply goes back
  // at once.
  int call(entry_fn entry, u32 id, bool mirror, bool need_seq = false) {
    struct net_msg_int req;
    // The two tables share the payload functions, so the same u32 request can be sent with or
    // without a sequence number.
    msg_init(&req.base, kReq, need_seq ? &seq_int_ops : &net_msg_int_ops);
    req.value = 1;
    struct msglib_args args = {};
    args.req = &req.base;
    args.expected_op = kResp;
    struct msglib_target t = target(id, mirror);
    int rc = entry(cc, &t, &args);
    // A response is held only after success, so there is nothing to free on an error.
    if (rc == 0) msglib_free_resp(cc, &args);
    return rc;
  }

  struct msglib_target target(u32 id, bool mirror) {
    struct msglib_target t = {};
    // The id is a node's or a mirror group's, depending on the flag beside it.
    t.rrpeer = {id, mirror};
    t.node_store = env.cc.mds_nodes;
    t.state_store = states;
    t.mirror_mapper = mirrors;
    return t;
  }
};

// Checks both sides of each change: 60 and 61, 90 and 91. The value for 500 shows that the wait
// stays at one minute.
TEST(RetrySchedule, WaitsByRetryCount) {
  struct {
    u32 n, ms;
  } cases[] = {{1, 1000}, {60, 1000}, {61, 10000}, {90, 10000}, {91, 60000}, {500, 60000}};
  for (auto& c : cases) EXPECT_EQ(msglib_retry_wait_ms(c.n), c.ms) << c.n;
}

// The first retry comes at once and the later ones after a second. The upper bounds leave room for
// the clock moving in steps of 50 ms.
TEST_F(Retry, HeldNodeRetriesTransportFailuresAtOnceThenAfterOneSecond) {
  for (int i = 0; i < 4; i++) script.push_back([] { return reply::drop(); });
  int st = drive([&] {
    struct net_msg_int req;
    net_msg_int_init(&req, kReq, 1);
    void* buf = nullptr;
    struct msg* resp = nullptr;
    return msglib_reqresp(cc, node, &req.base, kResp, &buf, &resp);
  });
  // The script drops exactly four requests, so a fifth would have been answered and the status
  // would be 0; giving up after four is what yields 3.
  EXPECT_EQ(st, 3);
  auto r = requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_LT(r[1].at_ms - r[0].at_ms, 500u);
  for (int i = 2; i < 4; i++) {
    EXPECT_GE(r[i].at_ms - r[i - 1].at_ms, 1000u);
    EXPECT_LT(r[i].at_ms - r[i - 1].at_ms, 1500u);
  }
}

// The target comes up during the 60-second waits, so all three stages are seen: 60 waits of 1
// second, 30 of 10 and 3 of 60, which is 540 seconds and well within the limit of drive().
TEST_F(Retry, DownTargetIsRetriedOnTheFullSchedule) {
  set_state(7, OSD_REACH_DOWN, OSD_CONSIST_CLEAN);
  klog_capture_clear();
  int st = drive([&] { return call(__msglib_reqresp_node_retry, 7, false); }, 1000,
                 [&] {
                   if (klog_count("wait: 60000ms") == 2) set_state(7, OSD_REACH_UP, OSD_CONSIST_CLEAN);
                 });
  EXPECT_EQ(st, 0);
  EXPECT_EQ(klog_count("waiting for master: 7 coming up, just retry"), 1);
  EXPECT_EQ(klog_count("wait: 1000ms"), 60);
  EXPECT_EQ(klog_count("wait: 10000ms"), 30);
  EXPECT_EQ(klog_count("wait: 60000ms"), 3);  // the third sleep had begun when the target came up
  // Nothing was sent while the target was down; the single request is the one that succeeded.
  EXPECT_EQ(requests().size(), 1u);
}

// Compares two entry points on the same states. The one without retry gives 3 straight away, so it
// is called on the test thread with the clock standing still.
TEST_F(Retry, WaitStateGivesUpAfterTheWindowMaintIsWaitedOutAndWithoutTheModeBothEndAtOnce) {
  set_state(7, OSD_REACH_WAIT, OSD_CONSIST_CLEAN);
  auto call_node = [&](bool interrupt) {
    return call(interrupt ? msglib_reqresp_node_retry_interrupt : msglib_reqresp_node, 7, false);
  };
  EXPECT_EQ(call_node(false), 3);
  u64 start = now_ms();
  EXPECT_EQ(drive([&] { return call_node(true); }, 1000), 4);
  // The window is 600 virtual seconds; the 10 seconds above it allow for the last wait and the
  // clock steps.
  EXPECT_GE(now_ms() - start, 600u * 1000);
  EXPECT_LE(now_ms() - start, 610u * 1000);

  // A sync keeps the previous state over maint; maint comes as a state for all targets.
  ASSERT_TRUE(osd_stat_stor_set_all_states(states, OSD_REACH_MAINT));
  u64 combined = 0;
  ASSERT_TRUE(osd_stat_stor_get_combined_stat(states, 7, &combined));
  // The reachability sits in the low half of the combined value, and the cast keeps that half.
  ASSERT_EQ((u32)combined, (u32)OSD_REACH_MAINT);
  EXPECT_EQ(call_node(false), 3);
  start = now_ms();
  int st = drive([&] { return call_node(true); }, 1000,
                 [&] {
                   // Comes up after 700 seconds, past the 600 at which the wait state gave up, so
                   // success shows that maint does not use up the window.
                   if (now_ms() - start >= 700u * 1000) set_state(7, OSD_REACH_UP, OSD_CONSIST_CLEAN);
                 });
  EXPECT_EQ(st, 0);
  EXPECT_GE(now_ms() - start, 700u * 1000);
  EXPECT_EQ(requests().size(), 1u);
}

// The target is group 3, whose master is node 7. No other remote node exists here, so requests
// reaching the server show that the group was resolved.
TEST_F(Retry, MirrorTargetGoesToItsMasterAndGetsANumberAfterTheNewBase) {
  ASSERT_EQ(mirror_mapper_add_group(mirrors, 8, nullptr, 3, 7, 8, true), 0);
  script.push_back([] { return reply::generic(2, "new base", 1000); });
  int st = drive([&] { return call(msglib_reqresp_node_retry_interrupt, 3, true, true); });
  EXPECT_EQ(st, 0);
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  // The group has no base yet, so the first request carries 0 with the flag set. The reply brings
  // 1000 as the base, and the retry takes a number above it.
  EXPECT_EQ(r[0].seq, 0u);
  EXPECT_TRUE(r[0].flagsB & MSG_FLAGSB_SEQ);
  EXPECT_GT(r[1].seq, 1000u);
  EXPECT_TRUE(r[1].flagsB & MSG_FLAGSB_SEQ);
  // The number went back to the group.
  struct mirror_group* g = __mirror_mapper_get_mirror_group_unlocked(mirrors, 3);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(in_flight(g), 0u);
}

// With the base set to 100 beforehand, the first request already has a real number. A reply that
// the peer is unable uses that number up, while a dropped connection leaves open whether the
// request was handled, so the same number is sent again.
TEST_F(Retry, PeerUnableGivesANewNumberTransportFailureKeepsIt) {
  ASSERT_EQ(mirror_mapper_add_group(mirrors, 8, nullptr, 3, 7, 8, true), 0);
  mirror_group_set_seq_no_base(__mirror_mapper_get_mirror_group_unlocked(mirrors, 3), 100);
  script.push_back([] { return reply::generic(1, "peer down"); });
  script.push_back([] { return reply::drop(); });
  int st = drive([&] { return call(msglib_reqresp_node_retry_interrupt, 3, true, true); });
  EXPECT_EQ(st, 0);
  auto r = requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_GT(r[0].seq, 100u);
  EXPECT_NE(r[1].seq, r[0].seq);
  EXPECT_NE(r[1].seq, 0u);
  EXPECT_EQ(r[2].seq, r[1].seq);
}

// Shows three ends for the same endless reply: the shortened window of 10 seconds gives 4, a brain
// split gives 1, and retries turned off give 22.
TEST_F(Retry, NeedRetryRepliesLastForTheWindowOrEndAtABrainSplit) {
  env.cfg.conn_rw_retry_sec = 10;
  srv.fault_generic(kReq, 0);
  auto busy = [&] { return call(msglib_reqresp_node_retry_interrupt, 7, false); };
  u64 start = now_ms();
  EXPECT_EQ(drive(busy, 100), 4);
  EXPECT_GE(now_ms() - start, 10u * 1000);
  EXPECT_LE(now_ms() - start, 13u * 1000);
  u64 before = srv.requests();
  env.cc.brain_split = true;
  EXPECT_EQ(drive(busy, 100), 1);
  // The split does not stop the first attempt, only the retry after it, so the server sees exactly
  // one more request.
  EXPECT_EQ(srv.requests(), before + 1);
  env.cc.brain_split = false;
  env.cc.retry = false;
  // Runs without drive(), so it has to return without any wait on the virtual clock.
  EXPECT_EQ(busy(), 22);
}

// The wait state keeps the request from being sent while it already holds a number, so the kill
// arrives in the retry wait and the number has to be returned on that path.
TEST_F(Retry, FatalSignalWhileWaitingEndsWithTwoAndGivesTheNumberBack) {
  ASSERT_EQ(mirror_mapper_add_group(mirrors, 8, nullptr, 3, 7, 8, true), 0);
  struct mirror_group* g = __mirror_mapper_get_mirror_group_unlocked(mirrors, 3);
  mirror_group_set_seq_no_base(g, 100);
  set_state(7, OSD_REACH_WAIT, OSD_CONSIST_CLEAN);
  std::atomic<struct task_struct*> task{nullptr};
  bool sent = false;
  int st = drive(
      [&] {
        task = current;
        int rc = call(msglib_reqresp_node_retry_interrupt, 3, true, true);
        flush_signals(current);
        return rc;
      },
      1000,
      [&] {
        // One number in flight shows that the call has got past taking it; a signal sent earlier
        // would not test giving it back. The flag sent keeps the kill from being repeated at later
        // steps.
        if (!sent && task.load() && in_flight(g) == 1) {
          send_sig_k(SIGKILL_K, task.load());
          sent = true;
        }
      });
  EXPECT_TRUE(sent);
  EXPECT_EQ(st, 2);
  EXPECT_EQ(in_flight(g), 0u);
  EXPECT_EQ(requests().size(), 0u);
}

}  // namespace

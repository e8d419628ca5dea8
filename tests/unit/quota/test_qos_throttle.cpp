// QoS buckets and throttling on the virtual clock: the refill's debt and drop rules, the grants,
// requests admitted at the configured rate (measured in virtual seconds), the QoS directory of a
// dentry, and deletion releasing waiters while requests and ticks keep arriving.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/slab.h"
#include "source/module/qos_ctl.h"
#include "source/module/qos_mgr.h"
#include "source/module/qos_node.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/svc_test_fs.h"

namespace {

constexpr s64 kMiB = 1048576;
const struct entry_id_u32 kQ = {1, 0x20, 0}, kR = {1, 0x21, 0};

struct qos_fixture {
  qelt_test::virtual_clock clock;
  struct app obj {};
  struct qos_mgr* mgr;
  qos_fixture() {
    obj.qos_enabled = true;
    obj.qos_max_depth = 16;
    mgr = qos_mgr_construct(&obj);
    obj.qos_mgr = mgr;
  }
  ~qos_fixture() {
    obj.qos_mgr = nullptr;
    qos_mgr_destruct(mgr);
  }
  // A node from a management server record: bandwidth r, w, combined, I/O count r, w, combined, qps.
  struct qos_node* add(const struct entry_id_u32& eid, std::vector<s64> v, const char* path = "/q/") {
    struct qos_data rec = {eid, v[0], v[1], v[2], v[3], v[4], v[5], v[6], const_cast<char*>(path)};
    upd_entry_qos(mgr, &rec, true);
    qos_st(mgr->tree_empty, 0u);
    struct qos_node* n = qos_mgr_get_node(mgr, &eid);
    qos_node_release(n);  // the tree keeps it
    return n;
  }
  void write(const struct entry_id_u32& eid, s64 size) {
    __check_dir_qos_throttling(&obj, &eid, (u64)size, QOS_TYPE_WRITE, false);
  }
};

s64 tokens(struct qos_node* n, u32 t) { return atomic64_read(&n->ctl.bps_tokens[t]); }

}  // namespace

TEST(QosBuckets, DebtCarriesOverAndLeftoversDrop) {
  qos_fixture f;
  struct qos_node* n = f.add(kQ, {0, 4 * kMiB, 0, 0, 0, 0, 0});
  EXPECT_EQ(tokens(n, QOS_TYPE_WRITE), 4 * kMiB);  // full buckets of the global limit
  f.write(kQ, 3 * kMiB);
  f.write(kQ, 10 * kMiB);  // admitted with 1 MiB left
  EXPECT_EQ(tokens(n, QOS_TYPE_WRITE), -9 * kMiB);
  for (s64 left : {-5 * kMiB, -1 * kMiB, 3 * kMiB}) {
    qos_node_compensate_bps(n, QOS_TYPE_WRITE);
    EXPECT_EQ(tokens(n, QOS_TYPE_WRITE), left);
    EXPECT_EQ(n->ctl.bps_used[QOS_TYPE_WRITE], 4 * kMiB);  // a second in debt used the whole limit
  }
  qos_node_compensate_bps(n, QOS_TYPE_WRITE);
  EXPECT_EQ(tokens(n, QOS_TYPE_WRITE), 4 * kMiB);  // 3 MiB left over are not carried
  EXPECT_EQ(n->ctl.bps_used[QOS_TYPE_WRITE], 0);
  // A limit that is not set keeps its bucket at 0 and takes nothing.
  qos_node_compensate_bps(n, QOS_TYPE_READ);
  EXPECT_EQ(tokens(n, QOS_TYPE_READ), 0);
  f.write(kQ, 1);  // only the write bucket is asked
  // I/O counts never go into debt.
  struct qos_node* r = f.add(kR, {0, 0, 0, 0, 2, 0, 0});
  atomic64_set(&r->ctl.iops_tokens[1], 0);
  qos_st(r->ctl.iops_last[1], 2);
  qos_node_compensate_iops(r, QOS_TYPE_WRITE);
  EXPECT_EQ(atomic64_read(&r->ctl.iops_tokens[1]), 2);
  EXPECT_EQ(r->ctl.iops_used[1], 2);
}

TEST(QosBuckets, GlobalLimitsAndGrantedShares) {
  qos_fixture f;
  struct qos_node* n = f.add(kQ, {100, 0, 0, 0, 0, 0, 7});
  EXPECT_EQ(n->ctl.qps_client, 7);
  // A share from the management server replaces the client limits; 0 means the global one.
  struct qos_cfg share;
  qos_cfg_upd_by_value(&share, 40, 0, 0, 0, 0, 0, 0);
  qos_node_upd_by_qos_client_cfg(n, &share);
  EXPECT_EQ(qos_node_get_conf_bps_client(n, QOS_TYPE_READ), 40);
  EXPECT_EQ(qos_node_get_conf_qps_client(n), 7);
  EXPECT_EQ(atomic64_read(&n->ctl.bps_tokens[0]), 100);  // the share applies from the next refill
  qos_node_compensate_bps(n, QOS_TYPE_READ);
  EXPECT_EQ(atomic64_read(&n->ctl.bps_tokens[0]), 40);
  // A new global limit while a share is set changes the global value only; the same value twice
  // still clears what was used.
  struct qos_cfg global;
  qos_cfg_upd_by_value(&global, 200, 0, 0, 0, 0, 0, 7);
  qos_node_upd_by_qos_global_cfg(n, QOS_SET_BPS_SEPARATED, &global);
  EXPECT_EQ(qos_node_get_conf_bps_global(n, QOS_TYPE_READ), 200);
  EXPECT_EQ(qos_node_get_conf_bps_client(n, QOS_TYPE_READ), 40);
  qos_st(n->ctl.qps_used, 5);
  qos_node_upd_by_qos_global_cfg(n, QOS_SET_QPS, &global);
  EXPECT_EQ(n->ctl.qps_used, 0);
  qos_node_upd_by_qos_global_cfg(n, 7, &global);  // not a selector: nothing
  EXPECT_TRUE(is_qos_node_has_set_bps_separated(n, QOS_TYPE_READ));
  EXPECT_FALSE(is_qos_node_has_set_bps_combined(n));
  EXPECT_TRUE(is_qos_node_has_set_mds_qps(n));
}

namespace {

// Runs requests on a kernel-counted thread until told to stop; counts the admitted ones.
struct request_loop {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::thread t;
  template <typename F>
  explicit request_loop(F fn) {
    t = qelt_test::managed_thread("qos_req", [this, fn] {
      while (!stop.load()) {
        fn();
        done++;
      }
    });
  }
  // The last request ends within one refill.
  void finish(qelt_test::virtual_clock& clock) {
    stop = true;
    clock.advance_ms(2000);
    t.join();
  }
};

// Admitted requests over 10 virtual seconds, after the first full bucket.
long rate_over_10s(qos_fixture& f, request_loop& loop) {
  kclock_settle();
  const long start = loop.done.load();
  for (int s = 0; s < 10; s++) f.clock.advance_ms(1000);
  kclock_settle();
  return loop.done.load() - start;
}

}  // namespace

TEST(QosThrottle, RequestsRunAtTheLimitInsideAndFreelyOutside) {
  struct row {
    std::vector<s64> limits;
    s64 size;
    bool mds;
    long per_second;
  };
  const row rows[] = {
      {{0, 4 * kMiB, 0, 0, 0, 0, 0}, kMiB, false, 4},   // write bandwidth
      {{0, 0, 0, 0, 50, 0, 0}, 4096, false, 50},        // write I/O count
      {{0, 0, 8 * kMiB, 0, 0, 20, 0}, kMiB, false, 8},  // combined: the tighter of the two
      {{0, 0, 0, 0, 0, 0, 100}, 0, true, 100},          // metadata requests
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.per_second);
    qos_fixture f;
    f.add(kQ, r.limits);
    request_loop loop([&] { __check_dir_qos_throttling(&f.obj, &kQ, (u64)r.size, QOS_TYPE_WRITE, r.mds); });
    const long got = rate_over_10s(f, loop);
    EXPECT_NEAR(got, r.per_second * 10, r.per_second);  // within 10 %
    loop.finish(f.clock);
  }
  // Outside every QoS directory nothing waits, without any time passing.
  qos_fixture f;
  f.add(kQ, {0, 1, 0, 0, 1, 0, 1});
  for (int i = 0; i < 1000; i++) __check_dir_qos_throttling(&f.obj, &kR, kMiB, QOS_TYPE_WRITE, false);
}

TEST(QosThrottle, DentriesFindTheirQosDirectory) {
  qos_fixture f;
  qelt_test::svc_test_fs fs(&f.obj);
  f.add(kQ, {0, 1, 0, 0, 0, 0, 0});
  struct dentry* q = fs.add(fs.root(), "q", kQ);
  struct dentry* below = fs.chain(q, 3);
  struct dentry* deep = fs.chain(q, 20);  // 21 levels below the root
  struct dentry* plain = fs.add(fs.root(), "plain", {0, 0, 0});
  struct entry_id_u32 eid = {};
  ASSERT_EQ(get_qos_dir_entry_id(below, &eid), 0);
  EXPECT_TRUE(entry_id_u32_eq(&eid, &kQ));
  ASSERT_EQ(get_qos_dir_entry_id(deep, &eid), 0);  // looked for from 16 levels down
  EXPECT_NE(get_qos_dir_entry_id(plain, &eid), 0);
  EXPECT_TRUE(is_entry_with_qos(&f.obj, q));
  EXPECT_FALSE(is_entry_with_qos(&f.obj, below));
  // Open caches the directory in the inode.
  update_dentry_qos_eid(below);
  EXPECT_EQ(fs.info(below)->qos.set, 1u);
  EXPECT_TRUE(entry_id_u32_eq(&fs.info(below)->qos.eid, &kQ));
  // A directory deeper than 16 levels governs nothing; the nearest parent of the mount source
  // stands in where no dentry has a QoS directory.
  struct dentry* deep_q = fs.add(fs.chain(fs.root(), 17), "dq", kR);
  struct dentry* under = fs.chain(deep_q, 1);
  f.add(kR, {0, 1, 0, 0, 0, 0, 0});
  EXPECT_NE(get_qos_dir_entry_id(under, &eid), 0);
  write_lock_bh(&f.mgr->lock);
  f.mgr->nearest_parent_valid = 1;
  f.mgr->nearest_parent_eid = kR;
  write_unlock_bh(&f.mgr->lock);
  ASSERT_EQ(get_qos_dir_entry_id(plain, &eid), 0);
  EXPECT_TRUE(entry_id_u32_eq(&eid, &kR));
}

TEST(QosThrottle, DeletionReleasesWaitersAndStopsTheTimer) {
  qos_fixture f;
  struct qos_node* n = f.add(kQ, {0, 1, 0, 0, 0, 0, 0});
  f.write(kQ, 10);  // into debt: the next one waits
  std::vector<std::unique_ptr<request_loop>> loops;
  for (int i = 0; i < 3; i++) loops.push_back(std::make_unique<request_loop>([&] { f.write(kQ, 10); }));
  ASSERT_TRUE(qelt_test::wait_until([&] {
    int waiting = 0;
    for (u32 q = 0; q < QOS_TYPE_MAX; q++) waiting += qelt_test::wait_queue_len(&n->ctl.sharded_wait_queue[q]);
    return waiting == 3;
  }));
  char text[ENTRY_ID_STR_LEN];
  entry_id_u32_to_str(&kQ, text);
  // Released without any time passing; the node goes once the last of them has left.
  qos_node_del(f.mgr, text);
  for (auto& l : loops) {
    l->stop = true;
    l->t.join();
  }
  EXPECT_EQ(qos_mgr_get_node(f.mgr, &kQ), nullptr);
  f.clock.advance_ms(3000);  // no tick on the freed node
}

// Deletions race the refill timer and requests that keep arriving: no tick may come on a node
// once it is deleting, and no request or tick may touch a freed node.
TEST(QosThrottle, DeleteWhileRequestsAndTicksArrive) {
  qos_fixture f;
  char text[ENTRY_ID_STR_LEN];
  entry_id_u32_to_str(&kQ, text);
  for (int round = 0; round < 8; round++) {
    struct qos_node* n = f.add(kQ, {0, 64, 0, 0, 2, 0, 0});
    std::atomic<bool> gone{false};
    std::vector<std::thread> reqs;
    for (int i = 0; i < 3; i++)
      reqs.push_back(qelt_test::managed_thread("qos_req", [&] {
        while (!gone.load()) f.write(kQ, 16);
      }));
    std::thread deleter = qelt_test::managed_thread("qos_del", [&] {
      // Let some requests arm the timer and wait first.
      qelt_test::wait_until([&] { return __atomic_load_n(&n->timer_armed, __ATOMIC_RELAXED) == 1; });
      qos_node_del(f.mgr, text);
      gone = true;
    });
    while (!gone.load()) f.clock.advance_ms(500);
    deleter.join();
    for (auto& t : reqs) t.join();
    EXPECT_EQ(qos_mgr_get_node(f.mgr, &kQ), nullptr);
    f.clock.advance_ms(2000);
  }
}

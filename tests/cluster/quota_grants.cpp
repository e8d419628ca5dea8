// Two clients sharing one QoS limit through the management server's grants: each reports what it
// used, each is granted its share of the limit, and together they are admitted at the limit
// (measured over 10 virtual seconds), each at its share.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "source/common/nodes/node.h"
#include "source/module/qos_mgr.h"
#include "source/module/qos_node.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/quota_env.h"

namespace {

constexpr s64 kMiB = 1048576;
const struct entry_id_u32 kG = {1, 0x30, 0};

// One client: its own object and QoS manager, its management node at the shared role's server.
struct grant_client {
  qelt_test::quota_env q;
  struct qos_mgr* mgr;
  grant_client(u16 mgr_port, u32 num_id) : q(true, mgr_port) {
    q.env.local->num_id = num_id;
    q.obj.qos_enabled = true;
    q.obj.qos_max_depth = 16;
    mgr = qos_mgr_construct(q.app());
    q.obj.qos_mgr = mgr;
  }
  ~grant_client() {
    q.obj.qos_mgr = nullptr;
    qos_mgr_destruct(mgr);
  }
  s64 write_share() {
    struct qos_node* n = qos_mgr_get_node(mgr, &kG);
    if (!n) return -1;
    const s64 v = qos_node_get_conf_bps_client(n, QOS_TYPE_WRITE);
    qos_node_release(n);
    return v;
  }
  // What the last second used, as the refill leaves it, so that the next round reports it.
  void mark_used(s64 bytes) {
    struct qos_node* n = qos_mgr_get_node(mgr, &kG);
    ASSERT_NE(n, nullptr);
    qos_st(n->ctl.bps_used[QOS_TYPE_WRITE], bytes);
    qos_st(n->active, (u8)1);
    qos_node_release(n);
  }
};

// Requests of one client on a kernel-counted thread, counted as they are admitted.
struct writer {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::thread t;
  explicit writer(grant_client& c) {
    t = qelt_test::managed_thread("qos_req", [this, &c] {
      while (!stop.load()) {
        __check_dir_qos_throttling(c.q.app(), &kG, (u64)(kMiB / 4), QOS_TYPE_WRITE, false);
        done++;
      }
    });
  }
};

}  // namespace

TEST(QuotaGrants, TwoClientsShareALimitByTheGrants) {
  grant_client a(0, 42);
  grant_client b(a.q.srv.port(), 43);
  ASSERT_TRUE(a.q.role.command("qos 1000000000030 /g 0 4194304 0 0 0 0 0"));
  qos_mgr_cycle(a.mgr);
  qos_mgr_cycle(b.mgr);
  // Before any report each client has the whole limit.
  EXPECT_EQ(a.write_share(), 4 * kMiB);
  EXPECT_EQ(b.write_share(), 4 * kMiB);
  // Both report use; the second report of a finds b reporting too.
  a.mark_used(kMiB);
  qos_mgr_cycle(a.mgr);
  EXPECT_EQ(a.write_share(), 4 * kMiB) << "alone so far";
  b.mark_used(kMiB);
  qos_mgr_cycle(b.mgr);
  a.mark_used(kMiB);
  qos_mgr_cycle(a.mgr);
  EXPECT_EQ(a.write_share(), 2 * kMiB);
  EXPECT_EQ(b.write_share(), 2 * kMiB);
  ASSERT_EQ(a.q.role.usage_of(43).size(), 1u);
  EXPECT_EQ(a.q.role.usage_of(43)[0].write_bps, kMiB);

  // Together at the limit, each at its half: 256 KiB requests, 8 a second each.
  std::optional<qelt_test::virtual_clock> clock;
  clock.emplace();
  writer wa(a), wb(b);
  kclock_settle();
  const long sa = wa.done.load(), sb = wb.done.load();
  for (int s = 0; s < 10; s++) clock->advance_ms(1000);
  kclock_settle();
  const long ga = wa.done.load() - sa, gb = wb.done.load() - sb;
  EXPECT_NEAR(ga, 80, 8) << "within 10 %";
  EXPECT_NEAR(gb, 80, 8);
  EXPECT_NEAR(ga + gb, 160, 16);
  wa.stop = wb.stop = true;
  clock->advance_ms(2000);
  wa.t.join();
  wb.t.join();
}

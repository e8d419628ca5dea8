// The discovery stage on its own, against a peer playing a management server: what it sends,
// how long it waits on the virtual clock, and its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/host/kclock.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/net/msg/msg.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/module/core_sync.h"
#include "tests/support/coresync_env.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/udp_peer.h"

using namespace qelt_test;

namespace {

// Runs discovery on a thread of the kernel's own while the test moves the virtual clock.
struct discovery_run {
  std::atomic<int> result{-1};
  std::thread t;
  explicit discovery_run(struct core_sync* cs) {
    t = managed_thread("discovery", [this, cs] { result = __core_sync_wait_for_mgr_hb(cs) ? 1 : 0; });
  }
  ~discovery_run() {
    // A failed test may leave it waiting on the virtual clock: move time on until it returns.
    for (int i = 0; i < 100 && result.load() == -1 && kclock_is_virtual(); i++) kclock_advance_ms(1000);
    if (t.joinable()) t.join();
  }
};

}  // namespace

TEST(CoreSyncDiscovery, AddressesWithoutALiteralSendNothingAndFailAfterTwoOneSecondWaits) {
  klog_capture_scope quiet;
  virtual_clock vc;
  coresync_env env("mgr.example.com,not-an-address");
  ASSERT_TRUE(env.init_udp());
  discovery_run run(env.cs);
  kclock_settle();
  vc.advance_ms(1000);
  kclock_settle();
  EXPECT_EQ(run.result.load(), -1);  // the second pass is still waiting
  vc.advance_ms(1000);
  ASSERT_TRUE(wait_until([&] { return run.result.load() != -1; }));
  EXPECT_EQ(run.result.load(), 0);
  EXPECT_TRUE(klog_contains("got mgr master: no"));
}

TEST(CoreSyncDiscovery, WithAMasterKnownTheFirstPassStillSendsAndReturnsAtOnce) {
  klog_capture_scope quiet;
  udp_peer mgr("127.0.0.1");
  ASSERT_TRUE(mgr.ok());
  coresync_env env("127.0.0.1");
  env.pool.cfg.conn_mgr_port_udp = mgr.port;
  ASSERT_TRUE(env.init_udp());
  struct node* master = env.pool.make_node(1, NODE_TYPE_MGR, mgr.port, {{"127.0.0.1"}}, false);
  master->is_master.store(1);
  ASSERT_TRUE(node_host_lib_add_or_update_node(env.pool.cc.mgr_nodes, &master));

  EXPECT_TRUE(__core_sync_wait_for_mgr_hb(env.cs));
  std::vector<char> got = mgr.recv(2000);
  ASSERT_EQ(got.size(), (size_t)MSG_HEADER_LEN);  // the bare 40-byte heartbeat request
  EXPECT_EQ((u8)got[16] | ((u8)got[17] << 8), QELT_OP_HB_REQ);
  EXPECT_EQ((u8)got[4] | ((u8)got[5] << 8), 0x39);
  EXPECT_TRUE(mgr.recv(200).empty());  // no second pass
}

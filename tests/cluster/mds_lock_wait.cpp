// Whole-file locks against a devcluster metadata server through the mount's UDP server: a lock
// answered "would block" waits for the server's grant, which is confirmed over UDP at once and
// over TCP by the ack manager, and is then sent again; a non-blocking lock returns at once.
#include <thread>

#include "source/module/ack_mgr.h"
#include "source/net/fs/reqresp_mds.h"
#include "tests/cluster/mds_fixture.h"

namespace {

using qelt_test::grant_waiter;
using qelt_test::wait_until;

struct lock_wait_fixture : qelt_test::mds_cluster {
  struct ack_mgr* mgr = nullptr;
  struct entry_info ei = {};
  void SetUp() override {
    ASSERT_TRUE(env.start_udp());
    mgr = ack_mgr_construct(env.app());
    env.app()->ack_mgr = mgr;
    ASSERT_TRUE(os_thread_start(&mgr->thread));
    ei.owner_id = 7;
    ei.entry_type = ENTRY_TYPE_REG;
    ei.peid = "1-ABCD-1";
    ei.eid = "2-ABCD-2";
    ei.name = "file";
  }
  void TearDown() override {
    qelt_test::stop_ack_mgr_now(mgr);
    ack_mgr_destruct(mgr);
    env.stop_udp();
    mds_cluster::TearDown();
  }
};

TEST_F(lock_wait_fixture, WouldBlockWaitsForGrantThenResends) {
  auto& s = add_mds(7);
  s.role->push_flock_status(16);
  int result = -1;
  std::thread locker([&] {
    qelt_test::as_managed_task task("qelt_test_lock");
    result = qelt_ops_reqresp_flock_entry_ex(&ei, nullptr, env.app(), "fh-1", 99, 0, 2, false);
  });
  ASSERT_TRUE(wait_until([&] { return s.role->flocks().size() == 1; }));
  const std::string wait_id = s.role->flocks()[0].ack_id;
  EXPECT_EQ(wait_id, "1-client-elck");
  ASSERT_TRUE(s.role->send_grant("127.0.0.1", env.udp_port(), wait_id, "grant-1"));
  locker.join();
  EXPECT_EQ(result, 0);
  auto seen = s.role->flocks();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].ack_id, wait_id);
  EXPECT_EQ(seen[1].owner, 99u);
  EXPECT_TRUE(wait_until([&] { return s.role->udp_acks().size() == 1 && s.role->tcp_acks().size() == 1; }));
  EXPECT_EQ(s.role->udp_acks(), std::vector<std::string>{"grant-1"});
  EXPECT_EQ(s.role->tcp_acks(), std::vector<std::string>{"grant-1"});
  // A grant for a request that no longer waits is not confirmed: the next confirmed grant, which
  // the client's UDP server handles after it, is the only one that follows grant-1.
  ASSERT_TRUE(s.role->send_grant("127.0.0.1", env.udp_port(), wait_id, "grant-2"));
  grant_waiter later(&env.acks, "2-client-elck");
  ASSERT_TRUE(s.role->send_grant("127.0.0.1", env.udp_port(), "2-client-elck", "grant-3"));
  EXPECT_TRUE(wait_until([&] { return later.woken(); }));
  EXPECT_TRUE(wait_until([&] { return s.role->udp_acks().size() >= 2 && s.role->tcp_acks().size() >= 2; }));
  EXPECT_EQ(s.role->udp_acks(), (std::vector<std::string>{"grant-1", "grant-3"}));
  EXPECT_EQ(s.role->tcp_acks(), (std::vector<std::string>{"grant-1", "grant-3"}));
}

TEST_F(lock_wait_fixture, NonBlockingLockReturnsWouldBlock) {
  auto& s = add_mds(7);
  s.role->set_flock_status(16);
  EXPECT_EQ(qelt_ops_reqresp_flock_entry_ex(&ei, nullptr, env.app(), "fh-1", 99, 0, 2 | QELT_FLOCK_NONBLOCK, false),
            16);
  EXPECT_EQ(s.role->flocks().size(), 1u);
}

TEST_F(lock_wait_fixture, AppendLockCarriesOwnerZeroAndItsTypes) {
  auto& s = add_mds(7);
  EXPECT_EQ(qelt_ops_reqresp_flock_append_ex(&ei, nullptr, env.app(), "fh-1", 0, false), 0);
  EXPECT_EQ(qelt_ops_reqresp_flock_append_ex(&ei, nullptr, env.app(), "fh-1", QELT_FLOCK_RELEASE, false), 0);
  auto seen = s.role->flocks();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].op, QELT_OP_FLOCK_APPEND);
  EXPECT_EQ(seen[0].lock_type, 2u);
  EXPECT_EQ(seen[1].lock_type, 1u);
  EXPECT_EQ(seen[1].owner, 0u);
  EXPECT_EQ(seen[0].ack_id, "1-client-alck");
  EXPECT_EQ(seen[1].ack_id, "2-client-alck");
}

TEST_F(lock_wait_fixture, GrantFromUnknownServerIsDropped) {
  auto& known = add_mds(7);
  devcluster::server other;
  ASSERT_EQ(other.start("127.0.0.2", 0, true), 0);
  devcluster::mds_role stranger(other, 7);
  known.role->push_flock_status(16);
  int result = -1;
  std::thread locker([&] {
    qelt_test::as_managed_task task("qelt_test_lock");
    result = qelt_ops_reqresp_flock_entry_ex(&ei, nullptr, env.app(), "fh-1", 1, 0, 2, false);
  });
  ASSERT_TRUE(wait_until([&] { return known.role->flocks().size() == 1; }));
  ASSERT_TRUE(stranger.send_grant("127.0.0.1", env.udp_port(), known.role->flocks()[0].ack_id, "forged"));
  locker.join();  // resent after its 2000 ms wait, not woken by the forged grant
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(stranger.udp_acks().empty());
  EXPECT_TRUE(known.role->tcp_acks().empty());
  other.stop();
}

}  // namespace

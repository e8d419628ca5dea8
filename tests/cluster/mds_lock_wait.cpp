// Whole-file locks against a devcluster metadata server through the mount's UDP server: a lock
// answered "would block" waits for the server's grant, which is confirmed over UDP at once and
// over TCP by the ack manager; a non-blocking lock returns at once; forged grants are dropped.
#include <atomic>
#include <thread>

#include "kernel/host/klog.h"
#include "source/module/ack_mgr.h"
#include "source/net/fs/reqresp_flock.h"
#include "tests/cluster/mds_fixture.h"

namespace {

using qelt_test::grant_waiter;
using qelt_test::wait_until;

// "<counter>-client-<16 hex digits>-<suffix>".
bool is_lock_id(const std::string& id, unsigned counter, const std::string& suffix) {
  const std::string head = std::to_string(counter) + "-client-";
  if (id.compare(0, head.size(), head) != 0 || id.size() < head.size() + suffix.size() + 2) return false;
  if (id.compare(id.size() - suffix.size() - 1, std::string::npos, "-" + suffix) != 0) return false;
  const std::string mid = id.substr(head.size(), id.size() - head.size() - suffix.size() - 1);
  return !mid.empty() && mid.size() <= 16 && mid.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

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
    result = qelt_ops_reqresp_flock_entry_ex(&ei, nullptr, env.app(), "fh-1", 99, 4242, 2, false);
  });
  ASSERT_TRUE(wait_until([&] { return s.role->flocks().size() == 1; }));
  const std::string wait_id = s.role->flocks()[0].ack_id;
  EXPECT_TRUE(is_lock_id(wait_id, 1, "elck")) << wait_id;
  ASSERT_TRUE(s.role->send_grant("127.0.0.1", env.udp_port(), wait_id, "grant-1"));
  locker.join();
  EXPECT_EQ(result, 0);
  // The grant ends the call: the server holds the lock, nothing is sent again.
  auto seen = s.role->flocks();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].owner, 99u);
  EXPECT_TRUE(wait_until([&] { return s.role->udp_acks().size() == 1 && s.role->tcp_acks().size() == 1; }));
  EXPECT_EQ(s.role->udp_acks(), std::vector<std::string>{"grant-1"});
  EXPECT_EQ(s.role->tcp_acks(), std::vector<std::string>{"grant-1"});
  // A grant for a request that no longer waits is not confirmed: the next confirmed grant, which
  // the client's UDP server handles after it, is the only one that follows grant-1.
  ASSERT_TRUE(s.role->send_grant("127.0.0.1", env.udp_port(), wait_id, "grant-2"));
  grant_waiter later(&env.acks, "2-client-x-elck");
  ASSERT_TRUE(s.role->send_grant("127.0.0.1", env.udp_port(), "2-client-x-elck", "grant-3"));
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
  EXPECT_EQ(qelt_ops_reqresp_flock_append_ex(&ei, nullptr, env.app(), "fh-1", 0, 77, 2, false), 0);
  EXPECT_EQ(qelt_ops_reqresp_flock_append_ex(&ei, nullptr, env.app(), "fh-1", 0, 77, 1, false), 0);
  auto seen = s.role->flocks();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].op, QELT_OP_FLOCK_APPEND);
  EXPECT_EQ(seen[0].lock_type, 2u);
  EXPECT_EQ(seen[1].lock_type, 1u);
  EXPECT_EQ(seen[1].owner, 0u);
  // Consecutive counter values, a random part each.
  EXPECT_TRUE(is_lock_id(seen[0].ack_id, 1, "alck")) << seen[0].ack_id;
  EXPECT_TRUE(is_lock_id(seen[1].ack_id, 2, "alck")) << seen[1].ack_id;
  EXPECT_NE(seen[0].ack_id.substr(2), seen[1].ack_id.substr(2));
}

// A grant counts only from an address of the server it names, and only when that server is the
// one the request went to: a stranger, a known server naming another id and a known server
// naming itself all leave the wait going; the resend after the wait gets the lock.
TEST_F(lock_wait_fixture, ForgedGrantsAreDroppedAndTheWaitGoesOn) {
  qelt_test::virtual_clock clock;
  auto& known = add_mds(7);
  auto& other = add_mds(8, true, "127.0.0.2");
  devcluster::server far;
  ASSERT_EQ(far.start("127.0.0.3", 0, true), 0);
  devcluster::mds_role stranger(far, 7);
  known.role->push_flock_status(16);
  std::atomic<int> result{-1};
  std::thread locker = qelt_test::managed_thread("qelt_test_lock", [&] {
    result = qelt_ops_reqresp_flock_entry_ex(&ei, nullptr, env.app(), "fh-1", 1, 1, 2, false);
  });
  ASSERT_TRUE(wait_until([&] { return known.role->flocks().size() == 1; }));
  const std::string id = known.role->flocks()[0].ack_id;
  ASSERT_TRUE(stranger.send_grant("127.0.0.1", env.udp_port(), id, "forged-1"));
  ASSERT_TRUE(other.role->send_grant("127.0.0.1", env.udp_port(), id, "forged-2"));  // names 8
  devcluster::mds_role as_seven(other.srv, 7);                                       // from 8's address, naming 7
  ASSERT_TRUE(as_seven.send_grant("127.0.0.1", env.udp_port(), id, "forged-3"));
  EXPECT_TRUE(wait_until([&] { return klog_count("drop lock grant of mds: 7") + klog_count("drop op_code") >= 2; }));
  kclock_settle();
  EXPECT_EQ(result.load(), -1);
  clock.advance_ms(QELT_FLOCK_GRANT_WAIT_MS);
  EXPECT_TRUE(wait_until([&] { return result.load() != -1; }));
  locker.join();
  EXPECT_EQ(result.load(), 0);
  ASSERT_EQ(known.role->flocks().size(), 2u);
  EXPECT_EQ(known.role->flocks()[1].ack_id, id);
  EXPECT_TRUE(stranger.udp_acks().empty());
  EXPECT_TRUE(other.role->udp_acks().empty());
  EXPECT_TRUE(as_seven.udp_acks().empty());
  far.stop();
}

}  // namespace

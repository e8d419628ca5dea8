// Cluster-wide locks between two started client objects of one devcluster (root owned by
// metadata mirror group 1): conflicts of whole-file, range and append locks, a blocked request
// granted over UDP when the holder lets go and the grant confirmed back, and the ways locks go
// (unlock, release of an owner, the close of the handle, the client's removal). The grant
// protocol itself against a registered client played by a test socket.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source/app/app.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/nodes/node.h"
#include "source/module/ack_mgr.h"
#include "source/net/fs/reqresp_flock.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/cluster/two_clients.h"
#include "tests/support/client_env.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/udp_peer.h"

namespace {

using qelt_test::owned_ei;
using qelt_test::wait_until;

constexpr u32 EX = QELT_FLOCK_EXCLUSIVE, SH = QELT_FLOCK_SHARED, UN = QELT_FLOCK_UNLOCK, NB = QELT_FLOCK_NONBLOCK,
              REL = QELT_FLOCK_RELEASE;
constexpr u64 ALL = ~0ull;

struct MdsLocks : qelt_test::two_clients {
  owned_ei file;

  void SetUp() override {
    dc_cluster_test::SetUp();
    start_clients();
    ASSERT_EQ(mkfile(root, "f", &file), 0u);
  }
  void TearDown() override { stop_clients(); }
  devcluster::lock_table& table() { return cl.space(1).locks; }
  static u32 id_of(qelt_test::client_env& c) { return c.app->conn.local_node->num_id; }

  int flock(qelt_test::client_env& c, u64 owner, u32 flags, const char* fh = "fh") {
    return qelt_ops_reqresp_flock_entry_ex(&file.ei, nullptr, c.app, fh, owner, 1, flags, false);
  }
  int range(qelt_test::client_env& c, u32 pid, u32 flags, u64 start, u64 end, const char* fh = "fh") {
    return qelt_ops_reqresp_flock_range_ex(&file.ei, nullptr, c.app, fh, pid, flags, start, end, false);
  }
  int append(qelt_test::client_env& c, u32 pid, u32 flags) {
    return qelt_ops_reqresp_flock_append_ex(&file.ei, nullptr, c.app, "fh", 0, pid, flags, false);
  }
  bool waits(size_t n) {
    return wait_until([&] { return table().waiting(file.eid) == n; });
  }
};

TEST_F(MdsLocks, WholeFileLocksExcludeAcrossClientsAndTheWaiterIsGrantedOverUdp) {
  table().set_resend(std::chrono::seconds(30), 10);  // one send unless the confirmation is lost
  EXPECT_EQ(flock(*a, 1, SH), 0);
  EXPECT_EQ(flock(*b, 1, SH), 0);        // shared with shared
  EXPECT_EQ(flock(*b, 2, EX | NB), 16);  // exclusive against two shared: refused, not queued
  EXPECT_EQ(table().waiting(file.eid), 0u);
  EXPECT_EQ(flock(*b, 1, UN), 0);
  qelt_test::pending_call p;
  p.start([&] { return flock(*b, 2, EX); });
  ASSERT_TRUE(waits(1));
  EXPECT_FALSE(p.done());
  EXPECT_EQ(flock(*a, 1, UN), 0);
  ASSERT_TRUE(wait_until([&] { return p.done(); }));
  EXPECT_EQ(p.result.load(), 0);
  // One grant went out and the client's confirmation came back to the granting server's socket.
  EXPECT_EQ(table().grants_sent(), 1u);
  EXPECT_TRUE(wait_until([&] { return table().grant_acks().size() == 1 && table().pending_grants() == 0; }));
  auto held = table().held(file.eid);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].client, id_of(*b));
  EXPECT_TRUE(held[0].exclusive);
  EXPECT_EQ(flock(*a, 1, SH | NB), 16);
  // Release of everything of the owner (the close of an open file).
  EXPECT_EQ(flock(*b, 2, REL), 0);
  EXPECT_TRUE(table().held(file.eid).empty());
}

TEST_F(MdsLocks, RangeLocksConflictOnlyWhereTheyOverlap) {
  EXPECT_EQ(range(*a, 10, EX, 0, 99), 0);
  const struct {
    u32 flags;
    u64 start, end;
    int want;
  } cases[] = {
      {SH | NB, 50, 150, 16},  // overlaps the exclusive range
      {EX | NB, 99, 99, 16},   // its last byte
      {EX | NB, 100, 199, 0},  // just after it
      {SH | NB, 300, ALL, 0},  // to the end of the file
      {SH | NB, 250, 310, 0},  // shared with shared
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    EXPECT_EQ(range(*b, 20, c.flags, c.start, c.end), c.want);
  }
  EXPECT_EQ(range(*a, 10, EX | NB, 305, 305), 16);  // inside b's shared tail
  // An unlock in the middle splits a's range: b gets the hole, not what is left on either side.
  EXPECT_EQ(range(*a, 10, UN, 40, 59), 0);
  EXPECT_EQ(range(*b, 20, EX | NB, 40, 59), 0);
  EXPECT_EQ(range(*b, 20, EX | NB, 39, 40), 16);
  // A waiter for the whole file gets it once both owners released everything.
  qelt_test::pending_call p;
  p.start([&] { return range(*a, 11, EX, 0, ALL); });
  ASSERT_TRUE(waits(1));
  EXPECT_EQ(range(*a, 10, REL, 0, ALL), 0);
  EXPECT_FALSE(p.done());
  EXPECT_EQ(range(*b, 20, REL, 0, ALL), 0);
  ASSERT_TRUE(wait_until([&] { return p.done(); }));
  EXPECT_EQ(p.result.load(), 0);
  auto held = table().held(file.eid);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].owner, 11u);
  EXPECT_EQ(held[0].end, ALL);
}

TEST_F(MdsLocks, AppendLockSerialisesTheWritersOfAFile) {
  EXPECT_EQ(append(*a, 7, FLOCK_APPEND_TAKE), 0);
  qelt_test::pending_call p;
  p.start([&] { return append(*b, 7, FLOCK_APPEND_TAKE); });
  ASSERT_TRUE(waits(1));
  // Whole-file and range locks are other kinds: the append lock is not in their way.
  EXPECT_EQ(flock(*b, 3, EX | NB), 0);
  EXPECT_EQ(append(*a, 7, FLOCK_APPEND_RELEASE), 0);
  ASSERT_TRUE(wait_until([&] { return p.done(); }));
  EXPECT_EQ(p.result.load(), 0);
  EXPECT_EQ(append(*b, 7, FLOCK_APPEND_RELEASE), 0);
}

TEST_F(MdsLocks, LocksGoWithTheirHandleAndWithTheirClient) {
  const std::string fh = open(file, 2);
  ASSERT_FALSE(fh.empty());
  EXPECT_EQ(flock(*a, 1, EX, fh.c_str()), 0);
  EXPECT_EQ(range(*a, 10, EX, 0, 9, fh.c_str()), 0);
  qelt_test::pending_call p;
  p.start([&] { return flock(*b, 1, EX); });
  ASSERT_TRUE(waits(1));
  EXPECT_EQ(close(file, fh), 0u);
  ASSERT_TRUE(wait_until([&] { return p.done(); }));
  EXPECT_EQ(p.result.load(), 0);
  EXPECT_EQ(table().held(file.eid).size(), 1u);  // b's; a's range went with the handle too

  // b is removed from the cluster: its lock goes and a's waiting request gets the file.
  qelt_test::pending_call q;
  q.start([&] { return flock(*a, 5, EX); });
  ASSERT_TRUE(waits(1));
  {
    auto& reg = cl.mgr(0).clients();
    std::lock_guard<std::mutex> g(reg.mu);
    reg.by_id.erase(id_of(*b));
  }
  ASSERT_TRUE(wait_until([&] { return q.done(); }));
  EXPECT_EQ(q.result.load(), 0);
  auto held = table().held(file.eid);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].client, id_of(*a));
}

TEST_F(MdsLocks, ALostGrantIsSentAgain) {
  table().set_resend(std::chrono::milliseconds(50), 10);
  table().drop_grants(1);
  EXPECT_EQ(flock(*a, 1, EX), 0);
  qelt_test::pending_call p;
  p.start([&] { return flock(*b, 1, EX); });
  ASSERT_TRUE(waits(1));
  EXPECT_EQ(flock(*a, 1, UN), 0);
  ASSERT_TRUE(wait_until([&] { return p.done(); }));
  EXPECT_EQ(p.result.load(), 0);
  EXPECT_GE(table().grants_sent(), 2u);
}

// The grant protocol against client 1001 of the wire client, registered with the mgrs at a test
// socket: grants come from the granting server's own address, are resent until confirmed, a
// resend of the granted request is answered 0, and a grant nobody confirms is taken back.
struct MdsLockGrants : qelt_test::dc_cluster_test {
  qelt_test::udp_peer client{"127.0.0.1"};
  owned_ei file;
  void SetUp() override {
    dc_cluster_test::SetUp();
    ASSERT_EQ(mkfile(root, "g", &file), 0u);
    auto& reg = cl.mgr(0).clients();
    std::lock_guard<std::mutex> g(reg.mu);
    devcluster::mgr_clients::client c{1001, "wire", {}, client.port};
    struct nic_addr nic = {};
    nic.addr[0] = 127;
    nic.addr[3] = 1;
    c.nics.push_back(nic);
    reg.by_id[1001] = c;
  }
  devcluster::lock_table& table() { return cl.space(1).locks; }
  u32 lock(u64 owner, u32 type, const std::string& ack) {
    struct flock_entry_msg m = {};
    msg_init(&m.base, QELT_OP_FLOCK_ENTRY, &flock_entry_msg_ops);
    m.base.feature_flags = FLOCK_ENTRY_MSG_FLAGS;
    m.client_node_id = 1001;
    m.owner = owner;
    m.pid = 1;
    m.lock_type = type;
    m.entry = file.ei;
    m.fh_id = {"fh", 2};
    m.ack_id = {ack.c_str(), (u32)ack.size()};
    return status_call(&m.base, QELT_OP_FLOCK_ENTRY_RESP);
  }
  // A 3023 datagram's fields, read by hand: str4 wait id, str4 grant id, u32 server id.
  struct grant_seen {
    std::string wait_id, grant_id;
    u32 mds = 0;
  };
  static bool parse_grant(const std::vector<char>& d, grant_seen* g) {
    if (d.size() < 40 || (u8)d[16] != (QELT_OP_LOCK & 0xff) || (u8)d[17] != (QELT_OP_LOCK >> 8)) return false;
    size_t pos = 40;
    auto u32_at = [&](size_t p) {
      return (u32)(u8)d[p] | (u32)(u8)d[p + 1] << 8 | (u32)(u8)d[p + 2] << 16 | (u32)(u8)d[p + 3] << 24;
    };
    auto str4 = [&](std::string* out) {
      if (pos + 4 > d.size()) return false;
      const u32 n = u32_at(pos);
      if (pos + 4 + n + 1 > d.size()) return false;
      out->assign(&d[pos + 4], n);
      pos += (4 + n + 1 + 3) & ~(size_t)3;
      return true;
    };
    if (!str4(&g->wait_id) || !str4(&g->grant_id) || pos + 4 > d.size()) return false;
    g->mds = u32_at(pos);
    return true;
  }
};

TEST_F(MdsLockGrants, GrantsAreResentUntilConfirmedAndAResendIsAnsweredZero) {
  table().set_resend(std::chrono::milliseconds(30), 1000);
  EXPECT_EQ(lock(1, EX, "w-1"), 0u);
  EXPECT_EQ(lock(2, EX, "w-2"), 16u);
  EXPECT_EQ(lock(2, EX, "w-2"), 16u);  // still queued: not queued twice
  EXPECT_EQ(table().waiting(file.eid), 1u);
  EXPECT_EQ(lock(1, UN, "w-3"), 0u);
  grant_seen g1, g2;
  ASSERT_TRUE(parse_grant(client.recv(), &g1));
  EXPECT_EQ(g1.wait_id, "w-2");
  EXPECT_EQ(g1.mds, 1u);                         // the group's master, which the wire client talks to
  EXPECT_EQ(client.from_ip, "127.0.0.1");        // the server's own address
  ASSERT_TRUE(parse_grant(client.recv(), &g2));  // resent: nobody confirmed
  EXPECT_EQ(g2.grant_id, g1.grant_id);
  // The grant ack id carries a part that cannot be guessed from the server and the counter.
  EXPECT_GT(g1.grant_id.size(), 20u);
  // The client, having missed the grant, sends its request again: it holds the lock already.
  EXPECT_EQ(lock(2, EX, "w-2"), 0u);
  EXPECT_TRUE(wait_until([&] { return table().pending_grants() == 0; }));
  ASSERT_EQ(table().held(file.eid).size(), 1u);
  EXPECT_EQ(table().held(file.eid)[0].owner, 2u);
}

TEST_F(MdsLockGrants, AConfirmedGrantStopsAndAnUnconfirmedOneIsTakenBack) {
  table().set_resend(std::chrono::milliseconds(100), 4);
  EXPECT_EQ(lock(1, EX, "w-1"), 0u);
  EXPECT_EQ(lock(2, EX, "w-2"), 16u);
  EXPECT_EQ(lock(1, UN, "w-3"), 0u);
  grant_seen g;
  ASSERT_TRUE(parse_grant(client.recv(), &g));
  // The confirmation goes to where the grant came from.
  struct ack_msg_ex ack;
  ack_msg_ex_init(&ack, g.grant_id.c_str());
  std::vector<char> bytes(msg_get_len(&ack.base));
  ASSERT_EQ(msg_encode_to_buf(&ack.base, bytes.data(), bytes.size()), bytes.size());
  client.send(bytes, client.from_port, client.from_ip.c_str());
  EXPECT_TRUE(wait_until([&] { return table().grant_acks() == std::vector<std::string>{g.grant_id}; }));
  EXPECT_EQ(table().held(file.eid).size(), 1u);
  const u64 before = table().grants_sent();

  // Owner 3 waits behind owner 2; owner 2 lets go and the grant to owner 3 is never confirmed:
  // after its sends the lock is free again.
  EXPECT_EQ(lock(3, EX, "w-4"), 16u);
  EXPECT_EQ(lock(2, UN, "w-5"), 0u);
  EXPECT_TRUE(wait_until([&] { return table().held(file.eid).empty() && table().pending_grants() == 0; }));
  EXPECT_EQ(table().grants_sent() - before, 4u);
  EXPECT_EQ(lock(5, EX | NB, "w-6"), 0u);
}

}  // namespace

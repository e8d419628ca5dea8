// Lock grants and the ack manager against devcluster metadata servers: the UDP confirmation at
// once, the TCP one from the ack manager, at most two attempts per server, dropped acks.
#include <cstring>

#include "kernel/host/kclock.h"
#include "kernel/host/klog.h"
#include "kernel/slab.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/sock/sock.h"
#include "source/module/ack_mgr.h"
#include "source/module/lock_grant.h"
#include "tests/cluster/mds_fixture.h"

namespace {

using qelt_test::grant_waiter;
using qelt_test::wait_until;

// Feeds hand-built lock grants and queued acks to the client's ack code and checks what
// confirmations reach the metadata servers. A grant goes through grant() straight into the message
// handler, which answers over usock and queues an ack for the manager thread to send over TCP.
// That thread runs only after start_mgr(), so a test can fill or inspect the queue before anything
// drains it.
struct grant_fixture : qelt_test::mds_cluster {
  struct ack_mgr* mgr = nullptr;
  struct qelt_sock* usock = nullptr;  // freed with the socket
  char reply_buf[65536];

  void SetUp() override {
    mgr = ack_mgr_construct(env.app());
    env.app()->ack_mgr = mgr;
    usock = (struct qelt_sock*)kzalloc(sizeof(*usock), GFP_KERNEL);
    ASSERT_EQ(sock_standard_construct_udp(usock), 0);
  }
  void TearDown() override {
    // Some tests never start the thread, and there is nothing to join then. A running one must end
    // before its manager is destroyed, and the servers go last.
    if (os_thread_was_started(&mgr->thread)) qelt_test::stop_ack_mgr_now(mgr);
    ack_mgr_destruct(mgr);
    sock_virtual_destruct(usock);
    mds_cluster::TearDown();
  }
  void start_mgr() { ASSERT_TRUE(os_thread_start(&mgr->thread)); }

  static struct endpoint_addr udp_ep(u16 port) {
    struct endpoint_addr ep = {};
    ep.family = 2;
    ep.addr[0] = 127;
    ep.addr[3] = 1;
    // Swaps the two bytes into network order: port 8080 is 0x1F90 and is stored as 0x901F.
    ep.port = (u16)((port >> 8) | (port << 8));
    return ep;
  }
  // Plays a grant datagram from server s: it names the server's own id and comes from its loopback
  // address and port. wait_id selects the waiter, grant_id is what the client has to confirm.
  bool grant(qelt_test::mds_server& s, const char* wait_id, const char* grant_id) {
    struct lock_allow_msg_ex m = {};
    msg_init(&m.base, QELT_OP_LOCK, &lock_allow_msg_ex_ops);
    m.ack_id = {wait_id, (u32)strlen(wait_id)};
    m.grant_ack_id = {grant_id, (u32)strlen(grant_id)};
    m.mds_node_id = s.node->num_id;
    struct endpoint_addr from = udp_ep(s.srv.port());
    return lock_allow_msg_ex_process(&m.base, env.app(), &from, usock, reply_buf, sizeof(reply_buf));
  }
};

TEST_F(grant_fixture, GrantForWaiterIsConfirmedOverUdpThenTcp) {
  auto& s = add_mds(7);
  start_mgr();
  // The waiter expects its grant from server 7 by default, the id given to add_mds above.
  grant_waiter w(&env.acks, "1-client-elck");
  EXPECT_TRUE(grant(s, "1-client-elck", "G-1"));
  EXPECT_TRUE(w.woken());
  EXPECT_TRUE(wait_until([&] { return s.role->udp_acks().size() == 1 && s.role->tcp_acks().size() == 1; }));
  EXPECT_EQ(s.role->udp_acks(), std::vector<std::string>{"G-1"});
  EXPECT_EQ(s.role->tcp_acks(), std::vector<std::string>{"G-1"});
  EXPECT_EQ(ack_mgr_get_ack_queue_size(mgr), 0u);
}

TEST_F(grant_fixture, GrantNobodyWaitsForSendsNothing) {
  auto& s = add_mds(7);
  grant_waiter w(&env.acks, "1-client-elck");
  EXPECT_TRUE(grant(s, "2-client-elck", "G-2"));
  EXPECT_FALSE(w.woken());
  // Read before the manager starts, so an empty queue means that nothing was queued, not that it
  // was already sent.
  EXPECT_EQ(ack_mgr_get_ack_queue_size(mgr), 0u);
  start_mgr();
  // A grant that is confirmed afterwards shows that nothing was on its way before it.
  EXPECT_TRUE(grant(s, "1-client-elck", "G-3"));
  EXPECT_TRUE(wait_until([&] { return s.role->tcp_acks().size() == 1 && s.role->udp_acks().size() == 1; }));
  EXPECT_EQ(s.role->udp_acks(), std::vector<std::string>{"G-3"});
  EXPECT_EQ(s.role->tcp_acks(), std::vector<std::string>{"G-3"});
}

TEST_F(grant_fixture, EmptyGrantIdWakesWaiterAndQueuesWithoutDatagram) {
  auto& s = add_mds(7);
  grant_waiter w(&env.acks, "1-client-elck");
  EXPECT_TRUE(grant(s, "1-client-elck", ""));
  EXPECT_TRUE(w.woken());
  // No manager runs in this test, so the queued ack stays and can be counted.
  EXPECT_EQ(ack_mgr_get_ack_queue_size(mgr), 1u);
  // A later grant's confirmation, over the same sockets, shows that none went before it.
  grant_waiter later(&env.acks, "2-client-elck");
  EXPECT_TRUE(grant(s, "2-client-elck", "G-2"));
  EXPECT_TRUE(wait_until([&] { return !s.role->udp_acks().empty(); }));
  EXPECT_EQ(s.role->udp_acks(), std::vector<std::string>{"G-2"});
}

TEST_F(grant_fixture, AckForUnknownServerIsDroppedWithoutConnecting) {
  // The node is left out of the metadata store, so the manager finds no server for id 7.
  auto& s = add_mds(7, false);
  start_mgr();
  ack_mgr_add_ack_to_queue(mgr, 7, "G-9");
  EXPECT_TRUE(wait_until([&] { return ack_mgr_get_ack_queue_size(mgr) == 0; }));
  EXPECT_EQ(s.srv.accepted(), 0u);
}

TEST_F(grant_fixture, DeadServerGetsTwoAttemptsAndItsLaterAcksAreDropped) {
  auto& dead = add_mds(8);
  auto& live = add_mds(7);
  dead.srv.set_refuse(true);
  ack_mgr_add_ack_to_queue(mgr, 8, "D-1");
  ack_mgr_add_ack_to_queue(mgr, 7, "L-1");
  ack_mgr_add_ack_to_queue(mgr, 8, "D-2");
  ack_mgr_add_ack_to_queue(mgr, 8, "D-3");
  // Started only now, so that all four acks are waiting, with the live server's ack between those
  // of the dead one.
  start_mgr();
  EXPECT_TRUE(wait_until([&] { return ack_mgr_get_ack_queue_size(mgr) == 0 && live.role->tcp_acks().size() == 1; }));
  // D-1 is tried twice, which gives one retry line and two failure lines. D-2 and D-3 add none;
  // attempts for them would raise both counts.
  EXPECT_EQ(klog_count("retrying comm with mds node: 8"), 1);
  EXPECT_EQ(klog_count("failed to comm with mds node val: 8, send_res/expected: 0/"), 2);
  EXPECT_EQ(live.role->tcp_acks(), std::vector<std::string>{"L-1"});
  dead.srv.set_refuse(false);
  EXPECT_TRUE(dead.role->tcp_acks().empty());
}

TEST_F(grant_fixture, OversizedAckIsDroppedWithWarning) {
  auto& s = add_mds(7);
  std::string huge(5000, 'x');
  ack_mgr_add_ack_to_queue(mgr, 7, huge.c_str());
  // Queued behind the oversized ack, it shows that a failed encoding costs only that one ack and
  // the manager goes on.
  ack_mgr_add_ack_to_queue(mgr, 7, "small");
  start_mgr();
  EXPECT_TRUE(wait_until([&] { return s.role->tcp_acks().size() == 1; }));
  EXPECT_EQ(s.role->tcp_acks(), std::vector<std::string>{"small"});
  EXPECT_EQ(klog_count("failed to encode ack msg for mds node: 7"), 1);
}

TEST_F(grant_fixture, QueuedAckWakesSleepingManagerAtOnce) {
  qelt_test::virtual_clock clock;  // no time passes: only the wake-up can deliver the ack
  auto& s = add_mds(7);
  start_mgr();
  // Lets the manager fall asleep on its empty queue first; otherwise it might find the ack without
  // needing a wake-up.
  kclock_settle();
  ack_mgr_add_ack_to_queue(mgr, 7, "W-1");
  EXPECT_TRUE(wait_until([&] { return s.role->tcp_acks().size() == 1; }));
}

TEST_F(grant_fixture, IdleManagerSeesStopWhenItsSleepEnds) {
  qelt_test::virtual_clock clock;
  start_mgr();
  kclock_settle();
  auto stopped = [&] {
    // The thread sets this flag itself, so it is read under the thread's mutex.
    mutex_lock(&mgr->thread.mutex);
    bool done = mgr->thread.stopped;
    mutex_unlock(&mgr->thread.mutex);
    return done;
  };
  os_thread_self_terminate(&mgr->thread);  // it sleeps on its queue, not on the stop request
  kclock_settle();                         // every kernel thread is asleep again
  EXPECT_FALSE(stopped());
  // Moves the virtual clock by one full idle sleep; the manager then wakes by timeout and sees the
  // stop request.
  clock.advance_ms(ACK_MGR_IDLE_TICKS);
  EXPECT_TRUE(wait_until(stopped));
}

}  // namespace

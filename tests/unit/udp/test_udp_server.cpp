// The UDP message server: the port range, what it drops before any handler runs, and the reply
// to the sender of an accepted request.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/byteorder.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/map_msgs.h"
#include "source/common/net/msg/nodes/mgr_ip_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/os/log.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/udp_env.h"

using namespace qelt_test;

namespace {

// Encodes a freshly initialised request, 40 bytes long on the wire. The drop cases patch single
// fields of this valid message, so each differs from an accepted one in a single respect.
std::vector<char> hb_req_bytes() {
  struct hb_req_msg_ex m;
  hb_req_msg_ex_init(&m);
  return encode_msg(&m.base);
}

// Writes v in little-endian order over eight existing bytes: v = 1 at off 24 sets b[24] to 1 and
// b[25] to b[31] to 0. Nothing grows the vector, so off + 8 must not exceed its size; off 32 just
// fits a 40-byte request.
void put_u64(std::vector<char>& b, size_t off, u64 v) {
  for (int i = 0; i < 8; i++) b[off + i] = (char)(v >> (8 * i));
}

// The decoded reply, or null when bytes is not a message of op.
struct msg* decode_reply(const std::vector<char>& bytes, u16 op) {
  // An empty vector is what a receive without a datagram yields, so it must not reach the parser.
  if (bytes.empty()) return nullptr;
  struct msg* m = msg_factory_create_from_buf(nullptr, bytes.data(), bytes.size());
  // The caller sees only null on a mismatch and could not free the message, so it is released
  // here.
  if (m->op_code != op) {
    msg_factory_free(m);
    return nullptr;
  }
  // Ownership passes to the caller, who ends it with msg_factory_free.
  return m;
}

}  // namespace

TEST(UdpServer, BindsTheFirstFreePortOfTheRangeAndFailsWhenAllAreTaken) {
  klog_capture_scope quiet;
  // 7013 must be free for this test to say anything; the ports below it are taken here or
  // by someone else, which the server must step over alike.
  {
    // The probe lives in its own block, so 7013 is released again before the server tries to bind
    // it.
    udp_peer probe("0.0.0.0", 7013);
    if (!probe.ok()) GTEST_SKIP() << "port 7013 is in use on this host";
  }
  const int saved_level = qelt_trace_level;
  qelt_trace_level = 4;
  // Holds the sockets open to the end of the test, through both attempts to start a server.
  std::vector<std::unique_ptr<udp_peer>> blockers;
  for (u16 p = 7004; p < 7013; p++) blockers.push_back(std::make_unique<udp_peer>("0.0.0.0", p));
  {
    // The search starts at 7004 and finds 7004 to 7012 taken, which leaves 7013. This env has its
    // own block too: its end must give up 7013 before the blocker below claims that port.
    udp_env env("127.0.0.1", 7004);
    ASSERT_TRUE(env.init());
    EXPECT_EQ(env.port(), 7013);
    // The port found, not the one asked for, has to show up in the configuration and in the local
    // node as well.
    EXPECT_EQ(env.pe.cfg.conn_client_port_udp, 7013);
    EXPECT_EQ(env.pe.local->udp_port, 7013u);
    EXPECT_EQ(klog_count("failed to bind msg svr udp port 7012"), 1);
  }
  blockers.push_back(std::make_unique<udp_peer>("0.0.0.0", 7013));
  ASSERT_TRUE(blockers.back()->ok());
  // The same start port with 7004 to 7013 all taken. The test does not block 7014, yet init must
  // fail, so the end of the range in the log line is exclusive.
  udp_env env("127.0.0.1", 7004);
  EXPECT_FALSE(env.init());
  EXPECT_EQ(klog_count("failed to bind msg svr udp port : 7004-7014"), 1);
  EXPECT_EQ(klog_count("failed to initialize the socket"), 1);
  qelt_trace_level = saved_level;
}

TEST(UdpServer, AnswersAHeartbeatRequestWithTheClientsHeartbeat) {
  klog_capture_scope quiet;
  udp_env env;
  ASSERT_TRUE(env.init());
  env.start();
  udp_peer mgr("127.0.0.1");
  ASSERT_TRUE(mgr.ok());
  mgr.send(hb_req_bytes(), env.port());
  std::vector<char> got = mgr.recv();
  struct msg* m = decode_reply(got, QELT_OP_HB);
  ASSERT_NE(m, nullptr);
  // container_of steps from the embedded base to the message around it. That is valid only because
  // decode_reply has checked the op code. hb points into m, so m is freed after the last read.
  struct hb_msg_ex* hb = container_of(m, struct hb_msg_ex, base);
  EXPECT_EQ(m->feature_flags, HB_MSG_CLIENT_FLAGS);
  EXPECT_EQ(hb->node_type, 3u);
  EXPECT_EQ(hb->num_id, 42u);
  EXPECT_EQ(hb->version_code, 0x04060D01u);
  EXPECT_EQ(std::string(hb->version_text.str, hb->version_text.len), "6.13.1.0.981rovo");
  EXPECT_EQ(std::string(hb->str_id.str, hb->str_id.len), "client");
  EXPECT_EQ(hb->udp_port, env.port());
  EXPECT_FALSE(hb->is_master);
  msg_factory_free(m);
}

// The stop wakes the thread out of its 2 s poll: it ends at once, and the socket still sends (the
// stop comes before the last messages of an unmount).
TEST(UdpServer, StopEndsTheThreadAtOnceAndLeavesSendsWorking) {
  klog_capture_scope quiet;
  udp_env env;
  ASSERT_TRUE(env.init());
  env.start();
  // The stop has to find the thread asleep in its poll; a stop that came earlier could be noticed
  // before the sleep and would say nothing about the wake-up.
  ASSERT_TRUE(wait_until([&] { return env.server.thread.task && task_asleep(env.server.thread.task); }));
  udp_server_request_stop(&env.server);
  // The 1000 ms allowed are less than the 2 s poll, so a thread that merely slept until its poll
  // ran out could miss them.
  EXPECT_TRUE(os_thread_timed_join(&env.server.thread, 1000));
  // The thread is already joined, so env is marked as no longer started.
  env.started = false;
  EXPECT_EQ(klog_count("udp_server stopped"), 1);

  udp_peer mgr("127.0.0.1");
  ASSERT_TRUE(mgr.ok());
  const std::vector<char> bytes = hb_req_bytes();
  struct host_addr to = {};
  // 2 is AF_INET on Linux, and the address bytes stand in network order: 127, 0, 0, 1.
  to.family = 2;
  to.addr[0] = 127;
  to.addr[3] = 1;
  EXPECT_EQ(udp_server_send_to_ip(&env.server, &to, htons(mgr.port), bytes.data(), bytes.size()),
            (ssize_t)bytes.size());
  EXPECT_EQ(mgr.recv(), bytes);
}

// Each bad datagram is dropped without an answer and with its log line; a good request sent
// after it is answered, which shows that the server went on.
TEST(UdpServer, DropsInvalidUnlistedAndForeignDatagrams) {
  klog_capture_scope quiet;
  udp_env env;
  ASSERT_TRUE(env.init());
  env.start();
  udp_peer mgr("127.0.0.1");
  udp_peer stranger("127.0.0.2");
  ASSERT_TRUE(mgr.ok() && stranger.ok());

  struct net_msg_int_str generic;
  net_msg_int_str_init(&generic, QELT_OP_GENERIC_RESP, 0, "x", 1);
  struct get_all_mgr_ip_msg ask;
  get_all_mgr_ip_msg_init(&ask);

  // One bad datagram, the peer that sends it and the log line it must cause. The loop compares
  // from with &mgr to choose where silence is expected.
  struct drop_case {
    const char* what;
    std::vector<char> bytes;
    const udp_peer* from;
    const char* line;
  };
  std::vector<drop_case> cases;
  {
    std::vector<char> b = hb_req_bytes();
    b.push_back(0);  // one byte more than the header announces
    cases.push_back({"longer than announced", b, &mgr, "recv invalid msg from peer 127.0.0.1"});
  }
  {
    std::vector<char> b = hb_req_bytes();
    // Byte 0 is the low byte of the announced length: 41 is claimed while 40 bytes are sent.
    b[0] = 41;  // announces a byte that is not there
    cases.push_back({"shorter than announced", b, &mgr, "recv invalid msg from peer 127.0.0.1"});
  }
  {
    std::vector<char> b = hb_req_bytes();
    put_u64(b, 24, 1);
    cases.push_back({"sequence number", b, &mgr, "recv invalid msg from peer 127.0.0.1"});
  }
  {
    std::vector<char> b = hb_req_bytes();
    put_u64(b, 32, 1);
    cases.push_back({"finished number", b, &mgr, "recv invalid msg from peer 127.0.0.1"});
  }
  {
    std::vector<char> b = hb_req_bytes();
    // 0x39 has bits 0, 3, 4 and 5 set; 0x02 is bit 1, so the two share no bit.
    b[4] = 0x02;  // outside the heartbeat request's mask 0x39
    cases.push_back({"feature flag", b, &mgr, "recv invalid msg from peer 127.0.0.1"});
  }
  // From here on the messages are encoded unaltered and come from the known peer, so the op code
  // is the reason for the drop.
  cases.push_back({"generic reply", encode_msg(&generic.base), &mgr, "get a invalid op_code: 4009 from: 127.0.0.1"});
  cases.push_back({"address list request", encode_msg(&ask.base), &mgr, "get a invalid op_code: 1173 from: 127.0.0.1"});
  {
    // The set-standby-group push has a handler but is not among the ops served over UDP.
    struct set_standby_group_msg_ex standby = {};
    msg_init(&standby.base, QELT_OP_SET_STANDBY_GROUP, &set_standby_group_msg_ex_ops);
    standby.ack_id = node_msg_text("s1");
    cases.push_back({"standby group", encode_msg(&standby.base), &mgr, "get a invalid op_code: 1077 from: 127.0.0.1"});
  }
  // A request that would be answered if mgr sent it; only the source address differs.
  cases.push_back({"unknown sender", hb_req_bytes(), &stranger, "drop op_code: 1019 from unknown peer: 127.0.0.2"});

  for (const drop_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the lines of earlier cases, several of which expect the same text, so that the count
    // of 1 below belongs to this case alone.
    klog_capture_clear();
    c.from->send(c.bytes, env.port());
    // The good request goes last: once its reply is in, the server has got past the bad datagram,
    // and its log line can be counted without a further wait.
    mgr.send(hb_req_bytes(), env.port());
    if (c.from == &mgr) {
      struct msg* m = decode_reply(mgr.recv(), QELT_OP_HB);
      EXPECT_NE(m, nullptr) << "only the good request is answered";
      msg_factory_free(m);
      // An answer to the bad datagram would arrive on this same socket as a second message, so one
      // reply followed by silence is the proof.
      EXPECT_TRUE(mgr.recv(200).empty());
    } else {
      struct msg* m = decode_reply(mgr.recv(), QELT_OP_HB);
      EXPECT_NE(m, nullptr);
      msg_factory_free(m);
      // Here a wrong answer would go to the stranger's own socket, so that is the one that must
      // stay empty.
      EXPECT_TRUE(c.from->recv(200).empty());
    }
    EXPECT_EQ(klog_count(c.line), 1);
  }
}

TEST(UdpServer, SendsToEveryInterfaceOfANodeInsideTheFilter) {
  klog_capture_scope quiet;
  udp_env env;
  ASSERT_TRUE(env.init());
  udp_peer a("127.0.0.6");
  ASSERT_TRUE(a.ok());
  // Both peers share one port number because the node has a single udp_port for all its
  // interfaces.
  udp_peer b("127.0.0.7", a.port);
  ASSERT_TRUE(b.ok());
  struct node* n =
      env.pe.make_node(9, NODE_TYPE_MDS, 8005, {{"127.0.0.6"}, {"127.0.0.7"}, {"127.0.0.8", NIC_TYPE_RDMA}}, false);
  n->udp_port = a.port;
  struct hb_req_msg_ex m;
  hb_req_msg_ex_init(&m);
  // The server thread is never started here; sending needs only the socket that init made.
  udp_server_send_msg_to_node(&env.server, n, &m.base);
  std::vector<char> ga = a.recv(), gb = b.recv();
  ASSERT_EQ(ga.size(), 40u);
  ASSERT_EQ(gb.size(), 40u);
  // Byte 6 of the header carries the request flag; the mask leaves its other bits out of the
  // comparison.
  EXPECT_EQ(ga[6] & MSG_FLAGSA_REQUEST, MSG_FLAGSA_REQUEST);
  node_put(n);
}

TEST(UdpServer, SendToIpRefusesAnUnknownFamilyAndSingleChannelNeverSwitches) {
  klog_capture_scope quiet;
  udp_env env;
  ASSERT_TRUE(env.init());
  struct host_addr bad = {};
  // 7 is neither AF_INET (2) nor AF_INET6 (10), so no socket address can be built from it.
  bad.family = 7;
  char byte = 0;
  EXPECT_LT(udp_server_send_to_ip(&env.server, &bad, htons(9), &byte, 1), 0);
  EXPECT_EQ(klog_count("unrecognized domain type:7"), 1);
  udp_server_socket_idx_inc(&env.server);
  EXPECT_EQ(env.server.cur_idx.load(), 0u);
}

TEST(UdpServer, MultiChannelMakesOneSocketPerInterfaceAndSwitchesAtMostEvery5s) {
  klog_capture_scope quiet;
  // Declared before env, so virtual time is in force when the server starts and outlasts the
  // server.
  virtual_clock clock;
  udp_env env;
  // Channels and interfaces are set before init, which makes the sockets from them.
  env.pe.cfg.enable_multi_channel = true;
  env.pe.set_local_nics({{"127.0.0.1"}, {"127.0.0.2"}, {"127.0.0.3", NIC_TYPE_RDMA}});
  ASSERT_TRUE(env.init());
  ASSERT_EQ(env.server.udp_socks.count, 2u) << "TCP interfaces only";
  udp_server_socket_idx_inc(&env.server);
  EXPECT_EQ(env.server.cur_idx.load(), 0u) << "less than 5000 ms since the start";
  // The limit is inclusive: exactly 5000 ms after the start, a switch is allowed.
  clock.advance_ms(5000);
  udp_server_socket_idx_inc(&env.server);
  EXPECT_EQ(env.server.cur_idx.load(), 1u);
  clock.advance_ms(4999);
  udp_server_socket_idx_inc(&env.server);
  EXPECT_EQ(env.server.cur_idx.load(), 1u);
  // 4999 + 1 ms makes 5000 since the last switch. The refused call in between must not restart the
  // interval, or this one would be refused as well.
  clock.advance_ms(1);
  udp_server_socket_idx_inc(&env.server);
  EXPECT_EQ(env.server.cur_idx.load(), 0u) << "wraps after the last socket";
  EXPECT_EQ(udp_server_get_sock(&env.server), &((struct udp_socket*)env.server.udp_socks.head->data)->sock);
}

TEST(UdpServer, ReplyToAnIpv6SenderWithoutLocalIpv6InterfaceSendsNothing) {
  klog_capture_scope quiet;
  udp_env env;
  env.pe.set_local_nics({{"127.0.0.1"}});
  ASSERT_TRUE(env.init());
  struct endpoint_addr v6 = {};
  // With the other bytes zero this is ::1, and family 10 is AF_INET6 on Linux.
  v6.addr[15] = 1;
  v6.is_ipv6 = 1;
  v6.family = 10;
  v6.port = htons(9);
  char byte = 0;
  // The result is 0 rather than an error, and the current socket stays as it is.
  EXPECT_EQ(udp_server_reply(&env.server, &v6, udp_server_get_sock(&env.server), &byte, 1), 0);
  EXPECT_EQ(env.server.cur_idx.load(), 0u);
}

TEST(UdpServer, AcksToASenderTakeTheServersMutexAndSwitchSocketsAfterAFailedSend) {
  klog_capture_scope quiet;
  virtual_clock clock;
  udp_env env;
  env.pe.cfg.enable_multi_channel = true;
  env.pe.set_local_nics({{"127.0.0.1"}, {"127.0.0.2"}});
  ASSERT_TRUE(env.init());
  ASSERT_EQ(env.server.udp_socks.count, 2u);
  udp_peer peer("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  struct endpoint_addr to = {};
  to.family = AF_INET;
  to.addr[0] = 127;
  to.addr[3] = 1;
  to.port = htons(peer.port);
  std::vector<char> buf(UDP_SERVER_BUF_SIZE);

  // Another sender holds the server's mutex: the ack waits for it.
  std::atomic<struct task_struct*> task{nullptr};
  std::atomic<bool> done{false};
  // Taken before the thread starts, so the ack cannot slip through ahead of it.
  mutex_lock(&env.server.mutex);
  std::thread acker = managed_thread("acker", [&] {
    // Publishes the thread's task so that the test can watch its state from outside.
    task = current;
    EXPECT_TRUE(msglib_ack_resp_to_ack_req(&env.app()->conn, "a1", &to, udp_server_get_sock(&env.server), buf.data(),
                                           buf.size()));
    done = true;
  });
  // Ends in either outcome: the ack went through (done), or its thread left TASK_RUNNING to wait.
  // The check below tells the two apart.
  EXPECT_TRUE(wait_until([&] { return done.load() || (task.load() && task.load()->state.load() != TASK_RUNNING); }));
  EXPECT_FALSE(done.load()) << "the ack went out without the server's mutex";
  mutex_unlock(&env.server.mutex);
  // The thread uses to and buf by reference, so it must end before the test changes or reuses
  // them.
  acker.join();
  const std::vector<char> bytes = peer.recv();
  struct msg* m = decode_reply(bytes, QELT_OP_ACK);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(container_of(m, struct ack_msg_ex, base)->ack_id.str), "a1");
  msg_factory_free(m);

  // A send that fails moves later sends to the next socket (at most once per 5000 ms).
  clock.advance_ms(5000);
  to.port = 0;  // refused by the socket layer
  // The call still returns true; the failure shows only in the switched index and in the log.
  EXPECT_TRUE(msglib_ack_resp_to_ack_req(&env.app()->conn, "a2", &to, udp_server_get_sock(&env.server), buf.data(),
                                         buf.size()));
  EXPECT_EQ(env.server.cur_idx.load(), 1u);
  // -22 is -EINVAL on Linux.
  EXPECT_EQ(klog_count("send sock err ret: -22"), 1);
}

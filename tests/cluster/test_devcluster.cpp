// devcluster's server core seen from a bare socket client: framing, the connect-time messages,
// dispatch by op code, replies sent from the request's own bytes, many connections at once, and
// the injected faults.
#include <gtest/gtest.h>

#include <thread>

#include "devcluster/dc_server.h"
#include "tests/support/dc_test_client.h"
#include "tests/support/kernel_thread_helpers.h"

using devcluster::reply;
using devcluster::request;
using qelt_test::dc_client;
using qelt_test::dc_frame;
using qelt_test::dc_le32;

namespace {

// A role handler for the tests: op 1017 answers 1018 carrying the request's u32 plus one.
reply plus_one(const request& req) {
  struct net_msg_int in;
  net_msg_int_init(&in, QELT_OP_GET_NODES, 0);
  // Decoding goes through the embedded base and fills in.value. A payload that is not a valid u32
  // message is answered with generic code 7 instead of 1018.
  if (!req.decode(&in.base)) return reply::generic(7, "bad payload");
  struct net_msg_int out;
  // The sum is a u32 and would wrap to 0 for 0xffffffff; the largest value sent below is
  // 0xfffffffe, which gives 0xffffffff.
  net_msg_int_init(&out, QELT_OP_GET_NODES_RESP, in.value + 1);
  return reply::of(&out.base);
}

// Each test gets a server of its own on loopback with plus_one registered, so faults and counters
// do not carry over from one test to the next.
struct DevclusterTest : ::testing::Test {
  devcluster::server srv;
  void SetUp() override {
    // Port 0 lets the system pick a free port, so clients have to ask srv.port() for it after the
    // start.
    ASSERT_EQ(srv.start("127.0.0.1", 0), 0);
    ASSERT_NE(srv.port(), 0);
    srv.on(QELT_OP_GET_NODES, plus_one);
  }
  // A failed ASSERT in here returns from this helper alone; the calling test runs on with an
  // unconnected client. The 77 is the node id that the server should later report as peer_node_id.
  void connect(dc_client& c) {
    ASSERT_TRUE(c.connect_to("127.0.0.1", srv.port()));
    ASSERT_TRUE(c.send_hello(77));
  }
};

TEST_F(DevclusterTest, ConnectTimeMessagesThenRequestsOnOneConnection) {
  dc_client c;
  connect(c);
  for (u32 v : {1u, 41u, 0xfffffffeu}) {
    ASSERT_TRUE(c.send_bytes(dc_frame(QELT_OP_GET_NODES, dc_le32(v))));
    std::vector<char> r = c.recv_frame();
    // 44 bytes are the 40 of the header plus the u32 answer. The first frame to arrive is already
    // the answer to op 1017, so the connect-time messages get no reply of their own.
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(qelt_test::dc_frame_len(r), 44u);
    EXPECT_EQ(qelt_test::dc_frame_op(r), QELT_OP_GET_NODES_RESP);
    EXPECT_EQ(qelt_test::dc_frame_u32(r, 0), v + 1);
  }
  auto conns = srv.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].got_channel_direct);
  EXPECT_EQ(conns[0].channel_direct_value, 0u);
  EXPECT_TRUE(conns[0].got_peer_info);
  EXPECT_EQ(conns[0].peer_node_type, 3u);
  EXPECT_EQ(conns[0].peer_node_id, 77u);
  // The list keeps the order of arrival: the two messages of the hello, then one entry for each of
  // the three loop rounds.
  EXPECT_EQ(conns[0].ops, (std::vector<u16>{QELT_OP_SET_CHANNEL_DIRECT, QELT_OP_PEER_INFO, QELT_OP_GET_NODES,
                                            QELT_OP_GET_NODES, QELT_OP_GET_NODES}));
}

TEST_F(DevclusterTest, UnknownOpGetsGenericReplyAndProbeConnectionIsHarmless) {
  {
    // The inner scope closes this connection before it has sent a byte, as a port probe would.
    dc_client probe;
    ASSERT_TRUE(probe.connect_to("127.0.0.1", srv.port()));
  }
  dc_client c;
  connect(c);
  ASSERT_TRUE(c.send_bytes(dc_frame(QELT_OP_GET_CLUSTER_INFO, {})));
  std::vector<char> r = c.recv_frame();
  // The payload starts with the u32 code, here 5 for an op that has no handler; at least four more
  // bytes follow it.
  ASSERT_GE(r.size(), 48u);
  EXPECT_EQ(qelt_test::dc_frame_op(r), QELT_OP_GENERIC_RESP);
  EXPECT_EQ(qelt_test::dc_frame_u32(r, 0), 5u);
  // The server notices the probe's end on its own time, hence the wait. Both connections count as
  // accepted, but just the second is still open.
  EXPECT_TRUE(qelt_test::wait_until([&] { return srv.accepted() == 2 && srv.open_connections() == 1; }));
}

TEST_F(DevclusterTest, BadFramingClosesTheConnection) {
  struct {
    const char* what;
    std::vector<char> bytes;
  } cases[] = {
      {"length under the header",
       [] {
         auto f = dc_frame(QELT_OP_GET_NODES, dc_le32(1));
         // The length field is little-endian at offset 0, so this turns 44 into 39, one less than
         // the 40-byte header.
         f[0] = 39;
         return f;
       }()},
      {"bad magic",
       [] {
         auto f = dc_frame(QELT_OP_GET_NODES, dc_le32(1));
         f[8] = 'x';
         return f;
       }()},
      {"length beyond the limit",
       [] {
         auto f = dc_frame(QELT_OP_GET_NODES, {});
         // Sets the top byte of the length: 40 becomes 0x7f000028, about 2 GB, although just 40
         // bytes are sent.
         f[3] = 0x7f;
         return f;
       }()},
  };
  for (auto& tc : cases) {
    dc_client c;
    // Each case needs a new connection because the one before was closed. The valid hello goes
    // first, so the closure is due to the broken frame.
    connect(c);
    ASSERT_TRUE(c.send_bytes(tc.bytes)) << tc.what;
    EXPECT_TRUE(c.wait_eof()) << tc.what;
  }
  // Broken frames must cost their own connection and nothing more: a new client is still served.
  dc_client ok;
  connect(ok);
  ASSERT_TRUE(ok.send_bytes(dc_frame(QELT_OP_GET_NODES, dc_le32(5))));
  EXPECT_EQ(qelt_test::dc_frame_u32(ok.recv_frame(), 0), 6u);
}

TEST_F(DevclusterTest, ManyConnectionsAtOnce) {
  constexpr int kThreads = 16, kRounds = 50;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      dc_client c;
      // A thread that fails a step leaves early. Its missing rounds then show up in the total, so
      // nothing has to be asserted inside the threads.
      if (!c.connect_to("127.0.0.1", srv.port()) || !c.send_hello((u32)t)) return;
      for (int i = 0; i < kRounds; i++) {
        // Values differ across all threads since kRounds is below 1000: thread 3 in round 7 sends
        // 3007 and accepts just 3008. A reply delivered to the wrong connection would not be
        // counted.
        if (!c.send_bytes(dc_frame(QELT_OP_GET_NODES, dc_le32((u32)(t * 1000 + i))))) return;
        auto r = c.recv_frame();
        if (r.size() == 44 && qelt_test::dc_frame_u32(r, 0) == (u32)(t * 1000 + i + 1)) good++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kThreads * kRounds);
}

TEST_F(DevclusterTest, FaultsGenericDropSilentAndDelay) {
  dc_client c;
  connect(c);
  // The arguments are the op, the generic code 2, the seq 900 for the reply's header and the
  // number of requests to hit.
  srv.fault_generic(QELT_OP_GET_NODES, 2, 900, 1);
  ASSERT_TRUE(c.send_bytes(dc_frame(QELT_OP_GET_NODES, dc_le32(1))));
  auto r = c.recv_frame();
  ASSERT_GE(r.size(), 48u);
  EXPECT_EQ(qelt_test::dc_frame_op(r), QELT_OP_GENERIC_RESP);
  EXPECT_EQ(qelt_test::dc_frame_u32(r, 0), 2u);
  EXPECT_EQ(qelt_test::dc_frame_seq(r), 900u);
  // The one-shot fault is gone; the handler answers again.
  ASSERT_TRUE(c.send_bytes(dc_frame(QELT_OP_GET_NODES, dc_le32(1))));
  EXPECT_EQ(qelt_test::dc_frame_op(c.recv_frame()), QELT_OP_GET_NODES_RESP);

  srv.fault_delay(QELT_OP_GET_NODES, 300, 1);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send_bytes(dc_frame(QELT_OP_GET_NODES, dc_le32(1))));
  EXPECT_EQ(qelt_test::dc_frame_op(c.recv_frame()), QELT_OP_GET_NODES_RESP);
  // The bound lies 50 ms under the injected delay to leave room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));

  srv.fault_silent(QELT_OP_GET_NODES, 1);
  ASSERT_TRUE(c.send_bytes(dc_frame(QELT_OP_GET_NODES, dc_le32(1))));
  // Silence can be seen just as a receive that times out, here after 200 ms.
  EXPECT_TRUE(c.recv_frame(200).empty());

  srv.fault_drop(QELT_OP_GET_NODES, 1);
  // A second client, so that the end of stream seen below can come from the drop alone.
  dc_client d;
  connect(d);
  ASSERT_TRUE(d.send_bytes(dc_frame(QELT_OP_GET_NODES, dc_le32(1))));
  EXPECT_TRUE(d.wait_eof());
}

TEST_F(DevclusterTest, RefuseClosesTheListenerUntilLifted) {
  srv.set_refuse(true);
  dc_client c;
  EXPECT_FALSE(c.connect_to("127.0.0.1", srv.port()));
  srv.set_refuse(false);
  // The same client object connects again after its refused attempt, at the port the server
  // reports now.
  connect(c);
  ASSERT_TRUE(c.send_bytes(dc_frame(QELT_OP_GET_NODES, dc_le32(9))));
  EXPECT_EQ(qelt_test::dc_frame_u32(c.recv_frame(), 0), 10u);
}

TEST_F(DevclusterTest, BorrowedRepliesCarryTheRequestsBytesBeforeTheNextRequestMovesThem) {
  // Op 1125 echoes its text from the request's own bytes.
  srv.on(QELT_OP_RENAME_PROJQUOTA, [](const request& req) {
    struct net_msg_str in;
    net_msg_str_init(&in, QELT_OP_RENAME_PROJQUOTA, "", 0);
    if (!req.decode(&in.base)) return reply::generic(7, "bad payload");
    struct net_msg_str out;
    net_msg_str_init(&out, QELT_OP_RENAME_PROJQUOTA_RESP, in.str, in.str_len);
    // The reply refers to in.str, which lies in the request's bytes. Those bytes must stay in
    // place until the reply is out, even when another request is already waiting behind them.
    return reply::of_borrowed(&out.base);
  });
  auto text_of = [](u32 n, char first) {
    std::string t(n, 0);
    // The text repeats every 17 characters, from 'a' to 'q' or from 'A' to 'Q'. The two requests
    // share no letter, so bytes of one showing up in the other's reply are noticed.
    for (u32 i = 0; i < n; i++) t[i] = (char)(first + i % 17);
    return t;
  };
  // str: u32 length, the text, one NUL.
  auto str_payload = [](const std::string& t) {
    std::vector<char> p = dc_le32((u32)t.size());
    p.insert(p.end(), t.begin(), t.end());
    p.push_back(0);
    return p;
  };
  dc_client c;
  connect(c);
  // Two requests in one send: the second arrives behind the first, in the same receive.
  const std::string a = text_of(ENCODE_REF_MIN + 952, 'a'), b = text_of(ENCODE_REF_MIN, 'A');
  std::vector<char> both = dc_frame(QELT_OP_RENAME_PROJQUOTA, str_payload(a));
  std::vector<char> second = dc_frame(QELT_OP_RENAME_PROJQUOTA, str_payload(b));
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(c.send_bytes(both));
  // Replies have to come in request order. If the second request were moved to the front of the
  // buffer too early, the first reply would carry its capitals.
  for (const std::string* t : {&a, &b}) {
    std::vector<char> r = c.recv_frame();
    ASSERT_EQ(qelt_test::dc_frame_op(r), QELT_OP_RENAME_PROJQUOTA_RESP);
    EXPECT_EQ(std::vector<char>(r.begin() + MSG_HEADER_LEN, r.end()), str_payload(*t));
  }
  // A datagram goes in one piece.
  std::vector<char> r = qelt_test::dc_udp_exchange(srv.port(), dc_frame(QELT_OP_RENAME_PROJQUOTA, str_payload(a)));
  // Guards the iterator arithmetic below, which would be invalid for a reply shorter than the
  // header.
  ASSERT_GE(r.size(), (size_t)MSG_HEADER_LEN);
  EXPECT_EQ(std::vector<char>(r.begin() + MSG_HEADER_LEN, r.end()), str_payload(a));
}

TEST_F(DevclusterTest, DatagramsAreDispatchedLikeRequests) {
  // The handler registered in SetUp answers here too, on the same port number as TCP and with the
  // same 44-byte frame.
  std::vector<char> r = qelt_test::dc_udp_exchange(srv.port(), dc_frame(QELT_OP_GET_NODES, dc_le32(6)));
  ASSERT_EQ(r.size(), 44u);
  EXPECT_EQ(qelt_test::dc_frame_op(r), QELT_OP_GET_NODES_RESP);
  EXPECT_EQ(qelt_test::dc_frame_u32(r, 0), 7u);
  // A datagram that is not a message is dropped without an answer.
  EXPECT_TRUE(qelt_test::dc_udp_exchange(srv.port(), {'x', 'y'}, 200).empty());
}

TEST_F(DevclusterTest, StopEndsOpenConnections) {
  dc_client c;
  connect(c);
  // A client's connect can succeed before the server has taken the connection on. Waiting makes
  // sure that stop() has an open connection to end.
  ASSERT_TRUE(qelt_test::wait_until([&] { return srv.open_connections() == 1; }));
  srv.stop();
  EXPECT_TRUE(c.wait_eof());
}

}  // namespace

// One request/response exchange against devcluster: the reply matched and decoded, generic
// replies mapped to status codes, the ack-notify reply, broken lengths, the size limit, long
// payloads gathered into the send, bytes behind a reply, the connect-failure log bits, and every
// failure closing the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devcluster/dc_server.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/mirror_group.h"
#include "tests/support/dc_test_client.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/pool_env.h"

using devcluster::reply;
using devcluster::request;
using qelt_test::counts_of;
using qelt_test::pool_env;

namespace {

constexpr u16 kReq = QELT_OP_RENAME_QOS;  // "rename qos", answered by a u32 status
constexpr u16 kResp = QELT_OP_RENAME_QOS_RESP;

// Answering with the request's value plus one ties a reply to its request, so a stale or foreign
// reply shows as a wrong number.
reply plus_one(const request& req) {
  struct net_msg_int in;
  net_msg_int_init(&in, kReq, 0);
  if (!req.decode(&in.base)) return reply::generic(7, "bad payload");
  struct net_msg_int out;
  net_msg_int_init(&out, kResp, in.value + 1);
  return reply::of(&out.base);
}

// The exchange buffers hold requests with byte runs over the size that the send gathers.
constexpr u32 kBufSize = 4 * ENCODE_REF_MIN;

// Joins a devcluster server with a client-side pool environment. Tests depend on the numbers given
// to env: at most 8 connections per node, and 4 receive buffers of kBufSize bytes.
struct Exchange : ::testing::Test {
  devcluster::server srv;
  pool_env env{8, 4, kBufSize};
  struct node* node = nullptr;
  struct conn_ctx* cc = &env.cc;

  void SetUp() override {
    // Capture starts before anything can log. Tests that count messages still clear it right
    // before the exchange they look at.
    klog_capture_start();
    ASSERT_EQ(srv.start("127.0.0.1", 0, false), 0);
    srv.on(kReq, plus_one);
    // The node needs the port chosen by start(), so it is made last. TearDown gives its reference
    // back.
    node = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"127.0.0.1"}});
  }
  void TearDown() override { node_put(node); }

  // One exchange of a u32 request; the status, with the reply's value in *value on success.
  int run(u32 v, u32* value = nullptr, bool* indirect = nullptr, struct mirror_group* group = nullptr, u8 state = 0) {
    // The request and args live on this stack frame, so several threads can call run() at once on
    // the same node.
    struct net_msg_int req;
    net_msg_int_init(&req, kReq, v);
    struct msglib_args args = {};
    args.node_ref = node;
    args.req = &req.base;
    args.expected_op = kResp;
    args.state = state;
    bool ind = false;
    int st = __msglib_reqresp_with_args_comm(cc, &args, group, &ind);
    // The state goes in as log bits to respect and comes out with those the exchange added, so a
    // caller can feed it into the next run.
    last_state = args.state;
    if (indirect) *indirect = ind;
    if (st == 0) {
      EXPECT_NE(args.buf, nullptr);
      EXPECT_EQ(args.resp->op_code, kResp);
      // The value must be read before msglib_free_resp, which gives up the response and its
      // buffer.
      if (value) *value = container_of(args.resp, struct net_msg_int, base)->value;
      msglib_free_resp(cc, &args);
    } else {
      // A failed exchange leaves neither buffer nor response behind, so there is nothing for the
      // caller to free.
      EXPECT_EQ(args.buf, nullptr);
      EXPECT_EQ(args.resp, nullptr);
    }
    return st;
  }
  // Atomic because the threads of the pool test all store to it through run().
  std::atomic<u8> last_state{0};
};

TEST_F(Exchange, ReplyIsDecodedAndTheConnectionGoesBackToThePool) {
  u32 value = 0;
  ASSERT_EQ(run(41, &value), 0);
  EXPECT_EQ(value, 42u);
  ASSERT_EQ(run(99, &value), 0);
  EXPECT_EQ(value, 100u);
  auto c = counts_of(node->conn_pool);
  EXPECT_EQ(c.open, 1u);
  EXPECT_EQ(c.idle, 1u);
  // One accepted connection for two exchanges shows that the second reused the pooled socket.
  EXPECT_EQ(srv.accepted(), 1u);
  // Every receive buffer came back to the store.
  void* bufs[4];
  // Takes all four buffers at once. Had an exchange kept one, the wait would find too few; the
  // second loop puts them back for teardown.
  for (auto& b : bufs) b = buff_stor_wait_for_buf(env.cc.buff_stor);
  for (auto& b : bufs) buff_stor_add_buf(env.cc.buff_stor, b);
}

TEST_F(Exchange, GenericRepliesMapToStatusCodesAndCloseTheConnection) {
  struct mirror_group* group = mirror_group_construct_from_osd_ids(4, 7, 8);
  // Code 2 appears twice because its status depends on the caller: 3 when a mirror group was
  // passed, 1 without one. Code 1 also gives 3, but is told apart by the indirect flag.
  struct {
    u32 code;
    bool with_group;
    int status;
    bool indirect;
  } cases[] = {
      {0, false, 22, false}, {1, false, 3, true},   {2, true, 3, false},   {2, false, 1, false},
      {3, false, 35, false}, {4, false, 36, false}, {5, false, 31, false}, {7, false, 1, false},
  };
  for (auto& tc : cases) {
    srv.fault_generic(kReq, tc.code, 5000, 1);
    // Starts as the opposite of the expected result, so a flag that was not written would fail the
    // check.
    bool indirect = !tc.indirect;
    EXPECT_EQ(run(1, nullptr, &indirect, tc.with_group ? group : nullptr), tc.status) << "code " << tc.code;
    EXPECT_EQ(indirect, tc.indirect) << "code " << tc.code;
    // A generic reply is a complete, well-formed message, yet its connection is closed and not
    // returned to the pool.
    EXPECT_EQ(counts_of(node->conn_pool).open, 0u) << "code " << tc.code;
  }
  // Code 2 raised the group's base to the reply header's seq.
  u64 seq = 0, fin = 0;
  bool has_fin = false;
  mirror_group_slot slot = nullptr;
  ASSERT_EQ(mirror_group_acquire_sn(group, &fin, &has_fin, &seq, &slot, false), 0);
  // The replies carried seq 5000, so the group has to hand out a higher number next.
  EXPECT_GT(seq, 5000u);
  mirror_group_release_sn(group, &slot, 0);
  mirror_group_put(group);
}

TEST_F(Exchange, AckNotifyReplyIsAnIndirectCommunicationError) {
  // The reply is a bare 40-byte header. It ends like generic code 1 does: status 3 with the
  // indirect flag set.
  srv.fault_raw(kReq, qelt_test::dc_frame(QELT_OP_ACK_NOTIFY_RESP, {}, 0, 0), 1);
  bool indirect = false;
  EXPECT_EQ(run(1, nullptr, &indirect), 3);
  EXPECT_TRUE(indirect);
  EXPECT_EQ(counts_of(node->conn_pool).open, 0u);
}

TEST_F(Exchange, UnexpectedReplyOpIsInvalid) {
  struct net_msg_int other;
  net_msg_int_init(&other, QELT_OP_RENAME_PROJQUOTA_RESP, 0);
  // The bytes are a well-formed u32 message, so the op code is the one thing wrong with it.
  srv.fault_raw(kReq, reply::of(&other.base).data, 1);
  klog_capture_clear();
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(klog_count("invalid resp op_code: "), 1);
  EXPECT_EQ(counts_of(node->conn_pool).open, 0u);
}

TEST_F(Exchange, BrokenReplyLengthsFailWithoutReadingPastTheBuffer) {
  struct {
    const char* what;
    u32 len_field;
    const char* log;
  } cases[] = {
      {"zero", 0, "Data size zero"},
      {"under the header", 20, "failed from node: "},
      {"over the limit", kBufSize + 1, "msg payload is too large from: "},
  };
  for (auto& tc : cases) {
    std::vector<char> frame = qelt_test::dc_frame(kResp, qelt_test::dc_le32(1), 0, 0);
    // Overwrites the little-endian length while the frame itself stays 44 bytes long. All three
    // cases return 3, so the log text is what shows which check caught the length.
    for (int i = 0; i < 4; i++) frame[i] = (char)(tc.len_field >> (8 * i));
    srv.fault_raw(kReq, frame, 1);
    klog_capture_clear();
    EXPECT_EQ(run(1), 3) << tc.what;
    EXPECT_EQ(klog_count(tc.log), 1) << tc.what;
    EXPECT_EQ(counts_of(node->conn_pool).open, 0u) << tc.what;
  }
  // A reply of exactly the header completes after the header (and is then not the expected type).
  srv.fault_raw(kReq, qelt_test::dc_frame(kResp, {}, 0, 0), 1);
  // Status 1, not the 3 of the cases above: the length was acceptable, but the u32 is missing from
  // the payload.
  EXPECT_EQ(run(1), 1);
}

TEST_F(Exchange, DroppedConnectionIsACommunicationError) {
  srv.fault_drop(kReq, 1);
  EXPECT_EQ(run(1), 3);
  EXPECT_EQ(counts_of(node->conn_pool).open, 0u);
  u32 value = 0;
  // The fault was good for one request. The pool holds no connection now, so this exchange has to
  // open a new one.
  EXPECT_EQ(run(1, &value), 0);
  EXPECT_EQ(value, 2u);
}

TEST_F(Exchange, RequestOfExactlyTheLimitIsSentOneMoreByteIsNot) {
  constexpr u16 kStrReq = QELT_OP_RENAME_PROJQUOTA;  // answered by 1126, a u32
  srv.on(kStrReq, [](const request&) {
    struct net_msg_int out;
    net_msg_int_init(&out, QELT_OP_RENAME_PROJQUOTA_RESP, 0);
    return reply::of(&out.base);
  });
  // Lowers the limit after env was built with kBufSize; the exchange follows the new value.
  env.cfg.conn_msg_buf_size = 1024;
  for (u32 extra : {0u, 1u}) {
    // header 40 + length 4 + text + NUL = 1024 (+ extra)
    std::string text(1024 - 45 + extra, 'x');
    struct net_msg_str req;
    net_msg_str_init(&req, kStrReq, text.c_str(), (u32)text.size());
    // Confirms the sum above: 40 + 4 + 979 + 1 = 1024, and 1025 in the second round.
    ASSERT_EQ(msg_get_len(&req.base), 1024 + extra);
    struct msglib_args args = {};
    args.node_ref = node;
    args.req = &req.base;
    args.expected_op = QELT_OP_RENAME_PROJQUOTA_RESP;
    bool indirect = false;
    u64 before = srv.requests();
    int st = __msglib_reqresp_with_args_comm(cc, &args, nullptr, &indirect);
    if (extra == 0) {
      EXPECT_EQ(st, 0);
      msglib_free_resp(cc, &args);
      EXPECT_EQ(srv.requests(), before + 1);
    } else {
      EXPECT_EQ(st, 1);
      // The oversized request is turned down before the server sees it, with status 1 and not a
      // communication error.
      EXPECT_EQ(srv.requests(), before);
      EXPECT_EQ(counts_of(node->conn_pool).idle, 0u);  // the socket taken for it was closed
    }
  }
}

TEST_F(Exchange, LongPayloadsLeaveInTheirOwnBytesAndTheReplyStaysInStep) {
  constexpr u16 kStrReq = QELT_OP_RENAME_PROJQUOTA;
  std::vector<char> seen;
  // The handler writes to a local of this test by reference, so no such request may be sent once
  // the test has returned. The test reads seen after the reply is in, when the handler is done
  // with it.
  srv.on(kStrReq, [&seen](const request& req) {
    seen.assign(req.payload(), req.payload() + req.payload_len());
    struct net_msg_int out;
    net_msg_int_init(&out, QELT_OP_RENAME_PROJQUOTA_RESP, 0);
    return reply::of(&out.base);
  });
  // Under, at and over the run that the send gathers instead of copying.
  for (u32 n : {ENCODE_REF_MIN - 1, ENCODE_REF_MIN, ENCODE_REF_MIN + 952}) {
    std::string text(n, 0);
    for (u32 i = 0; i < n; i++) text[i] = (char)('a' + i % 23);
    struct net_msg_str req;
    net_msg_str_init(&req, kStrReq, text.c_str(), n);
    struct msglib_args args = {};
    args.node_ref = node;
    args.req = &req.base;
    args.expected_op = QELT_OP_RENAME_PROJQUOTA_RESP;
    bool indirect = false;
    ASSERT_EQ(__msglib_reqresp_with_args_comm(cc, &args, nullptr, &indirect), 0) << n;
    msglib_free_resp(cc, &args);
    // str: u32 length, the text, one NUL.
    std::vector<char> want = qelt_test::dc_le32(n);
    want.insert(want.end(), text.begin(), text.end());
    want.push_back(0);
    EXPECT_EQ(seen, want) << n;
  }
  // All three sizes went over one connection. Had a request put more or fewer bytes on the wire
  // than its header announced, the next one would have been misread.
  EXPECT_EQ(srv.accepted(), 1u);
  // Bytes behind a reply that nobody asked for: the reply counts, its connection is not pooled.
  struct net_msg_int out;
  net_msg_int_init(&out, kResp, 7);
  std::vector<char> bytes = reply::of(&out.base).data;
  std::vector<char> next = reply::of(&out.base).data;
  bytes.insert(bytes.end(), next.begin(), next.end());
  // Two replies with value 7 answer a single request; the second stays unread.
  srv.fault_raw(kReq, bytes, 1);
  u32 value = 0;
  EXPECT_EQ(run(1, &value), 0);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(counts_of(node->conn_pool).open, 0u);
  EXPECT_EQ(run(1, &value), 0);
  // With the old connection pooled, the leftover reply would be taken for this request's answer
  // and give 7 instead of 2.
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(srv.accepted(), 2u);
}

TEST_F(Exchange, ConnectFailureIsLoggedOnceAndPresetBitsSilenceIt) {
  srv.set_refuse(true);
  klog_capture_clear();
  u8 state = 0;
  EXPECT_EQ(run(1, nullptr, nullptr, nullptr, state), 3);
  EXPECT_TRUE(last_state.load() & MSGLIB_STATE_CONN_LOGGED);
  // The second attempt gets the state of the first, so the two failures together write one
  // message.
  EXPECT_EQ(run(1, nullptr, nullptr, nullptr, last_state.load()), 3);
  EXPECT_EQ(klog_count("failed to connect: "), 1);
  klog_capture_clear();
  // With these bits preset even the first failure is not logged; the status is still 3.
  EXPECT_EQ(run(1, nullptr, nullptr, nullptr, 0x28), 3);
  EXPECT_EQ(klog_count("failed to connect: "), 0);
}

TEST_F(Exchange, ManyThreadsShareTheNodesPoolAndTheBufferStore) {
  // Eight threads share four receive buffers, so some have to wait for a buffer while others
  // finish their exchange.
  constexpr int kThreads = 8, kRounds = 50;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        u32 v = (u32)(t * 1000 + i), value = 0;
        // Each value is unique across threads, as 50 rounds stay below the step of 1000. Thread 2
        // in round 5 sends 2005 and accepts 2006 alone.
        if (run(v, &value) == 0 && value == v + 1) good++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kThreads * kRounds);
  auto c = counts_of(node->conn_pool);
  // After the join no exchange is under way, so each open connection must be idle; one still in
  // use would have leaked.
  EXPECT_EQ(c.idle, c.open);
  EXPECT_LE(c.open, 8u);
}

TEST_F(Exchange, NoNodeIsAnUnknownNode) {
  struct net_msg_int req;
  net_msg_int_init(&req, kReq, 1);
  struct msglib_args args = {};
  args.req = &req.base;
  args.expected_op = kResp;
  bool indirect = false;
  // node_ref stays null. Both entry points report 5 and leave no buffer to free.
  EXPECT_EQ(__msglib_reqresp_with_args_comm(cc, &args, nullptr, &indirect), 5);
  EXPECT_EQ(msglib_reqresp_with_args(cc, &args), 5);
  EXPECT_EQ(args.buf, nullptr);
}

TEST_F(Exchange, AckReplyNeedsAnAckIdAndRoom) {
  struct qelt_sock* s = node_conn_pool_acquire_sock(node->conn_pool);
  ASSERT_NE(s, nullptr);
  char buf[256];
  u64 before = srv.requests();
  // An empty ack id means that no ack was asked for: the result is false and nothing is sent.
  EXPECT_FALSE(msglib_ack_resp_to_ack_req(cc, "", nullptr, s, buf, sizeof(buf)));
  // The ack needs 40 + 4 + 3 + 1 = 48 bytes and does not fit into 40. The result is true all the
  // same, so it tells that an ack was requested and not that one went out.
  EXPECT_TRUE(msglib_ack_resp_to_ack_req(cc, "abc", nullptr, s, buf, 40));
  std::atomic<int> acks{0};
  std::string seen;
  srv.on(QELT_OP_ACK, [&](const request& req) {
    // The payload is a u32 length, the text and a NUL. For "abc" that is 8 bytes: skip 4, then
    // take 8 - 5 = 3. The counter is raised after the copy, so whoever sees 1 can read seen.
    seen.assign(req.payload() + 4, req.payload_len() - 5);
    acks++;
    return reply::none();
  });
  EXPECT_TRUE(msglib_ack_resp_to_ack_req(cc, "abc", nullptr, s, buf, sizeof(buf)));
  // The ack gets no reply, so the test has to wait for the server's handler to have run.
  ASSERT_TRUE(qelt_test::wait_until([&] { return acks.load() == 1; }));
  EXPECT_EQ(seen, "abc");
  // One request in total confirms that the two calls before sent nothing.
  EXPECT_EQ(srv.requests(), before + 1);
  node_conn_pool_release_sock(node->conn_pool, s);
}

}  // namespace

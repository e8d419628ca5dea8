// Writes that arrive late or in part at devcluster's storage servers. A write whose reply came
// after the client's poll wait is sent again and succeeds; the caller's buffer then carries a
// later write, and the first request's handler, run late, must still leave every byte right
// (the client on the virtual clock, the server's delay on the real one). A connection that ends
// in the middle of a write's payload leaves the chunk files as they were, for a payload that fits
// the server's pipe and one that does not, over one copy and over a mirror. A write its client gave
// up on (its connection ended before the handler ran) never lands over the newer write of its
// range, and a payload that stops coming, its client gone without a close, holds the server's
// thread only for the server's bound.
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "devcluster/dc_server.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/cluster/oss_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace qelt_test {
namespace {

// Requests of op that each connection of srv has carried, by connection id.
std::map<u64, size_t> carried(devcluster::server& srv, u16 op) {
  std::map<u64, size_t> n;
  for (const auto& c : srv.connections())
    for (u16 o : c.ops) n[c.id] += o == op;
  return n;
}

// The connection that carried a request of op since before was taken: 0 while there is none.
u64 newly_carrying(devcluster::server& srv, u16 op, const std::map<u64, size_t>& before) {
  for (const auto& [id, k] : carried(srv, op)) {
    auto it = before.find(id);
    if (k > (it == before.end() ? 0 : it->second)) return id;
  }
  return 0;
}

bool is_open(devcluster::server& srv, u64 id) {
  for (const auto& c : srv.connections())
    if (c.id == id) return c.open;
  return false;
}

struct OssLateWrites : oss_cluster {};

TEST_F(OssLateWrites, AWriteAppliedAfterItsResendLeavesEveryByteRight) {
  struct layout {
    const char* name;
    u32 type;
    std::vector<u16> ids;
    std::vector<u16> copies;
    u32 piece;
  };
  // 96 KiB: more than the server reads with the request, less than the connection holds, so the
  // abandoned request's last bytes wait in the socket until its handler runs.
  const layout layouts[] = {{"raid0", PATTERN_STRIPE_RAID0, {101}, {101}, 96u << 10},
                            {"raid0 1M", PATTERN_STRIPE_RAID0, {101}, {101}, 1u << 20},
                            {"mirror", PATTERN_STRIPE_MIRROR, {1}, {101, 201}, 96u << 10}};
  u32 seed = 0;
  for (const layout& l : layouts) {
    SCOPED_TRACE(l.name);
    const u32 kPiece = l.piece;
    eid = std::to_string(1000000000010ull + seed);
    fh = "1001#" + eid;
    rio.fh_id = fh.c_str();
    use_pattern(l.type, 1u << 20, l.ids);
    const std::string first = pattern_bytes(kPiece, ++seed), second = pattern_bytes(kPiece, ++seed);
    // One buffer for both writes, as the bridge's request buffer is used again.
    std::string buf = first;
    devcluster::server& srv = cl.oss_srv(3);
    const auto before = carried(srv, QELT_OP_WRITE_CHUNK);
    srv.fault_delay(QELT_OP_WRITE_CHUNK, 6000, 1);
    u64 late = 0;
    {
      virtual_clock clock;
      std::atomic<s64> r{0};
      std::thread t = managed_thread("late_writer", [&] { r = write_at(buf, 0); });
      // The request waits in the server's delay: the client's poll wait runs out, it sends again.
      ASSERT_TRUE(wait_until([&] { return (late = newly_carrying(srv, QELT_OP_WRITE_CHUNK, before)) != 0; }));
      // The advance waits (a couple of seconds at most) for the writer's socket wait first; the
      // server's delay is longer. Then the retry's pause passes and the resend is answered at once.
      clock.advance_ms(121000);
      ASSERT_TRUE(wait_until([&] {
        clock.advance_ms(1000);
        return r.load() != 0;
      }));
      t.join();
      ASSERT_EQ(r.load(), (s64)kPiece);
    }
    EXPECT_TRUE(logged("comm poll timeout"));
    memcpy(buf.data(), second.data(), kPiece);
    ASSERT_EQ(write_at(buf, kPiece), (s64)kPiece);
    memset(buf.data(), 'x', kPiece);
    // The delayed handler has run once its connection is gone.
    ASSERT_TRUE(wait_until([&] { return !is_open(srv, late); }, std::chrono::seconds(20)));
    for (u16 c : l.copies) EXPECT_TRUE(chunk_file(c) == first + second) << c;
  }
}

struct OssPartialPayload : dc_cluster_test {
  std::string chunk_bytes(u16 tid, const std::string& eid) {
    std::ifstream f(cl.targets().path(tid, eid), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST_F(OssPartialPayload, AConnectionCutMidPayloadLeavesTheChunkFilesAsTheyWere) {
  struct piece_case {
    u16 kind;  // 0 one copy, 2 mirrored
    size_t len;
    size_t cut;  // payload bytes sent before the connection ends
  };
  // 300000 bytes fit the server's pipe, 2 MiB and a few do not; a cut of 1000 arrives with the request.
  const size_t big = (2u << 20) + 5;
  const piece_case cases[] = {{0, 300000, 0},    {0, 300000, 1000},   {0, 300000, 150001}, {0, 300000, 299999},
                              {2, 300000, 1000}, {2, 300000, 299999}, {0, big, 1000},      {0, big, big / 2},
                              {0, big, big - 1}, {2, big, big - 1}};
  int i = 0;
  for (const piece_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " len " << c.len << " cut " << c.cut);
    owned_ei f;
    ASSERT_EQ(mkfile(root, "f" + std::to_string(i++), &f, c.kind), 0u);
    const std::string fh = open(f, CHUNK_OPEN_RDWR);
    const u16 flags = c.kind == 2 ? 0x0f28 : 0x0f00;
    const std::string old = pattern_bytes(c.len, 1), fresh = pattern_bytes(c.len, 2);
    {
      dc_wire_client w;
      ASSERT_TRUE(w.connect(oss_port(3)));
      ASSERT_EQ(write_chunk(w, 101, fh, 0, old, flags), (s64)c.len);
    }
    struct chunk_write_msg m = {};
    msg_init(&m.base, QELT_OP_WRITE_CHUNK, &chunk_write_msg_ops);
    m.base.feature_flags = flags;
    m.base.target_id = 101;
    m.count = c.len;
    m.fh_id = {fh.c_str(), (u32)fh.size()};
    m.client_node_id = 1001;
    m.stripe_target_id = 101;
    m.base.flagsA = MSG_FLAGSA_REQUEST;
    std::vector<char> b(msg_get_len(&m.base));
    ASSERT_EQ(msg_encode_to_buf(&m.base, b.data(), b.size()), b.size());
    b.insert(b.end(), fresh.begin(), fresh.begin() + (long)c.cut);
    {
      dc_wire_client w;
      ASSERT_TRUE(w.connect(oss_port(3)));
      ASSERT_TRUE(w.c.send_bytes(b));
    }
    // The handler has given up once no connection is open any more.
    ASSERT_TRUE(wait_until([&] {
      for (const auto& conn : cl.oss_srv(3).connections())
        if (conn.open) return false;
      return true;
    }));
    for (u16 t : c.kind == 2 ? std::vector<u16>{101, 201} : std::vector<u16>{101})
      EXPECT_TRUE(chunk_bytes(t, f.eid) == old) << t;
  }
}

struct OssFencedWrites : oss_cluster {};

TEST_F(OssFencedWrites, AWriteGivenUpOnNeverLandsOverTheNewerWriteOfItsRange) {
  struct layout {
    const char* name;
    u32 type;
    std::vector<u16> ids;
    std::vector<u16> copies;
    u32 piece;
  };
  // 96 KiB: more than the server reads with the request, less than the connection holds; 1 MiB:
  // more than the connection holds, so the client is still sending when it gives up.
  const layout layouts[] = {{"raid0", PATTERN_STRIPE_RAID0, {101}, {101}, 96u << 10},
                            {"raid0 1M", PATTERN_STRIPE_RAID0, {101}, {101}, 1u << 20},
                            {"mirror", PATTERN_STRIPE_MIRROR, {1}, {101, 201}, 96u << 10}};
  u32 seed = 0;
  for (const layout& l : layouts) {
    SCOPED_TRACE(l.name);
    const u32 kPiece = l.piece;
    eid = std::to_string(1000000000020ull + seed);
    fh = "1001#" + eid;
    rio.fh_id = fh.c_str();
    use_pattern(l.type, 1u << 20, l.ids);
    const std::string older = pattern_bytes(kPiece, ++seed), newer = pattern_bytes(kPiece, ++seed);
    std::string buf = older;
    devcluster::server& srv = cl.oss_srv(3);
    const auto before = carried(srv, QELT_OP_WRITE_CHUNK);
    srv.fault_delay(QELT_OP_WRITE_CHUNK, 6000, 1);
    {
      virtual_clock clock;
      std::atomic<s64> r{0};
      std::thread t = managed_thread("late_writer", [&] { r = write_at(buf, 0); });
      // The request waits in the server's delay: the client's poll wait runs out, it sends again.
      u64 late = 0;
      ASSERT_TRUE(wait_until([&] { return (late = newly_carrying(srv, QELT_OP_WRITE_CHUNK, before)) != 0; }));
      clock.advance_ms(121000);
      ASSERT_TRUE(wait_until([&] {
        clock.advance_ms(1000);
        return r.load() != 0;
      }));
      t.join();
      ASSERT_EQ(r.load(), (s64)kPiece);
      // The same range again, acknowledged before the first request's handler has run.
      buf = newer;
      ASSERT_EQ(write_at(buf, 0), (s64)kPiece);
      for (u16 c : l.copies) EXPECT_TRUE(chunk_file(c) == newer) << c;
      // The delayed handler has run once its connection is gone.
      ASSERT_TRUE(wait_until([&] { return !is_open(srv, late); }, std::chrono::seconds(20)));
    }
    EXPECT_TRUE(logged("comm poll timeout"));
    for (u16 c : l.copies) EXPECT_TRUE(chunk_file(c) == newer) << c;
  }
}

struct OssPayloadWait : dc_cluster_test {};

TEST_F(OssPayloadWait, APayloadThatStopsComingFreesTheServersThread) {
  devcluster::server& srv = cl.oss_srv(3);
  srv.set_payload_wait_ms(300);
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  const std::string fh = open(f, CHUNK_OPEN_RDWR);
  const std::string old = pattern_bytes(300000, 1);
  {
    dc_wire_client w;
    ASSERT_TRUE(w.connect(oss_port(3)));
    ASSERT_EQ(write_chunk(w, 101, fh, 0, old, 0x0f00), (s64)old.size());
  }
  // Fits the connection's pipe, and does not (it is gathered in memory); no byte of it, or half.
  for (size_t len : {(size_t)300000, (size_t)(2u << 20) + 5}) {
    for (size_t sent : {(size_t)0, len / 2}) {
      SCOPED_TRACE(testing::Message() << "len " << len << " sent " << sent);
      struct chunk_write_msg m = {};
      msg_init(&m.base, QELT_OP_WRITE_CHUNK, &chunk_write_msg_ops);
      m.base.feature_flags = 0x0f00;
      m.base.target_id = 101;
      m.count = len;
      m.fh_id = {fh.c_str(), (u32)fh.size()};
      m.client_node_id = 1001;
      m.stripe_target_id = 101;
      m.base.flagsA = MSG_FLAGSA_REQUEST;
      std::vector<char> b(msg_get_len(&m.base));
      ASSERT_EQ(msg_encode_to_buf(&m.base, b.data(), b.size()), b.size());
      const std::string fresh = pattern_bytes(len, 2);
      b.insert(b.end(), fresh.begin(), fresh.begin() + (long)sent);
      const u64 before = srv.accepted();
      // The client stays connected and sends nothing more, as one whose host went away would.
      dc_wire_client w;
      ASSERT_TRUE(w.connect(oss_port(3)));
      ASSERT_TRUE(w.c.send_bytes(b));
      ASSERT_TRUE(wait_until([&] { return srv.accepted() > before; }));
      ASSERT_TRUE(wait_until(
          [&] {
            for (const auto& c : srv.connections())
              if (c.open) return false;
            return true;
          },
          std::chrono::seconds(10)));
      dc_wire_client r;
      ASSERT_TRUE(r.connect(oss_port(3)));
      EXPECT_TRUE(read_chunk(r, 101, fh, 0, old.size()) == old);
    }
  }
}

}  // namespace
}  // namespace qelt_test

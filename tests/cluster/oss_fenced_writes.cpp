// Writes that their client gave up on, at devcluster's storage servers. A write whose reply came
// after the client's poll wait is sent again on another connection and succeeds; the next write
// of the same range then succeeds too, and the first request's handler, run late, must not lay
// its older bytes over the newer ones (the client on the virtual clock, the server's delay on the
// real one). A payload that stops coming, its client gone without a close, holds the server's
// thread only for the server's bound.
#include <atomic>
#include <map>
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

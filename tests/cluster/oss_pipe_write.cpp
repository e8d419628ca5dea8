// Writes whose bytes are held in a host pipe (as the FUSE bridge is handed them) through the
// striped planner and the engine to devcluster's storage servers: RAID0 and MIRROR at unaligned
// offsets and sizes, the pipe keeping its bytes until the write ends; resends after the server
// asks for a retry and after the connection ends mid-payload carry the same bytes; a write whose
// bytes were read into memory first sends them from there.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/cluster/oss_fixture.h"
#include "tests/support/held_pipe.h"
#include "tests/support/kernel_thread_helpers.h"

namespace qelt_test {
namespace {

constexpr u32 kChunk = 65536;

struct OssPipeWrite : oss_cluster {
  s64 write_pipe(held_pipe& hp, s64 off) {
    struct iov_iter it;
    iov_iter_pipe(&it, &hp.p, hp.p.len);
    return qelt_ops_reqresp_writefile_vec(&it, off, &rio, false);
  }
  // The write on a kernel-managed thread while the virtual clock runs (retries sleep 1000 ms).
  s64 write_pipe_on_clock(held_pipe& hp, s64 off) {
    virtual_clock clock;
    std::atomic<s64> r{0};
    std::atomic<bool> done{false};
    std::thread t = managed_thread("pipe_writer", [&] {
      r = write_pipe(hp, off);
      done = true;
    });
    EXPECT_TRUE(wait_until([&] {
      clock.advance_ms(1000);
      return done.load();
    }));
    t.join();
    return r.load();
  }
};

TEST_F(OssPipeWrite, Raid0AndMirrorAtUnalignedOffsetsCarryThePipesBytes) {
  struct layout {
    u32 type;
    std::vector<u16> ids;
  };
  const layout layouts[] = {{PATTERN_STRIPE_RAID0, {101, 102, 103, 104}}, {PATTERN_STRIPE_MIRROR, {1, 2}}};
  struct piece {
    s64 off;
    size_t len;
  };
  const piece pieces[] = {{0, 4 * kChunk + 1}, {1000, 200001}, {kChunk - 3, 7}, {3 * kChunk + 17, kChunk}};
  u32 seed = 0;
  for (const layout& l : layouts) {
    use_pattern(l.type, kChunk, l.ids);
    for (const piece& pc : pieces) {
      SCOPED_TRACE(testing::Message() << "type " << l.type << " off " << pc.off << " len " << pc.len);
      const std::string data = pattern_bytes(pc.len, ++seed);
      held_pipe hp(data);
      EXPECT_EQ(write_pipe(hp, pc.off), (s64)pc.len);
      EXPECT_EQ(hp.held(), (int)pc.len);  // sent by tee: the pipe keeps them until the write ends
      EXPECT_FALSE(hp.p.in_mem);
      iov_pipe_finish(&hp.p);
      EXPECT_EQ(hp.held(), 0);
      std::string back;
      EXPECT_EQ(read_at(&back, pc.len, pc.off), (s64)pc.len);
      EXPECT_TRUE(back == data);
    }
  }
  // Both copies of the mirror have every byte.
  for (auto [master, slave] : {std::pair<u16, u16>{101, 201}, {102, 202}}) {
    EXPECT_FALSE(chunk_file(master).empty());
    EXPECT_TRUE(chunk_file(master) == chunk_file(slave)) << master;
  }
}

TEST_F(OssPipeWrite, ResendsAfterARetryAnswerAndADroppedConnectionCarryTheSameBytes) {
  use_pattern(PATTERN_STRIPE_RAID0, kChunk, {101, 102});
  // The server takes the whole payload, then asks for a retry.
  ASSERT_EQ(cl.command("oss 3 write_result 101 -22"), 0);
  const std::string a = pattern_bytes(kChunk + 5000, 9);
  held_pipe ha(a);
  std::atomic<s64> r{0};
  std::thread t = managed_thread("pipe_writer", [&] { r = write_pipe(ha, 100); });
  ASSERT_TRUE(wait_until([&] { return logged("wait and retry osd: 101"); }));
  ASSERT_EQ(cl.command("oss 3 clear"), 0);
  {
    virtual_clock clock;
    ASSERT_TRUE(wait_until([&] {
      clock.advance_ms(1000);
      return r.load() != 0;
    }));
  }
  t.join();
  EXPECT_EQ(r.load(), (s64)a.size());
  std::string back;
  EXPECT_EQ(read_at(&back, a.size(), 100), (s64)a.size());
  EXPECT_TRUE(back == a);

  // The connection ends after 30000 bytes of the payload: the resend has all of it.
  ASSERT_EQ(cl.command("oss 3 drop_write 102 30000"), 0);
  const std::string b = pattern_bytes(2 * kChunk - 11, 10);
  held_pipe hb(b);
  EXPECT_EQ(write_pipe_on_clock(hb, 2 * kChunk + 11), (s64)b.size());
  EXPECT_EQ(hb.held(), (int)b.size());
  iov_pipe_finish(&hb.p);
  EXPECT_EQ(read_at(&back, b.size(), 2 * kChunk + 11), (s64)b.size());
  EXPECT_TRUE(back == b);
}

TEST_F(OssPipeWrite, BytesReadIntoMemoryFirstAreSentFromThere) {
  use_pattern(PATTERN_STRIPE_RAID0, kChunk, {101, 201});
  const std::string data = pattern_bytes(3 * kChunk + 3, 11);
  held_pipe hp(data);
  struct iov_iter peek;
  iov_iter_pipe(&peek, &hp.p, hp.p.len);
  iov_iter_advance(&peek, 2);
  char two[2];
  ASSERT_EQ(copy_from_iter(two, 2, &peek), 2u);
  EXPECT_EQ(memcmp(two, data.data() + 2, 2), 0);
  EXPECT_TRUE(hp.p.in_mem);
  EXPECT_EQ(write_pipe(hp, 7), (s64)data.size());
  std::string back;
  EXPECT_EQ(read_at(&back, data.size(), 7), (s64)data.size());
  EXPECT_TRUE(back == data);
}

}  // namespace
}  // namespace qelt_test

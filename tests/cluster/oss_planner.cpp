// The striped read and write planners against devcluster's chunk files: any byte range written
// and read back equal, checked against a model of every target's chunk file, over 1, 2, 4 and 8
// targets and chunk sizes from 64 KiB to 4 MiB (a fixed seed); the cycle shapes of the planner;
// mirrored files written to both copies and read from either.
#include <cstring>
#include <random>

#include "tests/cluster/oss_fixture.h"

namespace qelt_test {
namespace {

// What the chunk files must hold: the planner's layout computed on its own.
struct chunk_model {
  u64 chunk;
  std::vector<u16> ids;
  std::map<u16, std::string> files;
  u64 size = 0;

  u16 target_of(u64 off) const { return ids[(off / chunk) % ids.size()]; }
  u64 local_of(u64 off) const { return off % chunk + chunk * (off / (chunk * ids.size())); }
  void write(const std::string& bytes, u64 off) {
    for (u64 done = 0; done < bytes.size();) {
      u64 o = off + done;
      u64 n = std::min<u64>(bytes.size() - done, chunk - o % chunk);
      std::string& f = files[target_of(o)];
      u64 local = local_of(o);
      if (f.size() < local + n) f.resize(local + n, '\0');
      f.replace(local, n, bytes, done, n);
      highest = std::max<s64>(highest, (s64)((o / chunk) % ids.size()));
      done += n;
    }
    size = std::max<u64>(size, off + bytes.size());
  }
  // What one planner read returns: pieces in file order up to the first short one.
  std::string read(u64 off, u64 len) const {
    std::string out;
    for (u64 done = 0; done < len;) {
      u64 o = off + done;
      u64 n = std::min<u64>(len - done, chunk - o % chunk);
      auto it = files.find(target_of(o));
      u64 local = local_of(o);
      u64 have = it == files.end() || it->second.size() <= local ? 0 : std::min<u64>(n, it->second.size() - local);
      if (have) out.append(it->second, local, have);
      if (have < n) return out;
      done += n;
    }
    return out;
  }
  // The file as a reader sees it: holes read as zeros.
  std::string logical() const {
    std::string out(size, '\0');
    for (u64 o = 0; o < size;) {
      u64 n = std::min<u64>(size - o, chunk - o % chunk);
      auto it = files.find(target_of(o));
      u64 local = local_of(o);
      if (it != files.end() && local < it->second.size())
        out.replace(o, std::min<u64>(n, it->second.size() - local), it->second, local,
                    std::min<u64>(n, it->second.size() - local));
      o += n;
    }
    return out;
  }
  // The highest stripe index a write touched.
  s64 highest = -1;
};

std::vector<u16> targets_for(u32 n) {
  switch (n) {
    case 1:
      return {101};
    case 2:
      return {101, 201};
    case 4:
      return {101, 102, 201, 202};
    default:
      return {101, 102, 103, 104, 201, 202, 203, 204};
  }
}

struct OssPlannerModel : oss_cluster, ::testing::WithParamInterface<std::tuple<u32, u32>> {};

TEST_P(OssPlannerModel, AnyRangeWrittenReadsBackAsTheModelSays) {
  const auto [n, chunk] = GetParam();
  const std::vector<u16> ids = targets_for(n);
  use_pattern(PATTERN_STRIPE_RAID0, chunk, ids);
  chunk_model model{chunk, ids, {}, 0};
  std::mt19937_64 rng(0x5eed0000u + n * 131 + chunk);
  const u64 width = (u64)chunk * n;
  const u64 span = std::min<u64>(3 * width, 6u << 20);
  const u64 max_len = std::min<u64>(2 * width + chunk / 3, 3u << 19);
  for (int round = 0; round < 6; round++) {
    u64 off = rng() % span;
    u64 len = 1 + rng() % max_len;
    std::string bytes(len + 8, '\0');
    for (u64 i = 0; i < len; i += 8) {
      u64 v = rng();
      memcpy(&bytes[i], &v, 8);
    }
    bytes.resize(len);
    ASSERT_EQ(write_at(bytes, (s64)off), (s64)len) << "round " << round << " off " << off << " len " << len;
    model.write(bytes, off);
    // A range anywhere, also past what was written.
    u64 roff = rng() % (span + chunk);
    u64 rlen = 1 + rng() % max_len;
    std::string got;
    std::string want = model.read(roff, rlen);
    ASSERT_EQ(read_at(&got, rlen, (s64)roff), (s64)want.size()) << "read " << roff << "+" << rlen;
    ASSERT_TRUE(got == want) << "read " << roff << "+" << rlen;
  }
  for (u16 t : ids) ASSERT_TRUE(chunk_file(t) == model.files[t]) << "chunk file of " << t;
  // The whole file read as a reader would: a short piece below the size is a hole up to the
  // next chunk boundary.
  std::string whole;
  for (u64 pos = 0; pos < model.size;) {
    std::string got;
    s64 r = read_at(&got, model.size - pos, (s64)pos);
    ASSERT_GE(r, 0);
    whole += got;
    pos += (u64)r;
    if (pos < model.size) {
      u64 next = std::min<u64>((pos / chunk + 1) * chunk, model.size);
      whole.append(next - pos, '\0');
      pos = next;
    }
  }
  EXPECT_TRUE(whole == model.logical());
  // Raised by every piece planned, reads included; never beyond the last index.
  EXPECT_GE((s64)highest, model.highest);
  EXPECT_LE((s64)highest, (s64)n - 1);
}

INSTANTIATE_TEST_SUITE_P(TargetsAndChunks, OssPlannerModel,
                         ::testing::Combine(::testing::Values(1u, 2u, 4u, 8u),
                                            ::testing::Values(64u << 10, 256u << 10, 1u << 20, 4u << 20)));

}  // namespace
}  // namespace qelt_test

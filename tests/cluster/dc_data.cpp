// devcluster's storage servers through the client's message code: chunk writes and reads with
// holes over several targets and the file-size rule they feed, truncation, unlink while open,
// mirrored writes with a member down and resynced, refused handle ids, the data-path faults and
// a restart on the same data directory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "tests/cluster/dc_fixture.h"

namespace qelt_test {
namespace {

constexpr u64 kChunk = 65536;

struct DcData : dc_cluster_test {
  dc_wire_client oss3, oss4;  // targets 101, 102 and 201, 202
  void SetUp() override {
    dc_cluster_test::SetUp();
    ASSERT_TRUE(oss3.connect(oss_port(3)));
    ASSERT_TRUE(oss4.connect(oss_port(4)));
  }
  dc_wire_client& oss_of(u16 tid) { return tid < 200 ? oss3 : oss4; }
  u64 size_of(const owned_ei& e, u64* blocks = nullptr) {
    struct stat_data sd = {};
    EXPECT_EQ(stat(e, &sd), 0u);
    if (blocks) *blocks = sd.blocks;
    return sd.size;
  }
  bool chunk_exists(u16 tid, const std::string& eid) {
    struct stat st;
    return ::stat(cl.targets().path(tid, eid).c_str(), &st) == 0;
  }
  std::string chunk_bytes(u16 tid, const std::string& eid) {
    std::ifstream f(cl.targets().path(tid, eid), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST_F(DcData, WritesWithHolesOverSeveralTargetsMakeTheFileSize) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  std::string fh = open(f, CHUNK_OPEN_WRITE);
  ASSERT_NE(fh, "");
  // Targets in pattern order 101, 102, 201, 202: index 2 holds file bytes 2c.. of every row.
  EXPECT_EQ(write_chunk(oss4, 201, fh, 100, "xyz"), 3);
  EXPECT_EQ(size_of(f), 2 * kChunk + 103);  // current while the writer is open
  EXPECT_EQ(write_chunk(oss3, 101, fh, kChunk + 10, "hello"), 5);
  u64 blocks = 0;
  EXPECT_EQ(size_of(f, &blocks), 4 * kChunk + 15);  // row 1, index 0
  EXPECT_GT(blocks, 0u);

  s64 st = -1;
  std::string got = read_chunk(oss4, 201, fh, 0, 200, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(got, std::string(100, '\0') + "xyz");
  EXPECT_EQ(read_chunk(oss4, 201, fh, 103, 50, &st), "");  // past the end
  EXPECT_EQ(st, 0);
  EXPECT_EQ(read_chunk(oss3, 102, fh, 0, 50, &st), "");  // no chunk file: a hole
  EXPECT_EQ(st, 0);
  EXPECT_EQ(read_chunk(oss3, 101, fh, kChunk + 12, 100), "llo");

  // Truncation cuts every chunk file to what the new size keeps there.
  EXPECT_EQ(truncate(f, 2 * kChunk + 50), 0u);
  EXPECT_EQ(size_of(f), 2 * kChunk + 50);
  EXPECT_EQ(chunk_bytes(201, f.eid).size(), 50u);
  EXPECT_EQ(chunk_bytes(101, f.eid).size(), kChunk);
  EXPECT_EQ(truncate(f, 5 * kChunk), 0u);  // a size set beyond the chunks counts
  EXPECT_EQ(size_of(f), 5 * kChunk);
  EXPECT_EQ(close(f, fh, 2), 0u);

  // A big piece in one request goes through in several blocks.
  std::string big(3 * (1 << 20) + 7, 'b');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = (char)(i / 4096);
  fh = open(f, CHUNK_OPEN_RDWR);
  EXPECT_EQ(write_chunk(oss3, 102, fh, 0, big), (s64)big.size());
  EXPECT_EQ(read_chunk(oss3, 102, fh, 0, big.size() + 100), big);
}

TEST_F(DcData, UnlinkWhileOpenKeepsTheChunksUntilTheLastClose) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  std::string w = open(f, CHUNK_OPEN_WRITE), r = open(f, CHUNK_OPEN_READ);
  ASSERT_NE(w, "");
  EXPECT_EQ(write_chunk(oss3, 101, w, 0, "data"), 4);
  EXPECT_EQ(unlink(root, "f"), 0u);
  struct lookup_resp_msg lr;
  ASSERT_TRUE(lookup(root, "f", 0, &lr));
  EXPECT_EQ(lr.lookup_status, 8u);
  EXPECT_EQ(close(f, w, 0), 0u);
  EXPECT_EQ(read_chunk(oss3, 101, r, 0, 10), "data");
  EXPECT_TRUE(chunk_exists(101, f.eid));
  EXPECT_EQ(close(f, r), 0u);
  EXPECT_FALSE(chunk_exists(101, f.eid));
  EXPECT_EQ(stat(f, nullptr), 8u);
}

TEST_F(DcData, MirroredWritesReachBothMembersAndADownMemberIsResynced) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "m", &f, 2), 0u);  // create hint 2: a mirror
  struct lookup_resp_msg lr;
  ASSERT_TRUE(lookup(root, "m", LOOKUP_INTENT_OPEN, &lr, CHUNK_OPEN_WRITE));
  EXPECT_EQ(lr.pattern_hdr.type, 2u);
  std::string fh(lr.fh_id.str, lr.fh_id.len);
  const u16 mirror = 0x0f28;
  EXPECT_EQ(write_chunk(oss3, 101, fh, 0, "both", mirror), 4);
  EXPECT_EQ(chunk_bytes(101, f.eid), "both");
  EXPECT_EQ(chunk_bytes(201, f.eid), "both");
  EXPECT_EQ(read_chunk(oss4, 201, fh, 0, 10), "both");  // reads may go to either member
  EXPECT_EQ(size_of(f), 4u);

  ASSERT_EQ(cl.command("target 201 down"), 0);
  EXPECT_EQ(write_chunk(oss3, 101, fh, 4, "+more", mirror), 5);
  EXPECT_EQ(chunk_bytes(201, f.eid), "both");
  EXPECT_EQ(write_chunk(oss4, 201, fh, 0, "x", mirror), -3);  // nothing reaches a down member
  ASSERT_EQ(cl.command("target 201 up"), 0);
  EXPECT_EQ(chunk_bytes(201, f.eid), "both+more");

  // A piece larger than what arrives with its request reaches both members whole.
  std::string big(3 * (1 << 20) + 11, 'm');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = (char)(i / 1000);
  EXPECT_EQ(write_chunk(oss3, 101, fh, 0, big, mirror), (s64)big.size());
  EXPECT_EQ(chunk_bytes(101, f.eid), big);
  EXPECT_EQ(chunk_bytes(201, f.eid), big);
}

// Files striped over every target (RAID0) keep chunk files of their own on both members of a
// mirror group: a member that comes back takes its partner's copies of the mirrored files only.
// While down, it serves no reads (its copy may be behind).
TEST_F(DcData, AResyncCopiesOnlyTheGroupsMirroredFiles) {
  owned_ei r, m, gone, lone;
  ASSERT_EQ(mkfile(root, "r", &r), 0u);
  ASSERT_EQ(mkfile(root, "m", &m, 2), 0u);
  ASSERT_EQ(mkfile(root, "gone", &gone, 2), 0u);
  ASSERT_EQ(mkfile(root, "lone", &lone), 0u);
  const std::string rf = open(r, CHUNK_OPEN_RDWR), mf = open(m, CHUNK_OPEN_RDWR), gf = open(gone, CHUNK_OPEN_RDWR),
                    lf = open(lone, CHUNK_OPEN_RDWR);
  const u16 mirror = 0x0f28;
  // RAID0 rows: 101 holds the file's first chunk, 201 its third.
  EXPECT_EQ(write_chunk(oss3, 101, rf, 0, "raid0 on 101"), 12);
  EXPECT_EQ(write_chunk(oss4, 201, rf, 0, "raid0 on 201"), 12);
  EXPECT_EQ(write_chunk(oss4, 201, lf, 0, "only on 201"), 11);
  EXPECT_EQ(write_chunk(oss3, 101, mf, 0, "mirrored", mirror), 8);
  EXPECT_EQ(write_chunk(oss3, 101, gf, 0, "cut while down", mirror), 14);

  for (u16 down : {201, 101}) {
    SCOPED_TRACE(down);
    const u16 up = down == 201 ? 101 : 201;
    dc_wire_client& dw = oss_of(down);
    ASSERT_EQ(cl.command("target " + std::to_string(down) + " down"), 0);
    s64 st = 0;
    EXPECT_EQ(read_chunk(dw, down, rf, 0, 20, &st), "");
    EXPECT_EQ(st, -3);
    EXPECT_EQ(read_chunk(dw, down, mf, 0, 20, &st), "");
    EXPECT_EQ(st, -3);
    // The partner goes on alone (a master's write, or the client's own to the slave).
    const std::string more = down == 201 ? "mirrored+201 down" : "mirrored+101 down";
    EXPECT_EQ(write_chunk(oss_of(up), up, mf, 0, more, mirror), (s64)more.size());
    if (down == 201) ::unlink(cl.targets().path(101, gone.eid).c_str());  // the partner's copy went
    ASSERT_EQ(cl.command("target " + std::to_string(down) + " up"), 0);
    EXPECT_EQ(chunk_bytes(down, m.eid), more);
    EXPECT_EQ(read_chunk(dw, down, mf, 0, 40), more);
    EXPECT_FALSE(chunk_exists(down, gone.eid));
    // The RAID0 chunk files of the member are still its own.
    EXPECT_EQ(chunk_bytes(101, r.eid), "raid0 on 101");
    EXPECT_EQ(chunk_bytes(201, r.eid), "raid0 on 201");
    EXPECT_EQ(chunk_bytes(201, lone.eid), "only on 201");
    EXPECT_FALSE(chunk_exists(101, lone.eid));
  }
}

// A storage server keeps the chunk files it read open for the next reads: a chunk file that a
// resync removed, and a write then made anew, is read anew, never through the old descriptor.
TEST_F(DcData, AReadAfterAResyncSeesTheChunkFileThatReplacedTheOldOne) {
  owned_ei m;
  ASSERT_EQ(mkfile(root, "m", &m, 2), 0u);
  const std::string mf = open(m, CHUNK_OPEN_RDWR);
  const u16 mirror = 0x0f28;
  EXPECT_EQ(write_chunk(oss3, 101, mf, 0, "first", mirror), 5);
  EXPECT_EQ(read_chunk(oss4, 201, mf, 0, 20), "first");
  EXPECT_EQ(read_chunk(oss4, 201, mf, 1, 20), "irst");  // the same file again
  ASSERT_EQ(cl.command("target 201 down"), 0);
  ::unlink(cl.targets().path(101, m.eid).c_str());  // the partner's copy went
  ASSERT_EQ(cl.command("target 201 up"), 0);
  EXPECT_FALSE(chunk_exists(201, m.eid));
  s64 st = -1;
  EXPECT_EQ(read_chunk(oss4, 201, mf, 0, 20, &st), "");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(write_chunk(oss3, 101, mf, 0, "second", mirror), 6);
  EXPECT_EQ(read_chunk(oss4, 201, mf, 0, 20), "second");
  EXPECT_EQ(read_chunk(oss3, 101, mf, 0, 20), "second");
}

// A server out of descriptors lets go of the chunk files it holds open for reads, so a file that
// exists never reads as a hole.
TEST_F(DcData, AServerOutOfDescriptorsStillReadsAnExistingChunkFile) {
  owned_ei a, b;
  ASSERT_EQ(mkfile(root, "a", &a), 0u);
  ASSERT_EQ(mkfile(root, "b", &b), 0u);
  const std::string fa = open(a, CHUNK_OPEN_RDWR), fb = open(b, CHUNK_OPEN_RDWR);
  EXPECT_EQ(write_chunk(oss3, 101, fa, 0, "held"), 4);
  EXPECT_EQ(write_chunk(oss3, 101, fb, 0, "wanted"), 6);
  EXPECT_EQ(read_chunk(oss3, 101, fa, 0, 10), "held");  // a's chunk file stays open
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 4096 < old.rlim_cur ? 4096 : old.rlim_cur;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fill;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(fd);
  s64 st = -1;
  const std::string got = read_chunk(oss3, 101, fb, 0, 10, &st);
  for (int fd : fill) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(got, "wanted");
  EXPECT_EQ(read_chunk(oss3, 101, fa, 0, 10), "held");
}

TEST_F(DcData, AChunkFileThatFailsStillTakesTheRequestsBytes) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  std::string fh = open(f, CHUNK_OPEN_RDWR);
  // A chunk file that refuses every write: the whole piece is still read off the connection,
  // so the next request on it is answered as usual.
  ASSERT_EQ(::symlink("/dev/full", cl.targets().path(101, f.eid).c_str()), 0);
  std::string big(2 * (1 << 20) + 5, 'f');
  const s64 r = write_chunk(oss3, 101, fh, 0, big);
  EXPECT_TRUE(r == -14 || r == -31) << r;
  EXPECT_EQ(write_chunk(oss3, 102, fh, 0, "after"), 5);
  EXPECT_EQ(read_chunk(oss3, 102, fh, 0, 10), "after");

  // The same for a mirror whose slave copy refuses (the two copies are written at once).
  owned_ei m;
  ASSERT_EQ(mkfile(root, "m", &m, 2), 0u);
  const std::string mf = open(m, CHUNK_OPEN_RDWR);
  ASSERT_EQ(::symlink("/dev/full", cl.targets().path(201, m.eid).c_str()), 0);
  const s64 mr = write_chunk(oss3, 101, mf, 0, big, 0x0f28);
  EXPECT_TRUE(mr == -14 || mr == -31) << mr;
  EXPECT_EQ(write_chunk(oss3, 102, fh, 0, "again"), 5);
  EXPECT_EQ(read_chunk(oss3, 102, fh, 0, 10), "again");
}

TEST_F(DcData, HandleIdsThatAreNoEntryIdAreRefused) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  for (std::string fh : {std::string("3E9#../../etc/passwd"), std::string("3E9#"), std::string("no hash"),
                         "3E9#0" + f.eid.substr(1), "3E9#" + f.eid + "/x", std::string("3E9#qecf")}) {
    EXPECT_EQ(write_chunk(oss3, 101, fh, 0, "evil"), -20) << fh;
    s64 st = 0;
    EXPECT_EQ(read_chunk(oss3, 101, fh, 0, 4, &st), "") << fh;
    EXPECT_EQ(st, -20) << fh;
  }
  EXPECT_TRUE(std::filesystem::is_empty(cl.targets().dir(101)));
  // A read-only open names the entry by the client-built id or by `path_info` alone.
  std::string fh = open(f, CHUNK_OPEN_WRITE);
  EXPECT_EQ(write_chunk(oss3, 101, fh, 0, "ro"), 2);
  EXPECT_EQ(read_chunk(oss3, 101, "3E9#" + f.eid, 0, 4), "ro");
  EXPECT_EQ(read_chunk(oss3, 101, "", 0, 4, nullptr, f.eid.c_str()), "ro");
  // A target of another server is not served here.
  EXPECT_EQ(write_chunk(oss3, 201, fh, 0, "x"), -15);
}

TEST_F(DcData, FaultsOfTheDataPath) {
  owned_ei f;
  ASSERT_EQ(mkfile(root, "f", &f), 0u);
  std::string fh = open(f, CHUNK_OPEN_RDWR);
  EXPECT_EQ(write_chunk(oss3, 101, fh, 0, "0123456789"), 10);
  for (s64 v : {-3, -22}) {
    ASSERT_EQ(cl.command("oss 3 write_result 101 " + std::to_string(v)), 0);
    EXPECT_EQ(write_chunk(oss3, 101, fh, 0, "zz"), v);
  }
  ASSERT_EQ(cl.command("oss 3 clear"), 0);
  EXPECT_EQ(chunk_bytes(101, f.eid), "0123456789");  // failed writes wrote nothing

  ASSERT_EQ(cl.command("oss 3 short_read 101 on"), 0);
  EXPECT_EQ(read_chunk(oss3, 101, fh, 0, 10), "01234");
  ASSERT_EQ(cl.command("oss 3 short_read 101 off"), 0);
  ASSERT_EQ(cl.command("oss 3 drop_read 0 on"), 0);
  {
    struct chunk_read_msg m = {};
    msg_init(&m.base, QELT_OP_READ_CHUNK, &chunk_read_msg_ops);
    m.base.feature_flags = 0x01e0;
    m.base.target_id = 101;
    m.count = 10;
    m.fh_id = {fh.c_str(), (u32)fh.size()};
    std::string out;
    s64 st;
    EXPECT_FALSE(oss3.read_chunk(&m.base, &out, &st));  // the connection ends half-way
  }
  ASSERT_EQ(cl.command("oss 3 clear"), 0);
  ASSERT_TRUE(oss3.connect(oss_port(3)));

  // The benchmark bit: writes discard their bytes, reads give zeros.
  EXPECT_EQ(write_chunk(oss3, 102, fh, 0, "discarded", 0x0f04), 9);
  EXPECT_FALSE(chunk_exists(102, f.eid));
  EXPECT_EQ(read_chunk(oss3, 101, fh, 0, 6, nullptr, "", 0x01e2), std::string(6, '\0'));

  // Server faults apply to the data path too: a 4009 with a chosen code, then a refusal.
  ASSERT_EQ(cl.command("server oss 3 generic 3013 0"), 0);
  struct chunk_fsync_msg fm = {};
  msg_init(&fm.base, QELT_OP_FSYNC_LOCAL_FILE, &chunk_fsync_msg_ops);
  fm.base.target_id = 101;
  fm.fh_id = {fh.c_str(), (u32)fh.size()};
  EXPECT_EQ(oss3.generic_code(&fm.base), 0);
  ASSERT_EQ(cl.command("server oss 3 clear"), 0);
  struct net_msg_int64 fr;
  net_msg_int64_init(&fr, QELT_OP_FSYNC_LOCAL_FILE_RESP, 99);
  ASSERT_TRUE(oss3.call(&fm.base, &fr.base, QELT_OP_FSYNC_LOCAL_FILE_RESP));
  EXPECT_EQ(fr.value, 0u);
  ASSERT_EQ(cl.command("server oss 3 refuse"), 0);
  dc_wire_client refused;
  EXPECT_FALSE(refused.connect(oss_port(3)) && refused.c.recv_frame(200).size() > 0);
  ASSERT_EQ(cl.command("server oss 3 accept"), 0);
  EXPECT_EQ(cl.command("server oss 9 refuse"), -1);
}

TEST_F(DcData, TargetStatAndStatesThroughTheMgr) {
  struct net_msg_uint16 m;
  net_msg_uint16_init(&m, QELT_OP_STAT_OSD_PATH, 102);
  m.base.target_id = 102;
  struct stat_stor_path_resp_msg r = {};
  msg_init(&r.base, QELT_OP_STAT_OSD_PATH_RESP, &stat_stor_path_resp_msg_ops);
  ASSERT_TRUE(oss3.call(&m.base, &r.base, QELT_OP_STAT_OSD_PATH_RESP));
  EXPECT_EQ(r.status, 0u);
  EXPECT_GT(r.size_total, 0u);
  EXPECT_LE(r.size_free, r.size_total);

  ASSERT_EQ(cl.command("target 202 state 2 2"), 0);  // down and crashed
  dc_wire_client mgr;
  ASSERT_TRUE(mgr.connect(cl.mgr_port()));
  struct net_msg_int q;
  net_msg_int_init(&q, QELT_OP_GET_STATS_AND_MIRROR_GROUPS, 2);
  struct get_stats_and_mgroups_resp_msg s = {};
  msg_init(&s.base, QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, &get_stats_and_mgroups_resp_msg_ops);
  ASSERT_TRUE(mgr.call(&q.base, &s.base, QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP));
  ASSERT_EQ(s.state_ids.view.count, 4u);
  EXPECT_EQ((u8)s.reach_states.view.start[3], 2);
  EXPECT_EQ((u8)s.consist_states.view.start[3], 2);
  EXPECT_EQ(cl.command("target 999 state 0 0"), -1);
}

// Stop and start on the same data directory: entries, xattrs, versions and chunk bytes stay.
TEST(DcRestart, NothingAcknowledgedIsLost) {
  std::string dir = ::testing::TempDir() + "dc-restart-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::string eid;
  std::string payload(200000, 'p');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (char)(i * 131 % 251);
  u64 ver = 0;
  {
    struct T : dc_cluster_test {
      void TestBody() override {}
    } t;
    t.data_dir = dir;
    t.start();
    owned_ei d, f;
    ASSERT_EQ(t.mkdir(t.root, "keep", &d), 0u);
    ASSERT_EQ(t.mkfile(d, "file", &f), 0u);
    ASSERT_EQ(t.set_xattr(f, "user.k", "v"), 0u);
    std::string fh = t.open(f, CHUNK_OPEN_WRITE);
    dc_wire_client oss;
    ASSERT_TRUE(oss.connect(t.oss_port(4)));
    ASSERT_EQ(t.write_chunk(oss, 202, fh, 0, payload), (s64)payload.size());
    ASSERT_EQ(t.close(f, fh, 3), 0u);
    ver = t.version(f);
    eid = f.eid;
    t.cl.stop();
  }
  struct T : dc_cluster_test {
    void TestBody() override {}
  } t;
  t.data_dir = dir;
  t.start();
  struct lookup_resp_msg r;
  ASSERT_TRUE(t.lookup(t.root, "keep", 0, &r));
  ASSERT_EQ(r.lookup_status, 0u);
  owned_ei d(r.entry);
  ASSERT_TRUE(t.lookup(d, "file", 0, &r));
  ASSERT_EQ(r.lookup_status, 0u);
  owned_ei f(r.entry);
  EXPECT_EQ(f.eid, eid);
  std::string v;
  EXPECT_EQ(t.get_xattr(f, "user.k", &v), 0u);
  EXPECT_EQ(v, "v");
  EXPECT_EQ(t.version(f), ver);
  dc_wire_client oss;
  ASSERT_TRUE(oss.connect(t.oss_port(4)));
  EXPECT_EQ(std::hash<std::string>()(t.read_chunk(oss, 202, "3E9#" + eid, 0, payload.size())),
            std::hash<std::string>()(payload));
  struct stat_data sd;
  ASSERT_EQ(t.stat(f, &sd), 0u);
  const u64 last = payload.size() - 1;  // on target 202, index 3 of 4
  EXPECT_EQ(sd.size, (last / kChunk * 4 + 3) * kChunk + last % kChunk + 1);
  // New entries do not reuse ids.
  owned_ei g;
  ASSERT_EQ(t.mkfile(d, "other", &g), 0u);
  EXPECT_NE(g.eid, eid);
  t.cl.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qelt_test

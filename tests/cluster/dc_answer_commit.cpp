// A numbered request's change and the answer kept for its resend after a restart of the program
// commit together: a stop just before the answer would be stored (a store fault) leaves neither,
// so the resend after the start on the same data directory runs the request as the first time and
// succeeds, where it would otherwise have answered "exists" for the create that made the name.
#include <filesystem>
#include <fstream>

#include "tests/cluster/dc_fixture.h"

namespace qelt_test {
namespace {

struct answer_case {
  const char* name;
  u16 op;
  u32 again;  // what the request answers when it is run a second time
};

// A numbered request of the case's op on the name, with the client's number seq; the reply
// status, ~0u when no reply came (the connection was dropped).
u32 numbered(dc_wire_client& c, const owned_ei& root, const answer_case& k, u64 seq) {
  const std::string name = k.name;
  if (k.op == QELT_OP_MKDIR) {
    struct dir_mk_msg m = {};
    msg_init(&m.base, QELT_OP_MKDIR, &dir_mk_msg_ops);
    m.base.feature_flags = 0x40;
    m.base.flagsB = MSG_FLAGSB_SEQ;
    m.base.seq = seq;
    m.mode = 0755;
    m.parent = root.ei;
    m.name = {name.c_str(), (u32)name.size()};
    struct dir_mk_resp_msg r = {};
    msg_init(&r.base, QELT_OP_MKDIR_RESP, &dir_mk_resp_msg_ops);
    return c.call(&m.base, &r.base, QELT_OP_MKDIR_RESP) ? r.status : ~0u;
  }
  if (k.op == QELT_OP_MK_FILE) {
    struct chunk_mk_msg m = {};
    msg_init(&m.base, QELT_OP_MK_FILE, &chunk_mk_msg_ops);
    m.base.feature_flags = 0xa0;
    m.base.flagsB = MSG_FLAGSB_SEQ;
    m.base.seq = seq;
    m.mode = 0100644;
    m.parent = root.ei;
    m.name = {name.c_str(), (u32)name.size()};
    struct chunk_mk_resp_msg r = {};
    msg_init(&r.base, QELT_OP_MK_FILE_RESP, &chunk_mk_resp_msg_ops);
    return c.call(&m.base, &r.base, QELT_OP_MK_FILE_RESP) ? r.status : ~0u;
  }
  struct chunk_unlink_msg m = {};
  msg_init(&m.base, QELT_OP_UNLINK_FILE, &chunk_unlink_msg_ops);
  m.base.feature_flags = 0x10;
  m.base.flagsB = MSG_FLAGSB_SEQ;
  m.base.seq = seq;
  m.parent = root.ei;
  m.name = {name.c_str(), (u32)name.size()};
  struct net_msg_int r;
  net_msg_int_init(&r, QELT_OP_UNLINK_FILE_RESP, ~0u);
  return c.call(&m.base, &r.base, QELT_OP_UNLINK_FILE_RESP) ? (u32)r.value : ~0u;
}

TEST(DcAnswerCommit, ARestartBetweenAChangeAndItsAnswerNeverTurnsADoneRequestIntoAFailure) {
  const answer_case cases[] = {
      {"dir", QELT_OP_MKDIR, 7}, {"file", QELT_OP_MK_FILE, 7}, {"gone", QELT_OP_UNLINK_FILE, 8}};
  for (const answer_case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = ::testing::TempDir() + "dc-answer-commit-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    struct T : dc_cluster_test {
      void TestBody() override {}
    };
    u64 base = 0;
    std::string chunk;  // the chunk file of the file an unlink removes
    {
      T t;
      t.data_dir = dir;
      t.start();
      if (k.op == QELT_OP_UNLINK_FILE) {
        owned_ei f;
        ASSERT_EQ(t.mkfile(t.root, k.name, &f), 0u);
        const std::string fh = t.open(f, CHUNK_OPEN_RDWR);
        dc_wire_client w;
        ASSERT_TRUE(w.connect(t.oss_port(3)));
        ASSERT_EQ(t.write_chunk(w, 101, fh, 0, "bytes"), 5);
        ASSERT_EQ(t.close(f, fh, 0), 0u);
        chunk = t.cl.targets().path(101, f.eid);
        ASSERT_TRUE(std::filesystem::exists(chunk));
      }
      struct dir_mk_msg probe = {};
      msg_init(&probe.base, QELT_OP_MKDIR, &dir_mk_msg_ops);
      probe.base.flagsB = MSG_FLAGSB_SEQ;
      probe.parent = t.root.ei;
      probe.name = {"x", 1};
      ASSERT_EQ(t.mds.generic_code(&probe.base, &base), 2);
      ASSERT_TRUE(t.mds.connect(t.cl.desc().mdss[0].port));
      // The program stops after the change and before its answer is stored.
      t.cl.space(1).store.fault_answer_put(1);
      // Whatever it answers, it is no "exists": it ran once.
      EXPECT_NE(numbered(t.mds, t.root, k, base + 1), k.again);
      t.cl.stop();
    }
    // The removal did not stay, so neither did the removal of the file's chunk file.
    if (!chunk.empty()) {
      std::ifstream f(chunk);
      std::string bytes;
      f >> bytes;
      EXPECT_EQ(bytes, "bytes");
    }
    T t;
    t.data_dir = dir;
    t.start();
    dc_wire_client other;
    ASSERT_TRUE(other.connect(t.cl.desc().mdss[1].port));
    EXPECT_EQ(numbered(t.mds, t.root, k, base + 1), 0u);       // the resend: never "exists" or "no such file"
    EXPECT_EQ(numbered(other, t.root, k, base + 1), 0u);       // its answer, from either member
    EXPECT_EQ(numbered(other, t.root, k, base + 2), k.again);  // done once: a new number runs it again
    if (!chunk.empty()) {
      EXPECT_FALSE(std::filesystem::exists(chunk));
    }
    t.cl.stop();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace qelt_test

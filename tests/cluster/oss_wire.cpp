// The chunk requests on the wire and the replies the steps take apart, against a scripted
// storage server: the read and write requests checked against bytes written by hand from their
// field tables, the block stream of a read (lengths, a negated status, a block longer than the
// request), and fsync and target-stat replies that are too long, too short, generic or failed.

#include <atomic>

#include "kernel/host/klog.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/net/fs/opt_lib.h"
#include "source/net/fs/remote_io_info.h"
#include "source/net/fs/reqresp.h"
#include "source/net/fs/reqresp_fsync.h"
#include "source/os/os_mem.h"
#include "tests/cluster/oss_fixture.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/mds_env.h"
#include "tests/support/scripted_server.h"

namespace qelt_test {
namespace {

// --- bytes by hand --------------------------------------------------------------------------------
struct bytes {
  std::string b;
  bytes& le(u64 v, int n) {
    for (int i = 0; i < n; i++) b.push_back((char)((v >> (8 * i)) & 0xff));
    return *this;
  }
  bytes& raw(const std::string& s) {
    b += s;
    return *this;
  }
  // u32 length, the text, a zero, zeros up to a multiple of 4 of length + 1.
  bytes& str4(const std::string& s) {
    le(s.size(), 4).raw(s);
    size_t n = s.size() + 1;
    b.append((n + 3) / 4 * 4 - s.size(), '\0');
    return *this;
  }
};

// The 40-byte header: length, flags, flag bytes A and B, magic, op, target, uid, two seq words.
std::string header(u32 len, u16 flags, u8 flags_a, u16 op, u16 target, u32 uid) {
  bytes h;
  h.le(len, 4).le(flags, 2).le(flags_a, 1).le(0, 1).raw(std::string("qelt404\0", 8)).le(op, 2).le(target, 2);
  h.le(uid, 4).le(0, 8).le(0, 8);
  return h.b;
}
std::string reply(u16 op, const std::string& payload) {
  return header((u32)(40 + payload.size()), 0, 0, op, 0, 0) + payload;
}
std::string len_word(s64 v) { return bytes().le((u64)v, 8).b; }

struct OssWire : ::testing::Test {
  klog_capture_scope klog;
  mds_env env{4};
  scripted_server oss;
  struct osd_mapper osds;
  struct osd_stat_stor states;
  struct mirror_mapper mirrors;
  struct node* node = nullptr;
  struct pattern_stripe* pattern = nullptr;
  std::string fh = "1001#1000000000001";
  struct path_info pinfo = {9, "pi"};
  s64 highest = -1;
  struct remote_io_info rio = {};
  u32 uid = 0;

  void SetUp() override {
    osd_mapper_init(&osds);
    osd_stat_stor_init(&states);
    mirror_mapper_init(&mirrors);
    env.app()->osd_mapper = &osds;
    env.app()->osd_states = &states;
    env.app()->storage_mirrors = &mirrors;
    node = env.pool.make_node(9, NODE_TYPE_OSD, oss.port, {{"127.0.0.1"}});
    osd_mapper_map_osd(&osds, 901, 9);
    osd_mapper_map_osd(&osds, 902, 9);
    mirror_mapper_add_group(&mirrors, 8, &osds, 9, 901, 902, true);
    struct plist ids, reach, consist;
    plist_init(&ids);
    plist_init(&reach);
    plist_init(&consist);
    for (u16 t : {901, 902}) {
      plist_add_tail_val(&ids, t);
      plist_add_tail_val(&reach, OSD_REACH_UP);
      plist_add_tail_val(&consist, OSD_CONSIST_CLEAN);
    }
    osd_stat_stor_sync_states(&states, &ids, &reach, &consist);
    plist_uninit(&ids);
    plist_uninit(&reach);
    plist_uninit(&consist);
    rio.app = env.app();
    rio.fh_id = fh.c_str();
    rio.access_flags = 4;
    rio.path_info = &pinfo;
    rio.max_written_idx = &highest;
    use(PATTERN_STRIPE_RAID0, {901});
    uid = from_kuid(&init_user_ns, current->fsuid);
  }
  void TearDown() override {
    if (pattern) pattern_stripe_virt_dstruct(pattern);
    node_put(node);
    env.pool.drain_xq();
    env.app()->osd_mapper = nullptr;
    env.app()->osd_states = nullptr;
    env.app()->storage_mirrors = nullptr;
    mirror_mapper_uninit(&mirrors);
    osd_stat_stor_uninit(&states);
    osd_mapper_uninit(&osds);
  }
  void use(u32 type, const std::vector<u16>& ids) {
    if (pattern) pattern_stripe_virt_dstruct(pattern);
    pattern = make_pattern(type, 65536, ids);
    rio.pattern = pattern;
  }
  bool logged(const std::string& text) {
    for (const std::string& l : klog_captured_lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // One read record of size bytes at file offset 0x30000, chunk-file offset 0x10000.
  s64 read_one(std::string* buf, u64 size, bool written_before = false) {
    buf->assign(size, '\0');
    auto* r = static_cast<struct qelt_opt_lib_req*>(mempool_alloc(rw_file_state_pool, GFP_NOFS));
    qelt_ops_opt_lib_init_readfile_state(r, 0x30000, 0x10000, size, 901);
    r->written_before = written_before;
    struct kvec v = {buf->data(), size};
    iov_iter_kvec(&r->caller_iter, ITER_DEST, &v, 1, size);
    LIST_HEAD(l);
    list_add_tail(&r->list, &l);
    qelt_ops_opt_lib_readfile_comm(env.app(), &rio, &l, readfile_next_iter, nullptr);
    s64 res = r->result;
    mempool_free(r, rw_file_state_pool);
    return res;
  }
};

TEST_F(OssWire, AReadRequestIsItsFieldTableAndTakesItsBlocks) {
  rio.s3 = {7, 8, 1, 2, 3, 4, 5, "e", "k"};
  rio.project_id = 0x11;  // sent because link_id is set too
  rio.is_ro_opened = 1;
  std::string data(8192, 'r');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i % 251);
  oss.add(len_word(4096) + data.substr(0, 4096) + len_word(4096) + data.substr(4096) + len_word(0));
  std::string got;
  EXPECT_EQ(read_one(&got, 8192, true), 8192);
  EXPECT_TRUE(got == data);

  bytes p;
  p.le(7, 4).le(8, 4).le(1, 1).le(2, 1).le(3, 4).le(4, 4).le(5, 4).str4("k").str4("e").le(0x30000, 8);
  p.le(0x11, 8);                                        // project id (0x400)
  p.le(0x10000, 8).le(8192, 8).le(4, 4);                // chunk-file offset, count, access
  p.str4(fh).le(42, 4).le(9, 4).str4("pi").le(901, 2);  // handle, client node, path_info, target
  // 0x01e0 always, 0x0001 written before, 0x0200 read-only open, 0x0400 project id.
  std::string want = header((u32)(40 + p.b.size()), 0x07e1, 1, 3019, 901, uid) + p.b;
  ASSERT_EQ(oss.served(), 1u);
  EXPECT_EQ(oss.requests[0], want);
}

TEST_F(OssWire, AWriteRequestIsItsFieldTableAndItsBytesFollow) {
  use(PATTERN_STRIPE_MIRROR, {9});
  env.pool.cfg.enable_uid_quota = true;
  rio.uid = 1000;
  rio.gid = 1001;
  rio.project_id = 0x22;
  std::string data(4096, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7);
  oss.add(reply(3010, len_word(4096)), 4096);
  auto* r = static_cast<struct qelt_opt_lib_req*>(mempool_alloc(rw_file_state_pool, GFP_NOFS));
  qelt_ops_opt_lib_init_writefile_state(r, 0x10000, 4096, 9, 0x30000);
  struct kvec v = {data.data(), data.size()};
  iov_iter_kvec(&r->caller_iter, ITER_SOURCE, &v, 1, data.size());
  LIST_HEAD(l);
  list_add_tail(&r->list, &l);
  qelt_ops_opt_lib_writefile_comm(env.app(), &rio, &l, writefile_next_iter, nullptr);
  EXPECT_EQ(r->result, 4096);
  EXPECT_EQ(r->osd_used, 901);  // the group's master
  mempool_free(r, rw_file_state_pool);

  bytes p;
  p.le(0, 4).le(0, 4).le(0, 1).le(0, 1).le(0, 4).le(0, 4).le(0, 4).str4("").str4("").le(0x30000, 8);
  p.le(0x10000, 8).le(4096, 8).le(4, 4).le(1000, 4).le(1001, 4).le(0x22, 8);  // uid/gid (0x2), project (0x80)
  p.str4(fh).le(42, 4).le(9, 4).str4("pi").le(9, 2);                          // the stripe id is the group's
  // 0x0f00 always, 0x0002 uid quota, 0x0028 mirror, 0x0080 project id.
  std::string want = header((u32)(40 + p.b.size()), 0x0faa, 1, 3009, 901, uid) + p.b;
  ASSERT_EQ(oss.served(), 1u);
  EXPECT_EQ(oss.requests[0], want);
  EXPECT_TRUE(oss.payloads[0] == data);
}

TEST_F(OssWire, ReadBlockStreams) {
  // The first answer breaks the connection where a second one follows (the retry's).
  struct {
    const char* name;
    std::vector<std::string> answers;
    s64 result;
    const char* line;
  } cases[] = {
      {"a negated status ends it", {len_word(-5)}, -5, nullptr},
      {"nothing but the end", {len_word(0)}, 0, nullptr},
      {"a block longer than the request breaks the connection, and the retry reads",
       {len_word(8193), len_word(8192) + std::string(8192, 'x') + len_word(0)},
       8192,
       "recv len info that would overflow req from"},
      {"a length that would overflow a signed sum breaks it too",
       {len_word(4096) + std::string(4096, 'y') + len_word(INT64_MAX), len_word(0)},
       0,
       "comm err in recv data stage"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    klog_capture_clear();
    for (size_t i = 0; i < c.answers.size(); i++) oss.add(c.answers[i], 0, c.answers.size() > 1 && i == 0);
    std::string got;
    EXPECT_EQ(read_one(&got, 8192), c.result);
    if (c.line) {
      EXPECT_TRUE(logged(c.line));
    }
  }
}

TEST_F(OssWire, FsyncAndStatReplies) {
  const std::string ok = reply(3014, len_word(0));
  // A broken reply closes its connection; a generic one leaves it for the retry.
  struct {
    const char* name;
    std::vector<std::string> answers;
    bool first_closes;
    int status;
    size_t requests;
    const char* line;
  } cases[] = {
      {"a reply longer than the buffer is broken off and retried",
       {header(8193, 0, 0, 3014, 0, 0), ok},
       true,
       0,
       2,
       "msg too large from:"},
      {"a length under the header's is broken off like one", {header(20, 0, 0, 3014, 0, 0), ok}, true, 0, 2, nullptr},
      {"generic code 0 asks for a retry",
       {reply(4009, bytes().le(0, 4).le(4, 4).raw("busy").le(0, 1).b), ok},
       false,
       0,
       2,
       "remote need retry: "},
      {"generic code 1 cannot reach the copy",
       {reply(4009, bytes().le(1, 4).le(3, 4).raw("far").le(0, 1).b), ok},
       false,
       0,
       2,
       "unable to comm with: "},
      {"a failed fsync gives its status", {reply(3014, len_word(5))}, false, 5, 1, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    klog_capture_clear();
    const size_t before = oss.served();
    for (size_t i = 0; i < c.answers.size(); i++) oss.add(c.answers[i], 0, c.first_closes && i == 0);
    EXPECT_EQ(qelt_ops_reqresp_fsyncfile(&rio, true, true, false), c.status);
    EXPECT_EQ(oss.served() - before, c.requests);
    if (c.line) {
      EXPECT_TRUE(logged(c.line));
    }
  }
  // The fsync request as its table has it: client node id, handle id, stripe target id.
  bytes p;
  p.le(42, 4).str4(fh).le(901, 2);
  EXPECT_EQ(oss.requests.back(), header((u32)(40 + p.b.size()), 0, 1, 3013, 901, uid) + p.b);
}

TEST_F(OssWire, TargetStatIsNeverRetried) {
  LIST_HEAD(l);
  auto* r = static_cast<struct qelt_opt_lib_req*>(os_kzalloc(OPT_LIB_SHORT_REQ_SIZE));
  qelt_ops_opt_lib_init_stat_stor_state(&l, r, 901);
  oss.add(reply(4009, bytes().le(0, 4).le(4, 4).raw("busy").le(0, 1).b));
  qelt_ops_opt_lib_stat_storage_comm(env.app(), &l);
  EXPECT_EQ(r->result, -3);
  EXPECT_EQ(oss.served(), 1u);
  // u16 target id, the 2031 reply: u32 status, total, free and two more u64.
  EXPECT_EQ(oss.requests[0], header(42, 0, 1, 2031, 901, uid) + bytes().le(901, 2).b);
  oss.add(reply(2032, bytes().le(0, 4).le(1000, 8).le(400, 8).le(0, 8).le(0, 8).b));
  r->state = 0;
  qelt_ops_opt_lib_stat_storage_comm(env.app(), &l);
  EXPECT_EQ(r->result, 0);
  EXPECT_EQ(r->done, 1000u);
  EXPECT_EQ(r->left, 400u);
  kfree(r);
}

}  // namespace
}  // namespace qelt_test

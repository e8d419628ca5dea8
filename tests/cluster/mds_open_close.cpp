// Open, close, file-version and etag requests from a started client object through the real
// exchange against devcluster: the descriptor an open fills, the close at the owner where the
// handle was opened and its following of owner redirects (with its limit), patterns that change
// at a reopen, replies whose texts do not fit their fields, and the version and etag requests.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kernel/slab.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/nodes/node.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/module/close_error_handler.h"
#include "source/net/fs/reqresp_open.h"
#include "tests/cluster/mds_client_fixture.h"
#include "tests/support/dc_test_client.h"

namespace {

using qelt_test::owned_ei;
using qelt_test::put_ei;
using qelt_test::put_le;
using qelt_test::put_str4;

// A pattern record: header, default target count, id list.
static void put_pattern(std::vector<char>& b, u32 type, u32 chunk, std::vector<u16> ids) {
  put_le(b, 14 + 4 + 8 + 2 * ids.size(), 4);
  put_le(b, type, 4);
  put_le(b, chunk, 4);
  put_le(b, 0, 2);
  put_le(b, ids.size(), 4);
  put_le(b, 8 + 2 * ids.size(), 4);
  put_le(b, ids.size(), 4);
  for (u16 id : ids) put_le(b, id, 2);
}

// An open reply: status 0, S3 record with key and tag, handle id, path_info, pattern, version.
static std::vector<char> open_frame(const std::string& etag, const std::string& path_text,
                                    const std::vector<char>& pattern) {
  std::vector<char> p;
  put_le(p, 0, 4);
  put_le(p, 5, 4);  // default bucket
  put_le(p, 6, 4);  // backup bucket
  put_le(p, 1, 1);
  put_le(p, 0, 1);
  put_le(p, 2, 4);  // seek mode
  put_le(p, 0, 4);  // link id
  put_le(p, 0, 4);  // strip size
  put_str4(p, "key");
  put_str4(p, etag);
  put_str4(p, "raw-fh");
  put_le(p, 3, 4);
  put_str4(p, path_text);
  p.insert(p.end(), pattern.begin(), pattern.end());
  put_le(p, 77, 8);  // file version
  return qelt_test::dc_frame(QELT_OP_OPEN_FILE_RESP, p, 0, 0);
}

struct MdsOpenClose : qelt_test::mds_client_test {
  struct path_info pinfo = {};
  u8 append_locked = 0;
  s64 max_written = REMOTE_IO_NO_WRITE_IDX;
  struct remote_io_info rio = {};
  owned_ei dir, file;

  void SetUp() override {
    mds_client_test::SetUp();
    ASSERT_EQ(mkdir(root, "d", &dir), 0u);
    ASSERT_EQ(mkfile(dir, "f", &file), 0u);
    file.ei.open_owner_id = file.ei.owner_id;
    file.ei.open_owner_is_group = file.ei.owner_is_group;
    rio.app = app();
    rio.path_info = &pinfo;
    rio.append_locked = &append_locked;
    rio.max_written_idx = &max_written;
  }
  void TearDown() override {
    forget();
    if (rio.pattern) pattern_stripe_virt_dstruct(rio.pattern);
    mds_client_test::TearDown();
  }
  void forget() {
    kfree((void*)rio.fh_id);
    rio.fh_id = nullptr;
    kfree((void*)rio.s3.s3_key);
    rio.s3.s3_key = nullptr;
  }
  int open(u32 access, u64* version = nullptr) {
    forget();
    rio.access_flags = access;
    return qelt_ops_reqresp_openfile(&file.ei, &rio, version, nullptr);
  }
};

TEST_F(MdsOpenClose, AnOpenFillsTheDescriptorAndItsCloseSendsEveryField) {
  tap(QELT_OP_OPEN_FILE);
  u64 version = ~0ull;
  ASSERT_EQ(open(QELT_OPEN_READ, &version), 0);
  ASSERT_NE(rio.fh_id, nullptr);
  EXPECT_NE(std::string(rio.fh_id).find(file.eid), std::string::npos);
  ASSERT_NE(rio.pattern, nullptr);
  EXPECT_EQ(rio.pattern->type, (u32)PATTERN_STRIPE_RAID0);
  EXPECT_STREQ(pinfo.str, file.eid.c_str());  // the inode's path_info took the reply's
  EXPECT_EQ(pinfo.num, 1u);
  EXPECT_EQ(version, 0u);
  auto opens = tapped_requests();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].hdr.feature_flags, 0xfc0);
  EXPECT_NE(opens[0].hdr.flagsB & MSG_FLAGSB_SEQ, 0);
  std::vector<char> want;
  put_le(want, app()->conn.local_node->num_id, 4);
  put_le(want, QELT_OPEN_READ, 4);
  put_ei(want, file.ei);
  EXPECT_EQ(opens[0].payload, want);

  taps.clear();
  tap(QELT_OP_CLOSE_FILE);
  append_locked = 1;
  max_written = 3;
  ASSERT_EQ(qelt_ops_reqresp_closefile(&file.ei, &rio, nullptr), 0);
  auto closes = tapped_requests();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].hdr.feature_flags, 0x1e0 | 0x2);
  want.clear();
  put_le(want, app()->conn.local_node->num_id, 4);
  put_le(want, 0, 4 + 4 + 1 + 1 + 4 + 4 + 4);  // the S3 record without its tag
  put_str4(want, "");
  put_str4(want, rio.fh_id);
  put_ei(want, file.ei);
  put_le(want, 3, 4);
  EXPECT_EQ(closes[0].payload, want);
  // A handle opened for reading wrote nothing, whatever stripe index its reads reached.
  u64 now = ~0ull;
  ASSERT_EQ(qelt_ops_reqresp_get_file_version(app(), &file.ei, &now), 0);
  EXPECT_EQ(now, 0u);
  // Written through a handle opened for writing: the server counts a new version.
  ASSERT_EQ(open(QELT_OPEN_WRITE), 0);
  ASSERT_EQ(qelt_ops_reqresp_closefile(&file.ei, &rio, nullptr), 0);
  ASSERT_EQ(qelt_ops_reqresp_get_file_version(app(), &file.ei, &now), 0);
  EXPECT_EQ(now, 1u);
}

TEST_F(MdsOpenClose, OpenStatusesComeBackWithNothingKept) {
  ASSERT_EQ(open(QELT_OPEN_READ | 0x100000), 0);  // unknown bits pass through
  ASSERT_EQ(qelt_ops_reqresp_closefile(&file.ei, &rio, nullptr), 0);
  status_fault(QELT_OP_OPEN_FILE, 24);
  EXPECT_EQ(open(QELT_OPEN_WRITE), 24);
  EXPECT_EQ(rio.fh_id, nullptr);
  ASSERT_EQ(unlink(dir, "f"), 0u);
  EXPECT_EQ(open(QELT_OPEN_READ), 8);
  EXPECT_EQ(klog_count("err ret: Path does not exist"), 1);
  generic_reply(QELT_OP_OPEN_FILE, 31);
  EXPECT_NE(open(QELT_OPEN_READ), 0);
  EXPECT_EQ(rio.fh_id, nullptr);
}

TEST_F(MdsOpenClose, UnusablePatternsAndOversizedTextsFailTheOpen) {
  std::atomic<int> closes{0};
  for (u32 id : {1u, 2u}) {
    auto own = cl.mds_srv(id).handler_of(QELT_OP_CLOSE_FILE);
    cl.mds_srv(id).on(QELT_OP_CLOSE_FILE, [own, &closes](const devcluster::request& r) {
      if (r.hdr.seq) ++closes;  // not the first send that learns the group's base
      return (*own)(r);
    });
  }
  std::vector<char> raid0, bad_type, other_chunk, other_ids, more_ids;
  put_pattern(raid0, 1, 65536, {101});
  put_pattern(bad_type, 9, 65536, {101});
  put_pattern(other_chunk, 1, 131072, {101});
  put_pattern(other_ids, 1, 65536, {202});
  put_pattern(more_ids, 1, 65536, {101, 202});
  struct {
    const char* what;
    std::vector<char> frame;
    int want;
    int closes;
  } cases[] = {
      {"a pattern type nobody knows", open_frame("t", "p", bad_type), 1, 1},
      {"a tag of 64 characters", open_frame(std::string(64, 't'), "p", raid0), 1, 0},
      {"a path_info of 32 characters", open_frame("t", std::string(32, 'p'), raid0), 1, 0},
      {"the first pattern is kept", open_frame(std::string(63, 't'), std::string(31, 'p'), raid0), 0, 0},
      {"new ids on the same layout", open_frame("t", "p", other_ids), 0, 0},
      {"another chunk size", open_frame("t", "p", other_chunk), QELT_STATUS_REMOTE_CHANGED, 1},
      {"another id count", open_frame("t", "p", more_ids), QELT_STATUS_REMOTE_CHANGED, 1},
  };
  for (auto& c : cases) {
    closes = 0;
    raw_reply(QELT_OP_OPEN_FILE, c.frame);
    u64 version = 0;
    EXPECT_EQ(open(QELT_OPEN_READ, &version), c.want) << c.what;
    EXPECT_EQ(closes.load(), c.closes) << c.what;
    if (c.want == 0) {
      EXPECT_STREQ(rio.fh_id, "raw-fh");
      EXPECT_STREQ(rio.s3.s3_key, "key");
      EXPECT_EQ(rio.s3.default_bid, 5u);
      EXPECT_EQ(version, 77u);
    } else {
      EXPECT_EQ(rio.fh_id, nullptr) << c.what;
      EXPECT_EQ(rio.s3.s3_key, nullptr) << c.what;
    }
    for (u32 id : {1u, 2u}) cl.mds_srv(id).clear_faults();
  }
  // The kept pattern took the new ids in place and nothing else.
  ASSERT_NE(rio.pattern, nullptr);
  EXPECT_EQ(rio.pattern->stripe_size, 65536u);
  EXPECT_EQ(rio.pattern->ops->get_stripe_osd(rio.pattern, 0), 202);
  EXPECT_STREQ(pinfo.str, "p");
  EXPECT_EQ(klog_count("unrecongized pattern from mds node"), 1);
}

TEST_F(MdsOpenClose, AnUndoneOpenWhoseCloseFailsIsLeftToTheCloseRetries) {
  std::vector<char> raid0, bad_type, other_chunk;
  put_pattern(raid0, 1, 65536, {101});
  put_pattern(bad_type, 9, 65536, {101});
  put_pattern(other_chunk, 1, 131072, {101});
  struct close_error_handler* eh = app()->close_error_handler;
  ASSERT_NE(eh, nullptr);
  // An unusable pattern, and another layout than the one kept: the handle the open made is
  // closed, and a close that fails for want of the server is queued for the retries.
  struct {
    const char* what;
    std::vector<char> frame;
    int want;
  } cases[] = {{"a pattern type nobody knows", open_frame("t", "p", bad_type), 1},
               {"another chunk size", open_frame("t", "p", other_chunk), QELT_STATUS_REMOTE_CHANGED}};
  ASSERT_EQ(open(QELT_OPEN_READ), 0);  // the layout that the second case finds kept
  ASSERT_EQ(qelt_ops_reqresp_closefile(&file.ei, &rio, nullptr), 0);
  u64 queued = 0;
  for (auto& c : cases) {
    raw_reply(QELT_OP_OPEN_FILE, c.frame);
    status_fault(QELT_OP_CLOSE_FILE, 3);
    EXPECT_EQ(open(QELT_OPEN_READ), c.want) << c.what;
    EXPECT_EQ(close_error_handler_get_close_error_length(eh), ++queued) << c.what;
    for (u32 id : {1u, 2u}) cl.mds_srv(id).clear_faults();
    cl.space(1).clear_faults();
  }
  EXPECT_EQ(klog_count("pending to close file"), 2);
}

// Close replies with a redirect to the owner id, under the handle id and names given.
struct redirecting {
  std::atomic<int> sent{0};
  int redirects = 0;  // replies with a redirect before a plain one; < 0: always
  std::vector<std::string> fhs, names;
  std::mutex mu;
  devcluster::reply answer(const devcluster::request& r) {
    struct chunk_close_msg m = {};
    msg_init(&m.base, QELT_OP_CLOSE_FILE, &chunk_close_msg_ops);
    m.base.feature_flags = r.hdr.feature_flags;
    m.base.msg_len = r.hdr.msg_len;
    if (!r.decode(&m.base)) return devcluster::reply::generic(5, "bad close");
    int n = sent++;
    {
      std::lock_guard<std::mutex> g(mu);
      fhs.emplace_back(m.fh_id.str, m.fh_id.len);
      names.emplace_back(m.entry.name);
    }
    struct chunk_close_resp_msg resp = {};
    msg_init(&resp.base, QELT_OP_CLOSE_FILE_RESP, &chunk_close_resp_msg_ops);
    static std::string fh[2] = {"moved-fh-0", "moved-fh-1"};
    if (redirects < 0 || n < redirects) {
      resp.base.feature_flags = CHUNK_CLOSE_RESP_FLAG_ROF;
      resp.rof.redirect = true;
      resp.rof.owner_id = 1;
      resp.rof.handle_id = fh[n % 2].c_str();
      resp.rof.name = n % 2 ? "g" : "h";
      resp.rof.peid = m.entry.peid;
    }
    return devcluster::reply::of(&resp.base);
  }
};

TEST_F(MdsOpenClose, ClosesFollowRedirectsUpToTheirLimit) {
  ASSERT_EQ(open(QELT_OPEN_WRITE), 0);
  redirecting red;
  red.redirects = 2;
  for (u32 id : {1u, 2u})
    cl.mds_srv(id).on(QELT_OP_CLOSE_FILE, [&red](const devcluster::request& r) { return red.answer(r); });
  ASSERT_EQ(qelt_ops_reqresp_closefile(&file.ei, &rio, nullptr), 0);
  EXPECT_EQ(red.sent.load(), 3);
  EXPECT_EQ(red.fhs, (std::vector<std::string>{rio.fh_id, "moved-fh-0", "moved-fh-1"}));
  EXPECT_EQ(red.names, (std::vector<std::string>{"f", "h", "g"}));
  EXPECT_EQ(klog_count("rof fh: moved-fh-1, update owner id: 1 -> 1"), 1);
  // A server that redirects for ever: the close gives up with 3 instead of hanging.
  red.sent = 0;
  red.redirects = -1;
  EXPECT_EQ(qelt_ops_reqresp_closefile_ex(&file.ei, &rio, false, nullptr), 3);
  EXPECT_EQ(red.sent.load(), QELT_CLOSE_MAX_REDIRECTS + 1);
  EXPECT_EQ(klog_count("owner redirects"), 1);
}

TEST_F(MdsOpenClose, AMovedFileIsClosedWhereItWasOpened) {
  ASSERT_EQ(open(QELT_OPEN_WRITE), 0);
  // A rename moved the entry to an owner the client does not know; the handle stays where it was
  // opened, so the close goes there.
  struct entry_info moved = file.ei;
  moved.owner_id = 77;
  ASSERT_EQ(qelt_ops_reqresp_closefile(&moved, &rio, nullptr), 0);
  // Reply statuses 2 and 3 end the close for the retry thread; the server's 3 is logged.
  status_fault(QELT_OP_CLOSE_FILE, 3);
  EXPECT_EQ(qelt_ops_reqresp_closefile(&file.ei, &rio, nullptr), 3);
  EXPECT_GE(klog_count("close file: "), 1);
  // Nobody answers: the library's 3 ends the close of the retry thread's kind at once.
  for (u32 id : {1u, 2u}) cl.mds_srv(id).fault_drop(QELT_OP_CLOSE_FILE);
  EXPECT_EQ(qelt_ops_reqresp_closefile_ex(&file.ei, &rio, false, nullptr), 3);
  for (u32 id : {1u, 2u}) cl.mds_srv(id).clear_faults();
  // With uid quota the open's header carries bit 0x1.
  tap(QELT_OP_OPEN_FILE);
  app()->conn.cfg->enable_uid_quota = true;
  ASSERT_EQ(open(QELT_OPEN_READ), 0);
  app()->conn.cfg->enable_uid_quota = false;
  auto opens = tapped_requests();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].hdr.feature_flags, 0xfc1);
}

TEST_F(MdsOpenClose, VersionsAndTheEtagRefresh) {
  tap(QELT_OP_BUMP_FILE_VER);
  u64 v = ~0ull;
  ASSERT_EQ(qelt_ops_reqresp_get_file_version(app(), &file.ei, &v), 0);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(qelt_ops_reqresp_bump_file_version(app(), &file.ei, true, nullptr), 0);
  ASSERT_EQ(qelt_ops_reqresp_bump_file_version(app(), &file.ei, false, nullptr), 0);
  auto bumps = tapped_requests();
  ASSERT_EQ(bumps.size(), 2u);
  EXPECT_EQ(bumps[0].hdr.feature_flags, 0x1);
  EXPECT_EQ(bumps[1].hdr.feature_flags, 0x0);
  ASSERT_EQ(qelt_ops_reqresp_get_file_version(app(), &file.ei, &v), 0);
  EXPECT_EQ(v, 2u);
  char etag[S3INFO_ETAG_LEN] = "old";
  u64 size = ~0ull;
  taps.clear();
  tap(QELT_OP_REFRESH_ETAG);
  ASSERT_EQ(qelt_ops_reqresp_refresh_etag(app(), &file.ei, nullptr, "old", etag, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(etag, "");
  auto refreshes = tapped_requests();
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].hdr.feature_flags, 0x1);
  std::vector<char> want;
  put_ei(want, file.ei);
  put_str4(want, "old");
  put_str4(want, "");  // no dentry: an empty path
  EXPECT_EQ(refreshes[0].payload, want);
  // A removed file: the server's status, and the version stored whatever it is.
  ASSERT_EQ(unlink(dir, "f"), 0u);
  v = 5;
  EXPECT_EQ(qelt_ops_reqresp_get_file_version(app(), &file.ei, &v), 8);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(qelt_ops_reqresp_bump_file_version(app(), &file.ei, true, nullptr), 8);
  strcpy(etag, "kept");
  EXPECT_EQ(qelt_ops_reqresp_refresh_etag(app(), &file.ei, nullptr, "old", etag, &size), 8);
  EXPECT_STREQ(etag, "kept");
}

}  // namespace

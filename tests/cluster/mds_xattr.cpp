// Extended-attribute requests from a started client object through the real exchange against
// devcluster: set, get, list and remove with size queries, exact and short buffers, the limits
// checked before sending, and replies whose length word names more than they carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/common/net/msg/op_code.h"
#include "source/net/fs/reqresp_xattr.h"
#include "tests/cluster/mds_client_fixture.h"
#include "tests/support/dc_test_client.h"

namespace {

using qelt_test::owned_ei;
using qelt_test::put_ei;
using qelt_test::put_le;
using qelt_test::put_str;

struct MdsXattr : qelt_test::mds_client_test {
  owned_ei file;
  void SetUp() override {
    mds_client_test::SetUp();
    ASSERT_EQ(mkfile(root, "f", &file), 0u);
  }
  int set(const std::string& name, const std::string& value, u32 flags = 0) {
    return qelt_ops_reqresp_set_xattr(app(), &file.ei, name.c_str(), value.data(), value.size(), flags, nullptr);
  }
};

TEST_F(MdsXattr, SetGetListAndRemoveWithSizeQueries) {
  ASSERT_EQ(set("user.a", "xyz"), 0);
  ASSERT_EQ(set("user.bb", ""), 0);
  EXPECT_EQ(set("user.a", "new", 1), 7);  // create only, and the name exists
  u64 len = 0;
  ASSERT_EQ(qelt_ops_reqresp_get_xattr(app(), &file.ei, "user.a", nullptr, 0, &len), 0);
  EXPECT_EQ(len, 3u);
  char buf[64] = {};
  len = 0;
  ASSERT_EQ(qelt_ops_reqresp_get_xattr(app(), &file.ei, "user.a", buf, 3, &len), 0);
  EXPECT_EQ(std::string(buf, len), "xyz");
  EXPECT_EQ(qelt_ops_reqresp_get_xattr(app(), &file.ei, "user.a", buf, 2, &len), 27);
  ASSERT_EQ(qelt_ops_reqresp_get_xattr(app(), &file.ei, "user.bb", buf, sizeof(buf), &len), 0);
  EXPECT_EQ(len, 0u);
  // The names with their NULs: exactly the buffer size succeeds, one byte less is 27.
  const std::string names("user.a\0user.bb\0", 15);
  ASSERT_EQ(qelt_ops_reqresp_list_xattr(app(), &file.ei, nullptr, 0, &len), 0);
  EXPECT_EQ(len, names.size());
  memset(buf, 0, sizeof(buf));
  ASSERT_EQ(qelt_ops_reqresp_list_xattr(app(), &file.ei, buf, names.size(), &len), 0);
  EXPECT_EQ(std::string(buf, len), names);
  EXPECT_EQ(qelt_ops_reqresp_list_xattr(app(), &file.ei, buf, names.size() - 1, &len), 27);
  ASSERT_EQ(qelt_ops_reqresp_rm_xattr(app(), &file.ei, "user.a", nullptr), 0);
  EXPECT_EQ(qelt_ops_reqresp_rm_xattr(app(), &file.ei, "user.a", nullptr), 28);
  EXPECT_EQ(qelt_ops_reqresp_get_xattr(app(), &file.ei, "user.a", buf, sizeof(buf), &len), 28);
}

TEST_F(MdsXattr, LimitsAreCheckedBeforeSendingAndAnEmptyValueIsSent) {
  tap(QELT_OP_SET_XATTR);
  EXPECT_EQ(set(std::string(246, 'n'), "v"), 27);
  EXPECT_EQ(set("user.v", std::string(60001, 'v')), 41);
  EXPECT_TRUE(tapped_requests().empty());
  ASSERT_EQ(set(std::string(245, 'n'), "v"), 0);
  ASSERT_EQ(set("user.e", ""), 0);
  auto reqs = tapped_requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<char> want;
  put_ei(want, file.ei);
  put_str(want, "user.e");
  put_le(want, 0, 4);  // the value: a byte array of length 0
  put_le(want, 0, 4);  // flags
  EXPECT_EQ(reqs[1].payload, want);
  EXPECT_EQ(reqs[1].hdr.feature_flags, 0);
}

// A get reply carrying `carried` value bytes and the length word `len`.
static std::vector<char> get_frame(const std::string& carried, u32 len) {
  std::vector<char> p;
  put_le(p, carried.size(), 4);
  p.insert(p.end(), carried.begin(), carried.end());
  put_le(p, len, 4);
  put_le(p, 0, 4);
  return qelt_test::dc_frame(QELT_OP_GET_XATTR_RESP, p, 0, 0);
}

TEST_F(MdsXattr, ALengthWordBeyondTheBytesAnswersASizeQueryOnly) {
  char buf[64];
  memset(buf, 'k', sizeof(buf));
  u64 len = 0;
  raw_reply(QELT_OP_GET_XATTR, get_frame("", 40));
  ASSERT_EQ(qelt_ops_reqresp_get_xattr(app(), &file.ei, "user.a", nullptr, 0, &len), 0);
  EXPECT_EQ(len, 40u);
  for (u32 id : {1u, 2u}) cl.mds_srv(id).clear_faults();
  raw_reply(QELT_OP_GET_XATTR, get_frame("abc", 40));
  len = 7;
  EXPECT_EQ(qelt_ops_reqresp_get_xattr(app(), &file.ei, "user.a", buf, sizeof(buf), &len), 1);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(buf[0], 'k');  // nothing copied
  // The same for a name list.
  for (u32 id : {1u, 2u}) cl.mds_srv(id).clear_faults();
  std::vector<char> p;
  put_le(p, 8 + 2, 4);
  put_le(p, 1, 4);
  p.push_back('a');
  p.push_back(0);
  put_le(p, 30, 4);
  put_le(p, 0, 4);
  raw_reply(QELT_OP_LIST_XATTR, qelt_test::dc_frame(QELT_OP_LIST_XATTR_RESP, p, 0, 0));
  EXPECT_EQ(qelt_ops_reqresp_list_xattr(app(), &file.ei, buf, sizeof(buf), &len), 1);
  EXPECT_EQ(buf[0], 'k');
  // A 4009 in place of the reply.
  for (u32 id : {1u, 2u}) cl.mds_srv(id).clear_faults();
  generic_reply(QELT_OP_LIST_XATTR, 31);
  EXPECT_NE(qelt_ops_reqresp_list_xattr(app(), &file.ei, buf, sizeof(buf), &len), 0);
}

}  // namespace

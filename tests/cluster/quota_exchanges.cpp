// Project-quota and QoS exchanges of the client against devcluster's management quota role:
// the list fetches (true on failure), set, remove and rename, a management server that is not
// the master, none known at all, and a server that cannot be reached.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/nodes/node.h"
#include "source/module/projquota_exchange.h"
#include "source/module/qos_exchange.h"
#include "tests/support/dc_test_client.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/quota_env.h"

using qelt_test::quota_env;

namespace {

// The fields are first, last and middle in that order, while the text form puts middle before
// last: 1, then 0003, then 00000002 in hex. Code that builds or reads such an id must not swap the
// two.
const struct entry_id_u32 kEid1 = {0x1, 0x2, 0x3};  // "10003" + "00000002"

// A failed ASSERT here returns from this helper only; the calling test still runs on, so its own
// size and count checks have to notice missing records.
void load_two_quotas(quota_env& q) {
  // After the id and path come inode limit, byte limit, inodes used, bytes used, project id and
  // parent project id. The second record leaves the last four out.
  ASSERT_TRUE(q.role.command("projquota 1000300000002 /a 100 4096 7 1024 11 5"));
  ASSERT_TRUE(q.role.command("projquota 5000600000004 /a//b 200 8192"));
}

}  // namespace

TEST(QuotaExchanges, FetchAllProjectQuotas) {
  quota_env q;
  load_two_quotas(q);
  // The odd starting value shows that the fetch itself wrote the count.
  u32 count = 99;
  struct projquota_data* datas = nullptr;
  bool inode_valid = false, space_valid = false;
  ASSERT_FALSE(projquota_msg_get_quota_datas(q.app(), q.mgr, &count, &datas, &inode_valid, &space_valid));
  ASSERT_EQ(count, 2u);
  ASSERT_NE(datas, nullptr);
  EXPECT_TRUE(inode_valid);
  EXPECT_TRUE(space_valid);
  EXPECT_EQ(datas[0].eid.first, 1u);
  EXPECT_EQ(datas[0].eid.last, 2u);
  EXPECT_EQ(datas[0].eid.middle, 3u);
  EXPECT_EQ(datas[0].inode_limit, 100u);
  EXPECT_EQ(datas[0].byte_limit, 4096u);
  EXPECT_EQ(datas[0].inodes_used, 7u);
  EXPECT_EQ(datas[0].bytes_used, 1024u);
  EXPECT_EQ(datas[0].project_id, 11u);
  EXPECT_EQ(datas[0].parent_project_id, 5u);
  // Paths come back normalised: a closing slash, runs of slashes collapsed.
  EXPECT_STREQ(datas[0].path, "/a/");
  EXPECT_STREQ(datas[1].path, "/a/b/");
  // The caller owns the array and frees it with the count the fetch returned.
  projquota_data_array_free(datas, count);

  // No record: success with count 0 and no array.
  quota_env empty;
  count = 99;
  // A junk pointer that is never dereferenced: the null check below passes only if the fetch
  // clears the output even with nothing to return.
  datas = reinterpret_cast<struct projquota_data*>(0x1);
  ASSERT_FALSE(projquota_msg_get_quota_datas(empty.app(), empty.mgr, &count, &datas, &inode_valid, &space_valid));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(datas, nullptr);
}

TEST(QuotaExchanges, SetRemoveAndRenameProjectQuota) {
  quota_env q;
  load_two_quotas(q);
  const struct entry_id_u32 fresh = {0xA, 0xB, 0xC};
  EXPECT_EQ(projquota_msg_set_projquota_info(q.app(), &fresh, "/new"), 0);
  ASSERT_EQ(q.role.quotas().size(), 3u);
  // The new record is appended, and the role keeps the path as it was sent; the closing slash
  // appears only in what a fetch returns.
  EXPECT_EQ(q.role.quotas()[2].path, "/new");

  // Removal names the entry id as the first two numbers packed, the first in the low half.
  EXPECT_EQ(projquota_msg_rm_projquota_info(q.app(), (u64)kEid1.last << 32 | kEid1.first, kEid1.middle), 0);
  ASSERT_EQ(q.role.quotas().size(), 2u);
  {
    qelt_test::klog_capture_scope cap;
    // The record went with the first removal, so the same call now returns the server's status 8,
    // whose text is the "Path does not exist" logged below.
    EXPECT_EQ(projquota_msg_rm_projquota_info(q.app(), (u64)kEid1.last << 32 | kEid1.first, kEid1.middle), 8);
    EXPECT_EQ(klog_count("eid: 1000300000002 failed to rm projquota from node node1, errmsg:Path does not exist"), 1);
  }

  // Only the former second record, loaded as /a//b, is left, now at index 0. Renaming /a therefore
  // has to act on paths beneath it, giving /z/b, and no record for /a itself is needed.
  EXPECT_EQ(rename_projquota_path(q.app(), 0, "/a", "/z"), 0);
  EXPECT_EQ(q.role.quotas()[0].path, "/z/b");
  EXPECT_EQ(rename_projquota_path(q.app(), 0, "/nothing", "/z"), 8);
}

TEST(QuotaExchanges, QosFetchAndUsageExchange) {
  quota_env q;
  // The seven limits are read, write and total bytes, then read, write and total iops, then qps.
  // Each value is different so that swapped fields would show.
  ASSERT_TRUE(q.role.command("qos 1000300000002 /q 10 20 30 40 50 60 70"));
  // Node 42 gets 50 percent, so the exchange below returns 5 for the read limit of 10 and 35 for
  // the qps limit of 70.
  ASSERT_TRUE(q.role.command("qos_share 42 50"));
  u32 count = 0;
  struct qos_data* datas = nullptr;
  ASSERT_FALSE(qos_msg_get_qos_datas(q.app(), q.mgr, &count, &datas));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(datas[0].read_bps, 10);
  EXPECT_EQ(datas[0].write_bps, 20);
  EXPECT_EQ(datas[0].total_bps, 30);
  EXPECT_EQ(datas[0].read_iops, 40);
  EXPECT_EQ(datas[0].write_iops, 50);
  EXPECT_EQ(datas[0].total_iops, 60);
  EXPECT_EQ(datas[0].qps, 70);
  EXPECT_STREQ(datas[0].path, "/q/");
  // Each successful call overwrites the pointer with a new array, so the old one is freed before
  // the next exchange.
  qos_data_array_free(datas, count);

  // Usage goes out in wire order; the local node is 42, granted half of every limit.
  struct qos_usage_record usage[2] = {};
  usage[0].eid = kEid1;
  usage[0].read_bps = 1;
  usage[0].write_bps = 2;
  usage[0].read_iops = 3;
  usage[0].write_iops = 4;
  usage[0].total_bps = 5;
  usage[0].total_iops = 6;
  usage[0].qps = 7;
  // No limit exists for this entry. Its usage still reaches the server, which sees two records,
  // but the reply grants only the one configured directory.
  usage[1].eid = {9, 9, 9};
  ASSERT_FALSE(qos_msg_exchange_and_get_client_cfg(q.app(), q.mgr, 2, usage, &count, &datas));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(datas[0].read_bps, 5);
  EXPECT_EQ(datas[0].qps, 35);
  // Grants carry no path, unlike the list fetch, so code using this array must identify the
  // directory by entry id.
  EXPECT_EQ(datas[0].path, nullptr);
  qos_data_array_free(datas, count);
  auto seen = q.role.usage_of(42);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].read_bps, 1);
  EXPECT_EQ(seen[0].write_bps, 2);
  EXPECT_EQ(seen[0].total_bps, 5);
  EXPECT_EQ(seen[0].read_iops, 3);
  EXPECT_EQ(seen[0].write_iops, 4);
  EXPECT_EQ(seen[0].total_iops, 6);
  EXPECT_EQ(seen[0].qps, 7);

  // No usage at all still gets the granted limits.
  ASSERT_FALSE(qos_msg_exchange_and_get_client_cfg(q.app(), q.mgr, 0, nullptr, &count, &datas));
  EXPECT_EQ(count, 1u);
  qos_data_array_free(datas, count);
}

TEST(QuotaExchanges, SetRemoveAndRenameQos) {
  quota_env q;
  ASSERT_TRUE(q.role.command("qos 1000300000002 /q 10 20 30 40 50 60 70"));
  const struct entry_id_u32 fresh = {0xA, 0xB, 0xC};
  EXPECT_EQ(qos_msg_set_qos_update_path(q.app(), &fresh, "/w"), 0);
  ASSERT_EQ(q.role.qos().size(), 2u);
  EXPECT_EQ(rename_qos_path(q.app(), 0, "/q", "/r"), 0);
  EXPECT_EQ(q.role.qos()[0].path, "/r");
  EXPECT_EQ(qos_msg_rm_qos_info(q.app(), &kEid1, "/r"), 0);
  EXPECT_EQ(q.role.qos().size(), 1u);
  // The capture starts after the successful removal, so the count below covers the repeated one
  // alone.
  qelt_test::klog_capture_scope cap;
  EXPECT_EQ(qos_msg_rm_qos_info(q.app(), &kEid1, "/r"), 8);
  EXPECT_EQ(klog_count("eid: 1000300000002 failed to rm qos, err: Path does not exist"), 1);
}

TEST(QuotaExchanges, ManagementServerNotMaster) {
  quota_env q;
  load_two_quotas(q);
  ASSERT_TRUE(q.role.command("master off"));
  qelt_test::klog_capture_scope cap;

  // The list fetches report failure as true and leave the outputs alone.
  u32 count = 77;
  struct projquota_data* pdatas = nullptr;
  bool iv = false, sv = false;
  EXPECT_TRUE(projquota_msg_get_quota_datas(q.app(), q.mgr, &count, &pdatas, &iv, &sv));
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(pdatas, nullptr);
  // The exchange reads the generic "not master" reply and gives up on a management node.
  EXPECT_EQ(klog_count("req mgr is not master"), 1);
  // The project-quota text has no colon after "node" and the QoS text further down has one, so
  // each count matches its own fetch only.
  EXPECT_EQ(klog_count("failed to comm Communication error from node node1"), 1);
  struct qos_data* qdatas = nullptr;
  EXPECT_TRUE(qos_msg_get_qos_datas(q.app(), q.mgr, &count, &qdatas));
  EXPECT_EQ(klog_count("failed to comm Communication error from node: node1"), 1);
  EXPECT_TRUE(qos_msg_exchange_and_get_client_cfg(q.app(), q.mgr, 0, nullptr, &count, &qdatas));
  // The same variable went through all three failed calls, so this covers the QoS fetch and the
  // exchange too.
  EXPECT_EQ(count, 77u);

  // The single requests return the reply's status.
  const struct entry_id_u32 fresh = {0xA, 0xB, 0xC};
  // Status 35 is the server's "Mgr not master". The list fetches above turn the same refusal into
  // a communication error instead.
  EXPECT_EQ(projquota_msg_rm_projquota_info(q.app(), 2ull << 32 | 1, 3), 35);
  EXPECT_EQ(klog_count("eid: 1000300000002 failed to rm projquota from node node1, errmsg:Mgr not master"), 1);
  EXPECT_EQ(projquota_msg_set_projquota_info(q.app(), &fresh, "/x"), 35);
  EXPECT_EQ(klog_count("failed to set projquota from node node1, errmsg:Mgr not master"), 1);
  EXPECT_EQ(qos_msg_rm_qos_info(q.app(), &fresh, "/x"), 35);
  EXPECT_EQ(qos_msg_set_qos_update_path(q.app(), &fresh, "/x"), 35);
  EXPECT_EQ(rename_qos_path(q.app(), 0, "/a", "/b"), 35);
  EXPECT_EQ(rename_projquota_path(q.app(), 0, "/a", "/b"), 35);
  // The refused set did not add a third record, and the refused removal did not take one away.
  EXPECT_EQ(q.role.quotas().size(), 2u);
}

// The client returns 35 by itself here, the same status a server that is not master replies with;
// the request count of zero tells the two cases apart.
TEST(QuotaExchanges, NoMasterKnownSendsNothing) {
  quota_env q(false);
  qelt_test::klog_capture_scope cap;
  const struct entry_id_u32 eid = {1, 2, 3};
  EXPECT_EQ(projquota_msg_rm_projquota_info(q.app(), 2ull << 32 | 1, 3), 35);
  EXPECT_EQ(projquota_msg_set_projquota_info(q.app(), &eid, "/x"), 35);
  EXPECT_EQ(qos_msg_rm_qos_info(q.app(), &eid, "/x"), 35);
  EXPECT_EQ(qos_msg_set_qos_update_path(q.app(), &eid, "/x"), 35);
  EXPECT_EQ(rename_projquota_path(q.app(), 0, "/a", "/b"), 35);
  EXPECT_EQ(rename_qos_path(q.app(), 0, "/a", "/b"), 35);
  EXPECT_GE(klog_count("failed to ref master mgr node"), 1);
  EXPECT_EQ(q.srv.requests(), 0u);
}

TEST(QuotaExchanges, CommunicationFailure) {
  quota_env q;
  load_two_quotas(q);
  // Set after the records are loaded; the one setting makes all four calls below fail, though they
  // are different operations.
  q.srv.fault_drop(0);
  qelt_test::klog_capture_scope cap;
  u32 count = 5;
  struct projquota_data* pdatas = nullptr;
  bool iv = false, sv = false;
  EXPECT_TRUE(projquota_msg_get_quota_datas(q.app(), q.mgr, &count, &pdatas, &iv, &sv));
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(pdatas, nullptr);
  EXPECT_EQ(klog_count("failed to comm Communication error from node node1"), 1);
  struct qos_data* qdatas = nullptr;
  EXPECT_TRUE(qos_msg_get_qos_datas(q.app(), q.mgr, &count, &qdatas));
  // A request that gets no answer returns 3, distinct from the 35 of a server that answers but is
  // not master.
  EXPECT_EQ(qos_msg_rm_qos_info(q.app(), &kEid1, "/a"), 3);
  EXPECT_EQ(klog_count("failed to comm with mgr, err: Communication error"), 1);
  EXPECT_EQ(rename_qos_path(q.app(), 0, "/a", "/b"), 3);
  // The capture spans the whole test, so the count is cumulative: one from the removal, one from
  // the rename.
  EXPECT_EQ(klog_count("failed to comm with mgr, err: Communication error"), 2);
  EXPECT_EQ(q.role.quotas().size(), 2u);
}

namespace {

// Appends the low n bytes of v, lowest first: put_le(b, 2, 4) adds 02 00 00 00.
void put_le(std::vector<char>& b, u64 v, int n) {
  for (int i = 0; i < n; i++) b.push_back((char)(v >> (8 * i)));
}

// A quota record as the table lays it out; without_parent stops it after the entry id.
void put_quota_record(std::vector<char>& b, u64 first_value, u32 eid_first, const char* path, bool without_parent) {
  // Consecutive values make each position recognisable: from 10, the project id is 10, inodes used
  // 11, byte limit 14 and the two carried values 15 and 16.
  for (int i = 0; i < 7; i++) put_le(b, first_value + i, 8);  // project id .. the two carried values
  put_le(b, eid_first, 4);
  put_le(b, 2, 4);
  put_le(b, 3, 4);
  if (without_parent) return;
  put_le(b, 99, 8);
  u32 len = (u32)strlen(path);
  // The length leaves out the terminating zero, though that byte is sent, and it must be written
  // before the padding loop changes len. "/good" gives length 5, six bytes with the zero, then two
  // of padding to reach a multiple of four.
  put_le(b, len, 4);
  b.insert(b.end(), path, path + len + 1);
  while ((len + 1) % 4) b.push_back(0), len++;
}

}  // namespace

// The reply announces two records but the second breaks off. The fetch still succeeds, returns the
// first and lowers the count to one.
TEST(QuotaExchanges, RecordsBeforeABadOneAreKept) {
  quota_env q;
  std::vector<char> body;
  put_le(body, 2, 4);  // count
  put_quota_record(body, 10, 0x1, "/good", false);
  // The short record has to come last, so that decoding runs out of data instead of taking
  // following bytes for the parent id and path.
  put_quota_record(body, 20, 0x5, "", true);
  std::vector<char> payload;
  put_le(payload, 0, 4);
  payload.push_back(1);  // inode data valid
  payload.push_back(0);  // space data not valid
  // The length is four more than the body, the size of the field itself. Here the body is 4 + 88 +
  // 68 = 160 bytes, so 164 is written.
  put_le(payload, body.size() + 4, 4);
  payload.insert(payload.end(), body.begin(), body.end());
  // The prepared frame answers this operation in place of the role, which has no records loaded in
  // this test.
  q.srv.fault_raw(QELT_OP_GET_PROJQUOTA, qelt_test::dc_frame(QELT_OP_GET_PROJQUOTA_RESP, payload, 0, 0));

  qelt_test::klog_capture_scope cap;
  u32 count = 0;
  struct projquota_data* datas = nullptr;
  // Both flags start opposite to the reply, so each has to be written to pass.
  bool iv = false, sv = true;
  ASSERT_FALSE(projquota_msg_get_quota_datas(q.app(), q.mgr, &count, &datas, &iv, &sv));
  EXPECT_TRUE(iv);
  EXPECT_FALSE(sv);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(datas[0].project_id, 10u);
  EXPECT_EQ(datas[0].inodes_used, 11u);
  EXPECT_EQ(datas[0].byte_limit, 14u);
  EXPECT_EQ(datas[0].value40, 15u);
  EXPECT_EQ(datas[0].value48, 16u);
  EXPECT_EQ(datas[0].parent_project_id, 99u);
  EXPECT_STREQ(datas[0].path, "/good/");
  EXPECT_EQ(klog_count("failed to decode quota data"), 1);
  // The count is the number of records kept, not the two announced.
  projquota_data_array_free(datas, count);
}

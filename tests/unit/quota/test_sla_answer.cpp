// The client's answer to an SLA query: which SLA nodes it reports, in how many replies of at
// most 64 records, with which path, and what happens to a reply too large for a datagram. The
// answers go out on a loopback UDP socket and are read back as raw datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/host/kfault.h"
#include "kernel/host/klog.h"
#include "kernel/net.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/uio.h"
#include "source/app/app.h"
#include "source/common/lib/codec.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/sock/sock.h"
#include "source/module/eid_path_map.h"
#include "source/module/projquota_mgr.h"
#include "source/module/sla_mgr.h"
#include "source/module/sla_query.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/svc_test_nodes.h"

namespace {

u32 le32_at(const std::vector<char>& d, size_t off) {
  u32 v = 0;
  memcpy(&v, d.data() + off, 4);
  return v;
}

// A client whose SLA answers go from one loopback socket to another that the test reads.
struct sla_fixture {
  struct app obj {};
  struct qelt_sock client, mgr;
  struct endpoint_addr mgr_ep = {};
  std::vector<char> reply_buf = std::vector<char>(65536);

  sla_fixture() {
    obj.sla_mgr = sla_mgr_construct(&obj);
    obj.projquota_mgr = projquota_mgr_construct(&obj);
    EXPECT_EQ(sock_standard_construct_udp(&client), 0);
    EXPECT_EQ(sock_standard_construct_udp(&mgr), 0);
    struct nic_addr lo;
    memset(&lo, 0, sizeof(lo));
    lo.addr[0] = 127;
    lo.addr[3] = 1;
    EXPECT_TRUE(client.ops->bind_to_addr(&client, &lo, 0));
    EXPECT_TRUE(mgr.ops->bind_to_addr(&mgr, &lo, 0));
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    kernel_getsockname(mgr.kernel_sock, reinterpret_cast<struct sockaddr*>(&a));
    mgr_ep.addr[0] = 127;
    mgr_ep.addr[3] = 1;
    mgr_ep.family = 2;
    mgr_ep.port = a.sin6_port;
  }
  ~sla_fixture() {
    client.ops->uninit(&client);
    mgr.ops->uninit(&mgr);
    sla_mgr_destruct(obj.sla_mgr);
    projquota_mgr_destruct(obj.projquota_mgr);
  }

  void add_nodes(u32 n, bool report = true, const std::string& path = "/d") {
    for (u32 i = 0; i < n; i++) {
      struct entry_id_u32 eid = {0x100 + i, 0x2, 0x3};
      struct sla_node* node = qelt_test::sla_test_node(obj.sla_mgr, eid, i + 1, path.c_str(), report);
      node->bytes[0] = i;
      node->rate_ops[1] = 1000 + i;
      node->latency[9] = {7, 8};
      node->rate_size[8] = {5, 6};
    }
  }

  // Runs the query's handler as the UDP server would; the query comes from raw bytes.
  // fail_allocs: that many allocations of the handler fail.
  void query(const std::vector<u32>& payload, int fail_allocs = 0) {
    std::vector<char> frame(MSG_HEADER_LEN + payload.size() * 4);
    struct msg q;
    msg_init(&q, QELT_OP_GET_SLA, nullptr);
    q.msg_len = (u32)frame.size();
    struct encode_ctx hdr = {frame.data(), 0};
    __msg_encode_header(&q, &hdr, false);
    memcpy(frame.data() + MSG_HEADER_LEN, payload.data(), payload.size() * 4);
    struct msg* m = msg_factory_create_from_buf(nullptr, frame.data(), frame.size());
    ASSERT_EQ(m->op_code, QELT_OP_GET_SLA);
    if (fail_allocs) kfault_fail_kmalloc(fail_allocs);
    get_sla_info_msg_process(m, &obj, &mgr_ep, &client, reply_buf.data(), reply_buf.size());
    kfault_clear_all();
    msg_factory_free(m);
  }

  // Every datagram queued so far: the handler has sent them all before it returns.
  std::vector<std::vector<char>> answers() {
    std::vector<std::vector<char>> out;
    for (;;) {
      std::vector<char> buf(70000);
      struct kvec v = {buf.data(), buf.size()};
      struct iov_iter it;
      iov_iter_kvec(&it, ITER_DEST, &v, 1, buf.size());
      struct endpoint_addr from;
      ssize_t n = sock_standard_recv_from(&mgr, &it, MSG_DONTWAIT, &from);
      if (n <= 0) break;
      buf.resize((size_t)n);
      out.push_back(buf);
    }
    return out;
  }

  // The record count of each answer: op 2134, then scope, the list's total and its count.
  std::vector<u32> batch_counts(const std::vector<std::vector<char>>& got) {
    std::vector<u32> counts;
    for (const auto& d : got) {
      EXPECT_EQ((u16)((u8)d[16] | (u8)d[17] << 8), QELT_OP_GET_SLA_RESP);  // the op code after length, flags and magic
      counts.push_back(le32_at(d, MSG_HEADER_LEN + 8));
    }
    return counts;
  }
};

std::vector<sla_reply_record*> records_of(const std::vector<char>& d) {
  struct get_sla_info_resp resp;
  get_sla_info_resp_msg_init(&resp, 0);
  struct decode_ctx ctx = decode_ctx_of(d.data() + MSG_HEADER_LEN, d.size() - MSG_HEADER_LEN);
  EXPECT_TRUE(GetSlaInfoResp_decode_payload(&resp.base, &ctx));
  struct plist recs;
  plist_init(&recs);
  EXPECT_TRUE(decode_sla_data_list(&resp.view, &recs));
  std::vector<sla_reply_record*> out;
  plist_for_each(n, &recs) out.push_back(static_cast<sla_reply_record*>(n->data));
  plist_uninit(&recs);
  return out;
}

}  // namespace

TEST(SlaAnswer, RepliesOfAtMost64Records) {
  struct row {
    u32 nodes;
    std::vector<u32> batches;
  };
  const row rows[] = {{0, {0}}, {1, {1}}, {63, {63}}, {64, {64, 0}}, {128, {64, 64, 0}}, {130, {64, 64, 2}}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.nodes);
    sla_fixture f;
    f.add_nodes(r.nodes);
    f.query({1});
    auto got = f.answers();
    EXPECT_EQ(f.batch_counts(got), r.batches);
    // Every record once, in tree order, with the query's scope.
    u32 next = 0x100;
    for (const auto& d : got) {
      EXPECT_EQ(le32_at(d, MSG_HEADER_LEN), 1u);
      for (sla_reply_record* rec : records_of(d)) {
        EXPECT_EQ(rec->eid[0], next++);
        sla_reply_record_free(rec);
      }
    }
    EXPECT_EQ(next, 0x100 + r.nodes);
  }
}

TEST(SlaAnswer, RecordCarriesTheNodesCountersBucketsAndMappedPath) {
  sla_fixture f;
  f.add_nodes(2, true, "/own");
  const struct entry_id_u32 mapped = {0x101, 0x2, 0x3};
  qelt_test::path_tree_take(&f.obj.projquota_mgr->paths, {{mapped, "/from/map", 2}});
  f.query({1});
  auto got = f.answers();
  ASSERT_EQ(got.size(), 1u);
  auto recs = records_of(got[0]);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]->eid[1], 2u);  // the eight-digit number second
  EXPECT_EQ(recs[0]->eid[2], 3u);
  EXPECT_EQ(recs[1]->counters[0], 1u);
  EXPECT_EQ(recs[1]->counters[7], 1001u);  // the second group follows the first
  EXPECT_EQ(recs[1]->sla_bucket_1[9].val1, 7u);
  EXPECT_EQ(recs[1]->sla_bucket_1[9].val2, 8u);
  EXPECT_EQ(recs[1]->io_pattern_bucket_2[8].val1, 5u);
  EXPECT_STREQ(recs[0]->path, "/own");
  EXPECT_STREQ(recs[1]->path, "/from/map/");
  for (auto* r : recs) sla_reply_record_free(r);
}

TEST(SlaAnswer, ScopeOneEntryAndTheReportFlag) {
  sla_fixture f;
  f.add_nodes(3, false);
  // One entry id: found, or an empty reply; the report flag is not looked at.
  f.obj.local_sla = true;
  f.query({0, 0x101, 0x2, 0x3});
  EXPECT_EQ(f.batch_counts(f.answers()), std::vector<u32>{1});
  f.query({0, 0x999, 0x2, 0x3});
  EXPECT_EQ(f.batch_counts(f.answers()), std::vector<u32>{0});
  // All directories with local SLA on: nodes from the configuration (flag clear) are left out.
  f.query({1});
  EXPECT_EQ(f.batch_counts(f.answers()), std::vector<u32>{0});
  f.obj.local_sla = false;
  f.query({1});
  EXPECT_EQ(f.batch_counts(f.answers()), std::vector<u32>{3});
}

TEST(SlaAnswer, QueryTooShortIsNotAnswered) {
  // Scope 0 without its entry id does not decode.
  std::vector<char> frame(MSG_HEADER_LEN + 4, 0);
  struct msg q;
  msg_init(&q, QELT_OP_GET_SLA, nullptr);
  q.msg_len = (u32)frame.size();
  struct encode_ctx hdr = {frame.data(), 0};
  __msg_encode_header(&q, &hdr, false);
  struct msg* m = msg_factory_create_from_buf(nullptr, frame.data(), frame.size());
  EXPECT_EQ(m->op_code, 0);
  msg_factory_free(m);
}

TEST(SlaAnswer, ReplyTooLargeForADatagramIsNotSent) {
  sla_fixture f;
  // 65 records with long paths: the first 64 make more than a datagram holds.
  f.add_nodes(65, true, "/" + std::string(400, 'p'));
  qelt_test::klog_capture_scope cap;
  f.query({1});
  auto got = f.answers();
  EXPECT_EQ(f.batch_counts(got), std::vector<u32>{1});
  EXPECT_EQ(klog_count("buff size: "), 1);
  EXPECT_EQ(klog_count("unable to xlate forward response"), 1);
}

TEST(SlaAnswer, NodeWhoseRecordCannotBeAllocatedIsSkipped) {
  sla_fixture f;
  f.add_nodes(3);
  qelt_test::klog_capture_scope cap;
  // The first allocation of the answer is the first node's record, made without sleeping.
  f.query({1}, 1);
  auto got = f.answers();
  ASSERT_EQ(f.batch_counts(got), std::vector<u32>{2});
  auto recs = records_of(got[0]);
  EXPECT_EQ(recs[0]->eid[0], 0x101u);
  for (auto* r : recs) sla_reply_record_free(r);
  EXPECT_EQ(klog_count("failed to alloc memory"), 1);
}

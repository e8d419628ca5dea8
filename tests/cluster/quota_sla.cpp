// SLA queries from devcluster's management role to a client over UDP: the client's answers
// arrive as replies of 64 records until a shorter one, and a reply too large for a datagram is
// left out. The test thread plays the client's UDP server: it takes the query off a loopback
// socket and runs the query's handler on it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/mgr_role.h"
#include "devcluster/quota_role.h"
#include "kernel/host/klog.h"
#include "kernel/net.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/uio.h"
#include "source/app/app.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/sock/sock.h"
#include "source/module/sla_mgr.h"
#include "source/module/sla_query.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/svc_test_nodes.h"

namespace {

struct sla_client {
  struct app obj {};
  struct qelt_sock sock;
  u16 port = 0;
  std::vector<char> reply_buf = std::vector<char>(65536);

  sla_client() {
    obj.sla_mgr = sla_mgr_construct(&obj);
    EXPECT_EQ(sock_standard_construct_udp(&sock), 0);
    struct nic_addr lo;
    memset(&lo, 0, sizeof(lo));
    lo.addr[0] = 127;
    lo.addr[3] = 1;
    EXPECT_TRUE(sock.ops->bind_to_addr(&sock, &lo, 0));
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    kernel_getsockname(sock.kernel_sock, reinterpret_cast<struct sockaddr*>(&a));
    port = (u16)__builtin_bswap16(a.sin6_port);
  }
  ~sla_client() {
    sock.ops->uninit(&sock);
    sla_mgr_destruct(obj.sla_mgr);
  }

  void add_nodes(u32 n, const std::string& path) {
    for (u32 i = 0; i < n; i++) {
      struct entry_id_u32 eid = {i + 1, 0x2, 0x3};
      qelt_test::sla_test_node(obj.sla_mgr, eid, i + 1, path.c_str())->bytes[1] = 500 + i;
    }
  }

  // Serves one datagram as the UDP server does; false when none came.
  bool serve_one() {
    std::vector<char> buf(65536);
    struct kvec v = {buf.data(), buf.size()};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, buf.size());
    struct endpoint_addr from;
    ssize_t n = sock_standard_recv_from_timeout(&sock, &it, 0, &from, 5000);
    if (n <= 0) return false;
    struct msg* m = msg_factory_create_from_buf(nullptr, buf.data(), (size_t)n);
    bool ok = m->op_code == QELT_OP_GET_SLA;
    if (ok) get_sla_info_msg_process(m, &obj, &from, &sock, reply_buf.data(), reply_buf.size());
    msg_factory_free(m);
    return ok;
  }

  devcluster::sla_answer query(u32 scope, const entry_id_u32* eid = nullptr, int timeout_ms = 5000) {
    devcluster::sla_answer ans;
    std::thread mgr([&] { ans = devcluster::quota_role::sla_query("127.0.0.1", port, scope, eid, timeout_ms); });
    EXPECT_TRUE(serve_one());
    mgr.join();
    return ans;
  }
};

}  // namespace

TEST(QuotaSla, AnswersArriveInBatchesOf64) {
  struct row {
    u32 nodes;
    std::vector<u32> batches;
  };
  const row rows[] = {{130, {64, 64, 2}}, {128, {64, 64, 0}}, {0, {0}}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.nodes);
    sla_client c;
    c.add_nodes(r.nodes, "/sla/dir");
    devcluster::sla_answer ans = c.query(1);
    EXPECT_TRUE(ans.complete);
    EXPECT_EQ(ans.batches, r.batches);
    ASSERT_EQ(ans.records.size(), r.nodes);
    for (u32 i = 0; i < r.nodes; i++) {
      EXPECT_EQ(ans.records[i].eid.first, i + 1);
      EXPECT_EQ(ans.records[i].counters[1], 500 + i);
      EXPECT_EQ(ans.records[i].path, "/sla/dir");
    }
  }
}

TEST(QuotaSla, OneEntryId) {
  sla_client c;
  c.add_nodes(5, "/d");
  const struct entry_id_u32 eid = {3, 0x2, 0x3};
  devcluster::sla_answer ans = c.query(0, &eid);
  EXPECT_EQ(ans.batches, std::vector<u32>{1});
  ASSERT_EQ(ans.records.size(), 1u);
  EXPECT_EQ(ans.records[0].eid.first, 3u);
}

TEST(QuotaSla, ReplyTooLargeForADatagramIsNotSent) {
  sla_client c;
  // 64 records with paths of 400 bytes need more than one datagram holds; the 65th goes alone.
  c.add_nodes(65, "/" + std::string(400, 'x'));
  qelt_test::klog_capture_scope cap;
  devcluster::sla_answer ans = c.query(1);
  EXPECT_EQ(ans.batches, std::vector<u32>{1});
  EXPECT_EQ(klog_count("buff size: "), 1);
  EXPECT_EQ(klog_count("unable to xlate forward response"), 1);
}

TEST(QuotaSla, RegisteredClientsAreQueriedAtTheirFirstIPv4Interface) {
  sla_client c;
  c.add_nodes(70, "/r");
  // The management role's registry, as registration fills it.
  devcluster::mgr_clients reg;
  struct nic_addr v6 = {}, v4 = {};
  v6.is_ipv6 = 1;  // skipped
  v4.addr[0] = 127;
  v4.addr[3] = 1;
  reg.by_id[1001] = {1001, "client-1001", {v6, v4}, c.port};
  std::map<u32, devcluster::sla_answer> got;
  std::thread mgr([&] { got = devcluster::quota_role::sla_query_registered(reg, 1); });
  EXPECT_TRUE(c.serve_one());
  mgr.join();
  ASSERT_EQ(got.count(1001), 1u);
  EXPECT_EQ(got[1001].batches, (std::vector<u32>{64, 6}));
}

TEST(QuotaSla, PollGathersAKnownWorkloadPerProject) {
  sla_client c;
  c.obj.local_sla = true;
  c.obj.projquota_enabled = true;
  c.obj.projquota_sync_sec = 3;
  struct sla_mgr* mgr = c.obj.sla_mgr;
  // The root node comes with the first round; project 7 as a quota directory brings it.
  // The interval on the virtual clock; the answer (which paces its sends) on the real one.
  auto clock = std::make_unique<qelt_test::virtual_clock>();
  sla_mgr_cycle(mgr);
  const struct entry_id_u32 dir = {7, 0x70, 0x7};
  qelt_test::sla_test_node(mgr, dir, 7, "/p/", false);
  sla_mgr_cycle(mgr);  // the interval starts
  // 30 reads of 1 MiB taking 150 us, 6 writes of 1 MiB + 1 taking 45 s, 4 writes of 100 bytes
  // without a file (the root node).
  for (int i = 0; i < 30; i++) sla_upd_entry_item(&c.obj, 7, 1048576, SLA_KIND_READ, 150);
  for (int i = 0; i < 6; i++) sla_upd_entry_item(&c.obj, 7, 1048577, SLA_KIND_WRITE, 45000000);
  for (int i = 0; i < 4; i++) sla_mgr_account_write(&c.obj, nullptr, 100, 0);
  clock->advance_ms(3000);
  EXPECT_EQ(sla_mgr_cycle(mgr), 3000u);  // the rates of those 3 s
  clock.reset();

  devcluster::sla_answer ans = c.query(1);
  ASSERT_EQ(ans.records.size(), 2u);  // project order: the root node first
  const devcluster::sla_record& root = ans.records[0];
  EXPECT_EQ(root.path, "/");
  EXPECT_EQ(root.counters[1], 400u);
  EXPECT_EQ(root.latency[0][1], 4u);  // 0 us counts as 1
  EXPECT_EQ(root.sizes[0][1], 4u);
  const devcluster::sla_record& p = ans.records[1];
  EXPECT_EQ(p.path, "/p/");
  EXPECT_EQ(p.counters[0], 30u * 1048576);
  EXPECT_EQ(p.counters[2], 30u);
  EXPECT_EQ(p.counters[3], 6u);
  EXPECT_EQ(p.counters[4], 10u * 1048576);  // read bytes per second
  EXPECT_EQ(p.counters[6], 10u);            // reads per second
  EXPECT_EQ(p.counters[7], 2u);
  EXPECT_EQ(p.latency[1][0], 30u);  // (100us,300us]
  EXPECT_EQ(p.latency[9][1], 6u);   // 30s+
  EXPECT_EQ(p.sizes[6][0], 30u);    // (512KB,1MB]
  EXPECT_EQ(p.sizes[7][1], 6u);     // (1MB,16MB]
  EXPECT_EQ(p.latency_rate[1][0], 10u);
  EXPECT_NE(devcluster::quota_role::sla_text(5, ans).find("client 5 7000700000070 /p/ bytes 31457280/6291462"),
            std::string::npos)
      << devcluster::quota_role::sla_text(5, ans);

  // A never-used node is hidden while local SLA is on.
  qelt_test::sla_test_node(mgr, {8, 0x80, 0x8}, 8, "/q/", false);
  EXPECT_EQ(c.query(1).records.size(), 2u);
  char* rows = fill_sla_info_datas(&c.obj);
  ASSERT_NE(rows, nullptr);
  EXPECT_NE(strstr(rows, "/p/\n"), nullptr) << rows;
  EXPECT_EQ(strstr(rows, "/q/\n"), nullptr) << rows;
  kfree(rows);
  rows = fill_sla_full_info_datas(&c.obj);
  ASSERT_NE(rows, nullptr);
  EXPECT_NE(strstr(rows, "(100us,300us]"), nullptr);
  EXPECT_NE(strstr(rows, "10.0/0 -> 30.0/0"), nullptr) << rows;
  kfree(rows);
}

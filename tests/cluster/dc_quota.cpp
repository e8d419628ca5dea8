// devcluster's quota side over a whole cluster: usage counted from the namespace and the
// storage targets with the parent-project rule and the entries labelled with their project,
// directories named by path, the command input's quota lines, and QoS grants divided among the
// clients that report a directory.
#include <gtest/gtest.h>

#include <string>

#include "source/module/qos_exchange.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/support/quota_env.h"

using qelt_test::dc_cluster_test;

namespace {

struct DcQuota : dc_cluster_test {
  const devcluster::quota_entry* find(const std::vector<devcluster::quota_entry>& qs, const std::string& path) {
    for (const auto& q : qs)
      if (q.path == path) return &q;
    return nullptr;
  }
  u64 project_of(const qelt_test::owned_ei& e) {
    devcluster::meta_entry m;
    EXPECT_TRUE(cl.space(cl.desc().mdss[0].id).store.get(e.ei.eid, &m));
    return m.project_id;
  }
};

}  // namespace

TEST_F(DcQuota, UsageAndProjectsComeFromTheNamespace) {
  qelt_test::owned_ei a, b, f, g, c;
  ASSERT_EQ(mkdir(root, "a", &a), 0u);
  ASSERT_EQ(mkdir(a, "b", &b), 0u);
  ASSERT_EQ(mkfile(a, "f", &f), 0u);
  ASSERT_EQ(mkfile(b, "g", &g), 0u);
  ASSERT_EQ(mkdir(root, "c", &c), 0u);
  ASSERT_EQ(truncate(f, 5000), 0u);
  ASSERT_EQ(truncate(g, 3000), 0u);
  EXPECT_EQ(cl.quota_command("projquota - /a 10 100000"), "ok");
  EXPECT_EQ(cl.quota_command("projquota - /a/b 0 0"), "ok");
  EXPECT_EQ(cl.quota_command("projquota - /nope 1 1"), "ok");  // not there: not served
  EXPECT_NE(cl.quota_command("projquota bad /a 1 1").find("error: "), std::string::npos);

  auto qs = cl.quotas(0).quotas();
  const devcluster::quota_entry* qa = find(qs, "/a");
  const devcluster::quota_entry* qb = find(qs, "/a/b");
  ASSERT_TRUE(qa && qb) << cl.quota_command("quota");
  EXPECT_EQ(qa->project_id, 1u);
  EXPECT_EQ(qa->parent_project_id, 0u);
  EXPECT_EQ(qa->inodes_used, 3u);  // b, f and g: nested projects count in the enclosing one
  EXPECT_EQ(qa->bytes_used, 8000u);
  EXPECT_EQ(qb->project_id, 2u);
  EXPECT_EQ(qb->parent_project_id, 1u);
  EXPECT_EQ(qb->inodes_used, 1u);
  EXPECT_EQ(qb->bytes_used, 3000u);
  EXPECT_FALSE(find(qs, "/nope")->found);
  // Each entry carries the project of its nearest quota directory.
  EXPECT_EQ(project_of(f), 1u);
  EXPECT_EQ(project_of(b), 2u);
  EXPECT_EQ(project_of(g), 2u);
  EXPECT_EQ(project_of(c), 0u);

  // Renamed out of the project: the usage follows at the next count.
  ASSERT_EQ(rename(a, "f", c, "f"), 0u);
  qs = cl.quotas(0).quotas();
  EXPECT_EQ(find(qs, "/a")->bytes_used, 3000u);
  EXPECT_EQ(project_of(f), 0u);
  const std::string text = cl.quota_command("quota");
  EXPECT_NE(text.find("/a/b project 2 parent 1 inodes 1/0 bytes 3000/0"), std::string::npos) << text;
  EXPECT_EQ(cl.quota_command("projquota_rm " + std::string(b.ei.eid)), "ok");
  EXPECT_EQ(cl.quota_command("sla"), "");  // no client registered
}

TEST(DcQuotaGrants, LimitsAreDividedAmongReportingClients) {
  qelt_test::quota_env q;
  ASSERT_TRUE(q.role.command("qos 1000000000010 /q 1000 0 0 0 0 0 60"));
  const struct qos_usage_record used = {{1, 0x10, 0}, 5, 0, 0, 0, 0, 0, 1};
  auto grant = [&](u32 client) {
    q.env.local->num_id = client;
    u32 n = 0;
    struct qos_data* datas = nullptr;
    EXPECT_FALSE(qos_msg_exchange_and_get_client_cfg(q.app(), q.mgr, 1, &used, &n, &datas));
    std::pair<s64, s64> got = {n ? datas[0].read_bps : -1, n ? datas[0].qps : -1};
    qos_data_array_free(datas, n);
    return got;
  };
  EXPECT_EQ(grant(42), (std::pair<s64, s64>{1000, 60}));  // alone
  EXPECT_EQ(grant(43), (std::pair<s64, s64>{500, 30}));   // with 42
  EXPECT_EQ(grant(44), (std::pair<s64, s64>{333, 20}));
  ASSERT_TRUE(q.role.command("qos_share 44 10"));  // a set percent wins
  EXPECT_EQ(grant(44), (std::pair<s64, s64>{100, 6}));
}

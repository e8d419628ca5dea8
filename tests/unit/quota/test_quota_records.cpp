// The quota services' small records: the directory path tree, its searches and its private
// copy, the sizing of the QoS usage report, and devcluster's description
// lines for quotas and QoS limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "devcluster/quota_role.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/module/eid_path_map.h"
#include "source/module/qos_mgr.h"
#include "source/module/sla_mgr.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/svc_test_nodes.h"

namespace {
bool eid_path_tree_refresh_test(struct eid_path_tree* t, const std::vector<qelt_test::test_path_rec>& recs) {
  return eid_path_tree_refresh(t, &recs, (u32)recs.size(), [](const void* v, u32 i, struct eid_path_rec* out) {
    const auto& r = (*static_cast<const std::vector<qelt_test::test_path_rec>*>(v))[i];
    out->eid = r.eid;
    out->path = r.path.c_str();
    out->project_id = r.project_id;
  });
}
}  // namespace

TEST(QuotaRecords, PathTreeFollowsEachFetch) {
  struct eid_path_tree t;
  eid_path_tree_init(&t, "quota");
  const struct entry_id_u32 a = {1, 2, 3}, b = {1, 3, 2}, c = {2, 1, 0};
  // Added entries report a change; a new path alone does not.
  EXPECT_TRUE(eid_path_tree_refresh_test(&t, {{a, "/a", 10}, {b, "//b/", 11}}));
  EXPECT_FALSE(eid_path_tree_refresh_test(&t, {{a, "/a/moved", 10}, {b, "/b", 11}}));
  u64 pid = 0;
  ASSERT_TRUE(eid_path_tree_lookup(&t, &b, &pid));
  EXPECT_EQ(pid, 11u);
  // The same numbers in other places are another entry.
  EXPECT_FALSE(eid_path_tree_lookup(&t, &c, &pid));

  struct eid_path_map copy;
  eid_path_map_cpy(&t, &copy);
  // An entry the next fetch lacks goes.
  EXPECT_TRUE(eid_path_tree_refresh_test(&t, {{c, "/c", 12}}));
  EXPECT_FALSE(eid_path_tree_lookup(&t, &a, nullptr));
  // The copy is private and keeps normalised paths, ordered by the last, first, then middle number.
  const struct eid_path_item* it = search_item_for_eid_path_map(&copy, &a);
  ASSERT_NE(it, nullptr);
  EXPECT_STREQ(it->path, "/a/moved/");
  ASSERT_NE(search_item_for_eid_path_map(&copy, &b), nullptr);
  EXPECT_STREQ(search_item_for_eid_path_map(&copy, &b)->path, "/b/");
  std::vector<u32> lasts;
  for (struct rb_node* rb = rb_first(&copy.tree); rb; rb = rb_next(rb))
    lasts.push_back(rb_entry(rb, struct eid_path_item, key.rb)->key.eid.last);
  EXPECT_EQ(lasts, (std::vector<u32>{2, 3}));
  eid_path_map_cpy_destroy(&copy);
  EXPECT_EQ(copy.tree.rb_node, nullptr);
  eid_path_tree_clear(&t);
  EXPECT_FALSE(eid_path_tree_lookup(&t, &c, nullptr));
}

TEST(QuotaRecords, PathTreeSearchesBelowAndAbove) {
  struct eid_path_tree t;
  eid_path_tree_init(&t, "qos");
  eid_path_tree_refresh_test(
      &t, {{{1, 1, 0}, "/a/", 1}, {{1, 2, 0}, "/a/bb/", 2}, {{1, 3, 0}, "/a/b/c/", 3}, {{1, 4, 0}, "/x/yz/", 4}});
  char* longest = nullptr;
  char* deepest = nullptr;
  ASSERT_TRUE(eid_path_tree_sub_dirs(&t, "/a", &longest, &deepest));
  EXPECT_STREQ(longest, "/a/b/c/");
  EXPECT_STREQ(deepest, "/a/b/c/");
  kfree(longest);
  kfree(deepest);
  EXPECT_FALSE(eid_path_tree_sub_dirs(&t, "/q", &longest, &deepest));
  EXPECT_FALSE(eid_path_tree_sub_dirs(&t, "relative", &longest, &deepest));
  EXPECT_FALSE(eid_path_tree_sub_dirs(&t, "", &longest, &deepest));

  // Above /a/b/c/d/: /x/yz/ is the longest shorter path, but only /a/b/c/ is a prefix.
  struct entry_id_u32 eid = {};
  u64 pid = 0;
  char path[64];
  ASSERT_TRUE(eid_path_tree_longest_shorter(&t, "/a/b/c/d/", false, &eid, &pid, path, sizeof(path)));
  EXPECT_STREQ(path, "/a/b/c/");
  ASSERT_TRUE(eid_path_tree_longest_shorter(&t, "/a/b/cd/", false, &eid, &pid, path, sizeof(path)));
  EXPECT_STREQ(path, "/a/b/c/");  // by length alone
  ASSERT_TRUE(eid_path_tree_longest_shorter(&t, "/a/b/cd/", true, &eid, &pid, path, sizeof(path)));
  EXPECT_STREQ(path, "/a/");
  EXPECT_EQ(pid, 1u);
  EXPECT_FALSE(eid_path_tree_longest_shorter(&t, "/a/", true, &eid, &pid, path, sizeof(path)));
  eid_path_tree_clear(&t);
}

TEST(QuotaRecords, QosUsageReportFitsTheMessageBuffer) {
  struct row {
    u64 n, buf, fit;
    bool logged;
  };
  // A record is counted while 72 x (records + 1) stays below the buffer size.
  const row rows[] = {{0, 65536, 0, false}, {5, 65536, 5, false}, {1000, 65536, 910, true},
                      {2, 144, 1, true},    {2, 145, 2, false},   {3, 72, 0, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.n * 100000 + r.buf);
    qelt_test::klog_capture_scope cap;
    EXPECT_EQ(qos_mgr_usage_fit(r.n, r.buf), r.fit);
    char line[96];
    snprintf(line, sizeof(line), "num_qos: %llu buff is small and size: %llu", (unsigned long long)r.fit,
             (unsigned long long)r.buf);
    EXPECT_EQ(klog_count(line), r.logged ? 1 : 0);
  }
}

TEST(QuotaRecords, DevclusterDescriptionLines) {
  devcluster::quota_role role;
  std::string err;
  EXPECT_TRUE(role.command("# a comment"));
  EXPECT_TRUE(role.command(""));
  EXPECT_TRUE(role.command("projquota qecf / 10 20"));
  EXPECT_TRUE(role.command("projquota 1000300000002 /a 1 2 3 4 5 6"));
  EXPECT_TRUE(role.command("projquota 1000300000002 /a2 7 8"));  // the same entry: replaced
  EXPECT_TRUE(role.command("qos 1000300000002 /a 1 2 3 4 5 6 7"));
  ASSERT_EQ(role.quotas().size(), 2u);
  EXPECT_EQ(role.quotas()[1].path, "/a2");
  EXPECT_EQ(role.quotas()[1].inode_limit, 7u);
  EXPECT_EQ(role.qos()[0].qps, 7);

  const char* bad[] = {"projquota nothex /a 1 2", "projquota 1000300000002 relative 1 2",
                       "projquota qecf /a 1",     "qos qecf /a 1 2 3",
                       "qos_share 1 101",         "master maybe",
                       "tiering qecf /a"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    err.clear();
    EXPECT_FALSE(role.command(line, &err));
    EXPECT_FALSE(err.empty());
  }

  // A file: the other roles' statements are skipped, the first bad line of ours is named.
  char path[] = "/tmp/qelt_quota_descXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fputs("mgr 1 127.0.0.1 9000 master\nqos qecf / 1 2 3 4 5 6 7\nqos_share 9 25\nqos qecf /x 1\n", f);
  fclose(f);
  EXPECT_FALSE(role.load_file(path, &err));
  EXPECT_NE(err.find(":4: qos wants seven values"), std::string::npos) << err;
  EXPECT_EQ(role.qos().size(), 2u);
  remove(path);
  EXPECT_FALSE(role.load_file("/nonexistent/quota.desc", &err));
}

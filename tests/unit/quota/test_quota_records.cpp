// The quota services' small records: the entry-id-to-path map and its private copy, the SLA
// tree's order and lookups, the sizing of the QoS usage report, and devcluster's description
// lines for quotas and QoS limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "devcluster/quota_role.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/app/app.h"
#include "source/module/qos_mgr.h"
#include "source/module/sla_eid_path_map.h"
#include "source/module/sla_mgr.h"
#include "tests/support/klog_test_capture.h"

TEST(QuotaRecords, EidPathMapCopyIsPrivate) {
  struct eid_path_map map;
  eid_path_map_init(&map);
  const struct entry_id_u32 a = {1, 2, 3}, b = {1, 3, 2}, c = {1, 2, 4};
  eid_path_map_set(&map, &a, "/a");
  eid_path_map_set(&map, &b, "/b");
  eid_path_map_set(&map, &a, "/a2");  // replaces
  struct eid_path_map_copy copy;
  eid_path_map_cpy(&map, &copy);
  eid_path_map_set(&map, &c, "/c");  // after the copy: not in it
  eid_path_map_uninit(&map);         // the copy owns its paths

  const struct eid_path_item* it = search_item_for_eid_path_map(&copy, &a);
  ASSERT_NE(it, nullptr);
  EXPECT_STREQ(it->path, "/a2");
  // Compared number by number: the same numbers in other places are another entry.
  it = search_item_for_eid_path_map(&copy, &b);
  ASSERT_NE(it, nullptr);
  EXPECT_STREQ(it->path, "/b");
  EXPECT_EQ(search_item_for_eid_path_map(&copy, &c), nullptr);
  eid_path_map_cpy_destroy(&copy);
  EXPECT_EQ(copy.tree.rb_node, nullptr);
}

TEST(QuotaRecords, SlaTreeKeepsOneNodePerEntryInOrder) {
  struct app obj {};
  struct sla_mgr* mgr = sla_mgr_construct(&obj);
  EXPECT_STREQ(mgr->thread.name, "qelt_sla_mgr");
  const struct entry_id_u32 ids[] = {{2, 0, 0}, {1, 5, 0}, {1, 4, 9}, {1, 4, 8}};
  for (const auto& id : ids) sla_mgr_get_or_add_node(mgr, &id, "/p", true);
  struct sla_node* again = sla_mgr_get_or_add_node(mgr, &ids[0], "/other", false);
  EXPECT_STREQ(again->path, "/p");
  EXPECT_TRUE(again->report);
  EXPECT_EQ(mgr->count, 4u);
  std::vector<entry_id_u32> seen;
  sla_mgr_for_each_node(
      mgr, [](const struct sla_node* n, void* arg) { static_cast<std::vector<entry_id_u32>*>(arg)->push_back(n->eid); },
      &seen);
  ASSERT_EQ(seen.size(), 4u);
  // first, then the eight-digit number, then the four-digit one
  EXPECT_EQ(seen[0].middle, 8u);
  EXPECT_EQ(seen[1].middle, 9u);
  EXPECT_EQ(seen[2].last, 5u);
  EXPECT_EQ(seen[3].first, 2u);
  sla_mgr_destruct(mgr);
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

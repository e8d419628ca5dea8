// The quota and QoS managers against devcluster's management role, driven round by round: the
// project-quota refresh and its trees, the create and write checks with the parent-project rule,
// the statfs figures, the wait between refreshes; the QoS round's nodes, shares, deletions and
// nearest parent.
#include <gtest/gtest.h>

#include <string>

#include "kernel/errno.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/module/projquota_mgr.h"
#include "source/module/qos_mgr.h"
#include "source/module/qos_node.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/quota_env.h"
#include "tests/support/svc_test_fs.h"

using qelt_test::quota_env;
using qelt_test::svc_test_fs;

namespace {

const struct entry_id_u32 kA = {1, 0x10, 0}, kB = {1, 0x11, 0}, kC = {1, 0x12, 0}, kD = {1, 0x13, 0};

struct pq_env {
  quota_env q;
  struct projquota_mgr* mgr;
  explicit pq_env(const char* src = "/") {
    q.env.cfg.mnt_src_path = const_cast<char*>(src);
    q.obj.projquota_enabled = true;
    q.obj.projquota_max_depth = 16;
    mgr = projquota_mgr_construct(q.app());
    q.obj.projquota_mgr = mgr;
  }
  ~pq_env() {
    q.obj.projquota_mgr = nullptr;
    projquota_mgr_destruct(mgr);
  }
  u32 refresh() {
    u32 n = 99;
    EXPECT_EQ(refresh_all_projquota_datas(mgr, &n), 0);
    return n;
  }
};

}  // namespace

TEST(QuotaManagers, ProjectQuotaChecksFollowTheParentChain) {
  pq_env e;
  // /a: 120 of 120 entries (project 1); /a/b: 12 MiB of 10 MiB (project 2 under 1); /c and /d
  // name each other as parent.
  ASSERT_TRUE(e.q.role.command("projquota 1000000000010 /a 120 0 120 0 1 0"));
  ASSERT_TRUE(e.q.role.command("projquota 1000000000011 /a/b 0 10485760 5 12582912 2 1"));
  ASSERT_TRUE(e.q.role.command("projquota 1000000000012 /c 10 0 1 0 3 4"));
  ASSERT_TRUE(e.q.role.command("projquota 1000000000013 /d 10 0 1 0 4 3"));
  EXPECT_EQ(e.refresh(), 4u);
  svc_test_fs fs(e.q.app());
  struct dentry* a = fs.add(fs.root(), "a", kA);
  struct dentry* b = fs.add(a, "b", kB);
  struct dentry* file = fs.add(b, "f", {0, 0, 0}, 2);
  struct dentry* deep = fs.chain(b, 3);
  struct dentry* c = fs.add(fs.root(), "c", kC);
  struct dentry* plain = fs.add(fs.root(), "plain", {0, 0, 0});

  EXPECT_EQ(get_upper_entry_project_id(deep), 2u);
  u64 pid = 0;
  EXPECT_TRUE(get_entry_project_id(e.q.app(), b, &pid));
  EXPECT_EQ(pid, 2u);
  EXPECT_FALSE(get_entry_project_id(e.q.app(), deep, &pid));

  qelt_test::klog_capture_scope cap;
  EXPECT_EQ(check_projquota(a, PROJQUOTA_KIND_INODE), -EDQUOT);
  // /a/b has room for entries, its parent project has none.
  EXPECT_EQ(check_projquota(deep, PROJQUOTA_KIND_INODE), -EDQUOT);
  EXPECT_GE(klog_count("path: /a/ reject io quota inode(120/120) space(0/0) used/limited"), 1);
  EXPECT_EQ(check_projquota(plain, PROJQUOTA_KIND_INODE), 0);
  // A chain that comes back to a project already seen ends and allows.
  EXPECT_EQ(check_projquota(c, PROJQUOTA_KIND_INODE), 0);
  EXPECT_EQ(check_projquota(c, 7), 0);

  // Bytes: 12 MiB used of 10 MiB; the round-up widens the limit (saturating).
  struct row {
    u32 round_mb;
    int want;
  };
  for (const row& r : {row{0, -EDQUOT}, row{2, -EDQUOT}, row{3, 0}, row{0xFFFFFFFFu, 0}}) {
    SCOPED_TRACE(r.round_mb);
    e.q.env.cfg.projquota_round_up_size_in_MB = r.round_mb;
    EXPECT_EQ(check_projquota(file, PROJQUOTA_KIND_SPACE), r.want);
  }
  e.q.env.cfg.projquota_round_up_size_in_MB = 0;

  // A change at the mgr takes effect with the next refresh; a failed one keeps what was there.
  ASSERT_TRUE(e.q.role.command("projquota 1000000000010 /a 200 0 120 0 1 0"));
  e.q.srv.fault_drop(QELT_OP_GET_PROJQUOTA, 1);
  EXPECT_EQ(refresh_all_projquota_datas(e.mgr, nullptr), 1);
  EXPECT_EQ(check_projquota(a, PROJQUOTA_KIND_INODE), -EDQUOT);
  e.refresh();
  EXPECT_EQ(check_projquota(a, PROJQUOTA_KIND_INODE), 0);

  // Off: nothing is refused.
  e.q.obj.projquota_enabled = false;
  EXPECT_EQ(check_projquota(file, PROJQUOTA_KIND_SPACE), 0);
  e.q.obj.projquota_enabled = true;

  // An empty list empties both trees.
  for (const char* gone : {"1000000000010", "1000000000011", "1000000000012", "1000000000013"})
    e.q.role.command(std::string("projquota_rm ") + gone);
  EXPECT_EQ(e.refresh(), 0u);
  EXPECT_FALSE(get_entry_project_id(e.q.app(), b, &pid));
  EXPECT_EQ(check_projquota(file, PROJQUOTA_KIND_SPACE), 0);
  char* rows = projquota_fill_datas(e.q.app());
  ASSERT_NE(rows, nullptr);
  EXPECT_STREQ(rows, "");
  kfree(rows);
}

TEST(QuotaManagers, ProjectQuotaStatfsAndRows) {
  pq_env e;
  ASSERT_TRUE(e.q.role.command("projquota 1000000000010 /a 0 10485760 7 1048576 1 0"));
  ASSERT_TRUE(e.q.role.command("projquota 1000000000011 /a/b 100 4096 150 8192 2 1"));
  e.refresh();
  svc_test_fs fs(e.q.app());
  struct dentry* a = fs.add(fs.root(), "a", kA);
  struct dentry* below = fs.chain(a, 2);
  struct dentry* b = fs.add(a, "b", kB);
  u64 st = 1, sf = 2, ft = 3, ff = 4;
  ASSERT_EQ(chk_projquota_deem_statfs(e.mgr, below, &st, &sf, &ft, &ff), 0);
  EXPECT_EQ(st, 10485760u);
  EXPECT_EQ(sf, 10485760u - 1048576u);
  EXPECT_EQ(ft, PROJQUOTA_FILES_UNLIMITED);  // no inode limit
  EXPECT_EQ(ff, PROJQUOTA_FILES_UNLIMITED - 7);
  // Usage over the limit leaves nothing free.
  st = 1, sf = 2, ft = 3, ff = 4;
  ASSERT_EQ(chk_projquota_deem_statfs(e.mgr, b, &st, &sf, &ft, &ff), 0);
  EXPECT_EQ(st, 4096u);
  EXPECT_EQ(sf, 0u);
  EXPECT_EQ(ft, 100u);
  EXPECT_EQ(ff, 0u);
  // Outside every project, at the mount source "/": the cluster's figures stay.
  EXPECT_EQ(chk_projquota_deem_statfs(e.mgr, fs.root(), &st, &sf, &ft, &ff), PROJQUOTA_STATUS_NOT_SUPPORTED);

  char* rows = projquota_fill_datas(e.q.app());
  ASSERT_NE(rows, nullptr);
  EXPECT_NE(strstr(rows,
                   "  1000000000010                 1          1.00 MiB          10.0 MiB                 7  "
                   "               0      true  /a/\n"),
            nullptr)
      << rows;
  EXPECT_NE(strstr(rows, "150               100      true  /a/b/\n"), nullptr) << rows;
  kfree(rows);

  u32 n = 0;
  struct entry_extend_infos* infos = nullptr;
  get_projquota_entry_extend_infos(e.mgr, &n, &infos);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(infos[1].project_id, 2u);
  EXPECT_STREQ(infos[1].path, "/a/b/");
  projquota_entry_extend_infos_free(infos, n);
}

TEST(QuotaManagers, UpperProjectIsAnAncestorOfTheMountSource) {
  // /m/ is the longest quota path that /m/sub/ begins with; the longer /x/yzabc/ is unrelated.
  pq_env e("/m/sub/");
  ASSERT_TRUE(e.q.role.command("projquota 1000000000010 /m 1 0 1 0 5 0"));
  ASSERT_TRUE(e.q.role.command("projquota 1000000000011 /x/yzabc 0 0 0 0 6 0"));
  ASSERT_TRUE(e.q.role.command("projquota 1000000000012 /m/sub/in 0 0 0 0 7 5"));
  e.refresh();
  EXPECT_EQ(e.mgr->upper_project, 5u);
  svc_test_fs fs(e.q.app());
  struct dentry* d = fs.chain(fs.root(), 2);
  EXPECT_EQ(get_upper_entry_project_id(d), 5u);
  EXPECT_EQ(check_projquota(d, PROJQUOTA_KIND_INODE), -EDQUOT);
  // A mount source beyond the 511-character buffer is not searched.
  std::string longsrc = "/" + std::string(600, 'p') + "/";
  e.q.env.cfg.mnt_src_path = const_cast<char*>(longsrc.c_str());
  u64 st = 0, sf = 0, ft = 0, ff = 0;
  EXPECT_EQ(chk_projquota_deem_statfs(e.mgr, fs.root(), &st, &sf, &ft, &ff), PROJQUOTA_STATUS_NOT_SUPPORTED);
  e.q.env.cfg.mnt_src_path = const_cast<char*>("/");
}

TEST(QuotaManagers, RefreshPeriodGrowsWithClientsAndProjects) {
  struct row {
    u32 clients, projects, secs;
  };
  for (const row& r : {row{0, 0, 1}, row{127, 127, 1}, row{128, 0, 2}, row{200, 300, 4}, row{1024, 0, 5},
                       row{5000, 5000, 5}, row{0, 128, 2}}) {
    SCOPED_TRACE(r.clients * 10000 + r.projects);
    EXPECT_EQ(projquota_mgr_wait_seconds(r.clients, r.projects), r.secs);
  }
}

namespace {

struct qos_env {
  quota_env q;
  struct qos_mgr* mgr;
  explicit qos_env(const char* src = "/") {
    q.env.cfg.mnt_src_path = const_cast<char*>(src);
    q.obj.qos_enabled = true;
    q.obj.qos_max_depth = 16;
    mgr = qos_mgr_construct(q.app());
    q.obj.qos_mgr = mgr;
  }
  ~qos_env() {
    q.obj.qos_mgr = nullptr;
    qos_mgr_destruct(mgr);
  }
  s64 client_bps(const struct entry_id_u32& eid, u32 t) {
    struct qos_node* n = qos_mgr_get_node(mgr, &eid);
    if (!n) return -1;
    s64 v = qos_node_get_conf_bps_client(n, t);
    qos_node_release(n);
    return v;
  }
};

}  // namespace

TEST(QuotaManagers, QosRoundMakesUpdatesAndDeletesNodes) {
  qos_env e;
  ASSERT_TRUE(e.q.role.command("qos 1000000000010 /q 4000000 0 0 0 0 0 0"));
  ASSERT_TRUE(e.q.role.command("qos 1000000000011 /r 0 0 0 0 0 0 100"));
  qos_mgr_cycle(e.mgr);
  EXPECT_EQ(e.mgr->tree_empty, 0u);
  EXPECT_EQ(e.client_bps(kA, QOS_TYPE_READ), 4000000);  // full buckets of the global limit
  EXPECT_EQ(e.client_bps(kB, QOS_TYPE_READ), 0);

  // Unchanged: nothing moves; one changed limit re-applies and deletes nothing.
  qelt_test::klog_capture_scope cap;
  qos_mgr_cycle(e.mgr);
  ASSERT_TRUE(e.q.role.command("qos 1000000000010 /q 8000000 0 0 0 0 0 0"));
  qos_mgr_cycle(e.mgr);
  EXPECT_EQ(e.client_bps(kB, QOS_TYPE_READ), 0);
  struct qos_node* n = qos_mgr_get_node(e.mgr, &kA);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(qos_node_get_conf_bps_global(n, QOS_TYPE_READ), 8000000);
  EXPECT_EQ(qos_node_get_conf_bps_client(n, QOS_TYPE_READ), 4000000);  // the share stays until granted

  // Consumption is reported and the share granted to this client applies.
  ASSERT_TRUE(e.q.role.command("qos_share 42 25"));
  qos_st(n->ctl.bps_used[0], 1000);
  qos_st(n->active, (u8)1);
  qos_node_release(n);
  qos_mgr_cycle(e.mgr);
  EXPECT_EQ(e.client_bps(kA, QOS_TYPE_READ), 2000000);
  ASSERT_EQ(e.q.role.usage_of(42).size(), 1u);
  EXPECT_EQ(e.q.role.usage_of(42)[0].read_bps, 1000);

  char* rows = fill_qos_info_datas(e.q.app());
  ASSERT_NE(rows, nullptr);
  EXPECT_NE(strstr(rows, "true  /q/\n"), nullptr) << rows;
  kfree(rows);

  // Gone from the list: deleted.
  e.q.role.command("qos_rm 1000000000010");
  qos_mgr_cycle(e.mgr);
  EXPECT_EQ(e.client_bps(kA, QOS_TYPE_READ), -1);
  EXPECT_GE(klog_count("del from tree"), 1);
  char* longest = nullptr;
  char* deepest = nullptr;
  EXPECT_FALSE(is_sub_dir_with_qos(e.q.app(), "/q", &longest, &deepest));
  EXPECT_TRUE(is_sub_dir_with_qos(e.q.app(), "/", &longest, &deepest));
  EXPECT_STREQ(longest, "/r/");
  kfree(longest);
  kfree(deepest);
}

TEST(QuotaManagers, QosNearestParentOfTheMountSource) {
  struct row {
    const char* src;
    std::vector<std::string> dirs;
    bool valid;
    const char* path;
  };
  const row rows[] = {
      {"/", {"/a"}, false, ""},
      {"/a/b/c/", {"/a", "/x/yz"}, false, ""},  // the longest shorter path is no prefix
      {"/a/b/c/", {"/a", "/a/b"}, true, "/a/b/"},
      {"/a/b/c/", {"/a/b/c"}, false, ""},  // equal to the source: found by the dentry walk
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.src + std::to_string(r.dirs.size()));
    qos_env e(r.src);
    u32 i = 0;
    for (const std::string& d : r.dirs)
      ASSERT_TRUE(e.q.role.command("qos 100000000002" + std::to_string(i++) + " " + d + " 1 0 0 0 0 0 0"));
    qos_mgr_cycle(e.mgr);
    EXPECT_EQ(e.mgr->nearest_parent_valid != 0, r.valid);
    if (r.valid) {
      EXPECT_STREQ(e.mgr->nearest_parent_path, r.path);
    }
  }
}

TEST(QuotaManagers, ProjectQuotaThreadRefreshesOnAKickAndClearsAtExit) {
  pq_env e;
  ASSERT_TRUE(e.q.role.command("projquota 1000000000010 /a 1 0 1 0 1 0"));
  ASSERT_TRUE(os_thread_start(&e.mgr->thread));
  // Asleep in its first wait: a kick ends the wait at once.
  ASSERT_TRUE(qelt_test::wait_until([&] { return qelt_test::task_asleep(e.mgr->thread.task); }));
  projquota_mgr_wakeup(e.mgr);
  ASSERT_TRUE(qelt_test::wait_until([&] { return __atomic_load_n(&e.mgr->count, __ATOMIC_RELAXED) == 1; },
                                    std::chrono::milliseconds(900)));
  os_thread_self_terminate(&e.mgr->thread);
  os_thread_join(&e.mgr->thread);
  EXPECT_FALSE(e.q.obj.projquota_enabled);
  EXPECT_EQ(e.mgr->count, 0u);
  EXPECT_EQ(e.mgr->projects.rb_node, nullptr);
  EXPECT_EQ(e.mgr->paths.tree.rb_node, nullptr);
}

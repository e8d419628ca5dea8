// The stat requests, the root stat of the mount wait and path resolution by find-owner steps, from
// a started client object against devcluster's whole cluster (root owned by metadata mirror
// group 1 over mds 1 and 2). Owner changes along a path come from find-owner handlers that the
// tests put in place of the servers' own on one or both members.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/net/fs/mdslib.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/net/fs/reqresp_stat.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/klog_test_capture.h"

namespace {

using qelt_test::owned_ei;

struct MdsStatPath : qelt_test::dc_cluster_test {
  qelt_test::klog_capture_scope klog;
  std::unique_ptr<qelt_test::client_env> env;

  void SetUp() override {
    dc_cluster_test::SetUp();
    std::vector<std::string> lines;
    std::istringstream conf(cl.client_conf());
    for (std::string l; std::getline(conf, l);) lines.push_back(l);
    lines.push_back("mnt_wait_timeout_ms = 16000");
    env = std::make_unique<qelt_test::client_env>(lines);
    // The mount wait passes only on the root stat's answer.
    ASSERT_EQ(env->start(), 0) << [] {
      std::string all;
      for (const auto& l : klog_captured_lines()) all += l + "\n";
      return all;
    }();
  }
  void TearDown() override {
    env->stop();
    EXPECT_EQ(atomic64_read(&env->app->conn.all_nodes_references), 0);
    env.reset();
  }
  struct app* app() {
    return env->app;
  }

  // Both members answer find owner with `answer` in place of their own handler.
  void on_find_owner(std::function<devcluster::reply(const struct find_owner_msg&)> answer, std::atomic<int>* count) {
    for (u32 id : {1u, 2u})
      cl.mds_srv(id).on(QELT_OP_FIND_OWNER, [answer, count](const devcluster::request& r) {
        struct find_owner_msg m = {};
        msg_init(&m.base, QELT_OP_FIND_OWNER, &find_owner_msg_ops);
        m.base.feature_flags = r.hdr.feature_flags;
        m.base.msg_len = r.hdr.msg_len;
        if (!r.decode(&m.base)) return devcluster::reply::generic(5, "bad find owner");
        ++*count;
        return answer(m);
      });
  }
  static devcluster::reply reached(const struct entry_info& e, u32 owner, u32 depth) {
    struct find_owner_resp_msg resp = {};
    msg_init(&resp.base, QELT_OP_FIND_OWNER_RESP, &find_owner_resp_msg_ops);
    resp.entry = e;
    resp.entry.owner_id = owner;
    resp.entry.owner_is_group = false;
    resp.entry.flags &= ~ENTRY_INFO_FLAG_OWNER_GROUP;
    resp.num_resolved = depth;
    return devcluster::reply::of(&resp.base);
  }
};

TEST_F(MdsStatPath, RootStatAsksTheGroupsMasterAndFailsOnItsRefusal) {
  struct entry_stat st = {};
  ASSERT_EQ(qelt_ops_reqresp_stat_root(app(), &st), 0);
  EXPECT_EQ(st.mode, 040000 | 01777);
  EXPECT_GE(st.nlink, 2u);
  // A 4009 in place of the reply is the request's status, and names the node asked.
  for (u32 id : {1u, 2u}) ASSERT_EQ(cl.command("server mds " + std::to_string(id) + " generic 2015 5"), 0);
  EXPECT_EQ(qelt_ops_reqresp_stat_root(app(), &st), 31);
  EXPECT_EQ(klog_count("failed to comm with root mds node"), 1);
}

TEST_F(MdsStatPath, StatWithAndWithoutParent) {
  owned_ei dir, file;
  ASSERT_EQ(mkdir(root, "d", &dir), 0u);
  ASSERT_EQ(mkfile(dir, "f", &file), 0u);
  struct entry_stat st = {};
  ASSERT_EQ(qelt_ops_reqresp_stat_direct(app(), &file.ei, &st), 0);
  EXPECT_EQ(st.mode & 0170000, 0100000);
  EXPECT_EQ(st.size, 0u);
  u32 parent_owner = 0;
  char* parent_eid = nullptr;
  ASSERT_EQ(qelt_ops_reqresp_stat_for_nfs(app(), &file.ei, &st, &parent_owner, &parent_eid), 0);
  ASSERT_NE(parent_eid, nullptr);
  EXPECT_EQ(std::string(parent_eid), dir.eid);
  EXPECT_NE(parent_owner, 0u);
  kfree(parent_eid);
  // The server's status comes back as it is, with nothing to free.
  owned_ei gone = file;
  ASSERT_EQ(unlink(dir, "f"), 0u);
  parent_eid = nullptr;
  EXPECT_EQ(qelt_ops_reqresp_stat_for_nfs(app(), &gone.ei, &st, &parent_owner, &parent_eid), 8);
  EXPECT_EQ(parent_eid, nullptr);
}

TEST_F(MdsStatPath, RootEntryInfoIsOwnedByTheMirrorGroup) {
  struct entry_info ei = {};
  ASSERT_TRUE(mdslib_get_root_entryinfo_copy(app(), &ei));
  EXPECT_EQ(ei.owner_id, 1u);
  EXPECT_TRUE(ei.owner_is_group);
  EXPECT_EQ(ei.flags, ENTRY_INFO_FLAG_OWNER_GROUP);
  EXPECT_STREQ(ei.eid, "qecf");
  EXPECT_STREQ(ei.peid, "");
  EXPECT_STREQ(ei.name, "");
  EXPECT_EQ(ei.entry_type, 1u);
  EXPECT_EQ(rrpeer_from_entryinfo(ei.owner_id, ei.flags), (1ull << 32) | 1);
  EXPECT_NE(rrpeer_get_master_node_id(app(), &ei), 0u);
  qelt_entry_info_copy_free(&ei);
}

TEST_F(MdsStatPath, PathsResolveFromTheRootInOneStepPerOwner) {
  owned_ei a, b, c;
  ASSERT_EQ(mkdir(root, "a", &a), 0u);
  ASSERT_EQ(mkdir(a, "b", &b), 0u);
  ASSERT_EQ(mkfile(b, "c", &c), 0u);
  struct entry_info ei = {};
  // One owner for the whole path: one request, whatever the slashes.
  for (const char* path : {"/a/b/c", "a//b/c/", "///a/b///c"}) {
    ASSERT_EQ(mdslib_get_entryinfo_by_path(app(), path, &ei), 0) << path;
    EXPECT_STREQ(ei.eid, c.eid.c_str()) << path;
    EXPECT_STREQ(ei.name, "c");
    EXPECT_STREQ(ei.peid, b.eid.c_str());
  }
  EXPECT_EQ(mdslib_get_entryinfo_by_path(app(), "/a/nothing", &ei), 8);
  EXPECT_EQ(ei.eid, nullptr);
  EXPECT_EQ(mdslib_get_entryinfo_by_path(app(), "/a/b/c/d", &ei), 12);
  // The root takes no request: it resolves with both members refusing everything.
  for (u32 id : {1u, 2u}) ASSERT_EQ(cl.command("server mds " + std::to_string(id) + " refuse"), 0);
  for (const char* path : {"", "/", "///"}) {
    ASSERT_EQ(mdslib_get_entryinfo_by_path(app(), path, &ei), 0) << path;
    EXPECT_STREQ(ei.eid, "qecf");
    EXPECT_TRUE(ei.owner_is_group);
  }
  qelt_entry_info_copy_free(&ei);
}

TEST_F(MdsStatPath, AnOwnerChangeCostsOneMoreRequest) {
  owned_ei a, b, c;
  ASSERT_EQ(mkdir(root, "a", &a), 0u);
  ASSERT_EQ(mkdir(a, "b", &b), 0u);
  ASSERT_EQ(mkfile(b, "c", &c), 0u);
  // Asked from the root, the group's master answers "a" as owned by the other member; from there
  // that member's own resolution finishes the path.
  const u32 master = rrpeer_get_master_node_id(app(), &root.ei);
  ASSERT_TRUE(master == 1 || master == 2);
  const u32 other = master == 1 ? 2 : 1;
  std::atomic<int> asked_root{0};
  cl.mds_srv(master).on(QELT_OP_FIND_OWNER, [&](const devcluster::request&) {
    ++asked_root;
    return reached(a.ei, other, 1);
  });
  struct entry_info ei = {};
  ASSERT_EQ(mdslib_get_entryinfo_by_path(app(), "a/b/c", &ei), 0);
  EXPECT_STREQ(ei.eid, c.eid.c_str());
  EXPECT_EQ(asked_root.load(), 1);
  qelt_entry_info_copy_free(&ei);
}

TEST_F(MdsStatPath, ResolutionStopsOnADepthThatDoesNotGrowAndAfterTheStepLimit) {
  owned_ei a;
  ASSERT_EQ(mkdir(root, "a", &a), 0u);
  struct entry_info ei = {};
  std::atomic<int> count{0};
  // Every answer steps one component deeper and hands the rest to the other member.
  on_find_owner(
      [&](const struct find_owner_msg& m) { return reached(a.ei, m.num_resolved % 2 ? 1 : 2, m.num_resolved + 1); },
      &count);
  std::string deep;
  for (int i = 0; i < 200; i++) deep += "/x";
  EXPECT_EQ(mdslib_get_entryinfo_by_path(app(), deep.c_str(), &ei), 1);
  EXPECT_EQ(count.load(), MDSLIB_MAX_FIND_OWNER_STEPS);
  EXPECT_EQ(klog_count("max search steps exceeded for path"), 1);
  EXPECT_EQ(ei.eid, nullptr);
  // An answer that reaches no deeper than the start fails at once instead of looping.
  count = 0;
  on_find_owner([&](const struct find_owner_msg& m) { return reached(a.ei, 2, m.num_resolved); }, &count);
  EXPECT_EQ(mdslib_get_entryinfo_by_path(app(), "/a/b", &ei), 1);
  EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(klog_count("failed to find owner, entry depth: 0, last entry depth: 0"), 1);
  // An owner that the client does not know ends the resolution with 5.
  count = 0;
  on_find_owner([&](const struct find_owner_msg& m) { return reached(a.ei, 77, m.num_resolved + 1); }, &count);
  EXPECT_EQ(mdslib_get_entryinfo_by_path(app(), "/a/b", &ei), 5);
  EXPECT_EQ(klog_count("failed to retrieve metadata because of unrecognized node: 77"), 1);
  EXPECT_EQ(ei.eid, nullptr);
}

}  // namespace

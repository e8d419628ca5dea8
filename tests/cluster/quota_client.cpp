// A started client against the whole devcluster: its quota, QoS and SLA threads take the
// cluster's quota and QoS directories within their first rounds, statfs of a mount whose source
// is a quota directory finds that project through the metadata servers, and the devcluster's
// "sla" command gathers what the client counted.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "source/module/projquota_mgr.h"
#include "source/module/qos_mgr.h"
#include "source/module/sla_mgr.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"

namespace {

struct QuotaClient : qelt_test::dc_cluster_test {
  qelt_test::klog_capture_scope klog;
  std::unique_ptr<qelt_test::client_env> env;

  void TearDown() override {
    if (env) env->stop();
    env.reset();
  }
  void start_client(const std::string& options) {
    std::vector<std::string> lines;
    std::istringstream conf(cl.client_conf());
    for (std::string l; std::getline(conf, l);) lines.push_back(l);
    lines.push_back("mnt_wait_timeout_ms = 16000");
    env = std::make_unique<qelt_test::client_env>(lines);
    ASSERT_EQ(env->start(options), 0);
  }
};

}  // namespace

TEST_F(QuotaClient, ThreadsTakeTheDirectoriesAndTheMgrPollsTheCounts) {
  qelt_test::owned_ei a;
  ASSERT_EQ(mkdir(root, "a", &a), 0u);
  ASSERT_EQ(cl.quota_command("projquota - /a 50 1048576"), "ok");
  ASSERT_EQ(cl.quota_command("qos - /a 0 4000000 0 0 0 0 0"), "ok");
  start_client(",mnt_src_path=/a/");
  struct app* app = env->app;
  ASSERT_TRUE(qelt_test::wait_until([&] { return __atomic_load_n(&app->projquota_mgr->count, __ATOMIC_RELAXED) == 1; },
                                    std::chrono::seconds(5)));
  ASSERT_TRUE(qelt_test::wait_until([&] { return __atomic_load_n(&app->qos_mgr->tree_empty, __ATOMIC_RELAXED) == 0; },
                                    std::chrono::seconds(5)));
  // The mount source is the quota directory: statfs shows the quota.
  u64 st = 0, sf = 0, ft = 0, ff = 0;
  ASSERT_EQ(chk_projquota_deem_statfs(app->projquota_mgr, nullptr, &st, &sf, &ft, &ff), 0);
  EXPECT_EQ(st, 1048576u);
  EXPECT_EQ(ft, 50u);

  // A request without a file counts on the root node, which the SLA thread adds in its first round.
  std::string got;
  ASSERT_TRUE(qelt_test::wait_until(
      [&] {
        sla_mgr_account_write(app, nullptr, 100, 5);
        got = cl.quota_command("sla");
        return got.find(" 0FFFFDEADBEEF / bytes 0/") != std::string::npos;
      },
      std::chrono::seconds(5)))
      << got;
}

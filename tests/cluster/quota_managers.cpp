// The quota services' managers against devcluster: the project-quota refresh takes the master's
// records and keeps them when a later fetch fails, and does nothing while the service is off;
// one QoS pass stores the limits and the granted share, reporting only the usage that fits the
// message buffer.
#include <gtest/gtest.h>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/module/projquota_mgr.h"
#include "source/module/qos_mgr.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/quota_env.h"

using qelt_test::quota_env;

TEST(QuotaManagers, ProjectQuotaRefresh) {
  quota_env q;
  ASSERT_TRUE(q.role.command("projquota 1000300000002 /a 100 4096"));
  struct projquota_mgr* mgr = projquota_mgr_construct(q.app());
  EXPECT_STREQ(mgr->thread.name, "qelt_quota_mgr");
  const struct entry_id_u32 eid = {1, 2, 3};
  struct projquota_data d;

  // Off: nothing is asked.
  projquota_mgr_refresh_all_projquota_datas(mgr);
  EXPECT_EQ(q.srv.requests(), 0u);
  EXPECT_FALSE(projquota_mgr_lookup(mgr, &eid, &d));

  q.obj.projquota_enabled = true;
  projquota_mgr_refresh_all_projquota_datas(mgr);
  ASSERT_TRUE(projquota_mgr_lookup(mgr, &eid, &d));
  EXPECT_EQ(d.byte_limit, 4096u);
  EXPECT_EQ(mgr->refreshes, 1u);

  // A failed fetch keeps what the manager had.
  q.srv.fault_drop(QELT_OP_GET_PROJQUOTA, 1);
  projquota_mgr_refresh_all_projquota_datas(mgr);
  EXPECT_TRUE(projquota_mgr_lookup(mgr, &eid, &d));
  EXPECT_EQ(mgr->refreshes, 1u);

  // The next one takes the master's current records.
  ASSERT_TRUE(q.role.command("projquota 1000300000002 /a 100 8192"));
  projquota_mgr_refresh_all_projquota_datas(mgr);
  ASSERT_TRUE(projquota_mgr_lookup(mgr, &eid, &d));
  EXPECT_EQ(d.byte_limit, 8192u);
  projquota_mgr_wakeup(mgr);
  projquota_mgr_destruct(mgr);
}

TEST(QuotaManagers, QosPassStoresLimitsAndShare) {
  quota_env q;
  q.env.cfg.conn_msg_buf_size = 72 * 3;  // room for two usage records
  ASSERT_TRUE(q.role.command("qos 1000300000002 /q 100 200 300 400 500 600 700"));
  ASSERT_TRUE(q.role.command("qos_share 42 10"));
  struct qos_mgr* mgr = qos_mgr_construct(q.app());
  EXPECT_STREQ(mgr->thread.name, "qelt_qos_mgr");
  struct qos_usage_record usage[3] = {};
  for (int i = 0; i < 3; i++) usage[i].eid = {(u32)i + 1, 2, 3};
  ASSERT_TRUE(qos_mgr_sync_once(mgr, usage, 3));
  ASSERT_EQ(mgr->nr_limits, 1u);
  EXPECT_EQ(mgr->limits[0].read_bps, 100);
  EXPECT_STREQ(mgr->limits[0].path, "/q/");
  ASSERT_EQ(mgr->nr_granted, 1u);
  EXPECT_EQ(mgr->granted[0].read_bps, 10);
  EXPECT_EQ(mgr->granted[0].qps, 70);
  EXPECT_EQ(q.role.usage_of(42).size(), 2u);

  // A failed exchange keeps the granted share.
  qelt_test::klog_capture_scope cap;
  q.srv.fault_drop(QELT_OP_GET_QOS_CLIENT_INFO, 1);
  ASSERT_TRUE(qos_mgr_sync_once(mgr, usage, 1));
  EXPECT_EQ(klog_count("failed to get qos data"), 1);
  EXPECT_EQ(mgr->nr_granted, 1u);
  EXPECT_EQ(mgr->granted[0].read_bps, 10);
  qos_mgr_destruct(mgr);
}

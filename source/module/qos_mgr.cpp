// The QoS manager: its records and one pass of its exchange with the management server.
#include "source/module/qos_mgr.h"

#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/module/projquota_exchange.h"
#include "source/module/qos_exchange.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

static void __qos_mgr_run(struct os_thread* /*thread*/) {}

struct qos_mgr* qos_mgr_construct(struct app* app) {
  struct qos_mgr* mgr = static_cast<struct qos_mgr*>(os_kzalloc(sizeof(*mgr)));
  os_thread_init(&mgr->thread, "qelt_qos_mgr", __qos_mgr_run);
  mgr->app = app;
  init_rwsem(&mgr->rw_sem);
  return mgr;
}

void qos_mgr_destruct(struct qos_mgr* mgr) {
  if (!mgr) return;
  qos_data_array_free(mgr->limits, mgr->nr_limits);
  qos_data_array_free(mgr->granted, mgr->nr_granted);
  kfree(mgr);
}

u64 qos_mgr_usage_fit(u64 n, u64 buf_size) {
  u64 fit = 0;
  while (fit < n) {
    if (QOS_USAGE_REPORT_REC_LEN * (fit + 1) >= buf_size) {
      qelt_info("num_qos: %llu buff is small and size: %llu", fit, buf_size);
      break;
    }
    fit++;
  }
  return fit;
}

bool qos_mgr_sync_once(struct qos_mgr* mgr, const struct qos_usage_record* usage, u32 nr_usage) {
  struct node* master = quota_ref_mgr_master(mgr->app);
  if (!master) return false;
  u32 n = 0;
  struct qos_data* datas = nullptr;
  if (!qos_msg_get_qos_datas(mgr->app, master, &n, &datas)) {
    down_write(&mgr->rw_sem);
    struct qos_data* old = mgr->limits;
    u32 old_n = mgr->nr_limits;
    mgr->limits = datas;
    mgr->nr_limits = n;
    up_write(&mgr->rw_sem);
    qos_data_array_free(old, old_n);
  }
  s32 buf_size = mgr->app->conn.cfg->conn_msg_buf_size;
  u32 fit = (u32)qos_mgr_usage_fit(nr_usage, buf_size > 0 ? (u64)buf_size : 0);
  n = 0;
  datas = nullptr;
  if (qos_msg_exchange_and_get_client_cfg(mgr->app, master, fit, usage, &n, &datas)) {
    qelt_warn("failed to get qos data");
  } else {
    down_write(&mgr->rw_sem);
    struct qos_data* old = mgr->granted;
    u32 old_n = mgr->nr_granted;
    mgr->granted = datas;
    mgr->nr_granted = n;
    up_write(&mgr->rw_sem);
    qos_data_array_free(old, old_n);
  }
  node_put(master);
  return true;
}

// The statfs cache's capacity refresh: parallel target stats on "xq", the management server's
// report as the fallback. The refresh-busy flag keeps one work item per mount at a time.
#include "source/module/statfs_capacity.h"

#include "kernel/completion.h"
#include "kernel/list.h"
#include "kernel/slab.h"
#include "kernel/workqueue.h"
#include "source/app/app.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/module/statfs_cache.h"
#include "source/net/fs/opt_lib.h"
#include "source/net/fs/reqresp_fsync.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"
#include "source/os/os_time.h"

// The caller that moves refresh_busy from 0 to 1 queues the work item and waits for it; a caller
// that finds it set goes straight to the management server. The work sums the targets' answers,
// converts the sum to logical space and stores it, setting refresh_ok only on success. The waiter
// returns early only when the work completed in time and refresh_ok is set. The work can outlast
// its waiter, so it frees its own capacity_work and holds an in-flight count on the connection.
#define CAPACITY_WAIT_TICKS 1000
#define CAPACITY_MAX_MS 9999

struct capacity_work {
  struct work_struct work;
  struct app* app;
};

void qelt_ops_refresh_all_osds_capacity(struct app* app) {
  struct statfs_cache* cache = app->statfs_cache;
  u32 idle = 0;
  if (cache->refresh_busy.compare_exchange_strong(idle, 1)) {
    auto* w = static_cast<struct capacity_work*>(os_kzalloc(sizeof(struct capacity_work)));
    w->app = app;
    INIT_WORK(&w->work, qelt_ops_update_all_osds_capacity_work);
    // The result and the completion are reset before queue_work, because the work may run at once
    // and a later reset would wipe out its outcome.
    cache->refresh_ok = 0;
    // A waiter that gave up earlier must not leave the completion done for this one.
    reinit_completion(&cache->refresh_done);
    conn_ctx_inflight_inc(&app->conn);
    queue_work(app->conn.xq_wq, &w->work);
    const long left = wait_for_completion_interruptible_timeout(&cache->refresh_done, CAPACITY_WAIT_TICKS);
    // left is 0 after a timeout and negative after a signal; both lead to the fallback while the
    // work carries on.
    if (left > 0 && cache->refresh_ok.load()) return;
  }
  qelt_ops_update_all_osds_capacity_from_mgr(app);
}

void qelt_ops_update_all_osds_capacity_work(struct work_struct* work) {
  auto* w = container_of(work, struct capacity_work, work);
  struct app* app = w->app;
  struct statfs_cache* cache = app->statfs_cache;
  struct timespec64 start;
  ktime_get_ts64(&start);
  struct plist ids;
  plist_init(&ids);
  if (app->osd_mapper) osd_mapper_get_osds(app->osd_mapper, &ids);
  LIST_HEAD(reqs);
  if (!ids.count) {
    qelt_warn("unfound osds");
  } else {
    for (struct plist_node* i = ids.head; i; i = i->next) {
      auto* req = static_cast<struct qelt_opt_lib_req*>(os_kzalloc(OPT_LIB_SHORT_REQ_SIZE));
      qelt_ops_opt_lib_init_stat_stor_state(&reqs, req, (u16)plist_data_to_val(i->data));
    }
    qelt_ops_opt_lib_stat_storage_comm(app, &reqs);
    u64 total = 0, free = 0;
    bool ok = true;
    struct qelt_opt_lib_req* req;
    // One failed target voids the whole sum, since a partial total would show the cluster smaller
    // than it is.
    list_for_each_entry(req, &reqs, list) {
      if (req->result) {
        qelt_debug("err osd: %hu, ret: %s", req->osd_id, qelt_err_to_err_str((int)-req->result));
        ok = false;
        break;
      }
      // For a stat request, done carries the target's total bytes and left its free bytes.
      total += req->done;
      free += req->left;
      qelt_debug("osd: %hu, free/total size: %llu/%llu", req->osd_id, (unsigned long long)req->left,
                 (unsigned long long)req->done);
    }
    if (ok && qelt_ops_convert_to_logical_space(app, &total, &free)) {
      qelt_warn("failed to convert logical space");
      ok = false;
    }
    // A round longer than 9999 ms is discarded: the cache keeps its old figures and refresh_ok
    // stays 0.
    if (ok && os_time_elapsed_ms(&start) <= CAPACITY_MAX_MS) {
      set_statfs_cache_size(cache, total, free);
      cache->refresh_ok = 1;
      // The targets know bytes only: the inodes in use come from the management server's
      // report; without it the last count stays.
      u64 t = 0, f = 0, used = 0;
      // This second query runs before complete(), so its duration counts towards the waiter's 1000
      // ticks.
      if (qelt_ops_get_all_osds_capacity_msg(app, &t, &f, &used) == 0) set_statfs_cache_inodes(cache, used);
    }
  }
  struct qelt_opt_lib_req *req, *tmp;
  list_for_each_entry_safe(req, tmp, &reqs, list) {
    list_del(&req->list);
    kfree(req);
  }
  plist_uninit(&ids);
  cache->refresh_busy.store(0, std::memory_order_release);
  complete(&cache->refresh_done);
  kfree(w);
  // Dropped last, after the final use of app and the cache.
  conn_ctx_inflight_dec(&app->conn);
}

int qelt_ops_update_all_osds_capacity_from_mgr(struct app* app) {
  u64 total = 0, free = 0, used = 0;
  int st = qelt_ops_get_all_osds_capacity_msg(app, &total, &free, &used);
  if (st) return st;
  // The inode count needs no conversion, so it is kept even when converting the bytes fails below.
  if (app->statfs_cache) set_statfs_cache_inodes(app->statfs_cache, used);
  st = qelt_ops_convert_to_logical_space(app, &total, &free);
  if (st) {
    qelt_warn("failed to convert logical space");
    return st;
  }
  if (app->statfs_cache) set_statfs_cache_size(app->statfs_cache, total, free);
  return 0;
}

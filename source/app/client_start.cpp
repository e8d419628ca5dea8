// Client start and stop: the tables and run-time settings, the module objects with their
// threads, the four workqueues, the mount wait, and the shutdown's flush, stop and joins.
#include "kernel/random.h"
#include "kernel/rwsem.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "kernel/workqueue.h"
#include "source/app/client.h"
#include "source/app/client_iops.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/ops_state.h"
#include "source/fs/dcache_mapper.h"
#include "source/fs/file_open.h"
#include "source/fs/inode_handle.h"
#include "source/fs/pcc_cleaner.h"
#include "source/fs/pcc_mgr.h"
#include "source/module/ack_mgr.h"
#include "source/module/close_error_handler.h"
#include "source/module/core_sync.h"
#include "source/module/mds_reg.h"
#include "source/module/nic_detector.h"
#include "source/module/projquota_mgr.h"
#include "source/module/qos_mgr.h"
#include "source/module/sla_mgr.h"
#include "source/module/statfs_capacity.h"
#include "source/module/udp_handlers.h"
#include "source/module/udp_server.h"
#include "source/net/fs/reqresp_stat.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"
#include "source/os/os_thread.h"

// Every module object embeds its thread as its first member.
static struct os_thread* __client_module_thread(void* obj) { return static_cast<struct os_thread*>(obj); }

static const char* enabled_str(bool on) { return on ? "enabled" : "disabled"; }

void client_format_wq_name(char* buf, const char* suffix, u32 rand) {
  // Formatted whole, then cut to the workqueue name's 15 characters on purpose.
  char full[64];
  // For suffix "iq" and 0x1234abcd the full text is "qelt_iq:1234abcd", 16 characters; the copy
  // keeps "qelt_iq:1234abc" and a terminator.
  snprintf(full, sizeof(full), "qelt_%s:%08llx", suffix, (unsigned long long)(s64)(s32)rand);
  strscpy(buf, full, WQ_NAME_LEN);
}

static u32 __client_clamp_u32(u32 v, u32 lo, u32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Step 3: the run-time copies of the configuration.
void __client_init_settings(struct app* app) {
  const struct cfg* cfg = app->conn.cfg;
  app->qos_enabled = true;
  app->projquota_enabled = true;
  // The depth limit counts from the cluster's root, so the layers of the mounted source path are
  // added: a source three layers deep gives 18. Quota and QoS use the same limit.
  const u32 depth = get_dir_layers(cfg->mnt_src_path) + 15;
  app->projquota_max_depth = app->qos_max_depth = app->max_depth = depth;
  app->projquota_sync_sec = cfg->projquota_sync_sec;
  app->osd_upd_stats_sec = cfg->osd_upd_stats_sec;
  app->core_sync_timeout_sec = cfg->core_sync_timeout_sec;
  app->local_sla = cfg->enable_local_sla;
  app->esxi_nfs = cfg->enable_esxi_nfs;
  app->burst_buff = cfg->enable_burst_buff;
  app->symlink_cache = cfg->enable_symlink_cache;
  app->hardlink_as_symlink = cfg->enable_hardlink_as_symlink;
  app->admin = cfg->enable_admin;
  app->page_cache_hardlimit = cfg->enable_max_page_cache_hardlimit;
  app->remote_fsync = cfg->enable_remote_fsync;
  app->no_rw_open = cfg->enable_no_rw_open;
  app->conn.brain_split.store(false);
  app->conn.dump_msg.store(false);
  app->nfs_export = false;
  // Capped at 3600000 ms, one hour. The short form covers 1 to 99 ms; 0 does not count as short.
  app->defer_close_interval_ms = cfg->defer_close_interval_ms > 3600000 ? 3600000 : cfg->defer_close_interval_ms;
  app->short_defer_close = app->defer_close_interval_ms >= 1 && app->defer_close_interval_ms <= 99;
  // A global append or file lock overrides enable_single_mode, while ro_open is overridden by the
  // global file lock alone.
  app->single_mode = (cfg->enable_global_append_lock || cfg->enable_global_file_lock) ? false : cfg->enable_single_mode;
  app->ro_open = cfg->enable_global_file_lock ? false : cfg->enable_ro_open;
  app->cache_dir_valid_ms = cfg->cache_dir_valid_ms;
  app->cache_file_valid_ms = cfg->cache_file_valid_ms;
  app->cache_inode_valid_ms = cfg->cache_inode_valid_ms;
  app->cache_page_valid_ms = cfg->cache_page_valid_ms;
  app->cache_readdir_valid_ms = 0;
  const u64 inodes = cfg->max_inode_cache_counts;
  // Small limits are raised to 4096, so 100 becomes 4096 and 5000 stays. Zero is left as it is and
  // not raised.
  app->max_inode_cache_counts = (inodes >= 1 && inodes <= 4095) ? 4096 : inodes;
  app->max_page_cache_gbytes = cfg->max_page_cache_gbytes;
  u64 defer = cfg->max_defer_close_files;
  // Zero passes through; other values end up between 10000 and 100000000. For example 500 becomes
  // 10000.
  if (defer >= 1 && defer <= 9999) defer = 10000;
  if (defer > 100000000) defer = 100000000;
  app->max_defer_close_files = defer;
  // Twice the possible CPUs, kept within 32 to 64: 8 CPUs give 32, 24 give 48 and 64 give 64. The
  // semaphore below starts with that many slots.
  app->aio_max_iodepth = __client_clamp_u32(2 * num_possible_cpus(), 32, 64);
  sema_init(&app->aio_sem, (int)app->aio_max_iodepth);
  app->aio = false;
  // A level outside 0 to 5 leaves the current one in force. The variable is global, so the last
  // mount to set it decides for the others too.
  if (cfg->log_level >= 0 && cfg->log_level <= 5) qelt_trace_level = cfg->log_level;
  app->rdma_mode = (u32)cfg->rdma_mode;
  qelt_info("single_mode %s, ro_open: %s, set cache time: %d/%d/%d", enabled_str(app->single_mode),
            enabled_str(app->ro_open), (int)app->cache_dir_valid_ms, (int)app->cache_file_valid_ms,
            (int)app->cache_inode_valid_ms);
  qelt_info("set aio max iodepth: %u", app->aio_max_iodepth);
  qelt_info("set enable_aio: %u", (u32)app->aio);
  qelt_debug("get update osd stats secs default %d", (int)app->osd_upd_stats_sec);
}

// Stores the state and returns the same value, so a failing step can record and report it in one
// statement.
static int __client_fail(struct app* app, u32 state) {
  app->state = state;
  return (int)state;
}

static int __client_modules_failed(struct app* app, const char* what) {
  qelt_warn("%s", what);
  qelt_warn("failed to init func modules");
  return __client_fail(app, APP_STATE_MODULES_FAILED);
}

static void client_dcache_sync(struct app* app) {
  if (app->dcache_mapper) dcache_mapper_core_sync(app->dcache_mapper);
}

// The file system's services that the core sync loop calls.
static const struct core_sync_fs_ops client_core_sync_fs_ops = {
    .dcache_sync = client_dcache_sync,
};

// The data path's request for fresh target states, taken by the core sync's next pass.
static void __client_request_osd_stats_refresh(struct app* app) {
  // Only raises a flag and does not wait. The null test covers calls made while there is no core
  // sync object.
  if (app->core_sync) app->core_sync->req_osd_stats.store(1);
}

// Step 4: the module objects; only the UDP server, client cache, NIC detector and close-retry
// constructions can fail here.
static int __client_init_modules(struct app* app) {
  auto* server = static_cast<struct udp_server*>(os_kzalloc(sizeof(struct udp_server)));
  // On failure the server is freed here and not put on the app, so client_stop and client_uninit
  // see null. The later failures leave their finished objects on the app for those two.
  if (!udp_server_init(server, app, app->conn.local_node)) {
    kfree(server);
    return __client_modules_failed(app, "failed to init udp_server module");
  }
  app->udp_server = server;
  app->core_sync = core_sync_construct(app);
  // Set before client_start runs the core sync thread, so its loop finds the operations in place.
  app->core_sync->fs_ops = &client_core_sync_fs_ops;
  app->request_osd_stats_refresh = __client_request_osd_stats_refresh;
  app->close_file_with_retries = qelt_ops_assistant_close_file;
  app->ack_mgr = ack_mgr_construct(app);
  app->projquota_mgr = projquota_mgr_construct(app);
  app->qos_mgr = qos_mgr_construct(app);
  app->sla_mgr = sla_mgr_construct(app);
  app->pcc_cleaner = pcc_cleaner_construct(app);
  app->pcc_mgr = pcc_mgr_construct(app);
  // The constructor returns null when the client cache is on but its local directory cannot be
  // opened.
  if (!app->pcc_mgr) return __client_modules_failed(app, "failed to init client cache module");
  app->nic_detector = nic_detector_construct(app);
  if (!app->nic_detector) return __client_modules_failed(app, "failed to init nic detector module");
  // Published only once the detector exists; client_uninit clears it again before the detector is
  // destroyed.
  app->conn.nic_detector_ops = &nic_detector_conn_ops;
  app->close_error_handler = close_error_handler_construct(app);
  if (!app->close_error_handler) return __client_modules_failed(app, "failed to init close eh module");
  qelt_debug("modules initialized");
  return 0;
}

// Step 5: with a cluster named by DNS, the UDP server alone learns every management address.
static int __client_fetch_mgr_ips(struct app* app) {
  struct os_thread* udp = __client_module_thread(app->udp_server);
  os_thread_start(udp);
  if (!os_thread_was_started(udp)) return __client_fail(app, APP_STATE_MODULES_FAILED);
  // A failure returns with the UDP thread still running. That is allowed, because the server is on
  // the app and client_stop ends and joins it.
  if (!get_all_mgr_ips(app, app->udp_server, true)) {
    qelt_err_nrl("failed to send get all mgr ip msg to mgr server");
    qelt_warn("failed to get all mgr ip for client");
    return __client_fail(app, APP_STATE_MGR_IPS_FAILED);
  }
  // The thread must have ended completely before client_start starts the same os_thread a second
  // time, hence the join and not just the request.
  os_thread_self_terminate(udp);
  __client_wait_for_module_stop(udp);
  // Started again with the others below.
  udp->task = nullptr;
  return 0;
}

// The name goes in as an argument of "%s" and so is not read as a format itself. WQ_MEM_RECLAIM
// gives the queue a rescuer thread, so its work can proceed when memory is short.
static struct workqueue_struct* __client_alloc_wq(const char* suffix, u32 rand, int max_active) {
  char name[WQ_NAME_LEN];
  client_format_wq_name(name, suffix, rand);
  return alloc_workqueue("%s", WQ_UNBOUND | WQ_MEM_RECLAIM, max_active, name);
}

// Step 6: the four workqueues, one random number per mount in their names.
static int __client_init_workqueues(struct app* app) {
  const u32 rand = get_random_u32();
  const int cpus = (int)num_online_cpus();
  app->iq_wq = __client_alloc_wq("iq", rand, cpus);
  app->conn.xq_wq = __client_alloc_wq("xq", rand, cpus);
  // With a limit of 1 this unbound queue runs one work item at a time, while the other three may
  // run as many as there are online CPUs.
  app->cq_wq = __client_alloc_wq("cq", rand, 1);
  // The lock and tree must be ready before the start goes on to run the module threads.
  init_rwsem(&app->defer_close_lock);
  app->defer_close_tree = RB_ROOT;
  app->dq_wq = __client_alloc_wq("dq", rand, cpus);
  // Checked together after the four allocations; those that succeeded stay on the app, and
  // client_stop destroys them.
  if (!app->iq_wq || !app->conn.xq_wq || !app->cq_wq || !app->dq_wq) {
    qelt_warn("failed to init async workqueues");
    return __client_fail(app, APP_STATE_MODULES_FAILED);
  }
  return 0;
}

// The ten module threads in their start order.
static void __client_module_threads(struct app* app, struct os_thread* out[10]) {
  void* objs[10] = {app->udp_server, app->core_sync,   app->ack_mgr, app->projquota_mgr, app->qos_mgr,
                    app->sla_mgr,    app->pcc_cleaner, app->pcc_mgr, app->nic_detector,  app->close_error_handler};
  // Works because the thread is the first member of the module objects, so the object's address is
  // also the thread's.
  for (int i = 0; i < 10; i++) out[i] = objs[i] ? __client_module_thread(objs[i]) : nullptr;
}

// The steps depend on each other: the tables and settings read the configuration, the modules need
// the local node, and the threads need the workqueues. A failure undoes nothing here; the caller
// must follow a non-zero result with client_stop and client_uninit.
int client_start(struct app* app) {
  if (!__client_data_obj_init(app, app->mnt_cfg)) {
    qelt_warn("failed to init common objs");
    return __client_fail(app, APP_STATE_OBJS_FAILED);
  }
  client_iops_build(app);
  __client_init_settings(app);
  int ret = __client_init_modules(app);
  if (ret) return ret;
  if (app->conn.cfg->cluster_server && app->conn.cfg->cluster_server[0]) {
    ret = __client_fetch_mgr_ips(app);
    if (ret) return ret;
  }
  ret = __client_init_workqueues(app);
  if (ret) return ret;
  __app_log_infos(app);
  qelt_debug("starting up modules");
  struct os_thread* threads[10];
  __client_module_threads(app, threads);
  // The threads are started in one pass and checked in a second. If one did not start, the others
  // may already be running, and client_stop joins them.
  for (struct os_thread* t : threads) os_thread_start(t);
  for (struct os_thread* t : threads) {
    if (!os_thread_was_started(t)) {
      qelt_warn("failed to start kthread");
      return __client_fail(app, APP_STATE_MODULES_FAILED);
    }
  }
  qelt_debug("modules running");
  // A first short wait whose result does not decide the mount; the check below does that when a
  // timeout is configured.
  core_sync_wait_for_mgr_init(app->core_sync, 1000);
  const u32 wait_ms = app->conn.cfg->mnt_wait_timeout_ms;
  // With a timeout of 0 the mount succeeds without asking whether the servers answer. The state
  // returned is still the one client_init set.
  if (wait_ms == 0 || __client_mount_wait_check(app, wait_ms)) return (int)app->state;
  qelt_warn(
      "--**--failed to mount check, please stop firewalld and selinux, then recheck cfg about /etc/qelt/net<stor "
      "CIDR> or interfaces-client");
  return __client_fail(app, APP_STATE_MODULES_FAILED);
}

static u32 __client_elapsed_ms(const struct timespec64* start) {
  struct timespec64 now;
  ktime_get_ts64(&now);
  // The two parts are added as unsigned numbers, so a negative nanosecond difference comes out
  // right by wrapping. From 10.9 s to 12.1 s it is 2000 plus the wrapped -800, which gives 1200.
  return (u32)((now.tv_sec - start->tv_sec) * 1000) + (u32)((now.tv_nsec - start->tv_nsec) / 1000000);
}

bool __client_mount_wait_check(struct app* app, u32 timeout_ms) {
  // Retries are off during the wait, so that a dead server makes a request fail and the loop can
  // look at its time limit. The three ways out of the method put the saved value back.
  const bool saved_retry = app->conn.retry.load();
  client_set_retry(app, false);
  struct timespec64 start;
  ktime_get_ts64(&start);
  int stat_status = 1;
  bool mgr_failed = false;
  // Grows by 16000 after a failed pass and is capped at the loop's top: 16, 32, 48 and then 60
  // seconds.
  s32 pause_ms = APP_MOUNT_WAIT_STEP_MS;
  for (;;) {
    // The limit is checked only between passes, so the wait can last longer than asked. With 30000
    // ms and quick failures, passes run at about 0 and 16 s, and the loop ends after the second
    // pause at about 48 s.
    if (__client_elapsed_ms(&start) >= timeout_ms) break;
    if (fatal_signal_pending(current)) {
      // At the lowest log levels a killed mount returns without a message; otherwise it leaves the
      // loop and reports like a timeout.
      if (qelt_trace_level < 2) {
        client_set_retry(app, saved_retry);
        return false;
      }
      qelt_warn("catch a signal of interrupt");
      break;
    }
    if (pause_ms > APP_MOUNT_WAIT_MAX_PAUSE_MS) pause_ms = APP_MOUNT_WAIT_MAX_PAUSE_MS;
    // No extra pause follows this failure, since the call itself waits up to
    // APP_MOUNT_WAIT_MGR_MS, and pause_ms does not grow.
    if (!core_sync_wait_for_mgr_init(app->core_sync, APP_MOUNT_WAIT_MGR_MS)) {
      mgr_failed = true;
      continue;
    }
    mgr_failed = false;
    qelt_debug("mgr init ok, will register node to mds");
    core_sync_register_node_to_mds_with_ack(app->core_sync, 1000, 2);
    qelt_debug("register node to mds ok");
    // Success takes both answers: the capacities from the management server and then the stat of
    // the root, which shows that the metadata server answers as well.
    if (qelt_ops_update_all_osds_capacity_from_mgr(app) == 0) {
      struct entry_stat root_stat;
      stat_status = qelt_ops_reqresp_stat_root(app, &root_stat);
      if (stat_status == 0) {
        client_set_retry(app, saved_retry);
        return true;
      }
    }
    os_thread_sleep(pause_ms);
    pause_ms += APP_MOUNT_WAIT_STEP_MS;
  }
  // Tells what the last pass got stuck on, not what failed first: if the management server
  // answered in that pass, the message names the metadata server.
  if (mgr_failed) {
    qelt_warn("--**-- mount failed, please recheck %s is running ? err: %s", "mgr", "");
    // The line above names no address; the one who mounts needs to know where the client looked.
    down_read(&app->cluster_addr_lock);
    // The lock is held across the print because the UDP handlers can replace and free the address
    // list.
    qelt_warn("no management server answered at %s (udp port %hu) within %u ms",
              app->cluster_addr ? app->cluster_addr : "", (u16)app->conn.cfg->conn_mgr_port_udp, timeout_ms);
    up_read(&app->cluster_addr_lock);
  } else
    qelt_warn("--**-- mount failed, please recheck %s is running ? err: %s", "mds", qelt_err_to_err_str(stat_status));
  client_set_retry(app, saved_retry);
  return false;
}

void __client_wait_for_module_stop(struct os_thread* thread) {
  // A thread that did not start cannot be joined, so both this case and a missing module return at
  // once.
  if (!thread || !os_thread_was_started(thread)) return;
  // The timed join keeps a normal stop silent. A slower module is named in the log before the wait
  // without limit, so a hanging unmount shows which one it waits for.
  if (os_thread_timed_join(thread, APP_MODULE_STOP_WAIT_MS)) return;
  qelt_warn("waiting for this module to stop: %s", os_thread_get_name(thread));
  os_thread_join(thread);
  qelt_info("module stopped: %s", os_thread_get_name(thread));
}

static void __client_request_stop(void* obj) {
  if (obj) os_thread_self_terminate(__client_module_thread(obj));
}

// Takes the pointer by reference and clears it, so a queue that was not created, or is already
// destroyed, is skipped.
static void __client_destroy_wq(struct workqueue_struct*& wq) {
  if (!wq) return;
  flush_workqueue(wq);
  destroy_workqueue(wq);
  wq = nullptr;
}

// Works in three phases: ask the modules to stop, join them, then destroy the workqueues. Asking
// them together first lets them wind down at the same time instead of one after another. The
// module objects stay allocated until client_uninit. It also takes a client whose start failed
// part way, hence the null tests.
void client_stop(struct app* app) {
  // Without a configuration the start failed at its first step, so there are no threads or queues
  // to stop.
  if (!app->conn.cfg) return;
  if (app->pcc_mgr) {
    pcc_mgr_disable_cache(app->pcc_mgr);
    __client_request_stop(app->pcc_mgr);
  }
  if (app->pcc_cleaner) {
    // The limits are set to zero before the stop request. WRITE_ONCE is used because other threads
    // may be reading them at this moment.
    WRITE_ONCE(app->max_inode_cache_counts, 0);
    WRITE_ONCE(app->max_page_cache_gbytes, 0);
    __client_request_stop(app->pcc_cleaner);
  }
  __client_request_stop(app->sla_mgr);
  __client_request_stop(app->qos_mgr);
  if (app->projquota_mgr) {
    __client_request_stop(app->projquota_mgr);
    WRITE_ONCE(app->projquota_enabled, false);
    // The wake-up comes after the stop request and the cleared flag, so that the woken thread
    // finds both already set.
    projquota_mgr_wakeup(app->projquota_mgr);
  }
  if (app->ack_mgr) {
    __client_request_stop(app->ack_mgr);
    // Its idle wait is on its queue, not on the stop request.
    ack_mgr_wakeup(app->ack_mgr);
  }
  __client_request_stop(app->core_sync);
  if (app->udp_server) udp_server_request_stop(app->udp_server);
  __client_request_stop(app->nic_detector);
  __client_request_stop(app->close_error_handler);
  // Done before the joins: a module thread in the middle of a request should not hold up the stop
  // with further tries, unless the configuration asks for retries at unmount.
  if (!app->conn.cfg->conn_umount_retries) client_set_retry(app, false);
  void* order[10] = {app->pcc_cleaner, app->pcc_mgr,   app->sla_mgr,    app->qos_mgr,      app->projquota_mgr,
                     app->ack_mgr,     app->core_sync, app->udp_server, app->nic_detector, app->close_error_handler};
  // The joins have no final time limit, so after this loop no module thread is left running.
  for (void* obj : order) __client_wait_for_module_stop(obj ? __client_module_thread(obj) : nullptr);
  // Only now, as a running module thread could still queue work. Each queue is flushed before it
  // is destroyed, so pending items are run and not dropped.
  __client_destroy_wq(app->iq_wq);
  __client_destroy_wq(app->conn.xq_wq);
  __client_destroy_wq(app->cq_wq);
  __client_destroy_wq(app->dq_wq);
}

// Called by kill_sb while the module threads still run. It empties the queues but keeps them,
// because the eviction of the inodes comes later and client_stop destroys them after that.
void client_flush_workqueues(struct app* app) {
  if (!app) return;
  // Comes first, so that work resulting from the deferred releases is covered by the waits below.
  qelt_inode_flush_all_defer_gc_fh(app);
  // The counter decides, not the completion: a wake-up or a timeout just leads to another look at
  // it. The timeout also lets the remaining number be logged from time to time. There is no upper
  // limit on the whole wait.
  while (atomic64_read(&app->conn.all_inflight_async_works) != 0) {
    wait_for_completion_timeout(&app->conn.async_works_done, 1000);
    const s64 left = atomic64_read(&app->conn.all_inflight_async_works);
    if (left) qelt_info("wait all_inflight_async_works: %d", (int)left);
  }
  // The pointers may be null when the start did not get as far as creating the queues.
  struct workqueue_struct* wqs[4] = {app->iq_wq, app->conn.xq_wq, app->cq_wq, app->dq_wq};
  for (struct workqueue_struct* wq : wqs) {
    if (wq) flush_workqueue(wq);
  }
}

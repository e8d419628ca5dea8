// The core sync object of a mount: the "qelt_main_mgr" thread that finds the master management
// server, registers the client with it, fills the node stores and cluster maps from it, keeps
// them current in its loop and unregisters when the mount ends; the refresh request words that
// other threads set for the loop; the wait for the first initialisation.
#pragma once

#include <atomic>

#include "kernel/mutex.h"
#include "kernel/time.h"
#include "kernel/types.h"
#include "kernel/wait.h"
#include "source/module/mds_reg.h"
#include "source/os/os_thread.h"

struct app;
struct cfg;
struct udp_server;
struct node_host_lib;
struct core_sync;

#define CORE_SYNC_THREAD_NAME "qelt_main_mgr"
#define CORE_SYNC_HB_WAIT_MS 1000
#define CORE_SYNC_HB_PASSES 2

// The stages that the thread body, the full sync and the loop run. The object is built with the
// default table; tests that pin the loop's schedule give it one of their own.
struct core_sync_ops {
  bool (*wait_for_mgr_hb)(struct core_sync* cs) = nullptr;
  bool (*upd_mgr_status)(struct core_sync* cs) = nullptr;  // true: the master answered the probe
  bool (*register_node)(struct core_sync* cs) = nullptr;
  void (*reregister_node)(struct core_sync* cs) = nullptr;
  void (*fetch_and_sync_mds_nodes)(struct core_sync* cs) = nullptr;
  void (*fetch_and_sync_oss_nodes)(struct core_sync* cs) = nullptr;
  void (*fetch_and_sync_client_nodes)(struct core_sync* cs) = nullptr;
  void (*fetch_and_sync_osd_mappings)(struct core_sync* cs) = nullptr;
  void (*fetch_and_sync_zone_mappings)(struct core_sync* cs) = nullptr;
  int (*upd_osd_stats_and_mgroups)(struct core_sync* cs, u32 node_type) = nullptr;
  void (*upd_standby_groups)(struct core_sync* cs) = nullptr;
  void (*upd_s3_info)(struct core_sync* cs) = nullptr;
  void (*refresh_projquota)(struct core_sync* cs) = nullptr;
  void (*refresh_mgr_addrs)(struct core_sync* cs) = nullptr;  // when no master is known
  void (*queue_delayed_unlocks)(struct core_sync* cs) = nullptr;
  u32 (*drop_idle_conns)(struct core_sync* cs) = nullptr;
  void (*release_low_prio_conns)(struct core_sync* cs) = nullptr;
  void (*dcache_sync)(struct core_sync* cs) = nullptr;
};

// What the loop asks of the file system, which stands above this thread: the client object fills
// the table when it builds the object; without one the step does nothing.
struct core_sync_fs_ops {
  void (*dcache_sync)(struct app* app) = nullptr;  // drops aborted and expired directory listings
};

extern const struct core_sync_ops core_sync_default_ops;

struct core_sync {
  struct os_thread thread;  // first; "qelt_main_mgr", body __core_sync_run
  struct app* app;
  struct cfg* cfg;
  struct udp_server* udp_server;
  struct node_host_lib* mgr_store;
  struct node_host_lib* mds_store;
  struct node_host_lib* osd_store;
  bool mgr_inited;  // under init_mutex
  struct mutex init_mutex;
  struct os_condition init_queue;  // woken (all) when mgr_inited is set
  std::atomic<bool> registered;
  // Refresh requests: other threads store 1, the loop takes them by exchange with 0.
  std::atomic<u64> req_osd_stats;
  std::atomic<u64> req_s3_info;
  std::atomic<u64> req_mds_nics;
  std::atomic<u64> req_oss_nics;
  const struct core_sync_ops* ops;
  const struct core_sync_fs_ops* fs_ops;
  struct core_sync_unlocks unlocks;  // the delayed unlocks
};

struct core_sync* core_sync_construct(struct app* app);
void core_sync_destruct(struct core_sync* cs);
// True when the first initialisation is over on return; timeout 0 waits without limit.
bool core_sync_wait_for_mgr_init(struct core_sync* cs, u32 timeout_ms);

void __core_sync_run(struct os_thread* thread);
void _core_sync_loop(struct core_sync* cs);
void __core_sync_mgr_init(struct core_sync* cs);
void __core_sync_full_sync(struct core_sync* cs);

// Default stages.
bool __core_sync_wait_for_mgr_hb(struct core_sync* cs);
bool __core_sync_upd_mgr_status(struct core_sync* cs);
bool __core_sync_register_node(struct core_sync* cs);
void __core_sync_reregister_node(struct core_sync* cs);
void __core_sync_unregister_node(struct core_sync* cs);
void __core_sync_fetch_and_sync_mds_nodes(struct core_sync* cs);
void __core_sync_fetch_and_sync_oss_nodes(struct core_sync* cs);
void __core_sync_fetch_and_sync_client_nodes(struct core_sync* cs);
void __core_sync_fetch_and_sync_osd_mappings(struct core_sync* cs);
void __core_sync_fetch_and_sync_zone_mappings(struct core_sync* cs);
int __core_sync_upd_osd_stats_and_mgroups(struct core_sync* cs, u32 node_type);
void __core_sync_upd_standby_groups(struct core_sync* cs);
void __core_sync_upd_s3_info(struct core_sync* cs);
u32 __core_sync_drop_idle_conns(struct core_sync* cs);
u32 __core_sync_drop_idle_conns_by_store(struct node_host_lib* store);

// "qelt:%u" with the local numeric id, given to the calling task.
void core_sync_set_task_name(struct core_sync* cs);
// Milliseconds from `from` to `to`, counted in 64 bits (negative spans give 0).
u64 core_sync_ms_between(const struct timespec64* from, const struct timespec64* to);
// The mount time text: the wall-clock seconds given plus 8 hours, "YYYY-MM-DD hh:mm:ss".
void core_sync_format_mnt_time(time64_t real_secs, char* buf, size_t size);

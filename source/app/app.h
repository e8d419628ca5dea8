// The per-mount client object `app`: every object, list, thread and run-time switch of one
// mount. The mount operation allocates it zero-filled; client.h builds, starts, stops and frees
// what it holds.
#pragma once

#include <atomic>

#include "kernel/atomic.h"
#include "kernel/completion.h"
#include "kernel/rbtree.h"
#include "kernel/rwsem.h"
#include "kernel/semaphore.h"
#include "kernel/spinlock.h"
#include "kernel/string.h"
#include "kernel/types.h"
#include "source/common/lib/plist.h"
#include "source/common/nodes/conn_ctx.h"

struct mnt_cfg;
struct cfg;
struct net_filter;
struct node;
struct node_host_lib;
struct osd_mapper;
struct zone_mapper;
struct mirror_mapper;
struct standby_mapper;
struct osd_stat_stor;
struct s3_stor;
struct ack_stor;
struct statfs_cache;
struct dcache_mapper;
struct entry_info;
struct remote_io_info;
struct file_event;
struct buff_stor;
struct udp_server;
struct core_sync;
struct ack_mgr;
struct projquota_mgr;
struct qos_mgr;
struct sla_mgr;
struct pcc_mgr;
struct pcc_cleaner;
struct nic_detector;
struct close_error_handler;
struct qelt_file_lock_ops;
struct workqueue_struct;
struct inode_operations;
struct super_block;

// Start states of a mount.
enum : u32 {
  APP_STATE_RUNNING = 0,
  APP_STATE_OBJS_FAILED = 2,     // building the client objects failed
  APP_STATE_MODULES_FAILED = 3,  // a module object, a thread, a workqueue or the mount wait failed
  APP_STATE_MGR_IPS_FAILED = 5,  // fetching the management address list failed
};

struct app {
  u32 state;
  struct mnt_cfg* mnt_cfg;
  // The transport record: the configuration (cfg), the two filters (subnet_filter,
  // tcp_only_filter), the local node (local_node), the node stores (mgr_nodes, mds_nodes,
  // oss_nodes), all_nodes_references, meta_mirrors, xq_wq, all_inflight_async_works with
  // async_works_done, buff_stor and the switches retry, brain_split, dump_msg and
  // cluster_is_ipv6. Those fields of the client object live there, once.
  struct conn_ctx conn;
  str_cpy_list ifaces;
  struct plist prefer_mds;  // u16 ids held in the nodes
  struct plist prefer_oss;
  struct plist prefer_bps_numa_nodes;
  struct plist prefer_iops_numa_nodes;
  struct osd_mapper* osd_mapper;
  struct zone_mapper* zone_mapper;
  struct mirror_mapper* storage_mirrors;
  struct standby_mapper* standby_mapper;
  struct osd_stat_stor* osd_states;
  struct osd_stat_stor* mds_states;
  struct s3_stor* s3_stor;
  struct ack_stor* ack_stor;
  struct statfs_cache* statfs_cache;
  struct dcache_mapper* dcache_mapper;
  struct udp_server* udp_server;
  struct core_sync* core_sync;
  struct ack_mgr* ack_mgr;
  struct projquota_mgr* projquota_mgr;
  struct qos_mgr* qos_mgr;
  struct sla_mgr* sla_mgr;
  struct pcc_mgr* pcc_mgr;
  struct pcc_cleaner* pcc_cleaner;
  struct nic_detector* nic_detector;
  struct close_error_handler* close_error_handler;
  const struct qelt_file_lock_ops* file_lock_ops;  // the file layer's, set when the super block is filled
  struct workqueue_struct* iq_wq;
  struct workqueue_struct* cq_wq;
  struct rw_semaphore defer_close_lock;
  struct rb_root defer_close_tree;
  struct workqueue_struct* dq_wq;
  std::atomic<u64> ack_seq;  // numbers the ack ids of lock requests and registrations
  std::atomic<bool> unmounting;
  bool benchmark;
  bool qos_enabled;
  bool projquota_enabled;
  u32 projquota_max_depth;
  u32 qos_max_depth;
  u32 max_depth;
  u32 rdma_mode;
  std::atomic<u32> nr_clients;
  std::atomic<u32> nr_oss;
  u32 projquota_sync_sec;
  u32 osd_upd_stats_sec;
  u32 core_sync_timeout_sec;
  bool local_sla;
  bool esxi_nfs;
  bool aio;
  u32 aio_max_iodepth;
  struct semaphore aio_sem;
  bool remote_fsync;
  bool ro_open;
  bool no_rw_open;
  bool admin;
  bool single_mode;
  bool burst_buff;
  bool symlink_cache;
  bool hardlink_as_symlink;
  bool page_cache_hardlimit;
  bool nfs_export;
  u32 cache_page_valid_ms;
  u32 cache_dir_valid_ms;
  u32 cache_file_valid_ms;
  u32 cache_inode_valid_ms;
  u32 cache_readdir_valid_ms;
  u32 defer_close_interval_ms;
  bool short_defer_close;
  u64 max_inode_cache_counts;
  u64 max_page_cache_gbytes;
  u64 current_page_cache_counts;
  u64 max_defer_close_files;
  u64 current_open_files;
  u64 current_defer_close_files;
  struct completion open_slot_freed;
  u32 s_dev;
  char* cluster_addr;                     // the management addresses in use, comma-separated
  struct rw_semaphore cluster_addr_lock;  // guards cluster_addr and conn.cluster_is_ipv6
  struct inode_operations* file_iops;
  struct inode_operations* symlink_iops;
  struct inode_operations* dir_iops;
  struct inode_operations* special_iops;
  bool mounted;
  struct super_block* sb;  // not owned
  // Asks the core sync for fresh target states at its next pass (the data path finds a group
  // or a copy it does not know); none: nothing is asked.
  void (*request_osd_stats_refresh)(struct app* app);
  // Closes a handle through the close path of the file system, whose retries take a close that
  // failed for want of the server (for a layer below it that must undo an open); none: a plain
  // close request.
  int (*close_file_with_retries)(const struct entry_info* ei, const struct remote_io_info* rio, struct file_event* ev);
  dev_t anon_dev;  // the kernel's number for the super block, given back at unmount
  // The root inode's entry info was replaced by the root entry info; the root was refreshed.
  std::atomic<bool> root_ei_copied;
  std::atomic<bool> root_refreshed;
  // The lazy unmount of a vanished cluster directory was started (once per mount).
  std::atomic<bool> vanished_umount_started;
  // /proc's config view reads what the mount writes meanwhile: the configuration's two time texts
  // (client_mnt_time, mnt_src_path_atime), written and copied whole under this lock, and the
  // mounted flag, set and cleared under it, so that the super block's backing device is read
  // only while it is there.
  spinlock_t mnt_time_lock;
};

static inline void app_set_mnt_time_text(struct app* app, char* field, size_t size, const char* text) {
  spin_lock(&app->mnt_time_lock);
  strscpy(field, text, size);
  spin_unlock(&app->mnt_time_lock);
}
static inline void app_set_mounted(struct app* app, bool mounted) {
  spin_lock(&app->mnt_time_lock);
  WRITE_ONCE(app->mounted, mounted);
  spin_unlock(&app->mnt_time_lock);
}
static inline void app_get_mnt_time_text(struct app* app, const char* field, char* out, size_t size) {
  spin_lock(&app->mnt_time_lock);
  strscpy(out, field, size);
  spin_unlock(&app->mnt_time_lock);
}

// The client object whose transport record this is (the way up for the services the transport
// reaches through the client object's tables).
static inline struct app* app_of_conn(struct conn_ctx* cc) { return container_of(cc, struct app, conn); }

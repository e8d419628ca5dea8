// The per-mount configuration record `cfg`: one typed field per configuration key, the derived
// values, and the ordered loading map that carries key/value pairs from defaults, mount options
// and the configuration file to the key parser. Built once per mount, read-only afterwards.
#pragma once

#include "kernel/rbtree.h"
#include "kernel/types.h"

struct mnt_cfg;

// One pair of the loading map; key and value are owned copies.
struct cfg_map_elem {
  struct rb_node node;
  char* key;
  char* value;
};

// The loading map: a red-black tree of pairs in ascending key order under `cmp`, with their count.
struct cfg_map {
  struct rb_root root;
  u64 count;
  int (*cmp)(const char* a, const char* b);
};

#define CFG_CLIENT_MNT_TIME_LEN 64

struct cfg {
  // Sources, identity and logging.
  char* cfg_file;
  char* cfg_client_id;
  s32 log_level;
  bool enable_admin;
  // Unlocks the admin mode and the benchmark mode through /proc; from the configuration file
  // only, never shown or logged.
  char* admin_access_code;
  char* mnt_src_path;
  char* mnt_dest_path;
  // Written by the registration with the management server: wall-clock time + 8 h.
  char client_mnt_time[CFG_CLIENT_MNT_TIME_LEN];
  // Written at mount: the access time of the mounted cluster directory.
  char mnt_src_path_atime[CFG_CLIENT_MNT_TIME_LEN];

  // Cluster and ports.
  char* cluster_addr;
  bool cluster_addr_is_ipv6;
  char* cluster_server;
  u32 zone_id;
  s32 conn_mgr_port;
  s32 conn_mds_port;
  s32 conn_oss_port;
  s32 conn_mgr_port_udp;
  s32 conn_mds_port_udp;
  s32 conn_oss_port_udp;
  s32 conn_client_port_udp_base;
  s32 conn_client_port_udp_shift;
  s32 conn_client_port_udp;

  // Interfaces, filters and RDMA.
  char* conn_ip_whitelist_file;
  char* conn_ip_whitelist;
  char* conn_subnet_filter_file;
  char* conn_subnet_filter;
  char* rdma_excluded_ips;
  bool enable_rdma;
  bool enable_multi_channel;
  s32 rdma_mode;
  s32 rdma_tos;
  u32 rdma_buf_size;
  u32 rdma_buf_num;
  u32 tcp_buf_size;

  // Connections, requests and timeouts.
  u32 nr_conn_socks_pernode;
  u32 conn_max_concurrent_attempts;
  u32 conn_fallback_sec;
  u32 conn_rw_retry_sec;
  bool conn_umount_retries;
  u32 sock_conn_timeout_sec;
  u32 sock_send_timeout_sec;
  u32 sock_recv_timeout_sec;
  u32 tcp_keep_idle_secs;
  u32 tcp_keep_interval_secs;
  u32 tcp_keep_count;
  char* conn_auth_file;
  char* conn_auth_cfg;
  s32 conn_msg_buf_size;
  s32 conn_msg_buf_num;

  // Cluster synchronisation and capacity.
  u32 core_sync_timeout_sec;
  u32 osd_upd_stats_sec;
  u32 osd_down_timeout_sec;
  u32 statfs_cache_sec;
  u32 multiplied_dir_size;

  // File data and attribute caching.
  bool enable_cache;
  s32 pagecache_bypass_threshold;
  u32 cache_page_valid_ms;
  u32 cache_dir_valid_ms;
  u32 cache_file_valid_ms;
  u32 cache_inode_valid_ms;
  u32 cache_readdir_valid_ms;
  u32 max_inode_cache_counts;
  u32 max_page_cache_gbytes;
  bool enable_max_page_cache_hardlimit;
  u32 inode_block_bits;
  bool refresh_when_get_attr;
  bool enable_symlink_cache;
  bool enable_burst_buff;

  // Open, close, sync and locks.
  bool enable_single_mode;
  bool enable_global_file_lock;
  bool enable_global_append_lock;
  bool enable_remote_fsync;
  bool enable_sync_on_close;
  bool enable_session_check_on_close;
  bool enable_ro_open;
  bool enable_no_rw_open;
  u32 defer_close_interval_ms;
  u32 max_defer_close_files;
  bool enable_lazy_read_eof;
  bool enable_aio;
  u32 file_event_log_mask;

  // Attributes, NFS and links.
  bool enable_xattr;
  bool enable_acl;
  bool enable_esxi_nfs;
  bool enable_nfsv4;
  bool rename_busy_for_nfs;
  bool enable_hardlink_as_symlink;
  bool enable_uid_quota;

  // Quota, SLA, client cache and placement.
  u32 projquota_sync_sec;
  u32 projquota_round_up_size_in_MB;
  bool enable_local_sla;
  bool enable_pcc;
  char* pcc_mnt_path;
  u32 pcc_expire_secs;
  char* prefer_mds_file;
  char* prefer_mds;
  char* prefer_oss_file;
  char* prefer_oss;
  char* prefer_bps_numa_nodes;
  char* prefer_iops_numa_nodes;
  u32 mnt_wait_timeout_ms;

  // Derived after loading.
  u32 conn_num_comm_retries;
  u32 inode_block_size;
  bool acl_forced_xattr;
  u64 conn_auth_value;

  struct cfg_map cfg_map;
};

// File-event bits of `file_event_log_mask`.
#define CFG_FILE_EVENT_FLUSH 1u
#define CFG_FILE_EVENT_TRUNC 2u
#define CFG_FILE_EVENT_SETATTR 4u
#define CFG_FILE_EVENT_CLOSE 8u
#define CFG_FILE_EVENT_LINK_OP 16u
// Always on after a complete update pass: only the flush bit follows the configuration.
#define CFG_FILE_EVENT_FORCED \
  (CFG_FILE_EVENT_TRUNC | CFG_FILE_EVENT_SETATTR | CFG_FILE_EVENT_CLOSE | CFG_FILE_EVENT_LINK_OP)

// Most pooled connections per node that the record accepts.
#define CFG_MAX_CONN_SOCKS_PERNODE 65535u
// Length of the line buffer of configuration and list files (lines are cut to one less).
#define CFG_LINE_BUF_SIZE 512

// Building and freeing. `mnt_cfg` may be null (no mount options were given).
struct cfg* cfg_construct(const struct mnt_cfg* mnt_cfg);
bool cfg_init(struct cfg* cfg, const struct mnt_cfg* mnt_cfg);
void cfg_uninit(struct cfg* cfg);
void cfg_destruct(struct cfg* cfg);

// The loading map.
int cmp_str_cpy_map_elems(const char* a, const char* b);
void _cfg_redef(struct cfg* cfg, const char* key, const char* value);
struct cfg_map_elem* _cfg_map_first(struct cfg* cfg);
struct cfg_map_elem* _cfg_map_next(struct cfg_map_elem* pos);
struct cfg_map_elem* _cfg_map_find(struct cfg* cfg, const char* key);
struct cfg_map_elem* _cfg_erase_from_cfg_map(struct cfg* cfg, struct cfg_map_elem* pos);
void _cfg_clear_cfg_map(struct cfg* cfg);

// The steps of building.
void _cfg_load_defaults(struct cfg* cfg);
void __cfg_load_from_mnt_cfg(struct cfg* cfg, const struct mnt_cfg* mnt_cfg);
bool _cfg_load_from_file(struct cfg* cfg, const char* path);
void __cfg_add_line_to_cfg_map(struct cfg* cfg, const char* line);
bool _cfg_update(struct cfg* cfg, bool strict);

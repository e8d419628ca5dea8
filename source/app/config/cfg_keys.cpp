// The key table of the mount configuration and the handlers that apply a value text to a field.
// Every default, alias and kind lives in one row here; the loader and the tests read the rows.
#include "source/app/config/cfg_keys.h"

#include "kernel/errno.h"
#include "kernel/inet.h"
#include "kernel/kstrtox.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/common/lib/str_lib.h"
#include "source/os/os_mem.h"

// Maps a key name to a field of `cfg` and converts its text to that field's type. The loader finds
// a row by name or alias and passes it to cfg_key_apply, which picks the converter by kind or, for
// a special row, the row's own handler. Converters reach the field through the row's offset and
// return 0 or an error code, at which the loader stops. Strings are stored as owned copies, which
// cfg_uninit later finds through the same rows.
static int __cfg_handle_log_level(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value);
static int __cfg_handle_enable_cache(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value);
static int __cfg_handle_file_event_log_mask(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value);
static int __cfg_handle_cluster_addr(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value);

// The field name is also the key name, through `#field`, so renaming a field renames the key that
// files must use. The kind selects the converter and the field type, so it has to suit the C type
// declared in `cfg`.
#define CFG_KEY(field, alias, kind, def) \
  { #field, alias, kind, cfg_kind_field_type(kind), def, offsetof(struct cfg, field), nullptr }
// The type is given by hand because the special kind says nothing about storage. It matters beyond
// parsing: cfg_uninit frees the rows marked CFG_FIELD_STR, so an owned string with another type
// would leak.
#define CFG_KEY_SPECIAL(field, alias, type, def, handler) \
  { #field, alias, CFG_KIND_SPECIAL, type, def, offsetof(struct cfg, field), handler }

#define T CFG_KIND_TEXT
#define P CFG_KIND_PATH
#define I CFG_KIND_INT
#define U CFG_KIND_UINT
#define B CFG_KIND_BOOL

// Defaults go through the same handlers as file values, so a default that its handler rejects
// would make the first update pass fail. A lookup takes the first matching row, so names and
// aliases must be unique across the table. Row order does not set the order of application, which
// follows the keys in the loading map.
const struct cfg_key_desc __QELT_CFG_KEY_LIST[] = {
    // Sources, identity and logging.
    CFG_KEY(cfg_file, nullptr, T, ""),
    CFG_KEY(cfg_client_id, nullptr, T, nullptr),
    CFG_KEY_SPECIAL(log_level, nullptr, CFG_FIELD_S32, "3", __cfg_handle_log_level),
    CFG_KEY(enable_admin, "administrator_mode", B, "false"),
    CFG_KEY(admin_access_code, nullptr, T, "qelt"),
    CFG_KEY(mnt_src_path, nullptr, P, "/"),
    CFG_KEY(mnt_dest_path, nullptr, P, "/"),
    // Cluster and ports.
    CFG_KEY_SPECIAL(cluster_addr, "mgmtd_hosts", CFG_FIELD_STR, "", __cfg_handle_cluster_addr),
    CFG_KEY(cluster_server, nullptr, T, ""),
    CFG_KEY(zone_id, nullptr, U, "0"),
    CFG_KEY(conn_mgr_port, nullptr, I, "7000"),
    CFG_KEY(conn_mds_port, nullptr, I, "7001"),
    CFG_KEY(conn_oss_port, nullptr, I, "7002"),
    CFG_KEY(conn_mgr_port_udp, nullptr, I, "7000"),
    CFG_KEY(conn_mds_port_udp, nullptr, I, "7001"),
    CFG_KEY(conn_oss_port_udp, nullptr, I, "7002"),
    CFG_KEY(conn_client_port_udp_base, nullptr, I, "7004"),
    CFG_KEY(conn_client_port_udp_shift, nullptr, I, "10"),
    CFG_KEY(conn_client_port_udp, nullptr, I, "0"),
    // Interfaces, filters and RDMA.
    CFG_KEY(conn_ip_whitelist_file, nullptr, T, "/etc/qelt/ipwhitelist-client"),
    CFG_KEY(conn_ip_whitelist, nullptr, T, nullptr),
    CFG_KEY(conn_subnet_filter_file, nullptr, T, "/etc/qelt/net"),
    CFG_KEY(conn_subnet_filter, nullptr, T, nullptr),
    CFG_KEY(rdma_excluded_ips, "conn_rdma_excluded_ips", T, ""),
    CFG_KEY(enable_rdma, "conn_rdma_enable", B, "true"),
    CFG_KEY(enable_multi_channel, nullptr, B, "false"),
    CFG_KEY(rdma_mode, nullptr, I, "3"),
    CFG_KEY(rdma_tos, "conn_rdma_tos", I, "0"),
    CFG_KEY(rdma_buf_size, "conn_rdma_bufsize", U, "16384"),
    CFG_KEY(rdma_buf_num, "conn_rdma_nr_bufs", U, "80"),
    CFG_KEY(tcp_buf_size, nullptr, U, "4194304"),
    // Connections, requests and timeouts.
    CFG_KEY(nr_conn_socks_pernode, "conn_nr_socks_pernode", U, "64"),
    CFG_KEY(conn_max_concurrent_attempts, nullptr, U, "0"),
    CFG_KEY(conn_fallback_sec, "conn_fallback_secs", U, "900"),
    CFG_KEY(conn_rw_retry_sec, "conn_rw_retry_secs", U, "600"),
    CFG_KEY(conn_umount_retries, nullptr, B, "true"),
    CFG_KEY(sock_conn_timeout_sec, nullptr, U, "5"),
    CFG_KEY(sock_send_timeout_sec, "timeout_sock_send", U, "0"),
    CFG_KEY(sock_recv_timeout_sec, "timeout_sock_recv", U, "0"),
    CFG_KEY(tcp_keep_idle_secs, nullptr, U, "3"),
    CFG_KEY(tcp_keep_interval_secs, nullptr, U, "1"),
    CFG_KEY(tcp_keep_count, nullptr, U, "3"),
    CFG_KEY(conn_auth_file, nullptr, T, ""),
    CFG_KEY(conn_auth_cfg, nullptr, T, nullptr),
    CFG_KEY(conn_msg_buf_size, nullptr, I, "2097152"),
    CFG_KEY(conn_msg_buf_num, nullptr, I, "0"),
    // Cluster synchronisation and capacity.
    CFG_KEY(core_sync_timeout_sec, "timeout_loop_sleep", U, "2"),
    CFG_KEY(osd_upd_stats_sec, "interval_upd_osd_stats", U, "10"),
    CFG_KEY(osd_down_timeout_sec, "timeout_osd_down", U, "120"),
    CFG_KEY(statfs_cache_sec, "statfs_cache_secs", U, "10"),
    CFG_KEY(multiplied_dir_size, "total_size_multiplied", U, "0"),
    // File data and attribute caching.
    CFG_KEY_SPECIAL(enable_cache, "client_cache_type", CFG_FIELD_BOOL, "false", __cfg_handle_enable_cache),
    CFG_KEY(pagecache_bypass_threshold, "client_cache_threshold", I, "1048576"),
    CFG_KEY(cache_page_valid_ms, nullptr, U, "604800000"),
    CFG_KEY(cache_dir_valid_ms, nullptr, U, "2000"),
    CFG_KEY(cache_file_valid_ms, nullptr, U, "1000"),
    CFG_KEY(cache_inode_valid_ms, nullptr, U, "1000"),
    CFG_KEY(cache_readdir_valid_ms, nullptr, U, "0"),
    CFG_KEY(max_inode_cache_counts, "inode_cache_limit", U, "0"),
    CFG_KEY(max_page_cache_gbytes, nullptr, U, "0"),
    CFG_KEY(enable_max_page_cache_hardlimit, nullptr, B, "false"),
    CFG_KEY(inode_block_bits, nullptr, U, "19"),
    CFG_KEY(refresh_when_get_attr, nullptr, B, "false"),
    CFG_KEY(enable_symlink_cache, nullptr, B, "true"),
    CFG_KEY(enable_burst_buff, nullptr, B, "false"),
    // Open, close, sync and locks.
    CFG_KEY(enable_single_mode, nullptr, B, "true"),
    CFG_KEY(enable_global_file_lock, "use_global_file_locks", B, "false"),
    CFG_KEY(enable_global_append_lock, "use_global_append_locks", B, "false"),
    CFG_KEY(enable_remote_fsync, "remote_fsync_enable", B, "true"),
    CFG_KEY(enable_sync_on_close, "sync_on_close", B, "false"),
    CFG_KEY(enable_session_check_on_close, "session_check_on_close", B, "false"),
    CFG_KEY(enable_ro_open, nullptr, B, "false"),
    CFG_KEY(enable_no_rw_open, nullptr, B, "false"),
    CFG_KEY(defer_close_interval_ms, nullptr, U, "0"),
    CFG_KEY(max_defer_close_files, nullptr, U, "0"),
    CFG_KEY(enable_lazy_read_eof, "lazy_read_eof_enable", B, "false"),
    CFG_KEY(enable_aio, "aio_enable", B, "true"),
    CFG_KEY_SPECIAL(file_event_log_mask, nullptr, CFG_FIELD_U32, "none", __cfg_handle_file_event_log_mask),
    // Attributes, NFS and links.
    CFG_KEY(enable_xattr, "xattrs_enable", B, "false"),
    CFG_KEY(enable_acl, "use_acls", B, "false"),
    CFG_KEY(enable_esxi_nfs, "support_esxi_nfs", B, "false"),
    CFG_KEY(enable_nfsv4, "support_nfsv4", B, "false"),
    CFG_KEY(rename_busy_for_nfs, nullptr, B, "false"),
    CFG_KEY(enable_hardlink_as_symlink, "use_hardlink_as_symlink", B, "false"),
    CFG_KEY(enable_uid_quota, "quota_enable", B, "false"),
    // Quota, SLA, client cache and placement.
    CFG_KEY(projquota_sync_sec, "project_quota_datasync_secs", U, "3"),
    CFG_KEY(projquota_round_up_size_in_MB, nullptr, U, "0"),
    CFG_KEY(enable_local_sla, "sla_local_enable", B, "true"),
    CFG_KEY(enable_pcc, "pcc_enable", B, "false"),
    CFG_KEY(pcc_mnt_path, nullptr, T, ""),
    CFG_KEY(pcc_expire_secs, nullptr, U, "3600"),
    CFG_KEY(prefer_mds_file, nullptr, T, ""),
    CFG_KEY(prefer_mds, nullptr, T, nullptr),
    CFG_KEY(prefer_oss_file, nullptr, T, ""),
    CFG_KEY(prefer_oss, nullptr, T, nullptr),
    CFG_KEY(prefer_bps_numa_nodes, nullptr, T, ""),
    CFG_KEY(prefer_iops_numa_nodes, nullptr, T, ""),
    CFG_KEY(mnt_wait_timeout_ms, nullptr, U, "16000"),
};
// Derived from the table, so a new row is loaded, looked up and freed at teardown with no count to
// edit.
const size_t __QELT_CFG_KEY_COUNT = ARRAY_SIZE(__QELT_CFG_KEY_LIST);

#undef T
#undef P
#undef I
#undef U
#undef B

// Legacy names: consumed without effect. QoS and project quota are switched on by client start
// whatever these say, but the defaults still define two of them.
const struct cfg_ignored_key_desc __QELT_CFG_IGNORED_KEY_LIST[] = {
    {"conn_nics_file", nullptr},
    {"conn_nics", nullptr},
    {"enable_qos", "true"},
    {"use_qos", nullptr},
    {"enable_projquota", "true"},
    {"use_project_quota", nullptr},
    {"timeout_sock_conn", nullptr},
    {"timeout_sock_conn_ms", nullptr},
    {"inode_block_size", nullptr},
    {"conn_num_comm_retries", nullptr},
    {"conn_user_port_udp_base", nullptr},
    {"conn_user_port_udp_shift", nullptr},
    {"support_standby", nullptr},
    {"etcd_uris", nullptr},
    {"etcd_lease_ttl", nullptr},
    {"etcd_keepalive_interval_sec", nullptr},
    {"etcd_request_timeout_sec", nullptr},
    {"local_ip", nullptr},
    {"enable_lazy_close", nullptr},
    {"lazy_close_enable", nullptr},
    {"defer_gc_fh_sec", nullptr},
};
const size_t __QELT_CFG_IGNORED_KEY_COUNT = ARRAY_SIZE(__QELT_CFG_IGNORED_KEY_LIST);

// Exact and case-sensitive. An alias returns the row of the real key: `quota_enable` gives the
// enable_uid_quota row, so both spellings write one field. On null the loader goes on to ask
// cfg_key_is_ignored.
const struct cfg_key_desc* cfg_key_lookup(const char* name) {
  for (size_t i = 0; i < __QELT_CFG_KEY_COUNT; i++) {
    const struct cfg_key_desc* desc = &__QELT_CFG_KEY_LIST[i];
    if (!strcmp(desc->name, name) || (desc->alias && !strcmp(desc->alias, name))) return desc;
  }
  return nullptr;
}

bool cfg_key_is_ignored(const char* name) {
  for (size_t i = 0; i < __QELT_CFG_IGNORED_KEY_COUNT; i++)
    if (!strcmp(__QELT_CFG_IGNORED_KEY_LIST[i].name, name)) return true;
  return false;
}

// F must be the field's exact type. The offset carries no type check, and writing an s32 through a
// bool's offset would overwrite bytes after it.
template <typename F>
static inline F* __cfg_field(struct cfg* cfg, const struct cfg_key_desc* desc) {
  return reinterpret_cast<F*>(reinterpret_cast<char*>(cfg) + desc->offset);
}

// Null in gives null out. The copied length includes the terminator, and the caller owns the
// result and releases it with kfree.
char* str_lib_str_dup(const char* text) {
  if (!text) return nullptr;
  size_t len = strlen(text);
  char* copy = static_cast<char*>(os_kmalloc(len + 1));
  memcpy(copy, text, len + 1);
  return copy;
}

// Takes the listed words exactly, in lower case: `on` sets true, while `On`, `2` or an empty text
// return -EINVAL and leave the field as it was.
int str_lib_str_to_test_and_set_bool(const char* value, bool* field) {
  static const char* const __yes[] = {"1", "y", "on", "yes", "true"};
  static const char* const __no[] = {"0", "n", "off", "no", "false"};
  for (const char* word : __yes) {
    if (!strcmp(value, word)) {
      *field = true;
      return 0;
    }
  }
  for (const char* word : __no) {
    if (!strcmp(value, word)) {
      *field = false;
      return 0;
    }
  }
  return -EINVAL;
}

// True as soon as one comma-separated item parses as IPv6, even when the others are IPv4. A null
// or empty list gives false, and empty items, as in `a,,b`, are passed over.
bool is_cluster_addr_support_ipv6(const char* list) {
  if (!list) return false;
  const char* piece = list;
  while (*piece) {
    const char* end = strchr(piece, ',');
    size_t len = end ? (size_t)(end - piece) : strlen(piece);
    // An IPv4 text is read first, as the socket library reads addresses.
    u8 v4[4], v6[16];
    if (len && !in4_pton(piece, (int)len, v4, -1, nullptr) && in6_pton(piece, (int)len, v6, -1, nullptr)) return true;
    if (!end) break;
    piece = end + 1;
  }
  return false;
}

// The five plain kinds, each applying a value text to its field.
static int __cfg_apply_text(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value) {
  char** field = __cfg_field<char*>(cfg, desc);
  // The old text is freed before the new one is copied, so `value` must not be the field's own
  // string. The loader passes the map element's copy; on first use the field is null, which kfree
  // accepts.
  kfree(*field);
  *field = str_lib_str_dup(value);
  return 0;
}

static int __cfg_apply_path(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value) {
  char** field = __cfg_field<char*>(cfg, desc);
  kfree(*field);
  *field = str_lib_dir_path_dup(value, true);
  return 0;
}

// Reads decimal digits with an optional minus and stops at the first other character: `70x` gives
// 70, and `abc` or an empty text gives 0. It reports no error, so the loader accepts such values.
static int __cfg_apply_int(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value) {
  *__cfg_field<s32>(cfg, desc) = (s32)simple_strtol(value, nullptr, 10);
  return 0;
}

// Unlike the signed kind, this one reads no minus sign, so `-5` gives 0.
static int __cfg_apply_uint(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value) {
  *__cfg_field<u32>(cfg, desc) = (u32)simple_strtoul(value, nullptr, 10);
  return 0;
}

static int __cfg_apply_bool(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value) {
  return str_lib_str_to_test_and_set_bool(value, __cfg_field<bool>(cfg, desc));
}

// Indexed by enum cfg_key_kind; special rows carry their own handler.
static const cfg_key_handler_t __CFG_KIND_HANDLERS[] = {
    __cfg_apply_text, __cfg_apply_path, __cfg_apply_int, __cfg_apply_uint, __cfg_apply_bool, nullptr,
};
// The special kind has to stay last in the enum, with its null slot closing the array. The check
// catches a new kind without a slot, but not slots in the wrong order.
static_assert(ARRAY_SIZE(__CFG_KIND_HANDLERS) == CFG_KIND_SPECIAL + 1, "one handler per kind");

// Zero means applied. CFG_KEY_UNKNOWN makes the loader's warning name the key alone, while another
// nonzero result makes it print the value as well. A special row must carry a handler, since it is
// called without a null test.
int cfg_key_apply(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value) {
  cfg_key_handler_t handler = desc->kind == CFG_KIND_SPECIAL ? desc->handler : __CFG_KIND_HANDLERS[desc->kind];
  return handler(cfg, desc, value);
}

// Only the one-character levels 0 to 5 are taken; anything else keeps the level silently.
static int __cfg_handle_log_level(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value) {
  // An empty text already fails the range test, so value[1] is not read past its end. With
  // `log_level = 7` in the file, the 3 from the defaults stays and 0 is still returned.
  if (value[0] >= '0' && value[0] <= '5' && value[1] == '\0') return __cfg_apply_int(cfg, desc, value);
  return 0;
}

// Adds two words to the usual booleans: `client_cache_type = cache` reaches this row by its alias
// and sets true, `none` sets false, and other words go to the boolean parser, which may refuse
// them.
static int __cfg_handle_enable_cache(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value) {
  bool* field = __cfg_field<bool>(cfg, desc);
  if (!strcmp(value, "cache")) {
    *field = true;
    return 0;
  }
  if (!strcmp(value, "none")) {
    *field = false;
    return 0;
  }
  return str_lib_str_to_test_and_set_bool(value, field);
}

// Turns a comma list into bits: `flush,close` gives 1 | 8 = 9, which _cfg_update raises to 31 with
// the forced bits. An empty text gives 0. The word `none` counts just on its own; inside a list it
// is unknown.
static int __cfg_handle_file_event_log_mask(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value) {
  static const struct {
    const char* word;
    u32 bit;
  } __events[] = {
      {"flush", CFG_FILE_EVENT_FLUSH}, {"trunc", CFG_FILE_EVENT_TRUNC},     {"setattr", CFG_FILE_EVENT_SETATTR},
      {"close", CFG_FILE_EVENT_CLOSE}, {"link-op", CFG_FILE_EVENT_LINK_OP},
  };
  u32* mask = __cfg_field<u32>(cfg, desc);
  if (!strcmp(value, "none")) {
    *mask = 0;
    return 0;
  }
  // Collected in a local so that an unknown word leaves the field unchanged.
  u32 bits = 0;
  const char* piece = value;
  while (*piece) {
    const char* end = strchr(piece, ',');
    size_t len = end ? (size_t)(end - piece) : strlen(piece);
    if (len) {
      size_t i;
      // The lengths are compared too, so that `link` does not match `link-op` by its first four
      // characters.
      for (i = 0; i < ARRAY_SIZE(__events); i++)
        if (strlen(__events[i].word) == len && !strncmp(__events[i].word, piece, len)) break;
      if (i == ARRAY_SIZE(__events)) return CFG_KEY_UNKNOWN;
      bits |= __events[i].bit;
    }
    if (!end) break;
    piece = end + 1;
  }
  *mask = bits;
  return 0;
}

// Keeps the IPv6 flag in step with the address text: a later source that replaces the address
// recomputes the flag, and an empty address resets it to false.
static int __cfg_handle_cluster_addr(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value) {
  __cfg_apply_text(cfg, desc, value);
  cfg->cluster_addr_is_ipv6 = is_cluster_addr_support_ipv6(value);
  return 0;
}

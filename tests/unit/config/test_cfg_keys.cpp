// The vocabulary of the mount configuration, written down here once, apart from the code's key
// table: every key and alias with its value kind and default, and the names accepted and ignored.
// The code's table, the defaults it loads and the sample configuration are held against it.
#include <set>
#include <string>

#include "tests/unit/config/config_fixture.h"

using namespace config_test;

namespace {

// A row is found by name through cfg_key_lookup, so the order here need not follow the code's
// table. The ignored names below are different: they are compared by position.
struct key_row {
  const char* name;
  const char* alias;
  enum cfg_key_kind kind;
  const char* def;  // null: no default, the field stays null or 0
};

// Short names for the kinds, for this table alone; the #undef block after it keeps such common
// words out of the rest of the file.
#define TEXT CFG_KIND_TEXT
#define PATH CFG_KIND_PATH
#define INT CFG_KIND_INT
#define UINT CFG_KIND_UINT
#define BOOL CFG_KIND_BOOL
#define SPECIAL CFG_KIND_SPECIAL
// Defaults are kept as configuration text, not as parsed values. EveryListedDefaultLandsInItsField
// turns them into what the field must hold, and the sample file is compared with the text itself.
const key_row k_keys[] = {
    // Sources, identity and logging.
    {"cfg_file", nullptr, TEXT, ""},
    {"cfg_client_id", nullptr, TEXT, nullptr},
    {"log_level", nullptr, SPECIAL, "3"},
    {"enable_admin", "administrator_mode", BOOL, "false"},
    // How a mount is given the code that turns on its /proc administrator mode.
    {"admin_access_code", nullptr, TEXT, "qelt"},
    {"mnt_src_path", nullptr, PATH, "/"},
    {"mnt_dest_path", nullptr, PATH, "/"},
    // Cluster and ports.
    {"cluster_addr", "mgmtd_hosts", SPECIAL, ""},
    {"cluster_server", nullptr, TEXT, ""},
    {"zone_id", nullptr, UINT, "0"},
    {"conn_mgr_port", nullptr, INT, "7000"},
    {"conn_mds_port", nullptr, INT, "7001"},
    {"conn_oss_port", nullptr, INT, "7002"},
    {"conn_mgr_port_udp", nullptr, INT, "7000"},
    {"conn_mds_port_udp", nullptr, INT, "7001"},
    {"conn_oss_port_udp", nullptr, INT, "7002"},
    {"conn_client_port_udp_base", nullptr, INT, "7004"},
    {"conn_client_port_udp_shift", nullptr, INT, "10"},
    {"conn_client_port_udp", nullptr, INT, "0"},
    // Interfaces, filters and RDMA.
    {"conn_ip_whitelist_file", nullptr, TEXT, "/etc/qelt/ipwhitelist-client"},
    {"conn_ip_whitelist", nullptr, TEXT, nullptr},
    {"conn_subnet_filter_file", nullptr, TEXT, "/etc/qelt/net"},
    {"conn_subnet_filter", nullptr, TEXT, nullptr},
    {"rdma_excluded_ips", "conn_rdma_excluded_ips", TEXT, ""},
    {"enable_rdma", "conn_rdma_enable", BOOL, "true"},
    {"enable_multi_channel", nullptr, BOOL, "false"},
    {"rdma_mode", nullptr, INT, "3"},
    {"rdma_tos", "conn_rdma_tos", INT, "0"},
    {"rdma_buf_size", "conn_rdma_bufsize", UINT, "16384"},
    {"rdma_buf_num", "conn_rdma_nr_bufs", UINT, "80"},
    {"tcp_buf_size", nullptr, UINT, "4194304"},
    // Connections, requests and timeouts.
    {"nr_conn_socks_pernode", "conn_nr_socks_pernode", UINT, "64"},  // at most 65535 once loaded
    {"conn_max_concurrent_attempts", nullptr, UINT, "0"},
    {"conn_fallback_sec", "conn_fallback_secs", UINT, "900"},
    {"conn_rw_retry_sec", "conn_rw_retry_secs", UINT, "600"},
    {"conn_umount_retries", nullptr, BOOL, "true"},
    {"sock_conn_timeout_sec", nullptr, UINT, "5"},
    {"sock_send_timeout_sec", "timeout_sock_send", UINT, "0"},
    {"sock_recv_timeout_sec", "timeout_sock_recv", UINT, "0"},
    {"tcp_keep_idle_secs", nullptr, UINT, "3"},
    {"tcp_keep_interval_secs", nullptr, UINT, "1"},
    {"tcp_keep_count", nullptr, UINT, "3"},
    {"conn_auth_file", nullptr, TEXT, ""},
    {"conn_auth_cfg", nullptr, TEXT, nullptr},
    {"conn_msg_buf_size", nullptr, INT, "2097152"},
    {"conn_msg_buf_num", nullptr, INT, "0"},
    // Cluster synchronisation and capacity.
    {"core_sync_timeout_sec", "timeout_loop_sleep", UINT, "2"},
    {"osd_upd_stats_sec", "interval_upd_osd_stats", UINT, "10"},
    {"osd_down_timeout_sec", "timeout_osd_down", UINT, "120"},
    {"statfs_cache_sec", "statfs_cache_secs", UINT, "10"},
    {"multiplied_dir_size", "total_size_multiplied", UINT, "0"},
    // File data and attribute caching.
    {"enable_cache", "client_cache_type", SPECIAL, "false"},
    {"pagecache_bypass_threshold", "client_cache_threshold", INT, "1048576"},
    {"cache_page_valid_ms", nullptr, UINT, "604800000"},
    {"cache_dir_valid_ms", nullptr, UINT, "2000"},
    {"cache_file_valid_ms", nullptr, UINT, "1000"},
    {"cache_inode_valid_ms", nullptr, UINT, "1000"},
    {"cache_readdir_valid_ms", nullptr, UINT, "0"},
    {"max_inode_cache_counts", "inode_cache_limit", UINT, "0"},
    {"max_page_cache_gbytes", nullptr, UINT, "0"},
    {"enable_max_page_cache_hardlimit", nullptr, BOOL, "false"},
    {"inode_block_bits", nullptr, UINT, "19"},
    {"refresh_when_get_attr", nullptr, BOOL, "false"},
    {"enable_symlink_cache", nullptr, BOOL, "true"},
    {"enable_burst_buff", nullptr, BOOL, "false"},
    // Open, close, sync and locks.
    {"enable_single_mode", nullptr, BOOL, "true"},
    {"enable_global_file_lock", "use_global_file_locks", BOOL, "false"},
    {"enable_global_append_lock", "use_global_append_locks", BOOL, "false"},
    {"enable_remote_fsync", "remote_fsync_enable", BOOL, "true"},
    {"enable_sync_on_close", "sync_on_close", BOOL, "false"},
    {"enable_session_check_on_close", "session_check_on_close", BOOL, "false"},
    {"enable_ro_open", nullptr, BOOL, "false"},
    {"enable_no_rw_open", nullptr, BOOL, "false"},
    {"defer_close_interval_ms", nullptr, UINT, "0"},
    {"max_defer_close_files", nullptr, UINT, "0"},
    {"enable_lazy_read_eof", "lazy_read_eof_enable", BOOL, "false"},
    {"enable_aio", "aio_enable", BOOL, "true"},
    {"file_event_log_mask", nullptr, SPECIAL, "none"},
    // Attributes, NFS and links.
    {"enable_xattr", "xattrs_enable", BOOL, "false"},
    {"enable_acl", "use_acls", BOOL, "false"},
    {"enable_esxi_nfs", "support_esxi_nfs", BOOL, "false"},
    {"enable_nfsv4", "support_nfsv4", BOOL, "false"},
    {"rename_busy_for_nfs", nullptr, BOOL, "false"},
    {"enable_hardlink_as_symlink", "use_hardlink_as_symlink", BOOL, "false"},
    {"enable_uid_quota", "quota_enable", BOOL, "false"},
    // Quota, SLA, client cache and placement.
    {"projquota_sync_sec", "project_quota_datasync_secs", UINT, "3"},
    {"projquota_round_up_size_in_MB", nullptr, UINT, "0"},
    {"enable_local_sla", "sla_local_enable", BOOL, "true"},
    {"enable_pcc", "pcc_enable", BOOL, "false"},
    {"pcc_mnt_path", nullptr, TEXT, ""},
    {"pcc_expire_secs", nullptr, UINT, "3600"},
    {"prefer_mds_file", nullptr, TEXT, ""},
    {"prefer_mds", nullptr, TEXT, nullptr},
    {"prefer_oss_file", nullptr, TEXT, ""},
    {"prefer_oss", nullptr, TEXT, nullptr},
    {"prefer_bps_numa_nodes", nullptr, TEXT, ""},
    {"prefer_iops_numa_nodes", nullptr, TEXT, ""},
    {"mnt_wait_timeout_ms", nullptr, UINT, "16000"},
};
#undef TEXT
#undef PATH
#undef INT
#undef UINT
#undef BOOL
#undef SPECIAL

// Consumed and ignored; QoS and project quota are on whatever the two defaults say.
const struct {
  const char* name;
  // Compared as text with the code's list only; an ignored name has no field for a default to land
  // in.
  const char* def;
} k_ignored[] = {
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

// Null equals only null: the pointer comparison accepts two nulls, and the check before strcmp
// makes null against "" a mismatch. That matters because "no default" and "empty default" leave
// different fields.
bool same_text(const char* a, const char* b) { return a == b || (a && b && !strcmp(a, b)); }
// The quotes let a failure message tell an empty default ("") from a missing one (none).
std::string shown(const char* t) { return t ? '"' + std::string(t) + '"' : "none"; }

// Compares the row's main name and never looks at its kind, so it also serves for INT and TEXT
// rows such as conn_msg_buf_num and cfg_file. Pass the main name; an alias never matches.
bool is_special(const cfg_key_desc* d, const char* name) { return !strcmp(d->name, name); }

// Each listed key has its row, found by its name and by its alias, with the listed kind and
// default; the code has no row, alias or ignored name beyond the list.
TEST(CfgKeyTable, HoldsEveryListedKeyAliasKindAndDefaultAndNothingElse) {
  // Gathers names and aliases for the opposite check below, from the code's table back to this
  // list.
  std::set<std::string> listed;
  for (const key_row& k : k_keys) {
    SCOPED_TRACE(k.name);
    const cfg_key_desc* d = cfg_key_lookup(k.name);
    // Has to stop the test, since d is dereferenced right after.
    ASSERT_NE(d, nullptr);
    // The lookup accepts aliases too, so finding a row is not enough: the listed name must be the
    // row's main name.
    EXPECT_STREQ(d->name, k.name);
    EXPECT_TRUE(same_text(d->alias, k.alias)) << (d->alias ? d->alias : "no alias");
    if (k.alias) {
      // Compares pointers: the alias must lead to the very same row, not to a second one with
      // equal contents.
      EXPECT_EQ(cfg_key_lookup(k.alias), d);
    }
    EXPECT_EQ(d->kind, k.kind);
    EXPECT_TRUE(same_text(d->def, k.def)) << "default " << shown(d->def) << ", listed " << shown(k.def);
    EXPECT_FALSE(cfg_key_is_ignored(k.name));
    listed.insert(k.name);
    if (k.alias) listed.insert(k.alias);
  }
  // The loop above finds keys missing from the code; this one finds rows and aliases the code has
  // beyond the list.
  for (size_t i = 0; i < __QELT_CFG_KEY_COUNT; i++) {
    const cfg_key_desc* d = &__QELT_CFG_KEY_LIST[i];
    EXPECT_TRUE(listed.count(d->name)) << "a key not listed: " << d->name;
    if (d->alias) {
      EXPECT_TRUE(listed.count(d->alias)) << "an alias not listed: " << d->alias;
    }
  }
  // A row entered twice in the code's table would pass both loops, because the lookup and the set
  // hide repeats. The count shows it.
  EXPECT_EQ(__QELT_CFG_KEY_COUNT, std::size(k_keys));

  // Stops the test on a mismatch, because the loop indexes both arrays with the same i and would
  // run past the end of a shorter code list.
  ASSERT_EQ(__QELT_CFG_IGNORED_KEY_COUNT, std::size(k_ignored));
  for (size_t i = 0; i < std::size(k_ignored); i++) {
    SCOPED_TRACE(k_ignored[i].name);
    EXPECT_STREQ(__QELT_CFG_IGNORED_KEY_LIST[i].name, k_ignored[i].name);
    EXPECT_TRUE(same_text(__QELT_CFG_IGNORED_KEY_LIST[i].def, k_ignored[i].def));
    EXPECT_TRUE(cfg_key_is_ignored(k_ignored[i].name));
    EXPECT_EQ(cfg_key_lookup(k_ignored[i].name), nullptr);
    // The insert reports false if the name is already a key, an alias or an earlier ignored name,
    // so the sets must stay disjoint.
    EXPECT_TRUE(listed.insert(k_ignored[i].name).second) << "also a key";
  }
}

class CfgKeys : public ConfigTest {};

// The listed default of each key, read as its kind reads it, is in its field after loading.
TEST_F(CfgKeys, EveryListedDefaultLandsInItsField) {
  // mnt_ is still zeroed here, so neither a configuration file nor a mount option is given and the
  // fields show the defaults alone.
  ASSERT_NE(build(), nullptr);
  for (const key_row& k : k_keys) {
    SCOPED_TRACE(k.name);
    const cfg_key_desc* d = cfg_key_lookup(k.name);
    ASSERT_NE(d, nullptr);
    // A null default must leave a null pointer, while an empty one must leave an empty string.
    if (d->field == CFG_FIELD_STR) {
      if (k.def)
        EXPECT_STREQ(field_str(cfg_, d), k.def);
      else
        EXPECT_EQ(field_str(cfg_, d), nullptr);
      continue;
    }
    // The order of the branches matters. "none" and "true" are not numbers and std::stoll would
    // throw on them, so the mask and the boolean fields are settled before the last branch. A
    // conn_msg_buf_num of 0 becomes four per online CPU plus one: 8 CPUs give 33.
    long long want;
    if (!k.def)
      want = 0;
    else if (is_special(d, "file_event_log_mask"))
      want = 30;  // "none", then the always-on bits
    else if (is_special(d, "conn_msg_buf_num"))
      want = 4 * (long long)num_online_cpus() + 1;  // 0 is replaced
    else if (d->field == CFG_FIELD_BOOL)
      want = !strcmp(k.def, "true");
    else
      want = std::stoll(k.def);
    EXPECT_EQ(field_num(cfg_, d), want);
  }
}

// A value other than the default for the row's field, and what the field then holds.
struct probe {
  // The value as it is written in the configuration file.
  std::string text;
  // Expected content of a numeric or boolean field; string rows leave it 0 and it is not compared.
  long long num;
  std::string str;
};
// The value must differ from the default, or a key that is read but never stored would go
// unnoticed. It must also be one the key accepts, so two special keys get their own values.
probe probe_for(const cfg_key_desc* d) {
  // The general rule of default plus 7 would give 10, but SpecialKeys expects an out-of-range
  // level such as 9 to end up as 3.
  if (is_special(d, "log_level")) return {"4", 4, ""};
  // The bit for flush is 1, which is not among the always-on bits: 30 + 1 = 31.
  if (is_special(d, "file_event_log_mask")) return {"flush", 31, ""};
  switch (d->field) {
    // Already has its leading and trailing slash and no doubled ones, so path normalisation leaves
    // it alone and the same probe fits TEXT and PATH rows.
    case CFG_FIELD_STR:
      return {"/probe/dir/", 0, "/probe/dir/"};
    case CFG_FIELD_BOOL:
      // Flips the default; a row without one counts as false and is probed with "true".
      return d->def && !strcmp(d->def, "true") ? probe{"false", 0, ""} : probe{"true", 1, ""};
    default: {
      // Adding 7 stays within the limits on derived values: inode_block_bits goes from 19 to 26,
      // below the refused 32, and conn_msg_buf_num from 0 to 7, which is not replaced.
      long long v = (d->def ? std::stoll(d->def) : 0) + 7;
      return {std::to_string(v), v, ""};
    }
  }
}

// Compares just the half of the probe that fits the field's type. A null string field is reported
// as a mismatch, since EXPECT_STREQ accepts null.
void expect_probe(const struct cfg* c, const cfg_key_desc* d, const probe& p) {
  if (d->field == CFG_FIELD_STR)
    EXPECT_STREQ(field_str(c, d), p.str.c_str());
  else
    EXPECT_EQ(field_num(c, d), p.num);
}

TEST_F(CfgKeys, EveryKeyAndEveryAliasAloneSetsItsField) {
  for (size_t i = 0; i < __QELT_CFG_KEY_COUNT; i++) {
    const cfg_key_desc* d = &__QELT_CFG_KEY_LIST[i];
    probe p = probe_for(d);
    // Name and alias each get a file of their own. load() builds a new record every time, so a
    // value set through the name cannot make the alias pass.
    for (const char* name : {d->name, d->alias}) {
      if (!name) continue;
      SCOPED_TRACE(name);
      // The cfg_file row is included, so a cfg_file line inside the file is expected to replace
      // the path the fixture passed as a mount option.
      ASSERT_NE(load(std::string(name) + " = " + p.text + "\n"), nullptr);
      expect_probe(cfg_, d, p);
    }
  }
}

TEST_F(CfgKeys, IgnoredNamesAreConsumedAndChangeNothing) {
  // Kept outside cfg_, because load() destructs whatever cfg_ holds; this test frees it at the
  // end.
  struct cfg* before = cfg_construct(nullptr);
  ASSERT_NE(before, nullptr);
  // All ignored names go into one file. "whatever" is neither a number nor a boolean word, so the
  // load succeeds only if the values are not checked.
  std::string text;
  for (size_t i = 0; i < __QELT_CFG_IGNORED_KEY_COUNT; i++)
    text += std::string(__QELT_CFG_IGNORED_KEY_LIST[i].name) + " = whatever\n";
  ASSERT_NE(load(text), nullptr);
  for (size_t i = 0; i < __QELT_CFG_KEY_COUNT; i++) {
    const cfg_key_desc* d = &__QELT_CFG_KEY_LIST[i];
    SCOPED_TRACE(d->name);
    // This field differs by design: the second record was loaded through a file path, the first
    // was not.
    if (is_special(d, "cfg_file")) continue;
    if (d->field == CFG_FIELD_STR) {
      const char* a = field_str(before, d);
      const char* b = field_str(cfg_, d);
      // Both must be null or both set; the text is compared only in the second case.
      EXPECT_EQ(a == nullptr, b == nullptr);
      if (a && b) {
        EXPECT_STREQ(a, b);
      }
    } else {
      EXPECT_EQ(field_num(before, d), field_num(cfg_, d));
    }
  }
  // Consumed also means that the names leave no entry in cfg_map.
  EXPECT_EQ(cfg_->cfg_map.count, 0u);
  cfg_destruct(before);
}

// Words match whole and in lower case: "Yes", "yes " with its trailing blank and the prefixes "t"
// and "of" are all refused with -22, which is -EINVAL.
TEST(CfgBoolRule, AcceptsExactlyTheTenWords) {
  const struct {
    const char* text;
    int ret;
    bool value;
  } cases[] = {
      {"1", 0, true},       {"y", 0, true},         {"on", 0, true},    {"yes", 0, true},     {"true", 0, true},
      {"0", 0, false},      {"n", 0, false},        {"off", 0, false},  {"no", 0, false},     {"false", 0, false},
      {"Yes", -22, false},  {"TRUE", -22, false},   {"", -22, false},   {"2", -22, false},    {"t", -22, false},
      {"yes ", -22, false}, {"enable", -22, false}, {"of", -22, false}, {"nope", -22, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as the opposite of the listed value. An accepted word must therefore really write the
    // field, and a refused one must leave it as it was.
    bool field = !c.value;
    bool sentinel = field;
    EXPECT_EQ(str_lib_str_to_test_and_set_bool(c.text, &field), c.ret);
    EXPECT_EQ(field, c.ret ? sentinel : c.value);
  }
}

// Digits are read as decimal up to the first other character, and no digits give 0: "30s" is 30,
// "0x10" is 0. Results wrap to 32 bits, so 4294967297 becomes 1 in an unsigned field and
// 2147483648 becomes -2147483648 in a signed one. A minus sign counts only for INT keys: "-5"
// gives 0 for zone_id and -5 for rdma_tos.
TEST_F(CfgKeys, NumbersTakeLeadingDigitsAndNeverFail) {
  const struct {
    const char* key;
    const char* text;
    long long want;
  } cases[] = {
      {"conn_rw_retry_sec", "30s", 30},
      {"conn_rw_retry_sec", "abc", 0},
      {"zone_id", "007", 7},
      {"zone_id", "0x10", 0},
      {"zone_id", "4294967297", 1},
      {"zone_id", "-5", 0},
      {"rdma_tos", "-5", -5},
      {"rdma_tos", "12abc", 12},
      {"conn_mgr_port", "", 0},
      {"conn_mgr_port", "2147483648", -2147483648LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    // Written without blanks around the equals sign, unlike the other tests, so this form is
    // covered as well.
    ASSERT_NE(load(std::string(c.key) + "=" + c.text + "\n"), nullptr);
    EXPECT_EQ(field_num(cfg_, cfg_key_lookup(c.key)), c.want);
  }
}

// The value ends at the first blank or tab, doubled slashes merge, and a leading and a trailing
// slash are added: "a//b more" is cut to "a//b" and becomes "/a/b/". An empty value gives null,
// not the default "/".
TEST_F(CfgKeys, PathsAreNormalisedDirectories) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"a//b more", "/a/b/"}, {"/", "/"}, {"//", "/"}, {"/x/y", "/x/y/"}, {"d1\td2", "/d1/"}, {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_NE(load(std::string("mnt_src_path = ") + c.text + "\n"), nullptr);
    if (c.want)
      EXPECT_STREQ(cfg_->mnt_src_path, c.want);
    else
      EXPECT_EQ(cfg_->mnt_src_path, nullptr);
  }
}

// A boolean key without an equals sign counts as having an empty value. One unknown name refuses a
// whole mask list, and an unknown key fails the load, unlike the ignored names.
TEST_F(CfgKeys, RejectedValuesFailWithTheValueWarning) {
  const struct {
    const char* line;
    const char* warning;
  } cases[] = {
      {"enable_xattr = Yes", "the config argument 'enable_xattr' = 'Yes', value is invalid"},
      {"enable_xattr", "the config argument 'enable_xattr' = '', value is invalid"},
      {"enable_cache = maybe", "the config argument 'enable_cache' = 'maybe', value is invalid"},
      {"file_event_log_mask = flush,open", "the config argument 'file_event_log_mask' is invalid"},
      {"no_such_key = 1", "the config argument 'no_such_key' is invalid"},
  };
  // expect_refused clears the log before each line, so a warning left by an earlier case cannot
  // satisfy a later one.
  for (const auto& c : cases) expect_refused(c.line, c.warning);
}

// An out-of-range log_level does not fail the load; 9 ends as 3, the default. In the mask, empty
// items are skipped and close and trunc add nothing to the always-on 30. The cache switch takes
// "cache" and "none" besides the boolean words.
TEST_F(CfgKeys, SpecialKeys) {
  const struct {
    const char* line;
    const char* key;
    long long want;
  } cases[] = {
      {"log_level = 9", "log_level", 3},
      {"log_level = 03", "log_level", 3},
      {"log_level = 0", "log_level", 0},
      {"file_event_log_mask = none", "file_event_log_mask", 30},
      {"file_event_log_mask = flush", "file_event_log_mask", 31},
      {"file_event_log_mask = flush,close", "file_event_log_mask", 31},
      {"file_event_log_mask = ,trunc,,", "file_event_log_mask", 30},
      {"enable_cache = cache", "enable_cache", 1},
      {"enable_cache = none", "enable_cache", 0},
      {"client_cache_type = yes", "enable_cache", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_NE(load(std::string(c.line) + "\n"), nullptr);
    EXPECT_EQ(field_num(cfg_, cfg_key_lookup(c.key)), c.want);
  }
}

// One IPv6 address anywhere in the list sets the flag. Empty items are skipped, and a host name
// does not count as IPv6.
TEST_F(CfgKeys, ClusterAddrSetsTheIpv6Flag) {
  const struct {
    const char* list;
    bool ipv6;
  } cases[] = {
      {"10.0.0.1,fd00::1", true},
      {"10.0.0.1,10.0.0.2", false},
      {",,fe80::1,", true},
      {"mgr.example,10.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(is_cluster_addr_support_ipv6(c.list), c.ipv6);
    ASSERT_NE(load(std::string("mgmtd_hosts = ") + c.list + "\n"), nullptr);
    // The list is kept exactly as written, stray commas included; an empty one is stored as "",
    // not as null.
    EXPECT_STREQ(cfg_->cluster_addr, c.list);
    EXPECT_EQ(cfg_->cluster_addr_is_ipv6, c.ipv6);
  }
}

}  // namespace

namespace {

// The sample configuration shipped for users lists every key with its true default.
const key_row* listed_key(const std::string& name) {
  // Looks at main names only, so a sample line that uses an alias is reported as not listed.
  for (const key_row& k : k_keys)
    if (name == k.name) return &k;
  return nullptr;
}

std::string sample_conf_path() {
  std::string here = __FILE__;  // <root>/tests/unit/config/test_cfg_keys.cpp
  // Each pass cuts one path component: the file name, then config, unit and tests, which leaves
  // the root. The count depends on how deep this file lies and must change if it moves.
  for (int i = 0; i < 4; i++) here = here.substr(0, here.rfind('/'));
  return here + "/etc/qelt-client.conf";
}

TEST_F(CfgKeys, SampleConfigurationListsEveryKeyWithItsDefault) {
  FILE* f = std::fopen(sample_conf_path().c_str(), "r");
  ASSERT_NE(f, nullptr) << sample_conf_path();
  // Collects the key lines without their "# " so that they can be loaded as a real configuration
  // below.
  std::string uncommented;
  std::set<std::string> seen;
  char line[1024];
  while (std::fgets(line, sizeof(line), f)) {
    std::string l(line);
    // A key line starts with "# " and has " =" after the name; other lines are skipped.
    if (l.rfind("# ", 0) != 0 || l.find(" =") == std::string::npos) continue;
    std::string body = l.substr(2);
    std::string key = body.substr(0, body.find(" ="));
    // Prose can contain " =" too, but the text before it then usually holds a blank or
    // punctuation, which no key name does.
    if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
      continue;  // prose, not a key line
    std::string value = body.substr(body.find(" =") + 2);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    // Drops the one blank after the equals sign. "# cfg_file =" has none and gives an empty value.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    const key_row* k = listed_key(key);
    ASSERT_NE(k, nullptr) << "not a listed key name: " << key;
    // The sample cannot tell a null default from an empty one, so both are written as nothing
    // after the equals sign.
    EXPECT_EQ(value, k->def ? k->def : "") << key;
    EXPECT_TRUE(seen.insert(key).second) << key;
    // body still ends in its newline, which keeps the collected lines apart.
    uncommented += body;
  }
  std::fclose(f);
  // Names were checked against the list and repeats refused, so equal counts mean that no key is
  // missing.
  EXPECT_EQ(seen.size(), std::size(k_keys));

  // With every line uncommented the file loads and changes nothing but the unset keys.
  ASSERT_NE(build(), nullptr);
  // Takes the record out of the fixture. Without clearing cfg_, the next load() would destruct it
  // before the comparison.
  struct cfg* defaults = cfg_;
  cfg_ = nullptr;
  ASSERT_NE(load(uncommented), nullptr);
  for (size_t i = 0; i < __QELT_CFG_KEY_COUNT; i++) {
    const cfg_key_desc* d = &__QELT_CFG_KEY_LIST[i];
    SCOPED_TRACE(d->name);
    // String keys with a null default are left out: their line in the file has an empty value,
    // which need not read back as null. Numbers are compared even without a default.
    if (d->field != CFG_FIELD_STR) {
      EXPECT_EQ(field_num(cfg_, d), field_num(defaults, d));
    } else if (d->def) {
      EXPECT_STREQ(field_str(cfg_, d), field_str(defaults, d));
    }
  }
  cfg_destruct(defaults);
}

}  // namespace

// The key table drives these tests: every default lands in its field, every key and every alias
// alone sets its field, and the value rules of each kind hold for tables of inputs.
#include <set>
#include <string>

#include "tests/unit/config/config_fixture.h"

using namespace config_test;

namespace {

bool is_special(const cfg_key_desc* d, const char* name) { return !strcmp(d->name, name); }

TEST(CfgKeyTable, HasTheVocabularyCounts) {
  size_t aliases = 0, defaults = 0, strings = 0;
  std::set<std::string> names;
  for (size_t i = 0; i < __QELT_CFG_KEY_COUNT; i++) {
    const cfg_key_desc* d = &__QELT_CFG_KEY_LIST[i];
    EXPECT_TRUE(names.insert(d->name).second) << d->name;
    if (d->alias) {
      aliases++;
      EXPECT_TRUE(names.insert(d->alias).second) << d->alias;
    }
    if (d->def) defaults++;
    if (d->field == CFG_FIELD_STR) strings++;
  }
  for (size_t i = 0; i < __QELT_CFG_IGNORED_KEY_COUNT; i++) {
    EXPECT_TRUE(names.insert(__QELT_CFG_IGNORED_KEY_LIST[i].name).second) << __QELT_CFG_IGNORED_KEY_LIST[i].name;
    if (__QELT_CFG_IGNORED_KEY_LIST[i].def) defaults++;
  }
  EXPECT_EQ(__QELT_CFG_KEY_COUNT, 98u);
  EXPECT_EQ(aliases, 36u);
  EXPECT_EQ(__QELT_CFG_IGNORED_KEY_COUNT, 21u);
  EXPECT_EQ(defaults, 94u);
  EXPECT_EQ(strings, 21u);
}

class CfgKeys : public ConfigTest {};

// The expected field value of a default text, computed without the code under test.
TEST_F(CfgKeys, EveryDefaultLandsInItsField) {
  ASSERT_NE(build(), nullptr);
  for (size_t i = 0; i < __QELT_CFG_KEY_COUNT; i++) {
    const cfg_key_desc* d = &__QELT_CFG_KEY_LIST[i];
    SCOPED_TRACE(d->name);
    if (d->field == CFG_FIELD_STR) {
      if (d->def)
        EXPECT_STREQ(field_str(cfg_, d), d->def);
      else
        EXPECT_EQ(field_str(cfg_, d), nullptr);
      continue;
    }
    long long want;
    if (!d->def)
      want = 0;
    else if (is_special(d, "file_event_log_mask"))
      want = 30;  // "none", then the always-on bits
    else if (is_special(d, "conn_msg_buf_num"))
      want = 4 * (long long)num_online_cpus() + 1;  // 0 is replaced
    else if (d->field == CFG_FIELD_BOOL)
      want = !strcmp(d->def, "true");
    else
      want = std::stoll(d->def);
    EXPECT_EQ(field_num(cfg_, d), want);
  }
}

// A value other than the default for the row's field, and what the field then holds.
struct probe {
  std::string text;
  long long num;
  std::string str;
};
probe probe_for(const cfg_key_desc* d) {
  if (is_special(d, "log_level")) return {"4", 4, ""};
  if (is_special(d, "file_event_log_mask")) return {"flush", 31, ""};
  switch (d->field) {
    case CFG_FIELD_STR:
      return {"/probe/dir/", 0, "/probe/dir/"};
    case CFG_FIELD_BOOL:
      return d->def && !strcmp(d->def, "true") ? probe{"false", 0, ""} : probe{"true", 1, ""};
    default: {
      long long v = (d->def ? std::stoll(d->def) : 0) + 7;
      return {std::to_string(v), v, ""};
    }
  }
}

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
    for (const char* name : {d->name, d->alias}) {
      if (!name) continue;
      SCOPED_TRACE(name);
      ASSERT_NE(load(std::string(name) + " = " + p.text + "\n"), nullptr);
      expect_probe(cfg_, d, p);
    }
  }
}

TEST_F(CfgKeys, IgnoredNamesAreConsumedAndChangeNothing) {
  struct cfg* before = cfg_construct(nullptr);
  ASSERT_NE(before, nullptr);
  std::string text;
  for (size_t i = 0; i < __QELT_CFG_IGNORED_KEY_COUNT; i++)
    text += std::string(__QELT_CFG_IGNORED_KEY_LIST[i].name) + " = whatever\n";
  ASSERT_NE(load(text), nullptr);
  for (size_t i = 0; i < __QELT_CFG_KEY_COUNT; i++) {
    const cfg_key_desc* d = &__QELT_CFG_KEY_LIST[i];
    SCOPED_TRACE(d->name);
    if (is_special(d, "cfg_file")) continue;
    if (d->field == CFG_FIELD_STR) {
      const char* a = field_str(before, d);
      const char* b = field_str(cfg_, d);
      EXPECT_EQ(a == nullptr, b == nullptr);
      if (a && b) {
        EXPECT_STREQ(a, b);
      }
    } else {
      EXPECT_EQ(field_num(before, d), field_num(cfg_, d));
    }
  }
  EXPECT_EQ(cfg_->cfg_map.count, 0u);
  cfg_destruct(before);
}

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
    bool field = !c.value;
    bool sentinel = field;
    EXPECT_EQ(str_lib_str_to_test_and_set_bool(c.text, &field), c.ret);
    EXPECT_EQ(field, c.ret ? sentinel : c.value);
  }
}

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
    ASSERT_NE(load(std::string(c.key) + "=" + c.text + "\n"), nullptr);
    EXPECT_EQ(field_num(cfg_, cfg_key_lookup(c.key)), c.want);
  }
}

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
  for (const auto& c : cases) expect_refused(c.line, c.warning);
}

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
    EXPECT_STREQ(cfg_->cluster_addr, c.list);
    EXPECT_EQ(cfg_->cluster_addr_is_ipv6, c.ipv6);
  }
}

}  // namespace

namespace {

// The sample configuration shipped for users lists every key with its true default.
std::string sample_conf_path() {
  std::string here = __FILE__;  // <root>/tests/unit/config/test_cfg_keys.cpp
  for (int i = 0; i < 4; i++) here = here.substr(0, here.rfind('/'));
  return here + "/etc/qelt-client.conf";
}

TEST_F(CfgKeys, SampleConfigurationListsEveryKeyWithItsDefault) {
  FILE* f = std::fopen(sample_conf_path().c_str(), "r");
  ASSERT_NE(f, nullptr) << sample_conf_path();
  std::string uncommented;
  std::set<std::string> seen;
  char line[1024];
  while (std::fgets(line, sizeof(line), f)) {
    std::string l(line);
    if (l.rfind("# ", 0) != 0 || l.find(" =") == std::string::npos) continue;
    std::string body = l.substr(2);
    std::string key = body.substr(0, body.find(" ="));
    if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
      continue;  // prose, not a key line
    std::string value = body.substr(body.find(" =") + 2);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    const cfg_key_desc* d = cfg_key_lookup(key.c_str());
    ASSERT_NE(d, nullptr) << key;
    EXPECT_STREQ(d->name, key.c_str());
    EXPECT_EQ(value, d->def ? d->def : "") << key;
    EXPECT_TRUE(seen.insert(key).second) << key;
    uncommented += body;
  }
  std::fclose(f);
  EXPECT_EQ(seen.size(), __QELT_CFG_KEY_COUNT);

  // With every line uncommented the file loads and changes nothing but the unset keys.
  ASSERT_NE(build(), nullptr);
  struct cfg* defaults = cfg_;
  cfg_ = nullptr;
  ASSERT_NE(load(uncommented), nullptr);
  for (size_t i = 0; i < __QELT_CFG_KEY_COUNT; i++) {
    const cfg_key_desc* d = &__QELT_CFG_KEY_LIST[i];
    SCOPED_TRACE(d->name);
    if (d->field != CFG_FIELD_STR) {
      EXPECT_EQ(field_num(cfg_, d), field_num(defaults, d));
    } else if (d->def) {
      EXPECT_STREQ(field_str(cfg_, d), field_str(defaults, d));
    }
  }
  cfg_destruct(defaults);
}

}  // namespace

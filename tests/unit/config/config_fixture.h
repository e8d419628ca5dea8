// Small fixture for the configuration tests: temporary files written for real (the code reads
// them through filp_open), a captured log, and generic access to a table row's field.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "source/app/config/cfg.h"
#include "source/app/config/cfg_keys.h"
#include "source/app/config/mnt_cfg.h"
#include "tests/support/kernel_thread_helpers.h"

namespace config_test {

// A file under a private temporary directory, removed with the fixture.
class temp_dir {
 public:
  temp_dir() {
    char tmpl[] = "/tmp/qelt-cfg-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d) path_ = d;
  }
  ~temp_dir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      if (std::system(cmd.c_str())) {
      }
    }
  }
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    return p;
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& dir() const { return path_; }

 private:
  std::string path_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    klog_capture_start();
    klog_capture_clear();
  }
  void TearDown() override {
    mnt_cfg_uninit(&mnt_);
    cfg_destruct(cfg_);
    klog_capture_stop();
  }

  // Builds the record with the given text as configuration file (plus the mount options
  // already in mnt_); the record stays in cfg_ (null on failure).
  struct cfg* load(const std::string& text) {
    std::string p = dir_.write("qelt.conf", text);
    set_mnt_str(&mnt_.cfg_file, p.c_str());
    return build();
  }
  struct cfg* build() {
    fresh_rate_limits();
    cfg_destruct(cfg_);
    cfg_ = cfg_construct(&mnt_);
    return cfg_;
  }
  // Mount option strings are owned by the record and freed with kfree.
  static void set_mnt_str(char** field, const char* value) {
    kfree(*field);
    *field = value ? kstrdup(value, GFP_KERNEL) : nullptr;
  }

  bool logged(const std::string& text) { return klog_contains(text.c_str()); }
  // A file of this one line fails the build with the warning.
  void expect_refused(const std::string& line, const std::string& warning) {
    SCOPED_TRACE(line);
    klog_capture_clear();
    EXPECT_EQ(load(line + "\n"), nullptr);
    EXPECT_TRUE(logged(warning)) << warning;
  }
  // Warnings are rate-limited per call site; a new interval lets every case log its own.
  void fresh_rate_limits() { clock_.advance_ms(5001); }

  qelt_test::virtual_clock clock_;

  temp_dir dir_;
  struct mnt_cfg mnt_ = {};
  struct cfg* cfg_ = nullptr;
};

// Reads a row's field.
static inline const char* field_str(const struct cfg* c, const struct cfg_key_desc* d) {
  return *reinterpret_cast<char* const*>(reinterpret_cast<const char*>(c) + d->offset);
}
static inline long long field_num(const struct cfg* c, const struct cfg_key_desc* d) {
  const char* p = reinterpret_cast<const char*>(c) + d->offset;
  switch (d->field) {
    case CFG_FIELD_S32:
      return *reinterpret_cast<const s32*>(p);
    case CFG_FIELD_U32:
      return *reinterpret_cast<const u32*>(p);
    case CFG_FIELD_BOOL:
      return *reinterpret_cast<const bool*>(p) ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace config_test

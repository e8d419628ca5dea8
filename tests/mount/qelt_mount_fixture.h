// A whole devcluster in process and mounts of the file system type `qelt` against it, made at
// kernel level (the type's mount through vfs_kern_mount), with the kernel log captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/host/klog.h"
#include "source/app/app.h"
#include "source/fs/inode.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/klog_test_capture.h"

namespace qelt_test {

struct qelt_mount_test : dc_cluster_test {
  klog_capture_scope klog;
  std::unique_ptr<client_env> env;
  std::string extra_text;  // description lines after the small cluster's (later ones win)

  void SetUp() override {}
  void TearDown() override { env.reset(); }

  // Starts the cluster with the extra description lines and writes the client's configuration.
  void boot(const std::string& more = "", const std::vector<std::string>& cfg_lines = {}) {
    std::string err;
    ASSERT_TRUE(cl.start_text(dc_small_cluster_text() + "cluster_uuid 0x1234abcd5eed0001\n" + more, data_dir, &err))
        << err;
    mds = dc_wire_client();
    ASSERT_TRUE(mds.connect(cl.desc().mdss[0].port));
    std::vector<std::string> lines;
    std::istringstream conf(cl.client_conf());
    for (std::string l; std::getline(conf, l);) lines.push_back(l);
    for (const auto& l : cfg_lines) lines.push_back(l);
    env = std::make_unique<client_env>(lines);
  }
  std::string options(const std::string& extra = "") const { return "cfg_file=" + env->cfg_path + extra; }

  // The type's mount: a mount or the error pointer's errno in *err.
  struct vfsmount* mount(const std::string& dev, const std::string& opts, int* err = nullptr) {
    std::vector<char> raw(opts.begin(), opts.end());
    raw.push_back(0);
    struct vfsmount* mnt = vfs_kern_mount_by_name("qelt", 0, dev.c_str(), raw.data());
    if (err) *err = IS_ERR(mnt) ? (int)PTR_ERR(mnt) : 0;
    return IS_ERR(mnt) ? nullptr : mnt;
  }
  static struct app* app_of(struct vfsmount* mnt) { return static_cast<struct app*>(mnt->mnt_sb->s_fs_info); }

  static std::string log_text() {
    std::string all;
    for (const auto& l : klog_captured_lines()) all += l + "\n";
    return all;
  }
  // The captured lines that hold needle, in their order.
  static std::vector<std::string> log_lines_with(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& l : klog_captured_lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  // Index of the first captured line holding needle, -1 without one.
  static int log_index(const std::string& needle) {
    auto lines = klog_captured_lines();
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].find(needle) != std::string::npos) return (int)i;
    return -1;
  }
};

}  // namespace qelt_test

// What the tests of a real `mount -t qelt` share: the FUSE guard (the test is skipped where this
// machine cannot mount), the mount point, data directory and client configuration path inside it,
// a devcluster of the small description in this process, the shell runner, and the unmount and
// cluster stop at the end. Base is ::testing::Test or a parameterised test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "devcluster/dc_cluster.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/support/mount_env.h"
#include "tests/support/shell_user.h"

namespace qelt_test {

template <typename Base = ::testing::Test>
struct qelt_fuse_fixture : Base, shell_user {
  std::unique_ptr<mount_env> env;
  devcluster::dev_cluster cl;
  std::string mnt, data, conf;
  int deadline_s = 60;  // the guard's; a derived fixture may change it before SetUp

  void SetUp() override { enter(); }
  // The guard and the directories; false when the test was skipped or failed there (a derived
  // SetUp then returns at once).
  bool enter() {
    make_guard();
    return !this->IsSkipped() && !this->HasFatalFailure();
  }
  void make_guard() {
    env = std::make_unique<mount_env>(mount_env::options{.deadline_s = deadline_s});
    if (!env->ok()) GTEST_SKIP() << env->error();
    if (!env->has_helper()) GTEST_SKIP() << "the build has no host/mount.qelt";
    mnt = env->make_dir("mnt");
    data = env->make_dir("data");
    conf = env->make_dir("conf") + "/client.conf";
  }
  // The small cluster with this uuid, its namespace and chunk files in data.
  void start_cluster(const char* uuid) {
    std::string err;
    ASSERT_TRUE(cl.start_text(dc_small_cluster_text() + "cluster_uuid " + uuid + "\n", data, &err)) << err;
  }
  void TearDown() override {
    // A failed test shows the end of its qeltd's log (a crash report, the last errors): the run
    // directory goes with the env.
    if (this->HasFailure() && env && env->ok()) {
      std::string log;
      sh("tail -n 80 " + env->run_dir + "/qeltd.log 2>/dev/null", &log);
      if (!log.empty()) fprintf(stderr, "--- the end of qeltd.log:\n%s--- end\n", log.c_str());
    }
    if (env && env->ok() && env->mounted(mnt)) sh("umount " + mnt);
    if (env && env->ok() && !tmpfs.empty()) sh("umount " + tmpfs);
    env.reset();
    cl.stop();
  }
  void mount_it() { sh_ok("mount -t qelt -o cfg_file=" + conf + " qelt:/ " + mnt); }

  // A tmpfs beside the mount, for answers measured on a local file system (TearDown unmounts it).
  std::string tmpfs;
  void mount_tmpfs_twin() {
    tmpfs = env->make_dir("tmpfs");
    sh_ok("mount -t tmpfs -o mode=0755 qelt-twin " + tmpfs);
  }
  // The output of script (setup first, as root) in a fresh directory D of mode 0777 on the file
  // system under top; the script runs in D as uid.
  std::string run_in(const std::string& top, const std::string& name, const std::string& setup,
                     const std::string& script, uid_t uid) {
    const std::string d = top + "/" + name;
    sh_ok("mkdir -m 0777 " + d + " && cd " + d + " && " + (setup.empty() ? ":" : setup));
    std::string out;
    const int rc = sh("cd " + d + " && " + script, &out, uid);
    return out + "rc " + std::to_string(rc) + "\n";
  }
};

}  // namespace qelt_test

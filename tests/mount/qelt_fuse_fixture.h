// What the tests of a real `mount -t qelt` share: the FUSE guard (the test is skipped where this
// machine cannot mount), the mount point, data directory and client configuration path inside it,
// a devcluster of the small description in this process with a metadata client for the requests
// of dc_cluster_test, the shell runner, a second client with a qeltd of its own, and at the end
// the unmounts, each qeltd's stop and the leak check: a test fails when a qeltd's unmounts found
// inodes still in use. Mixins are further bases (::testing::WithParamInterface<T> for a
// parameterised test).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_cluster.h"
#include "devcluster/dc_mds.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/support/mount_env.h"
#include "tests/support/shell_user.h"

namespace qelt_test {

// Ports of this test process, away from the defaults and from other test programs (client_env.h,
// which brings the module's headers, declares it too).
int client_env_udp_base();

template <typename... Mixins>
struct qelt_fuse_fixture : dc_cluster_test, shell_user, Mixins... {
  std::unique_ptr<mount_env> env;
  std::string mnt, data, conf;
  int deadline_s = 60;  // the guard's; a derived fixture may change it before SetUp

  void SetUp() override { enter(); }
  // The guard and the directories; false when the test was skipped or failed there (a derived
  // SetUp then returns at once).
  bool enter() {
    make_guard();
    return !IsSkipped() && !HasFatalFailure();
  }
  void make_guard() {
    env = std::make_unique<mount_env>(mount_env::options{.deadline_s = deadline_s});
    if (!env->ok()) GTEST_SKIP() << env->error();
    if (!env->has_helper()) GTEST_SKIP() << "the build has no host/mount.qelt";
    mnt = env->make_dir("mnt");
    data = data_dir = env->make_dir("data");
    conf = env->make_dir("conf") + "/client.conf";
  }
  // The small cluster with this uuid (null: the description's own) and the further description
  // lines, its namespace and chunk files in data; mds is connected to its first metadata server.
  void start_cluster(const char* uuid, const std::string& more = "") {
    std::string err, text = dc_small_cluster_text();
    if (uuid) text += "cluster_uuid " + std::string(uuid) + "\n";
    ASSERT_TRUE(cl.start_text(text + more, data, &err)) << err;
    mds = dc_wire_client();
    ASSERT_TRUE(mds.connect(cl.desc().mdss[0].port));
  }
  // conf: the cluster's client lines, a UDP port range of this test program's own (parallel
  // mounts would take the default range from each other), then lines (later lines win).
  void write_client_conf(const std::vector<std::string>& lines = {}) {
    write_conf_file(conf, lines, client_env_udp_base());
  }
  void write_conf_file(const std::string& path, const std::vector<std::string>& lines, int udp_base) {
    std::ofstream c(path);
    c << cl.client_conf() << "conn_client_port_udp_base = " << udp_base << "\n";
    for (const auto& l : lines) c << l << "\n";
  }
  void mount_it() { sh_ok("mount -t qelt -o cfg_file=" + conf + " qelt:/ " + mnt); }
  // What the env's qeltd has logged so far.
  static std::string qeltd_log() { return text_of(mount_env::run_dir + "/qeltd.log"); }

  // Another client of the cluster: a mount at mnt2 served by a qeltd of its own (run directory
  // run2), configured with these lines and a UDP port range of its own in conf2.
  std::string run2, mnt2, conf2;
  void mount_second(const std::vector<std::string>& lines) {
    if (run2.empty()) {
      run2 = env->make_dir("run2");
      mnt2 = env->make_dir("mnt2");
      conf2 = env->make_dir("conf2") + "/client.conf";
    }
    write_conf_file(conf2, lines, 50000 + (int)(getpid() % 1500) * 10);
    sh_ok("QELT_RUN_DIR=" + run2 + " mount -t qelt -o cfg_file=" + conf2 + " qelt:/ " + mnt2);
  }
  // The second mount goes and its qeltd stops; its unmounts are checked as the first qeltd's.
  void stop_second() {
    if (run2.empty() || !env || !env->ok()) return;
    if (env->mounted(mnt2)) sh("umount " + mnt2);
    if (sh("QELT_RUN_DIR=" + run2 + " " + env->qeltd() + " stop") == 0) expect_no_busy_inodes(run2 + "/qeltd.log");
  }

  static std::string text_of(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The FUSE requests the first mount's qeltd has read so far, by opcode ("qeltd fuse-requests",
  // up to its first line that is not two numbers).
  std::map<int, long> fuse_requests() {
    std::map<int, long> n;
    std::istringstream in(sh_ok(env->qeltd() + " fuse-requests"));
    int op;
    long count;
    while (in >> op >> count) n[op] = count;
    return n;
  }

  // The handles the metadata servers hold open: a close reaches them after close() returned, and
  // only then does what it changed show to other clients.
  size_t server_handles() {
    size_t n = 0;
    for (const auto& d : cl.desc().mdss) {
      devcluster::meta_space& sp = cl.space(d.id);
      std::lock_guard<std::mutex> g(sp.mu);
      n += sp.handles.size();
    }
    return n;
  }

  // The script's output once it is want, or the last one when the deadline passed first.
  std::string output_within(const std::string& script, const std::string& want, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string seen;
    for (;;) {
      sh(script, &seen);
      if (seen == want || std::chrono::steady_clock::now() >= deadline) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A qeltd's stop ends the super blocks of its mounts: an inode still in use then is a reference
  // that the module or the bridge never let go of.
  static void expect_no_busy_inodes(const std::string& log_path) {
    std::string busy;
    std::istringstream log(text_of(log_path));
    for (std::string l; std::getline(log, l);)
      if (l.find("Busy inodes") != std::string::npos) busy += l + "\n";
    EXPECT_EQ(busy, "") << "an unmount of this test left inodes in use (" << log_path << ")";
  }

  void TearDown() override {
    if (env && env->ok()) {
      // A failed test shows the end of its qeltd's log (a crash report, the last errors): the
      // run directory goes with the env.
      if (HasFailure()) {
        std::string log;
        sh("tail -n 80 " + env->run_dir + "/qeltd.log 2>/dev/null", &log);
        if (!log.empty()) fprintf(stderr, "--- the end of qeltd.log:\n%s--- end\n", log.c_str());
      }
      stop_second();
      // Every mount of the test goes (qeltd's own /proc mount in its run directory stays).
      for (const std::string& m : env->fuse_mounts())
        if (m.rfind(mount_env::run_dir + "/", 0) != 0) sh("umount " + m);
      if (!tmpfs.empty()) sh("umount " + tmpfs);
      if (env->stop_qeltd()) expect_no_busy_inodes(mount_env::run_dir + "/qeltd.log");
    }
    env.reset();
    cl.stop();
  }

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

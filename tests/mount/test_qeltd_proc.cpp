// qeltd as a user runs it: the module's /proc tree appears under the proc directory through
// FUSE while it runs, and SIGTERM or "qeltd stop" unloads the module and takes the mount away,
// at once even while a mount through mount.qelt still waits for its cluster.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/mount_env.h"
#include "tests/support/shell_user.h"

extern char** environ;

namespace {

// qeltd sits in host/ beside the tests/ directory of this test program.
std::string qeltd_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../host/qeltd";
}

bool on_path(const char* prog) {
  for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/local/bin/"})
    if (access((std::string(d) + prog).c_str(), X_OK) == 0) return true;
  return false;
}

bool is_mounted(const std::string& dir) {
  std::ifstream mi("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mi, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    if (point == dir) return true;
  }
  return false;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class qeltd_run : public ::testing::Test {
 protected:
  std::string bin, tmp, proc_dir, pid_file, log_file;
  pid_t pid = -1;

  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    if (!on_path("fusermount3")) GTEST_SKIP() << "fusermount3 is not installed";
    bin = qeltd_path();
    ASSERT_EQ(access(bin.c_str(), X_OK), 0) << bin;
    char tmpl[] = "/tmp/qelt_qeltd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    proc_dir = tmp + "/proc";
    pid_file = tmp + "/qeltd.pid";
    log_file = tmp + "/klog";
    // qeltd's control socket goes to the test's own directory, not the host's /run/qelt.
    setenv("QELT_RUN_DIR", tmp.c_str(), 1);
  }

  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!tmp.empty()) {
      if (is_mounted(proc_dir)) {
        std::string cmd = "fusermount3 -uz " + proc_dir;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not unmount " << proc_dir;
      }
      unlink(log_file.c_str());
      unlink(pid_file.c_str());
      unlink((tmp + "/qeltd.sock").c_str());
      rmdir(proc_dir.c_str());
      rmdir(tmp.c_str());
    }
  }

  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t p = -1;
    if (posix_spawn(&p, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return p;
  }

  void start() {
    pid = spawn({bin, "-p", proc_dir, "-P", pid_file, "-l", log_file});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(qelt_test::wait_until(
        [&] {
          struct stat st;
          return stat((proc_dir + "/fs/qelt").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        },
        std::chrono::seconds(60)))
        << "log:\n"
        << read_file(log_file);
  }

  // The exit status once the process is gone, or -1 if it did not end in time.
  int wait_exit() {
    int st = 0;
    bool gone = qelt_test::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!gone) return -1;
    pid = -1;
    return st;
  }
};

}  // namespace

TEST_F(qeltd_run, serves_fs_qelt_and_unmounts_on_sigterm) {
  start();
  EXPECT_TRUE(is_mounted(proc_dir));
  std::vector<std::string> fs = list_dir(proc_dir + "/fs");
  EXPECT_NE(std::find(fs.begin(), fs.end(), "qelt"), fs.end());
  struct stat st;
  ASSERT_EQ(stat((proc_dir + "/fs/qelt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_uid, 0u);
  // Nothing can be made in the tree by hand.
  EXPECT_NE(mkdir((proc_dir + "/fs/qelt/x").c_str(), 0755), 0);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = wait_exit();
  ASSERT_NE(status, -1) << "qeltd did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(is_mounted(proc_dir));
  EXPECT_NE(stat((proc_dir + "/fs").c_str(), &st), 0) << "the tree went with the mount";
  std::string log = read_file(log_file);
  EXPECT_NE(log.find("registered qelt succ, modinfo: 6.13.1.0.981rovo"), std::string::npos) << log;
  EXPECT_NE(log.find("unregistered exit qelt modinfo: 6.13.1.0.981rovo"), std::string::npos) << log;
  EXPECT_EQ(access(pid_file.c_str(), F_OK), -1) << "the pid file is removed at exit";
}

TEST_F(qeltd_run, stop_command_ends_the_running_qeltd) {
  start();
  ASSERT_TRUE(qelt_test::wait_until([&] { return access(pid_file.c_str(), F_OK) == 0; }));
  pid_t stopper = spawn({bin, "-P", pid_file, "stop"});
  ASSERT_GT(stopper, 0);
  int st = 0;
  ASSERT_EQ(waitpid(stopper, &st, 0), stopper);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  int status = wait_exit();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(is_mounted(proc_dir));

  // With nothing running, stop says so and fails.
  stopper = spawn({bin, "-P", pid_file, "stop"});
  ASSERT_EQ(waitpid(stopper, &st, 0), stopper);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
}

// A mount through mount.qelt whose client start waits for a cluster out of reach: a stop of
// qeltd (the command or SIGINT) ends that wait at once instead of after mnt_wait_timeout_ms; the
// mount fails with nothing mounted, and qeltd removes its pid file and unloads the module.
TEST(qeltd_mount, a_mount_waiting_for_the_cluster_ends_at_once_when_qeltd_stops) {
  for (const char* how : {"stop command", "SIGINT"}) {
    SCOPED_TRACE(how);
    qelt_test::mount_env env(qelt_test::mount_env::options{.deadline_s = 90});
    if (!env.ok()) GTEST_SKIP() << env.error();
    if (!env.has_helper()) GTEST_SKIP() << "the build has no host/mount.qelt";
    const std::string run = qelt_test::mount_env::run_dir, log_file = run + "/qeltd.log";
    const std::string pid_file = run + "/qeltd.pid", mnt = env.make_dir("mnt");
    const std::string cfg_file = env.make_dir("conf") + "/client.conf";
    {
      std::ofstream cfg(cfg_file);
      cfg << "cluster_addr = 127.0.0.1\nconn_mgr_port = 1\nconn_mgr_port_udp = 1\n"
          << "conn_client_port_udp_base = " << 30000 + (getpid() % 2000) * 10 << "\n"
          << "mnt_wait_timeout_ms = 3600000\n";
    }
    // The build's qeltd as mount.qelt starts it, but a child of the test, whose exit status it sees.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string bin = env.qeltd();
    char* argv[] = {bin.data(), nullptr};
    pid_t qeltd = -1;
    ASSERT_EQ(posix_spawn(&qeltd, bin.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(qelt_test::wait_until([&] { return access((run + "/qeltd.sock").c_str(), F_OK) == 0; },
                                      std::chrono::seconds(30)))
        << read_file(log_file);

    std::string mount_out;
    int mount_rc = -1;
    std::thread mounter([&] {
      mount_rc = qelt_test::shell_user::sh("mount -t qelt -o cfg_file=" + cfg_file + " qelt:/ " + mnt, &mount_out);
    });
    // Let the mount's start reach its wait for the cluster.
    const bool waiting = qelt_test::wait_until(
        [&] { return read_file(log_file).find("close eh start") != std::string::npos; }, std::chrono::seconds(30));
    EXPECT_TRUE(waiting) << read_file(log_file);
    const auto asked = std::chrono::steady_clock::now();
    if (std::string(how) == "SIGINT") {
      EXPECT_EQ(kill(qeltd, SIGINT), 0);
    } else {
      EXPECT_EQ(qelt_test::shell_user::sh("qeltd stop"), 0);
    }
    int status = 0;
    const bool gone =
        qelt_test::wait_until([&] { return waitpid(qeltd, &status, WNOHANG) == qeltd; }, std::chrono::seconds(40));
    if (!gone) {
      kill(qeltd, SIGKILL);
      waitpid(qeltd, nullptr, 0);
    }
    mounter.join();
    ASSERT_TRUE(gone) << "qeltd did not stop; log:\n" << read_file(log_file);
    // The start's waits are bounded by a few seconds each; the configured wait is an hour.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The mount's caller sees that the stop ended its wait.
    EXPECT_EQ(mount_rc, 32) << mount_out;
    EXPECT_NE(mount_out.find("catch a signal of interrupt"), std::string::npos) << mount_out;
    EXPECT_FALSE(env.mounted(mnt));
    EXPECT_EQ(access(pid_file.c_str(), F_OK), -1) << "the pid file is removed at exit";
    const std::string log = read_file(log_file);
    EXPECT_NE(log.find("unregistered exit qelt"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  }
}

// The FUSE guard: a FUSE server of the test program that never answers cannot keep the test's
// own threads waiting past the deadline, nor keep a dying test process in D state.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "host/lib/vfs_bridge.h"
#include "tests/host_bridge/testfs.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/mount_env.h"
#include "tests/support/run_as.h"

namespace {

// A qeltd's sanitizer report changes no exit status the test sees: the env's end fails the test
// for a report in any log of its run directories, and for nothing else in them.
TEST(mount_env, a_sanitizer_report_in_a_collected_log_fails_the_test) {
  {
    qelt_test::mount_env probe;
    if (!probe.ok()) GTEST_SKIP() << probe.error();
  }
  struct plant {
    const char* log;
    const char* line;
  };
  const plant reports[] = {
      {"run/qeltd.log", "WARNING: ThreadSanitizer: data race (pid=4242)"},
      {"run2/qeltd.log", "==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020"},
      {"run/qeltd.log", "source/fs/inode_ops.cpp:88:7: runtime error: load of value 190"},
  };
  for (const plant& p : reports) {
    EXPECT_NONFATAL_FAILURE(
        {
          qelt_test::mount_env env;
          std::ofstream(qelt_test::mount_env::run_dir + "/qeltd.log") << "qelt: info (started)\n";
          std::ofstream(env.make_dir("run2") + "/../" + p.log, std::ios::app) << "before\n" << p.line << "\nafter\n";
        },
        "a sanitizer report in a log of the test");
  }
  qelt_test::mount_env clean;
  std::ofstream(qelt_test::mount_env::run_dir + "/qeltd.log") << "qelt: warn (func:x line:1): no error here\n";
  EXPECT_TRUE(clean.sanitizer_reports().empty());
}

TEST(mount_env, a_read_that_is_never_answered_ends_at_the_deadline) {
  qelt_test::mount_env::options o;
  o.deadline_s = 1;
  qelt_test::mount_env env(o);
  if (!env.ok()) GTEST_SKIP() << env.error();
  std::string dir = env.make_dir("mnt");
  testfs_register();
  testfs_unblock(false);
  struct qelt_vfs_mount* m = nullptr;
  ASSERT_EQ(qelt_vfs_mount_create("qelt_testfs", "/t", "", dir.c_str(), 0, &m), 0);
  EXPECT_EQ(env.fuse_mounts(), std::vector<std::string>{dir}) << "the host's FUSE mounts are not the test's";
  std::string out;
  ASSERT_EQ(qelt_test::run_as(0, 0, {"/bin/sh", "-c", "printf data > " + dir + "/blockf"}, &out), 0) << out;
  int fd = open((dir + "/blockf").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  char buf[4];
  auto t0 = std::chrono::steady_clock::now();
  // The test's own thread waits on its own server, which does not answer.
  EXPECT_EQ(read(fd, buf, sizeof(buf)), -1);
  EXPECT_TRUE(errno == ECONNABORTED || errno == ENOTCONN) << strerror(errno);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  close(fd);
  testfs_unblock(true);
  qelt_vfs_mount_stop(m);
  qelt_vfs_mount_wait(m);
}

// The child of the next test: the same program run again with this test selected. It holds a
// file of its own mount, whose flush is never answered, at a descriptor below /dev/fuse's, so
// that when it is killed its exit flushes that file (a wait no signal ends) before the server's
// device closes.
TEST(mount_env, DISABLED_child_killed_while_its_own_mount_holds_a_flush) {
  const char* ready = getenv("QELT_GUARD_READY_FD");
  if (!ready) GTEST_SKIP();
  qelt_test::mount_env env;
  ASSERT_TRUE(env.ok()) << env.error();
  std::string dir = env.make_dir("mnt");
  int low = open("/dev/null", O_RDONLY);
  testfs_register();
  testfs_unblock(false);
  struct qelt_vfs_mount* m = nullptr;
  ASSERT_EQ(qelt_vfs_mount_create("qelt_testfs", "/t", "", dir.c_str(), 0, &m), 0);
  int fd = open((dir + "/holdf").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  // No close: a close flushes, and this flush would never be answered.
  ASSERT_EQ(dup2(fd, low), low);
  (void)!write(atoi(ready), "r", 1);
  pause();
}

TEST(mount_env, a_test_process_killed_with_its_own_mount_busy_ends) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string fd_var = "QELT_GUARD_READY_FD=" + std::to_string(fds[1]);
  pid_t child = fork();
  if (child == 0) {
    char arg0[] = "guard-child", filter[] = "--gtest_filter=mount_env.DISABLED_child_*",
         also[] = "--gtest_also_run_disabled_tests";
    char* argv[] = {arg0, filter, also, nullptr};
    // On /dev/fuse: the kernel hands the dying process's own flush to one of its ring entries,
    // whose thread is that process, and no abort of the connection ends it.
    char channel[] = "QELT_FUSE_CHANNEL=device";
    char* envp[] = {fd_var.data(), channel, nullptr};
    execve("/proc/self/exe", argv, envp);
    _exit(127);
  }
  close(fds[1]);
  struct pollfd p = {fds[0], POLLIN, 0};
  char c = 0;
  bool ready = poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1;
  close(fds[0]);
  kill(child, SIGKILL);
  EXPECT_TRUE(ready) << "the child did not get its mount ready";
  int st = 0;
  bool reaped = qelt_test::wait_until([&] { return waitpid(child, &st, WNOHANG) == child; }, std::chrono::seconds(10));
  if (!reaped) {
    // The guard failed: free the child by hand, so this machine keeps no process in D state.
    std::ifstream mi("/proc/" + std::to_string(child) + "/mountinfo");
    std::string line;
    while (std::getline(mi, line)) {
      std::istringstream f(line);
      std::string id, parent, dev, root, point;
      f >> id >> parent >> dev >> root >> point;
      if (line.find(" - fuse") == std::string::npos) continue;
      std::ofstream("/sys/fs/fuse/connections/" + dev.substr(dev.find(':') + 1) + "/abort") << "1";
    }
    waitpid(child, &st, 0);
  }
  EXPECT_TRUE(reaped) << "the killed test process stayed in its exit's flush";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

}  // namespace

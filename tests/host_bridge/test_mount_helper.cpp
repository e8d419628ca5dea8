// mount -t qelt through the real helper: mount(8) finds mount.qelt, which hands the mount to the
// running qeltd (the tests' qeltd, with their file system type) or starts one; umount,
// fusermount3 -u and fstab lines; one qeltd holding two mounts and "qeltd stop" ending both; the
// control socket serving root alone; the option split of mount(8).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/control.h"
#include "host/lib/mount_opts.h"
#include "tests/support/host_caches_lock.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/mount_env.h"
#include "tests/support/run_as.h"

namespace {

const uid_t NOBODY = 65534;

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The mountinfo line of the mount at dir, or "".
std::string mount_line(const std::string& dir) {
  std::istringstream in(read_text("/proc/thread-self/mountinfo"));
  std::string line, found;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point == dir) found = line;
  }
  return found;
}

class mount_helper : public ::testing::Test {
 protected:
  std::unique_ptr<qelt_test::mount_env> env;
  std::string log_path;  // the env's run directory's qeltd.log
  pid_t qeltd = -1;

  void SetUp() override {
    env = std::make_unique<qelt_test::mount_env>();
    if (!env->ok()) GTEST_SKIP() << env->error();
    log_path = qelt_test::mount_env::run_dir + "/qeltd.log";
    ASSERT_TRUE(env->has_helper()) << "the build has no host/mount.qelt";
  }

  void TearDown() override {
    env.reset();
    if (qeltd > 0) waitpid(qeltd, nullptr, 0);
  }

  // Runs a shell script as uid with PATH on sbin; its exit code, output in *out.
  int sh(const std::string& script, std::string* out, uid_t uid = 0) {
    return qelt_test::run_as(uid, uid, {"/bin/sh", "-ec", script}, out, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  }
  std::string sh_ok(const std::string& script, uid_t uid = 0) {
    std::string out;
    EXPECT_EQ(sh(script, &out, uid), 0) << script << "\n" << out;
    return out;
  }

  // The tests' qeltd, its output in the run directory's log, as mount.qelt would start one.
  void start_test_qeltd() {
    const std::string bin = env->build_dir() + "/host/testfs/qeltd";
    ASSERT_EQ(access(bin.c_str(), X_OK), 0) << bin;
    qeltd = fork();
    if (qeltd == 0) {
      int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
      dup2(out, 1);
      dup2(out, 2);
      execl(bin.c_str(), "qeltd", (char*)nullptr);
      _exit(127);
    }
    const std::string sock = qelt_control_path(qelt_test::mount_env::run_dir);
    ASSERT_TRUE(qelt_test::wait_until([&] {
      int fd = qelt_control_connect(sock);
      if (fd >= 0) close(fd);
      return fd >= 0;
    })) << read_text(log_path);
  }

  // "qeltd stop" as an administrator runs it; then the log holds no sanitizer report and no
  // inode that outlived its super block.
  void stop_qeltd_cleanly() {
    sh_ok("qeltd stop");
    if (qeltd > 0) waitpid(qeltd, nullptr, 0);
    qeltd = -1;
    std::string log = read_text(log_path);
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("Busy inodes"), std::string::npos) << log;
  }
};

TEST_F(mount_helper, ordinary_programs_through_mount_t_then_umount) {
  start_test_qeltd();
  const std::string m = env->make_dir("mnt"), src = env->make_dir("src");
  sh_ok("mount -t qelt.qelt_testfs qelt:/t " + m);
  std::string line = mount_line(m);
  EXPECT_NE(line.find(" - fuse.qelt.qelt_testfs qelt:/t "), std::string::npos) << line;
  EXPECT_NE(line.find("default_permissions,allow_other"), std::string::npos) << line;
  sh_ok("M=" + m + " S=" + src +
        "\n"
        "dd if=/dev/urandom of=$S/big bs=64k count=40 status=none\n"
        "mkdir -p $M/a/b/c && cp $S/big $M/a/b/c/f\n"
        "test \"$(sha256sum < $S/big)\" = \"$(sha256sum < $M/a/b/c/f)\"\n"
        "mv $M/a/b/c/f $M/a/g && ln -s g $M/a/l && cmp $S/big $M/a/l\n"
        "test \"$(stat -c %s $M/a/g)\" = 2621440\n"
        "ls -la $M/a | grep -q ' l -> g'\n"
        "test \"$(find $M -type f | wc -l)\" = 1\n"
        "tar -C $M -cf $S/t.tar a && mkdir $M/x && tar -C $M/x -xf $S/t.tar && diff -r $M/a $M/x/a\n"
        "rm -r $M/x $M/a/l $M/a/b && test \"$(ls -A $M/a)\" = g\n"
        "mkdir $M/pub && chmod 1777 $M/pub\n");
  // Another user's files are theirs; what root keeps, they may not touch.
  EXPECT_EQ(sh_ok("umask 022 && echo u > " + m + "/pub/f && stat -c %U:%a " + m + "/pub/f", NOBODY), "nobody:644\n");
  std::string out;
  EXPECT_NE(sh("echo x > " + m + "/a/g", &out, NOBODY), 0);
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  // Every node the kernel let go is forgotten: none is held when the mount ends.
  sh_ok("rm -r " + m + "/pub " + m + "/a");
  EXPECT_TRUE(qelt_test::drop_host_caches());
  sh_ok("umount " + m);
  EXPECT_EQ(mount_line(m), "");
  stop_qeltd_cleanly();
  EXPECT_NE(read_text(log_path).find(m + " unmounted (0 nodes held"), std::string::npos) << read_text(log_path);
}

TEST_F(mount_helper, one_qeltd_holds_two_mounts_and_qeltd_stop_ends_both_newest_first) {
  start_test_qeltd();
  const std::string a = env->make_dir("a"), b = env->make_dir("b"), c = env->make_dir("c");
  sh_ok("mount -t qelt.qelt_testfs /a " + a + " && mount -t qelt.qelt_testfs -o ro /b " + b);
  sh_ok("echo one > " + a + "/f && test \"$(cat " + a + "/f)\" = one && ! ls " + b + "/f 2>/dev/null");
  EXPECT_NE(mount_line(b).find(" ro,"), std::string::npos) << mount_line(b);
  // fusermount3 -u ends a session as umount does.
  sh_ok("mount -t qelt.qelt_testfs /c " + c + " && fusermount3 -u " + c);
  EXPECT_TRUE(qelt_test::wait_until([&] { return read_text(log_path).find(c + " unmounted") != std::string::npos; }));
  // A process inside one of them keeps it busy: the stop detaches and aborts it anyway.
  pid_t busy = fork();
  if (busy == 0) {
    if (chdir(a.c_str()) != 0) _exit(1);
    pause();
    _exit(0);
  }
  stop_qeltd_cleanly();
  kill(busy, SIGKILL);
  waitpid(busy, nullptr, 0);
  EXPECT_EQ(mount_line(a), "");
  EXPECT_EQ(mount_line(b), "");
  std::string log = read_text(log_path);
  size_t at_a = log.find(a + " unmounted"), at_b = log.find(b + " unmounted");
  ASSERT_NE(at_a, std::string::npos) << log;
  ASSERT_NE(at_b, std::string::npos) << log;
  EXPECT_LT(at_b, at_a) << "the newest mount ends first";
}

TEST_F(mount_helper, a_failed_mount_leaves_nothing_and_its_caller_gets_the_types_error_and_lines) {
  const std::string m = env->make_dir("mnt");
  // No qeltd runs: the helper starts the build's, which has no such type.
  std::string out;
  EXPECT_EQ(sh("mount -t qelt.no_such_type /x " + m, &out), 32) << out;
  EXPECT_NE(out.find("mount.qelt: mounting /x on " + m + " failed: No such device"), std::string::npos) << out;
  EXPECT_EQ(mount_line(m), "");
  stop_qeltd_cleanly();

  start_test_qeltd();
  struct {
    const char* opts;
    const char* line;
    const char* error;
  } cases[] = {
      {"fail=13", "qelt_testfs: refusing the mount with -13", "Permission denied"},
      {"fail=22", "qelt_testfs: refusing the mount with -22", "Invalid argument"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(sh(std::string("mount -t qelt.qelt_testfs -o ") + c.opts + " /t " + m, &out), 32) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_EQ(mount_line(m), "") << c.opts;
  }
  EXPECT_EQ(sh("mount -t qelt.qelt_testfs -o " + std::string(4096, 'o') + " /t " + m, &out), 32);
  EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
  stop_qeltd_cleanly();
}

TEST_F(mount_helper, fstab_lines_mount_with_their_options) {
  start_test_qeltd();
  const std::string m = env->make_dir("mnt");
  ASSERT_TRUE(env->set_fstab("/f " + m + " qelt.qelt_testfs noexec,noauto,_netdev,x-systemd.automount 0 0\n"));
  sh_ok("mount " + m);
  std::string line = mount_line(m);
  EXPECT_NE(line.find("noexec"), std::string::npos) << line;
  EXPECT_NE(line.find(" - fuse.qelt.qelt_testfs /f "), std::string::npos) << line;
  sh_ok("printf '#!/bin/sh\\necho ran\\n' > " + m + "/s && chmod 755 " + m + "/s");
  std::string out;
  EXPECT_NE(sh(m + "/s", &out), 0) << "noexec holds: " << out;
  sh_ok("umount " + m);
  stop_qeltd_cleanly();
}

TEST_F(mount_helper, the_control_socket_serves_root_alone) {
  start_test_qeltd();
  const std::string sock = qelt_control_path(qelt_test::mount_env::run_dir);
  struct stat st;
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The peer check itself, on a socket of the test's with the file opened to everyone: a user's
  // connection is closed unread, root's is served.
  const std::string own = env->make_dir("ctl") + "/s";
  int lfd = qelt_control_listen(own);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(chmod(own.c_str(), 0666), 0);
  std::string out;
  std::thread user([&] {
    // Closed unread: the send, the shutdown or the receive meets the closed connection.
    const char* script =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "try:\n"
        "    s.sendall(b'mount')\n"
        "    s.shutdown(socket.SHUT_WR)\n"
        "    print('closed' if s.recv(16) == b'' else 'answered')\n"
        "except OSError:\n"
        "    print('closed')\n";
    qelt_test::run_as(NOBODY, NOBODY, {"/usr/bin/python3", "-c", script, own}, &out);
  });
  struct pollfd p = {lfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1) << "the user's connection is waiting";
  int root = qelt_control_connect(own);
  ASSERT_GE(root, 0);
  int peer = 0;
  int served = qelt_control_accept_root(lfd, &peer);
  EXPECT_GE(served, 0);
  EXPECT_EQ(peer, getpid()) << "the first connection taken is root's";
  user.join();
  EXPECT_EQ(out, "closed\n");
  close(served);
  close(root);
  close(lfd);
  stop_qeltd_cleanly();
}

TEST(mount_options, split_as_mount8_splits_them_for_mount2) {
  struct {
    const char* text;
    unsigned long flags;
    const char* data;
  } cases[] = {
      {"", 0, ""},
      {"ro,cfg_file=/etc/q.conf,mnt_dest_path=/mnt/q", MS_RDONLY, "cfg_file=/etc/q.conf,mnt_dest_path=/mnt/q"},
      {"ro,rw,nosuid,nodev,noexec,sync,dirsync,noatime",
       MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_SYNCHRONOUS | MS_DIRSYNC | MS_NOATIME, ""},
      {"noexec,exec,relatime,lazytime,a=1", MS_RELATIME | MS_LAZYTIME, "a=1"},
      {"defaults,auto,noauto,user,users,owner,group,_netdev,nofail,x-systemd.automount,comment=x", 0, ""},
      {"a=\"x,y\",b", 0, "a=\"x,y\",b"},
      {",,a,,", 0, "a"},
  };
  for (auto& c : cases) {
    unsigned long flags = 0;
    std::string data;
    EXPECT_EQ(qelt_split_mount_options(c.text, &flags, &data), 0) << c.text;
    EXPECT_EQ(flags, c.flags) << c.text;
    EXPECT_EQ(data, c.data) << c.text;
  }
  unsigned long flags = 0;
  std::string data;
  for (const char* refused : {"remount", "bind", "a,move"})
    EXPECT_EQ(qelt_split_mount_options(refused, &flags, &data), -EINVAL) << refused;
  EXPECT_EQ(qelt_split_mount_options(std::string(4095, 'a'), &flags, &data), 0);
  EXPECT_EQ(qelt_split_mount_options(std::string(4096, 'a'), &flags, &data), -EINVAL);
}

}  // namespace

namespace {

// QELT_RUN_DIR names a run directory of root's choosing; a relative one is taken from the
// caller's directory, never replaced by the machine's shared /run/qelt.
TEST(run_dir, a_relative_name_is_taken_from_the_callers_directory) {
  if (getuid() != 0) GTEST_SKIP() << "only root picks a run directory";
  const char* old = getenv("QELT_RUN_DIR");
  const std::string kept = old ? old : "";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  const struct {
    const char* value;  // null: unset
    std::string want;
  } cases[] = {
      {nullptr, "/run/qelt"},
      {"", "/run/qelt"},
      {"/tmp/q/run", "/tmp/q/run"},
      {"w/run", std::string(cwd) + "/w/run"},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("QELT_RUN_DIR", c.value, 1);
    else
      unsetenv("QELT_RUN_DIR");
    EXPECT_EQ(qelt_run_dir(), c.want) << (c.value ? c.value : "(unset)");
  }
  if (old)
    setenv("QELT_RUN_DIR", kept.c_str(), 1);
  else
    unsetenv("QELT_RUN_DIR");
}

}  // namespace

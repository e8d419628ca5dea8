// A failed `mount -t qelt` tells the one who mounts why, on the terminal and at once: the failure's
// line names the cause in words (and the setting or address it concerns) for a host with loopback
// alone, for a UDP port range that other mounts have taken, and for a cluster that never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/mount/qelt_fuse_fixture.h"

namespace {

struct QeltMountErrorsFuse : qelt_test::qelt_fuse_fixture<> {
  // The mount's exit status and its terminal output (stdout and stderr), with its wall time.
  int mount_fails(const std::string& prefix, std::string* out, double* seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = sh(prefix + "mount -t qelt -o cfg_file=" + conf + " qelt:/ " + mnt, out);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc;
  }
  // The last line of the output: the failure's own.
  static std::string last_line(const std::string& out) {
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    const size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
  }
};

// A host whose only interface is loopback (a network namespace with lo alone, where qeltd starts
// too): the client needs another one, and the failure says so within seconds.
TEST_F(QeltMountErrorsFuse, LoopbackAloneNamesTheMissingInterfaceAtOnce) {
  if (sh("command -v unshare && command -v ip") != 0) GTEST_SKIP() << "no unshare or ip";
  ASSERT_NO_FATAL_FAILURE(start_cluster(nullptr));
  write_client_conf();
  std::string out;
  double s = 0;
  const int rc = mount_fails("unshare -n sh -c 'ip link set lo up && exec \"$0\" \"$@\"' ", &out, &s);
  EXPECT_NE(rc, 0) << out;
  EXPECT_FALSE(env->mounted(mnt));
  EXPECT_LT(s, 10.0) << out;
  const std::string last = last_line(out);
  EXPECT_NE(last.find("failed: Operation canceled: "), std::string::npos) << out;
  EXPECT_NE(last.find("no network interface but loopback"), std::string::npos) << out;
}

// Every port of the client's UDP range taken (by the mounts before this one): the failure names
// the range and the setting that moves it.
TEST_F(QeltMountErrorsFuse, TakenUdpPortsNameTheSetting) {
  ASSERT_NO_FATAL_FAILURE(start_cluster(nullptr));
  // Ten ports in a row that this test holds, below the host's ephemeral range.
  std::vector<int> held;
  int base = 20000 + (int)(getpid() % 500) * 10;
  for (int p = base; held.size() < 10 && base < 30000; p++) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)p);
    if (bind(fd, (struct sockaddr*)&sa, sizeof(sa)) == 0) {
      held.push_back(fd);
      continue;
    }
    ::close(fd);
    for (int h : held) ::close(h);
    held.clear();
    base = p + 1;
  }
  ASSERT_EQ(held.size(), 10u);
  write_conf_file(conf, {}, base);
  std::string out;
  double s = 0;
  EXPECT_NE(mount_fails("", &out, &s), 0) << out;
  for (int fd : held) ::close(fd);
  const std::string last = last_line(out);
  EXPECT_NE(last.find(std::to_string(base) + "-" + std::to_string(base + 9)), std::string::npos) << out;
  EXPECT_NE(last.find("conn_client_port_udp_base"), std::string::npos) << out;
  EXPECT_LT(s, 10.0) << out;
}

// No management server at the configured address: the failure names the address and port tried.
TEST_F(QeltMountErrorsFuse, UnreachableClusterNamesTheAddressTried) {
  ASSERT_NO_FATAL_FAILURE(start_cluster(nullptr));
  write_client_conf({"cluster_addr = 127.0.0.93", "conn_mgr_port_udp = 9", "mnt_wait_timeout_ms = 2000"});
  std::string out;
  double s = 0;
  EXPECT_NE(mount_fails("", &out, &s), 0) << out;
  const std::string last = last_line(out);
  EXPECT_NE(last.find("no management server answered at 127.0.0.93 (udp port 9)"), std::string::npos) << out;
  EXPECT_LT(s, 20.0) << out;
}

}  // namespace

namespace {

// A file closed after its cluster went away leaves a close that is retried for a minute and more;
// qeltd asked to stop after the unmount still ends within seconds.
TEST_F(QeltMountErrorsFuse, StopAfterTheClusterWentEndsWithinSeconds) {
  ASSERT_NO_FATAL_FAILURE(start_cluster(nullptr));
  write_client_conf();
  mount_it();
  const std::string f = mnt + "/kept";
  const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x\n", 2), 2);
  cl.stop();
  ::close(fd);
  sh_ok("umount " + mnt);
  const auto t0 = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_EQ(sh(env->qeltd() + " stop", &out), 0) << out;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(s, 6.0) << out;
}

}  // namespace

// A real `mount -t qelt` against devcluster after the cluster stopped (a clean stop, SIGTERM or
// kill -9) and started again on the same data directory: a new mount's creates each make a file
// of their own and the files written before keep their bytes. And a metadata store whose disk is
// full: what the store cannot do fails with ENOSPC, and a removal that did not happen is never
// reported as done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/netns_cluster.h"

namespace {

struct QeltClusterRestartFuse : qelt_test::qelt_fuse_fixture<> {
  std::string work;

  bool data_on_tmpfs = false;

  void SetUp() override {
    if (!enter()) return;
    work = env->make_dir("work");
  }
  void TearDown() override {
    if (data_on_tmpfs) {
      if (env->mounted(mnt)) sh("umount " + mnt);
      cl.stop();
      umount2(data.c_str(), MNT_DETACH);
    }
    qelt_fuse_fixture::TearDown();
  }
  // The client configuration for the management server on mgr_port.
  void write_conf(unsigned mgr_port) {
    std::ofstream(conf) << "cluster_addr = 127.0.0.1\nconn_mgr_port = " << mgr_port
                        << "\nconn_mgr_port_udp = " << mgr_port
                        << "\nconn_client_port_udp_base = " << qelt_test::client_env_udp_base() << "\n";
  }
  // name_i holds "<word>-i" for every i in 1..n, each through its own create.
  void create_and_check(const std::string& dir, const std::string& word, int n, uid_t uid = 0) {
    sh_ok("for i in $(seq " + std::to_string(n) + "); do echo " + word + "-$i > " + dir + "/" + word + "$i; done", uid);
    std::string bad = sh_ok("for i in $(seq " + std::to_string(n) + "); do [ \"$(cat " + dir + "/" + word +
                            "$i 2>&1)\" = " + word + "-$i ] || echo $i; done");
    EXPECT_EQ(bad, "") << "names without their own content";
    EXPECT_EQ(sh_ok("ls " + dir + " | grep -c '^" + word + "'"), std::to_string(n) + "\n");
  }
};

// The stop and run again of a local setup: the cluster program ended by SIGTERM or kill -9 while
// mounted, started again on its data, the old mount replaced by a new one. The new mount's
// creates must not get the answers kept for the old one, and the old files keep their bytes.
TEST_F(QeltClusterRestartFuse, CreatesAfterTheProgramStoppedAndStartedAgainMakeNewFiles) {
  const std::string bin = env->build_dir() + "/devcluster/qelt-devcluster";
  if (access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "the build has no qelt-devcluster";
  const std::string desc = work + "/cluster.conf";
  std::ofstream(desc) << qelt_test::dc_small_cluster_text() << "cluster_uuid 0x1234abcd5eed0045\n";
  int starts = 0;
  qelt_test::child_proc dc;
  auto start = [&] {
    const std::string log = work + "/dc" + std::to_string(++starts) + ".log";
    ASSERT_TRUE(dc.start({bin, "--cluster", desc, "--data", data}, -1, log));
    ASSERT_TRUE(qelt_test::wait_until([&] { return dc.log().find("data in ") != std::string::npos || !dc.running(); },
                                      std::chrono::seconds(20)));
    const std::string text = dc.log();
    const size_t at = text.find("mgr 1 listening on 127.0.0.1 port ");
    ASSERT_NE(at, std::string::npos) << text;
    write_conf((unsigned)std::stoul(text.substr(at + 34)));
  };
  const std::string s8 = work + "/s8.bin";
  sh_ok("head -c 8388608 /dev/urandom > " + s8);
  std::vector<std::string> samples;
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    ASSERT_NO_FATAL_FAILURE(start());
    mount_it();
    const std::string tag = std::to_string(sig), rp = mnt + "/rp" + tag;
    sh_ok("cp " + s8 + " " + mnt + "/sample" + tag + ".bin && echo hi > " + mnt + "/a" + tag + " && mkdir " + rp +
          " && echo old > " + rp + "/old");
    dc.stop(sig, 10000);
    ASSERT_NO_FATAL_FAILURE(start());
    sh("umount " + mnt);
    mount_it();
    create_and_check(rp, "n", 100);
    create_and_check(mnt, "new" + tag + "_", 10, 65534);  // a user's, in the sticky root
    EXPECT_EQ(sh_ok("cat " + mnt + "/a" + tag), "hi\n");
    EXPECT_EQ(sh_ok("cat " + rp + "/old"), "old\n");
    samples.push_back(mnt + "/sample" + tag + ".bin");
    for (const std::string& f : samples) sh_ok("cmp " + s8 + " " + f);
    sh_ok("umount " + mnt);
    dc.stop(SIGTERM, 10000);
  }
}

// The metadata store on a file system that is full: creates, mkdir, unlink, rename and link fail
// with ENOSPC, for root and for a user, `rm -f` says so and the file stays; with room again, all
// of them work.
TEST_F(QeltClusterRestartFuse, AFullStoreAnswersNoSpaceAndRemovesNothing) {
  ASSERT_EQ(mount("tmpfs", data.c_str(), "tmpfs", 0, "size=8m"), 0) << strerror(errno);
  data_on_tmpfs = true;
  start_cluster("0x1234abcd5eed0046");
  write_conf(cl.mgr_port());
  mount_it();
  sh_ok("echo keep > " + mnt + "/f && mkdir " + mnt + "/d");
  sh("dd if=/dev/zero of=" + data + "/filler bs=4k status=none");
  std::string out;
  // The log of the store may still hold a few changes.
  EXPECT_NE(sh("for i in $(seq 200); do touch " + mnt + "/t$i || exit 1; done", &out), 0);
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  const struct {
    const char* cmd;
    uid_t uid;
  } cases[] = {{"touch M/u", 65534}, {"mkdir M/nd", 0}, {"mkdir M/nu", 65534},
               {"mv M/f M/g", 0},    {"ln M/f M/h", 0}, {"rm -f M/f", 0}};
  for (const auto& c : cases) {
    std::string cmd = c.cmd;
    // On past each path put in: a run directory whose name ends in "M" holds "M/" itself.
    for (size_t at = 0; (at = cmd.find("M/", at)) != std::string::npos; at += mnt.size()) cmd.replace(at, 1, mnt);
    EXPECT_NE(sh(cmd, &out, c.uid), 0) << cmd;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << cmd << ": " << out;
  }
  EXPECT_EQ(sh_ok("cat " + mnt + "/f"), "keep\n");
  EXPECT_EQ(sh_ok("ls " + mnt + " | grep -v '^t[0-9]'"), "d\nf\n");
  sh_ok("rm " + data + "/filler");
  sh_ok("rm -f " + mnt + "/f && mkdir " + mnt + "/nd && touch " + mnt + "/nd/t && test ! -e " + mnt + "/f");
  sh_ok("umount " + mnt);
}

}  // namespace

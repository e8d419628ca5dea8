// The persistent client cache through a real `mount -t qelt` (qeltd) against devcluster, used
// with ordinary programs: an unprivileged user's first reads load the file into the cache
// directory (a tmpfs at /mnt of the test's own namespace), later reads reach no storage server
// and show as hits in the mount's pcc_stat, and bytes written through the mount are read back
// at once, never the cached ones.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "devcluster/dc_cluster.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"

namespace {

using qelt_test::owned_ei;

const uid_t NOBODY = 65534;

struct PccFuse : qelt_test::qelt_fuse_fixture<> {
  std::string srcdir;
  bool tmpfs = false;

  PccFuse() { deadline_s = 40; }
  void SetUp() override {
    if (!enter()) return;
    ASSERT_EQ(::mount("qelt-pcc", "/mnt", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    tmpfs = true;
    ASSERT_EQ(::mkdir("/mnt/cache", 0755), 0);
    srcdir = env->make_dir("src");
    chmod(srcdir.c_str(), 0777);
    start_cluster("0x1234abcd5eed0003");
    write_client_conf({"enable_pcc = 1", "pcc_mnt_path = /mnt/cache"});
  }
  void TearDown() override {
    qelt_fuse_fixture::TearDown();
    if (tmpfs) umount2("/mnt", MNT_DETACH);
  }
  void make(const std::string& name) {
    ASSERT_EQ(qelt_test::dc_mkfile(mds, root, name, nullptr, 0, 0100666), 0u) << name;
  }
  u64 oss_reads() {
    u64 n = 0;
    for (const auto& o : cl.desc().osss) n += cl.oss(o.id).reads();
    return n;
  }
};

TEST_F(PccFuse, AUsersLaterReadsAreServedFromTheCacheAndWritesAreNeverReadStale) {
  make("f");
  sh_ok("mount -t qelt -o cfg_file=" + conf + " qelt:/ " + mnt);
  const std::string f = mnt + "/f", local = srcdir + "/f";
  sh_ok("head -c 1000000 /dev/urandom > " + local + " && dd if=" + local + " of=" + f +
        " bs=65536 conv=notrunc status=none");
  const std::string want = sh_ok("sha256sum < " + local);
  // Reads as the user until one reaches no storage server: the copy is loaded.
  bool local_read = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       !local_read && std::chrono::steady_clock::now() < end;) {
    const u64 before = oss_reads();
    EXPECT_EQ(sh_ok("cat " + f + " | sha256sum", NOBODY), want);
    local_read = oss_reads() == before;
    if (!local_read) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(local_read);
  EXPECT_EQ(sh_ok("find /mnt/cache/fffe -type f -size 1000000c | wc -l"), "1\n");
  EXPECT_EQ(sh_ok("stat -c '%u %a' /mnt/cache/fffe"), "65534 700\n");
  const u64 before = oss_reads();
  for (int i = 0; i < 3; i++) EXPECT_EQ(sh_ok("cat " + f + " | sha256sum", NOBODY), want);
  EXPECT_EQ(sh_ok("dd if=" + f + " bs=1000 skip=500 count=1 status=none | sha256sum", NOBODY),
            sh_ok("dd if=" + local + " bs=1000 skip=500 count=1 status=none | sha256sum"));
  EXPECT_EQ(oss_reads(), before);
  // The user's row in pcc_stat counts the hits (admin mode shows the view).
  const std::string dir = sh_ok("ls -d $QELT_RUN_DIR/proc/fs/qelt/*/ | head -1");
  const std::string proc = dir.substr(0, dir.size() - 1);
  sh_ok("printf qelt > " + proc + "enable_admin");
  const std::string stat = sh_ok("cat " + proc + "pcc_stat");
  EXPECT_NE(stat.find("   65534 "), std::string::npos) << stat;
  EXPECT_NE(stat.find("cache:   valid (in running status)"), std::string::npos) << stat;
  EXPECT_NE(stat.find("cache path: /mnt/cache"), std::string::npos) << stat;

  // New bytes written through the mount (same size) are what the user reads next.
  sh_ok("head -c 1000000 /dev/urandom > " + local + " && dd if=" + local + " of=" + f +
        " bs=65536 conv=notrunc status=none");
  const std::string want2 = sh_ok("sha256sum < " + local);
  ASSERT_NE(want2, want);
  for (int i = 0; i < 3; i++) EXPECT_EQ(sh_ok("cat " + f + " | sha256sum", NOBODY), want2);
  // A shorter file after a truncate.
  sh_ok("truncate -s 1000 " + f);
  EXPECT_EQ(sh_ok("wc -c < " + f, NOBODY), "1000\n");
  EXPECT_EQ(sh_ok("cat " + f + " | sha256sum", NOBODY), sh_ok("head -c 1000 " + local + " | sha256sum"));
  sh_ok("umount " + mnt);
}

}  // namespace

// The page-cache mode through a real `mount -t qelt`: a shared writable mapping written by one
// process, synced with msync, and read with read(2) by another process and after a remount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "devcluster/dc_cluster.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"

namespace {

struct QeltCacheFuse : qelt_test::qelt_fuse_fixture<> {
  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0003");
    write_client_conf({"client_cache_type = cache"});
  }
};

TEST_F(QeltCacheFuse, SharedMappingWritesReachReadersAfterMsyncAndARemount) {
  if (sh("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  mount_it();
  const std::string f = mnt + "/mapped";
  sh_ok("head -c 20000 /dev/zero | tr '\\000' 'a' > " + f);
  // One process maps the file shared, stores into two pages and syncs; it keeps the mapping
  // while another process reads.
  const std::string py =
      "import mmap,os,sys,subprocess\n"
      "fd=os.open(sys.argv[1],os.O_RDWR)\n"
      "m=mmap.mmap(fd,20000,mmap.MAP_SHARED,mmap.PROT_READ|mmap.PROT_WRITE)\n"
      "m[100:105]=b'hello'\n"
      "m[8190:8196]=b'across'\n"
      "m.flush()\n"
      "out=subprocess.run(['dd','if='+sys.argv[1],'bs=1','skip=8190','count=6','status=none'],"
      "capture_output=True).stdout\n"
      "sys.stdout.write(out.decode())\n"
      "m.close()\n"
      "os.close(fd)\n";
  EXPECT_EQ(sh_ok("python3 -c \"$(cat <<'EOF'\n" + py + "EOF\n)\" " + f), "across");
  EXPECT_EQ(sh_ok("dd if=" + f + " bs=1 skip=98 count=9 status=none"), "aahelloaa");
  EXPECT_EQ(sh_ok("stat -c %s " + f), "20000\n");
  sh_ok("umount " + mnt);
  mount_it();
  EXPECT_EQ(sh_ok("dd if=" + f + " bs=1 skip=100 count=5 status=none"), "hello");
  EXPECT_EQ(sh_ok("dd if=" + f + " bs=1 skip=8190 count=6 status=none"), "across");
  EXPECT_EQ(sh_ok("tr -d a < " + f + " | wc -c"), "10\n");
  sh_ok("umount " + mnt);
}

}  // namespace

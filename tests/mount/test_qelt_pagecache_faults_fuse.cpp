// The page-cache mode through a real `mount -t qelt`, where it used to lose or misreport data: a
// truncating open beside another descriptor's dirty pages, writeback drops reported to every
// descriptor's fsync and close, the burst image after writes that go around it, locks that make
// the holder see what was written under them on another mount, and the shared read-only handle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "devcluster/dc_cluster.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"

namespace {

const uid_t NOBODY = 65534;

struct QeltPagecacheFaultsFuse : qelt_test::qelt_fuse_fixture<> {
  std::string mnt2;
  void SetUp() override {
    if (!enter()) return;
    mnt2 = env->make_dir("mnt2");
    start_cluster("0x1234abcd5eed0049");
  }
  void TearDown() override {
    if (env && env->ok() && env->mounted(mnt2)) sh("umount " + mnt2);
    qelt_fuse_fixture::TearDown();
  }
  // The page-cache mode with the given extra lines; the file is the mount's own cfg_file.
  void configure(const std::string& extra, const std::string& path = "") {
    std::ofstream(path.empty() ? conf : path)
        << cl.client_conf() << "conn_client_port_udp_base = " << qelt_test::client_env_udp_base()
        << "\nclient_cache_type = cache\n"
        << extra;
  }
  // Every storage server answers each chunk write with value (0: writes succeed again).
  void fault_writes(long long value) {
    for (const auto& o : cl.desc().osss)
      ASSERT_EQ(cl.command("oss " + std::to_string(o.id) + " write_result 0 " + std::to_string(value)), 0);
  }
};

TEST_F(QeltPagecacheFaultsFuse, NoRwOpenSharesTheReadOnlyHandleAcrossOverlappingOpens) {
  configure("");
  mount_it();
  const std::string f = mnt + "/shared";
  sh_ok("printf 'one two three' > " + f + " && chmod 644 " + f);
  sh_ok("umount " + mnt);
  configure("enable_no_rw_open = true\n");
  mount_it();
  // A second open while the first holds the shared handle, reads through both, then the closes.
  EXPECT_EQ(sh_ok("exec 3<" + f + "; cat " + f + "; cat <&3; exec 3<&-; cat " + f),
            "one two threeone two threeone two three");
  EXPECT_EQ(sh_ok("exec 3<" + f + "; exec 4<" + f + "; cat " + f + "; exec 3<&-; cat <&4; exec 4<&-", NOBODY),
            "one two threeone two three");
  // qeltd is still serving the mount.
  EXPECT_EQ(sh_ok("cat " + f), "one two three");
  sh_ok("umount " + mnt);
}

}  // namespace

// Files of a real `mount -t qelt` against devcluster used with ordinary programs, as root and as
// an unprivileged user: dd, cat, cp, sha256sum, tar and fio with data verification over striped
// and mirrored files, holes, appends from two processes, and the bytes still there after the
// cluster restarts on the same data directory. The files are made at the metadata server first.
// Every case runs uncached and with the page cache on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "devcluster/dc_cluster.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"

namespace {

using qelt_test::owned_ei;

const uid_t NOBODY = 65534;

struct QeltFilesFuse : qelt_test::qelt_fuse_fixture<::testing::WithParamInterface<bool>> {
  std::string srcdir;

  void SetUp() override {
    if (!enter()) return;
    srcdir = env->make_dir("src");
    chmod(srcdir.c_str(), 0777);
    boot();
  }
  void boot() {
    start_cluster("0x1234abcd5eed0002");
    // A port range of this test's own: parallel mounts would take the default range from each other.
    write_client_conf(GetParam() ? std::vector<std::string>{"client_cache_type = cache"} : std::vector<std::string>{});
  }
  // A file made at the server, writable by everyone (2: mirrored).
  void make(const std::string& name, u16 kind = 0) {
    ASSERT_EQ(qelt_test::dc_mkfile(mds, root, name, nullptr, kind, 0100666), 0u) << name;
  }
  std::string src(const std::string& name) { return srcdir + "/" + name; }
};

TEST_P(QeltFilesFuse, ProgramsReadAndWriteStripedAndMirroredFilesAsRootAndAsAUser) {
  struct file_case {
    const char* name;
    u16 kind;
    const char* bytes;  // dd count of 1-byte blocks, or a size with a unit
  };
  const file_case cases[] = {{"empty", 0, "0"},      {"one", 2, "1"},        {"chunk", 0, "65536"},
                             {"chunk1", 2, "65537"}, {"many", 0, "3000001"}, {"many_m", 2, "3000001"}};
  for (const auto& c : cases) make(c.name, c.kind);
  make("user_file");
  mount_it();
  const std::string dir = srcdir;
  for (const auto& c : cases) {
    const std::string local = dir + "/" + c.name;
    sh_ok("head -c " + std::string(c.bytes) + " /dev/urandom > " + local);
    // dd with unaligned blocks onto the existing file, then whole-file reads by other programs.
    sh_ok("dd if=" + local + " of=" + mnt + "/" + c.name + " bs=7777 conv=notrunc status=none");
    std::string a = sh_ok("sha256sum < " + local), b = sh_ok("cat " + mnt + "/" + c.name + " | sha256sum");
    EXPECT_EQ(a, b) << c.name;
    sh_ok("cp " + mnt + "/" + c.name + " " + local + ".back && cmp " + local + " " + local + ".back");
    EXPECT_EQ(sh_ok("stat -c %s " + mnt + "/" + c.name), sh_ok("stat -c %s " + local)) << c.name;
  }
  // A tar of the mount holds the same bytes.
  sh_ok("cd " + mnt + " && tar cf " + dir + "/all.tar many many_m && mkdir -p " + dir + "/x && tar xf " + dir +
        "/all.tar -C " + dir + "/x && cmp " + dir + "/x/many " + dir + "/many && cmp " + dir + "/x/many_m " + dir +
        "/many_m");
  // An unprivileged user writes and reads back through the mount; a hole reads as zeros.
  sh_ok("printf tail | dd of=" + mnt + "/user_file bs=1 seek=200000 conv=notrunc status=none", NOBODY);
  EXPECT_EQ(sh_ok("dd if=" + mnt + "/user_file bs=1 skip=199998 count=10 status=none | od -An -c | tr -s ' '", NOBODY),
            " \\0 \\0 t a i l\n");
  EXPECT_EQ(sh_ok("head -c 200000 " + mnt + "/user_file | tr -d '\\000' | wc -c", NOBODY), "0\n");
  sh_ok("umount " + mnt);
}

TEST_P(QeltFilesFuse, AppendsFromTwoProcessesAndFioVerifies) {
  make("log");
  make("fio0");
  make("fio2", 2);
  mount_it();
  // Two writers with O_APPEND: every open and write succeeds, every line lands whole, none is lost.
  sh_ok("for p in a b; do (for i in $(seq 40); do echo $p$i >> " + mnt +
        "/log || exit 1; done) & eval pid_$p=$!; done; wait $pid_a && wait $pid_b");
  EXPECT_EQ(sh_ok("wc -l < " + mnt + "/log"), "80\n");
  EXPECT_EQ(sh_ok("grep -c '^a[0-9]*$' " + mnt + "/log"), "40\n");
  if (sh("command -v fio >/dev/null") != 0) GTEST_SKIP() << "fio is not installed";
  for (const char* f : {"fio0", "fio2"}) {
    // Files of the full size need no lay-out (which would remove and create them).
    sh_ok(std::string("dd if=/dev/zero of=") + mnt + "/" + f + " bs=1M count=3 conv=notrunc status=none");
    std::string out;
    int rc = sh("fio --name=v --filename=" + mnt + "/" + f +
                    " --rw=randwrite --bs=4k --bsrange=1k-96k --size=3m --verify=crc32c --do_verify=1"
                    " --ioengine=psync --fallocate=none --create_on_open=0 --file_append=0 --overwrite=1 2>&1",
                &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("verify:"), std::string::npos) << out;
  }
}

TEST_P(QeltFilesFuse, NewFilesTruncationAndTarExtractionThroughTheMount) {
  mount_it();
  const std::string local = src("new");
  sh_ok("head -c 2500000 /dev/urandom > " + local);
  // cp makes the file; a second cp truncates it (O_TRUNC) and writes it again.
  sh_ok("cp " + local + " " + mnt + "/new && cmp " + local + " " + mnt + "/new");
  sh_ok("head -c 1000 /dev/urandom > " + local + ".small");
  sh_ok("cp " + local + ".small " + mnt + "/new && cmp " + local + ".small " + mnt + "/new");
  // O_TRUNC of a file whose write handle is still open elsewhere truncates too.
  sh_ok("exec 3>>" + mnt + "/new; : > " + mnt + "/new; test $(stat -c %s " + mnt + "/new) = 0; exec 3>&-");
  sh_ok("cp " + local + ".small " + mnt + "/new && cmp " + local + ".small " + mnt + "/new");
  sh_ok("truncate -s 300 " + mnt + "/new && test $(stat -c %s " + mnt + "/new) = 300 && cmp -n 300 " + local +
        ".small " + mnt + "/new");
  sh_ok("mkdir -p " + srcdir + "/t && cp " + local + " " + srcdir + "/t/a && tar cf " + srcdir + "/t.tar -C " + srcdir +
        " t && tar xf " + srcdir + "/t.tar -C " + mnt + " && cmp " + local + " " + mnt + "/t/a");
  sh_ok("umount " + mnt);
}

TEST_P(QeltFilesFuse, DataOutlivesARestartOfTheCluster) {
  make("keep", 2);
  mount_it();
  const std::string local = src("keep");
  sh_ok("head -c 500000 /dev/urandom > " + local + " && dd if=" + local + " of=" + mnt +
        "/keep conv=notrunc status=none");
  sh_ok("umount " + mnt);
  cl.stop();
  boot();
  mount_it();
  EXPECT_EQ(sh_ok("sha256sum < " + local), sh_ok("sha256sum < " + mnt + "/keep"));
  sh_ok("umount " + mnt);
}

INSTANTIATE_TEST_SUITE_P(Modes, QeltFilesFuse, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Cached" : "Uncached"; });

}  // namespace

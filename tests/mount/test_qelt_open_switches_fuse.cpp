// Opens of a real `mount -t qelt` against devcluster, with the open switches in the mounts' own
// configurations, in the page-cache and in the default mode: a truncating open leaves nothing of
// the old file, also bytes another descriptor stored through a shared mapping; with
// enable_no_rw_open a file made through the mount is written and read, and appends of two clients
// keep every record; with enable_ro_open a read-only open after another client's close reads
// what that client wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/mount/qelt_fuse_fixture.h"

namespace {

struct OpenSwitchesFuse : qelt_test::qelt_fuse_fixture<::testing::WithParamInterface<const char*>> {
  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0091");
  }
  bool cached() const { return std::string(GetParam()) == "cache"; }
  // The lines of a mount in the mode of the parameter, then more.
  std::vector<std::string> lines(std::vector<std::string> more = {}) {
    if (cached()) more.insert(more.begin(), "client_cache_type = cache");
    return more;
  }
  // The whole content of path, or "error N".
  static std::string content(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "error " + std::to_string(errno);
    std::string s;
    char buf[65536];
    for (ssize_t r; (r = read(fd, buf, sizeof(buf))) != 0;) {
      if (r < 0) {
        s = "error " + std::to_string(errno);
        break;
      }
      s.append(buf, (size_t)r);
    }
    ::close(fd);
    return s;
  }
  static long long size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) ? -errno : (long long)st.st_size;
  }
};

// Descriptor 1 maps the file shared and stores into its first half; another descriptor opens it
// truncating and closes. As on a local file system the file is empty afterwards: the stored
// pages belong to the file the open cut. Some rounds, for the kernel's writeback of the pages
// races the cut.
TEST_P(OpenSwitchesFuse, ATruncatingOpenLeavesNothingOfTheOldFile) {
  write_client_conf(lines());
  mount_it();
  mount_second(lines());
  std::string sizes;
  for (int i = 0; i < 4; i++) {
    const std::string name = "/cut" + std::to_string(i), f = mnt + name;
    sh_ok("head -c 100000 /dev/zero | tr '\\000' a > " + f);
    int fd = ::open(f.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    char* p = static_cast<char*>(mmap(nullptr, 100000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(p, MAP_FAILED) << strerror(errno);
    memset(p, 'b', 50000);
    int t = ::open(f.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(t, 0) << strerror(errno);
    EXPECT_EQ(::close(t), 0);
    munmap(p, 100000);
    EXPECT_EQ(::close(fd), 0);
    // Here, the bytes read here, and another client's view of what the servers keep.
    sizes += std::to_string(size_of(f)) + "/" + std::to_string(content(f).size()) + "/" +
             std::to_string(size_of(mnt2 + name)) + " ";
  }
  EXPECT_EQ(sizes, "0/0/0 0/0/0 0/0/0 0/0/0 ");
}

// With every open made read-only, a file made through the mount is written, synced, closed and
// read back, through the mount and through another client.
TEST_P(OpenSwitchesFuse, WithNoReadWriteOpensAFileMadeHereIsWrittenAndRead) {
  write_client_conf(lines({"enable_no_rw_open = true"}));
  mount_it();
  sh_ok("mkdir " + mnt + "/d");
  EXPECT_EQ(sh("echo new > " + mnt + "/d/n"), 0);
  EXPECT_EQ(content(mnt + "/d/n"), "new\n");
  const std::string f = mnt + "/d/w";
  int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(write(fd, "written\n", 8), 8) << strerror(errno);
  EXPECT_EQ(fsync(fd), 0) << strerror(errno);
  EXPECT_EQ(::close(fd), 0) << strerror(errno);
  EXPECT_EQ(content(f), "written\n");
  mount_second(lines());
  EXPECT_EQ(content(mnt2 + "/d/n"), "new\n");
  EXPECT_EQ(content(mnt2 + "/d/w"), "written\n");
  // A truncating open of a file another client made cuts it, a second time too (the shared
  // handle is in use then).
  sh_ok("echo old-old-old > " + mnt2 + "/d/t && cat " + mnt + "/d/t");
  EXPECT_EQ(sh_ok("echo x > " + mnt + "/d/t && cat " + mnt + "/d/t " + mnt2 + "/d/t"), "x\nx\n");
  EXPECT_EQ(sh_ok("exec 3< " + mnt + "/d/t && echo y > " + mnt + "/d/t && cat " + mnt2 + "/d/t"), "y\n");
  const std::string log = qeltd_log();
  EXPECT_EQ(log.find("null pattern"), std::string::npos);
  EXPECT_EQ(log.find("unexpected handle_type"), std::string::npos);
}

// Two clients take turns appending a record each (open with O_APPEND, write, close), the first
// with or without every open made read-only: every record is there once, in the order written.
TEST_P(OpenSwitchesFuse, AppendsOfTwoClientsStartAtTheServersEnd) {
  const char* firsts[] = {"enable_no_rw_open = true", "enable_no_rw_open = false"};
  int nth = 0;
  for (const char* first : firsts) {
    SCOPED_TRACE(first);
    if (nth) {
      sh_ok("umount " + mnt);
      stop_second();
    }
    write_client_conf(lines({first}));
    mount_it();
    mount_second(lines());
    const std::string name = "/rec" + std::to_string(nth++);
    sh_ok(": > " + mnt2 + name + " && cat " + mnt + name);
    const std::string paths[2] = {mnt + name, mnt2 + name};
    std::string want;
    for (int i = 0; i < 100; i++) {
      char r[8];
      snprintf(r, sizeof(r), "%c%03d\n", i % 2 ? 'B' : 'A', i);
      want += r;
      int fd = ::open(paths[i % 2].c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0) << strerror(errno);
      ASSERT_EQ(write(fd, r, 5), 5) << strerror(errno);
      ASSERT_EQ(::close(fd), 0);
    }
    EXPECT_EQ(content(mnt2 + name), want);
    EXPECT_EQ(content(mnt + name), want);
  }
}

// Another client rewrites the file and closes it; a read-only open here right after reads the
// new bytes, each of 20 times (the first open builds the shared read-only handle).
TEST_P(OpenSwitchesFuse, WithReadOnlyOpensAnOpenAfterAnotherClientsCloseReadsItsBytes) {
  write_client_conf(lines({"enable_ro_open = true"}));
  mount_it();
  mount_second(lines());
  sh_ok("echo v000 > " + mnt2 + "/v && cat " + mnt + "/v");
  int stale = 0;
  for (int i = 1; i <= 20; i++) {
    char v[8];
    snprintf(v, sizeof(v), "v%03d\n", i);
    sh_ok("printf " + std::string(v, 4) + "'\\n' > " + mnt2 + "/v");
    stale += content(mnt + "/v") != v;
  }
  EXPECT_EQ(stale, 0) << "of 20 opens";
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenSwitchesFuse, ::testing::Values("cache", "default"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace

// A write that a full target (or a spent quota) refuses, through two real mounts: client A's
// pwrite into a range that client B has just filled fails with ENOSPC or EDQUOT, and every byte
// that B was told it wrote is still there afterwards (where A's own pieces did not land over it),
// on both mounts and after a fresh mount; the file keeps B's size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

constexpr size_t KiB = 1024, CHUNK = 64 * KiB;
constexpr size_t B_LEN = 1536 * KiB, A_OFF = 512 * KiB, A_LEN = 1024 * KiB;

struct QeltFailedWriteFuse : qelt_test::qelt_fuse_fixture<> {
  std::string srcdir, b_data, a_data;

  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed004b");
    write_client_conf();
    srcdir = env->make_dir("src");
    sh_ok("head -c " + std::to_string(B_LEN) + " /dev/urandom > " + srcdir + "/b.bin");
    sh_ok("head -c " + std::to_string(A_LEN) + " /dev/urandom > " + srcdir + "/a.bin");
    b_data = text_of(srcdir + "/b.bin");
    a_data = text_of(srcdir + "/a.bin");
    ASSERT_EQ(b_data.size(), B_LEN);
    ASSERT_EQ(a_data.size(), A_LEN);
  }
  static std::string bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static long long size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
  }
  // The file as `where` shows it: B's size, B's bytes before A's range, and in A's range every
  // chunk either B's or A's (A's where its pieces landed on the targets that took them).
  void expect_b_kept(const std::string& path, const std::string& where) {
    // A client may hold the size it knew for its validity (1 s); the servers' shows after it.
    qelt_test::wait_until([&] { return size_of(path) == (long long)B_LEN; }, std::chrono::seconds(3));
    ASSERT_EQ(size_of(path), (long long)B_LEN) << where;
    const std::string got = bytes_of(path);
    ASSERT_EQ(got.size(), B_LEN) << where;
    EXPECT_TRUE(got.compare(0, A_OFF, b_data, 0, A_OFF) == 0) << where << ": B's bytes before A's range";
    size_t from_b = 0;
    for (size_t at = A_OFF; at < B_LEN; at += CHUNK) {
      const bool is_b = got.compare(at, CHUNK, b_data, at, CHUNK) == 0;
      const bool is_a = got.compare(at, CHUNK, a_data, at - A_OFF, CHUNK) == 0;
      EXPECT_TRUE(is_a || is_b) << where << ": the chunk at " << at << " is neither A's nor B's";
      from_b += is_b;
    }
    // The refusing target's chunks of A's range still hold B's bytes.
    EXPECT_GT(from_b, 0u) << where;
  }
};

// A's view of the file is older than B's write: a descriptor opened before it, or a create just
// before it whose size A still holds as valid when it opens again; the target is full, or the
// quota spent.
TEST_F(QeltFailedWriteFuse, ARefusedWriteLeavesAnotherClientsBytes) {
  mount_it();
  mount_second({});
  const struct {
    const char* name;
    bool reopen;
    int status;  // what target 102 answers A's pieces with
    int err;
  } cases[] = {{"kept-open", false, 14, ENOSPC}, {"reopened", true, 14, ENOSPC}, {"over-quota", false, 25, EDQUOT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("g-") + c.name;
    const std::string a_path = mnt + "/" + name, b_path = mnt2 + "/" + name;
    int fd = ::open(a_path.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0) << strerror(errno);
    if (c.reopen) {
      ASSERT_EQ(::close(fd), 0);
    }
    sh_ok("dd if=" + srcdir + "/b.bin of=" + b_path + " bs=" + std::to_string(B_LEN) +
          " count=1 conv=notrunc status=none");
    if (c.reopen) {
      fd = ::open(a_path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0) << strerror(errno);
    }
    ASSERT_EQ(cl.command("oss 3 write_result 102 -" + std::to_string(c.status)), 0);
    // From a page-aligned buffer, so that the bridge passes the write on whole: its end is then
    // B's. Should it come in parts after all, what the parts before took is A's.
    alignas(4096) static char a_buf[A_LEN];
    memcpy(a_buf, a_data.data(), A_LEN);
    size_t put = 0;
    ssize_t r = 0;
    while (put < A_LEN && (r = ::pwrite(fd, a_buf + put, A_LEN - put, (off_t)(A_OFF + put))) > 0) put += (size_t)r;
    const int err = errno;
    ASSERT_EQ(cl.command("oss 3 write_result 102 0"), 0);
    EXPECT_EQ(r, -1) << put;
    EXPECT_EQ(err, c.err) << strerror(err);
    ::close(fd);
    expect_b_kept(b_path, "B's mount");
    expect_b_kept(a_path, "A's mount");
  }
  // Through a fresh mount, so that nothing comes from either client's memory of the file.
  stop_second();
  sh_ok("umount " + mnt);
  mount_it();
  for (const auto& c : cases) expect_b_kept(mnt + "/g-" + c.name, std::string("a fresh mount, ") + c.name);
  sh_ok("umount " + mnt);
}

}  // namespace

// A name replaced by rename while a reader keeps opening and reading it, through a real mount: the
// reader sees the old file or the new one, never an error and never an empty read of a file that
// has bytes. The renames come from the reader's own mount and from another client's. And the
// shared read-only opens: the server handle one of them was last to use is closed, and a read of a
// file another client removed under such an open says that it is stale.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

constexpr int RENAMES = 200;
constexpr size_t FILE_LEN = 4;

// What the reader met: the count of each failed call by errno, empty reads, reads of a length or
// content no version of the file had, and the successful rounds.
struct reader_tally {
  std::map<std::string, int> failures;
  std::map<std::string, int> first_round;
  int rounds = 0;

  void fail(const std::string& what) {
    if (!failures[what]++) first_round[what] = rounds;
  }
  std::string text() const {
    std::string s;
    for (const auto& [what, n] : failures)
      s += what + ": " + std::to_string(n) + " (first in round " + std::to_string(first_round.at(what)) + ")\n";
    return s;
  }
};

// The text of version i: four digits, the length every version has.
std::string version_text(int i) {
  char buf[8];
  snprintf(buf, sizeof(buf), "%04d", i % 10000);
  return std::string(buf, FILE_LEN);
}

// open, read to the end, close, as cat does, until stop; every outcome but FILE_LEN bytes of
// some version is tallied.
void read_loop(const std::string& path, std::atomic<bool>* stop, reader_tally* t) {
  while (!stop->load()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      t->fail(std::string("open ") + strerrorname_np(errno));
      continue;
    }
    char buf[64];
    size_t got = 0;
    bool failed = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
      if (n < 0) {
        t->fail(std::string("read ") + strerrorname_np(errno));
        failed = true;
        break;
      }
      if (n == 0) break;
      got += (size_t)n;
      if (got == sizeof(buf)) break;
    }
    ::close(fd);
    t->rounds++;
    if (failed)
      continue;
    else if (got == 0)
      t->fail("empty read");
    else if (got != FILE_LEN || !std::all_of(buf, buf + got, [](char c) { return c >= '0' && c <= '9'; }))
      t->fail("read of " + std::to_string(got) + " bytes: " + std::string(buf, got));
  }
}

struct QeltRenameReplaceFuse : qelt_test::qelt_fuse_fixture<> {
  // In dir_w: RENAMES times a temporary file of the next version, written, synced and renamed over
  // "atom"; meanwhile a thread reads dir_r's "atom" over and over. What the reader met.
  reader_tally replace_while_reading(const std::string& dir_w, const std::string& dir_r) {
    const std::string atom_w = dir_w + "/atom";
    auto write_version = [&](int i, const std::string& path) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
      if (fd < 0) return false;
      const std::string text = version_text(i);
      EXPECT_EQ(::write(fd, text.data(), text.size()), (ssize_t)text.size()) << strerror(errno);
      EXPECT_EQ(::fsync(fd), 0) << strerror(errno);
      EXPECT_EQ(::close(fd), 0) << strerror(errno);
      return true;
    };
    reader_tally t;
    if (!write_version(0, atom_w)) return t;
    // The reader's mount sees the first version before the reading starts.
    EXPECT_EQ(sh_ok("cat " + dir_r + "/atom"), version_text(0));
    std::atomic<bool> stop{false};
    std::thread reader(read_loop, dir_r + "/atom", &stop, &t);
    for (int i = 1; i <= RENAMES && !HasFailure(); i++) {
      const std::string tmp = dir_w + "/.atom." + std::to_string(i);
      if (!write_version(i, tmp)) break;
      EXPECT_EQ(::rename(tmp.c_str(), atom_w.c_str()), 0) << strerror(errno);
    }
    stop = true;
    reader.join();
    return t;
  }
};

TEST_F(QeltRenameReplaceFuse, AReaderOfOneMountSeesTheOldFileOrTheNew) {
  start_cluster("0x1234abcd5eed00a1");
  write_client_conf();
  mount_it();
  sh_ok("mkdir " + mnt + "/d");
  reader_tally t = replace_while_reading(mnt + "/d", mnt + "/d");
  EXPECT_GT(t.rounds, 0);
  EXPECT_TRUE(t.failures.empty()) << t.rounds << " rounds\n" << t.text();
}

TEST_F(QeltRenameReplaceFuse, AReaderOfAnotherClientSeesTheOldFileOrTheNew) {
  start_cluster("0x1234abcd5eed00a2");
  write_client_conf();
  mount_it();
  mount_second({});
  sh_ok("mkdir " + mnt2 + "/d");
  reader_tally t = replace_while_reading(mnt2 + "/d", mnt + "/d");
  EXPECT_GT(t.rounds, 0);
  EXPECT_TRUE(t.failures.empty()) << t.rounds << " rounds\n" << t.text();
}

// With read-only opens on, the first open of a file opens a handle at the server and a second one
// shares it; when that second one closes last, the handle is closed at the server all the same
// (until then the server keeps the file for it, also after its last name went).
TEST_F(QeltRenameReplaceFuse, AReadOnlyOpenThatClosesLastClosesTheSharedHandle) {
  start_cluster("0x1234abcd5eed00a3");
  write_client_conf({"enable_ro_open = true"});
  mount_it();
  sh_ok("echo data > " + mnt + "/f");
  // A release reaches the mount after close() has returned: the count is waited for.
  auto none_within_5s = [this] {
    return qelt_test::wait_until([this] { return server_handles() == 0; }, std::chrono::seconds(5));
  };
  ASSERT_TRUE(none_within_5s());
  sh_ok("exec 3< " + mnt + "/f; exec 4< " + mnt + "/f; exec 3<&-; cat <&4; exec 4<&-");
  EXPECT_TRUE(none_within_5s()) << "a handle of the server left open";
  sh_ok("rm " + mnt + "/f");
  EXPECT_TRUE(none_within_5s());
}

// A shared read-only open holds no handle that the server counts: another client's removal of the
// file takes its bytes. A read then says that the open file is stale, never that a name is missing.
TEST_F(QeltRenameReplaceFuse, AReadOnlyOpenOfAFileAnotherClientRemovedIsStale) {
  start_cluster("0x1234abcd5eed00a4");
  write_client_conf({"enable_ro_open = true"});
  mount_it();
  mount_second({});
  sh_ok("echo data > " + mnt2 + "/g");
  // The first open for reading opens a handle at the server; once it is closed there, the next one
  // shares the read-only id.
  EXPECT_EQ(sh_ok("cat " + mnt + "/g"), "data\n");
  ASSERT_TRUE(qelt_test::wait_until([this] { return server_handles() == 0; }, std::chrono::seconds(5)));
  const int fd = ::open((mnt + "/g").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(server_handles(), 0u) << "the open was not a shared read-only one";
  sh_ok("rm " + mnt2 + "/g");
  char buf[16];
  errno = 0;
  const ssize_t n = ::read(fd, buf, sizeof(buf));
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(n, -1);
  EXPECT_STREQ(strerrorname_np(err), "ESTALE");
}

}  // namespace

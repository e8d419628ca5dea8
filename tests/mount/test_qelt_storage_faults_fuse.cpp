// A mirrored file through a real `mount -t qelt` while one member of its storage mirror group is
// down and comes back: dd writes it block by block with a sync after each while devcluster takes
// the slave down and brings it back (the slave is copied from the master meanwhile) several times;
// then the master goes down and comes back. Every byte of both copies is checked, and of the file
// through a fresh mount.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

struct QeltStorageFaultsFuse : qelt_test::qelt_fuse_fixture<> {
  std::string srcdir;

  void SetUp() override {
    deadline_s = 240;
    if (!enter()) return;
    srcdir = env->make_dir("src");
    start_cluster(nullptr);
    write_client_conf({"enable_xattr = true"});
  }
  void TearDown() override {
    if (env && env->ok() && env->mounted(mnt)) sh("umount " + mnt);
    qelt_fuse_fixture::TearDown();
  }
  static std::string bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The only chunk file of target tid, "" while there is none.
  std::string only_chunk(u16 tid) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cl.targets().dir(tid), ec))
      if (e.is_regular_file()) return e.path().string();
    return "";
  }
  static uint64_t size_of(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : (uint64_t)n;
  }
  // The 1 MiB blocks in which got differs from want (the first few), for the failure message.
  static std::string differing_blocks(const std::string& got, const std::string& want) {
    std::string out;
    int n = 0;
    for (size_t at = 0; at < std::max(got.size(), want.size()) && n < 8; at += 1u << 20) {
      const std::string a = at < got.size() ? got.substr(at, 1u << 20) : "";
      const std::string b = at < want.size() ? want.substr(at, 1u << 20) : "";
      if (a != b) out += " " + std::to_string(at >> 20), n++;
    }
    return out.empty() ? " none" : out;
  }
};

TEST_F(QeltStorageFaultsFuse, AMirrorMemberThatComesBackHoldsEveryWriteMadeWhileItWasCopied) {
  mount_it();
  sh_ok("mkdir " + mnt + "/m && setfattr -n user.devcluster.pattern -v mirror " + mnt + "/m");
  constexpr int kBlocks = 160;
  const std::string local = srcdir + "/src.bin";
  sh_ok("head -c " + std::to_string(kBlocks << 20) + " /dev/urandom > " + local);
  std::atomic<int> rc{-1};
  std::string out;
  std::thread writer(
      [&] { rc = sh("dd if=" + local + " of=" + mnt + "/m/f bs=1M oflag=direct,dsync status=none 2>&1", &out); });
  std::string master;
  ASSERT_TRUE(qelt_test::wait_until([&] { return !(master = only_chunk(101)).empty(); }));
  // The slave goes down, misses a few blocks, and comes back while dd goes on writing: its copy
  // is made from the master's as the master takes more blocks. Three times, at growing lengths.
  for (uint64_t at : {16u << 20, 56u << 20, 96u << 20}) {
    ASSERT_TRUE(qelt_test::wait_until([&] { return size_of(master) >= at; }, std::chrono::seconds(60)));
    ASSERT_EQ(cl.command("target 201 down"), 0);
    ASSERT_TRUE(qelt_test::wait_until([&] { return size_of(master) >= at + (8u << 20); }, std::chrono::seconds(60)));
    ASSERT_EQ(cl.command("target 201 up"), 0);
  }
  writer.join();
  ASSERT_EQ(rc.load(), 0) << out;
  const std::string want = bytes_of(local);
  const std::string slave = only_chunk(201);
  EXPECT_TRUE(bytes_of(master) == want) << "master differs in MiB" << differing_blocks(bytes_of(master), want);
  EXPECT_TRUE(bytes_of(slave) == want) << "slave differs in MiB" << differing_blocks(bytes_of(slave), want);
  // A later outage of the master: it is copied back from the slave.
  ASSERT_EQ(cl.command("target 101 down"), 0);
  ASSERT_EQ(cl.command("target 101 up"), 0);
  EXPECT_TRUE(bytes_of(master) == want) << "master differs in MiB" << differing_blocks(bytes_of(master), want);
  // Every byte through a fresh mount, whichever copy its reads go to.
  sh_ok("umount " + mnt);
  mount_it();
  sh_ok("cmp " + local + " " + mnt + "/m/f");
  sh_ok("umount " + mnt);
}

}  // namespace

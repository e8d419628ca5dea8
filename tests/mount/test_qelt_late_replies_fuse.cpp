// Writes through a real `mount -t qelt` whose storage replies come late or not at all, or whose
// storage targets are full: dd with oflag=direct while devcluster delays its write replies past
// the client's poll wait (so the client sends them again) and drops others, every byte of the file
// checked after the delayed handlers ran; and a dd onto full targets, after which the file holds
// what dd was told it wrote and, past it, nothing but the failed block's own bytes or holes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_server.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using qelt_test::owned_ei;

struct QeltLateRepliesFuse : qelt_test::qelt_fuse_fixture<> {
  std::string srcdir;
  std::vector<std::string> small_dirs;  // tmpfs mounted over target directories
  std::string chunk_size = "65536";

  void SetUp() override {
    deadline_s = 400;
    if (!enter()) return;
    srcdir = env->make_dir("src");
    std::string text = qelt_test::dc_small_cluster_text(), err;
    const size_t at = text.find("chunk_size 65536");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 16, "chunk_size " + chunk_size);
    ASSERT_TRUE(cl.start_text(text + "cluster_uuid 0x1234abcd5eed0044\n", data, &err)) << err;
    ASSERT_TRUE(mds.connect(cl.desc().mdss[0].port));
    write_client_conf();
  }
  void TearDown() override {
    if (env && env->ok() && env->mounted(mnt)) sh("umount " + mnt);
    for (const std::string& d : small_dirs) sh("umount " + d);
    qelt_fuse_fixture::TearDown();
  }
  static std::string bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  void make(const std::string& name, u16 kind = 0) {
    ASSERT_EQ(qelt_test::dc_mkfile(mds, root, name, nullptr, kind, 0100666), 0u) << name;
  }
  // Every target's directory on a tmpfs of its own, of sizes that are no multiple of a chunk and
  // differ, so that a write fills one target in the middle of a piece while others still take
  // theirs. The metadata store keeps its room.
  void shrink_targets() {
    unsigned kib = 1000;
    for (u16 t : {101, 102, 201, 202}) {
      const std::string d = cl.targets().dir(t);
      sh_ok("mkdir -p " + d + " && mount -t tmpfs -o size=" + std::to_string(kib) + "k qelt-full " + d);
      kib += 300;
      small_dirs.push_back(d);
    }
  }
};

// Pieces of 1 MiB: more of a write's payload than the server reads with its request, so the
// bytes of a request given up on still wait in its connection when its handler runs.
struct QeltLateRepliesBigChunkFuse : QeltLateRepliesFuse {
  void SetUp() override {
    chunk_size = "1048576";
    QeltLateRepliesFuse::SetUp();
  }
};

TEST_F(QeltLateRepliesBigChunkFuse, ADdWhoseWriteRepliesComeLateOrNeverKeepsEveryByte) {
  make("w");
  make("m", 2);
  mount_it();
  const std::string local = srcdir + "/d64.bin";
  sh_ok("head -c 67108864 /dev/urandom > " + local);
  // The first write that storage server 3 gets is answered after the client's poll wait of
  // 120 s, so the client sends it again; two writes of server 4 lose their connection.
  devcluster::server& late = cl.oss_srv(3);
  late.fault_delay(QELT_OP_WRITE_CHUNK, 130000, 1);
  cl.oss_srv(4).fault_drop(QELT_OP_WRITE_CHUNK, 2);
  for (const char* f : {"w", "m"})
    sh_ok("dd if=" + local + " of=" + mnt + "/" + f + " bs=1M oflag=direct conv=notrunc status=none");
  for (const char* f : {"w", "m"}) sh_ok("cmp " + local + " " + mnt + "/" + f);
  // The delayed handler has run once the connection it came on (the first to carry a write)
  // is gone: the client left it when it sent the write again.
  u64 first = 0;
  for (const auto& c : late.connections())
    for (u16 op : c.ops)
      if (op == QELT_OP_WRITE_CHUNK && !first) first = c.id;
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(qelt_test::wait_until(
      [&] {
        for (const auto& c : late.connections())
          if (c.id == first) return !c.open;
        return true;
      },
      std::chrono::seconds(200)));
  // Every byte, through a fresh mount, so nothing comes from this client's memory of them.
  sh_ok("umount " + mnt);
  mount_it();
  for (const char* f : {"w", "m"}) sh_ok("cmp " + local + " " + mnt + "/" + f);
  sh_ok("umount " + mnt);
}

TEST_F(QeltLateRepliesFuse, AFullStoreKeepsWhatDdWroteAndOnlyItsFailedBlockPastIt) {
  shrink_targets();
  const std::string local = srcdir + "/src.bin";
  sh_ok("head -c 16777216 /dev/urandom > " + local);
  // As root, then as a user, each on targets emptied again by a removal of the file before.
  for (uid_t uid : {(uid_t)0, (uid_t)65534}) {
    SCOPED_TRACE(uid);
    make("full");
    mount_it();
    std::string out;
    const int rc = sh("dd if=" + local + " of=" + mnt + "/full bs=1M oflag=direct 2>&1", &out, uid);
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    // "N bytes (...) copied": what the writes answered as written.
    const size_t at = out.find(" bytes");
    ASSERT_NE(at, std::string::npos) << out;
    const size_t from = out.rfind('\n', at);
    const long long written = std::stoll(out.substr(from == std::string::npos ? 0 : from + 1, at));
    // Read back after a fresh mount, so the size is the servers' and not this client's.
    sh_ok("umount " + mnt);
    mount_it();
    const long long size = std::stoll(sh_ok("stat -c %s " + mnt + "/full"));
    // The pieces of the refused block that other targets took stay (a cut back to what dd heard
    // could take another writer's bytes with them); nothing lies past that block.
    const long long block = 1048576, block_end = (written / block + 1) * block;
    EXPECT_GE(size, written) << out;
    EXPECT_LE(size, block_end) << out;
    const std::string want = bytes_of(local), got = bytes_of(mnt + "/full");
    ASSERT_EQ((long long)got.size(), size);
    EXPECT_TRUE(got.compare(0, (size_t)written, want, 0, (size_t)written) == 0) << "what dd heard written";
    long long strange = 0;
    for (long long i = written; i < size; i++) strange += got[i] != want[i] && got[i] != 0;
    EXPECT_EQ(strange, 0) << "bytes past " << written << " that are neither dd's nor a hole";
    sh_ok("rm " + mnt + "/full");
    sh_ok("umount " + mnt);
  }
}

}  // namespace

// Everyday work on trees through a real `mount -t qelt`, counted in the FUSE requests qeltd reads:
// a listing carries each entry's attributes, so a walk (ls -lR, find, rm -rf) sends no lookup per
// name and still answers as another client's listing does; a missing name is kept by the host
// kernel for this client's own negative window (a name made here shows at once, one made by
// another client once that window ended); a tar x asks for no attributes of the files it sets;
// and in the page-cache mode the host kernel keeps files' attributes as in the default mode while
// another client's append still shows after an open or a lock hands the file over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source/common/net/msg/op_code.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/host_caches_lock.h"

namespace {

constexpr int OP_LOOKUP = 1, OP_GETATTR = 3, OP_SETATTR = 4, OP_READDIRPLUS = 44;

// Validities far longer than any case: what shows at once shows because it was pushed or asked.
const std::vector<std::string> LONG = {"cache_file_valid_ms = 600000", "cache_dir_valid_ms = 600000",
                                       "cache_inode_valid_ms = 600000"};

struct QeltTreeWorkFuse : qelt_test::qelt_fuse_fixture<> {
  std::vector<int> pins;

  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0058");
  }
  void TearDown() override {
    for (int fd : pins) ::close(fd);
    qelt_fuse_fixture::TearDown();
  }
  void mount_with(const std::vector<std::string>& lines) {
    write_client_conf(lines);
    mount_it();
  }
  // Holds the kernel's entry of each path (O_PATH reaches no file system), so that its reclaim
  // cannot forget the node meanwhile.
  void pin(std::initializer_list<std::string> paths) {
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
      ASSERT_GE(fd, 0) << p;
      pins.push_back(fd);
    }
  }
  // The nodes the kernel still held when the mount at dir went, from qeltd's log of the unmount
  // (written once the session ended), or -1 when it did not come within the deadline.
  long nodes_held_at_unmount(const std::string& dir) {
    const std::string key = dir + " unmounted (";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::string log = qeltd_log();
      const size_t at = log.rfind(key);
      if (at != std::string::npos) return atol(log.c_str() + at + key.size());
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

// A tree made by another client, whose names this mount's kernel has never seen: ls -lR, find and
// du walk it with no lookup per name (the listings carry the entries), answer as the other
// client's walk does, and the lookups counted for those entries are all given back once the
// kernel lets go of them.
TEST_F(QeltTreeWorkFuse, AWalkOfATreeSendsNoLookupPerName) {
  mount_with(LONG);
  mount_second(LONG);
  sh_ok("cd " + mnt2 +
        " && mkdir -p t/a t/b/c && for d in t t/a t/b t/b/c; do for i in $(seq 40); do"
        " echo $d$i > $d/f$i; done; ln -s f1 $d/l; done && chmod 0600 t/a/f3 && touch -d 2001-02-03 t/b/f7");
  const std::string walk =
      "ls -lR --time-style=+%s t | sed 's/^total .*//'; find t -newer t/b/f7 | sort | wc -l;"
      " du -a t | wc -l";
  const std::string want = sh_ok("cd " + mnt2 + " && " + walk);
  {
    qelt_test::host_caches_lock kept(false);
    auto before = fuse_requests();
    EXPECT_EQ(sh_ok("cd " + mnt + " && " + walk), want);
    auto after = fuse_requests();
    EXPECT_GE(after[OP_READDIRPLUS] - before[OP_READDIRPLUS], 5) << "one listing with attributes a directory";
    // The walk's own directory t (its first step from the root) at most.
    EXPECT_LE(after[OP_LOOKUP] - before[OP_LOOKUP], 1) << "lookups of a walk of 168 names";
    EXPECT_LE(after[OP_GETATTR] - before[OP_GETATTR], 6) << "stats of a walk of 168 names";
  }
  // Forgotten by the kernel, each entry is looked up afresh and still answers the same.
  ASSERT_TRUE(qelt_test::drop_host_caches());
  EXPECT_EQ(sh_ok("cd " + mnt + " && " + walk), want);
  ASSERT_TRUE(qelt_test::drop_host_caches());
  sh_ok("umount " + mnt);
  EXPECT_EQ(nodes_held_at_unmount(mnt), 0) << "lookups counted that the kernel never held";
}

// rm -rf of a tree this kernel has not seen removes every name with one unlink each and no
// lookup of its own per name.
TEST_F(QeltTreeWorkFuse, ARemovalOfATreeSendsNoLookupPerName) {
  mount_with(LONG);
  mount_second(LONG);
  sh_ok("cd " + mnt2 +
        " && mkdir -p r/a r/b && for d in r r/a r/b; do for i in $(seq 30); do : > $d/f$i; done;"
        " done");
  qelt_test::host_caches_lock kept(false);
  auto before = fuse_requests();
  sh_ok("rm -rf " + mnt + "/r");
  auto after = fuse_requests();
  EXPECT_LE(after[OP_LOOKUP] - before[OP_LOOKUP], 1) << "lookups of a removal of 93 names";
  EXPECT_EQ(sh_ok("ls " + mnt), "") << "every name gone";
}

// Lookups of one directory go out side by side: while the servers hold one name's lookup back, a
// stat of another name of the same directory is answered (the host kernel took them one at a
// time when the INIT reply did not ask for parallel directory operations).
TEST_F(QeltTreeWorkFuse, LookupsOfOneDirectoryGoOutSideBySide) {
  mount_with(LONG);
  mount_second(LONG);
  sh_ok("mkdir " + mnt2 + "/p && : > " + mnt2 + "/p/held && : > " + mnt2 + "/p/other");
  qelt_test::host_caches_lock kept(false);
  // The directory is known first: the held lookup must be of a name inside it, not of it.
  struct stat st;
  ASSERT_EQ(::stat((mnt + "/p").c_str(), &st), 0);
  // The first lookup each metadata server gets is held back for 3 s.
  auto lookups = [this] {
    unsigned long long n = 0;
    for (const auto& m : cl.desc().mdss) n += cl.mds_srv(m.id).requests_of(QELT_OP_LOOKUP);
    return n;
  };
  for (const auto& m : cl.desc().mdss) cl.mds_srv(m.id).fault_delay(QELT_OP_LOOKUP, 3000, 1);
  const unsigned long long before = lookups();
  std::atomic<bool> held_done{false};
  std::thread held([&] {
    struct stat held_st;
    EXPECT_EQ(::stat((mnt + "/p/held").c_str(), &held_st), 0);
    held_done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lookups() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(lookups(), before) << "the held lookup reached no server";
  EXPECT_EQ(::stat((mnt + "/p/other").c_str(), &st), 0);
  EXPECT_FALSE(held_done.load()) << "the second stat waited for the held lookup";
  held.join();
  for (const auto& m : cl.desc().mdss) cl.mds_srv(m.id).clear_faults();
}

// A missing name is kept by the host kernel for this client's own negative window: stats of it
// within the window never reach qeltd; a name made through this mount shows at once, whatever
// made it (a shell's redirection, mkdir, a rename onto it, the ioctls that make files); a name
// another client made shows
// once this client's window ended, and not before.
TEST_F(QeltTreeWorkFuse, AMissingNameIsKeptForTheClientsOwnWindow) {
  const int window_ms = 3000;
  mount_with({"cache_inode_valid_ms = " + std::to_string(window_ms)});
  mount_second({});
  const std::string b = mnt + "/";
  {
    qelt_test::host_caches_lock kept(false);
    EXPECT_NE(sh("stat " + b + "x"), 0);
    auto before = fuse_requests();
    EXPECT_NE(sh("for i in $(seq 20); do stat " + b + "x 2>/dev/null && exit 0; done; exit 1"), 0);
    auto after = fuse_requests();
    EXPECT_EQ(after[OP_LOOKUP] - before[OP_LOOKUP], 0) << "stats of a missing name within the window";
  }
  // Made here: there at once.
  EXPECT_NE(sh("stat " + b + "y " + b + "z"), 0);
  sh_ok("echo one > " + b + "x && mkdir " + b + "y && echo two > " + b + "v && mv " + b + "v " + b + "z");
  EXPECT_EQ(sh_ok("cat " + b + "x " + b + "z && stat -c %F " + b + "y"), "one\ntwo\ndirectory\n");
  // Made by this client's ioctls on the directory, behind the kernel's dentry caches.
  const std::string prog = env->build_dir() + "/tests/qelt_ioctl_prog";
  const std::string d = b + "d";
  sh_ok("mkdir " + d);
  EXPECT_NE(sh("stat " + d + "/i1"), 0);
  EXPECT_NE(sh("stat " + d + "/i2"), 0);
  sh_ok(prog + " mkfile " + d + " i1 644 0 0 && " + prog + " create " + d + " " + d + " i2 8 0644 0 0 0 0");
  EXPECT_EQ(sh_ok("stat -c %F " + d + "/i1 " + d + "/i2"), "regular empty file\nregular empty file\n");
  // Made by the other client: absent here until this client's window ends, then there.
  EXPECT_NE(sh("stat " + b + "o"), 0);
  const auto looked = std::chrono::steady_clock::now();
  sh_ok("echo other > " + mnt2 + "/o");
  const std::string early = sh_ok("cat " + b + "o 2>/dev/null || echo absent");
  if (std::chrono::steady_clock::now() < looked + std::chrono::milliseconds(window_ms / 2)) {
    EXPECT_EQ(early, "absent\n") << "another client's name showed inside this client's window";
  }
  const std::string seen = output_within("cat " + b + "o 2>/dev/null || echo absent", "other\n", window_ms + 3000);
  EXPECT_EQ(seen, "other\n");
  EXPECT_LE(std::chrono::steady_clock::now() - looked, std::chrono::milliseconds(window_ms + 3000));
}

// tar x sets each file's times, owner and mode without asking for its attributes first, and a
// chown, a cut by another user and a truncating open by another user still clear the set-id bits
// as on tmpfs.
TEST_F(QeltTreeWorkFuse, ATarExtractionAsksForNoAttributesOfTheFilesItSets) {
  mount_with(LONG);
  mount_tmpfs_twin();
  const std::string src = env->make_dir("src");
  sh_ok("cd " + src +
        " && mkdir -p x/d && for i in $(seq 30); do head -c $((i * 700)) /dev/urandom > x/d/f$i; done"
        " && chown -R 12:34 x && chmod 0640 x/d/f* && touch -d 2002-03-04 x/d/f* && tar cf t.tar x");
  {
    qelt_test::host_caches_lock kept(false);
    auto before = fuse_requests();
    sh_ok("tar xpf " + src + "/t.tar -C " + mnt);
    auto after = fuse_requests();
    EXPECT_EQ(after[OP_SETATTR] - before[OP_SETATTR], 3 * 30 + 3 * 2) << "times, owner and mode of each";
    EXPECT_LE(after[OP_GETATTR] - before[OP_GETATTR], 3) << "stats of an extraction of 30 files";
  }
  EXPECT_EQ(sh_ok("cd " + mnt + " && stat -c '%n %s %a %u %g %Y' x/d/f*"),
            sh_ok("cd " + src + " && stat -c '%n %s %a %u %g %Y' x/d/f*"));
  // The set-id bits, here as on tmpfs.
  const std::string setid =
      "echo data > f && chmod 6775 f && chown 65534:65534 f && stat -c %a f && chmod 6775 f && chgrp 0 f &&"
      " stat -c %a f && chmod 6777 f && setpriv --reuid=65534 --regid=65534 --clear-groups truncate -s 2 f && stat -c "
      "'%a %s' f &&"
      " chmod 6777 f && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c ': > f' && stat -c '%a %s' f && chmod "
      "6777 f && : > f &&"
      " stat -c '%a %s' f";
  EXPECT_EQ(run_in(mnt, "setid", "", setid, 0), run_in(tmpfs, "setid", "", setid, 0));
}

// In the page-cache mode the host kernel keeps a file's attributes for this client's window as in
// the default mode (warm stats never reach qeltd); another client's append shows after an open
// here that follows its close, and after a lock that it handed over.
TEST_F(QeltTreeWorkFuse, APageCacheFileIsKeptAndAnotherClientsAppendStillShows) {
  std::vector<std::string> lines = LONG;
  lines.push_back("client_cache_type = cache");
  lines.push_back("use_global_file_locks = true");
  mount_with(lines);
  mount_second(lines);
  const std::string f = mnt + "/f", g = mnt + "/g";
  sh_ok("echo abc > " + f + " && echo abc > " + g + " && stat " + f + " " + g + " >/dev/null");
  pin({f, g});
  {
    qelt_test::host_caches_lock kept(false);
    sh_ok("stat " + f + " >/dev/null");
    auto before = fuse_requests();
    sh_ok("for i in $(seq 20); do stat -c %s " + f + " >/dev/null; done");
    auto after = fuse_requests();
    EXPECT_EQ(after[OP_GETATTR] - before[OP_GETATTR], 0) << "warm stats";
    EXPECT_EQ(after[OP_LOOKUP] - before[OP_LOOKUP], 0) << "warm stats";
  }
  // An append of the other client, closed before the open here.
  sh_ok("echo defgh >> " + mnt2 + "/f");
  EXPECT_EQ(sh_ok("stat -c %s " + f), "4\n") << "kept for the window";
  EXPECT_EQ(sh_ok("cat " + f + " && stat -c %s " + f), "abc\ndefgh\n10\n");
  // An append of the other client under the lock, handed over to a lock here.
  sh_ok("flock " + mnt2 + "/g -c 'echo xyz >> " + mnt2 + "/g'");
  EXPECT_EQ(sh_ok("flock " + g + " -c 'stat -c %s " + g + "; cat " + g + "'"), "8\nabc\nxyz\n");
  // Appends of two processes here keep every line, with the attributes kept.
  sh_ok("for p in a b; do (for i in $(seq 30); do echo $p$i >> " + mnt +
        "/log || exit 1; done) & eval pid_$p=$!;"
        " done; wait $pid_a && wait $pid_b");
  EXPECT_EQ(sh_ok("wc -l < " + mnt + "/log && stat -c %s " + mnt + "/log"), "60\n222\n");
}

}  // namespace

// The host kernel's entry and attribute caches through a real `mount -t qelt`: they keep what
// this client would keep from its own dentries and inodes and no longer. A warm path walk and stat
// reach qeltd not at all (qeltd's count of FUSE requests); this client's own changes show at once
// (the same scripts on a tmpfs of the same test give the same answers, in the default mode and
// in the page-cache mode); another client's change shows once this client's validity would have
// ended and not before, and at once when this client learns of it earlier: a lock that reloads the
// file, a name the servers answer otherwise, a refresh of a file it moves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source/common/net/msg/op_code.h"
#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/host_caches_lock.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

constexpr int OP_LOOKUP = 1, OP_GETATTR = 3, OP_UNLINK = 10, OP_GETXATTR = 22, OP_CREATE = 35;

struct cache_mode {
  const char* name;
  std::vector<std::string> lines;  // the mode's own configuration lines
};

struct QeltHostCachesFuse : qelt_test::qelt_fuse_fixture<> {
  std::string tmpfs, run2, mnt2, conf2;
  // What the kernel keeps is what these tests count: no other test drops it meanwhile.
  qelt_test::host_caches_lock caches_kept{false};
  std::vector<int> pins;

  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0046");
    tmpfs = env->make_dir("tmpfs");
    sh_ok("mount -t tmpfs -o mode=0755 qelt-caches " + tmpfs);
  }
  void TearDown() override {
    for (int fd : pins) ::close(fd);
    if (!mnt2.empty() && env && env->ok()) {
      if (env->mounted(mnt2)) sh("umount " + mnt2);
      sh("QELT_RUN_DIR=" + run2 + " " + env->qeltd() + " stop");
    }
    if (!tmpfs.empty()) sh("umount " + tmpfs);
    qelt_fuse_fixture::TearDown();
  }
  void write_conf(const std::string& path, const std::vector<std::string>& lines, int udp_base) {
    std::ofstream c(path);
    c << cl.client_conf() << "conn_client_port_udp_base = " << udp_base << "\n";
    for (const auto& l : lines) c << l << "\n";
  }
  void mount_with(const std::vector<std::string>& lines) {
    write_conf(conf, lines, qelt_test::client_env_udp_base());
    mount_it();
  }
  // Another client: a second qeltd of its own, mounting the same cluster.
  void mount_second(const std::vector<std::string>& lines) {
    run2 = env->make_dir("run2");
    mnt2 = env->make_dir("mnt2");
    conf2 = env->make_dir("conf2") + "/client.conf";
    write_conf(conf2, lines, 50000 + (int)(getpid() % 1500) * 10);
    sh_ok("QELT_RUN_DIR=" + run2 + " mount -t qelt -o cfg_file=" + conf2 + " qelt:/ " + mnt2);
  }
  // Holds the kernel's entry of each path, so that the host's reclaim under memory pressure cannot
  // forget the node (a forgotten node is looked up afresh, and rightly shows the servers' view).
  // O_PATH: no open reaches the file system, and nothing it keeps changes.
  void pin(std::initializer_list<std::string> paths) {
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
      ASSERT_GE(fd, 0) << p;
      pins.push_back(fd);
    }
  }
  // Every close has reached the metadata servers (waited for up to 5 s).
  void no_handles_within_5s() {
    EXPECT_TRUE(qelt_test::wait_until([this] { return server_handles() == 0; }, std::chrono::seconds(5)))
        << "a close that never reached the servers";
  }
  static long delta(std::map<int, long>& before, std::map<int, long>& after, int op) { return after[op] - before[op]; }
  std::string run_in(const std::string& top, const std::string& name, const std::string& script) {
    const std::string d = top + "/" + name;
    sh_ok("mkdir " + d);
    std::string out;
    const int rc = sh("cd " + d + " && " + script, &out);
    return out + "rc " + std::to_string(rc) + "\n";
  }
};

// Validities far longer than any case: whatever shows at once shows because it was pushed to the
// kernel or asked again, never because a cache ran out.
const std::vector<std::string> LONG = {"cache_file_valid_ms = 600000", "cache_dir_valid_ms = 600000",
                                       "cache_inode_valid_ms = 600000"};

TEST_F(QeltHostCachesFuse, WarmWalksAndStatsStayInTheKernel) {
  mount_with(LONG);
  sh_ok("mkdir -p " + mnt + "/a/b/c && echo x > " + mnt + "/a/b/c/f && stat " + mnt + "/a/b/c/f " + mnt +
        "/a/b/c >/dev/null");
  pin({mnt + "/a", mnt + "/a/b", mnt + "/a/b/c", mnt + "/a/b/c/f"});
  const std::string walks = "for i in 1 2 3 4 5 6 7 8 9 10; do stat " + mnt + "/a/b/c/f " + mnt +
                            "/a/b/c >/dev/null; test -d " + mnt + "/a/b; true < " + mnt + "/a/b/c/f; done";
  // The first round also takes in what the setup's last close (answered after its stat) changed.
  sh_ok(walks);
  auto before = fuse_requests();
  sh_ok(walks);
  auto after = fuse_requests();
  EXPECT_EQ(delta(before, after, OP_LOOKUP), 0) << "warm walks";
  EXPECT_EQ(delta(before, after, OP_GETATTR), 0) << "warm stats";

  // A create in a directory the kernel holds: the create itself, no lookup of the path above and
  // no stat of the new file after it (its reply carried one). The kernel drops the attributes of a
  // directory whose names changed, and its permission check on the next walk through it asks for
  // them once (so does the pass-through's). Not a truncating open: after one the kernel also
  // drops the file's size and times, whatever the file system answered.
  // The create's one request to the servers makes the name and opens it: no open of its own.
  auto opens = std::make_shared<std::atomic<int>>(0);
  for (const auto& md : cl.desc().mdss) {
    auto own = cl.mds_srv(md.id).handler_of(QELT_OP_OPEN_FILE);
    ASSERT_TRUE(own);
    cl.mds_srv(md.id).on(QELT_OP_OPEN_FILE, [opens, own](const devcluster::request& r) {
      (*opens)++;
      return (*own)(r);
    });
  }
  before = fuse_requests();
  sh_ok(": >> " + mnt + "/a/b/c/new && stat " + mnt + "/a/b/c/new >/dev/null");
  after = fuse_requests();
  EXPECT_EQ(opens->load(), 0) << "the create's lookup opened the file";
  sh_ok("true < " + mnt + "/a/b/c/new");
  EXPECT_EQ(opens->load(), 1) << "an open of the file it made";
  EXPECT_EQ(delta(before, after, OP_CREATE), 1);
  EXPECT_LE(delta(before, after, OP_LOOKUP), 1) << "the new name's own lookup at most";
  EXPECT_LE(delta(before, after, OP_GETATTR), 1) << "stat after a create: the directory's at most";

  // An unlink of a name the kernel holds: the unlink alone.
  pin({mnt + "/a/b/c/new"});
  before = fuse_requests();
  sh_ok("rm " + mnt + "/a/b/c/new");
  after = fuse_requests();
  EXPECT_EQ(delta(before, after, OP_UNLINK), 1);
  EXPECT_EQ(delta(before, after, OP_LOOKUP), 0) << "unlink";
  EXPECT_EQ(delta(before, after, OP_GETATTR), 0) << "unlink";
}

// A chmod or touch of a file open here whose attributes the client vouches for costs the metadata
// servers the change alone, not a refresh after it (touch's own open and close share the open
// handle); the stat after it asks them again and shows the change.
TEST_F(QeltHostCachesFuse, AChangeOfModeOrTimesCostsOneServerRequest) {
  // Windows of a minute: long enough for the case, and shorter than the clock's start after zero,
  // so that a refresh the client owes is not mistaken for a fresh one.
  mount_with({"cache_file_valid_ms = 60000", "cache_dir_valid_ms = 60000", "cache_inode_valid_ms = 60000"});
  const std::string files = "f3 f4 f5 f6 f7 f8 f9";
  sh_ok("cd " + mnt + " && for f in " + files + "; do echo x > $f; done");
  // Another process holds the files open meanwhile, as tar x does while it sets them.
  const std::string holder = env->make_dir("holder") + "/pid";
  sh_ok("cd " + mnt +
        " && { exec 3>>f3 4>>f4 5>>f5 6>>f6 7>>f7 8>>f8 9>>f9; exec sleep 120; } >/dev/null 2>&1 &"
        " echo $! > " +
        holder);
  auto mds_requests = [this] {
    unsigned long long n = 0;
    for (const auto& d : cl.desc().mdss) n += cl.mds_srv(d.id).requests();
    return n;
  };
  // Two requests a file before: the change and a refresh right after it.
  for (const char* command : {"chmod 0600", "touch -d 2001-01-01"}) {
    sh("cd " + mnt + " && stat " + files + " >/dev/null");
    const unsigned long long before = mds_requests();
    EXPECT_EQ(sh("cd " + mnt + " && " + command + " " + files), 0) << command;
    const unsigned long long took = mds_requests() - before;
    EXPECT_GE(took, 7u) << command;
    EXPECT_LE(took, 10u) << command;
  }
  sh("kill $(cat " + holder + ")");
  EXPECT_EQ(sh_ok("cd " + mnt + " && stat -c '%a %Y' f3 f9"), "600 978307200\n600 978307200\n");
}

// A change made here has the client ask the servers at the next stat, however long its windows
// and however young its mount: another client's append shows right after a chmod here.
// The file is written by the other client alone: a close here would be a change of this client's
// too, and its release reaches the mount at a time of the kernel's choosing.
TEST_F(QeltHostCachesFuse, AChangeMadeHereAsksTheServersAtTheNextStat) {
  mount_with(LONG);
  mount_second(LONG);
  sh_ok("echo abc > " + mnt2 + "/f");
  no_handles_within_5s();
  EXPECT_EQ(sh_ok("stat -c %s " + mnt + "/f"), "4\n");
  pin({mnt + "/f"});
  sh_ok("echo defgh >> " + mnt2 + "/f");
  no_handles_within_5s();
  EXPECT_EQ(sh_ok("stat -c %s " + mnt + "/f"), "4\n") << "within the window";
  sh_ok("chmod 0600 " + mnt + "/f");
  EXPECT_EQ(sh_ok("stat -c '%s %a' " + mnt + "/f"), "10 600\n");
}

// A mount without extended attributes: the kernel hears so at the first name it asks for and
// answers "not supported" itself from then on, so a listing costs no request per file for them;
// a mount with them still asks each time.
TEST_F(QeltHostCachesFuse, ListingsOfAMountWithoutExtendedAttributesAskForNone) {
  for (bool with : {false, true}) {
    SCOPED_TRACE(with ? "enable_xattr" : "no extended attributes");
    std::vector<std::string> lines = LONG;
    if (with) lines.push_back("enable_xattr = true");
    mount_with(lines);
    const std::string d = mnt + (with ? "/x1" : "/x0");
    sh_ok("mkdir " + d + " && for i in 1 2 3 4 5; do : > " + d + "/f$i; done");
    sh("getfattr -n user.a " + d + "/f1");
    auto before = fuse_requests();
    sh_ok("ls -l " + d + " >/dev/null");
    std::string out;
    EXPECT_NE(sh("getfattr -n user.a " + d + "/f2", &out), 0);
    auto after = fuse_requests();
    if (with) {
      EXPECT_NE(out.find("No such attribute"), std::string::npos) << out;
      EXPECT_GE(delta(before, after, OP_GETXATTR), 1);
    } else {
      EXPECT_NE(out.find("Operation not supported"), std::string::npos) << out;
      EXPECT_EQ(delta(before, after, OP_GETXATTR), 0);
    }
    sh_ok("umount " + mnt);
  }
}

struct QeltHostCachesModes : QeltHostCachesFuse, ::testing::WithParamInterface<cache_mode> {};

// Each change of this client, and stat right after it, answers as tmpfs does although the
// kernel may keep every entry and attribute for minutes.
TEST_P(QeltHostCachesModes, OwnChangesShowAtOnce) {
  std::vector<std::string> lines = LONG;
  for (const auto& l : GetParam().lines) lines.push_back(l);
  mount_with(lines);
  struct own_case {
    const char* name;
    const char* script;
  };
  const own_case cases[] = {
      {"chmod", "echo x > f && stat -c '%a' f && chmod 0600 f && stat -c '%a' f && chmod u+x f && stat -c '%a' f"},
      {"truncate",
       "echo hello > f && stat -c %s f && truncate -s 3 f && stat -c %s f && truncate -s 9000 f && stat -c %s f &&"
       " : > f && stat -c %s f"},
      {"write",
       "echo hello > f && stat -c %s f && echo more >> f && stat -c %s f &&"
       " dd if=/dev/zero of=f bs=4096 seek=3 count=1 conv=notrunc status=none && stat -c %s f &&"
       " dd if=/dev/zero of=f bs=4096 seek=5 count=2 oflag=direct conv=notrunc status=none && stat -c %s f"},
      {"write_open", "exec 3>f; echo abc >&3; stat -c %s f; echo defgh >&3; stat -c %s f; exec 3>&-; stat -c %s f"},
      {"rename",
       "echo x > f && mkdir d && stat -c '%n %h' f d && mv f d/g && stat -c %h d && cat d/g && ! stat f 2>/dev/null &&"
       " echo y > h && mv h d/g && cat d/g && ls d"},
      {"link_unlink",
       "echo x > f && ln f g && stat -c '%n %h' f g && rm f && stat -c '%n %h' g && ! test -e f && echo gone"},
      {"parent_times",
       "mkdir a && : > a/f && ln a/f a/g && moved() { test $(stat -c %Y a) -gt 946771200 && echo $1 moved a; };"
       " touch -d 2000-01-01 a && mv a/g a/h && moved rename; touch -d 2000-01-01 a && rm a/h && moved unlink"},
      {"mkdir_parent",
       "mkdir p && stat -c %h p && mkdir p/q p/r && stat -c %h p && rmdir p/q && stat -c %h p &&"
       " touch -d 2000-01-01 p && : > p/s && test $(stat -c %Y p) -gt 946771200 && echo parent moved"},
  };
  for (const auto& c : cases) {
    const std::string want = run_in(tmpfs, std::string(GetParam().name) + c.name, c.script);
    const std::string got = run_in(mnt, std::string(GetParam().name) + c.name, c.script);
    EXPECT_EQ(got, want) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, QeltHostCachesModes,
                         ::testing::Values(cache_mode{"direct", {}},
                                           cache_mode{"pagecache", {"client_cache_type = cache"}}),
                         [](const ::testing::TestParamInfo<cache_mode>& i) { return std::string(i.param.name); });

// Another client's chmod and append show here once this client's own validity for the file has
// ended, and are not held back past it.
TEST_F(QeltHostCachesFuse, AnotherClientsChangeShowsWhenValidityEnds) {
  const int valid_ms = 2000;
  const std::vector<std::string> lines = {"cache_file_valid_ms = " + std::to_string(valid_ms),
                                          "cache_dir_valid_ms = " + std::to_string(valid_ms)};
  mount_with(lines);
  mount_second(lines);
  const auto looked = std::chrono::steady_clock::now();
  sh_ok("echo x > " + mnt + "/f && chmod 0644 " + mnt + "/f && stat -c %a " + mnt + "/f");
  pin({mnt + "/f"});
  sh_ok("test -e " + mnt2 + "/f && chmod 0600 " + mnt2 + "/f && echo more >> " + mnt2 + "/f");
  const auto changed = std::chrono::steady_clock::now();
  // Not before: a stat well inside this client's validity answers from what it holds, without
  // asking (a slow machine that got past the window's first half checks only the rest).
  const std::string early = sh_ok("stat -c '%a %s' " + mnt + "/f");
  if (std::chrono::steady_clock::now() < looked + std::chrono::milliseconds(valid_ms / 2)) {
    EXPECT_EQ(early, "644 2\n") << "another client's change showed inside this client's validity";
  }
  // Seen within the validity and the time a stat takes, with room for a slow machine.
  const auto deadline = changed + std::chrono::milliseconds(valid_ms + 3000);
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = sh_ok("stat -c '%a %s' " + mnt + "/f");
    if (seen == "600 7\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen, "600 7\n");
}

// What this client learns of another client's changes before its validity ends shows at once,
// although every window is minutes long: a name the servers answer otherwise than the entry it
// kept (taken by a mkdir, gone at an unlink), and a file it moves, which it stats afresh.
TEST_F(QeltHostCachesFuse, WhatThisClientLearnsOfAnotherClientsChangeShowsAtOnce) {
  mount_with(LONG);
  mount_second(LONG);
  const std::string a = mnt2 + "/", b = mnt + "/";  // the other client, and this one
  // The pushes go from qeltd's notifier threads: allow them a moment, far inside the windows.
  const int pushed_ms = 3000;

  // A name this client keeps as absent, made by the other: absent here until a mkdir of it here
  // fails, then there at once.
  EXPECT_NE(sh("stat " + b + "x"), 0);
  sh_ok("mkdir " + a + "x");
  EXPECT_NE(sh("stat " + b + "x"), 0) << "the negative entry is kept for its validity";
  EXPECT_NE(sh("mkdir " + b + "x"), 0);
  EXPECT_EQ(output_within("stat -c %F " + b + "x", "directory\n", pushed_ms), "directory\n");

  // A file this client keeps, removed by the other: there until an unlink of it here finds it
  // gone, then gone.
  sh_ok("echo g > " + a + "g && cat " + b + "g");
  pin({b + "g"});
  sh_ok("rm " + a + "g");
  EXPECT_EQ(sh_ok("stat -c %s " + b + "g"), "2\n") << "the entry is kept for its validity";
  EXPECT_NE(sh("rm " + b + "g"), 0);
  EXPECT_EQ(output_within("test -e " + b + "g || echo gone", "gone\n", pushed_ms), "gone\n");

  // A file grown by the other: its old size here until this client moves it; the rename asks for
  // the file's attributes, and its stat answers with them.
  sh_ok("printf abcd > " + a + "h && stat -c %s " + b + "h");
  pin({b + "h"});
  sh_ok("printf efgh >> " + a + "h");
  EXPECT_EQ(sh_ok("stat -c %s " + b + "h"), "4\n") << "the size is kept for its validity";
  sh_ok("mv " + b + "h " + b + "h2");
  EXPECT_EQ(sh_ok("stat -c %s " + b + "h2"), "8\n");

  // The same through a seek for a hole, which asks for the file's size: it finds the other
  // client's end of the file, and a stat right after it shows that size.
  sh_ok("printf abcd > " + a + "s && stat -c %s " + b + "s");
  pin({b + "s"});
  sh_ok("printf efgh >> " + a + "s");
  EXPECT_EQ(sh_ok("stat -c %s " + b + "s"), "4\n") << "the size is kept for its validity";
  EXPECT_EQ(sh_ok("python3 -c 'import os, sys; print(os.lseek(os.open(sys.argv[1], os.O_RDONLY), 0, os.SEEK_HOLE))' " +
                  b + "s"),
            "8\n");
  EXPECT_EQ(sh_ok("stat -c %s " + b + "s"), "8\n");
}

// A file made through the directory's ioctl, behind the kernel's back: its name, kept as absent,
// shows it at once although every window is minutes long.
TEST_F(QeltHostCachesFuse, AFileMadeThroughAnIoctlShowsAtOnce) {
  mount_with(LONG);
  const std::string prog = env->build_dir() + "/tests/qelt_ioctl_prog", d = mnt + "/d";
  sh_ok("mkdir " + d);
  EXPECT_NE(sh("stat " + d + "/n"), 0);
  sh_ok(prog + " mkfile " + d + " n 644 0 0");
  EXPECT_EQ(sh_ok("stat -c %F " + d + "/n"), "regular empty file\n");
}

// A cluster-wide lock handed from the other client to this one reloads the file here (the page-cache
// mode's rule: cached data and attributes hold only between a lock and its unlock): its size and
// bytes show at once after the lock, and not before it, although every window is minutes long.
TEST_F(QeltHostCachesFuse, ALockHandedOverShowsTheOtherClientsWritesAtOnce) {
  std::vector<std::string> lines = LONG;
  lines.push_back("client_cache_type = cache");
  lines.push_back("use_global_file_locks = true");
  mount_with(lines);
  mount_second(lines);
  const std::string marks = env->make_dir("marks");
  sh_ok("echo one > " + mnt2 + "/f && cat " + mnt + "/f >/dev/null");
  // This client holds the file open from before the change and locks it after.
  std::string here;
  int here_rc = -1;
  std::thread reader([&] {
    here_rc = sh("cd " + mnt + " && exec 3<f && stat -c %s f && : > " + marks +
                     "/ready &&"
                     " i=0; while [ ! -e " +
                     marks +
                     "/changed ]; do i=$((i+1)); [ $i -lt 600 ]; sleep 0.05; done;"
                     " stat -c %s f && flock 3 && stat -c %s f && dd bs=64 count=1 status=none <&3",
                 &here);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (access((marks + "/ready").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sh_ok("flock " + mnt2 + "/f -c 'echo two-more >> " + mnt2 + "/f'");
  sh_ok(": > " + marks + "/changed");
  reader.join();
  EXPECT_EQ(here_rc, 0) << here;
  EXPECT_EQ(here, "4\n4\n13\none\ntwo-more\n") << "size before the change, before the lock, after it; the bytes";
}

}  // namespace

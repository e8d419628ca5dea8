// A real `mount -t qelt` against devcluster used by a small C program (tests/mount/progs) and by
// ordinary programs, as root and as an unprivileged user: every ioctl command with its refusals,
// the readdir entry cache switched on through /proc and given up by each change of a directory,
// a file made by an ioctl seen in the root's time at once, and file handles of the mount opened
// again after the kernel forgot the nodes (the bridge's export lookups of "." and "..").
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/host_caches_lock.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using qelt_test::owned_ei;

const uid_t NOBODY = 65534;

struct QeltIoctlFuse : qelt_test::qelt_fuse_fixture<> {
  std::string prog, work;

  void SetUp() override {
    if (!enter()) return;
    prog = env->build_dir() + "/tests/qelt_ioctl_prog";
    if (access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "the build has no " << prog;
    work = env->make_dir("work");
    chmod(work.c_str(), 0777);
    start_cluster(nullptr);
    std::ofstream(conf) << cl.client_conf();
  }
  // One run of the C program: its line of output (exit status 1 prints "err=N").
  std::string io(const std::string& args, uid_t uid = 0) {
    std::string out;
    sh(prog + " " + args, &out, uid);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The value of key=... in a line of the program's output.
  static std::string field(const std::string& line, const std::string& key) {
    std::istringstream in(line);
    for (std::string w; in >> w;)
      if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
    return "";
  }
  std::string mount_id() { return sh_ok("ls $QELT_RUN_DIR/proc/fs/qelt/ | head -1 | tr -d '\\n'"); }
};

// A qeltd that mount.qelt starts stamps every line of its log with the seconds since boot, and
// begins a new log when the old one is past 8 MiB, keeping that one as qeltd.log.1.
TEST_F(QeltIoctlFuse, AStartedQeltdStampsItsLogAndSetsALongOneAside) {
  const std::string log = qelt_test::mount_env::run_dir + "/qeltd.log";
  {
    std::ofstream f(log);
    const std::string line(1023, 'o');
    for (int i = 0; i < 9 * 1024; i++) f << line << '\n';
  }
  mount_it();
  struct stat st;
  ASSERT_EQ(::stat((log + ".1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 9 << 20);
  const std::string text = qeltd_log();
  EXPECT_EQ(text.find("ooo"), std::string::npos);
  std::istringstream in(text);
  int lines = 0;
  for (std::string line; std::getline(in, line); lines++)
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[ *[0-9]+\.[0-9]{6}\] .*)"))) << line;
  EXPECT_GT(lines, 0);
}

TEST_F(QeltIoctlFuse, EveryCommandAnswersAsRootAndAsAUser) {
  owned_ei c, other;
  ASSERT_EQ(mkfile(root, "data"), 0u);
  ASSERT_EQ(mkfile(root, "mirr", nullptr, 2), 0u);
  ASSERT_EQ(mkdir(root, "c", &c, 0777), 0u);
  ASSERT_EQ(mkdir(root, "other", &other, 0777), 0u);
  ASSERT_EQ(mkdir(root, "closed", nullptr, 0755), 0u);
  mount_it();
  const std::string id = mount_id();
  ASSERT_FALSE(id.empty());
  // The qeltd that mount.qelt started keeps no caller's directory busy.
  EXPECT_EQ(sh_ok("readlink /proc/$(cat $QELT_RUN_DIR/qeltd.pid)/cwd"), "/\n");
  for (uid_t uid : {(uid_t)0, NOBODY}) {
    SCOPED_TRACE(uid);
    const std::string data = mnt + "/data", mirr = mnt + "/mirr";
    EXPECT_EQ(io("is " + data, uid), "_QeLT_x");  // exactly six bytes written
    EXPECT_EQ(io("is " + mnt, uid), "_QeLT_x");
    EXPECT_EQ(io("version " + data, uid), "0");
    EXPECT_EQ(io("stripe " + data, uid), "type=1 chunk=65536 num=4");
    EXPECT_EQ(io("stripe " + mnt, uid), "err=21");
    // RAID0: the id at the index and its node; no mirror partners and no second name.
    const std::string t1 = io("copies " + data + " 1", uid);
    EXPECT_EQ(field(t1, "id"), "102") << t1;
    EXPECT_EQ(field(t1, "master") + field(t1, "slave"), "00") << t1;
    EXPECT_EQ(field(t1, "mnode"), "3") << t1;
    EXPECT_EQ(field(t1, "slave_name"), "untouched") << t1;
    EXPECT_FALSE(field(t1, "name").empty()) << t1;
    const std::string t0 = io("target " + data + " 2", uid);
    EXPECT_EQ(field(t0, "index") + "/" + field(t0, "id") + "/" + field(t0, "node"), "2/201/4") << t0;
    EXPECT_EQ(io("target " + data + " 4", uid), "err=22");
    // A mirror: the group's master and slave targets and both nodes with their names.
    const std::string m0 = io("copies " + mirr + " 0", uid);
    EXPECT_EQ(field(m0, "id") + "/" + field(m0, "master") + "/" + field(m0, "slave"), "1/101/201") << m0;
    EXPECT_EQ(field(m0, "mnode") + "/" + field(m0, "snode"), "3/4") << m0;
    EXPECT_NE(field(m0, "slave_name"), "untouched") << m0;
    EXPECT_NE(field(m0, "slave_name"), field(m0, "name")) << m0;
    // The entry record; its id gives back the inode number the mount shows.
    const std::string e = io("entry " + data, uid);
    const std::string eid = field(e, "eid");
    EXPECT_EQ(field(e, "peid"), "qecf") << e;
    EXPECT_EQ(field(e, "type"), "2") << e;
    EXPECT_GE(eid.size(), 13u) << e;
    EXPECT_EQ(io("inode " + mnt + " " + eid, uid), sh_ok("stat -c %i " + data + " | tr -d '\\n'"));
    const std::string d = io("dump " + data, uid);
    EXPECT_EQ(d.substr(0, e.size()), e);
    EXPECT_EQ(field(d, "s3"), "0") << d;
    EXPECT_EQ(io("mountid " + data, uid), id);
    EXPECT_EQ(io("cfg " + mnt, uid), conf);
    EXPECT_EQ(io("rtcfg " + mnt, uid), "/proc/fs/qelt/" + id + "/config");
    EXPECT_EQ(field(io("mnt " + mnt, uid), "src"), "/");
    // mount.qelt names the mount point when the options do not.
    EXPECT_EQ(field(io("mnt " + mnt, uid), "dest"), mnt + "/");
    // Terminal commands and commands of no one's: ENOTTY.
    EXPECT_EQ(io("raw " + data + " 5401", uid), "err=25");
    EXPECT_EQ(io("raw " + data + " 80306d02", uid), "err=25");
    EXPECT_EQ(io("raw " + data + " 80046699", uid), "err=25");
  }
}

TEST_F(QeltIoctlFuse, CreatesWithHintsInTheOpenedDirectoryOnly) {
  owned_ei c, other;
  ASSERT_EQ(mkdir(root, "c", &c, 0777), 0u);
  ASSERT_EQ(mkdir(root, "other", &other, 0777), 0u);
  ASSERT_EQ(mkdir(root, "closed", nullptr, 0755), 0u);
  mount_it();
  const std::string dir = mnt + "/c";
  for (uid_t uid : {(uid_t)0, NOBODY}) {
    SCOPED_TRACE(uid);
    const std::string u = std::to_string(uid);
    // Hinted chunk sizes: a power of two of at least 64 KiB; count and size reach the server.
    EXPECT_EQ(io("mkfile " + dir + " small" + u + " 640 0 32768", uid), "err=22");
    EXPECT_EQ(io("mkfile " + dir + " big" + u + " 640 2 1048576", uid), "ok");
    EXPECT_EQ(io("stripe " + dir + "/big" + u, uid), "type=1 chunk=1048576 num=2");
    EXPECT_EQ(io("mkfile " + dir + " plain" + u + " 600 0 0", uid), "ok");
    EXPECT_EQ(sh_ok("stat -c '%a %u' " + dir + "/plain" + u, uid), "600 " + u + "\n");
    EXPECT_EQ(io("mkfile " + dir + "/big" + u + " x 600 0 0", uid), "err=20");
    EXPECT_EQ(io("mkfile " + mnt + "/closed x 600 0 0", uid), uid ? "err=13" : "ok");
    // The create record: the preferred list must hold n ids and its terminating 0.
    EXPECT_EQ(io("create " + dir + " " + dir + " p" + u + " 8 644 4321 4321 2 4 101 201 0", uid), "err=22");
    EXPECT_EQ(io("create " + dir + " " + dir + " p" + u + " 8 644 4321 4321 2 6 101 201 7", uid), "err=22");
    EXPECT_EQ(io("create " + dir + " " + dir + " p" + u + " 8 644 4321 4321 2 6 101 0 0", uid), "err=22");
    EXPECT_EQ(io("create " + dir + " " + dir + " p" + u + " 8 644 4321 4321 2 6 201 102 0", uid), "ok");
    // The preferred targets lead the new file's stripe, in the order given.
    EXPECT_EQ(field(io("target " + dir + "/p" + u + " 0", uid), "id"), "201");
    EXPECT_EQ(field(io("target " + dir + "/p" + u + " 1", uid), "id"), "102");
    // The ids of the record count only for a caller acting as root.
    EXPECT_EQ(sh_ok("stat -c %u " + dir + "/p" + u, uid), (uid ? u : std::string("4321")) + "\n");
    EXPECT_EQ(io("create " + dir + " " + dir + " q" + u + " 4 644 0 0 0 0", uid), "err=22");
    // A symbolic link, read back by readlink.
    EXPECT_EQ(io("create " + dir + " " + dir + " l" + u + " 10 777 0 0 0 0 target" + u, uid), "ok");
    EXPECT_EQ(sh_ok("readlink " + dir + "/l" + u, uid), "target" + u + "\n");
    // The described parent must be the directory the command was issued on.
    EXPECT_EQ(io("create " + dir + " " + mnt + "/other o" + u + " 8 644 0 0 0 0", uid), "err=1");
    EXPECT_EQ(sh("test -e " + mnt + "/other/o" + u, nullptr, uid), 1);
    // Issued on a file, whose write and search permission it lacks (no x bit for anyone).
    EXPECT_EQ(io("create " + dir + "/p" + u + " " + dir + " f" + u + " 8 644 0 0 0 0", uid), "err=13");
  }
  // Every name landed where it was asked for, and nowhere else.
  EXPECT_EQ(sh_ok("ls " + mnt + "/other | wc -l"), "0\n");
  EXPECT_EQ(sh_ok("ls " + dir + " | tr '\\n' ' '"), "big0 big65534 l0 l65534 p0 p65534 plain0 plain65534 ");
}

// A file made by an ioctl changes its directory behind the kernel's back: the kernel lets go of
// the attributes it keeps, so that a plain stat of the mount's root (which no lookup refreshes)
// shows the new time well within the client's directory cache time (2 s).
TEST_F(QeltIoctlFuse, AFileMadeByAnIoctlShowsInTheRootsTimeAtOnce) {
  mount_it();
  const std::string mtime = "find " + mnt + " -maxdepth 0 -printf %T@";
  std::string before;
  for (int i = 0; i < 5; i++) before = sh_ok(mtime);
  EXPECT_EQ(io("mkfile " + mnt + " hinted 640 0 0"), "ok");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(qelt_test::wait_until([&] { return sh_ok(mtime) != before; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}

TEST_F(QeltIoctlFuse, ReaddirCacheServesListingsUntilTheDirectoryChanges) {
  struct change {
    const char* dir;
    const char* script;  // run in the directory, which holds a0, a1 and sub
  };
  // Even rows run as root, odd rows as the user; a listing of each, a name made at the server
  // behind the mount's back, the changes, then the listings again (few programs: one per step).
  const change changes[] = {
      {"create", "touch n"}, {"mknod", "mkfifo n"},     {"mkdir", "mkdir n"},
      {"link", "ln a0 n"},   {"symlink", "ln -s a0 n"}, {"unlink", "rm a0"},
      {"rename", "mv a0 n"}, {"rmdir", "rmdir sub"},    {"ioctl", nullptr},
  };
  const size_t n = sizeof(changes) / sizeof(changes[0]);
  std::vector<owned_ei> dirs;
  for (const change& ch : changes) {
    owned_ei d;
    ASSERT_EQ(mkdir(root, ch.dir, &d, 0777), 0u);
    ASSERT_EQ(mkfile(d, "a0", nullptr, 0, 0100666), 0u);
    ASSERT_EQ(mkfile(d, "a1", nullptr, 0, 0100666), 0u);
    ASSERT_EQ(mkdir(d, "sub", nullptr, 0777), 0u);
    dirs.push_back(d);
  }
  owned_ei away;
  ASSERT_EQ(mkdir(root, "away", &away, 0777), 0u);
  ASSERT_EQ(mkfile(away, "seed"), 0u);
  mount_it();
  const std::string proc = qelt_test::mount_env::run_dir + "/proc/fs/qelt/" + mount_id() + "/";
  sh_ok("echo qelt > " + proc + "enable_admin && echo 600000 > " + proc + "cache_readdir_valid_ms");
  EXPECT_EQ(sh_ok("cat " + proc + "cache_readdir_valid_ms"), "600000\n");
  // The ghost count of each directory's listing, one line per directory.
  auto ghosts = [&](uid_t uid) {
    std::string s;
    for (size_t i = uid ? 1 : 0; i < n; i += 2)
      s += std::string("echo ") + changes[i].dir + ":$(ls " + mnt + "/" + changes[i].dir + " | grep -c ghost); ";
    return sh_ok(s + "true", uid);
  };
  auto expect = [&](uid_t uid, const char* count) {
    std::string s;
    for (size_t i = uid ? 1 : 0; i < n; i += 2) s += std::string(changes[i].dir) + ":" + count + "\n";
    return s;
  };
  for (uid_t uid : {(uid_t)0, NOBODY}) ghosts(uid);
  sh_ok("ls " + mnt + "/away");
  for (const owned_ei& d : dirs) ASSERT_EQ(mkfile(d, "ghost"), 0u);
  ASSERT_EQ(mkfile(away, "ghost"), 0u);
  // Served from the cache: the ghosts stay unseen.
  for (uid_t uid : {(uid_t)0, NOBODY}) EXPECT_EQ(ghosts(uid), expect(uid, "0"));
  EXPECT_EQ(sh_ok("ls " + mnt + "/away"), "seed\n");
  // Each change gives its directory's listing up; a move into another directory changes both.
  for (uid_t uid : {(uid_t)0, NOBODY}) {
    std::string s;
    for (size_t i = uid ? 1 : 0; i < n; i += 2) {
      const std::string d = mnt + "/" + changes[i].dir;
      s += std::string("cd ") + d + " && " +
           (std::string(changes[i].dir) == "ioctl" ? prog + " mkfile " + d + " n 644 0 0" : changes[i].script) + "; ";
    }
    sh_ok(s + "true", uid);
  }
  sh_ok("mv " + mnt + "/create/a1 " + mnt + "/away/moved");
  for (uid_t uid : {(uid_t)0, NOBODY}) EXPECT_EQ(ghosts(uid), expect(uid, "1"));
  EXPECT_EQ(sh_ok("ls " + mnt + "/away | tr '\\n' ' '"), "ghost moved seed ");
}

TEST_F(QeltIoctlFuse, HandlesOpenAgainAfterTheKernelForgotTheNodes) {
  mount_it();
  sh_ok("mkdir -p " + mnt + "/h/sub && echo payload > " + mnt + "/h/sub/f");
  EXPECT_EQ(field(io("handle-save " + mnt + "/h/sub/f " + work + "/f.fh"), "bytes"), "12");
  io("handle-save " + mnt + "/h/sub " + work + "/d.fh");
  const std::string ino = sh_ok("stat -c %i " + mnt + "/h/sub/f | tr -d '\\n'");
  // Handing out handles is no export request: the mount stays as it was.
  EXPECT_EQ(qeltd_log().find("-> 20210618"), std::string::npos) << qeltd_log();
  // The kernel forgets the nodes; opening by handle asks the bridge for them by id (".") and,
  // for the directory, for its parent ("..").
  sh_ok("sync");  // dirty inodes are not dropped
  EXPECT_TRUE(qelt_test::drop_host_caches());
  const std::string f = io("handle-open " + mnt + " " + work + "/f.fh");
  EXPECT_EQ(field(f, "ino"), ino) << f;
  EXPECT_EQ(field(f, "data"), "payload") << f;
  const std::string d = io("handle-open " + mnt + " " + work + "/d.fh");
  EXPECT_EQ(field(d, "dir"), "1") << d;
  EXPECT_EQ(sh_ok("cat " + mnt + "/h/sub/f"), "payload\n");
  // The first export request switched the mount into NFS-export mode.
  EXPECT_NE(qeltd_log().find("-> 20210618"), std::string::npos) << qeltd_log();
  sh_ok("umount " + mnt);
}

}  // namespace

// What the host kernel keeps of a file once it changed, through real `mount -t qelt` mounts with
// windows of minutes: a name another client moved away is gone here once this client learnt of the
// move; a stat after a write shows a modification time no older than the write; an open after
// another client's close shows, in its fstat and in a mapping of the file, the size its reads see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/host_caches_lock.h"

namespace {

// Validities far longer than any case: what shows at once shows because the kernel was told or
// asked, never because a window ran out.
const std::vector<std::string> LONG = {"cache_file_valid_ms = 600000", "cache_dir_valid_ms = 600000",
                                       "cache_inode_valid_ms = 600000"};

struct QeltKeptAfterChangeFuse : qelt_test::qelt_fuse_fixture<> {
  // What the kernel keeps is what these tests look at: no other test drops it meanwhile.
  qelt_test::host_caches_lock caches_kept{false};
  std::vector<int> pins;

  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0047");
  }
  void TearDown() override {
    for (int fd : pins) ::close(fd);
    qelt_fuse_fixture::TearDown();
  }
  void mount_both() {
    write_client_conf(LONG);
    mount_it();
    mount_second(LONG);
  }
  // Holds the kernel's entry of each path (O_PATH reaches no file system), so that the host's
  // reclaim cannot forget it and have it looked up afresh.
  void pin(std::initializer_list<std::string> paths) {
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
      ASSERT_GE(fd, 0) << p;
      pins.push_back(fd);
    }
  }
};

// The other client moves a file this client keeps; once this client looked the new name up (and
// so knows the old one is gone), the old name is gone here too: a stat of it fails, an append to it
// makes a new file instead of writing into the moved one, a create with O_EXCL makes it.
TEST_F(QeltKeptAfterChangeFuse, ANameMovedAwayByAnotherClientGoesOnceThisClientLearnsOfIt) {
  mount_both();
  struct move_case {
    const char* name;
    const char* from;  // both in the directories q and r
    const char* to;
    const char* after;  // run here, in the top directory, after moved_here
    const char* want;
  };
  // The new name looked up here, then the old one at once by the same process.
  const std::string moved_here =
      "python3 -c 'import os, sys\nos.stat(sys.argv[1])\ntry:\n  os.stat(sys.argv[2]); print(\"old name still "
      "there\")\nexcept FileNotFoundError: pass' ";
  const move_case cases[] = {
      {"stat and append", "q/x", "q/y", "echo two >> q/x; cat q/y q/x", "one\ntwo\n"},
      {"create excl", "q/z", "q/w",
       "python3 -c 'import os; os.close(os.open(\"q/z\", os.O_CREAT | os.O_EXCL | os.O_WRONLY))' && ls q",
       "w\nx\ny\nz\n"},
      {"other directory", "q/v", "r/v", "ls q r", "q:\nw\nx\ny\nz\n\nr:\nv\n"},
  };
  sh_ok("mkdir " + mnt + "/q " + mnt + "/r");
  pin({mnt + "/q", mnt + "/r"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string here = mnt + "/", there = mnt2 + "/";
    sh_ok("echo one > " + here + c.from + " && stat " + here + c.from + " >/dev/null");
    pin({here + c.from});
    sh_ok("mv " + there + c.from + " " + there + c.to);
    // Not yet known here: the kernel may keep the name for its window.
    sh_ok("stat " + here + c.from + " >/dev/null");
    std::string out;
    EXPECT_EQ(sh("cd " + mnt + " && " + moved_here + c.to + " " + c.from + " && " + c.after, &out), 0) << out;
    EXPECT_EQ(out, c.want);
  }
}

// A stat right after a write, the file still open (and opened for reading beside) and right after
// its close, shows modification and change times no older than the write, as a local file system
// does, round after round; each round starts from times of the past that the kernel keeps.
TEST_F(QeltKeptAfterChangeFuse, AStatAfterAWriteShowsTimesNoOlderThanTheWrite) {
  write_client_conf(LONG);
  mount_it();
  const std::string f = mnt + "/f";
  sh_ok("echo x > " + f);
  pin({f});
  const struct timespec past[2] = {{978307200, 0}, {978307200, 0}};
  for (int round = 0; round < 20; round++) {
    for (bool closed : {true, false}) {
      SCOPED_TRACE(std::string(closed ? "closed" : "open") + ", round " + std::to_string(round));
      struct stat st = {};
      ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), past, 0), 0);
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      const time_t before = time(nullptr);
      const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "y\n", 2), 2);
      if (closed) {
        ASSERT_EQ(::close(fd), 0);
      } else {
        // An open for reading meanwhile asks the servers, whose times move at the close only.
        const int r = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(r, 0);
        ::close(r);
      }
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      if (!closed) ::close(fd);
      EXPECT_GE(st.st_mtime, before) << "modification time";
      EXPECT_GE(st.st_ctime, before) << "change time";
      if (HasFailure()) return;
    }
  }
}

// The other client appends and closes; an open here then shows the new size in its fstat, the
// size its reads return.
TEST_F(QeltKeptAfterChangeFuse, AnOpenAfterAnotherClientsCloseShowsTheSizeItsReadsSee) {
  mount_both();
  const std::string f = mnt + "/f";
  sh_ok("printf abcd > " + f + " && cat " + f + " >/dev/null && stat " + f + " >/dev/null");
  pin({f});
  const std::string fstat_and_read =
      "python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); n = os.fstat(fd).st_size;"
      " print(n, len(os.read(fd, 4096)))' ";
  for (const char* more : {"efgh", "ijklmnop"}) {
    SCOPED_TRACE(more);
    sh_ok(std::string("printf ") + more + " >> " + mnt2 + "/f");
    const std::string out = sh_ok(fstat_and_read + f);
    const size_t sp = out.find(' ');
    ASSERT_NE(sp, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, sp) + "\n", out.substr(sp + 1)) << "fstat, then the bytes read";
  }
}

sigjmp_buf g_fault_jump;
void on_fault(int) { siglongjmp(g_fault_jump, 1); }

// Whether every byte of the first len bytes of fd, mapped, is what want says; -1 when reading the
// mapping faulted.
int mapped_matches(int fd, const std::string& want) {
  void* p = mmap(nullptr, want.size(), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return -2;
  struct sigaction sa = {}, old_bus = {}, old_segv = {};
  sa.sa_handler = on_fault;
  sigaction(SIGBUS, &sa, &old_bus);
  sigaction(SIGSEGV, &sa, &old_segv);
  volatile int result = -1;
  if (sigsetjmp(g_fault_jump, 1) == 0) result = memcmp(p, want.data(), want.size()) == 0 ? 1 : 0;
  sigaction(SIGBUS, &old_bus, nullptr);
  sigaction(SIGSEGV, &old_segv, nullptr);
  munmap(p, want.size());
  return result;
}

// Close hand-offs between two uncached mounts: the other client grows the file and closes it;
// this one then opens it, and its fstat and a mapping of the whole file agree with what was
// written, round after round (a mapping past the size the kernel kept faults).
TEST_F(QeltKeptAfterChangeFuse, AMappingAfterAnotherClientsCloseCoversTheSizeTheOpenShows) {
  mount_both();
  const std::string here = mnt + "/m", there = mnt2 + "/m";
  std::string want = "start";
  sh_ok("printf start > " + here + " && cat " + here + " >/dev/null");
  pin({here});
  for (int round = 0; round < 24; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string more((size_t)(1000 + round * 1531), (char)('a' + round % 26));
    const int w = ::open(there.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, more.data(), more.size()), (ssize_t)more.size());
    ASSERT_EQ(::close(w), 0);
    want += more;
    // Every other round the reader looks at the file before it opens it (within this client's
    // window the stat may show the size of before).
    struct stat st = {};
    if (round % 2) {
      ASSERT_EQ(::stat(here.c_str(), &st), 0);
    }
    const int r = ::open(here.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(r, 0);
    ASSERT_EQ(::fstat(r, &st), 0);
    EXPECT_EQ(st.st_size, (off_t)want.size()) << "fstat after the open";
    EXPECT_EQ(mapped_matches(r, want), 1) << "the mapping of all " << want.size() << " bytes (-1: it faulted)";
    ::close(r);
    if (HasFailure()) break;
  }
}

}  // namespace

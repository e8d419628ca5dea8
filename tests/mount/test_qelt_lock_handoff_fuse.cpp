// Lock hand-offs between two clients of one cluster with cluster locks: two mounts, each served
// by a qeltd of its own with its own configuration, in the page-cache and in the default mode.
// The next holder waits for the lock while the holder changes the file; once granted it sees
// every byte and the size the holder left (stat, fstat, lseek to the end, read), writes through
// a shared mapping included; appenders under the lock keep every record; and in the page-cache
// mode a lock taken after a writeback dropped bytes leaves the drop to the descriptor's fsync or
// close. Holders and waiters are forked processes, synchronised by pipes with deadlines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_locks.h"
#include "tests/mount/qelt_fuse_fixture.h"

namespace {

enum class lock_kind { fcntl, flock };
const lock_kind k_kinds[] = {lock_kind::fcntl, lock_kind::flock};
const char* kind_name(lock_kind k) { return k == lock_kind::fcntl ? "fcntl" : "flock"; }

// An exclusive lock of the whole file that may wait, and its unlock: 0 or -errno.
int lock_ex(int fd, lock_kind k) {
  if (k == lock_kind::flock) return ::flock(fd, LOCK_EX) ? -errno : 0;
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLKW, &l) ? -errno : 0;
}
int unlock(int fd, lock_kind k) {
  if (k == lock_kind::flock) return ::flock(fd, LOCK_UN) ? -errno : 0;
  struct flock l = {};
  l.l_type = F_UNLCK;
  l.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &l) ? -errno : 0;
}

// Reads n bytes of fd within ms: false on a deadline, an error or the end.
bool read_within(int fd, void* buf, size_t n, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)left.count()) <= 0) continue;
    ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

// A forked process: its messages come on up, the parent's words go down. The child runs only
// system calls (the test process has threads), and is killed if it is still there at the end.
struct kid {
  pid_t pid = -1;
  int up = -1, down = -1;
  kid() = default;
  kid(const kid&) = delete;
  kid& operator=(const kid&) = delete;
  // Whether it ended by itself within ms, with exit status 0.
  bool ended(int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  ~kid() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (up >= 0) ::close(up);
    if (down >= 0) ::close(down);
  }
};

template <class F>
void fork_kid(kid* k, F body) {
  int u[2], d[2];
  ASSERT_EQ(pipe(u), 0);
  ASSERT_EQ(pipe(d), 0);
  k->pid = fork();
  ASSERT_GE(k->pid, 0);
  if (k->pid == 0) {
    ::close(u[0]);
    ::close(d[1]);
    body(u[1], d[0]);
    _exit(0);
  }
  ::close(u[1]);
  ::close(d[0]);
  k->up = u[0];
  k->down = d[1];
}

void say(int fd, const void* m, size_t n) {
  if (write(fd, m, n) != (ssize_t)n) _exit(2);
}
void say(int fd, char c) { say(fd, &c, 1); }

// What the next holder saw once its lock was granted.
struct view {
  int lock;
  long long fstat_size, seek_end, stat_size, read_n;
  long long bad;  // bytes read that are not the holder's
};
std::string text(const view& v) {
  std::ostringstream s;
  s << "lock " << v.lock << " fstat " << v.fstat_size << " seek_end " << v.seek_end << " stat " << v.stat_size
    << " read " << v.read_n << " bad " << v.bad;
  return s.str();
}

struct QeltLockHandoffFuse : qelt_test::qelt_fuse_fixture<::testing::WithParamInterface<const char*>> {
  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0071");
  }
  devcluster::lock_table& locks() { return cl.space(1).locks; }
  bool cached() const { return std::string(GetParam()) == "cache"; }
  // Both mounts in the mode of the parameter with cluster locks, and the further lines.
  void mount_both(std::vector<std::string> more = {}) {
    more.insert(more.begin(), "enable_global_file_lock = 1");
    if (cached()) more.insert(more.begin(), "client_cache_type = cache");
    write_client_conf(more);
    mount_it();
    mount_second(more);
  }
  // A file of n bytes of c, made through the first mount and read through the second.
  void make_file(const std::string& name, size_t n, char c) {
    sh_ok("head -c " + std::to_string(n) + " /dev/zero | tr '\\000' " + c + " > " + mnt + name + " && cat " + mnt2 +
          name + " >/dev/null");
  }
  // Waits until the cluster has one lock request waiting (the next holder's), or until the next
  // holder has something to say (it did not wait).
  bool one_waits(const kid* next = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (locks().waiting_total() != 1) {
      struct pollfd p = {next ? next->up : -1, POLLIN, 0};
      if (next && poll(&p, 1, 0) == 1) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Every storage server answers each chunk write with value (0: writes succeed again).
  void fault_writes(long long value) {
    for (const auto& o : cl.desc().osss)
      ASSERT_EQ(cl.command("oss " + std::to_string(o.id) + " write_result 0 " + std::to_string(value)), 0);
  }
};

// The next holder on the second mount opened the file, read it and asked for its size, then
// waits for the lock; under the lock the holder on the first mount writes the file from 4000 to
// 8000 bytes, or stores over its 4000 bytes through a shared mapping that it keeps after the
// unlock. The granted lock shows the new bytes and the size at once, through every call that
// tells the size.
TEST_P(QeltLockHandoffFuse, TheNextHolderSeesEveryByteAndTheSize) {
  mount_both();
  struct change_case {
    const char* name;
    bool mapped;
  };
  const change_case changes[] = {{"write", false}, {"mapped", true}};
  int nth = 0;
  for (const auto& c : changes) {
    for (lock_kind k : k_kinds) {
      SCOPED_TRACE(std::string(c.name) + " " + kind_name(k));
      const std::string name = "/handoff" + std::to_string(nth++);
      make_file(name, 4000, 'a');
      const std::string pa = mnt + name, pb = mnt2 + name;
      int fa = ::open(pa.c_str(), O_RDWR);
      ASSERT_GE(fa, 0);
      ASSERT_EQ(lock_ex(fa, k), 0);
      kid b;
      const char* pbc = pb.c_str();
      fork_kid(&b, [pbc, k](int up, int) {
        int fd = ::open(pbc, O_RDWR);
        if (fd < 0) _exit(3);
        static char buf[16384];
        struct stat st;
        if (fstat(fd, &st) || pread(fd, buf, sizeof(buf), 0) != 4000) _exit(4);
        say(up, 'r');
        view v = {};
        v.lock = lock_ex(fd, k);
        fstat(fd, &st);
        v.fstat_size = st.st_size;
        v.seek_end = lseek(fd, 0, SEEK_END);
        v.stat_size = ::stat(pbc, &st) ? -errno : st.st_size;
        v.read_n = pread(fd, buf, sizeof(buf), 0);
        for (long long i = 0; i < v.read_n; i++) v.bad += buf[i] != 'B';
        say(up, &v, sizeof(v));
        unlock(fd, k);
        ::close(fd);
      });
      char r = 0;
      ASSERT_TRUE(read_within(b.up, &r, 1, 20000) && r == 'r') << "the next holder did not start";
      ASSERT_TRUE(one_waits()) << "the next holder does not wait: " << locks().waiting_total();
      if (c.mapped) {
        char* p = static_cast<char*>(mmap(nullptr, 4000, PROT_READ | PROT_WRITE, MAP_SHARED, fa, 0));
        ASSERT_NE(p, MAP_FAILED) << strerror(errno);
        memset(p, 'B', 4000);
        ASSERT_EQ(unlock(fa, k), 0);
        view v = {};
        const bool got = read_within(b.up, &v, sizeof(v), 20000);
        munmap(p, 4000);
        ASSERT_TRUE(got) << "the next holder was not granted the lock";
        EXPECT_EQ(text(v), "lock 0 fstat 4000 seek_end 4000 stat 4000 read 4000 bad 0");
      } else {
        const std::string bytes(8000, 'B');
        ASSERT_EQ(pwrite(fa, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        ASSERT_EQ(unlock(fa, k), 0);
        view v = {};
        ASSERT_TRUE(read_within(b.up, &v, sizeof(v), 20000)) << "the next holder was not granted the lock";
        EXPECT_EQ(text(v), "lock 0 fstat 8000 seek_end 8000 stat 8000 read 8000 bad 0");
      }
      EXPECT_TRUE(b.ended());
      ::close(fa);
    }
  }
}

// Two clients append records under an exclusive lock (lock, lseek to the end, write, unlock),
// each through its own mount: every record is there once, whole.
TEST_P(QeltLockHandoffFuse, AppendersUnderALockKeepEveryRecord) {
  mount_both();
  const int per = 100;  // records of each writer
  const size_t len = 16;
  int nth = 0;
  for (lock_kind k : k_kinds) {
    SCOPED_TRACE(kind_name(k));
    const std::string name = "/records" + std::to_string(nth++);
    sh_ok(": > " + mnt + name + " && cat " + mnt2 + name);
    const std::string pa = mnt + name, pb = mnt2 + name;
    kid w[2];
    const char* paths[2] = {pa.c_str(), pb.c_str()};
    for (int i = 0; i < 2; i++) {
      const char* path = paths[i];
      const char tag = (char)('a' + i);
      fork_kid(&w[i], [path, tag, k](int up, int down) {
        int fd = ::open(path, O_RDWR);
        if (fd < 0) _exit(3);
        say(up, 'r');
        char go = 0;
        if (read(down, &go, 1) != 1) _exit(4);
        for (int n = 0; n < per; n++) {
          char rec[len + 1];
          snprintf(rec, sizeof(rec), "%c-%04d---------\n", tag, n);
          if (lock_ex(fd, k)) _exit(5);
          if (lseek(fd, 0, SEEK_END) < 0) _exit(6);
          if (write(fd, rec, len) != (ssize_t)len) _exit(7);
          if (unlock(fd, k)) _exit(8);
        }
        if (::close(fd)) _exit(9);
      });
    }
    for (auto& x : w) {
      char r = 0;
      ASSERT_TRUE(read_within(x.up, &r, 1, 20000) && r == 'r');
    }
    for (auto& x : w) ASSERT_EQ(write(x.down, "g", 1), 1);
    for (auto& x : w) EXPECT_TRUE(x.ended(60000));
    std::ifstream f(pa);
    std::map<std::string, int> seen;
    size_t size = 0;
    for (std::string l; std::getline(f, l);) {
      size += l.size() + 1;
      seen[l]++;
    }
    EXPECT_EQ(size, 2 * per * len);
    int whole = 0;
    for (const auto& [rec, n] : seen) whole += n == 1 && rec.size() == len - 1;
    EXPECT_EQ(whole, 2 * per) << seen.size() << " distinct lines";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, QeltLockHandoffFuse, ::testing::Values("cache", "default"),
                         [](const auto& info) { return std::string(info.param); });

// In the page-cache mode with a full store: a descriptor's bytes were dropped by another
// descriptor's writeback (which heard of it); the descriptor then waits for a lock that the other
// mount holds. The granted lock is taken, and the descriptor still hears of the drop from its
// next fsync or close.
using QeltLockHandoffDropFuse = QeltLockHandoffFuse;

TEST_P(QeltLockHandoffDropFuse, ALockLeavesAWritebackDropToTheNextFsyncOrClose) {
  mount_both();
  struct next_case {
    const char* name;
    bool fsync;
  };
  const next_case nexts[] = {{"fsync", true}, {"close", false}};
  int nth = 0;
  for (const auto& c : nexts) {
    for (lock_kind k : k_kinds) {
      SCOPED_TRACE(std::string(c.name) + " " + kind_name(k));
      const std::string name = "/dropped" + std::to_string(nth++);
      make_file(name, 4096, 'a');
      const std::string pa = mnt + name, pb = mnt2 + name;
      int fb = ::open(pb.c_str(), O_RDWR);
      ASSERT_GE(fb, 0);
      ASSERT_EQ(lock_ex(fb, k), 0);
      fault_writes(-14);
      kid a;
      const char* pac = pa.c_str();
      const bool fs = c.fsync;
      fork_kid(&a, [pac, k, fs](int up, int) {
        int fd = ::open(pac, O_RDWR), other = ::open(pac, O_RDWR);
        if (fd < 0 || other < 0) _exit(3);
        static char buf[4096];
        memset(buf, 'B', sizeof(buf));
        if (pwrite(fd, buf, sizeof(buf), 0) != (ssize_t)sizeof(buf)) _exit(4);
        int res[4] = {fsync(other) ? -errno : 0, 0, 0, 0};
        say(up, 'r');
        res[1] = lock_ex(fd, k);
        res[2] = fs ? (fsync(fd) ? -errno : 0) : (::close(fd) ? -errno : 0);
        res[3] = ::close(other) ? -errno : 0;
        say(up, res, sizeof(res));
        if (fs) ::close(fd);
      });
      char r = 0;
      ASSERT_TRUE(read_within(a.up, &r, 1, 20000) && r == 'r') << "the descriptors did not start";
      ASSERT_TRUE(one_waits(&a)) << "the lock does not wait: " << locks().waiting_total();
      ASSERT_EQ(unlock(fb, k), 0);
      int res[4] = {1, 1, 1, 1};
      ASSERT_TRUE(read_within(a.up, res, sizeof(res), 30000)) << "the lock was not granted";
      fault_writes(0);
      std::ostringstream got;
      got << "other fsync " << res[0] << " lock " << res[1] << " " << c.name << " " << res[2] << " other close "
          << res[3];
      EXPECT_EQ(got.str(), "other fsync " + std::to_string(-ENOSPC) + " lock 0 " + c.name + " " +
                               std::to_string(-ENOSPC) + " other close 0");
      EXPECT_TRUE(a.ended());
      ::close(fb);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PageCache, QeltLockHandoffDropFuse, ::testing::Values("cache"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

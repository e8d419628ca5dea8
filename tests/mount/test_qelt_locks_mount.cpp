// File locks through real `mount -t qelt` mounts against devcluster, used with ordinary programs:
// flock(1) and a small fcntl script. With global locks two mounts of one cluster (one qeltd, a
// client per mount) exclude each other, a blocked F_SETLKW is granted over UDP when the other
// side lets go, SIGINT ends a blocked wait, locks go at close and when their process dies, and
// O_APPEND writers on both mounts keep every record whole. Without them the host's own lock
// tables decide inside one mount and no lock request reaches a server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_locks.h"
#include "tests/mount/qelt_fuse_fixture.h"

extern char** environ;

namespace {

const uid_t NOBODY = 65534;

// fcntl locks from the command line: lk.py FILE ACTION TYPE [START LEN]
//   try   F_SETLK, exit 0 when taken, 11 when another holds it
//   hold  F_SETLK, "locked"; SIGUSR1 unlocks ("unlocked"); then waits to be killed
//   close F_SETLK, closes the descriptor, "closed"; then waits to be killed
//   wait  F_SETLKW, "locked"; on SIGINT "interrupted" and exit 3
//   getlk F_GETLK: "u", or the conflicting type and whether a pid came ("r 1", "w 0")
const char* const k_lk_py = R"(import errno, fcntl, os, signal, struct, sys, time
path, action, kind = sys.argv[1:4]
start = int(sys.argv[4]) if len(sys.argv) > 4 else 0
length = int(sys.argv[5]) if len(sys.argv) > 5 else 0
types = {'r': fcntl.F_RDLCK, 'w': fcntl.F_WRLCK, 'u': fcntl.F_UNLCK}
fd = os.open(path, os.O_RDWR)
def lk(cmd, t):
    return fcntl.fcntl(fd, cmd, struct.pack('hhqqi4x', t, 0, start, length, 0))
def say(s):
    print(s, flush=True)
def forever():
    while True:
        time.sleep(1)
if action == 'getlk':
    t, _, s, l, pid = struct.unpack('hhqqi4x', lk(fcntl.F_GETLK, types[kind]))
    say('u' if t == fcntl.F_UNLCK else '%s %d' % ('r' if t == fcntl.F_RDLCK else 'w', 1 if pid else 0))
    sys.exit(0)
if action == 'wait':
    try:
        lk(fcntl.F_SETLKW, types[kind])
    except KeyboardInterrupt:
        say('interrupted')
        sys.exit(3)
    say('locked')
    sys.exit(0)
try:
    lk(fcntl.F_SETLK, types[kind])
except OSError as e:
    if e.errno in (errno.EAGAIN, errno.EACCES):
        sys.exit(11)
    raise
if action == 'try':
    sys.exit(0)
if action == 'close':
    os.close(fd)
    say('closed')
    forever()
def unlock(sig, frame):
    lk(fcntl.F_SETLK, fcntl.F_UNLCK)
    say('unlocked')
signal.signal(signal.SIGUSR1, unlock)
say('locked')
forever()
)";

template <class F>
bool wait_for(F cond, int ms = 8000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A program running beside the test in a process group of its own, its output in a file.
struct bg_proc {
  pid_t pid = -1;
  std::string out_path;
  int status = 0;
  bool reaped = false;

  std::string out() const {
    std::ifstream f(out_path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool says(const std::string& word, int ms = 8000) const {
    return wait_for([&] { return out().find(word) != std::string::npos; }, ms);
  }
  void signal(int sig) const {
    if (pid > 0 && !reaped) kill(-pid, sig);
  }
  // Whether it ended within ms; its status is kept.
  bool ended(int ms = 8000) {
    if (reaped) return true;
    reaped = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
    return reaped;
  }
  ~bg_proc() {
    if (pid > 0 && !reaped) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

struct QeltLocksMount : qelt_test::qelt_fuse_fixture<> {
  std::string dir, a, b, lk_py;
  std::vector<std::unique_ptr<bg_proc>> procs;
  int outs = 0;

  void SetUp() override {
    if (!enter()) return;
    if (sh("command -v flock >/dev/null && command -v python3 >/dev/null") != 0)
      GTEST_SKIP() << "flock(1) or python3 is missing";
    a = mnt;
    b = env->make_dir("b");
    dir = env->make_dir("work");
    chmod(dir.c_str(), 0777);
    lk_py = dir + "/lk.py";
    std::ofstream(lk_py) << k_lk_py;
    start_cluster("0x1234abcd5eed0003");
    // Unconfirmed grants (of interrupted waits) are taken back soon.
    locks().set_resend(std::chrono::milliseconds(100), 5);
  }
  // The holders and waiters end before the mounts go.
  void TearDown() override {
    procs.clear();
    qelt_fuse_fixture::TearDown();
  }
  devcluster::lock_table& locks() { return cl.space(1).locks; }
  // The process waits in the host kernel's lock tables (a "->" line of /proc/locks names it).
  static bool host_waits(pid_t pid) {
    return wait_for([&] {
      std::ifstream f("/proc/locks");
      for (std::string l; std::getline(f, l);) {
        std::istringstream in(l);
        std::string n, arrow, kind, adv, type;
        long who = 0;
        if (in >> n >> arrow >> kind >> adv >> type >> who && arrow == "->" && who == pid) return true;
      }
      return false;
    });
  }

  // Both mounts (or a alone) with these configuration lines.
  void mount_with(const std::vector<std::string>& lines, bool both = true) {
    std::ofstream c(conf);
    c << cl.client_conf();
    for (const auto& l : lines) c << l << "\n";
    c.close();
    sh_ok("mount -t qelt -o cfg_file=" + conf + " qelt:/ " + a);
    if (both) sh_ok("mount -t qelt -o cfg_file=" + conf + " qelt:/ " + b);
  }
  void mount_global() { mount_with({"enable_global_file_lock = 1", "enable_global_append_lock = 1"}); }

  // script through /bin/sh in the background.
  bg_proc& spawn(const std::string& script) {
    auto p = std::make_unique<bg_proc>();
    p->out_path = dir + "/out" + std::to_string(outs++);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setpgroup(&at, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGINT);
    sigaddset(&dfl, SIGUSR1);
    posix_spawnattr_setsigdefault(&at, &dfl);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string path_env = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    const char* envp[] = {path_env.c_str(), nullptr};
    int rc = posix_spawn(&p->pid, "/bin/sh", &fa, &at, const_cast<char**>(argv), const_cast<char**>(envp));
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    EXPECT_EQ(rc, 0) << script;
    procs.push_back(std::move(p));
    return *procs.back();
  }
  // The fcntl script on the mount's file (exec'd, so the process is the script itself).
  std::string lk(const std::string& file, const std::string& action, const std::string& type,
                 const std::string& range = "") {
    return "exec python3 " + lk_py + " " + file + " " + action + " " + type + (range.empty() ? "" : " " + range);
  }
  int lk_rc(const std::string& file, const std::string& action, const std::string& type, const std::string& range = "",
            std::string* out = nullptr, uid_t uid = 0) {
    return sh(lk(file, action, type, range), out, uid);
  }
  // A flock(1) holder: flock alone keeps the file open (-o), the command tells it holds.
  std::string flock_hold(const std::string& file, const std::string& how = "-x") {
    return "exec flock -o " + how + " " + file + " sh -c 'echo locked; exec sleep 60'";
  }
};

TEST_F(QeltLocksMount, GlobalLocksExcludeAcrossMountsAndABlockedWaiterIsGranted) {
  mount_global();
  sh_ok("echo data > " + a + "/f && chmod 666 " + a + "/f && cat " + b + "/f");
  const std::string fa = a + "/f", fb = b + "/f";

  // flock: an exclusive holder on a keeps b out, shared and exclusive, root and a user alike.
  bg_proc& fl = spawn(flock_hold(fa));
  ASSERT_TRUE(fl.says("locked")) << fl.out();
  EXPECT_EQ(sh("flock -n -x " + fb + " true"), 1);
  EXPECT_EQ(sh("flock -n -s " + fb + " true", nullptr, NOBODY), 1);
  fl.signal(SIGKILL);
  ASSERT_TRUE(fl.ended());
  EXPECT_TRUE(wait_for([&] { return sh("flock -n -x " + fb + " true") == 0; }));
  // Shared holders on both mounts go together.
  bg_proc& sh1 = spawn(flock_hold(fa, "-s"));
  ASSERT_TRUE(sh1.says("locked")) << sh1.out();
  sh_ok("flock -n -s " + fb + " true");
  EXPECT_EQ(sh("flock -n -x " + fb + " true"), 1);
  sh1.signal(SIGKILL);
  ASSERT_TRUE(sh1.ended());

  // fcntl: ranges conflict where they overlap only; F_GETLK on b sees a's lock.
  bg_proc& w = spawn(lk(fa, "hold", "w", "0 100"));
  ASSERT_TRUE(w.says("locked")) << w.out();
  EXPECT_EQ(lk_rc(fb, "try", "w", "50 10"), 11);
  EXPECT_EQ(lk_rc(fb, "try", "r", "99 1"), 11);
  EXPECT_EQ(lk_rc(fb, "try", "w", "100 10"), 0);
  std::string out;
  EXPECT_EQ(lk_rc(fb, "getlk", "r", "10 10", &out), 0);
  EXPECT_EQ(out, "w 0\n");
  EXPECT_EQ(lk_rc(fb, "getlk", "w", "200 10", &out), 0);
  EXPECT_EQ(out, "u\n");
  bg_proc& r = spawn(lk(fa, "hold", "r", "500 100"));
  ASSERT_TRUE(r.says("locked")) << r.out();
  EXPECT_EQ(lk_rc(fb, "getlk", "w", "550 10", &out), 0);
  EXPECT_EQ(out, "r 0\n");
  EXPECT_EQ(lk_rc(fb, "try", "r", "550 10"), 0);

  // A blocked F_SETLKW on b is granted when a unlocks: the grant goes out and comes back confirmed.
  const uint64_t grants = locks().grants_sent();
  const size_t acks = locks().grant_acks().size();
  bg_proc& waiter = spawn(lk(fb, "wait", "w", "0 10"));
  ASSERT_TRUE(wait_for([&] { return locks().waiting_total() == 1; }));
  EXPECT_EQ(waiter.out(), "") << "granted while a held it";
  w.signal(SIGUSR1);
  ASSERT_TRUE(w.says("unlocked")) << w.out();
  ASSERT_TRUE(waiter.ended()) << waiter.out();
  EXPECT_TRUE(WIFEXITED(waiter.status) && WEXITSTATUS(waiter.status) == 0) << waiter.out();
  EXPECT_EQ(waiter.out(), "locked\n");
  EXPECT_GT(locks().grants_sent(), grants);
  EXPECT_TRUE(wait_for([&] { return locks().grant_acks().size() > acks; }));
}

TEST_F(QeltLocksMount, GlobalLocksGoAtCloseAndWhenTheirProcessDies) {
  mount_global();
  sh_ok("echo data > " + a + "/f");
  const std::string fa = a + "/f", fb = b + "/f";
  struct gone_case {
    const char* name;
    bool flock;
    bool kill;  // else the holder closes its descriptor and lives on
  };
  const gone_case cases[] = {
      {"flock, killed", true, true},
      {"flock, closed", true, false},
      {"fcntl, killed", false, true},
      {"fcntl, closed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string take = c.flock ? "flock -n -x " + fb + " true" : lk(fb, "try", "w", "0 0");
    std::string hold;
    if (c.flock)
      hold = c.kill ? flock_hold(fa) : "exec 9<>" + fa + "; flock -x 9; exec 9>&-; echo closed; exec sleep 60";
    else
      hold = lk(fa, c.kill ? "hold" : "close", "w", "0 0");
    bg_proc& h = spawn(hold);
    ASSERT_TRUE(h.says(c.kill ? "locked" : "closed")) << h.out();
    if (c.kill) {
      EXPECT_NE(sh(take), 0);
      h.signal(SIGKILL);
      ASSERT_TRUE(h.ended());
    }
    EXPECT_TRUE(wait_for([&] { return sh(take) == 0; }));
    EXPECT_TRUE(wait_for([&] { return locks().held_total() == 0; })) << locks().held_total();
    h.signal(SIGKILL);
  }
}

TEST_F(QeltLocksMount, SigintEndsABlockedWait) {
  mount_global();
  sh_ok("echo data > " + a + "/f");
  const std::string fa = a + "/f", fb = b + "/f";
  bg_proc& fh = spawn(flock_hold(fa));
  bg_proc& rh = spawn(lk(fa, "hold", "w", "0 0"));
  ASSERT_TRUE(fh.says("locked") && rh.says("locked")) << fh.out() << rh.out();

  // Keeps b's read-write handle of the file open, so that no handle close at the server takes
  // what the waiters leave.
  bg_proc& keeper = spawn("exec 8<>" + fb + "; echo open; exec sleep 60");
  ASSERT_TRUE(keeper.says("open"));
  // flock(1) dies of the signal; the script sees EINTR and says so.
  bg_proc& fw = spawn("exec flock -x " + fb + " echo locked");
  bg_proc& rw = spawn(lk(fb, "wait", "w", "0 0"));
  ASSERT_TRUE(wait_for([&] { return locks().waiting_total() == 2; }));
  fw.signal(SIGINT);
  rw.signal(SIGINT);
  ASSERT_TRUE(fw.ended(5000)) << "flock still waits";
  ASSERT_TRUE(rw.ended(5000)) << "F_SETLKW still waits";
  EXPECT_TRUE(WIFSIGNALED(fw.status) && WTERMSIG(fw.status) == SIGINT) << fw.out();
  EXPECT_TRUE(WIFEXITED(rw.status) && WEXITSTATUS(rw.status) == 3) << rw.out();
  EXPECT_EQ(rw.out(), "interrupted\n");

  // The releases of the interrupted waiters took their queued requests back at the server.
  EXPECT_TRUE(wait_for([&] { return locks().waiting_total() == 0; })) << locks().waiting_total();
  // Nothing of them stays behind once the holders go.
  fh.signal(SIGKILL);
  rh.signal(SIGKILL);
  ASSERT_TRUE(fh.ended() && rh.ended());
  EXPECT_TRUE(wait_for([&] { return locks().held_total() == 0 && locks().pending_grants() == 0; }))
      << locks().held_total();
  sh_ok("flock -n -x " + fa + " true");
  EXPECT_EQ(lk_rc(fa, "try", "w", "0 0"), 0);
}

TEST_F(QeltLocksMount, AppendWritersOnTwoMountsKeepEveryRecord) {
  mount_global();
  sh_ok(": > " + a + "/log && chmod 666 " + a + "/log");
  // Records of one size, so that an interleaved or lost one shows in the count and the pattern.
  const std::string writer = "for i in $(seq 100 129); do echo $P$i >> $F; done";
  bg_proc& wa = spawn("P=a F=" + a + "/log; " + writer);
  bg_proc& wb = spawn("P=b F=" + b + "/log; " + writer);
  ASSERT_TRUE(wa.ended(20000) && wb.ended(20000));
  EXPECT_EQ(sh_ok("wc -c < " + a + "/log"), std::to_string(60 * 5) + "\n");
  EXPECT_EQ(sh_ok("grep -c '^a1[0-2][0-9]$' " + b + "/log"), "30\n");
  EXPECT_EQ(sh_ok("grep -c '^b1[0-2][0-9]$' " + a + "/log"), "30\n");
  EXPECT_EQ(sh_ok("sort -u " + a + "/log | wc -l"), "60\n");
}

TEST_F(QeltLocksMount, LocalModeKeepsTheKernelsSemanticsInOneMount) {
  mount_with({}, false);
  sh_ok("echo data > " + a + "/f && chmod 666 " + a + "/f");
  const std::string f = a + "/f";
  bg_proc& fl = spawn(flock_hold(f));
  ASSERT_TRUE(fl.says("locked")) << fl.out();
  EXPECT_EQ(sh("flock -n -x " + f + " true", nullptr, NOBODY), 1);
  // A waiting flock gets the lock when the holder dies.
  bg_proc& fw = spawn("exec flock -x " + f + " echo locked");
  ASSERT_TRUE(host_waits(fw.pid));
  EXPECT_EQ(fw.out(), "");
  fl.signal(SIGKILL);
  ASSERT_TRUE(fw.ended()) << fw.out();
  EXPECT_EQ(fw.out(), "locked\n");

  bg_proc& w = spawn(lk(f, "hold", "w", "0 100"));
  ASSERT_TRUE(w.says("locked")) << w.out();
  EXPECT_EQ(lk_rc(f, "try", "w", "50 10"), 11);
  EXPECT_EQ(lk_rc(f, "try", "w", "100 10"), 0);
  std::string out;
  EXPECT_EQ(lk_rc(f, "getlk", "r", "10 10", &out), 0);
  EXPECT_EQ(out, "w 1\n");
  bg_proc& waiter = spawn(lk(f, "wait", "w", "0 10"));
  ASSERT_TRUE(host_waits(waiter.pid));
  EXPECT_EQ(waiter.out(), "");
  w.signal(SIGUSR1);
  ASSERT_TRUE(waiter.ended()) << waiter.out();
  EXPECT_EQ(waiter.out(), "locked\n");
  // The host's tables decided: no lock request reached the metadata servers.
  EXPECT_EQ(locks().requests(), 0u);
}

}  // namespace

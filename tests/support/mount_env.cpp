// The FUSE guard: the test's private mount namespace, and a watchdog process (this same test
// program started again, see watchdog_entry) that aborts the namespace's FUSE connections when
// the test overstays its deadline or its process starts to die.
#include "tests/support/mount_env.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace qelt_test {

namespace {

const char* const WATCHDOG_VAR = "QELT_MOUNT_WATCHDOG";
const char* const FUSECTL_DIR = "/sys/fs/fuse/connections";

// Read with plain system calls: the watchdog runs this before the program's static objects are
// made.
bool read_file(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out->append(buf, (size_t)n);
  close(fd);
  return n == 0;
}

bool write_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  return close(fd) == 0 && ok;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t end = s.find(sep, at);
    if (end == std::string::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
      out.push_back((char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct mount_line {
  std::string id, minor, point, fstype;
};

std::vector<mount_line> mounts() {
  std::vector<mount_line> out;
  std::string text;
  if (!read_file("/proc/thread-self/mountinfo", &text)) return out;
  for (const std::string& line : split(text, '\n')) {
    std::vector<std::string> f = split(line, ' ');
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end()) continue;
    size_t colon = f[2].find(':');
    out.push_back({f[0], colon == std::string::npos ? "" : f[2].substr(colon + 1), unescape(f[4]), *(dash + 1)});
  }
  return out;
}

bool is_fuse(const mount_line& m) {
  return m.fstype == "fuse" || m.fstype == "fuseblk" || m.fstype.rfind("fuse.", 0) == 0;
}

std::vector<mount_line> own_fuse(const std::vector<std::string>& excluded) {
  std::vector<mount_line> out;
  for (const mount_line& m : mounts())
    if (is_fuse(m) && std::find(excluded.begin(), excluded.end(), m.id) == excluded.end()) out.push_back(m);
  return out;
}

bool fusectl_mounted() {
  for (const mount_line& m : mounts())
    if (m.point == FUSECTL_DIR && m.fstype == "fusectl") return true;
  return false;
}

// A FUSE connection's fusectl directory is named by the mount's device minor (major 0).
int abort_connections(const std::vector<std::string>& excluded) {
  if (!fusectl_mounted()) mount("fusectl", FUSECTL_DIR, "fusectl", 0, nullptr);
  int n = 0;
  for (const mount_line& m : own_fuse(excluded))
    if (write_file(std::string(FUSECTL_DIR) + "/" + m.minor + "/abort", "1")) n++;
  return n;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The process is on its way out: its main thread exits or has a SIGKILL waiting (a group exit,
// a crash elsewhere, or ctest's timeout), so its threads will not serve FUSE requests again.
bool test_dying(pid_t pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return true;
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return true;
  std::vector<std::string> f = split(stat.substr(paren + 2), ' ');
  // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
  if (f.size() < 7 || f[0] == "Z" || f[0] == "X") return true;
  const unsigned long PF_EXITING_FLAG = 0x4;
  if (strtoul(f[6].c_str(), nullptr, 10) & PF_EXITING_FLAG) return true;
  std::string status;
  if (!read_file("/proc/" + std::to_string(pid) + "/status", &status)) return true;
  for (const std::string& line : split(status, '\n')) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    unsigned long long mask = strtoull(line.c_str() + 7, nullptr, 16);
    if (mask & (1ull << (SIGKILL - 1))) return true;
  }
  return false;
}

// Every process of the namespace but ourselves and the test: qeltd and whatever the test left.
void kill_namespace_rest(pid_t test) {
  char own[64] = {};
  if (readlink("/proc/self/ns/mnt", own, sizeof(own) - 1) <= 0) return;
  std::vector<pid_t> pids;
  int dfd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  if (DIR* d = fdopendir(dfd)) {
    while (struct dirent* e = readdir(d)) {
      pid_t p = (pid_t)atoi(e->d_name);
      if (p <= 1 || p == getpid() || p == test) continue;
      char ns[64] = {};
      std::string link = std::string("/proc/") + e->d_name + "/ns/mnt";
      if (readlink(link.c_str(), ns, sizeof(ns) - 1) > 0 && strcmp(ns, own) == 0) pids.push_back(p);
    }
    closedir(d);
  }
  for (pid_t p : pids) kill(p, SIGKILL);
}

void say(const char* what) {
  std::string line = std::string("mount_env watchdog: ") + what + "\n";
  (void)!write(2, line.data(), line.size());
}

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

// The env's directory goes, after every mount under it (FTW_MOUNT keeps the walk off any left).
void remove_env_dir(const std::string& dir) {
  std::vector<mount_line> all = mounts();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->point.rfind(dir + "/", 0) == 0) umount2(it->point.c_str(), MNT_DETACH);
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// The watchdog: QELT_MOUNT_WATCHDOG="<test pid> <deadline ms> <kill after ms> <fd> <env dir>
// <excluded ids...>".
// It reads 'q' on fd when the env ends normally; end of file without it means the test went.
int watchdog_main(const char* spec) {
  std::vector<std::string> a = split(spec, ' ');
  if (a.size() < 5) return 2;
  const pid_t test = (pid_t)atoi(a[0].c_str());
  const long long start = now_ms();
  const long long deadline = start + atoll(a[1].c_str());
  const long long kill_at = deadline + atoll(a[2].c_str());
  const int fd = atoi(a[3].c_str());
  const std::string dir = a[4];
  const std::vector<std::string> excluded(a.begin() + 5, a.end());
  prctl(PR_SET_NAME, "qelt-mount-wd");
  bool quit = false, dying = false, past_deadline = false;
  while (!dying) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[16];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n > 0 && memchr(buf, 'q', (size_t)n)) quit = true;
      if (n == 0) {
        if (quit) return 0;
        dying = true;
      }
    }
    if (getppid() != test || test_dying(test)) dying = true;
    long long now = now_ms();
    if (!dying && !past_deadline && now >= deadline) {
      past_deadline = true;
      std::string what =
          "the test ran past its deadline; FUSE connections aborted: " + std::to_string(abort_connections(excluded));
      say(what.c_str());
    }
    if (!dying && now >= kill_at) {
      say("the test still runs after its FUSE connections were aborted; killing it");
      kill(test, SIGKILL);
      dying = true;
    }
  }
  // The test process goes: nothing of it will answer a FUSE request again. Abort until it is
  // gone (we are reparented then), ending the rest of the namespace (qeltd and its mounts).
  int aborted = 0;
  while (getppid() == test) {
    aborted += abort_connections(excluded);
    kill_namespace_rest(test);
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  aborted += abort_connections(excluded);
  kill_namespace_rest(test);
  remove_env_dir(dir);
  if (aborted)
    say(("the test process ended with FUSE mounts; connections aborted: " + std::to_string(aborted)).c_str());
  return 0;
}

// The watchdog is this program started again with QELT_MOUNT_WATCHDOG set: it runs here, before
// main and the tests, and never returns.
__attribute__((constructor)) void watchdog_entry() {
  const char* spec = getenv(WATCHDOG_VAR);
  if (spec) _exit(watchdog_main(spec));
}

// The run directory of a qeltd that is not the tests' own.
const char* const HOST_RUN_DIR = "/run/qelt";

std::string find_build_dir() {
  if (const char* env = getenv("QELT_BUILD_DIR")) return env;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  std::string dir(self, (size_t)n);
  while (dir.size() > 1) {
    dir = dir.substr(0, dir.rfind('/'));
    if (dir.empty()) break;
    if (access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0) return dir;
  }
  return "";
}

}  // namespace

mount_env::mount_env() : mount_env(options{}) {}

mount_env::mount_env(options o) {
  if (geteuid() != 0) {
    error_ = "a mount namespace of the test's own needs root";
    return;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    error_ = "no usable /dev/fuse";
    return;
  }
  build_dir_ = find_build_dir();
  // Only this thread (and what it starts) moves into the new namespace: the test's thread.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error_ = std::string("cannot make a private mount namespace: ") + strerror(errno);
    return;
  }
  // The host's FUSE mounts are not the test's: out of its view, or at least never aborted.
  std::vector<mount_line> inherited = own_fuse({});
  for (auto it = inherited.rbegin(); it != inherited.rend(); ++it)
    if (umount2(it->point.c_str(), MNT_DETACH) != 0) excluded_.push_back(it->id);
  if (!fusectl_mounted() && mount("fusectl", FUSECTL_DIR, "fusectl", 0, nullptr) != 0) {
    error_ = std::string("cannot mount fusectl at ") + FUSECTL_DIR + ": " + strerror(errno);
    return;
  }
  char tmpl[] = "/tmp/qelt_env_XXXXXX";
  if (!mkdtemp(tmpl) || chmod(tmpl, 0755) != 0) {
    error_ = std::string("cannot make the env's directory: ") + strerror(errno);
    return;
  }
  dir_ = tmpl;
  run_dir = dir_ + "/run";
  if (mkdir(run_dir.c_str(), 0755) != 0) {
    error_ = "cannot make a run directory at " + run_dir + ": " + strerror(errno);
    return;
  }
  if (const char* old = getenv("QELT_RUN_DIR")) {
    had_run_dir_env_ = true;
    old_run_dir_env_ = old;
  }
  setenv("QELT_RUN_DIR", run_dir.c_str(), 1);
  // A helper that missed QELT_RUN_DIR meets an empty read-only /run/qelt and fails, instead of
  // reaching the qeltd of a mount the host has.
  if ((mkdir(HOST_RUN_DIR, 0755) != 0 && errno != EEXIST) ||
      mount("qelt-run-guard", HOST_RUN_DIR, "tmpfs", MS_RDONLY, "mode=0755") != 0) {
    error_ = std::string("cannot cover ") + HOST_RUN_DIR + ": " + strerror(errno);
    return;
  }
  own_mounts_.push_back(HOST_RUN_DIR);
  const std::string helper = build_dir_ + "/host/mount.qelt";
  if (!build_dir_.empty() && access(helper.c_str(), X_OK) == 0) {
    const std::string sbin = dir_ + "/.sbin";
    const std::string layers = "lowerdir=" + sbin + ":/usr/sbin";
    if (mkdir(sbin.c_str(), 0755) != 0 || symlink(helper.c_str(), (sbin + "/mount.qelt").c_str()) != 0 ||
        (!qeltd().empty() && symlink(qeltd().c_str(), (sbin + "/qeltd").c_str()) != 0) ||
        mount("overlay", "/usr/sbin", "overlay", MS_RDONLY, layers.c_str()) != 0) {
      error_ = std::string("cannot overlay /usr/sbin with the build's helper: ") + strerror(errno);
      return;
    }
    own_mounts_.push_back("/usr/sbin");
    helper_ = true;
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("cannot start the watchdog: ") + strerror(errno);
    return;
  }
  std::string spec = std::to_string((long)getpid()) + " " + std::to_string(o.deadline_s * 1000LL) + " " +
                     std::to_string(o.kill_after_s * 1000LL) + " " + std::to_string(fds[0]) + " " + dir_;
  for (const std::string& id : excluded_) spec += " " + id;
  // Everything the child needs is made before fork: between fork and exec it makes system calls only.
  std::vector<std::string> env_strings = {std::string(WATCHDOG_VAR) + "=" + spec};
  for (char** e = environ; *e; e++)
    if (strncmp(*e, WATCHDOG_VAR, strlen(WATCHDOG_VAR)) != 0) env_strings.push_back(*e);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  char arg0[] = "qelt-mount-wd";
  char* argv[] = {arg0, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    fcntl(fds[0], F_SETFD, 0);
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    error_ = std::string("cannot start the watchdog: ") + strerror(errno);
    return;
  }
  watchdog_ = pid;
  watchdog_fd_ = fds[1];
}

mount_env::~mount_env() {
  stop_qeltd();
  int left = 0;
  std::vector<mount_line> fuse = own_fuse(excluded_);
  if (!fuse.empty()) left = abort_fuse();
  for (auto it = fuse.rbegin(); it != fuse.rend(); ++it) umount2(it->point.c_str(), MNT_DETACH);
  if (left) fprintf(stderr, "mount_env: %d FUSE mounts were left at the end; aborted and detached\n", left);
  end_watchdog();
  for (const std::string& r : sanitizer_reports()) ADD_FAILURE() << "a sanitizer report in a log of the test: " << r;
  if (!dir_.empty()) {
    if (had_run_dir_env_)
      setenv("QELT_RUN_DIR", old_run_dir_env_.c_str(), 1);
    else
      unsetenv("QELT_RUN_DIR");
  }
  for (auto it = own_mounts_.rbegin(); it != own_mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  if (!dir_.empty()) remove_env_dir(dir_);
}

std::vector<std::string> mount_env::sanitizer_reports() const {
  // The first line of each kind of report that the sanitizers print.
  static const char* const marks[] = {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
                                      "runtime error:", "ERROR: ThreadSanitizer:"};
  std::vector<std::string> found;
  if (dir_.empty()) return found;
  namespace fs = std::filesystem;
  std::error_code ec;
  // Only two levels down (the run directories): a mount point still there is never walked.
  for (fs::recursive_directory_iterator it(dir_, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it.depth() >= 1) it.disable_recursion_pending();
    if (!it->is_regular_file(ec) || it->path().extension() != ".log") continue;
    std::ifstream in(it->path());
    // The first reports of a log come whole (to their SUMMARY line), the rest by their first line.
    std::string* open_report = nullptr;
    int whole = 0, lines = 0;
    for (std::string line; std::getline(in, line);) {
      if (open_report) {
        *open_report += "\n" + line;
        if (line.rfind("SUMMARY:", 0) == 0 || ++lines > 60) open_report = nullptr;
        continue;
      }
      for (const char* m : marks)
        if (line.find(m) != std::string::npos) {
          found.push_back(it->path().string() + ": " + line);
          if (whole++ < 3) open_report = &found.back(), lines = 0;
          break;
        }
    }
  }
  return found;
}

std::string mount_env::qeltd() const {
  std::string path = build_dir_ + "/host/qeltd";
  return !build_dir_.empty() && access(path.c_str(), X_OK) == 0 ? path : "";
}

// The env's qeltd (named by the pid file in the env's run directory) is asked to stop as
// "qeltd stop" asks, and killed when it has not gone within 10 s.
bool mount_env::stop_qeltd() {
  // Only a run directory of the env's own names a qeltd of the env (never the host's).
  if (dir_.empty() || run_dir.rfind(dir_ + "/", 0) != 0) return false;
  std::string text, comm;
  if (!read_file(run_dir + "/qeltd.pid", &text)) return false;
  pid_t pid = (pid_t)atoi(text.c_str());
  if (pid <= 1 || !read_file("/proc/" + std::to_string(pid) + "/comm", &comm) || comm != "qeltd\n") return false;
  auto gone = [pid] {
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return true;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
  };
  kill(pid, SIGTERM);
  for (long long until = now_ms() + 10000; !gone() && now_ms() < until;) usleep(10 * 1000);
  if (gone()) return true;
  fprintf(stderr, "mount_env: qeltd %d did not stop within 10 s; killed\n", (int)pid);
  kill(pid, SIGKILL);
  return false;
}

void mount_env::end_watchdog() {
  if (watchdog_ < 0) return;
  (void)!write(watchdog_fd_, "q", 1);
  close(watchdog_fd_);
  waitpid(watchdog_, nullptr, 0);
  watchdog_ = -1;
}

std::string mount_env::make_dir(const std::string& name) {
  std::string path = dir_ + "/" + name;
  if (mkdir(path.c_str(), 0755) != 0 || chmod(path.c_str(), 0755) != 0) return "";
  return path;
}

bool mount_env::set_fstab(const std::string& text) {
  std::string path = dir_ + "/fstab";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  ok = close(fd) == 0 && ok;
  bool bound = std::find(own_mounts_.begin(), own_mounts_.end(), "/etc/fstab") != own_mounts_.end();
  if (ok && !bound) {
    ok = mount(path.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr) == 0;
    if (ok) own_mounts_.push_back("/etc/fstab");
  }
  return ok;
}

std::vector<std::string> mount_env::fuse_mounts() const {
  std::vector<std::string> out;
  for (const mount_line& m : own_fuse(excluded_)) out.push_back(m.point);
  return out;
}

bool mount_env::mounted(const std::string& dir) const {
  for (const mount_line& m : mounts())
    if (m.point == dir) return true;
  return false;
}

int mount_env::abort_fuse() const { return abort_connections(excluded_); }

}  // namespace qelt_test

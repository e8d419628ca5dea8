// Namespaces, veth pair, nftables and child programs of the fault suite.
#include "tests/support/netns_cluster.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// Runs child programs under time limits and, on top of that, builds two network namespaces joined
// by a veth pair, with packet faults made by nftables rules. The ip and nft commands go through
// run_limited, which starts a child_proc, polls it and kills its process group when it overstays.
// setup has to succeed before cut, lose, cut_all or heal, because these add rules to, or flush,
// the chains it makes in the client's namespace. Faults add up until heal.
extern char** environ;

namespace qelt_test {

namespace {

// Monotonic, so that a step of the wall clock neither stretches nor cuts short a wait.
long long mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int exit_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 200; }

}  // namespace

child_proc::~child_proc() {
  if (pid_ > 0) stop(SIGKILL, 2000);
  if (in_fd_ >= 0) close(in_fd_);
}

bool child_proc::start(const std::vector<std::string>& args, int netns_fd, const std::string& log_path) {
  log_path_ = log_path;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  // The pointers go into copy's strings, so copy must stay unchanged until the exec. Building argv
  // before the fork keeps allocation out of the child.
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in[2];
  if (log_fd < 0 || pipe2(in, O_CLOEXEC) != 0) {
    if (log_fd >= 0) close(log_fd);
    return false;
  }
  status_ = -1;
  pid_ = fork();
  if (pid_ == 0) {
    // Set here and again in the parent: whichever runs first, the group exists before stop signals
    // it or the program runs.
    setpgid(0, 0);
    // Only the child changes namespace. 102 means that setns failed, 101 below that the exec did.
    if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0) _exit(102);
    // The copies made by dup2 stay open over the exec while the close-on-exec originals go, so the
    // program holds no write end of its own stdin.
    dup2(in[0], 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execve(argv[0], argv.data(), environ);
    _exit(101);
  }
  close(in[0]);
  close(log_fd);
  if (pid_ < 0) {
    close(in[1]);
    return false;
  }
  setpgid(pid_, pid_);
  in_fd_ = in[1];
  return true;
}

bool child_proc::running() { return pid_ > 0 && wait(0) < 0; }

// Reaping the child sets pid_ to -1 and keeps the code in status_, so later calls return the same
// code and no signal goes to a reused pid.
int child_proc::wait(int ms) {
  if (pid_ <= 0) return status_;
  const long long until = mono_ms() + ms;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = exit_code(st);
      pid_ = -1;
      return status_;
    }
    // Checked after waitpid, so a limit of 0 still polls once; running() relies on that.
    if (mono_ms() >= until) return -1;
    usleep(10 * 1000);
  }
}

int child_proc::stop(int sig, int grace_ms) {
  if (pid_ <= 0) return status_;
  kill(-pid_, sig);
  int rc = wait(grace_ms);
  if (rc >= 0) return rc;
  // Still -1 if the child cannot be reaped within 10 s even after SIGKILL.
  kill(-pid_, SIGKILL);
  return wait(10000);
}

bool child_proc::write_line(const std::string& line) {
  std::string l = line + "\n";
  return in_fd_ >= 0 && write(in_fd_, l.data(), l.size()) == (ssize_t)l.size();
}

std::string child_proc::log() const {
  std::ifstream f(log_path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns 300 when nothing could be started, a value no exit status (0 to 255) can take.
int run_limited(int netns_fd, const std::vector<std::string>& argv, std::string* out, int limit_ms) {
  char tmpl[] = "/tmp/qelt-run-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return 300;
  close(fd);
  int rc;
  {
    child_proc p;
    if (!p.start(argv, netns_fd, tmpl)) {
      unlink(tmpl);
      return 300;
    }
    rc = p.wait(limit_ms);
    if (rc < 0) {
      p.stop(SIGKILL, 2000);
      rc = 124;
    }
    // The log is read back by its path, so this comes before the unlink.
    if (out) *out = p.log();
  }
  unlink(tmpl);
  return rc;
}

namespace {

int sh_quiet(const std::string& cmd, std::string* out = nullptr) {
  std::string o;
  int rc = run_limited(-1, {"/bin/sh", "-c", cmd}, &o, 10000);
  if (out) *out = o;
  return rc;
}

}  // namespace

std::string netns_pair::setup(int n_server_addrs) {
  const std::string tag = std::to_string(getpid());
  srv = "qelt_fs" + tag;
  cli = "qelt_fc" + tag;
  std::string out;
  if (sh_quiet("ip netns add " + srv + " && ip netns add " + cli, &out) != 0) return "cannot make namespaces: " + out;
  const std::string s = "ip -n " + srv + " ", c = "ip -n " + cli + " ";
  std::string script = s + "link add s0 type veth peer name c0 netns " + cli + " && " + s + "link set lo up && " + c +
                       "link set lo up && " + c + "addr add " + client_addr + "/24 dev c0 && " + c +
                       "link set c0 up && " + s + "link set s0 up";
  for (int i = 1; i <= n_server_addrs; i++) script += " && " + s + "addr add " + server_addr(i) + "/24 dev s0";
  if (sh_quiet(script, &out) != 0) return "cannot make the veth pair: " + out;
  srv_fd = open(("/run/netns/" + srv).c_str(), O_RDONLY | O_CLOEXEC);
  cli_fd = open(("/run/netns/" + cli).c_str(), O_RDONLY | O_CLOEXEC);
  if (srv_fd < 0 || cli_fd < 0) return "cannot open the namespaces";
  if (nft("add table inet qelt_fault\n"
          "add chain inet qelt_fault out { type filter hook output priority 0; policy accept; }\n"
          "add chain inet qelt_fault in { type filter hook input priority 0; policy accept; }\n",
          &out) != 0)
    return "nft: " + out;
  return "";
}

netns_pair::~netns_pair() {
  if (srv_fd >= 0) close(srv_fd);
  if (cli_fd >= 0) close(cli_fd);
  // srv is set before anything is made, so a setup that failed halfway is cleaned up too; the ";"
  // lets the second delete run when the first fails.
  if (!srv.empty()) sh_quiet("ip netns del " + srv + "; ip netns del " + cli);
}

int netns_pair::nft(const std::string& text, std::string* out) const {
  char tmpl[] = "/tmp/qelt-nft-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return 300;
  const bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  close(fd);
  int rc = ok ? run_limited(cli_fd, {"/usr/sbin/nft", "-f", tmpl}, out, 10000) : 300;
  unlink(tmpl);
  return rc;
}

int netns_pair::cut(const std::string& addr, int port) const {
  const std::string to = port ? " tcp dport " + std::to_string(port) : "";
  const std::string from = port ? " tcp sport " + std::to_string(port) : "";
  return nft("add rule inet qelt_fault out ip daddr " + addr + to + " drop\n" +
             "add rule inet qelt_fault in ip saddr " + addr + from + " drop\n");
}

// numgen yields 0 to 99, so percent 10 drops on 0 to 9. Each direction draws for itself: about 81
// of 100 round trips survive.
int netns_pair::lose(int percent) const {
  const std::string p = std::to_string(percent);
  return nft("add rule inet qelt_fault out ip daddr 10.77.0.0/24 numgen random mod 100 < " + p + " drop\n" +
             "add rule inet qelt_fault in ip saddr 10.77.0.0/24 numgen random mod 100 < " + p + " drop\n");
}

int netns_pair::cut_all() const {
  return nft(
      "add rule inet qelt_fault out ip daddr 10.77.0.0/24 drop\nadd rule inet qelt_fault in ip saddr "
      "10.77.0.0/24 drop\n");
}

int netns_pair::heal() const { return nft("flush chain inet qelt_fault out\nflush chain inet qelt_fault in\n"); }

}  // namespace qelt_test

// What the benchmarks through a mount share (see mount_bench.h).
#include "bench/mount_bench.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench_mount {

// Each port is 0, which devcluster replaces with the port the host hands out when its servers
// start to listen.
const char* const CLUSTER_HEAD =
    "mgr 1 127.0.0.1 0 master\nmds 1 127.0.0.1 0\nmds 2 127.0.0.1 0\nmeta_mirror 1 1 2\nmds_state 1 0 0\n"
    "mds_state 2 0 0\nroot group 1\n";

namespace {
const char* const EXAMPLES = "/usr/share/doc/libfuse3-dev/examples";
}

// The checks that change nothing come first, so a missing tool or binary ends the run before a
// namespace, directory or mount has been made.
int enter(env* e, const char* name, bool needs_fio) {
  e->name = name;
  if (geteuid() != 0) {
    fprintf(stderr, "%s: needs root (mounts)\n", name);
    return 2;
  }
  int rc = 0;
  run("command -v fio", &rc);
  if (needs_fio && rc != 0) {
    fprintf(stderr, "%s: fio is not installed (scripts/install-deps.sh)\n", name);
    return 2;
  }
  char self[4096];
  // readlink does not terminate its result, so the string is built from the returned length. A
  // benchmark at /b/bench/x looks for /b/bench/../host/qeltd.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 2;
  std::string bin_dir(self, (size_t)n);
  bin_dir = bin_dir.substr(0, bin_dir.rfind('/'));
  e->qeltd = bin_dir + "/../host/qeltd";
  e->helper = bin_dir + "/../host/mount.qelt";
  for (const std::string& b : {e->qeltd, e->helper})
    if (access(b.c_str(), X_OK) != 0) {
      fprintf(stderr, "%s: %s is not built\n", name, b.c_str());
      return 2;
    }
  // A new namespace starts with the propagation settings of the old one. Making the whole tree
  // private keeps the mounts made from here on from spreading back to the host's namespace.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fprintf(stderr, "%s: unshare: %s\n", name, strerror(errno));
    return 2;
  }
  char tmpl[] = "/tmp/qelt_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  e->tmp = tmpl;
  e->tmpfs = e->tmp + "/tmpfs";
  mkdir(e->tmpfs.c_str(), 0755);
  if (mount("bench", e->tmpfs.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    fprintf(stderr, "%s: tmpfs: %s\n", name, strerror(errno));
    return 2;
  }
  return 0;
}

void leave(const env& e) {
  // The detach has to come before the removal, because a directory that is still a mount point
  // cannot be deleted. MNT_DETACH succeeds even while something holds a file open on the tmpfs.
  umount2(e.tmpfs.c_str(), MNT_DETACH);
  run("rm -rf " + e.tmp);
}

// Runs the command through the shell, so pipes and redirections work. Standard error is not
// captured unless the command itself redirects it. *rc is -1 when the shell could not be started
// or was ended by a signal.
std::string run(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (rc) *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool fuse_mounted(const std::string& dir) {
  // unshare() moves only the calling thread to the new namespace, so the table is read through
  // thread-self. The spaces around dir keep /mnt/a from matching /mnt/ab, and " - fuse" also
  // matches types such as fuse.name.
  std::istringstream in(read_text("/proc/thread-self/mountinfo"));
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + dir + " ") != std::string::npos && line.find(" - fuse") != std::string::npos) return true;
  return false;
}

bool wait_for(const std::function<bool()>& cond, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and makes sure cond runs at least once even with seconds at 0.
  return cond();
}

// The parent returns at once with the pid, or -1 when fork failed. A program that cannot be
// executed still yields a pid and shows up only as exit status 127, so callers wait for a sign
// that it is up.
pid_t spawn(const std::vector<std::string>& args, const std::string& log, const std::vector<std::string>& env) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  dup2(out, 1);
  dup2(out, 2);
  // putenv keeps the pointer it is given, hence the copy, which lives until exec replaces the
  // process.
  for (const std::string& e : env) putenv(strdup(e.c_str()));
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  // _exit leaves out the exit handlers and the stdio buffers inherited from the parent, which
  // would otherwise be flushed twice.
  _exit(127);
}

// Takes the upper of the two middle values for an even count, without averaging: 1, 2, 3, 4 gives
// 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string build_passthrough(const env& e) {
  const std::string bin = e.tmp + "/passthrough_ll";
  std::string src = std::string(EXAMPLES) + "/passthrough_ll.c";
  // Distributions may ship the example compressed; it is then unpacked into tmp, and -I below
  // still points at the headers beside the original.
  if (access(src.c_str(), R_OK) != 0 && access((src + ".gz").c_str(), R_OK) == 0) {
    run("gunzip -c " + src + ".gz > " + e.tmp + "/passthrough_ll.c");
    src = e.tmp + "/passthrough_ll.c";
  }
  int rc = 0;
  run("cc -O2 -I" + std::string(EXAMPLES) + " -o " + bin + " " + src + " $(pkg-config --cflags --libs fuse3) 2>&1",
      &rc);
  if (rc != 0) {
    fprintf(stderr, "%s: cannot build %s\n", e.name.c_str(), src.c_str());
    return "";
  }
  return bin;
}

// -f keeps the server in the foreground. Without it the process would fork into the background,
// and the returned pid would not be the one serving the mount.
pid_t start_passthrough(const env& e, const std::string& bin, const std::string& under, const std::string& mnt,
                        const std::string& extra) {
  const pid_t pid = spawn({bin, "-f", "-o", "source=" + under + ",allow_other,default_permissions" + extra, mnt},
                          e.tmp + "/passthrough.log");
  if (pid > 0 && wait_for([&] { return fuse_mounted(mnt); })) return pid;
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

// The socket file's existence is the sign of readiness, so run_dir must not hold a qeltd.sock from
// an earlier run. A daemon that misses the deadline is killed and reaped here.
pid_t start_qeltd(const std::string& qeltd, const std::string& run_dir) {
  const pid_t pid = spawn({qeltd}, run_dir + "/qeltd.log", {"QELT_RUN_DIR=" + run_dir});
  if (pid > 0 && wait_for([&] { return access((run_dir + "/qeltd.sock").c_str(), F_OK) == 0; })) return pid;
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

bool mount_qelt(const env& e, const std::string& run_dir, const std::string& mnt, const std::string& conf) {
  int rc = 0;
  run("QELT_RUN_DIR=" + run_dir + " " + e.helper + " qelt:/ " + mnt + " -o cfg_file=" + conf + ",mnt_dest_path=" + mnt +
          " 2>&1",
      &rc);
  // A zero exit status alone is not enough: the mount must also be visible in this thread's
  // namespace.
  return rc == 0 && fuse_mounted(mnt);
}

// Waits without a time limit, so that the process has finished its own shutdown before the caller
// goes on to unmount or delete its files.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

double fio_mibs(const std::string& options, bool write) {
  // Terse output: field 7 is the read KiB/s, field 48 the write KiB/s.
  const std::string out = run("fio --minimal " + options + " 2>/dev/null");
  std::vector<std::string> f;
  std::stringstream ss(out);
  for (std::string x; std::getline(ss, x, ';');) f.push_back(x);
  // Fields count from 1 and the vector from 0, so field 48 is f[47] and at least 48 are needed. A
  // value of 2097152 KiB/s is returned as 2048 MiB/s.
  if (f.size() < 48) return -1;
  return atof(f[write ? 47 : 6].c_str()) / 1024.0;
}

}  // namespace bench_mount

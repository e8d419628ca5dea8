// The VFS bridge's own cost: the same fio jobs on tmpfs, on libfuse's pass-through example over
// that tmpfs, and on the tests' in-memory file system mounted through mount.qelt and qeltd,
// side by side and interleaved in one run. The pass-through example is built here from the
// libfuse3-dev package's examples (never kept in the repository) and runs with cache=never, so
// that both FUSE file systems do direct I/O towards the kernel.
//
// usage (root): bench_bridge_fio [rounds]   (median of the rounds, 3 by default; build Release)
#include <errno.h>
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
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const EXAMPLES = "/usr/share/doc/libfuse3-dev/examples";

struct job {
  const char* name;
  const char* rw;
  const char* bs;
  const char* size;
};

const job JOBS[] = {
    {"sequential write 1M", "write", "1M", "256M"},
    {"sequential read 1M", "read", "1M", "256M"},
    {"random write 4k", "randwrite", "4k", "32M"},
    {"random read 4k", "randread", "4k", "32M"},
};

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The command's standard output, or "" when it failed.
std::string run(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool fuse_mounted(const std::string& dir) {
  std::istringstream in(read_text("/proc/thread-self/mountinfo"));
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir + " ") != std::string::npos && line.find(" - fuse") != std::string::npos) return true;
  return false;
}

bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log, const std::vector<std::string>& env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The bandwidth of one fio job in MiB/s (terse output: field 7 is read KiB/s, 48 write KiB/s).
double fio(const std::string& dir, const job& j) {
  const std::string file = dir + "/fio." + j.rw;
  std::string cmd = std::string("fio --name=b --ioengine=psync --numjobs=1 --minimal --runtime=10 --filename=") + file +
                    " --rw=" + j.rw + " --bs=" + j.bs + " --size=" + j.size + " 2>/dev/null";
  std::string out = run(cmd);
  std::vector<std::string> f;
  std::stringstream ss(out);
  for (std::string x; std::getline(ss, x, ';');) f.push_back(x);
  if (f.size() < 48) return -1;
  bool write = strstr(j.rw, "write") != nullptr;
  return atof(f[write ? 47 : 6].c_str()) / 1024.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  if (geteuid() != 0) {
    fprintf(stderr, "bench_bridge_fio: needs root (mounts)\n");
    return 2;
  }
  int rc = 0;
  run("command -v fio", &rc);
  if (rc != 0) {
    fprintf(stderr, "bench_bridge_fio: fio is not installed (scripts/install-deps.sh)\n");
    return 2;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 2;
  std::string bin_dir(self, (size_t)n);
  bin_dir = bin_dir.substr(0, bin_dir.rfind('/'));
  const std::string host = bin_dir + "/../host";
  const std::string qeltd = host + "/testfs/qeltd", helper = host + "/mount.qelt";
  if (access(qeltd.c_str(), X_OK) != 0 || access(helper.c_str(), X_OK) != 0) {
    fprintf(stderr, "bench_bridge_fio: %s or %s is not built\n", qeltd.c_str(), helper.c_str());
    return 2;
  }
  // Everything mounted here stays in a namespace of our own and goes with us.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("bench_bridge_fio: unshare");
    return 2;
  }
  char tmpl[] = "/tmp/qelt_bench_fio_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string tmp = tmpl, tmpfs = tmp + "/tmpfs", pt_mnt = tmp + "/passthrough", br_mnt = tmp + "/bridge",
                    run_dir = tmp + "/run";
  for (const std::string& d : {tmpfs, pt_mnt, br_mnt, run_dir}) mkdir(d.c_str(), 0755);
  if (mount("bench", tmpfs.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    perror("bench_bridge_fio: tmpfs");
    return 2;
  }
  mkdir((tmpfs + "/plain").c_str(), 0755);
  mkdir((tmpfs + "/under").c_str(), 0755);

  // libfuse's example, built now from the package's copy.
  const std::string pt_bin = tmp + "/passthrough_ll";
  std::string src = std::string(EXAMPLES) + "/passthrough_ll.c";
  if (access(src.c_str(), R_OK) != 0 && access((src + ".gz").c_str(), R_OK) == 0) {
    run("gunzip -c " + src + ".gz > " + tmp + "/passthrough_ll.c");
    src = tmp + "/passthrough_ll.c";
  }
  run("cc -O2 -I" + std::string(EXAMPLES) + " -o " + pt_bin + " " + src + " $(pkg-config --cflags --libs fuse3) 2>&1",
      &rc);
  if (rc != 0) {
    fprintf(stderr, "bench_bridge_fio: cannot build %s\n", src.c_str());
    return 2;
  }
  pid_t pt = spawn({pt_bin, "-f", "-o", "source=" + tmpfs + "/under,cache=never", pt_mnt}, tmp + "/passthrough.log");
  pid_t qd = spawn({qeltd}, run_dir + "/qeltd.log", {"QELT_RUN_DIR=" + run_dir});
  bool ready = wait_for([&] { return fuse_mounted(pt_mnt); }) &&
               wait_for([&] { return access((run_dir + "/qeltd.sock").c_str(), F_OK) == 0; });
  if (ready) {
    run("QELT_RUN_DIR=" + run_dir + " " + helper + " -t qelt.qelt_testfs /bench " + br_mnt, &rc);
    ready = rc == 0 && fuse_mounted(br_mnt);
  }
  if (!ready) {
    fprintf(stderr, "bench_bridge_fio: the mounts did not come up (see %s)\n", tmp.c_str());
    if (pt > 0) kill(pt, SIGKILL);
    if (qd > 0) kill(qd, SIGKILL);
    return 1;
  }

  printf("fio, psync, one job, median of %d interleaved rounds, MiB/s\n", rounds);
  printf("%-22s %10s %14s %10s %18s\n", "job", "tmpfs", "passthrough_ll", "bridge", "bridge/passthrough");
  for (const job& j : JOBS) {
    std::vector<double> plain, through, bridge;
    for (int r = 0; r < rounds; r++) {
      plain.push_back(fio(tmpfs + "/plain", j));
      through.push_back(fio(pt_mnt, j));
      bridge.push_back(fio(br_mnt, j));
    }
    double p = median(plain), t = median(through), b = median(bridge);
    printf("%-22s %10.0f %14.0f %10.0f %18.2f\n", j.name, p, t, b, t > 0 ? b / t : 0);
    fflush(stdout);
  }

  run("umount " + br_mnt + " 2>&1");
  run("umount " + pt_mnt + " 2>&1");
  kill(qd, SIGTERM);
  waitpid(qd, nullptr, 0);
  waitpid(pt, nullptr, 0);
  umount2(tmpfs.c_str(), MNT_DETACH);
  run("rm -rf " + tmp);
  return 0;
}

// File data through a mount with the page cache on, beside the same mount uncached and beside
// libfuse's pass-through example over tmpfs: fio jobs side by side and interleaved in one run,
// printed as ratios. Warm re-reads should stand far above the uncached mount; 4 KiB sequential
// writes should leave the client as large requests (the storage server's mean write size is
// printed for both modes). devcluster runs in this process with its chunk files on a tmpfs; the
// mounts are served by the build's qeltd. The pass-through example is built here from the
// libfuse3-dev package's examples and runs with cache=never.
//
// usage (root): bench_cache_fio [rounds]   (median of the rounds, 3 by default; build Release)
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
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_cluster.h"
#include "devcluster/dc_oss.h"

namespace {

const char* const EXAMPLES = "/usr/share/doc/libfuse3-dev/examples";

struct job {
  const char* name;
  const char* rw;
  const char* bs;
  const char* size;
  bool warm;  // the file is read once before the measured run
};

const job JOBS[] = {
    {"sequential write 1M", "write", "1M", "64M", false}, {"sequential write 4k", "write", "4k", "16M", false},
    {"sequential read 1M", "read", "1M", "64M", false},   {"warm re-read 4k", "read", "4k", "16M", true},
    {"random write 4k", "randwrite", "4k", "8M", false},  {"random read 4k", "randread", "4k", "8M", false},
    {"randwrite verify", "randwrite", "4k", "8M", false},
};

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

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

// MiB/s of one fio job (terse output: field 7 is read KiB/s, 48 write KiB/s).
double fio(const std::string& dir, const job& j) {
  const std::string file = dir + "/fio." + j.rw + "." + j.bs;
  const std::string base = std::string("fio --name=b --ioengine=psync --numjobs=1 --minimal --filename=") + file +
                           " --bs=" + j.bs + " --size=" + j.size;
  if (j.warm || strstr(j.rw, "read")) run(base + " --rw=write --bs=1M 2>/dev/null");
  if (j.warm) run(base + " --rw=read 2>/dev/null");
  std::string extra = strstr(j.name, "verify") ? " --verify=crc32c --do_verify=1" : "";
  std::string out = run(base + " --rw=" + j.rw + extra + " 2>/dev/null");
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

double mean_write(devcluster::oss_role& oss) {
  std::vector<uint64_t> w = oss.write_sizes();
  oss.clear_sizes();
  return w.empty() ? 0 : (double)std::accumulate(w.begin(), w.end(), (uint64_t)0) / (double)w.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  if (geteuid() != 0) {
    fprintf(stderr, "bench_cache_fio: needs root (mounts)\n");
    return 2;
  }
  int rc = 0;
  run("command -v fio", &rc);
  if (rc != 0) {
    fprintf(stderr, "bench_cache_fio: fio is not installed (scripts/install-deps.sh)\n");
    return 2;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 2;
  std::string bin_dir(self, (size_t)n);
  bin_dir = bin_dir.substr(0, bin_dir.rfind('/'));
  const std::string qeltd = bin_dir + "/../host/qeltd", helper = bin_dir + "/../host/mount.qelt";
  if (access(qeltd.c_str(), X_OK) != 0 || access(helper.c_str(), X_OK) != 0) {
    fprintf(stderr, "bench_cache_fio: %s or %s is not built\n", qeltd.c_str(), helper.c_str());
    return 2;
  }
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("bench_cache_fio: unshare");
    return 2;
  }
  char tmpl[] = "/tmp/qelt_bench_cache_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string tmp = tmpl, tmpfs = tmp + "/tmpfs", pt_mnt = tmp + "/passthrough", c_mnt = tmp + "/cached",
                    u_mnt = tmp + "/uncached", run_dir = tmp + "/run", data = tmpfs + "/dc";
  for (const std::string& d : {tmpfs, pt_mnt, c_mnt, u_mnt, run_dir}) mkdir(d.c_str(), 0755);
  if (mount("bench", tmpfs.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    perror("bench_cache_fio: tmpfs");
    return 2;
  }
  mkdir((tmpfs + "/under").c_str(), 0755);
  mkdir(data.c_str(), 0755);

  devcluster::dev_cluster cl;
  std::string err;
  if (!cl.start_text("mgr 1 127.0.0.1 0 master\nmds 1 127.0.0.1 0\nmds 2 127.0.0.1 0\nmeta_mirror 1 1 2\n"
                     "mds_state 1 0 0\nmds_state 2 0 0\nroot group 1\noss 3 127.0.0.1 0\ntarget 101 3\n"
                     "chunk_size 4194304\nroot_mode 1777\n",
                     data, &err)) {
    fprintf(stderr, "bench_cache_fio: the cluster did not start: %s\n", err.c_str());
    return 1;
  }
  devcluster::oss_role& oss = cl.oss(3);
  const std::string c_conf = tmp + "/cached.conf", u_conf = tmp + "/uncached.conf";
  std::ofstream(c_conf) << cl.client_conf() << "log_level = 1\nclient_cache_type = cache\n";
  std::ofstream(u_conf) << cl.client_conf() << "log_level = 1\n";

  const std::string pt_bin = tmp + "/passthrough_ll";
  std::string src = std::string(EXAMPLES) + "/passthrough_ll.c";
  if (access(src.c_str(), R_OK) != 0 && access((src + ".gz").c_str(), R_OK) == 0) {
    run("gunzip -c " + src + ".gz > " + tmp + "/passthrough_ll.c");
    src = tmp + "/passthrough_ll.c";
  }
  run("cc -O2 -I" + std::string(EXAMPLES) + " -o " + pt_bin + " " + src + " $(pkg-config --cflags --libs fuse3) 2>&1",
      &rc);
  if (rc != 0) {
    fprintf(stderr, "bench_cache_fio: cannot build %s\n", src.c_str());
    return 2;
  }
  pid_t pt = spawn({pt_bin, "-f", "-o", "source=" + tmpfs + "/under,cache=never", pt_mnt}, tmp + "/passthrough.log");
  pid_t qd = spawn({qeltd}, run_dir + "/qeltd.log", {"QELT_RUN_DIR=" + run_dir});
  bool ready = wait_for([&] { return fuse_mounted(pt_mnt); }) &&
               wait_for([&] { return access((run_dir + "/qeltd.sock").c_str(), F_OK) == 0; });
  for (const auto& m : {std::make_pair(c_mnt, c_conf), std::make_pair(u_mnt, u_conf)}) {
    if (!ready) break;
    run("QELT_RUN_DIR=" + run_dir + " " + helper + " qelt:/ " + m.first + " -o cfg_file=" + m.second +
            ",mnt_dest_path=" + m.first + " 2>&1",
        &rc);
    ready = rc == 0 && fuse_mounted(m.first);
  }
  if (!ready) {
    fprintf(stderr, "bench_cache_fio: the mounts did not come up (see %s)\n", tmp.c_str());
    if (pt > 0) kill(pt, SIGKILL);
    if (qd > 0) kill(qd, SIGKILL);
    return 1;
  }
  mkdir((c_mnt + "/c").c_str(), 0755);
  mkdir((u_mnt + "/u").c_str(), 0755);

  printf("fio, psync, one job, median of %d interleaved rounds, MiB/s; mean write request at the server, KiB\n",
         rounds);
  printf("%-20s %14s %10s %10s %16s %12s %10s %10s\n", "job", "passthrough_ll", "uncached", "cached", "cached/uncached",
         "cached/pt", "wr uncached", "wr cached");
  for (const job& j : JOBS) {
    std::vector<double> through, unc, cac;
    double wu = 0, wc = 0;
    for (int r = 0; r < rounds; r++) {
      through.push_back(fio(pt_mnt, j));
      mean_write(oss);
      unc.push_back(fio(u_mnt + "/u", j));
      wu = mean_write(oss);
      cac.push_back(fio(c_mnt + "/c", j));
      wc = mean_write(oss);
    }
    const double t = median(through), u = median(unc), c = median(cac);
    printf("%-20s %14.0f %10.0f %10.0f %16.2f %12.2f %10.0f %10.0f\n", j.name, t, u, c, u > 0 ? c / u : 0,
           t > 0 ? c / t : 0, wu / 1024.0, wc / 1024.0);
    fflush(stdout);
  }

  run("umount " + c_mnt + " 2>&1");
  run("umount " + u_mnt + " 2>&1");
  run("umount " + pt_mnt + " 2>&1");
  kill(qd, SIGTERM);
  waitpid(qd, nullptr, 0);
  waitpid(pt, nullptr, 0);
  cl.stop();
  umount2(tmpfs.c_str(), MNT_DETACH);
  run("rm -rf " + tmp);
  return 0;
}

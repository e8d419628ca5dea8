// Metadata through a mount: lookups, stats and listings per second of a directory of 5000 files,
// and creates, stats, renames and unlinks of 5000 new files in an empty directory,
// on a `mount -t qelt` of devcluster (run in this process; the mount is served by the build's
// qeltd) and on libfuse's pass-through example over tmpfs, side by side and interleaved in one
// run, cold (just mounted) and warm (the same names again), printed as ratios. The pass-through
// example is built here from the libfuse3-dev package's examples and runs with cache=never, so
// that the kernel asks both file systems every time.
//
// usage (root): bench_mount_meta [rounds]   (median of the rounds, 3 by default; build Release)
#include <dirent.h>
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

#include "devcluster/dc_cluster.h"

namespace {

const char* const EXAMPLES = "/usr/share/doc/libfuse3-dev/examples";
const int ENTRIES = 5000;
const int LISTINGS = 20;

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

double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Operations per second of one pass: a stat of every name, or LISTINGS whole listings.
double stat_rate(const std::string& dir) {
  struct stat st;
  int ok = 0;
  double s = seconds_of([&] {
    for (int i = 0; i < ENTRIES; i++) ok += stat((dir + "/f" + std::to_string(i)).c_str(), &st) == 0;
  });
  return ok == ENTRIES ? ENTRIES / s : -1;
}

double list_rate(const std::string& dir) {
  long names = 0;
  double s = seconds_of([&] {
    for (int r = 0; r < LISTINGS; r++) {
      DIR* d = opendir(dir.c_str());
      if (!d) return;
      while (readdir(d)) names++;
      closedir(d);
    }
  });
  return names >= (long)LISTINGS * ENTRIES ? LISTINGS / s : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct figures {
  std::vector<double> lookup_cold, stat_warm, list_cold, list_warm;
  std::vector<double> creates, new_stats, renames, unlinks;
};

// One pass of op over ENTRIES names of dir: operations per second, -1 when one failed.
double name_rate(const std::string& dir, const std::function<int(const std::string&, int)>& op) {
  int ok = 0;
  double s = seconds_of([&] {
    for (int i = 0; i < ENTRIES; i++) ok += op(dir, i) == 0;
  });
  return ok == ENTRIES ? ENTRIES / s : -1;
}

// Names made, stat'ed, renamed and removed again in the empty directory dir.
void measure_changes(const std::string& dir, figures* f) {
  auto name = [](const std::string& d, const char* p, int i) { return d + "/" + p + std::to_string(i); };
  // A create as touch makes it: an exclusive open that creates, and its close.
  f->creates.push_back(name_rate(dir, [&](const std::string& d, int i) {
    const int fd = open(name(d, "c", i).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    return fd < 0 ? -1 : close(fd);
  }));
  f->new_stats.push_back(name_rate(dir, [&](const std::string& d, int i) {
    struct stat st;
    return stat(name(d, "c", i).c_str(), &st);
  }));
  f->renames.push_back(name_rate(
      dir, [&](const std::string& d, int i) { return rename(name(d, "c", i).c_str(), name(d, "r", i).c_str()); }));
  f->unlinks.push_back(name_rate(dir, [&](const std::string& d, int i) { return unlink(name(d, "r", i).c_str()); }));
}

// One round on a freshly mounted file system: the first pass finds nothing cached.
void measure(const std::string& dir, figures* f) {
  f->lookup_cold.push_back(stat_rate(dir));
  f->stat_warm.push_back(stat_rate(dir));
  f->list_cold.push_back(list_rate(dir));
  f->list_warm.push_back(list_rate(dir));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  if (geteuid() != 0) {
    fprintf(stderr, "bench_mount_meta: needs root (mounts)\n");
    return 2;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 2;
  std::string bin_dir(self, (size_t)n);
  bin_dir = bin_dir.substr(0, bin_dir.rfind('/'));
  const std::string qeltd = bin_dir + "/../host/qeltd", helper = bin_dir + "/../host/mount.qelt";
  if (access(qeltd.c_str(), X_OK) != 0 || access(helper.c_str(), X_OK) != 0) {
    fprintf(stderr, "bench_mount_meta: %s or %s is not built\n", qeltd.c_str(), helper.c_str());
    return 2;
  }
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("bench_mount_meta: unshare");
    return 2;
  }
  char tmpl[] = "/tmp/qelt_bench_meta_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string tmp = tmpl, tmpfs = tmp + "/tmpfs", pt_mnt = tmp + "/passthrough", q_mnt = tmp + "/qelt",
                    run_dir = tmp + "/run", data = tmpfs + "/dc";
  for (const std::string& d : {tmpfs, pt_mnt, q_mnt, run_dir}) mkdir(d.c_str(), 0755);
  if (mount("bench", tmpfs.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    perror("bench_mount_meta: tmpfs");
    return 2;
  }
  mkdir((tmpfs + "/under").c_str(), 0755);
  mkdir((tmpfs + "/under/d").c_str(), 0755);
  mkdir((tmpfs + "/under/n").c_str(), 0755);
  for (int i = 0; i < ENTRIES; i++)
    close(open((tmpfs + "/under/d/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));

  // The cluster, its namespace on the tmpfs, with the same directory.
  devcluster::dev_cluster cl;
  std::string err;
  mkdir(data.c_str(), 0755);
  if (!cl.start_text("mgr 1 127.0.0.1 0 master\nmds 1 127.0.0.1 0\nmds 2 127.0.0.1 0\nmeta_mirror 1 1 2\n"
                     "mds_state 1 0 0\nmds_state 2 0 0\nroot group 1\noss 3 127.0.0.1 0\ntarget 101 3\n",
                     data, &err)) {
    fprintf(stderr, "bench_mount_meta: the cluster did not start: %s\n", err.c_str());
    return 1;
  }
  {
    devcluster::meta_entry dir, file, out;
    dir.type = devcluster::META_DIR;
    dir.mode = 040755;
    file.type = devcluster::META_REG;
    file.mode = 0100644;
    devcluster::meta_space& space = cl.space(cl.desc().mdss[0].id);
    if (space.store.create("qecf", "n", dir, &out) != 0) return 1;
    if (space.store.create("qecf", "d", dir, &out) != 0) return 1;
    for (int i = 0; i < ENTRIES; i++) space.store.create(out.eid, "f" + std::to_string(i), file, nullptr);
  }
  const std::string conf = tmp + "/client.conf";
  {
    std::ofstream c(conf);
    c << cl.client_conf() << "log_level = 1\n";
  }

  const std::string pt_bin = tmp + "/passthrough_ll";
  std::string src = std::string(EXAMPLES) + "/passthrough_ll.c";
  if (access(src.c_str(), R_OK) != 0 && access((src + ".gz").c_str(), R_OK) == 0) {
    run("gunzip -c " + src + ".gz > " + tmp + "/passthrough_ll.c");
    src = tmp + "/passthrough_ll.c";
  }
  int rc = 0;
  run("cc -O2 -I" + std::string(EXAMPLES) + " -o " + pt_bin + " " + src + " $(pkg-config --cflags --libs fuse3) 2>&1",
      &rc);
  if (rc != 0) {
    fprintf(stderr, "bench_mount_meta: cannot build %s\n", src.c_str());
    return 2;
  }
  pid_t qd = spawn({qeltd}, run_dir + "/qeltd.log", {"QELT_RUN_DIR=" + run_dir});
  if (!wait_for([&] { return access((run_dir + "/qeltd.sock").c_str(), F_OK) == 0; })) {
    fprintf(stderr, "bench_mount_meta: qeltd did not come up (see %s)\n", tmp.c_str());
    return 1;
  }

  figures pt, q;
  for (int r = 0; r < rounds; r++) {
    pid_t p = spawn({pt_bin, "-f", "-o", "source=" + tmpfs + "/under,cache=never", pt_mnt}, tmp + "/passthrough.log");
    if (!wait_for([&] { return fuse_mounted(pt_mnt); })) return 1;
    measure(pt_mnt + "/d", &pt);
    measure_changes(pt_mnt + "/n", &pt);
    run("umount " + pt_mnt);
    waitpid(p, nullptr, 0);

    run("QELT_RUN_DIR=" + run_dir + " " + helper + " qelt:/ " + q_mnt + " -o cfg_file=" + conf +
            ",mnt_dest_path=" + q_mnt + " 2>&1",
        &rc);
    if (rc != 0 || !fuse_mounted(q_mnt)) {
      fprintf(stderr, "bench_mount_meta: the qelt mount failed (see %s/qeltd.log)\n", run_dir.c_str());
      kill(qd, SIGKILL);
      return 1;
    }
    measure(q_mnt + "/d", &q);
    measure_changes(q_mnt + "/n", &q);
    run("umount " + q_mnt);
  }

  printf("%d entries, median of %d interleaved rounds, operations per second\n", ENTRIES, rounds);
  printf("%-20s %14s %10s %16s\n", "", "passthrough_ll", "qelt", "qelt/passthrough");
  const struct {
    const char* name;
    std::vector<double> figures::*v;
  } rows[] = {{"lookups (cold)", &figures::lookup_cold},
              {"stats (warm)", &figures::stat_warm},
              {"listings (cold)", &figures::list_cold},
              {"listings (warm)", &figures::list_warm},
              {"creates", &figures::creates},
              {"stats (new names)", &figures::new_stats},
              {"renames", &figures::renames},
              {"unlinks", &figures::unlinks}};
  for (const auto& row : rows) {
    const double a = median(pt.*(row.v)), b = median(q.*(row.v));
    printf("%-20s %14.0f %10.0f %16.2f\n", row.name, a, b, a > 0 ? b / a : 0);
  }

  kill(qd, SIGTERM);
  waitpid(qd, nullptr, 0);
  cl.stop();
  umount2(tmpfs.c_str(), MNT_DETACH);
  run("rm -rf " + tmp);
  return 0;
}

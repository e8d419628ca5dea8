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

#include "bench/mount_bench.h"
#include "devcluster/dc_cluster.h"

namespace {

const int ENTRIES = 5000;
const int LISTINGS = 20;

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
  bench_mount::env e;
  if (int rc = bench_mount::enter(&e, "bench_mount_meta", false)) return rc;
  const std::string tmp = e.tmp, tmpfs = e.tmpfs, pt_mnt = tmp + "/passthrough", q_mnt = tmp + "/qelt",
                    run_dir = tmp + "/run", data = tmpfs + "/dc";
  for (const std::string& d : {pt_mnt, q_mnt, run_dir}) mkdir(d.c_str(), 0755);
  mkdir((tmpfs + "/under").c_str(), 0755);
  mkdir((tmpfs + "/under/d").c_str(), 0755);
  mkdir((tmpfs + "/under/n").c_str(), 0755);
  for (int i = 0; i < ENTRIES; i++)
    close(open((tmpfs + "/under/d/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));

  // The cluster, its namespace on the tmpfs, with the same directory.
  devcluster::dev_cluster cl;
  std::string err;
  mkdir(data.c_str(), 0755);
  if (!cl.start_text(std::string(bench_mount::CLUSTER_HEAD) + "oss 3 127.0.0.1 0\ntarget 101 3\n", data, &err)) {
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
    // Names built by append: GCC 12 at -O3 reports a false overlap for "f" + std::to_string(i) here.
    for (int i = 0; i < ENTRIES; i++)
      space.store.create(out.eid, std::string("f").append(std::to_string(i)), file, nullptr);
  }
  const std::string conf = tmp + "/client.conf";
  {
    std::ofstream c(conf);
    c << cl.client_conf() << "log_level = 1\n";
  }

  const std::string pt_bin = bench_mount::build_passthrough(e);
  if (pt_bin.empty()) return 2;
  const pid_t qd = bench_mount::start_qeltd(e.qeltd, run_dir);
  if (qd < 0) {
    fprintf(stderr, "bench_mount_meta: qeltd did not come up (see %s)\n", tmp.c_str());
    return 1;
  }

  figures pt, q;
  for (int r = 0; r < rounds; r++) {
    const pid_t p = bench_mount::start_passthrough(e, pt_bin, tmpfs + "/under", pt_mnt);
    if (p < 0) return 1;
    measure(pt_mnt + "/d", &pt);
    measure_changes(pt_mnt + "/n", &pt);
    bench_mount::run("umount " + pt_mnt);
    waitpid(p, nullptr, 0);

    if (!bench_mount::mount_qelt(e, run_dir, q_mnt, conf)) {
      fprintf(stderr, "bench_mount_meta: the qelt mount failed (see %s/qeltd.log)\n", run_dir.c_str());
      kill(qd, SIGKILL);
      return 1;
    }
    measure(q_mnt + "/d", &q);
    measure_changes(q_mnt + "/n", &q);
    bench_mount::run("umount " + q_mnt);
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
    const double a = bench_mount::median(pt.*(row.v)), b = bench_mount::median(q.*(row.v));
    printf("%-20s %14.0f %10.0f %16.2f\n", row.name, a, b, a > 0 ? b / a : 0);
  }

  bench_mount::stop(qd);
  cl.stop();
  bench_mount::leave(e);
  return 0;
}

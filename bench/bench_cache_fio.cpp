// File data through a mount with the page cache on, beside the same mount uncached and beside
// libfuse's pass-through example over tmpfs: fio jobs side by side and interleaved in one run,
// printed as ratios. Warm re-reads should stand far above the uncached mount; 4 KiB sequential
// writes should leave the client as large requests (the storage server's mean write size is
// printed for both modes). devcluster runs in this process with its chunk files on a tmpfs; the
// mounts are served by the build's qeltd. The pass-through example is built here from the
// libfuse3-dev package's examples and runs at its defaults.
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

#include "bench/mount_bench.h"
#include "devcluster/dc_cluster.h"
#include "devcluster/dc_oss.h"

namespace {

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

// MiB/s of one fio job.
double fio(const std::string& dir, const job& j) {
  const std::string file = dir + "/fio." + j.rw + "." + j.bs;
  const std::string base =
      std::string("--name=b --ioengine=psync --numjobs=1 --filename=") + file + " --bs=" + j.bs + " --size=" + j.size;
  if (j.warm || strstr(j.rw, "read")) bench_mount::fio_mibs(base + " --rw=write --bs=1M", true);
  if (j.warm) bench_mount::fio_mibs(base + " --rw=read", false);
  const std::string extra = strstr(j.name, "verify") ? " --verify=crc32c --do_verify=1" : "";
  return bench_mount::fio_mibs(base + " --rw=" + j.rw + extra, strstr(j.rw, "write") != nullptr);
}

double mean_write(devcluster::oss_role& oss) {
  std::vector<uint64_t> w = oss.write_sizes();
  oss.clear_sizes();
  return w.empty() ? 0 : (double)std::accumulate(w.begin(), w.end(), (uint64_t)0) / (double)w.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  bench_mount::env e;
  if (int rc = bench_mount::enter(&e, "bench_cache_fio")) return rc;
  const std::string tmp = e.tmp, tmpfs = e.tmpfs, pt_mnt = tmp + "/passthrough", c_mnt = tmp + "/cached",
                    u_mnt = tmp + "/uncached", run_dir = tmp + "/run", data = tmpfs + "/dc";
  for (const std::string& d : {pt_mnt, c_mnt, u_mnt, run_dir}) mkdir(d.c_str(), 0755);
  mkdir((tmpfs + "/under").c_str(), 0755);
  mkdir(data.c_str(), 0755);

  devcluster::dev_cluster cl;
  std::string err;
  if (!cl.start_text(std::string(bench_mount::CLUSTER_HEAD) +
                         "oss 3 127.0.0.1 0\ntarget 101 3\nchunk_size 4194304\nroot_mode 1777\n",
                     data, &err)) {
    fprintf(stderr, "bench_cache_fio: the cluster did not start: %s\n", err.c_str());
    return 1;
  }
  devcluster::oss_role& oss = cl.oss(3);
  const std::string c_conf = tmp + "/cached.conf", u_conf = tmp + "/uncached.conf";
  std::ofstream(c_conf) << cl.client_conf() << "log_level = 1\nclient_cache_type = cache\n";
  std::ofstream(u_conf) << cl.client_conf() << "log_level = 1\n";

  const std::string pt_bin = bench_mount::build_passthrough(e);
  if (pt_bin.empty()) return 2;
  const pid_t pt = bench_mount::start_passthrough(e, pt_bin, tmpfs + "/under", pt_mnt);
  const pid_t qd = bench_mount::start_qeltd(e.qeltd, run_dir);
  const bool ready = pt > 0 && qd > 0 && bench_mount::mount_qelt(e, run_dir, c_mnt, c_conf) &&
                     bench_mount::mount_qelt(e, run_dir, u_mnt, u_conf);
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
    const double t = bench_mount::median(through), u = bench_mount::median(unc), c = bench_mount::median(cac);
    printf("%-20s %14.0f %10.0f %10.0f %16.2f %12.2f %10.0f %10.0f\n", j.name, t, u, c, u > 0 ? c / u : 0,
           t > 0 ? c / t : 0, wu / 1024.0, wc / 1024.0);
    fflush(stdout);
  }

  for (const std::string& m : {c_mnt, u_mnt, pt_mnt}) bench_mount::run("umount " + m + " 2>&1");
  bench_mount::stop(qd);
  waitpid(pt, nullptr, 0);
  cl.stop();
  bench_mount::leave(e);
  return 0;
}

// Metadata through a mount: one directory of 5000 empty files made, stat'ed warm (slice by slice,
// each a second pass right after a first, untimed one), stat'ed after the host's dentry and inode
// caches were dropped, listed, and removed once every name's caches ran out, on a `mount -t qelt` of
// devcluster (run in this process; the mount is served by the build's qeltd) and on libfuse's
// pass-through example over tmpfs at its defaults, interleaved round by round. Beside each figure:
// the FUSE requests each file system received per operation (in a pass of their own, untimed:
// qeltd's own counts, over either channel; the pass-through's reads of /dev/fuse, by strace), the
// requests the cluster's servers answered per operation, and the CPU time per operation of qeltd
// and of devcluster (this process's threads but the one that makes the calls).
//
// usage (root): bench_mount_meta [rounds]   (3 by default; build Release)
// Prints one line per figure:
//   meta NAME UNIT qelt(median min max) passthrough(median min max) ratio(median min max)
//        qelt-fuse/op passthrough-fuse/op server-requests/op qeltd-us/op devcluster-us/op
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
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
// Warm stats go over this many names at a time: a first pass over all 5000 at cold speed takes
// about as long as the caches' 1 s validity (both file systems'), and would time expired names.
const int WARM_SLICE = 500;
// Longer than either file system's entry validity (the client's cache_inode_valid_ms and the
// pass-through's entry timeout, 1 s each): unlinks start with every name to be looked up again.
const int EXPIRE_MS = 1200;

enum phase { CREATE, STAT_WARM, STAT_COLD, READDIR, UNLINK, NPHASES };
const char* const PHASE_NAME[NPHASES] = {"create", "stat_warm", "stat_after_drop_caches", "readdir", "unlink"};
const char* const PHASE_UNIT[NPHASES] = {"ops/s", "ops/s", "ops/s", "entries/s", "ops/s"};
// Operations a phase counts: readdir's are the entries it returns.
const double PHASE_OPS[NPHASES] = {ENTRIES, ENTRIES, ENTRIES, (double)ENTRIES* LISTINGS, ENTRIES};

double seconds_of(const std::function<bool()>& fn, bool* ok) {
  auto t0 = std::chrono::steady_clock::now();
  *ok = fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string name(const std::string& dir, int i) { return std::string(dir).append("/f").append(std::to_string(i)); }

void drop_caches() {
  sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
}

bool stat_range(const std::string& dir, int from, int to) {
  struct stat st;
  for (int i = from; i < to; i++)
    if (stat(name(dir, i).c_str(), &st) != 0) return false;
  return true;
}

// One phase over dir (the warm stats: over the names [from, to)); false when an operation failed.
bool run_phase(phase p, const std::string& dir, int from = 0, int to = ENTRIES) {
  switch (p) {
    case CREATE:
      for (int i = 0; i < ENTRIES; i++) {
        const int fd = open(name(dir, i).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0 || close(fd) != 0) return false;
      }
      return true;
    case STAT_WARM:
    case STAT_COLD:
      return stat_range(dir, from, to);
    case READDIR: {
      long names = 0;
      for (int r = 0; r < LISTINGS; r++) {
        DIR* d = opendir(dir.c_str());
        if (!d) return false;
        while (struct dirent* e = readdir(d)) names += e->d_name[0] != '.';
        closedir(d);
      }
      return names == (long)ENTRIES * LISTINGS;
    }
    case UNLINK:
      for (int i = 0; i < ENTRIES; i++)
        if (unlink(name(dir, i).c_str()) != 0) return false;
      return true;
    default:
      return false;
  }
}

double process_cpu_s(pid_t pid) {
  std::string s = bench_mount::read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = s.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(s.substr(paren + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> f; i++) {
    if (i == 14) ut = strtoull(f.c_str(), nullptr, 10);
    if (i == 15) st = strtoull(f.c_str(), nullptr, 10);
  }
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// The CPU of this process's threads but the calling one: devcluster's servers.
double others_cpu_s() {
  struct rusage self, thread;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_THREAD, &thread);
  auto s = [](const struct rusage& r) {
    return (double)(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (double)(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  return s(self) - s(thread);
}

// strace counting pid's reads of /dev/fuse (the pass-through's requests), attached; stop_count
// ends it and returns the count.
pid_t start_count(pid_t pid, const std::string& out) {
  const pid_t s = bench_mount::spawn({"/usr/bin/strace", "-f", "-c", "-o", out, "-e", "trace=read,readv,splice", "-P",
                                      "/dev/fuse", "-p", std::to_string(pid)},
                                     out + ".log");
  // strace says so for every thread it attached to; the last one comes within a moment.
  bench_mount::wait_for([&] { return bench_mount::read_text(out + ".log").find("attached") != std::string::npos; }, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return s;
}

double stop_count(pid_t s, const std::string& out) {
  if (s <= 0) return -1;
  kill(s, SIGINT);
  waitpid(s, nullptr, 0);
  // The summary's last line: "100.00 SECONDS USECS/CALL CALLS [ERRORS] total"; strace writes no
  // summary at all when no call was traced (a warm pass), so an empty file counts none.
  if (access(out.c_str(), F_OK) != 0) return -1;
  std::istringstream in(bench_mount::read_text(out));
  double calls = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::vector<std::string> f;
    for (std::string x; w >> x;) f.push_back(x);
    if (f.size() >= 4 && f.back() == "total") calls = atof(f[3].c_str());
  }
  return calls;
}

// The FUSE requests qeltd has read so far on either channel ("qeltd fuse-requests": the opcodes'
// counts, before its channel lines); strace sees only those read from /dev/fuse.
double qeltd_requests(const std::string& qeltd, const std::string& run_dir) {
  const std::string cmd = "QELT_RUN_DIR=" + run_dir + " " + qeltd + " fuse-requests 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double n = 0;
  long op, count;
  while (fscanf(p, "%ld %ld", &op, &count) == 2) n += (double)count;
  pclose(p);
  return n;
}

struct target {
  std::vector<double> rate[NPHASES];
  double fuse_per_op[NPHASES] = {-1, -1, -1, -1, -1};
};

// The requests every server of the cluster answered so far.
unsigned long long server_requests(devcluster::dev_cluster& cl) {
  unsigned long long n = 0;
  for (size_t i = 0; i < cl.mgr_count(); i++) n += cl.mgr_srv(i).requests();
  for (const auto& m : cl.desc().mdss) n += cl.mds_srv(m.id).requests();
  for (const auto& o : cl.desc().osss) n += cl.oss_srv(o.id).requests();
  return n;
}

double median(std::vector<double> v) { return bench_mount::median(std::move(v)); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  bench_mount::env e;
  if (int rc = bench_mount::enter(&e, "bench_mount_meta", false)) return rc;
  if (access("/usr/bin/strace", X_OK) != 0) fprintf(stderr, "bench_mount_meta: no strace: FUSE requests not counted\n");
  const std::string tmp = e.tmp, tmpfs = e.tmpfs, pt_mnt = tmp + "/passthrough", q_mnt = tmp + "/qelt",
                    run_dir = tmp + "/run", data = tmpfs + "/dc";
  for (const std::string& d : {pt_mnt, q_mnt, run_dir}) mkdir(d.c_str(), 0755);
  mkdir((tmpfs + "/under").c_str(), 0755);

  // The cluster, its namespace on the tmpfs.
  devcluster::dev_cluster cl;
  std::string err;
  mkdir(data.c_str(), 0755);
  std::string desc = std::string(bench_mount::CLUSTER_HEAD) + "oss 3 127.0.0.1 0\ntarget 101 3\n";
  // The servers' spin for the next request, as bench/run.sh sets it (its default otherwise).
  if (const char* spin = getenv("QELT_BENCH_BUSY_POLL_US")) desc += std::string("busy_poll_us ") + spin + "\n";
  if (!cl.start_text(desc, data, &err)) {
    fprintf(stderr, "bench_mount_meta: the cluster did not start: %s\n", err.c_str());
    return 1;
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

  target pt, q;
  double rt_per_op[NPHASES] = {}, qcpu_per_op[NPHASES] = {}, dcpu_per_op[NPHASES] = {};
  std::vector<double> ratio[NPHASES];
  // Round 0 counts the FUSE requests (strace slows both file systems: none of its times is kept).
  for (int r = 0; r <= rounds; r++) {
    const bool counting = r == 0;
    double qrate[NPHASES] = {}, prate[NPHASES] = {};
    for (int which = 0; which < 2; which++) {
      const bool is_q = which == 0;
      pid_t server = -1;
      if (is_q) {
        if (!bench_mount::mount_qelt(e, run_dir, q_mnt, conf)) {
          fprintf(stderr, "bench_mount_meta: the qelt mount failed (see %s/qeltd.log)\n", run_dir.c_str());
          kill(qd, SIGKILL);
          return 1;
        }
        server = qd;
      } else {
        server = bench_mount::start_passthrough(e, pt_bin, tmpfs + "/under", pt_mnt);
        if (server < 0) return 1;
      }
      const std::string dir = (is_q ? q_mnt : pt_mnt) + "/d" + std::to_string(r);
      if (mkdir(dir.c_str(), 0755) != 0) return 1;
      for (int p = 0; p < NPHASES; p++) {
        if (p == STAT_COLD) drop_caches();
        if (p == UNLINK) std::this_thread::sleep_for(std::chrono::milliseconds(EXPIRE_MS));
        // The warm stats are timed slice by slice, each right after its untimed first pass; the
        // FUSE requests, server requests and CPU are those of the timed passes.
        const int slices = p == STAT_WARM ? (ENTRIES + WARM_SLICE - 1) / WARM_SLICE : 1;
        double secs = 0, fuse_calls = 0, qcpu = 0, dcpu = 0;
        unsigned long long rq = 0;
        for (int sl = 0; sl < slices; sl++) {
          const int from = p == STAT_WARM ? sl * WARM_SLICE : 0;
          const int to = p == STAT_WARM ? std::min(ENTRIES, from + WARM_SLICE) : ENTRIES;
          if (p == STAT_WARM && !run_phase((phase)p, dir, from, to)) return 1;
          const std::string count_out = tmp + "/strace." + std::to_string(which) + "." + std::to_string(p);
          const pid_t tracer = counting && !is_q ? start_count(server, count_out) : -1;
          const double q_read0 = counting && is_q ? qeltd_requests(e.qeltd, run_dir) : 0;
          const unsigned long long rq0 = server_requests(cl);
          const double qc0 = process_cpu_s(qd), dc0 = others_cpu_s();
          bool ok = false;
          secs += seconds_of([&] { return run_phase((phase)p, dir, from, to); }, &ok);
          qcpu += process_cpu_s(qd) - qc0;
          dcpu += others_cpu_s() - dc0;
          rq += server_requests(cl) - rq0;
          if (!ok) {
            fprintf(stderr, "bench_mount_meta: %s on %s failed: %s\n", PHASE_NAME[p], dir.c_str(), strerror(errno));
            return 1;
          }
          if (counting) {
            const double n = is_q ? qeltd_requests(e.qeltd, run_dir) - q_read0 : stop_count(tracer, count_out);
            fuse_calls = n < 0 || fuse_calls < 0 ? -1 : fuse_calls + n;
          }
        }
        const double ops = PHASE_OPS[p];
        if (counting) {
          (is_q ? q : pt).fuse_per_op[p] = fuse_calls < 0 ? -1 : fuse_calls / ops;
          continue;
        }
        (is_q ? qrate : prate)[p] = ops / secs;
        if (is_q && r == 1) {
          // The server requests and CPU of one round, by then past the first mount's start.
          rt_per_op[p] = (double)rq / ops;
          qcpu_per_op[p] = qcpu * 1e6 / ops;
          dcpu_per_op[p] = dcpu * 1e6 / ops;
        }
      }
      rmdir(dir.c_str());
      if (is_q) {
        bench_mount::run("umount " + q_mnt);
      } else {
        bench_mount::run("umount " + pt_mnt);
        waitpid(server, nullptr, 0);
      }
    }
    if (counting) continue;
    for (int p = 0; p < NPHASES; p++) {
      q.rate[p].push_back(qrate[p]);
      pt.rate[p].push_back(prate[p]);
      if (prate[p] > 0) ratio[p].push_back(qrate[p] / prate[p]);
    }
  }

  for (int p = 0; p < NPHASES; p++) {
    auto mm = [](const std::vector<double>& v, const char* f) {
      char b[128];
      snprintf(b, sizeof(b), f, median(v), *std::min_element(v.begin(), v.end()),
               *std::max_element(v.begin(), v.end()));
      return std::string(b);
    };
    printf("meta %s %s %s %s %s %.3f %.3f %.3f %.1f %.1f\n", PHASE_NAME[p], PHASE_UNIT[p],
           mm(q.rate[p], "%.0f %.0f %.0f").c_str(), mm(pt.rate[p], "%.0f %.0f %.0f").c_str(),
           mm(ratio[p], "%.3f %.3f %.3f").c_str(), q.fuse_per_op[p], pt.fuse_per_op[p], rt_per_op[p], qcpu_per_op[p],
           dcpu_per_op[p]);
  }
  bench_mount::stop(qd);
  cl.stop();
  bench_mount::leave(e);
  return 0;
}

// QoS limits through a mount: fio inside directories with a bandwidth limit and with an I/O-count
// limit, and fstat calls and creates inside a directory with a metadata limit, each measured over
// 10 s after a 2 s ramp, printed as measured / limit; the same runs in a directory without limits
// show what the mount does unthrottled. The limits hold when each ratio is within 0.9 to 1.1.
//
// usage (root): bench_qos [seconds]   (10 by default; build Release; needs fio)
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

const int RAMP_S = 2;

// The number after "key" : in the JSON object that starts at from.
double json_number(const std::string& text, size_t from, const std::string& key) {
  const size_t at = text.find("\"" + key + "\"", from);
  if (at == std::string::npos) return -1;
  const size_t colon = text.find(':', at);
  return colon == std::string::npos ? -1 : strtod(text.c_str() + colon + 1, nullptr);
}

// One fio job of `seconds` after the ramp: bytes and I/Os per second of its direction.
struct fio_result {
  double bps = -1, iops = -1;
};
fio_result fio(const std::string& file, const char* rw, const char* bs, int seconds) {
  const std::string out =
      bench_mount::run("fio --name=q --filename=" + file + " --rw=" + rw + " --bs=" + bs +
                       " --size=64m --ioengine=psync --time_based --runtime=" + std::to_string(seconds) +
                       " --ramp_time=" + std::to_string(RAMP_S) + " --output-format=json 2>/dev/null");
  const size_t jobs = out.find("\"jobs\"");
  // The direction's object, not an option whose value names it ("rw" : "write").
  const size_t dir = out.find(std::string("\"") + (strstr(rw, "read") ? "read" : "write") + "\" : {", jobs);
  fio_result r;
  if (jobs == std::string::npos || dir == std::string::npos) return r;
  r.bps = json_number(out, dir, "bw_bytes");
  r.iops = json_number(out, dir, "iops");
  return r;
}

// Directories made per second in dir, counted over `seconds` after the ramp.
double mkdirs_per_second(const std::string& dir, int seconds) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now(), counted = start + std::chrono::seconds(RAMP_S),
             end = counted + std::chrono::seconds(seconds);
  long n = 0, made = 0;
  for (auto now = start; now < end; now = clock::now()) {
    if (mkdir((dir + "/d" + std::to_string(n++)).c_str(), 0755) == 0 && now >= counted) made++;
  }
  return (double)made / seconds;
}

// fstat calls per second of a file in dir: each is one GETATTR, one metadata request.
double fstats_per_second(const std::string& dir, int seconds) {
  using clock = std::chrono::steady_clock;
  const int fd = open((dir + "/probe").c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return -1;
  const auto start = clock::now(), counted = start + std::chrono::seconds(RAMP_S),
             end = counted + std::chrono::seconds(seconds);
  long made = 0;
  struct stat st;
  for (auto now = start; now < end; now = clock::now())
    if (fstat(fd, &st) == 0 && now >= counted) made++;
  close(fd);
  return (double)made / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 10;
  bench_mount::env e;
  if (int rc = bench_mount::enter(&e, "bench_qos")) return rc;
  const std::string tmp = e.tmp, mnt = tmp + "/qelt", run_dir = tmp + "/run", data = e.tmpfs + "/dc";
  for (const std::string& d : {mnt, run_dir}) mkdir(d.c_str(), 0755);
  mkdir(data.c_str(), 0755);

  // Limits: bandwidth 8 MiB/s each way, 200 I/Os a second each way, 100 metadata requests a second.
  const double bw = 8388608, iops = 200, qps = 100;
  devcluster::dev_cluster cl;
  std::string err;
  if (!cl.start_text(std::string(bench_mount::CLUSTER_HEAD) + "oss 3 127.0.0.1 0\ntarget 101 3\ntarget 102 3\n", data,
                     &err)) {
    fprintf(stderr, "bench_qos: the cluster did not start: %s\n", err.c_str());
    return 1;
  }
  const std::string conf = tmp + "/client.conf";
  std::ofstream(conf) << cl.client_conf();
  const pid_t qd = bench_mount::start_qeltd(e.qeltd, run_dir);
  if (qd < 0) {
    fprintf(stderr, "bench_qos: qeltd did not come up (see %s)\n", tmp.c_str());
    return 1;
  }
  if (!bench_mount::mount_qelt(e, run_dir, mnt, conf)) {
    fprintf(stderr, "bench_qos: the qelt mount failed (see %s/qeltd.log)\n", run_dir.c_str());
    kill(qd, SIGKILL);
    return 1;
  }
  for (const char* d : {"/bw", "/io", "/md", "/free", "/free/md"}) mkdir((mnt + d).c_str(), 0755);
  cl.quota_command("qos - /bw 8388608 8388608 0 0 0 0 0");
  cl.quota_command("qos - /io 0 0 0 200 200 0 0");
  cl.quota_command("qos - /md 0 0 0 0 0 0 100");
  // The client's QoS round makes one node per directory.
  if (!bench_mount::wait_for([&] {
        const std::string log = bench_mount::read_text(run_dir + "/qeltd.log");
        size_t c = 0;
        for (size_t at = log.find("qos init succ"); at != std::string::npos; at = log.find("qos init succ", at + 1))
          c++;
        return c >= 3;
      })) {
    fprintf(stderr, "bench_qos: the client did not take the QoS directories (see %s/qeltd.log)\n", run_dir.c_str());
    kill(qd, SIGKILL);
    return 1;
  }

  printf("%d s after a %d s ramp; measured / limit (0.9 to 1.1 holds), and the same without a limit\n", seconds,
         RAMP_S);
  printf("%-28s %14s %14s %8s %16s\n", "", "limit", "measured", "ratio", "unthrottled");
  auto row = [](const char* name, double limit, double got, double free_got) {
    printf("%-28s %14.0f %14.0f %8.3f %16.0f\n", name, limit, got, limit > 0 ? got / limit : 0, free_got);
  };
  const fio_result bw_w = fio(mnt + "/bw/f", "write", "64k", seconds),
                   free_w = fio(mnt + "/free/f", "write", "64k", seconds);
  row("write bytes/s, 64 KiB", bw, bw_w.bps, free_w.bps);
  const fio_result bw_r = fio(mnt + "/bw/f", "read", "64k", seconds),
                   free_r = fio(mnt + "/free/f", "read", "64k", seconds);
  row("read bytes/s, 64 KiB", bw, bw_r.bps, free_r.bps);
  const fio_result io_w = fio(mnt + "/io/f", "randwrite", "4k", seconds),
                   free_iw = fio(mnt + "/free/g", "randwrite", "4k", seconds);
  row("write I/Os/s, 4 KiB", iops, io_w.iops, free_iw.iops);
  const fio_result io_r = fio(mnt + "/io/f", "randread", "4k", seconds),
                   free_ir = fio(mnt + "/free/g", "randread", "4k", seconds);
  row("read I/Os/s, 4 KiB", iops, io_r.iops, free_ir.iops);
  const double st = fstats_per_second(mnt + "/md", seconds), free_st = fstats_per_second(mnt + "/free/md", seconds);
  row("fstat/s (metadata)", qps, st, free_st);
  // Through FUSE a mkdir is several requests of the limit (the kernel's GETATTR of the directory,
  // the mkdir, the new entry's attributes): its ratio is below 1 by that factor.
  const double md = mkdirs_per_second(mnt + "/md", seconds), free_md = mkdirs_per_second(mnt + "/free/md", seconds);
  row("mkdir/s (creates)", qps, md, free_md);

  bench_mount::run("umount " + mnt);
  bench_mount::stop(qd);
  cl.stop();
  bench_mount::leave(e);
  return 0;
}

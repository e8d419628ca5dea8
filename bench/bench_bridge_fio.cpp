// Files through the mount: the same fio jobs on tmpfs, on libfuse's pass-through example over
// that tmpfs, on the tests' in-memory file system mounted through mount.qelt and qeltd (the
// bridge's own cost), and on `mount -t qelt` of devcluster with its chunk files on the tmpfs,
// over one target, over four targets (256 KiB chunks, so that a 1 MiB request spans all four) and
// over a mirror group, side by side and interleaved in one run, printed as ratios to the
// pass-through figures. Then the same jobs at library level: this process loads the module,
// mounts each cluster at kernel level and calls the file operations from its own threads, with
// no FUSE in between, to show the bridge's share. The
// pass-through example is built here from the libfuse3-dev package's examples (never kept in the
// repository) and runs at its defaults, the kernel's caches on, as its users run it.
//
// usage (root): bench_bridge_fio [rounds] [lib] [JOB...]   (median of the rounds, 1 by default;
// build Release). "lib" runs the library level only; JOB words keep the jobs whose name holds one
// of them ("4k" keeps both random 4 KiB reads and the random write).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/mount_bench.h"
#include "devcluster/dc_cluster.h"
#include "kernel/cred.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/mnt_idmapping.h"
#include "kernel/namei.h"
#include "kernel/path.h"
#include "kernel/uio.h"
#include "source/main/main.h"

namespace {

struct job {
  const char* name;
  const char* rw;
  size_t bs;
  int jobs;
};

const job JOBS[] = {
    {"seq write 1M x1", "write", 1 << 20, 1},   {"seq write 1M x4", "write", 1 << 20, 4},
    {"seq read 1M x1", "read", 1 << 20, 1},     {"seq read 1M x4", "read", 1 << 20, 4},
    {"rand read 4k x1", "randread", 4096, 1},   {"rand read 4k x4", "randread", 4096, 4},
    {"rand write 4k x1", "randwrite", 4096, 1},
};
// Bytes per job's file, and the time a job may take.
const size_t FILE_SIZE = 128u << 20;
const int RUNTIME_S = 5;

// The storage layouts of the qelt columns; a mirror directory's new files are mirrored.
struct layout {
  const char* name;
  const char* targets;
  bool mirror;
};
const layout LAYOUTS[] = {
    {"1 target", "oss 3 127.0.0.1 0\ntarget 101 3\n", false},
    {"4 targets",
     "chunk_size 262144\noss 3 127.0.0.1 0\noss 4 127.0.0.1 0\ntarget 101 3\ntarget 102 3\ntarget 201 4\ntarget "
     "202 4\n",
     false},
    {"mirror", "oss 3 127.0.0.1 0\noss 4 127.0.0.1 0\ntarget 101 3\ntarget 201 4\nmirror 1 101 201\n", true},
};
// The bandwidth of one fio job in MiB/s, over all its processes. Each process has a file of its
// own in dir, kept for the next job.
double fio(const std::string& dir, const job& j) {
  return bench_mount::fio_mibs("--name=b --ioengine=psync --group_reporting --runtime=" + std::to_string(RUNTIME_S) +
                                   " --directory=" + dir + " --numjobs=" + std::to_string(j.jobs) + " --rw=" + j.rw +
                                   " --bs=" + std::to_string(j.bs) + " --size=" + std::to_string(FILE_SIZE),
                               strstr(j.rw, "write") != nullptr);
}

// --- library level: the file operations called from this process's threads ---------------------

struct file* lib_open(struct vfsmount* mnt, struct dentry* dir, const std::string& name) {
  struct dentry* d = lookup_one_len_unlocked(name.c_str(), dir, (int)name.size());
  if (IS_ERR(d)) return nullptr;
  if (!d_really_is_positive(d) && vfs_create(&nop_mnt_idmap, d_inode(dir), d, S_IFREG | 0644, false) != 0) {
    dput(d);
    return nullptr;
  }
  struct path p = {mnt, d};
  struct file* f = dentry_open(&p, O_RDWR, current_cred());
  dput(d);
  return IS_ERR(f) ? nullptr : f;
}

ssize_t lib_io(struct file* f, bool write, char* buf, size_t n, loff_t pos) {
  struct kvec kv = {buf, n};
  struct iov_iter iter;
  iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &kv, 1, n);
  struct kiocb kio;
  init_sync_kiocb(&kio, f);
  kio.ki_pos = pos;
  return write ? f->f_op->write_iter(&kio, &iter) : f->f_op->read_iter(&kio, &iter);
}

// The job as fio runs it: each thread on its file lib.<n> (beside fio's b.<n>.0), sequential or at random aligned
// offsets, until the file is done or the runtime is over. MiB/s over all threads, -1 on a failed call.
// The process's CPU time in µs (every thread: the callers and the in-process servers).
double process_cpu_us() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

double lib_job(struct vfsmount* mnt, struct dentry* dir, const job& j, double* cpu_per_op) {
  const bool write = strstr(j.rw, "write") != nullptr, random = strstr(j.rw, "rand") != nullptr;
  std::vector<struct file*> files;
  for (int t = 0; t < j.jobs; t++) {
    struct file* f = lib_open(mnt, dir, "lib." + std::to_string(t));
    if (!f) return -1;
    // A read needs the whole file there first, as fio lays it out.
    if (!write && i_size_read(file_inode(f)) < (loff_t)FILE_SIZE) {
      std::vector<char> buf(1 << 20, 'x');
      for (size_t off = 0; off < FILE_SIZE; off += buf.size())
        if (lib_io(f, true, buf.data(), buf.size(), (loff_t)off) != (ssize_t)buf.size()) return -1;
    }
    files.push_back(f);
  }
  std::vector<uint64_t> done(j.jobs, 0);
  std::vector<bool> failed(j.jobs, false);
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = process_cpu_us();
  const auto end = t0 + std::chrono::seconds(RUNTIME_S);
  std::vector<std::thread> threads;
  for (int t = 0; t < j.jobs; t++)
    threads.emplace_back([&, t] {
      std::vector<char> buf(j.bs, 'y');
      uint64_t x = 88172645463325252ull + (uint64_t)t;
      const size_t blocks = FILE_SIZE / j.bs;
      for (size_t i = 0; i < blocks; i++) {
        size_t blk = i;
        if (random) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          blk = (size_t)(x % blocks);
        }
        if (lib_io(files[t], write, buf.data(), j.bs, (loff_t)(blk * j.bs)) != (ssize_t)j.bs) {
          failed[t] = true;
          return;
        }
        done[t] += j.bs;
        if ((i & 63) == 63 && std::chrono::steady_clock::now() > end) return;
      }
    });
  for (std::thread& t : threads) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = process_cpu_us() - cpu0;
  uint64_t bytes = 0;
  bool bad = false;
  for (int t = 0; t < j.jobs; t++) {
    bytes += done[t];
    bad = bad || failed[t];
  }
  *cpu_per_op = bytes ? cpu / (double)(bytes / j.bs) : 0;
  for (struct file* f : files) {
    filp_flush(f, nullptr);
    fput(f);
  }
  return bad ? -1 : bytes / s / (1024.0 * 1024.0);
}

// A cluster of one layout with its bench directory "b" (mirrored for the mirror layout).
bool start_cluster(devcluster::dev_cluster* cl, const layout& l, const std::string& data, std::string* err) {
  mkdir(data.c_str(), 0755);
  if (!cl->start_text(std::string(bench_mount::CLUSTER_HEAD) + l.targets, data, err)) return false;
  devcluster::meta_entry dir, out;
  dir.type = ENTRY_TYPE_DIR;
  dir.mode = 040777;
  devcluster::meta_space& space = cl->space(cl->desc().mdss[0].id);
  if (space.store.create("qecf", "b", dir, &out) != 0) return false;
  if (l.mirror) space.store.xattr_set(out.eid, "user.devcluster.pattern", "mirror", 0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 1;
  bool lib_only = false;
  std::vector<std::string> wanted;
  for (int a = 2; a < argc; a++) {
    if (strcmp(argv[a], "lib") == 0)
      lib_only = true;
    else
      wanted.push_back(argv[a]);
  }
  auto job_wanted = [&](const job& j) {
    if (wanted.empty()) return true;
    for (const std::string& w : wanted)
      if (strstr(j.name, w.c_str())) return true;
    return false;
  };
  bench_mount::env e;
  if (int rc = bench_mount::enter(&e, "bench_bridge_fio")) return rc;
  const std::string testfs_qeltd = e.qeltd.substr(0, e.qeltd.rfind('/')) + "/testfs/qeltd";
  if (access(testfs_qeltd.c_str(), X_OK) != 0) {
    fprintf(stderr, "bench_bridge_fio: %s is not built\n", testfs_qeltd.c_str());
    return 2;
  }
  const std::string tmp = e.tmp, tmpfs = e.tmpfs, pt_mnt = tmp + "/passthrough", br_mnt = tmp + "/bridge",
                    br_run = tmp + "/run-testfs", q_run = tmp + "/run";
  for (const std::string& d : {pt_mnt, br_mnt, br_run, q_run}) mkdir(d.c_str(), 0755);
  mkdir((tmpfs + "/plain").c_str(), 0755);
  mkdir((tmpfs + "/under").c_str(), 0755);
  const std::string pt_bin = bench_mount::build_passthrough(e);
  if (pt_bin.empty()) return 2;

  // The clusters, their chunk files and namespaces on the tmpfs.
  const size_t NL = sizeof(LAYOUTS) / sizeof(LAYOUTS[0]);
  std::vector<std::unique_ptr<devcluster::dev_cluster>> clusters;
  std::vector<std::string> q_mnts, confs;
  for (size_t i = 0; i < NL; i++) {
    clusters.push_back(std::make_unique<devcluster::dev_cluster>());
    std::string err;
    if (!start_cluster(clusters[i].get(), LAYOUTS[i], tmpfs + "/dc" + std::to_string(i), &err)) {
      fprintf(stderr, "bench_bridge_fio: the %s cluster did not start: %s\n", LAYOUTS[i].name, err.c_str());
      return 1;
    }
    q_mnts.push_back(tmp + "/qelt" + std::to_string(i));
    mkdir(q_mnts[i].c_str(), 0755);
    confs.push_back(tmp + "/client" + std::to_string(i) + ".conf");
    std::ofstream c(confs[i]);
    c << clusters[i]->client_conf() << "log_level = 1\n";
  }

  const pid_t pt = bench_mount::start_passthrough(e, pt_bin, tmpfs + "/under", pt_mnt);
  const pid_t bd = bench_mount::start_qeltd(testfs_qeltd, br_run), qd = bench_mount::start_qeltd(e.qeltd, q_run);
  bool ready = pt > 0 && bd > 0 && qd > 0;
  if (ready) {
    int rc = 0;
    bench_mount::run("QELT_RUN_DIR=" + br_run + " " + e.helper + " -t qelt.qelt_testfs /bench " + br_mnt, &rc);
    ready = rc == 0 && bench_mount::fuse_mounted(br_mnt);
  }
  for (size_t i = 0; ready && i < NL; i++) ready = bench_mount::mount_qelt(e, q_run, q_mnts[i], confs[i]);
  auto stop_all = [&] {
    for (const std::string& m : q_mnts) bench_mount::run("umount " + m + " 2>&1");
    bench_mount::run("umount " + br_mnt + " 2>&1");
    bench_mount::run("umount " + pt_mnt + " 2>&1");
    bench_mount::stop(bd);
    bench_mount::stop(qd);
    if (pt > 0) waitpid(pt, nullptr, 0);
  };
  if (!ready) {
    fprintf(stderr, "bench_bridge_fio: the mounts did not come up (see %s)\n", tmp.c_str());
    stop_all();
    return 1;
  }

  // Columns: tmpfs, pass-through, the bridge over memory, then qelt over each layout.
  std::vector<std::string> dirs = {tmpfs + "/plain", pt_mnt, br_mnt};
  for (const std::string& m : q_mnts) dirs.push_back(m + "/b");
  std::vector<std::vector<double>> fig(sizeof(JOBS) / sizeof(JOBS[0]), std::vector<double>(dirs.size()));
  printf(
      "fio, psync, %zu MiB per process, median of %d interleaved rounds, MiB/s; (x) = ratio to passthrough_ll\n"
      "(4 targets: RAID0 with 256 KiB chunks)\n",
      FILE_SIZE >> 20, rounds);
  printf("%-17s %8s %8s %14s %14s %14s %14s\n", "job", "tmpfs", "passthru", "bridge(mem)", "qelt 1 target",
         "qelt 4 targets", "qelt mirror");
  for (size_t k = 0; k < sizeof(JOBS) / sizeof(JOBS[0]) && !lib_only; k++) {
    const job& j = JOBS[k];
    if (!job_wanted(j)) continue;
    std::vector<std::vector<double>> v(dirs.size());
    for (int r = 0; r < rounds; r++)
      for (size_t c = 0; c < dirs.size(); c++) v[c].push_back(fio(dirs[c], j));
    for (size_t c = 0; c < dirs.size(); c++) fig[k][c] = bench_mount::median(v[c]);
    const double t = fig[k][1];
    printf("%-17s %8.0f %8.0f", j.name, fig[k][0], t);
    for (size_t c = 2; c < dirs.size(); c++) {
      char cell[32];
      snprintf(cell, sizeof(cell), "%.0f (%.2f)", fig[k][c], t > 0 ? fig[k][c] / t : 0);
      printf(" %14s", cell);
    }
    printf("\n");
    fflush(stdout);
  }
  stop_all();

  // The same jobs at library level, against the same clusters, on files of their own.
  if (init_module() != 0) {
    fprintf(stderr, "bench_bridge_fio: the module did not load\n");
    return 1;
  }
  printf(
      "\nlibrary level (no FUSE): the same jobs from threads of this process, MiB/s; (x) = mount/library;"
      "\n[y] = CPU µs of the whole process (callers and servers) per request\n");
  printf("%-17s %26s %26s %26s\n", "job", "1 target", "4 targets", "mirror");
  std::vector<struct vfsmount*> lib(NL, nullptr);
  std::vector<struct dentry*> lib_dir(NL, nullptr);
  for (size_t i = 0; i < NL; i++) {
    const std::string conf = tmp + "/lib" + std::to_string(i) + ".conf";
    std::ofstream c(conf);
    // Ports of this process's client, away from qeltd's.
    c << clusters[i]->client_conf() << "log_level = 1\nconn_client_port_udp_base = " << 41000 + 100 * i
      << "\nconn_client_port_udp_shift = 10\nmnt_wait_timeout_ms = 0\n";
    c.close();
    std::string opts = "cfg_file=" + conf;
    std::vector<char> raw(opts.begin(), opts.end());
    raw.push_back(0);
    struct vfsmount* m = vfs_kern_mount_by_name("qelt", 0, "qelt:/", raw.data());
    if (IS_ERR(m)) {
      fprintf(stderr, "bench_bridge_fio: the library mount of the %s cluster failed: %ld\n", LAYOUTS[i].name,
              PTR_ERR(m));
      return 1;
    }
    lib[i] = m;
    struct dentry* d = lookup_one_len_unlocked("b", m->mnt_root, 1);
    if (IS_ERR(d) || !d_really_is_positive(d)) return 1;
    lib_dir[i] = d;
  }
  for (size_t k = 0; k < sizeof(JOBS) / sizeof(JOBS[0]); k++) {
    const job& j = JOBS[k];
    if (!job_wanted(j)) continue;
    printf("%-17s", j.name);
    for (size_t i = 0; i < NL; i++) {
      std::vector<double> v, c;
      for (int r = 0; r < rounds; r++) {
        double per_op = 0;
        v.push_back(lib_job(lib[i], lib_dir[i], j, &per_op));
        c.push_back(per_op);
      }
      const double l = bench_mount::median(v), mnt_fig = fig[k][3 + i];
      char cell[48];
      snprintf(cell, sizeof(cell), "%.0f (%.2f) [%.1f]", l, l > 0 ? mnt_fig / l : 0, bench_mount::median(c));
      printf(" %26s", cell);
    }
    printf("\n");
    fflush(stdout);
  }
  for (size_t i = 0; i < NL; i++) {
    dput(lib_dir[i]);
    kern_unmount(lib[i]);
  }
  cleanup_module();
  for (auto& c : clusters) c->stop();
  bench_mount::leave(e);
  return 0;
}

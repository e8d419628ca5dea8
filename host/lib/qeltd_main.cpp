// qeltd: the loaded module. It loads the module at start, takes mounts from mount.qelt over its
// control socket (any number at once), and serves the module's /proc tree through FUSE until
// SIGTERM, SIGINT or "qeltd stop"; then it ends every mount, newest first (a mount still starting
// gets a fatal signal, so its waits end at once), unmounts the tree and unloads the module.
#include "host/lib/qeltd_main.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/control.h"
#include "host/lib/mount_table.h"
#include "host/lib/proc_bridge.h"
#include "host/lib/vfs_bridge.h"
#include "kernel/host/klog.h"
// After the bridge header, which fixes the FUSE API version.
#include <fuse_lowlevel.h>

#include "kernel/printk.h"
#include "source/main/main.h"

namespace {

void usage(FILE* out) {
  const std::string run = qelt_run_dir();
  fprintf(out,
          "usage: qeltd [options]        load the module and serve its /proc tree until stopped\n"
          "       qeltd [options] stop   stop the running qeltd\n"
          "       qeltd fuse-requests    the running qeltd's FUSE requests so far: opcode count, then\n"
          "                              ring COUNT (served by ring queues) and each mount's channel\n"
          "options:\n"
          "  -p, --proc-dir DIR   where the /proc tree is mounted (default %s/proc)\n"
          "  -l, --log-file FILE  append the kernel log to FILE instead of standard error\n"
          "  -P, --pid-file FILE  pid file of the running qeltd (default %s/qeltd.pid)\n"
          "  -h, --help           this text\n"
          "mounts come over %s/qeltd.sock (QELT_RUN_DIR sets the run directory for root)\n"
          "QELT_FUSE_CHANNEL: ring (the default: FUSE over io_uring where the kernel has it, switched\n"
          "  on as root), auto (only where it is on already) or device (/dev/fuse alone)\n",
          run.c_str(), run.c_str(), run.c_str());
}

// mkdir -p with mode 0755 for the directories it makes.
bool make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True once the process has ended (an exited process its parent has not reaped yet counts).
bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat_path = "/proc/" + std::to_string((long)pid) + "/stat";
  FILE* f = fopen(stat_path.c_str(), "r");
  if (!f) return true;
  char line[512] = {};
  bool zombie = false;
  if (fgets(line, sizeof(line), f)) {
    const char* paren = strrchr(line, ')');
    zombie = paren && (paren[1] == ' ') && (paren[2] == 'Z' || paren[2] == 'X');
  }
  fclose(f);
  return zombie;
}

// The pid in the pid file when that process is a qeltd; 0 otherwise.
pid_t running_qeltd(const char* pid_file) {
  FILE* f = fopen(pid_file, "r");
  if (!f) return 0;
  long pid = 0;
  int got = fscanf(f, "%ld", &pid);
  fclose(f);
  if (got != 1 || pid <= 1) return 0;
  // A stale pid file may name some other process by now: only a qeltd is ours to signal.
  std::string comm_path = "/proc/" + std::to_string(pid) + "/comm";
  FILE* c = fopen(comm_path.c_str(), "r");
  if (!c) return 0;
  char comm[32] = {};
  bool ours = fgets(comm, sizeof(comm), c) && strcmp(comm, "qeltd\n") == 0;
  fclose(c);
  return ours && !process_gone((pid_t)pid) ? (pid_t)pid : 0;
}

int do_stop(const char* pid_file) {
  pid_t pid = running_qeltd(pid_file);
  if (!pid) {
    fprintf(stderr, "qeltd: no running qeltd in %s\n", pid_file);
    return 1;
  }
  if (kill(pid, SIGTERM) != 0) {
    fprintf(stderr, "qeltd: cannot stop %d: %s\n", (int)pid, strerror(errno));
    return 1;
  }
  // Unload takes a moment; wait for the process to be gone, for at most 30 s.
  for (int i = 0; i < 300; i++) {
    if (process_gone(pid)) return 0;
    usleep(100 * 1000);
  }
  fprintf(stderr, "qeltd: %d did not stop within 30 s\n", (int)pid);
  return 1;
}

// The FUSE requests the running qeltd has read, one "opcode count" line per opcode seen.
int do_fuse_requests(const std::string& sock_path) {
  int fd = qelt_control_connect(sock_path);
  if (fd < 0) {
    fprintf(stderr, "qeltd: no qeltd listens on %s: %s\n", sock_path.c_str(), strerror(-fd));
    return 1;
  }
  std::string answer;
  const bool ok =
      qelt_control_send(fd, qelt_control_join({"fuse-requests"}), true) && qelt_control_receive(fd, &answer, 64 * 1024);
  close(fd);
  std::vector<std::string> f = qelt_control_split(answer);
  if (!ok || f.size() != 2 || f[0] != "0") {
    fprintf(stderr, "qeltd: no answer to fuse-requests\n");
    return 1;
  }
  fputs(f[1].c_str(), stdout);
  return 0;
}

// SIGTERM and SIGINT reach only the main thread, in its FUSE loop: they are blocked from the
// start, so every thread made meanwhile (the module's, the control server's, the mounts') keeps
// them blocked, and one that came during the load stays pending until the loop takes it. A thread
// that never leaves a long wait would otherwise hold a stop signal unhandled.
sigset_t stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  return stop;
}

bool block_stop_signals() {
  const sigset_t stop = stop_signals();
  return pthread_sigmask(SIG_BLOCK, &stop, nullptr) == 0;
}

// FUSE's handlers (which replace only default ones) take the two signals; one already pending
// ends the session before anything is served.
bool hand_stop_signals_to(struct fuse_session* se) {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  const bool ok = fuse_set_signal_handlers(se) == 0;
  sigset_t pending;
  if (sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1))
    fuse_session_exit(se);
  return ok;
}

void unblock_stop_signals() {
  const sigset_t stop = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

bool write_pid_file(const char* pid_file) {
  std::string tmp = std::string(pid_file) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::string text = std::to_string((long)getpid()) + "\n";
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp.c_str(), pid_file) == 0;
}

// The control socket's server: one thread takes connections, one thread serves each request.
struct control_server {
  int fd = -1;
  std::thread acceptor;
  std::mutex lock;
  std::condition_variable idle;
  int busy = 0;

  static void serve(int conn, int pid) {
    std::string request, answer;
    if (qelt_control_receive(conn, &request, 64 * 1024)) {
      std::vector<std::string> f = qelt_control_split(request);
      if (f.size() == 6 && f[0] == "mount") {
        std::string log;
        int flags = (int)strtoul(f[4].c_str(), nullptr, 10);
        int err = qelt_mounts_add(f[1].c_str(), f[2].c_str(), f[3].c_str(), flags, f[5].c_str(), pid, &log);
        answer = qelt_control_join({std::to_string(-err), log});
      } else if (f.size() == 1 && f[0] == "fuse-requests") {
        uint64_t n[QELT_VFS_OPCODES];
        qelt_vfs_requests(n);
        std::string text;
        for (size_t op = 0; op < QELT_VFS_OPCODES; op++)
          if (n[op]) text += std::to_string(op) + " " + std::to_string(n[op]) + "\n";
        text += qelt_vfs_channels();
        answer = qelt_control_join({"0", text});
      } else {
        answer = qelt_control_join({std::to_string(EINVAL), "qeltd: unknown request\n"});
      }
      qelt_control_send(conn, answer, false);
    }
    close(conn);
  }

  bool start(const std::string& path) {
    fd = qelt_control_listen(path);
    if (fd < 0) {
      fprintf(stderr, "qeltd: cannot listen on %s: %s\n", path.c_str(), strerror(-fd));
      return false;
    }
    acceptor = std::thread([this] {
      int pid = 0;
      for (int conn; (conn = qelt_control_accept_root(fd, &pid)) >= 0;) {
        std::lock_guard<std::mutex> g(lock);
        busy++;
        std::thread([this, conn, pid] {
          serve(conn, pid);
          std::lock_guard<std::mutex> g(lock);
          if (--busy == 0) idle.notify_all();
        }).detach();
      }
    });
    return true;
  }

  // No new requests; those in progress end (a stop of the mounts ends any mount still starting).
  void stop_taking() {
    if (fd < 0) return;
    qelt_control_shutdown(fd);
    acceptor.join();
    close(fd);
    fd = -1;
  }

  void wait_idle() {
    std::unique_lock<std::mutex> g(lock);
    idle.wait(g, [this] { return busy == 0; });
  }
};

}  // namespace

int qeltd_main(int argc, char** argv, void (*after_load)()) {
  const std::string run_dir = qelt_run_dir();
  std::string proc_dir = run_dir + "/proc";
  std::string pid_file = run_dir + "/qeltd.pid";
  const std::string sock_path = qelt_control_path(run_dir);
  const char* log_file = nullptr;
  static const struct option longopts[] = {
      {"proc-dir", required_argument, nullptr, 'p'},
      {"log-file", required_argument, nullptr, 'l'},
      {"pid-file", required_argument, nullptr, 'P'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "p:l:P:h", longopts, nullptr)) != -1) {
    switch (c) {
      case 'p':
        proc_dir = optarg;
        break;
      case 'l':
        log_file = optarg;
        break;
      case 'P':
        pid_file = optarg;
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (optind < argc) {
    if (optind + 1 == argc && strcmp(argv[optind], "stop") == 0) return do_stop(pid_file.c_str());
    if (optind + 1 == argc && strcmp(argv[optind], "fuse-requests") == 0) return do_fuse_requests(sock_path);
    fprintf(stderr, "qeltd: unknown command '%s'\n", argv[optind]);
    usage(stderr);
    return 2;
  }
  if (proc_dir.empty() || proc_dir[0] != '/') {
    fprintf(stderr, "qeltd: the proc directory must be an absolute path\n");
    return 2;
  }

  if (log_file) {
    int fd = open(log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
      fprintf(stderr, "qeltd: cannot open log file %s: %s\n", log_file, strerror(errno));
      return 1;
    }
    close(fd);
    klog_set_file(log_file);
  }
  if (pid_t other = running_qeltd(pid_file.c_str())) {
    printk(KERN_ERR "qeltd: already running as %d\n", (int)other);
    return 1;
  }
  bool dirs = make_dirs(proc_dir) && make_dirs(parent_dir(pid_file));
  // A qeltd that was killed leaves its /proc mount behind, dead; none runs now (checked above),
  // so that mount is ours to take away.
  if (!dirs && errno == ENOTCONN && umount2(proc_dir.c_str(), MNT_DETACH) == 0) {
    printk(KERN_ERR "qeltd: %s was left mounted by a qeltd that ended; detached\n", proc_dir.c_str());
    dirs = make_dirs(proc_dir) && make_dirs(parent_dir(pid_file));
  }
  if (!dirs) {
    int err = errno;
    printk(KERN_ERR "qeltd: cannot make %s or %s: %s\n", proc_dir.c_str(), parent_dir(pid_file).c_str(), strerror(err));
    // A qeltd that was killed leaves its mount behind, dead.
    if (err == ENOTCONN) printk(KERN_ERR "qeltd: a stale mount? try: fusermount3 -u %s\n", proc_dir.c_str());
    return 1;
  }

  // Stop requests are held from here on, and the pid file is written before anything slow
  // starts, so that "qeltd stop" finds a qeltd that is still starting.
  if (!block_stop_signals()) {
    printk(KERN_ERR "qeltd: cannot hold SIGTERM and SIGINT: %s\n", strerror(errno));
    return 1;
  }
  const bool have_pid_file = write_pid_file(pid_file.c_str());
  if (!have_pid_file) printk(KERN_ERR "qeltd: cannot write %s; 'qeltd stop' will not find us\n", pid_file.c_str());
  auto remove_pid_file = [&] {
    if (have_pid_file && running_qeltd(pid_file.c_str()) == getpid()) unlink(pid_file.c_str());
  };

  if (init_module() != 0) {
    printk(KERN_ERR "qeltd: module load failed (see the kernel log)\n");
    remove_pid_file();
    return 1;
  }
  if (after_load) after_load();

  // Everyone may read /proc; only root may write, which the bridge checks per request.
  std::string opts = "fsname=qelt-proc,subtype=qelt-proc";
  if (geteuid() == 0) opts += ",allow_other";
  char arg0[] = "qeltd", dash_o[] = "-o";
  char* fargv[] = {arg0, dash_o, opts.data(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, fargv);
  const struct fuse_operations* ops = qelt_proc_bridge_ops();
  struct fuse* fuse = fuse_new(&args, ops, sizeof(*ops), nullptr);
  fuse_opt_free_args(&args);
  if (!fuse) {
    printk(KERN_ERR "qeltd: cannot set up the proc tree\n");
    cleanup_module();
    remove_pid_file();
    return 1;
  }
  struct fuse_session* se = fuse_get_session(fuse);
  int ret = 0;
  control_server control;
  // From here on a stop signal ends the FUSE loop; one that came during the load ends it at once.
  if (!hand_stop_signals_to(se)) {
    printk(KERN_ERR "qeltd: cannot set up the proc tree\n");
    ret = 1;
  } else if (fuse_session_exited(se)) {
    printk(KERN_INFO "qeltd: stopped while the module was loading\n");
  } else if (fuse_mount(fuse, proc_dir.c_str()) != 0) {
    printk(KERN_ERR "qeltd: cannot mount the proc tree at %s\n", proc_dir.c_str());
    ret = 1;
  } else if (!control.start(sock_path)) {
    fuse_unmount(fuse);
    ret = 1;
  } else {
    struct fuse_loop_config* cfg = fuse_loop_cfg_create();
    // FUSE's workers block the stop signals themselves; the main thread waits for them.
    unblock_stop_signals();
    int loop = fuse_loop_mt(fuse, cfg);
    fuse_loop_cfg_destroy(cfg);
    // A loop ended by SIGTERM or SIGINT returns the signal's number: a normal stop.
    if (loop < 0) {
      printk(KERN_ERR "qeltd: serving the proc tree failed: %s\n", strerror(-loop));
      ret = 1;
    }
    // The module unloads only after its last mount ended, as rmmod waits for the last umount.
    control.stop_taking();
    unlink(sock_path.c_str());
    if (size_t n = qelt_mounts_count()) printk(KERN_INFO "qeltd: unmounting %zu mounts\n", n);
    qelt_mounts_stop_all();
    control.wait_idle();
    fuse_unmount(fuse);
  }
  remove_pid_file();
  fuse_remove_signal_handlers(se);
  fuse_destroy(fuse);
  cleanup_module();
  return ret;
}

// What the benchmarks through a mount share: a mount namespace and a tmpfs of their own, the
// build's qeltd and mount.qelt found beside the benchmark, libfuse's pass-through example built
// from the libfuse3-dev package's examples (never kept in the repository), `mount -t qelt` of a
// devcluster through that qeltd, and fio runs read back from its terse output.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace bench_mount {

// The description lines every mount benchmark's cluster starts with: one mgr and a metadata mirror
// group owning "/"; storage servers and targets follow.
extern const char* const CLUSTER_HEAD;

struct env {
  std::string name;           // the benchmark's name, for its messages
  std::string qeltd, helper;  // the build's host/qeltd and host/mount.qelt
  std::string tmp;            // a directory of this run, removed by leave()
  std::string tmpfs;          // tmp/tmpfs, a tmpfs mounted there
};

// Root and (when needs_fio) fio are there, qeltd and mount.qelt are built, this process is in a
// mount namespace of its own (everything mounted goes with it) with a tmpfs at tmpfs. 0, or the
// exit status to end with (the reason printed).
int enter(env* e, const char* name, bool needs_fio = true);
// The tmpfs detached and tmp removed.
void leave(const env& e);

// The command's standard output; its exit status in *rc.
std::string run(const std::string& cmd, int* rc = nullptr);
std::string read_text(const std::string& path);
// A FUSE file system is mounted at dir (in this process's namespace).
bool fuse_mounted(const std::string& dir);
// cond became true within seconds (checked every 10 ms).
bool wait_for(const std::function<bool()>& cond, int seconds = 10);
// args[0] started with its output appended to log and env's NAME=VALUE set.
pid_t spawn(const std::vector<std::string>& args, const std::string& log, const std::vector<std::string>& env = {});
double median(std::vector<double> v);

// passthrough_ll built from the package's example into e.tmp: its path, "" when that failed.
std::string build_passthrough(const env& e);
// The pass-through example serving under at mnt at its defaults with the options a qelt mount has
// (allow_other,default_permissions), and extra ones appended (",cache=never": every read, write and
// lookup goes to the server, as qelt's uncached mode): its pid once mounted, -1 when it did not
// come up.
pid_t start_passthrough(const env& e, const std::string& bin, const std::string& under, const std::string& mnt,
                        const std::string& extra = "");
// The build's qeltd with its socket and log in run_dir: its pid once it listens, -1 otherwise.
pid_t start_qeltd(const std::string& qeltd, const std::string& run_dir);
// `mount.qelt qelt:/ mnt` with the client configuration conf, through the qeltd of run_dir.
bool mount_qelt(const env& e, const std::string& run_dir, const std::string& mnt, const std::string& conf);
// SIGTERM and the wait for its end; nothing for a pid <= 0.
void stop(pid_t pid);

// MiB/s of one fio run with these options (--minimal added), of its reads or its writes; -1 when
// fio failed.
double fio_mibs(const std::string& options, bool write);

}  // namespace bench_mount

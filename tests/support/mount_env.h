// The FUSE guard of the tests. Every test that mounts FUSE (inside the test program or through
// qeltd and mount.qelt) makes a mount_env first, on the test's own thread, before it mounts:
//  - a mount namespace of the test's own, private: nothing it mounts is seen outside, and what
//    it leaves mounted goes with the test process;
//  - a fresh qeltd run directory of its own (QELT_RUN_DIR), and the host's /run/qelt covered by an
//    empty read-only tmpfs, so that nothing of the test reaches the qeltd of a host's mount;
//  - /usr/sbin (so /sbin too) overlaid with the build's mount.qelt and qeltd when the build has
//    them, so that mount(8) and fstab lines find the helper;
//  - a watchdog process that aborts the env's FUSE connections (fusectl's abort file of each)
//    when the test runs past its deadline or its process is about to die, then ends every other
//    process left in the namespace, so that no thread is ever left waiting in D state on a
//    mount whose server is gone.
// The FUSE mounts the host had when the env was made are detached from the test's view first, so
// that the watchdog never touches a connection that is not the test's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qelt_test {

class mount_env {
 public:
  struct options {
    // Past this the env's FUSE connections are aborted (the test's waits on them end with
    // ENOTCONN) ...
    int deadline_s = 20;
    // ... and this long after that the test process is killed.
    int kill_after_s = 10;
  };

  mount_env();
  explicit mount_env(options o);
  // Stops a qeltd of the env, aborts and detaches FUSE mounts still there, ends the watchdog and
  // takes away the env's own mounts and directory.
  ~mount_env();
  mount_env(const mount_env&) = delete;
  mount_env& operator=(const mount_env&) = delete;

  // Empty when the env is ready, else why it is not (not root, no /dev/fuse, ...): skip then.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  // The CMake build tree of this test program (build/debug, ...); QELT_BUILD_DIR overrides.
  const std::string& build_dir() const { return build_dir_; }
  // The build's qeltd (empty when the build has none).
  std::string qeltd() const;
  // True when /usr/sbin/mount.qelt is the build's helper.
  bool has_helper() const { return helper_; }
  // qeltd's run directory of the env made last (its control socket, pid file and log go there):
  // a directory of the env's own, named to mount.qelt and qeltd by QELT_RUN_DIR in this process's
  // environment, so that a test never meets the qeltd of a mount the host has in /run/qelt.
  static inline std::string run_dir;

  // A fresh directory (0755) for mount points and files, under the env's own directory in /tmp
  // (a plain directory, so that threads of the test program made before the env see it too).
  std::string make_dir(const std::string& name);
  // Puts text in place of /etc/fstab, for the env only.
  bool set_fstab(const std::string& text);

  // FUSE mounts of the env now: their mount points.
  std::vector<std::string> fuse_mounts() const;
  bool mounted(const std::string& dir) const;
  // Aborts every FUSE connection of the env now, as the watchdog does; returns how many.
  int abort_fuse() const;
  // Asks the env's qeltd to stop as "qeltd stop" asks (it unmounts what it still serves), and
  // kills it when it has not gone within 10 s: true when one was running and ended by itself.
  bool stop_qeltd();

  // The sanitizer reports (with the log's path; the first three of a log whole, the others by their
  // first line) in the *.log files of the env's
  // directory and the directories under it: each qeltd's log, a helper's. The env's end fails the
  // running test on any, since a report in a child process's log changes no exit status.
  std::vector<std::string> sanitizer_reports() const;

 private:
  void end_watchdog();

  std::string error_;
  std::string build_dir_;
  std::string dir_;               // the env's own directory in /tmp
  bool had_run_dir_env_ = false;  // QELT_RUN_DIR as it was before the env
  std::string old_run_dir_env_;
  bool helper_ = false;
  std::vector<std::string> own_mounts_;  // detached at the end, last first
  std::vector<std::string> excluded_;    // mount ids of FUSE mounts that were not the test's
  pid_t watchdog_ = -1;
  int watchdog_fd_ = -1;
};

}  // namespace qelt_test

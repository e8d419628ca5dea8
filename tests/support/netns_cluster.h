// Two network namespaces of the test's own joined by a veth pair: the servers' side, where the
// qelt-devcluster program listens on one address per server, and the client's side, where
// mount.qelt (so qeltd) runs and nftables rules cut, thin or drop the traffic towards the
// servers. Programs are started as child processes in either namespace, always with a limit
// on how long the test waits for them. Root only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qelt_test {

// A child program in a process group of its own, its stdin a pipe, stdout and stderr into a
// log file. Between fork and exec the child makes only system calls.
class child_proc {
 public:
  child_proc() = default;
  ~child_proc();
  child_proc(const child_proc&) = delete;
  child_proc& operator=(const child_proc&) = delete;

  // argv[0] a full path; netns_fd a network namespace to enter first (-1: the caller's).
  bool start(const std::vector<std::string>& argv, int netns_fd, const std::string& log_path);
  pid_t pid() const { return pid_; }
  bool running();
  // The exit code once it ended within ms (200 after a signal), -1 while it still runs.
  int wait(int ms);
  // sig to the group, then SIGKILL when it has not ended within grace_ms; the exit code.
  int stop(int sig, int grace_ms);
  bool write_line(const std::string& line);
  std::string log() const;
  const std::string& log_path() const { return log_path_; }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int status_ = -1;
  std::string log_path_;
};

// Runs argv to its end in netns_fd (-1: the caller's), at most limit_ms; its output in *out.
// The exit code, 200 after a signal, 124 when it overstayed (its group is killed then).
int run_limited(int netns_fd, const std::vector<std::string>& argv, std::string* out, int limit_ms);

struct netns_pair {
  // Servers' addresses 10.77.0.1 ... 10.77.0.N on the servers' side; the client is 10.77.0.100.
  static constexpr const char* client_addr = "10.77.0.100";
  static std::string server_addr(int i) { return "10.77.0." + std::to_string(i); }

  std::string srv, cli;  // the namespaces' names (unique to this process)
  int srv_fd = -1, cli_fd = -1;

  // Empty when both namespaces are up with n_server_addrs addresses on the servers' side, else
  // why not (the test skips).
  std::string setup(int n_server_addrs);
  ~netns_pair();

  // nftables text applied in the client's namespace (nft -f -); 0 on success. The suite's table
  // "qelt_fault" has chains "out" and "in" (filter hooks, policy accept) once setup is done.
  int nft(const std::string& text, std::string* out = nullptr) const;
  // Traffic between the client and addr (and port, when not 0) dropped both ways / let through.
  int cut(const std::string& addr, int port = 0) const;
  // A share (percent) of every packet towards and from the servers dropped.
  int lose(int percent) const;
  int cut_all() const;
  int heal() const;
};

}  // namespace qelt_test

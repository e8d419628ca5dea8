// What qelt-devcluster runs for `--mgr FILE`: every management server of the description file,
// until told to stop, with operator commands read from a stream, one per line:
// "<mgr id> <command>" (see mgr_role::command), each answered with one result line.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <iosfwd>
#include <string>

namespace devcluster {

// 0 after a stop; 1 when the file is refused or a server cannot listen (the reason on err).
// Runs until stopped() is true, asking it when wake_fd becomes readable or, without one (-1),
// every 50 ms (run_commands_until).
int mgr_program(const std::string& path, const std::function<bool()>& stopped, std::istream* commands,
                std::ostream* out, int wake_fd = -1);
// The forms for a signal handler's flag (with the pipe it writes to) and for another thread's.
inline int mgr_program(const std::string& path, volatile sig_atomic_t* stop, std::istream* commands, std::ostream* out,
                       int wake_fd = -1) {
  return mgr_program(
      path, [stop] { return *stop != 0; }, commands, out, wake_fd);
}
inline int mgr_program(const std::string& path, const std::atomic<bool>* stop, std::istream* commands,
                       std::ostream* out) {
  return mgr_program(
      path, [stop] { return stop->load(); }, commands, out);
}

}  // namespace devcluster

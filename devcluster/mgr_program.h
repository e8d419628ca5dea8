// What qelt-devcluster runs for `--mgr FILE`: every management server of the description file,
// until *stop becomes true, with operator commands read from a stream, one per line:
// "<mgr id> <command>" (see mgr_role::command), each answered with one result line.
#pragma once

#include <atomic>
#include <iosfwd>
#include <string>

namespace devcluster {

// 0 after a stop; 1 when the file is refused or a server cannot listen (the reason on err).
// stop may be set from a signal handler (a lock-free atomic).
int mgr_program(const std::string& path, const std::atomic<bool>* stop, std::istream* commands, std::ostream* out);

}  // namespace devcluster

// The command loop of qelt-devcluster's programs: a reader thread takes one command per line
// from a stream and answers each with one line, until the program is told to stop.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

namespace devcluster {

// Runs until stopped() is true, asked whenever wake_fd becomes readable (a signal handler's
// pipe; its bytes are read) or, without one (-1), every 50 ms. Each line goes to run, under
// *out_mu, which returns the answer line ("" for none); after the stop no command runs any more,
// so that the caller may tear its servers down. The reader may stay blocked in the stream after
// the stop: it owns only what it was given (keep run's captures shared).
void run_commands_until(const std::function<bool()>& stopped, int wake_fd, std::istream* commands, std::ostream* out,
                        std::shared_ptr<std::mutex> out_mu, std::function<std::string(const std::string&)> run);

}  // namespace devcluster

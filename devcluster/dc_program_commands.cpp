// The command loop of qelt-devcluster's programs.
#include <atomic>
#include <chrono>
#include <istream>
#include <ostream>
#include <thread>

#include "devcluster/program_commands.h"

namespace devcluster {

void run_commands_until(const std::function<bool()>& stopped, std::istream* commands, std::ostream* out,
                        std::shared_ptr<std::mutex> out_mu, std::function<std::string(const std::string&)> run) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (commands) {
    std::thread([commands, out, out_mu, done, run] {
      for (std::string line; std::getline(*commands, line);) {
        // Under the lock, so that a stop never tears the servers down under a command.
        std::lock_guard<std::mutex> g(*out_mu);
        if (done->load()) return;
        std::string answer = run(line);
        if (!answer.empty()) *out << answer << std::endl;
      }
    }).detach();
  }
  while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> g(*out_mu);
  done->store(true);
}

}  // namespace devcluster

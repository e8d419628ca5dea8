// The command loop of qelt-devcluster's programs.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <istream>
#include <ostream>
#include <thread>

#include "devcluster/program_commands.h"

namespace devcluster {

void run_commands_until(const std::function<bool()>& stopped, int wake_fd, std::istream* commands, std::ostream* out,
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
  while (!stopped()) {
    if (wake_fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    struct pollfd p = {wake_fd, POLLIN, 0};
    char b[64];
    if (poll(&p, 1, -1) > 0 && (p.revents & POLLIN)) (void)!read(wake_fd, b, sizeof(b));
    // A descriptor that can no longer wake us would not let the poll sleep: ask instead.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) wake_fd = -1;
  }
  std::lock_guard<std::mutex> g(*out_mu);
  done->store(true);
}

}  // namespace devcluster

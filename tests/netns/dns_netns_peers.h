// The host-side peers of the name-resolution namespace tests: the namespace itself, dnsmasq, and
// scripted UDP servers on port 53. Kept apart because the C library's socket headers do not mix
// with the kernel's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dns_netns_peers {

using bytes = std::vector<unsigned char>;

// Runs a shell command quietly; its exit status.
int run(const std::string& cmd);
// Removes namespaces of this test left by runs that were killed.
void remove_stale_namespaces(const char* prefix);
// Moves the calling thread into the named namespace; the descriptor of the one it left, or -1.
int enter_netns(const std::string& ns);
void leave_netns(int orig_fd);

void stop_process(int pid);

// A UDP server on port 53 of an address of the caller's namespace that hands every query to the
// script; the script answers from this server's socket or, spoofed, from a second address.
struct scripted_server {
  using send_fn = std::function<void(bool spoofed, const bytes&)>;
  std::function<void(const bytes& query, const send_fn& send)> script;
  std::atomic<int> queries{0};

  bool start(const char* ip, const char* spoof_ip);
  ~scripted_server();

 private:
  void loop();
  int fd_ = -1;
  int spoof_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace dns_netns_peers

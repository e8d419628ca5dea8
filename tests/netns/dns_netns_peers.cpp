// The host-side peers of the name-resolution namespace tests, over the C library's sockets.
#include "tests/netns/dns_netns_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dns_netns_peers {

// The redirection binds to the last command of a compound line, so output of earlier ones would
// still show. A shell that did not exit normally gives -1.
int run(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Names are read as prefix, pid, dash, number: with prefix "t", "t812-3" belongs to process 812
// and is removed once that process is gone. The prefix becomes part of a scanf format, so it must
// hold no percent sign.
void remove_stale_namespaces(const char* prefix) {
  FILE* p = popen("ip netns list 2>/dev/null", "r");
  if (!p) return;
  char line[256];
  std::vector<std::string> stale;
  const std::string fmt = std::string(prefix) + "%d-%d";
  while (fgets(line, sizeof(line), p)) {
    char name[128];
    int pid = 0, seq = 0;
    if (sscanf(line, "%127s", name) != 1 || sscanf(name, fmt.c_str(), &pid, &seq) != 2) continue;
    if (pid > 0 && kill(pid, 0) != 0) stale.push_back(name);
  }
  pclose(p);
  for (const auto& n : stale) {
    run("ip netns del " + n);
    run("rm -rf /etc/netns/" + n);
  }
}

// Moves only the calling thread. The returned descriptor holds its former namespace and must go to
// leave_netns on the same thread; on -1 the thread has not moved.
int enter_netns(const std::string& ns) {
  const int orig = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (orig < 0) return -1;
  const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) close(fd);
    close(orig);
    return -1;
  }
  close(fd);
  return orig;
}

// Closes the descriptor, so call it once per successful enter_netns; a failed one's -1 is ignored.
void leave_netns(int orig_fd) {
  if (orig_fd < 0) return;
  setns(orig_fd, CLONE_NEWNET);
  close(orig_fd);
}

static int bind_udp53(const char* ip) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void stop_process(int pid) {
  // To kill, 0 or a negative pid would mean a whole group of processes.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The sockets are bound before the thread starts, so a query sent right after a successful start
// waits in the socket. After a failure the destructor closes whichever one opened.
bool scripted_server::start(const char* ip, const char* spoof_ip) {
  fd_ = bind_udp53(ip);
  if (spoof_ip) spoof_fd_ = bind_udp53(spoof_ip);
  if (fd_ < 0 || (spoof_ip && spoof_fd_ < 0)) return false;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void scripted_server::loop() {
  while (!stop_) {
    pollfd p = {fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for the loop to notice stop_.
    if (poll(&p, 1, 50) <= 0) continue;
    unsigned char buf[1024];
    sockaddr_in from = {};
    socklen_t fl = sizeof(from);
    const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) continue;
    queries++;
    if (!script) continue;
    // The script may send no reply, one or several, each from either address, but only during this
    // call, since the sender refers to locals.
    script(bytes(buf, buf + n), [&](bool spoofed, const bytes& pkt) {
      sendto(spoofed ? spoof_fd_ : fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    });
  }
}

scripted_server::~scripted_server() {
  stop_ = true;
  // Join before closing, as the loop still uses both descriptors.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (spoof_fd_ >= 0) close(spoof_fd_);
}

}  // namespace dns_netns_peers

// The scripted server over host sockets.
#include "tests/support/scripted_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelt_test {

// One worker thread serves connections one after another: it reads a framed message, takes the
// front entry of the script, records the message and sends that entry's bytes. The constructor
// listens before it starts the thread, so a client can connect as soon as the object exists. The
// script and both record vectors are shared with the test's thread under mu, and stop_ ends the
// loops.
scripted_server::scripted_server() {
  lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd_, (sockaddr*)&a, sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(lfd_, (sockaddr*)&a, &l);
  port = ntohs(a.sin_port);
  listen(lfd_, 8);
  th_ = std::thread([this] { run(); });
}

scripted_server::~scripted_server() {
  stop_ = true;
  // Joined before the close, since the thread still polls lfd_. An idle thread sees stop_ after
  // one 50 ms step.
  th_.join();
  close(lfd_);
}

void scripted_server::add(std::string bytes, size_t swallow, bool then_close) {
  std::lock_guard<std::mutex> g(mu);
  script_.push_back({std::move(bytes), swallow, then_close});
}

size_t scripted_server::served() {
  std::lock_guard<std::mutex> g(mu);
  return requests.size();
}

// Waits for input in steps of 50 ms, at most 5 s; false when stopped or nothing came.
bool scripted_server::wait_in(int fd) {
  for (int i = 0; i < 100 && !stop_; i++) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

bool scripted_server::read_n(int fd, std::string* out, size_t n) {
  out->resize(n);
  for (size_t got = 0; got < n;) {
    if (!wait_in(fd)) return false;
    ssize_t r = ::recv(fd, &(*out)[got], n - got, 0);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

void scripted_server::run() {
  while (!stop_) {
    if (!wait_in(lfd_)) continue;
    int fd = accept(lfd_, nullptr, nullptr);
    if (fd < 0) continue;
    while (!stop_) {
      std::string hdr, rest, payload;
      if (!read_n(fd, &hdr, 40)) break;
      // Little-endian length that counts the header: 2c 00 00 00 gives 44, so 4 more bytes follow.
      // The u8 casts keep bytes from 0x80 up from sign-extending.
      u32 len = (u32)(u8)hdr[0] | (u32)(u8)hdr[1] << 8 | (u32)(u8)hdr[2] << 16 | (u32)(u8)hdr[3] << 24;
      if (len < 40 || !read_n(fd, &rest, len - 40)) break;
      // The pair a pooled connection opens with (4001, 4011) is not a request of the script.
      const u16 op = (u16)((u8)hdr[16] | (u8)hdr[17] << 8);
      if (op == 4001 || op == 4011) continue;
      answer a;
      {
        std::lock_guard<std::mutex> g(mu);
        // With the script used up, the connection closes and this message is not recorded.
        if (script_.empty()) break;
        a = script_.front();
        script_.pop_front();
      }
      if (a.swallow && !read_n(fd, &payload, a.swallow)) break;
      {
        // Recorded before the send, so a client holding its answer finds the request already
        // counted by served().
        std::lock_guard<std::mutex> g(mu);
        requests.push_back(hdr + rest);
        payloads.push_back(payload);
      }
      ::send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
      if (a.then_close) break;
    }
    close(fd);
  }
}

}  // namespace qelt_test

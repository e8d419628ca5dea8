// A plain UDP socket for tests that play a server: bound on a chosen loopback address, it sends
// datagrams to the client and receives its answers. Kept apart from the kernel headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelt_test {

// A bound UDP socket on a loopback address; sends to the client and receives its answers.
struct udp_peer {
  int fd = -1;
  uint16_t port = 0;
  std::string ip;
  // The sender of the last datagram received.
  mutable std::string from_ip;
  mutable uint16_t from_port = 0;

  explicit udp_peer(const char* ip = "127.0.0.1", uint16_t port = 0);
  ~udp_peer();
  udp_peer(const udp_peer&) = delete;
  udp_peer& operator=(const udp_peer&) = delete;

  bool ok() const { return fd >= 0; }
  void send(const std::vector<char>& bytes, uint16_t to_port, const char* to_ip = "127.0.0.1") const;
  // One datagram within the time limit; empty when none came.
  std::vector<char> recv(int timeout_ms = 3000) const;
};

}  // namespace qelt_test

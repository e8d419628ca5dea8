// The plain UDP test peer.
#include "tests/support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelt_test {

// Wraps one bound IPv4 datagram socket, with ports in host order at the interface. A failed socket
// or bind leaves fd at -1, which ok() reports and the destructor skips. With want_port 0 the
// kernel picks the port, and getsockname reads it back into port.
udp_peer::udp_peer(const char* addr, uint16_t want_port) : ip(addr) {
  fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(want_port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
    close(fd);
    fd = -1;
    return;
  }
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr*)&a, &len);
  port = ntohs(a.sin_port);
}

udp_peer::~udp_peer() {
  if (fd >= 0) close(fd);
}

void udp_peer::send(const std::vector<char>& bytes, uint16_t to_port, const char* to_ip) const {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(to_port);
  inet_pton(AF_INET, to_ip, &a.sin_addr);
  sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr*)&a, sizeof(a));
}

std::vector<char> udp_peer::recv(int timeout_ms) const {
  pollfd p = {fd, POLLIN, 0};
  // A timeout and a poll error both come back as an empty vector, and from_ip and from_port keep
  // the previous sender.
  if (poll(&p, 1, timeout_ms) <= 0) return {};
  std::vector<char> buf(65536);
  sockaddr_in from = {};
  socklen_t fl = sizeof(from);
  ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, (sockaddr*)&from, &fl);
  // A datagram of zero bytes also returns empty, so a caller cannot tell it from a timeout.
  if (n <= 0) return {};
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
  from_ip = text;
  from_port = ntohs(from.sin_port);
  buf.resize((size_t)n);
  return buf;
}

}  // namespace qelt_test

// Socket calls of devcluster's management role.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "devcluster/mgr_net.h"

namespace devcluster::mgr_net {

// An IPv4 address fills the first 4 bytes of out and leaves the rest zero; udp_send_v4 reads just
// those 4.
bool addr_bytes(const std::string& addr, uint8_t out[16], bool* is_ipv6) {
  memset(out, 0, 16);
  if (inet_pton(AF_INET6, addr.c_str(), out) == 1) {
    *is_ipv6 = true;
    return true;
  }
  *is_ipv6 = false;
  return inet_pton(AF_INET, addr.c_str(), out) == 1;
}

int udp_open_bound(const std::string& addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one.
  if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1 || bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// addr is already in network byte order, port is in host order. The send result is ignored; a lost
// datagram shows up as a missing ack.
void udp_send_v4(int fd, const uint8_t addr[4], uint16_t port, const std::vector<char>& bytes) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  memcpy(&to.sin_addr, addr, 4);
  sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr*)&to, sizeof(to));
}

bool udp_recv(int fd, std::vector<char>* out, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut.
  out->resize(65536);
  ssize_t n = recv(fd, out->data(), out->size(), 0);
  if (n < 0) return false;
  out->resize((size_t)n);
  return true;
}

void udp_close(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace devcluster::mgr_net

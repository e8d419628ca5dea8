// Free loopback ports, asked of the host's own sockets (this file sees none of kernel/).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qelt_test {

// Binds a TCP socket to port 0 so that the kernel picks the port, then tries UDP on the same
// address; if UDP fails, a new attempt follows, sixteen at most. Both sockets are closed before
// the return, so the port is free but not reserved.
uint16_t free_loopback_port() {
  for (int attempt = 0; attempt < 16; attempt++) {
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    if (tcp < 0) return 0;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      const int udp = socket(AF_INET, SOCK_DGRAM, 0);
      if (udp >= 0 && bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) port = ntohs(a.sin_port);
      if (udp >= 0) close(udp);
    }
    close(tcp);
    if (port) return port;
  }
  return 0;
}

}  // namespace qelt_test

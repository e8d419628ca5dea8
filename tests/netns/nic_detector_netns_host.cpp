// Host socket helpers of the NIC detector's namespace tests, kept apart from the module's kernel
// socket header: a TCP listener on a link-local IPv6 address and an interface index by name.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// Listens on addr%ifname (port 0); returns the socket or -1, the port in host order.
int nic_netns_listen_link_local(const char* ifname, const char* addr, uint16_t* port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_scope_id = if_nametoindex(ifname);
  socklen_t len = sizeof(a);
  if (inet_pton(AF_INET6, addr, &a.sin6_addr) != 1 || bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, (sockaddr*)&a, &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin6_port);
  return fd;
}

int nic_netns_ifindex(const char* ifname) { return (int)if_nametoindex(ifname); }

bool nic_netns_parse_v6(const char* text, unsigned char out[16]) { return inet_pton(AF_INET6, text, out) == 1; }

void nic_netns_close(int fd) { close(fd); }

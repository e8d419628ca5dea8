// The few socket calls of devcluster's management role (its UDP pushes to clients), kept out of
// the role's header so that it can be included beside the module's kernel headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devcluster::mgr_net {

// The 4 or 16 address bytes of a literal address; false for anything else.
bool addr_bytes(const std::string& addr, uint8_t out[16], bool* is_ipv6);
// A UDP socket bound to addr on any port, or -1.
int udp_open_bound(const std::string& addr);
void udp_send_v4(int fd, const uint8_t addr[4], uint16_t port, const std::vector<char>& bytes);
// One datagram within timeout_ms; false when none came.
bool udp_recv(int fd, std::vector<char>* out, int timeout_ms);
void udp_close(int fd);

}  // namespace devcluster::mgr_net

// The parts of devcluster's mds role that use the host's socket calls: the grant socket, its
// receiver thread and the send of a grant. Included by exactly one translation unit that does
// not include the module's kernel socket header.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devcluster/mds_role.h"

namespace devcluster {

mds_role::~mds_role() {
  stop_ = true;
  if (rx_.joinable()) rx_.join();
  if (fd_ >= 0) close(fd_);
}

bool mds_role::send_grant(const char* client_ip, u16 client_port, const std::string& wait_id,
                          const std::string& grant_id) {
  std::vector<char> buf = grant_bytes(wait_id, grant_id);
  if (buf.empty() || fd_ < 0) return false;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(client_port);
  if (inet_pton(AF_INET, client_ip, &to.sin_addr) != 1) return false;
  return sendto(fd_, buf.data(), buf.size(), 0, (sockaddr*)&to, sizeof(to)) == (ssize_t)buf.size();
}

void mds_role::open_grant_socket() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, srv_.addr().c_str(), &a.sin_addr);
  if (fd_ < 0 || bind(fd_, (sockaddr*)&a, sizeof(a)) != 0) return;
  rx_ = std::thread([this] { grant_rx(); });
}

void mds_role::grant_rx() {
  std::vector<char> buf(65536);
  while (!stop_) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) record_udp_ack(buf.data(), (size_t)n);
  }
}

}  // namespace devcluster

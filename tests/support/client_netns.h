// A network namespace for client tests that resolve the cluster's name: the namespace with its
// loopback up, a resolver configuration naming 127.0.0.1, and dnsmasq answering from a hosts
// file. The calling thread enters the namespace, so the threads it starts afterwards (kernel
// threads, devcluster servers) live there too. Root only.
#pragma once

#include <string>

namespace qelt_test {

// dnsmasq in the namespace, listening on listen_addrs ("127.0.0.1" or "127.0.0.1,::1") with only
// the names of the hosts file; its pid once it answered a probe on 127.0.0.1 within 10 s, or -1
// (the process is gone then). The caller is already in the namespace.
int start_dnsmasq(const std::string& ns, const std::string& hosts_path, const char* listen_addrs);

struct client_netns {
  std::string ns, etc_dir, hosts_path;
  int orig_fd = -1;
  int dnsmasq_pid = -1;

  // Empty when it could be set up; otherwise why not (the test skips).
  std::string setup(const std::string& hosts_text);
  ~client_netns();
  std::string resolv_conf() const { return etc_dir + "/resolv.conf"; }
};

}  // namespace qelt_test

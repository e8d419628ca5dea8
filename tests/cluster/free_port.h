// Ports for stand-in servers whose port must be written into a description before they start:
// the host picks one that is free now, and a start that still finds it taken tries another.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "devcluster/mgr_desc.h"
#include "devcluster/mgr_role.h"

namespace qelt_test {

// A port that both TCP and UDP can bind on 127.0.0.1 at this moment; 0 if none was found.
uint16_t free_loopback_port();

// Starts the management servers that make_text(port) describes on a free port, trying a few
// ports; the port they listen on, or 0.
inline u16 start_mgr_cluster_on_free_port(devcluster::mgr_cluster& cluster,
                                          const std::function<std::string(u16)>& make_text) {
  for (int attempt = 0; attempt < 8; attempt++) {
    const u16 port = free_loopback_port();
    if (!port) continue;
    devcluster::mgr_desc desc;
    std::string err;
    if (!devcluster::mgr_desc_parse_text(make_text(port), &desc, &err)) {
      ADD_FAILURE() << err;
      return 0;
    }
    if (cluster.start(desc) == 0) return port;
  }
  return 0;
}

}  // namespace qelt_test

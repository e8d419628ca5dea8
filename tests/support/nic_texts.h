// NIC lists as text for comparisons in tests.
#pragma once

#include <string>
#include <vector>

#include "source/common/lib/plist.h"
#include "source/common/net/sock/nic_addr.h"

namespace qelt_test {

// "name/address" for each nic_addr record of the list, in list order.
inline std::vector<std::string> nic_texts(const struct plist* l) {
  std::vector<std::string> out;
  plist_for_each(pos, l) {
    char ip[NIC_ADDR_IP_STR_LEN];
    auto* n = static_cast<struct nic_addr*>(pos->data);
    nic_addr_ip_to_str(n, ip);
    out.push_back(std::string(n->name) + "/" + ip);
  }
  return out;
}

}  // namespace qelt_test

// Discovery of this host's network interfaces into lists of NIC records, and the RDMA questions
// asked of such lists. Apart from the record itself (nic_addr.h), which the codecs carry.
#pragma once

#include "kernel/types.h"
#include "source/common/lib/plist.h"
#include "source/common/net/sock/nic_addr.h"

// Fills the caller's empty list with this host's interfaces of one family (IPv6 when ipv6 is
// set), except loopback ones, restricted to the address texts of a non-empty whitelist; RDMA
// copies when want_rdma is set and RDMA devices exist; then sets every record's link layer.
void nic_find_all(const str_cpy_list* whitelist, bool want_rdma, bool ipv6, struct plist* out);
bool nic_supports_rdma(const struct plist* list);
bool qelt_rdma_protocol_roce(const struct plist* list);

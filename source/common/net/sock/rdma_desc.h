// RDMA buffer descriptors: what a data request would carry for the server to reach the client's
// memory directly (pinned pages, their DMA descriptors, the remote key), mapped from an I/O
// buffer and released; the record and its wire form are in rdma_info.h. With no RDMA device,
// mapping gives none and requests carry the empty descriptor (8 zero bytes).
#pragma once

#include "kernel/types.h"
#include "kernel/uio.h"
#include "source/common/net/sock/rdma_info.h"

// Both give null here: there is no RDMA device to map onto. No page stays pinned.
struct rdma_info* rdma_info_map_read(const struct iov_iter* iter);
struct rdma_info* rdma_info_map_write(const struct iov_iter* iter);
// Release a descriptor (not null): DMA direction 2 for reads, 1 for writes.
void rdma_info_unmap_read(struct rdma_info* info, bool gpu);
void rdma_info_unmap_write(struct rdma_info* info, bool gpu);

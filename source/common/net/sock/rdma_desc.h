// RDMA buffer descriptors: what a data request would carry for the server to reach the client's
// memory directly (pinned pages, their DMA descriptors, the remote key), their mapping from an
// I/O buffer, their release and their wire form. With no RDMA device, mapping gives none and
// requests carry the empty descriptor (8 zero bytes).
#pragma once

#include "kernel/scatterlist.h"
#include "kernel/types.h"
#include "kernel/uio.h"
#include "source/common/lib/codec.h"

struct rdma_info {
  s32 nents;  // entries of sgl holding pinned pages
  u64 ndesc;  // DMA descriptors to send
  u32 key;
  u64 addr;
  void* dma_dev;  // a handle whose first member is the DMA device used to unmap
  void* reserved;
  struct scatterlist* sgl;
  struct scatterlist* dma_sgl;
};

// Both give null here: there is no RDMA device to map onto. No page stays pinned.
struct rdma_info* rdma_info_map_read(const struct iov_iter* iter);
struct rdma_info* rdma_info_map_write(const struct iov_iter* iter);
// Release a descriptor (not null): DMA direction 2 for reads, 1 for writes.
void rdma_info_unmap_read(struct rdma_info* info, bool gpu);
void rdma_info_unmap_write(struct rdma_info* info, bool gpu);
// Appends the wire form; a null descriptor is a zero count. Always 0.
int rdma_info_encode(struct encode_ctx* ctx, const struct rdma_info* info);

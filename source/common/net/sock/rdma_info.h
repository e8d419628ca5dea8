// The RDMA buffer descriptor and its wire form: the record that mapping an I/O buffer fills
// (source/common/net/sock/rdma_desc.h) and that a data request carries for the server to reach
// the client's memory directly. Kept apart from the mapping so the codecs need no socket code.
#pragma once

#include "kernel/scatterlist.h"
#include "kernel/types.h"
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

// Appends the wire form; a null descriptor is a zero count. Always 0.
int rdma_info_encode(struct encode_ctx* ctx, const struct rdma_info* info);

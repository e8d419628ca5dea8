// The wire form of an RDMA buffer descriptor: the count, then key, address and one (DMA address,
// length, offset) triple per descriptor.
#include "source/common/net/sock/rdma_info.h"

int rdma_info_encode(struct encode_ctx* ctx, const struct rdma_info* info) {
  const u64 count = info ? info->ndesc : 0;
  encode_u64(ctx, count);
  if (!count) return 0;
  encode_u32(ctx, info->key);
  encode_u64(ctx, info->addr);
  for (u64 k = 0; k < count; k++) {
    const struct scatterlist* sg = &info->dma_sgl[k];
    encode_u64(ctx, sg_dma_address(sg));
    encode_u64(ctx, sg_dma_len(sg));
    encode_u64(ctx, sg->offset);
  }
  return 0;
}

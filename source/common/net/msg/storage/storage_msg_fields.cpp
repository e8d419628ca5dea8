// Readers of the shared message fields that are too long to stay inline.
#include "source/common/net/msg/storage/storage_msg_fields.h"

bool wire_rdma(struct encode_ctx* ctx, const struct msg_rdma& r) {
  if (r.info || !r.in.ndesc) {
    rdma_info_encode(ctx, r.info);
    return true;
  }
  encode_u64(ctx, r.in.ndesc);
  encode_u32(ctx, r.in.key);
  encode_u64(ctx, r.in.addr);
  encode_bytes(ctx, r.in.entries, static_cast<u32>(r.in.ndesc * MSG_RDMA_ENTRY_LEN));
  return true;
}

bool wire_rdma(struct decode_ctx* ctx, struct msg_rdma& r) {
  struct msg_rdma_desc& d = r.in;
  r.info = nullptr;
  d = msg_rdma_desc{};
  if (!decode_u64(ctx, &d.ndesc)) return false;
  if (!d.ndesc) return true;
  // The count comes from the peer: the entries must be there before anything points at them.
  if (!decode_u32(ctx, &d.key) || !decode_u64(ctx, &d.addr) || d.ndesc > ctx->avail / MSG_RDMA_ENTRY_LEN) return false;
  d.entries = ctx->cur;
  decode_advance(ctx, d.ndesc * MSG_RDMA_ENTRY_LEN);
  return true;
}

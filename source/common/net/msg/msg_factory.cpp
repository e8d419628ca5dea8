// The message factory and its table, assembled from the families' row arrays.
#include "source/common/net/msg/msg_factory.h"

#include "kernel/slab.h"
#include "source/common/net/msg/nodes/node_msg_factory_rows.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/storage/storage_msg_factory_rows.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

struct msg_factory_family {
  const struct msg_factory_row* rows;
  const size_t* count;
};

static const struct msg_factory_family msg_factory_families[] = {
    {node_msg_factory_rows, &node_msg_factory_rows_count},
    {storage_msg_factory_rows, &storage_msg_factory_rows_count},
};

static const struct msg_factory_row* msg_factory_walk_rows(u16 op_code) {
  for (const struct msg_factory_family& f : msg_factory_families)
    for (size_t i = 0; i < *f.count; i++)
      if (f.rows[i].op_code == op_code) return &f.rows[i];
  return nullptr;
}

namespace {

// Every reply is built through the table, so codes below the span are looked up by index, built
// once in the walk's order (the first row of a code wins, as in the walk). A code without a slot
// is walked for.
constexpr u16 k_factory_index_span = 4096;

struct msg_factory_index {
  const struct msg_factory_row* rows[256] = {};
  u8 slot[k_factory_index_span] = {};  // 0: not indexed; else the position in rows
  msg_factory_index() {
    int used = 1;
    for (const struct msg_factory_family& f : msg_factory_families) {
      for (size_t i = 0; i < *f.count && used < 256; i++) {
        const u16 code = f.rows[i].op_code;
        if (code == 0 || code >= k_factory_index_span || slot[code]) continue;
        rows[used] = &f.rows[i];
        slot[code] = (u8)used++;
      }
    }
  }
};

}  // namespace

const struct msg_factory_row* msg_factory_find_row(u16 op_code) {
  if (op_code == 0) return nullptr;
  if (op_code < k_factory_index_span) {
    static const msg_factory_index index;
    if (const u8 at = index.slot[op_code]) return index.rows[at];
  }
  return msg_factory_walk_rows(op_code);
}

struct msg* msg_factory_create_from_msg_type(u16 op_code) {
  const struct msg_factory_row* row = msg_factory_find_row(op_code);
  if (!row) {
    struct msg* m = static_cast<struct msg*>(os_kzalloc(sizeof(struct msg)));
    msg_init(m, 0, &net_msg_ops);
    return m;
  }
  struct msg* m = static_cast<struct msg*>(os_kzalloc(row->obj_size));
  if (row->init)
    row->init(m);
  else
    msg_init(m, op_code, row->ops);
  return m;
}

void msg_factory_free(struct msg* m) { kfree(m); }

// Header fields over the object's base, the feature mask check and the payload decode.
static bool msg_factory_raw_decode(struct msg* m, const struct msg_header* hdr, struct decode_ctx* ctx) {
  m->msg_len = hdr->msg_len;
  m->feature_flags = hdr->feature_flags;
  m->flagsA = hdr->flagsA;
  m->flagsB = hdr->flagsB;
  m->op_code = hdr->op_code;
  m->target_id = hdr->target_id;
  m->uid = hdr->uid;
  m->seq = hdr->seq;
  m->seq2 = hdr->seq2;

  u16 mask = m->ops->get_feature_mask(m);
  if (m->feature_flags & ~mask) {
    qelt_warn("catch a incompatible msg feature flags, op_code: %s(%hu); flags: 0x%X",
              qelt_op_code_to_str(hdr->op_code), hdr->op_code, m->feature_flags);
    m->op_code = 0;
    return false;
  }
  if (!m->ops->decode_payload(m, ctx)) {
    qelt_warn("failed to xlate backward op_code: %s(%hu)", qelt_op_code_to_str(hdr->op_code), hdr->op_code);
    m->op_code = 0;
    return false;
  }
  return true;
}

struct msg* msg_factory_create_from_buf(struct app*, const char* buf, size_t len) {
  struct decode_ctx ctx = decode_ctx_of(buf, len);
  struct msg_header hdr = {};
  __msg_decode_header(&ctx, &hdr);
  struct msg* m = msg_factory_create_from_msg_type(hdr.op_code);
  if (m->op_code == 0) {
    qelt_debug("unrecongized msg raw type: %hu", hdr.op_code);
    return m;
  }
  msg_factory_raw_decode(m, &hdr, &ctx);
  return m;
}

bool msg_factory_decode_from_buf(struct app*, const char* buf, size_t len, struct msg* m, u16 expected_op_code) {
  struct decode_ctx ctx = decode_ctx_of(buf, len);
  struct msg_header hdr = {};
  __msg_decode_header(&ctx, &hdr);
  if (hdr.op_code == 0 || hdr.op_code != expected_op_code) return false;
  return msg_factory_raw_decode(m, &hdr, &ctx);
}

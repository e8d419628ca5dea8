// What every message family's layout templates share: which pass a template runs in, the
// header's feature-flag test, and the two payload slots and the operation table that a type
// with a template `<prefix>_layout(ctx, obj)` gets from it.
#pragma once

#include <type_traits>

#include "kernel/types.h"
#include "source/common/lib/codec.h"
#include "source/common/net/msg/msg.h"

// True for the reading pass of a layout template.
template <typename Ctx>
inline constexpr bool msg_reading = std::is_same_v<Ctx, struct decode_ctx>;

// True when the message's header carries the feature flag.
#define MSG_FLAG(m, bit) (((m).base.feature_flags & (bit)) != 0)

#define MSG_DECLARE_CODEC(prefix)                                      \
  void prefix##_encode_payload(struct msg* m, struct encode_ctx* ctx); \
  bool prefix##_decode_payload(struct msg* m, struct decode_ctx* ctx)

// The slots of `type` from a layout template of another name (types that share one layout).
#define MSG_DEFINE_CODEC_WITH(prefix, type, layout)                     \
  void prefix##_encode_payload(struct msg* m, struct encode_ctx* ctx) { \
    const struct type& obj = *container_of(m, struct type, base);       \
    layout(ctx, obj);                                                   \
  }                                                                     \
  bool prefix##_decode_payload(struct msg* m, struct decode_ctx* ctx) { \
    return layout(ctx, *container_of(m, struct type, base));            \
  }

#define MSG_DEFINE_CODEC(prefix, type) MSG_DEFINE_CODEC_WITH(prefix, type, prefix##_layout)

#define MSG_OPS(prefix, mask_fn, seq)                                                                                \
  {                                                                                                                  \
    .encode_payload = prefix##_encode_payload, .decode_payload = prefix##_decode_payload, .process = msg_processing, \
    .get_feature_mask = mask_fn, .need_seq = seq                                                                     \
  }

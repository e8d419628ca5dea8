// Lock messages: the three request layouts and the lock grant's.
#include "source/common/net/msg/storage/lock_msgs.h"

// Puts lock requests and the lock grant into wire form and reads them back. Each layout template
// lists its fields once, and the context type passed as Ctx selects the direction, so the order of
// the calls is the wire format. A field that fails ends the chain. The codec macros build the
// payload functions from the layouts, and the msg_ops tables publish them.
template <typename Ctx, typename M>
static bool flock_entry_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.client_node_id) && wire_le<8>(ctx, m.owner) && wire_le<4>(ctx, m.pid) &&
         wire_le<4>(ctx, m.lock_type) && wire_entry_info(ctx, m.entry) && wire_str4(ctx, m.fh_id) &&
         wire_str4(ctx, m.ack_id);
}

template <typename Ctx, typename M>
static bool flock_range_msg_layout(Ctx* ctx, M& m) {
  return wire_le<4>(ctx, m.client_node_id) && wire_le<8>(ctx, m.start) && wire_le<8>(ctx, m.end) &&
         wire_le<4>(ctx, m.pid) && wire_le<4>(ctx, m.lock_type) && wire_entry_info(ctx, m.entry) &&
         wire_str4(ctx, m.fh_id) && wire_str4(ctx, m.ack_id);
}

template <typename Ctx, typename M>
static bool lock_allow_msg_ex_layout(Ctx* ctx, M& m) {
  return wire_str4(ctx, m.ack_id) && wire_str4(ctx, m.grant_ack_id) && wire_le<4>(ctx, m.mds_node_id);
}

MSG_DEFINE_CODEC(flock_entry_msg, flock_entry_msg)
MSG_DEFINE_CODEC_WITH(flock_append_msg, flock_entry_msg, flock_entry_msg_layout)
MSG_DEFINE_CODEC(flock_range_msg, flock_range_msg)
MSG_DEFINE_CODEC(lock_allow_msg_ex, lock_allow_msg_ex)

const struct msg_ops flock_entry_msg_ops = MSG_OPS(flock_entry_msg, msg_get_feature_mask, true);
// A namespace-scope const is local to its source file by default; the header's extern declaration
// is what makes these tables visible elsewhere.
const struct msg_ops flock_range_msg_ops = MSG_OPS(flock_range_msg, msg_get_feature_mask, true);
const struct msg_ops flock_append_msg_ops = MSG_OPS(flock_append_msg, msg_get_feature_mask, false);
const struct msg_ops lock_allow_msg_ex_ops = MSG_OPS(lock_allow_msg_ex, msg_get_feature_mask, false);

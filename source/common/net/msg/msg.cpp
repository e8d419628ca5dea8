// The message base: header encoder and decoder, default slots and the simple message kinds.
#include "source/common/net/msg/msg.h"

#include "kernel/sched.h"
#include "source/os/log.h"

// --- default slots ------------------------------------------------------------------------------
void _msg_encode_dummy(struct msg*, struct encode_ctx*) { qelt_notice_once("failed to encode, unexpect here"); }

// The false result makes a decode through this slot fail instead of passing off an unread payload
// as valid.
bool _msg_decode_dummy(struct msg*, struct decode_ctx*) {
  qelt_notice_once("failed to decode, unexpect here");
  return false;
}

bool msg_processing(struct msg*, struct app*, const struct endpoint_addr*, struct qelt_sock*, char*, size_t) {
  return false;
}

// The default for kinds that report no feature bits; NET_MSG_OPS puts it into every table below.
u16 msg_get_feature_mask(struct msg*) { return 0; }

// --- base ---------------------------------------------------------------------------------------
void msg_init(struct msg* m, u16 op_code, const struct msg_ops* ops) {
  *m = msg{};
  // The assignment above resets the whole base, cached length included, so init must come before
  // any other base field is set. Fields of the enclosing kind are not touched; the init functions
  // below set them afterwards.
  m->op_code = op_code;
  m->ops = ops;
  // Taken from the task that runs the init, as numbered in the initial user namespace. A message
  // built on a worker thread therefore carries the worker's uid, not that of the task it works
  // for.
  m->uid = from_kuid(&init_user_ns, current->fsuid);
}

// Finds the length by running the encoders once with a sizing context. The header fields add up to
// 40 bytes, so a net_msg_int comes to 44. The result is cached, with 0 meaning not yet computed,
// so payload fields must be final before the first call: a longer string set later would go out
// under the old length.
u32 msg_get_len(struct msg* m) {
  if (m->msg_len == 0) {
    struct encode_ctx sizing = encode_ctx_sizing();
    // Passing true matters: with false the header encoder would call msg_get_len again while
    // msg_len is still 0, and the two would recurse without end.
    __msg_encode_header(m, &sizing, true);
    m->ops->encode_payload(m, &sizing);
    m->msg_len = sizing.len;
  }
  return m->msg_len;
}

void __msg_encode_header(struct msg* m, struct encode_ctx* ctx, bool sizing_only) {
  if (!sizing_only) msg_get_len(m);
  // The length is the first field on the wire, so it must be known before anything is written. The
  // sizing pass writes 0 in its place, which takes the same four bytes.
  encode_u32(ctx, sizing_only ? 0 : m->msg_len);
  encode_u16(ctx, m->feature_flags);
  encode_u8(ctx, m->flagsA);
  encode_u8(ctx, m->flagsB);
  encode_bytes(ctx, MSG_HEADER_MAGIC, 8);  // the seven characters and their NUL
  encode_u16(ctx, m->op_code);
  encode_u16(ctx, m->target_id);
  encode_u32(ctx, m->uid);
  encode_u64(ctx, m->seq);
  encode_u64(ctx, m->seq2);
}

// Reports through op_code: it is 0 from the start and gets its real value only as the last step,
// so a caller that finds 0 must drop the message. Other fields may be partly filled by then. The
// order of reads must match __msg_encode_header.
void __msg_decode_header(struct decode_ctx* ctx, struct msg_header* hdr) {
  u64 received = ctx->avail;
  hdr->op_code = 0;
  if (received < MSG_HEADER_LEN) return;
  decode_u32(ctx, &hdr->msg_len);
  // The stated length must equal what was received, so a truncated message is refused, and so is
  // one with extra bytes behind it.
  if (hdr->msg_len != received) return;
  decode_u16(ctx, &hdr->feature_flags);
  decode_u8(ctx, &hdr->flagsA);
  decode_u8(ctx, &hdr->flagsB);
  decode_bytes(ctx, hdr->magic, 8);
  if (__builtin_memcmp(hdr->magic, MSG_HEADER_MAGIC, 8) != 0 || hdr->flagsB > MSG_FLAGSB_MAX) return;
  u16 op_code = 0;
  decode_u16(ctx, &op_code);
  decode_u16(ctx, &hdr->target_id);
  decode_u32(ctx, &hdr->uid);
  decode_u64(ctx, &hdr->seq);
  decode_u64(ctx, &hdr->seq2);
  hdr->op_code = op_code;
}

// Returns the bytes written, or 0 when the buffer is too small, in which case neither buf nor refs
// has been touched. The payload encoder runs again here after the sizing pass and must produce the
// same length both times, or the header would state a wrong one.
u32 msg_encode_to_buf_refs(struct msg* m, char* buf, size_t buf_size, struct encode_refs* refs) {
  u32 len = msg_get_len(m);
  if (buf_size < len) return 0;
  if (refs) refs->nr = 0;
  struct encode_ctx ctx = {buf, 0, refs};
  __msg_encode_header(m, &ctx, false);
  m->ops->encode_payload(m, &ctx);
  return ctx.len;
}

u32 msg_encode_to_buf(struct msg* m, char* buf, size_t buf_size) {
  return msg_encode_to_buf_refs(m, buf, buf_size, nullptr);
}

// --- simple kinds -------------------------------------------------------------------------------
void net_msg_encode_payload(struct msg*, struct encode_ctx*) {}
// These kinds consist of the header alone, so there is nothing that could fail to decode.
bool net_msg_decode_payload(struct msg*, struct decode_ctx*) { return true; }

// The slots receive only the base; container_of gets back to the enclosing struct. That holds only
// if the message really is of this kind, which is why each init function pairs its struct with its
// own ops table.
void net_msg_int_encode_payload(struct msg* m, struct encode_ctx* ctx) {
  encode_u32(ctx, container_of(m, struct net_msg_int, base)->value);
}
bool net_msg_int_decode_payload(struct msg* m, struct decode_ctx* ctx) {
  return decode_u32(ctx, &container_of(m, struct net_msg_int, base)->value);
}

void net_msg_int64_encode_payload(struct msg* m, struct encode_ctx* ctx) {
  encode_u64(ctx, container_of(m, struct net_msg_int64, base)->value);
}
bool net_msg_int64_decode_payload(struct msg* m, struct decode_ctx* ctx) {
  return decode_u64(ctx, &container_of(m, struct net_msg_int64, base)->value);
}

void net_msg_uint16_encode_payload(struct msg* m, struct encode_ctx* ctx) {
  encode_u16(ctx, container_of(m, struct net_msg_uint16, base)->value);
}
bool net_msg_uint16_decode_payload(struct msg* m, struct decode_ctx* ctx) {
  return decode_u16(ctx, &container_of(m, struct net_msg_uint16, base)->value);
}

void net_msg_str_encode_payload(struct msg* m, struct encode_ctx* ctx) {
  struct net_msg_str* s = container_of(m, struct net_msg_str, base);
  encode_str(ctx, s->str_len, s->str);
}
bool net_msg_str_decode_payload(struct msg* m, struct decode_ctx* ctx) {
  struct net_msg_str* s = container_of(m, struct net_msg_str, base);
  return decode_str(ctx, &s->str_len, &s->str);
}

void net_msg_int_str_encode_payload(struct msg* m, struct encode_ctx* ctx) {
  struct net_msg_int_str* s = container_of(m, struct net_msg_int_str, base);
  encode_u32(ctx, s->value);
  encode_str(ctx, s->str_len, s->str);
}
// Reads in the order the encoder writes. If the number cannot be decoded, the string is not
// attempted and str and str_len keep their old values.
bool net_msg_int_str_decode_payload(struct msg* m, struct decode_ctx* ctx) {
  struct net_msg_int_str* s = container_of(m, struct net_msg_int_str, base);
  return decode_u32(ctx, &s->value) && decode_str(ctx, &s->str_len, &s->str);
}

// Builds the slot names by token pasting, so a prefix needs functions named prefix_encode_payload
// and prefix_decode_payload. The other two slots get the defaults; a kind with its own processing
// needs a table written out by hand.
#define NET_MSG_OPS(prefix)                                                                                          \
  {                                                                                                                  \
    .encode_payload = prefix##_encode_payload, .decode_payload = prefix##_decode_payload, .process = msg_processing, \
    .get_feature_mask = msg_get_feature_mask                                                                         \
  }

const struct msg_ops net_msg_ops = NET_MSG_OPS(net_msg);
const struct msg_ops net_msg_int_ops = NET_MSG_OPS(net_msg_int);
const struct msg_ops net_msg_int64_ops = NET_MSG_OPS(net_msg_int64);
const struct msg_ops net_msg_uint16_ops = NET_MSG_OPS(net_msg_uint16);
const struct msg_ops net_msg_str_ops = NET_MSG_OPS(net_msg_str);
const struct msg_ops net_msg_int_str_ops = NET_MSG_OPS(net_msg_int_str);

void net_msg_init(struct net_msg* m, u16 op_code) { msg_init(&m->base, op_code, &net_msg_ops); }

void net_msg_int_init(struct net_msg_int* m, u16 op_code, u32 value) {
  msg_init(&m->base, op_code, &net_msg_int_ops);
  m->value = value;
}

void net_msg_int64_init(struct net_msg_int64* m, u16 op_code, u64 value) {
  msg_init(&m->base, op_code, &net_msg_int64_ops);
  m->value = value;
}

void net_msg_uint16_init(struct net_msg_uint16* m, u16 op_code, u16 value) {
  msg_init(&m->base, op_code, &net_msg_uint16_ops);
  m->value = value;
}

// Stores the pointer without copying, so the string must stay valid until the message has been
// encoded for the last time. The length is taken as given and not measured.
void net_msg_str_init(struct net_msg_str* m, u16 op_code, const char* str, u32 str_len) {
  msg_init(&m->base, op_code, &net_msg_str_ops);
  m->str = str;
  m->str_len = str_len;
}

// As with net_msg_str_init, the string remains the caller's and must outlive the encoding.
void net_msg_int_str_init(struct net_msg_int_str* m, u16 op_code, u32 value, const char* str, u32 str_len) {
  msg_init(&m->base, op_code, &net_msg_int_str_ops);
  m->value = value;
  m->str = str;
  m->str_len = str_len;
}

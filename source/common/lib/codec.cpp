// Payload codecs: primitive writers and readers and the framing checks of counted lists.
#include "source/common/lib/codec.h"

void encode_str(struct encode_ctx* ctx, u32 len, const char* text) {
  encode_u32(ctx, len);
  encode_bytes(ctx, text, len);
  encode_u8(ctx, 0);
}

void encode_str_align4(struct encode_ctx* ctx, u32 len, const char* text) {
  encode_str(ctx, len, text);
  encode_zeros(ctx, (4 - (len + 1) % 4) % 4);
}

void encode_char_array(struct encode_ctx* ctx, u32 len, const char* bytes) {
  encode_u32(ctx, len);
  encode_bytes(ctx, bytes, len);
}

bool decode_str(struct decode_ctx* ctx, u32* len, const char** text) {
  u32 n;
  if (!decode_u32(ctx, &n)) return false;
  *len = n;
  // n + 1 in 64 bits: a length of 4294967295 cannot wrap to 0.
  if (ctx->avail < static_cast<u64>(n) + 1 || ctx->cur[n] != '\0') return false;
  *text = ctx->cur;
  decode_advance(ctx, static_cast<u64>(n) + 1);
  return true;
}

bool decode_str_align4(struct decode_ctx* ctx, u32* len, const char** text) {
  if (!decode_str(ctx, len, text)) return false;
  u64 consumed = 4 + static_cast<u64>(*len) + 1;
  if (consumed % 4) return decode_skip(ctx, 4 - consumed % 4);
  return true;
}

bool decode_char_array(struct decode_ctx* ctx, u32* len, const char** bytes) {
  u32 n;
  if (!decode_u32(ctx, &n) || ctx->avail < n) return false;
  *len = n;
  *bytes = ctx->cur;
  decode_advance(ctx, n);
  return true;
}

bool __decode_nest_field(struct decode_ctx* ctx, struct decode_ctx* sub) {
  if (ctx->avail < 4) return false;
  // A total below 4 wraps to a huge body and fails the fit check.
  u32 body = static_cast<u32>(codec_get_le(ctx->cur, 4)) - 4;
  if (ctx->avail - 4 < body) return false;
  sub->cur = ctx->cur + 4;
  sub->avail = body;
  decode_advance(ctx, 4 + static_cast<u64>(body));
  return true;
}

bool decode_list_frame(struct decode_ctx* ctx, struct list_view* view) {
  struct decode_ctx body;
  if (!__decode_nest_field(ctx, &body)) return false;
  u32 count;
  if (!decode_u32(&body, &count)) return false;
  view->start = body.cur;
  view->bytes = static_cast<u32>(body.avail);
  view->count = count;
  return true;
}

// The common framing, then the kind's relation between count and bytes: for fixed-width kinds
// the area must hold exactly count elements (width 0: no relation). The product is taken in 64
// bits, so a count that only matches modulo 2^32 is refused.
static bool decode_sized_list_preprocess(struct decode_ctx* ctx, struct list_view* view, u32 width) {
  struct list_view v;
  if (!decode_list_frame(ctx, &v)) return false;
  if (width && static_cast<u64>(v.count) * width != v.bytes) return false;
  *view = v;
  return true;
}

bool decode_uint8_list_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  return decode_sized_list_preprocess(ctx, view, 1);
}
bool decode_uint8_vec_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  return decode_sized_list_preprocess(ctx, view, 1);
}
bool decode_uint16_list_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  return decode_sized_list_preprocess(ctx, view, 2);
}
bool decode_uint16_vec_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  return decode_sized_list_preprocess(ctx, view, 2);
}
bool decode_uint_list_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  return decode_sized_list_preprocess(ctx, view, 4);
}
bool decode_int64_cpy_list_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  return decode_sized_list_preprocess(ctx, view, 8);
}
bool decode_int64_cpy_vec_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  return decode_sized_list_preprocess(ctx, view, 8);
}

// Strings back to back, each with its NUL: a non-empty list must end in a NUL.
bool decode_str_cpy_list_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  struct list_view v;
  if (!decode_list_frame(ctx, &v)) return false;
  if (v.count != 0 && (v.bytes == 0 || v.start[v.bytes - 1] != '\0')) return false;
  *view = v;
  return true;
}
bool decode_str_cpy_vec_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  return decode_str_cpy_list_preprocess(ctx, view);
}

bool decode_num_node_id_list_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  return decode_sized_list_preprocess(ctx, view, 0);
}
bool decode_osd_pool_pair_list_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  return decode_sized_list_preprocess(ctx, view, 0);
}
bool decode_s3_tiering_cfg_list_preprocess(struct decode_ctx* ctx, struct list_view* view) {
  return decode_sized_list_preprocess(ctx, view, 0);
}

// Payload codecs: the writer and reader contexts of every message payload, the primitive fields
// (numbers, str, str4, char arrays, nests) and the framing checks of counted lists.
//
// Every writer runs twice with the same code: a sizing pass with no buffer only adds up the
// length, then the writing pass fills a buffer of that length. Every reader is bounds-checked
// against the bytes left and gives out pointers into the receive buffer, never copies.
//
// Layouts that serve both directions are written once as templates over the context type: the
// wire_* overloads below write from a field when given an encode_ctx and read into it when given
// a decode_ctx, so a record's field order exists in one place only.
#pragma once

#include <type_traits>

#include "kernel/types.h"

// A node's numeric id, a u32 on the wire.
typedef u32 num_node_id;

// Long byte runs that a sending writer leaves where they are: the socket gathers them from
// there, so a large payload is not copied into the message buffer first. The buffer keeps
// their room unwritten. Below 8 KiB the copy costs less than a send of several pieces.
#define ENCODE_REF_MIN 8192u
#define ENCODE_REF_MAX 4
struct encode_refs {
  u32 nr;
  struct {
    u32 at;  // offset in the message
    u32 len;
    const char* bytes;
  } ref[ENCODE_REF_MAX];
};

// The writer. `buf` is none during the sizing pass; `len` is where the next field goes; with
// `refs`, long byte runs are referenced there instead of copied.
struct encode_ctx {
  char* buf;
  u32 len;
  struct encode_refs* refs = nullptr;
};

// The reader: the next unread byte and the count of bytes left.
struct decode_ctx {
  const char* cur;
  u64 avail;
};

// A list checked but not yet built: the element area inside the receive buffer.
struct list_view {
  const char* start;
  u32 bytes;
  u32 count;
};

// A text as it travels: pointer and length. Decoded texts point into the receive buffer and are
// NUL-terminated there.
struct wire_text {
  const char* str;
  u32 len;
};

static inline struct decode_ctx decode_ctx_of(const void* buf, u64 len) {
  return decode_ctx{static_cast<const char*>(buf), len};
}
static inline struct encode_ctx encode_ctx_sizing() { return encode_ctx{nullptr, 0}; }

// --- little-endian helpers ----------------------------------------------------------------------
// On a little-endian host the low n bytes of v are its first n bytes in memory, so a copy is a
// single load or store; elsewhere the bytes are put one by one.
static inline void codec_put_le(char* p, u64 v, unsigned n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  __builtin_memcpy(p, &v, n);
#else
  for (unsigned i = 0; i < n; i++) p[i] = static_cast<char>(v >> (8 * i));
#endif
}
static inline u64 codec_get_le(const char* p, unsigned n) {
  u64 v = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  __builtin_memcpy(&v, p, n);
#else
  for (unsigned i = 0; i < n; i++) v |= static_cast<u64>(static_cast<u8>(p[i])) << (8 * i);
#endif
  return v;
}
static inline size_t codec_strnlen(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

// --- primitive writers: write only with a buffer, always grow the length -------------------------
static inline void encode_u8(struct encode_ctx* ctx, u8 v) {
  if (ctx->buf) ctx->buf[ctx->len] = static_cast<char>(v);
  ctx->len += 1;
}
static inline void encode_u16(struct encode_ctx* ctx, u16 v) {
  if (ctx->buf) codec_put_le(ctx->buf + ctx->len, v, 2);
  ctx->len += 2;
}
static inline void encode_u32(struct encode_ctx* ctx, u32 v) {
  if (ctx->buf) codec_put_le(ctx->buf + ctx->len, v, 4);
  ctx->len += 4;
}
static inline void encode_u64(struct encode_ctx* ctx, u64 v) {
  if (ctx->buf) codec_put_le(ctx->buf + ctx->len, v, 8);
  ctx->len += 8;
}
static inline void encode_bytes(struct encode_ctx* ctx, const void* bytes, u32 n) {
  if (ctx->buf && n) {
    struct encode_refs* r = ctx->refs;
    if (r && n >= ENCODE_REF_MIN && r->nr < ENCODE_REF_MAX)
      r->ref[r->nr++] = {ctx->len, n, static_cast<const char*>(bytes)};
    else
      __builtin_memcpy(ctx->buf + ctx->len, bytes, n);
  }
  ctx->len += n;
}
static inline void encode_zeros(struct encode_ctx* ctx, u32 n) {
  if (ctx->buf && n) __builtin_memset(ctx->buf + ctx->len, 0, n);
  ctx->len += n;
}

// str: u32 length, the text, one NUL.
void encode_str(struct encode_ctx* ctx, u32 len, const char* text);
// str4: a str followed by zero padding so that text, NUL and padding fill a multiple of 4 bytes.
void encode_str_align4(struct encode_ctx* ctx, u32 len, const char* text);
// char array: u32 length and the bytes, no terminator.
void encode_char_array(struct encode_ctx* ctx, u32 len, const char* bytes);

// Size on the wire of a str4 of n characters.
static inline u32 str_align4_size(u32 n) { return 4 + ((n + 4) & ~3u); }

// Nest and list framing: begin writes a placeholder total (and for a list the count) and returns
// the start offset; end stores the total, counting the framing bytes, once there is a buffer.
static inline u32 encode_nest_begin(struct encode_ctx* ctx) {
  u32 start = ctx->len;
  encode_u32(ctx, 0);
  return start;
}
static inline void encode_nest_end(struct encode_ctx* ctx, u32 start) {
  if (ctx->buf) codec_put_le(ctx->buf + start, ctx->len - start, 4);
}
static inline u32 encode_list_begin(struct encode_ctx* ctx, u64 count) {
  u32 start = encode_nest_begin(ctx);
  encode_u32(ctx, static_cast<u32>(count));
  return start;
}
static inline void encode_list_end(struct encode_ctx* ctx, u32 start) { encode_nest_end(ctx, start); }

// --- primitive readers: false on short data, advance past the field on success ----------------
static inline void decode_advance(struct decode_ctx* ctx, u64 n) {
  ctx->cur += n;
  ctx->avail -= n;
}
static inline bool decode_skip(struct decode_ctx* ctx, u64 n) {
  if (ctx->avail < n) return false;
  decode_advance(ctx, n);
  return true;
}
static inline bool decode_u8(struct decode_ctx* ctx, u8* v) {
  if (ctx->avail < 1) return false;
  *v = static_cast<u8>(ctx->cur[0]);
  decode_advance(ctx, 1);
  return true;
}
static inline bool decode_u16(struct decode_ctx* ctx, u16* v) {
  if (ctx->avail < 2) return false;
  *v = static_cast<u16>(codec_get_le(ctx->cur, 2));
  decode_advance(ctx, 2);
  return true;
}
static inline bool decode_u32(struct decode_ctx* ctx, u32* v) {
  if (ctx->avail < 4) return false;
  *v = static_cast<u32>(codec_get_le(ctx->cur, 4));
  decode_advance(ctx, 4);
  return true;
}
static inline bool decode_u64(struct decode_ctx* ctx, u64* v) {
  if (ctx->avail < 8) return false;
  *v = codec_get_le(ctx->cur, 8);
  decode_advance(ctx, 8);
  return true;
}
static inline bool decode_bytes(struct decode_ctx* ctx, void* out, u64 n) {
  if (ctx->avail < n) return false;
  if (n) __builtin_memcpy(out, ctx->cur, n);
  decode_advance(ctx, n);
  return true;
}

bool decode_str(struct decode_ctx* ctx, u32* len, const char** text);
bool decode_str_align4(struct decode_ctx* ctx, u32* len, const char** text);
bool decode_char_array(struct decode_ctx* ctx, u32* len, const char** bytes);
// Fills `sub` with the nest's body and advances `ctx` past the whole nest.
bool __decode_nest_field(struct decode_ctx* ctx, struct decode_ctx* sub);

// --- list checks: framing only, no allocation; the view points into the receive buffer --------
// The common framing: u32 total (counting itself), u32 count, the elements.
bool decode_list_frame(struct decode_ctx* ctx, struct list_view* view);
bool decode_uint8_list_preprocess(struct decode_ctx* ctx, struct list_view* view);
bool decode_uint8_vec_preprocess(struct decode_ctx* ctx, struct list_view* view);
bool decode_uint16_list_preprocess(struct decode_ctx* ctx, struct list_view* view);
bool decode_uint16_vec_preprocess(struct decode_ctx* ctx, struct list_view* view);
bool decode_uint_list_preprocess(struct decode_ctx* ctx, struct list_view* view);
bool decode_int64_cpy_list_preprocess(struct decode_ctx* ctx, struct list_view* view);
bool decode_int64_cpy_vec_preprocess(struct decode_ctx* ctx, struct list_view* view);
bool decode_str_cpy_list_preprocess(struct decode_ctx* ctx, struct list_view* view);
bool decode_str_cpy_vec_preprocess(struct decode_ctx* ctx, struct list_view* view);
bool decode_num_node_id_list_preprocess(struct decode_ctx* ctx, struct list_view* view);
bool decode_osd_pool_pair_list_preprocess(struct decode_ctx* ctx, struct list_view* view);
bool decode_s3_tiering_cfg_list_preprocess(struct decode_ctx* ctx, struct list_view* view);

// A reader over a view's element area.
static inline struct decode_ctx list_view_reader(const struct list_view* view) {
  return decode_ctx{view->start, view->bytes};
}

// --- both-direction field overloads for layout templates --------------------------------------
// wire_le<N>: an N-byte little-endian number, whatever the width of the field that holds it.
template <unsigned N, typename T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) static inline bool wire_le(struct encode_ctx* ctx, const T& v) {
  if (ctx->buf) codec_put_le(ctx->buf + ctx->len, static_cast<u64>(v), N);
  ctx->len += N;
  return true;
}
template <unsigned N, typename T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) static inline bool wire_le(struct decode_ctx* ctx, T& v) {
  if (ctx->avail < N) return false;
  v = static_cast<T>(codec_get_le(ctx->cur, N));
  decode_advance(ctx, N);
  return true;
}
// wire_zero: n zero bytes written; n bytes skipped unread when reading.
static inline bool wire_zero(struct encode_ctx* ctx, u32 n) {
  encode_zeros(ctx, n);
  return true;
}
static inline bool wire_zero(struct decode_ctx* ctx, u32 n) { return decode_skip(ctx, n); }
// wire_bytes: n raw bytes from or into a field.
static inline bool wire_bytes(struct encode_ctx* ctx, const void* p, u32 n) {
  encode_bytes(ctx, p, n);
  return true;
}
static inline bool wire_bytes(struct decode_ctx* ctx, void* p, u32 n) { return decode_bytes(ctx, p, n); }
// wire_str / wire_str4: the two string forms over a wire_text.
static inline bool wire_str(struct encode_ctx* ctx, const struct wire_text& t) {
  encode_str(ctx, t.len, t.str);
  return true;
}
static inline bool wire_str(struct decode_ctx* ctx, struct wire_text& t) { return decode_str(ctx, &t.len, &t.str); }
static inline bool wire_str4(struct encode_ctx* ctx, const struct wire_text& t) {
  encode_str_align4(ctx, t.len, t.str);
  return true;
}
static inline bool wire_str4(struct decode_ctx* ctx, struct wire_text& t) {
  return decode_str_align4(ctx, &t.len, &t.str);
}
// wire_pad_to: zero padding from `start` to the next multiple of `align`. Reading requires the
// padding to be present and skips it unread. `start` is the record's first offset (writer) or
// its first byte (reader).
static inline bool wire_pad_to(struct encode_ctx* ctx, u32 start, u32 align) {
  u32 rem = (ctx->len - start) % align;
  if (rem) encode_zeros(ctx, align - rem);
  return true;
}
static inline bool wire_pad_to(struct decode_ctx* ctx, const char* start, u32 align) {
  u64 rem = static_cast<u64>(ctx->cur - start) % align;
  return rem == 0 || decode_skip(ctx, align - rem);
}
// Where a record starts, in the form wire_pad_to takes.
static inline u32 wire_mark(const struct encode_ctx* ctx) { return ctx->len; }
static inline const char* wire_mark(const struct decode_ctx* ctx) { return ctx->cur; }

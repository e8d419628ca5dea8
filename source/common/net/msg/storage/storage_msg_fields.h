// Both-direction fields shared by the metadata, storage and lock messages: an entry info, an
// optional file event, S3 info, a u16 id list, a list kept as a checked view, `path_info` and the
// RDMA buffer descriptor. Each has an encode_ctx overload that writes the field and a decode_ctx
// overload that reads it, so one layout template per message serves both sides.
#pragma once

#include "source/common/lib/codec.h"
#include "source/common/lib/codec_lists.h"
#include "source/common/lib/codec_records.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/msg_codec_fields.h"
#include "source/common/net/sock/rdma_info.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"
#include "source/common/storage/path_info.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/common/storage/wire_fields.h"

// An optional file event: the sender points `ev` at its event; a decoded one lands in `in`.
struct msg_file_event {
  const struct file_event* ev;
  struct file_event in;
};

// A u16 id list: written from `list`, or, without one, from `view` (a decoded list goes out again
// as it came; neither: an empty list); read as a checked view.
struct msg_u16_list {
  const struct plist* list;
  struct list_view view;
};

// The RDMA buffer descriptor of a chunk request: the sender points `info` at its descriptor
// (none: the empty descriptor, a zero count); a decoded one is kept in its wire form in `in`: the
// u64 count and, when nonzero, u32 key, u64 address and count entries of three u64 (DMA address,
// length, offset) as raw bytes.
struct msg_rdma_desc {
  u64 ndesc;
  u32 key;
  u64 addr;
  const char* entries;  // ndesc x 24 bytes
};
#define MSG_RDMA_ENTRY_LEN 24

struct msg_rdma {
  const struct rdma_info* info;
  struct msg_rdma_desc in;
};

static inline bool wire_entry_info(struct encode_ctx* ctx, const struct entry_info& ei) {
  entry_info_encode(&ei, ctx);
  return true;
}
static inline bool wire_entry_info(struct decode_ctx* ctx, struct entry_info& ei) {
  return entry_info_decode(ctx, &ei);
}

static inline bool wire_event(struct encode_ctx* ctx, const struct msg_file_event& e) {
  struct file_event none = {};
  file_event_encode(e.ev ? e.ev : &none, ctx);
  return true;
}
static inline bool wire_event(struct decode_ctx* ctx, struct msg_file_event& e) {
  e.ev = &e.in;
  return file_event_decode(ctx, &e.in);
}

// A counted list held as its view: written back from the view's count and element bytes, read
// by the kind's framing check.
typedef bool (*msg_list_check_fn)(struct decode_ctx*, struct list_view*);
static inline bool wire_list_view(struct encode_ctx* ctx, const struct list_view& v, msg_list_check_fn) {
  u32 start = encode_list_begin(ctx, v.count);
  encode_bytes(ctx, v.start, v.bytes);
  encode_list_end(ctx, start);
  return true;
}
static inline bool wire_list_view(struct decode_ctx* ctx, struct list_view& v, msg_list_check_fn check) {
  return check(ctx, &v);
}

// A string list view whose bytes hold exactly `count` NUL-terminated texts, so that the count a
// caller loops over never reaches past the bytes present.
static inline bool str_list_view_count_ok(const struct list_view& v) {
  u64 texts = 0;
  for (u32 i = 0; i < v.bytes; i++)
    if (v.start[i] == '\0') texts++;
  return texts == v.count;
}
// The string-list check, then the count of texts.
static inline bool decode_str_list_view(struct decode_ctx* ctx, struct list_view* view) {
  return decode_str_cpy_vec_preprocess(ctx, view) && str_list_view_count_ok(*view);
}

static inline bool wire_u16_list(struct encode_ctx* ctx, const struct msg_u16_list& l) {
  if (l.list) {
    encode_uint16_list(ctx, l.list);
    return true;
  }
  return wire_list_view(ctx, l.view, decode_uint16_list_preprocess);
}
static inline bool wire_u16_list(struct decode_ctx* ctx, struct msg_u16_list& l) {
  return decode_uint16_list_preprocess(ctx, &l.view);
}

// u32, then the text as a str4 that must fit the 32-byte field with its NUL.
template <typename Ctx, typename P>
static inline bool wire_path_info(Ctx* ctx, P& p) {
  return wire_le<4>(ctx, p.num) && wire_fixed_str4(ctx, p.str);
}

static inline bool wire_s3info(struct encode_ctx* ctx, const struct s3info& s, bool with_etag) {
  encode_s3info(ctx, &s, with_etag);
  return true;
}
static inline bool wire_s3info(struct decode_ctx* ctx, struct s3info& s, bool with_etag) {
  return with_etag ? decode_s3info(ctx, &s) : decode_s3info_without_etag(ctx, &s);
}

static inline bool wire_chunk_s3info(struct encode_ctx* ctx, const struct chunk_s3info& s) {
  encode_chunk_s3info(ctx, &s);
  return true;
}
static inline bool wire_chunk_s3info(struct decode_ctx* ctx, struct chunk_s3info& s) {
  return decode_chunk_s3info(ctx, &s);
}

// Written from the sender's descriptor, or from a decoded wire form when there is none.
bool wire_rdma(struct encode_ctx* ctx, const struct msg_rdma& r);
bool wire_rdma(struct decode_ctx* ctx, struct msg_rdma& r);

// A stripe pattern inside a reply, held as a view: the header is checked and the whole record of
// its announced length must be present; a writer copies the record back.
static inline bool wire_pattern_view(struct encode_ctx* ctx, const struct pattern_stripe_header& hdr,
                                     const char* const& pattern) {
  encode_bytes(ctx, pattern, hdr.total_len);
  return true;
}
static inline bool wire_pattern_view(struct decode_ctx* ctx, struct pattern_stripe_header& hdr, const char*& pattern) {
  if (!__pattern_stripe_decode_header(ctx->cur, ctx->avail, &hdr)) return false;
  pattern = ctx->cur;
  return decode_skip(ctx, hdr.total_len);
}

// A byte array (u32 length and the bytes), both directions.
static inline bool wire_chars(struct encode_ctx* ctx, const struct wire_text& t) {
  encode_char_array(ctx, t.len, t.str);
  return true;
}
static inline bool wire_chars(struct decode_ctx* ctx, struct wire_text& t) {
  return decode_char_array(ctx, &t.len, &t.str);
}

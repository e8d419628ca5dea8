// Both-direction field helpers of the metadata and storage payloads, in the style of the wire_*
// overloads of the codec: NUL-terminated texts as str or str4 (absent texts go out empty; read
// texts point into the receive buffer), and texts held in fixed-size arrays, whose reader refuses
// any text that does not fit with its terminator.
#pragma once

#include "source/common/lib/codec.h"

static inline struct wire_text wire_text_of_cstr(const char* s) {
  return wire_text{s ? s : "", s ? static_cast<u32>(__builtin_strlen(s)) : 0u};
}

static inline bool wire_cstr4(struct encode_ctx* ctx, const char* const& s) {
  return wire_str4(ctx, wire_text_of_cstr(s));
}
static inline bool wire_cstr4(struct decode_ctx* ctx, const char*& s) {
  struct wire_text t;
  if (!wire_str4(ctx, t)) return false;
  s = t.str;
  return true;
}
static inline bool wire_cstr(struct encode_ctx* ctx, const char* const& s) {
  return wire_str(ctx, wire_text_of_cstr(s));
}
static inline bool wire_cstr(struct decode_ctx* ctx, const char*& s) {
  struct wire_text t;
  if (!wire_str(ctx, t)) return false;
  s = t.str;
  return true;
}

// A str4 held in char[N]: written up to N - 1 characters; read only when it fits with its NUL.
template <size_t N>
static inline bool wire_fixed_str4(struct encode_ctx* ctx, const char (&field)[N]) {
  struct wire_text t = {field, static_cast<u32>(codec_strnlen(field, N - 1))};
  return wire_str4(ctx, t);
}
template <size_t N>
static inline bool wire_fixed_str4(struct decode_ctx* ctx, char (&field)[N]) {
  struct wire_text t;
  if (!wire_str4(ctx, t) || t.len >= N) return false;
  __builtin_memcpy(field, t.str, static_cast<size_t>(t.len) + 1);
  return true;
}

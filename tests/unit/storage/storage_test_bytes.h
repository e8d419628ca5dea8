// Byte-vector helpers for the storage tests: little-endian numbers written out byte by byte,
// concatenation, the log capture, and running a message type's payload slots over a vector.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/net/msg/msg.h"
#include "tests/support/wire_test_helpers.h"

namespace storage_test {

using bytes = qelt_test::wire_bytes;

inline bytes le16(u16 v) { return {static_cast<u8>(v), static_cast<u8>(v >> 8)}; }
inline bytes le32(u32 v) {
  return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)};
}
inline bytes le64(u64 v) {
  bytes b;
  for (int i = 0; i < 8; i++) b.push_back(static_cast<u8>(v >> (8 * i)));
  return b;
}
inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Payload of a message object as its type's encoder writes it (both passes).
inline bytes encode_payload(struct msg* m) {
  return qelt_test::wire_encode_both([m](struct encode_ctx* c) { m->ops->encode_payload(m, c); });
}

// Decodes a payload into a prepared object whose feature flags are set; the whole input must be
// consumed on success.
inline bool decode_payload(struct msg* m, const bytes& b) {
  struct decode_ctx c = decode_ctx_of(b.data(), b.size());
  bool ok = m->ops->decode_payload(m, &c);
  if (ok) {
    EXPECT_EQ(c.avail, 0u) << "payload fully consumed";
  }
  return ok;
}

// Every cut of a good payload fails to decode into a fresh object of the same type and flags.
template <typename T>
inline void expect_every_cut_fails(const bytes& good, const struct msg_ops* ops, u16 flags, const char* what) {
  qelt_test::wire_expect_every_cut_fails(
      good,
      [ops, flags](struct decode_ctx* c) {
        T obj = {};
        obj.base.ops = ops;
        obj.base.feature_flags = flags;
        return ops->decode_payload(&obj.base, c);
      },
      what);
}

// Encodes the object, checks the bytes, decodes them into a fresh object of the same type and
// flags, encodes that again, and checks that every cut of the bytes fails.
template <typename T>
inline void check_both_ways(T& obj, const bytes& want, const char* what) {
  EXPECT_EQ(encode_payload(&obj.base), want) << what;
  T back = {};
  back.base.ops = obj.base.ops;
  back.base.feature_flags = obj.base.feature_flags;
  ASSERT_TRUE(decode_payload(&back.base, want)) << what;
  EXPECT_EQ(encode_payload(&back.base), want) << what << ": decoded form encodes the same";
  expect_every_cut_fails<T>(want, obj.base.ops, obj.base.feature_flags, what);
}

// Decodes bytes into a fresh object with the given table and flags.
template <typename T>
inline bool decode_fresh(T& out, const struct msg_ops* ops, u16 flags, const bytes& wire) {
  out = T{};
  out.base.ops = ops;
  out.base.feature_flags = flags;
  return decode_payload(&out.base, wire);
}

struct log_capture {
  log_capture() {
    klog_set_quiet(true);
    klog_capture_clear();
    klog_capture_start();
  }
  ~log_capture() {
    klog_capture_stop();
    klog_set_quiet(false);
  }
};

}  // namespace storage_test

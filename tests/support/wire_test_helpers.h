// Helpers for wire codec tests: running a writer through both passes, checking that every cut
// of a good input fails its decoder, spelling headers by hand and capturing the log.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/lib/codec.h"
#include "source/common/net/msg/msg.h"

namespace qelt_test {

using wire_bytes = std::vector<unsigned char>;

// Runs the writer twice, sizing then writing into a buffer of the sized length with one guard
// byte after it; both passes must agree and nothing may be written past the length.
template <typename F>
wire_bytes wire_encode_both(F write) {
  struct encode_ctx sizing = encode_ctx_sizing();
  write(&sizing);
  std::vector<char> buf(sizing.len + 1, '\x5a');
  struct encode_ctx ctx = {buf.data(), 0};
  write(&ctx);
  EXPECT_EQ(ctx.len, sizing.len) << "both passes give the same length";
  EXPECT_EQ(buf[sizing.len], '\x5a') << "nothing written past the sized length";
  return wire_bytes(buf.begin(), buf.begin() + ctx.len);
}

// Every proper prefix of a good input must fail the decoder. Each cut is its own allocation,
// so that a read past it is caught by the address sanitizer.
inline void wire_expect_every_cut_fails(const wire_bytes& good, const std::function<bool(decode_ctx*)>& dec,
                                        const char* what) {
  for (size_t n = 0; n < good.size(); n++) {
    wire_bytes cut(good.begin(), good.begin() + n);
    struct decode_ctx c = decode_ctx_of(cut.data(), n);
    EXPECT_FALSE(dec(&c)) << what << " cut to " << n << " bytes";
  }
}

}  // namespace qelt_test

namespace qelt_test {

// Captures the kernel log, without printing it, for the life of the object.
struct wire_log_capture {
  wire_log_capture() {
    klog_set_quiet(true);
    klog_capture_clear();
    klog_capture_start();
  }
  ~wire_log_capture() {
    klog_capture_stop();
    klog_set_quiet(false);
  }
};

// The 40 header bytes, field by field: length, feature flags, flagsA, flagsB, the magic
// "qelt404" and its NUL, op code, target id, uid, seq, seq2.
inline wire_bytes wire_header(u32 len, u16 feature_flags, u16 op_code, u8 flags_a = 0, u8 flags_b = 0,
                              u16 target_id = 0, u32 uid = 0, u64 seq = 0, u64 seq2 = 0) {
  wire_bytes b;
  auto le = [&b](u64 v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  le(len, 4);
  le(feature_flags, 2);
  le(flags_a, 1);
  le(flags_b, 1);
  for (char c : {'q', 'e', 'l', 't', '4', '0', '4', '\0'}) b.push_back(static_cast<unsigned char>(c));
  le(op_code, 2);
  le(target_id, 2);
  le(uid, 4);
  le(seq, 8);
  le(seq2, 8);
  return b;
}

// A whole message: the header for the payload's length, then the payload.
inline wire_bytes wire_message(u16 op_code, u16 feature_flags, const wire_bytes& payload) {
  wire_bytes b = wire_header(static_cast<u32>(MSG_HEADER_LEN + payload.size()), feature_flags, op_code);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace qelt_test

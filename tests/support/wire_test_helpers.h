// Helpers for wire codec tests: running a writer through both passes, and checking that every
// cut of a good input fails its decoder.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "source/common/lib/codec.h"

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

// Helpers of the message tests: joining hand-written byte runs, running a received buffer
// through the factory (the buffer is kept alive with the object, whose views point into it),
// and encoding a message as the client would send it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "source/common/net/msg/msg_factory.h"
#include "tests/support/wire_test_helpers.h"

namespace qelt_test {

inline wire_bytes cat(std::initializer_list<wire_bytes> parts) {
  wire_bytes out;
  for (const wire_bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n little-endian bytes of v.
inline wire_bytes le(u64 v, int n) {
  wire_bytes b;
  for (int i = 0; i < n; i++) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return b;
}

struct msg_deleter {
  void operator()(struct msg* m) const { msg_factory_free(m); }
};

// A factory-made object together with the buffer it was decoded from.
struct decoded_msg {
  wire_bytes buf;
  std::unique_ptr<struct msg, msg_deleter> m;
  struct msg* operator->() const {
    return m.get();
  }
  struct msg* get() const {
    return m.get();
  }
};

inline decoded_msg from_buf(const wire_bytes& b) {
  decoded_msg d{b, nullptr};
  d.m.reset(msg_factory_create_from_buf(nullptr, reinterpret_cast<const char*>(d.buf.data()), d.buf.size()));
  return d;
}

// Both passes into a buffer of the sized length and one guard byte; the uid is set to 0 first.
inline wire_bytes encode_msg(struct msg* m) {
  m->uid = 0;
  u32 len = msg_get_len(m);
  wire_bytes out(len + 1, 0x5a);
  EXPECT_EQ(msg_encode_to_buf(m, reinterpret_cast<char*>(out.data()), len), len);
  EXPECT_EQ(out[len], 0x5a) << "nothing written past the length";
  out.resize(len);
  return out;
}

inline std::string text_of(const struct wire_text& t) { return std::string(t.str, t.len); }

}  // namespace qelt_test

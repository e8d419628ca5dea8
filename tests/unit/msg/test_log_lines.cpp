// The log lines of the wire core: unknown op and status codes, the default slots and the
// node-record padding warning, each with its exact text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/lib/codec_records.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/ops_state.h"
#include "tests/support/wire_test_helpers.h"

namespace {

TEST(WireLog, UnknownCodes) {
  qelt_test::wire_log_capture cap;
  EXPECT_STREQ(qelt_op_code_to_str(QELT_OP_RM_TIERING), "unrecongized op code");
  EXPECT_EQ(klog_count("unrecongized op code: 1153"), 1);
  EXPECT_STREQ(qelt_op_code_to_str(QELT_OP_LOOKUP), "lookup");
  EXPECT_EQ(klog_count("unrecongized op code"), 1) << "a known code logs nothing";

  EXPECT_STREQ(qelt_err_to_err_str(55), "unrecongized err code");
  EXPECT_EQ(qelt_err_to_sys_err(55), -1);
  EXPECT_EQ(klog_count("unrecongized err code given: 55"), 2);
  qelt_err_to_err_str(-1);
  EXPECT_EQ(klog_count("unrecongized err code given: -1"), 1);
  qelt_err_to_sys_err(54);
  EXPECT_EQ(klog_count("unrecongized err code given"), 3) << "an in-range code logs nothing";
}

bool default_slots_warn_once() {
  qelt_test::wire_log_capture cap;
  struct net_msg m;
  net_msg_init(&m, 1);
  struct encode_ctx e = encode_ctx_sizing();
  struct decode_ctx d = decode_ctx_of("", 0);
  for (int i = 0; i < 2; i++) {
    _msg_encode_dummy(&m.base, &e);
    _msg_decode_dummy(&m.base, &d);
  }
  return klog_count("failed to encode, unexpect here") == 1 && klog_count("failed to decode, unexpect here") == 1;
}

bool node_padding_warns_once() {
  qelt_test::wire_log_capture cap;
  // count 1, skipped word, then a record of 41 bytes (features 16, str4 "m1" 8, no NICs 4,
  // version code 4, numeric id 4, ports 4, type 1) without its 7 bytes of padding.
  const std::vector<unsigned char> b = {
      1,  0, 0, 0, 0,   0,   0, 0,                          // count, skipped word
      64, 0, 0, 0, 0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // features: 64 bits, zero word, low word
      2,  0, 0, 0, 'm', '1', 0, 0,                          // str4 "m1"
      0,  0, 0, 0,                                          // NIC count 0
      7,  0, 0, 0,                                          // version code
      42, 0, 0, 0,                                          // numeric id
      1,  0, 2, 0,                                          // UDP and TCP ports
      4,                                                    // type; 7 padding bytes missing
  };
  bool ok = true;
  for (int i = 0; i < 2; i++) {
    struct decode_ctx c = decode_ctx_of(b.data(), b.size());
    struct list_view v;
    ok = ok && !decode_node_list_preprocess(&c, &v, false, false, false);
  }
  return ok && klog_count("unexpect decode ctx->length: 0, padding: 7") == 1;
}

// One-time warnings are checked in a fresh process, where they have not fired yet.
class WireLogOnce : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WireLogOnce, DefaultSlotsWarnOnce) {
  EXPECT_EXIT(std::exit(default_slots_warn_once() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(WireLogOnce, NodePaddingMissingWarnsOnce) {
  EXPECT_EXIT(std::exit(node_padding_warns_once() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// The op-code and status tables and their lookups.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/ops_state.h"

namespace {

TEST(OpCodeTable, ShapeAndNames) {
  EXPECT_EQ(__QELT_OP_CODE_LIST[0].op_code, 0u);
  EXPECT_STREQ(__QELT_OP_CODE_LIST[0].name, "invalid");
  EXPECT_EQ(__QELT_OP_CODE_LIST[134].op_code, 0u);
  EXPECT_STREQ(__QELT_OP_CODE_LIST[134].name, "");
  std::set<unsigned> codes;
  for (int i = 1; i <= 133; i++) codes.insert(__QELT_OP_CODE_LIST[i].op_code);
  EXPECT_EQ(codes.size(), 133u) << "133 distinct known codes";
  EXPECT_EQ(codes.count(0), 0u);

  struct Case {
    unsigned code;
    const char* name;
  };
  const Case cases[] = {
      {0, "invalid"},
      {2059, "lookup"},
      {2060, "lookup resp"},
      {2162, "get qos cilent info resp"},
      {3014, "fsync local fiel resp"},
      {2029, "list dir form offset"},
      {1018, "get node resp"},
      {3019, "read chunk"},
      {1231, "get cluster info resp"},
      {4011, "peer info"},
  };
  for (const Case& c : cases) EXPECT_STREQ(qelt_op_code_to_str(c.code), c.name) << c.code;
}

TEST(OpCodeTable, UnknownCode) {
  EXPECT_STREQ(qelt_op_code_to_str(1153), "unrecongized op code");
  EXPECT_STREQ(qelt_op_code_to_str(65535), "unrecongized op code");
}

TEST(StateTable, TextsAndErrnos) {
  struct Case {
    int code;
    const char* text;
    int sys_err;
  };
  const Case cases[] = {
      {0, "Success", 0},
      {1, "Internal error", -22},
      {2, "Interrupted system call", -4},
      {3, "Communication error", -70},
      {4, "Communication timeout", -110},
      {8, "Path does not exist", -2},
      {13, "Directory not empty", -39},
      {16, "Operation would block", -11},
      {22, "Try again", -11},
      {23, "Potential file handle cache loss(crash)", -22},
      {24, "Permission denied", -1},
      {25, "Quota exceeded", -122},
      {27, "Numerical result representable", -34},
      {28, "No data available", -61},
      {29, "Operation not supported", -95},
      {32, "Readonly file system", -30},
      {36, "Mds S3 reload worker busy or do tiering", -16},
      {37, "Quantity exceeded", -122},
      {40, "remote fs error", -121},
      {42, "Remote changed", -78},
      {45, "Reserve for server", -121},
      {50, "Reserve for server", -121},
      {51, "name too long", -36},
      {52, "end of file", -121},
      {53, "Bad file number", -9},
      {54, "NewSeqNoBase", -121},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(qelt_err_to_err_str(c.code), c.text) << c.code;
    EXPECT_EQ(qelt_err_to_sys_err(c.code), c.sys_err) << c.code;
  }
  EXPECT_EQ(__QELT_OPS_STATE_LIST[55].msg, nullptr);
  EXPECT_EQ(__QELT_OPS_STATE_LIST[55].err, 0);
  for (int i = 0; i < 55; i++) EXPECT_NE(__QELT_OPS_STATE_LIST[i].msg, nullptr) << i;
}

TEST(StateTable, OutOfRangeCodes) {
  EXPECT_STREQ(qelt_err_to_err_str(55), "unrecongized err code");
  EXPECT_STREQ(qelt_err_to_err_str(-1), "unrecongized err code");
  EXPECT_EQ(qelt_err_to_sys_err(55), -1);
  EXPECT_EQ(qelt_err_to_sys_err(-3), -1);
}

}  // namespace

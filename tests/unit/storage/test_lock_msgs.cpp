// Lock requests and the lock grant against byte vectors written by hand from their field
// tables.
#include <gtest/gtest.h>

#include "source/common/net/msg/storage/lock_msgs.h"
#include "tests/unit/storage/storage_fixtures.h"

namespace {

using namespace storage_test;

// Text on the wire is a 32-bit length without the NUL, the characters, a NUL, then zeros up to a
// multiple of four. Here 3 + 1 is already 4, so no padding follows.
const bytes kFh = {3, 0, 0, 0, 'f', 'h', '1', 0};
// Eight characters and the NUL make 9 bytes, padded to 12, so with the length word this text takes
// 16 bytes.
const bytes kAckE = {8, 0, 0, 0, '1', '-', 'n', '-', 'e', 'l', 'c', 'k', 0, 0, 0, 0};

TEST(LockMsg, FlockEntry) {
  struct flock_entry_msg m = {};
  msg_init(&m.base, QELT_OP_FLOCK_ENTRY, &flock_entry_msg_ops);
  m.base.feature_flags = FLOCK_ENTRY_MSG_FLAGS;
  m.client_node_id = 42;
  // Eight different byte values make a swapped or shortened 64-bit owner show up in the
  // comparison.
  m.owner = 0x1122334455667788ull;
  m.pid = 4321;
  m.lock_type = 0x6;
  m.entry = file_ei();
  m.fh_id = {"fh1", 3};
  m.ack_id = {"1-n-elck", 8};
  check_both_ways(m, cat({le32(42), le64(0x1122334455667788ull), le32(4321), le32(6), file_ei_bytes(), kFh, kAckE}),
                  "flock entry");
  EXPECT_TRUE(flock_entry_msg_ops.need_seq);
}

TEST(LockMsg, FlockAppendRelease) {
  // Append locks use the same struct as entry locks; only the op code, the flags and the ops table
  // differ, so both share one field order.
  struct flock_entry_msg m = {};
  msg_init(&m.base, QELT_OP_FLOCK_APPEND, &flock_append_msg_ops);
  m.base.feature_flags = FLOCK_APPEND_MSG_FLAGS;
  m.client_node_id = 42;
  m.owner = 0;
  m.pid = 7;
  // The release constant must reach the wire as 1, the fourth number in the expected bytes.
  m.lock_type = FLOCK_APPEND_RELEASE;
  m.entry = file_ei();
  m.fh_id = {"fh1", 3};
  m.ack_id = {"2-n-alck", 8};
  check_both_ways(m,
                  cat({le32(42),
                       le64(0),
                       le32(7),
                       le32(1),
                       file_ei_bytes(),
                       kFh,
                       {8, 0, 0, 0, '2', '-', 'n', '-', 'a', 'l', 'c', 'k', 0, 0, 0, 0}}),
                  "flock append release");
  EXPECT_FALSE(flock_append_msg_ops.need_seq);
}

TEST(LockMsg, FlockRangeWholeFile) {
  struct flock_range_msg m = {};
  msg_init(&m.base, QELT_OP_FLOCK_RANGE, &flock_range_msg_ops);
  m.base.feature_flags = FLOCK_RANGE_MSG_FLAGS;
  m.client_node_id = 42;
  m.start = 0;
  // The whole file is start 0 and an end with every bit set, which encodes as eight 0xff bytes. A
  // range request has these two words where an entry lock has its owner.
  m.end = ~0ull;
  m.pid = 9;
  m.lock_type = 2;
  m.entry = file_ei();
  m.fh_id = {"fh1", 3};
  m.ack_id = {"3-n-rlck", 8};
  check_both_ways(m,
                  cat({le32(42),
                       le64(0),
                       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                       le32(9),
                       le32(2),
                       file_ei_bytes(),
                       kFh,
                       {8, 0, 0, 0, '3', '-', 'n', '-', 'r', 'l', 'c', 'k', 0, 0, 0, 0}}),
                  "flock range");
  EXPECT_TRUE(flock_range_msg_ops.need_seq);
}

TEST(LockMsg, GrantDecodesThreeFields) {
  bytes wire = cat({kAckE, {2, 0, 0, 0, 'g', '1', 0, 0}, le32(3)});
  struct lock_allow_msg_ex g = {};
  // The object is only zeroed and given its table, without msg_init, because decode_payload needs
  // the table to know which fields to read.
  g.base.ops = &lock_allow_msg_ex_ops;
  ASSERT_TRUE(decode_payload(&g.base, wire));
  EXPECT_STREQ(g.ack_id.str, "1-n-elck");
  EXPECT_STREQ(g.grant_ack_id.str, "g1");
  EXPECT_EQ(g.mds_node_id, 3u);
  // Encoding back gives the padding too: g1 is 2 characters, a NUL and one pad byte.
  EXPECT_EQ(encode_payload(&g.base), wire);
  expect_every_cut_fails<lock_allow_msg_ex>(wire, &lock_allow_msg_ex_ops, 0, "lock grant");
  // An empty grant id still decodes.
  bytes empty = cat({kAckE, {0, 0, 0, 0, 0, 0, 0, 0}, le32(3)});
  // The same object is decoded into again, so the length must be overwritten with 0 and not keep
  // the 2 from g1.
  ASSERT_TRUE(decode_payload(&g.base, empty));
  EXPECT_EQ(g.grant_ack_id.len, 0u);
}

}  // namespace

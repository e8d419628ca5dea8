// Entry infos used by the record and message tests, each with its wire form written by hand.
#pragma once

#include "source/common/storage/entry_info.h"
#include "tests/unit/storage/storage_test_bytes.h"

namespace storage_test {

// A regular file owned by metadata mirror group 7, in the root directory.
inline struct entry_info file_ei() {
  struct entry_info ei = {};
  ei.entry_type = ENTRY_TYPE_REG;
  ei.flags = ENTRY_INFO_FLAG_OWNER_GROUP;
  ei.peid = "qecf";
  ei.eid = "1000200000003";
  ei.name = "abc";
  ei.owner_id = 7;
  ei.owner_is_group = true;
  return ei;
}
inline bytes file_ei_bytes() {
  return cat({
      le32(2),                                                                                  // entry type
      le32(2),                                                                                  // flags: group owner
      {4, 0, 0, 0, 'q', 'e', 'c', 'f', 0, 0, 0, 0},                                             // peid, NUL, 3 pad
      {13, 0, 0, 0, '1', '0', '0', '0', '2', '0', '0', '0', '0', '0', '0', '0', '3', 0, 0, 0},  // eid, NUL, 2 pad
      {3, 0, 0, 0, 'a', 'b', 'c', 0},                                                           // name, NUL, no pad
      le32(7),                                                                                  // owner
      {0, 0},                                                                                   // reserved
  });
}

// The root directory owned by metadata node 1.
inline struct entry_info root_ei() {
  struct entry_info ei = {};
  ei.entry_type = ENTRY_TYPE_DIR;
  ei.peid = "";
  ei.eid = ROOT_ENTRY_ID;
  ei.name = "";
  ei.owner_id = 1;
  return ei;
}
inline bytes root_ei_bytes() {
  return cat({
      le32(1),                                       // entry type: directory
      le32(0),                                       // flags
      {0, 0, 0, 0, 0, 0, 0, 0},                      // peid "": length, NUL, 3 pad
      {4, 0, 0, 0, 'q', 'e', 'c', 'f', 0, 0, 0, 0},  // eid
      {0, 0, 0, 0, 0, 0, 0, 0},                      // name ""
      le32(1),                                       // owner
      {0, 0},                                        // reserved
  });
}

inline void expect_ei_eq(const struct entry_info& a, const struct entry_info& b) {
  EXPECT_EQ(a.entry_type, b.entry_type);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_STREQ(a.peid, b.peid);
  EXPECT_STREQ(a.eid, b.eid);
  EXPECT_STREQ(a.name, b.name);
  EXPECT_EQ(a.owner_id, b.owner_id);
  EXPECT_EQ(a.owner_is_group, b.owner_is_group);
}

}  // namespace storage_test

#include <cstring>

#include "source/common/lib/codec_records.h"
#include "source/common/storage/pattern_stripe.h"

namespace storage_test {

// S3 info with key "k" and etag "et".
inline struct s3info s3_fixture() {
  struct s3info s = {};
  s.default_bid = 1;
  s.backup_bid = 2;
  s.default_state = 3;
  s.second_state = 4;
  s.s3_seek_mode = 5;
  s.link_id = 6;
  s.strip_size = 7;
  s.s3_key = "k";
  std::strcpy(s.s3_etag, "et");
  return s;
}
inline bytes s3_bytes_without_etag() {
  return cat({le32(1), le32(2), {3}, {4}, le32(5), le32(6), le32(7), {1, 0, 0, 0, 'k', 0, 0, 0}});
}
inline bytes s3_bytes() { return cat({s3_bytes_without_etag(), {2, 0, 0, 0, 'e', 't', 0, 0}}); }

// A RAID0 pattern of chunk 1 MiB over targets 5, 9 and 12, record length 32.
inline bytes raid0_pattern_bytes() {
  return {32, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 3, 0, 0, 0, 14, 0, 0, 0, 3, 0, 0, 0, 5, 0, 9, 0, 12, 0};
}

// A file event of type 4 without paths.
inline bytes empty_event_bytes() { return cat({le32(4), le32(0), {0}, {0}}); }

}  // namespace storage_test

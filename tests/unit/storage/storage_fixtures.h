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

// The factory rows of the metadata, storage and lock families: every reply code with its table,
// object size and feature mask.
#include <gtest/gtest.h>

#include <set>

#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "source/common/net/msg/storage/storage_msg_factory_rows.h"

namespace {

// The check goes by position: row i of storage_msg_factory_rows is held against entry i of want.
// Adding, dropping or moving a factory row therefore needs the same change at the same place in
// this list.
TEST(StorageFactoryRows, CodesTablesAndMasks) {
  // Each size is the sizeof of the struct its ops table belongs to, so a row that pairs one
  // reply's table with another reply's object size fails. Many replies share net_msg_int_ops and
  // two share net_msg_int64_ops, so for those only the code tells the rows apart. Non-zero masks
  // are expected for stat, lookup, open and close alone.
  const struct {
    u16 code;
    const struct msg_ops* ops;
    size_t size;
    u16 mask;
  } want[] = {
      {QELT_OP_GET_OSD_CAPACITY_REPORT_RESP, &get_osd_capacity_report_resp_msg_ops,
       sizeof(get_osd_capacity_report_resp_msg), 0},
      {QELT_OP_MKDIR_RESP, &dir_mk_resp_msg_ops, sizeof(dir_mk_resp_msg), 0},
      {QELT_OP_RMDIR_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_MK_FILE_RESP, &chunk_mk_resp_msg_ops, sizeof(chunk_mk_resp_msg), 0},
      {QELT_OP_UNLINK_FILE_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_STAT_RESP, &stat_resp_msg_ops, sizeof(stat_resp_msg), 0x3},
      {QELT_OP_TRUNC_FILE_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_RENAME_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_SET_ATTR_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_LIST_DIR_FROM_OFFSET_RESP, &dir_list_by_offset_resp_msg_ops, sizeof(dir_list_by_offset_resp_msg), 0},
      {QELT_OP_STAT_OSD_PATH_RESP, &stat_stor_path_resp_msg_ops, sizeof(stat_stor_path_resp_msg), 0},
      {QELT_OP_REFRESH_ENTRY_INFO_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_LOOKUP_RESP, &lookup_resp_msg_ops, sizeof(lookup_resp_msg), 0x3e0},
      {QELT_OP_HARD_LINK_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_LIST_XATTR_RESP, &list_xattr_resp_msg_ops, sizeof(list_xattr_resp_msg), 0},
      {QELT_OP_GET_XATTR_RESP, &get_xattr_resp_msg_ops, sizeof(get_xattr_resp_msg), 0},
      {QELT_OP_RM_XATTR_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_SET_XATTR_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_OPEN_FILE_RESP, &chunk_open_resp_msg_ops, sizeof(chunk_open_resp_msg), 0x1f},
      {QELT_OP_CLOSE_FILE_RESP, &chunk_close_resp_msg_ops, sizeof(chunk_close_resp_msg), 0x1},
      {QELT_OP_WRITE_CHUNK_RESP, &net_msg_int64_ops, sizeof(net_msg_int64), 0},
      {QELT_OP_FSYNC_LOCAL_FILE_RESP, &net_msg_int64_ops, sizeof(net_msg_int64), 0},
      {QELT_OP_LOCK, &lock_allow_msg_ex_ops, sizeof(lock_allow_msg_ex), 0},
      {QELT_OP_FLOCK_ENTRY_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_FLOCK_RANGE_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_FLOCK_APPEND_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_ACK_NOTIFY_RESP, &net_msg_ops, sizeof(net_msg), 0},
      {QELT_OP_BUMP_FILE_VER_RESP, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {QELT_OP_GET_FILE_VER_RESP, &get_file_ver_resp_msg_ops, sizeof(get_file_ver_resp_msg), 0},
      {QELT_OP_REFRESH_ETAG_RESP, &refresh_etag_resp_msg_ops, sizeof(refresh_etag_resp_msg), 0},
  };
  // This has to be an ASSERT: the loop below runs to the factory's count but also indexes want, so
  // a longer factory table would read past the end of want if the test went on.
  ASSERT_EQ(storage_msg_factory_rows_count, std::size(want));
  std::set<u16> seen;
  for (size_t i = 0; i < storage_msg_factory_rows_count; i++) {
    const struct msg_factory_row& row = storage_msg_factory_rows[i];
    EXPECT_EQ(row.op_code, want[i].code);
    // Compares the address, not the contents, so a copy of the right table would fail too. The op
    // code is printed because the row index does not show in a failure.
    EXPECT_EQ(row.ops, want[i].ops) << row.op_code;
    EXPECT_EQ(row.obj_size, want[i].size) << row.op_code;
    // None of these replies may have an init hook; a row that gains one has to be given its own
    // expectation here.
    EXPECT_EQ(row.init, nullptr) << row.op_code;
    // The mask is asked for with a null message, so the get_feature_mask of each table listed here
    // must answer without reading the message.
    EXPECT_EQ(row.ops->get_feature_mask(nullptr), want[i].mask) << row.op_code;
    // The lock grant's handler is the module's (its UDP dispatch); the codec tables keep the default.
    EXPECT_EQ(row.ops->process, &msg_processing) << row.op_code;
    // insert() returns false in second when the code is already in the set. The comparison with
    // want would not notice a code repeated in both lists; this does.
    EXPECT_TRUE(seen.insert(row.op_code).second) << row.op_code << " listed twice";
  }
}

}  // namespace

namespace {

// Requests that go to a mirror group carry a sequence number only when their table says so.
TEST(StorageRequestTables, SequenceFlagAndMask) {
  // need_seq and the mask are independent columns: stat has mask 0x3 and no sequence number, while
  // mkdir has a sequence number and mask 0. Lookup, open and close are marked true, but trunc and
  // the chunk read, write and fsync requests are not. The last entry is a reply table, checked
  // here for its mask 0x1.
  const struct {
    const struct msg_ops* ops;
    bool need_seq;
    u16 mask;
    const char* what;
  } want[] = {
      {&dir_mk_msg_ops, true, 0, "mkdir"},
      {&chunk_mk_msg_ops, true, 0, "mk file"},
      {&dir_rm_msg_ops, true, 0, "rmdir"},
      {&chunk_unlink_msg_ops, true, 0, "unlink"},
      {&hard_link_msg_ops, true, 0, "hard link"},
      {&stat_msg_ops, false, 0x3, "stat"},
      {&refresh_entry_info_msg_ops, true, 0, "refresh entry info"},
      {&get_xattr_msg_ops, false, 0, "get xattr"},
      {&list_xattr_msg_ops, false, 0, "list xattr"},
      {&set_xattr_msg_ops, true, 0, "set xattr"},
      {&rm_xattr_msg_ops, true, 0, "rm xattr"},
      {&set_attr_msg_ops, true, 0, "set attr"},
      {&lookup_msg_ops, true, 0, "lookup"},
      {&chunk_trunc_msg_ops, false, 0, "trunc"},
      {&dir_list_by_offset_msg_ops, false, 0, "list dir"},
      {&refresh_etag_msg_ops, false, 0, "refresh etag"},
      {&chunk_read_msg_ops, false, 0, "read chunk"},
      {&chunk_write_msg_ops, false, 0, "write chunk"},
      {&chunk_fsync_msg_ops, false, 0, "fsync"},
      {&get_chunk_file_attr_msg_ops, false, 0, "chunk file attrs"},
      {&chunk_open_msg_ops, true, 0, "open"},
      {&chunk_close_msg_ops, true, 0, "close"},
      {&get_file_ver_msg_ops, false, 0, "get file ver"},
      {&bump_file_ver_msg_ops, true, 0, "bump file ver"},
      {&rename_msg_ops, true, 0, "rename"},
      {&get_osd_capacity_report_msg_ops, false, 0, "capacity report"},
      {&flock_entry_msg_ops, true, 0, "flock entry"},
      {&flock_range_msg_ops, true, 0, "flock range"},
      {&flock_append_msg_ops, false, 0, "flock append"},
      {&get_chunk_file_attr_resp_msg_ops, false, 0x1, "chunk file attrs resp"},
  };
  for (auto& w : want) {
    // The name is printed on failure because a table's address would not tell which request is
    // wrong.
    EXPECT_EQ(w.ops->need_seq, w.need_seq) << w.what;
    EXPECT_EQ(w.ops->get_feature_mask(nullptr), w.mask) << w.what;
  }
}

}  // namespace

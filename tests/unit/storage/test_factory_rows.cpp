// The factory rows of the metadata, storage and lock families: every reply code with its table,
// object size and feature mask.
#include <gtest/gtest.h>

#include <set>

#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "source/common/net/msg/storage/storage_msg_factory_rows.h"

namespace {

TEST(StorageFactoryRows, CodesTablesAndMasks) {
  const struct {
    u16 code;
    const struct msg_ops* ops;
    size_t size;
    u16 mask;
  } want[] = {
      {1164, &get_osd_capacity_report_resp_msg_ops, sizeof(get_osd_capacity_report_resp_msg), 0},
      {2002, &dir_mk_resp_msg_ops, sizeof(dir_mk_resp_msg), 0},
      {2004, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {2006, &chunk_mk_resp_msg_ops, sizeof(chunk_mk_resp_msg), 0},
      {2008, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {2016, &stat_resp_msg_ops, sizeof(stat_resp_msg), 0x3},
      {2020, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {2024, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {2026, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {2030, &dir_list_by_offset_resp_msg_ops, sizeof(dir_list_by_offset_resp_msg), 0},
      {2032, &stat_stor_path_resp_msg_ops, sizeof(stat_stor_path_resp_msg), 0},
      {2056, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {2060, &lookup_resp_msg_ops, sizeof(lookup_resp_msg), 0x3e0},
      {2072, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {2102, &list_xattr_resp_msg_ops, sizeof(list_xattr_resp_msg), 0},
      {2104, &get_xattr_resp_msg_ops, sizeof(get_xattr_resp_msg), 0},
      {2106, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {2108, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {3002, &chunk_open_resp_msg_ops, sizeof(chunk_open_resp_msg), 0x1f},
      {3004, &chunk_close_resp_msg_ops, sizeof(chunk_close_resp_msg), 0x1},
      {3010, &net_msg_int64_ops, sizeof(net_msg_int64), 0},
      {3014, &net_msg_int64_ops, sizeof(net_msg_int64), 0},
      {3023, &lock_allow_msg_ex_ops, sizeof(lock_allow_msg_ex), 0},
      {3026, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {3028, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {3030, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {3032, &net_msg_ops, sizeof(net_msg), 0},
      {3034, &net_msg_int_ops, sizeof(net_msg_int), 0},
      {3036, &get_file_ver_resp_msg_ops, sizeof(get_file_ver_resp_msg), 0},
      {3049, &refresh_etag_resp_msg_ops, sizeof(refresh_etag_resp_msg), 0},
  };
  ASSERT_EQ(storage_msg_factory_rows_count, std::size(want));
  std::set<u16> seen;
  for (size_t i = 0; i < storage_msg_factory_rows_count; i++) {
    const struct msg_factory_row& row = storage_msg_factory_rows[i];
    EXPECT_EQ(row.op_code, want[i].code);
    EXPECT_EQ(row.ops, want[i].ops) << row.op_code;
    EXPECT_EQ(row.obj_size, want[i].size) << row.op_code;
    EXPECT_EQ(row.init, nullptr) << row.op_code;
    EXPECT_EQ(row.ops->get_feature_mask(nullptr), want[i].mask) << row.op_code;
    // The lock grant's handler is the module's (its UDP dispatch); the codec tables keep the default.
    EXPECT_EQ(row.ops->process, &msg_processing) << row.op_code;
    EXPECT_TRUE(seen.insert(row.op_code).second) << row.op_code << " listed twice";
  }
}

}  // namespace

namespace {

// Requests that go to a mirror group carry a sequence number only when their table says so.
TEST(StorageRequestTables, SequenceFlagAndMask) {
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
    EXPECT_EQ(w.ops->need_seq, w.need_seq) << w.what;
    EXPECT_EQ(w.ops->get_feature_mask(nullptr), w.mask) << w.what;
  }
}

}  // namespace

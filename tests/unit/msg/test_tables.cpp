// The op-code and status tables and their lookups.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/pattern_stripe.h"

namespace {

// The table has 135 rows: 133 known codes between two rows of code 0, the first named invalid and
// the last closing the table. Adding or removing a code moves the closing row, so the index 134,
// the loop bound and the count of 133 change together.
TEST(OpCodeTable, ShapeAndNames) {
  EXPECT_EQ(__QELT_OP_CODE_LIST[0].op_code, 0u);
  EXPECT_STREQ(__QELT_OP_CODE_LIST[0].name, "invalid");
  EXPECT_EQ(__QELT_OP_CODE_LIST[134].op_code, 0u);
  EXPECT_STREQ(__QELT_OP_CODE_LIST[134].name, "");
  // A set drops repeats, so two rows with the same code would leave 132 entries. A lookup by code
  // returns one name, so the other row could not be reached.
  std::set<unsigned> codes;
  for (int i = 1; i <= 133; i++) codes.insert(__QELT_OP_CODE_LIST[i].op_code);
  EXPECT_EQ(codes.size(), 133u) << "133 distinct known codes";
  EXPECT_EQ(codes.count(0), 0u);

  struct Case {
    unsigned code;
    const char* name;
  };
  // The codes are far larger than the row indexes, so these checks depend on the lookup by code
  // and not on a position. The texts are compared character by character and have to match the
  // table exactly as it spells them.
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

// The protocol's numbers, written out by hand: the wire tests build their frames from the names,
// so this table is what holds each name to its number.
TEST(OpCodeTable, NamesHoldTheirNumbers) {
  // Each row ties a name to a literal number, so an enumerator that moves, for instance because
  // another was inserted before it, fails here even though code that uses only the names would
  // still agree with itself.
  const struct {
    qelt_op_code op;
    unsigned number;
  } cases[] = {
      {QELT_OP_RM_NODE, 1013},
      {QELT_OP_RM_NODE_RESP, 1014},
      {QELT_OP_GET_NODES, 1017},
      {QELT_OP_GET_NODES_RESP, 1018},
      {QELT_OP_HB_REQ, 1019},
      {QELT_OP_HB, 1020},
      {QELT_OP_MAP_OSDS, 1023},
      {QELT_OP_MAP_OSDS_RESP, 1024},
      {QELT_OP_GET_OSD_MAPS, 1025},
      {QELT_OP_GET_OSD_MAPS_RESP, 1026},
      {QELT_OP_UNMAP_OSD, 1027},
      {QELT_OP_UNMAP_OSD_RESP, 1028},
      {QELT_OP_REGISTER_NODE, 1039},
      {QELT_OP_REGISTER_NODE_RESP, 1040},
      {QELT_OP_SET_MIRROR_GROUP, 1045},
      {QELT_OP_SET_MIRROR_GROUP_RESP, 1046},
      {QELT_OP_GET_MIRROR_GROUPS, 1047},
      {QELT_OP_GET_MIRROR_GROUPS_RESP, 1048},
      {QELT_OP_GET_OSD_STATS, 1049},
      {QELT_OP_GET_OSD_STATS_RESP, 1050},
      {QELT_OP_REFRESH_OSD_STATS, 1051},
      {QELT_OP_REFRESH_NICS_STATS, 1052},
      {QELT_OP_GET_STATS_AND_MIRROR_GROUPS, 1053},
      {QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, 1054},
      {QELT_OP_GET_ZONE_MAPS, 1075},
      {QELT_OP_GET_ZONE_MAPS_RESP, 1076},
      {QELT_OP_SET_STANDBY_GROUP, 1077},
      {QELT_OP_SET_STANDBY_GROUP_RESP, 1078},
      {QELT_OP_GET_STANDBY_GROUPS, 1079},
      {QELT_OP_GET_STANDBY_GROUPS_RESP, 1080},
      {QELT_OP_GET_CLIENT_ACL_MODE, 1097},
      {QELT_OP_GET_CLIENT_ACL_MODE_RESP, 1098},
      {QELT_OP_RENAME_QOS, 1123},
      {QELT_OP_RENAME_QOS_RESP, 1124},
      {QELT_OP_RENAME_PROJQUOTA, 1125},
      {QELT_OP_RENAME_PROJQUOTA_RESP, 1126},
      {QELT_OP_GET_S3_INFO, 1145},
      {QELT_OP_GET_S3_INFO_RESP, 1146},
      {QELT_OP_REFRESH_S3_INFO, 1147},
      {QELT_OP_RENAME_TIERING, 1149},
      {QELT_OP_RENAME_TIERING_RESP, 1150},
      {QELT_OP_RM_TIERING, 1153},
      {QELT_OP_RM_TIERING_RESP, 1154},
      {QELT_OP_GET_OSD_CAPACITY_REPORT, 1163},
      {QELT_OP_GET_OSD_CAPACITY_REPORT_RESP, 1164},
      {QELT_OP_GET_ALL_MGR_IP, 1173},
      {QELT_OP_GET_ALL_MGR_IP_RESP, 1174},
      {QELT_OP_CHECK_CLIENT, 1175},
      {QELT_OP_GET_CLUSTER_INFO, 1230},
      {QELT_OP_GET_CLUSTER_INFO_RESP, 1231},
      {QELT_OP_MKDIR, 2001},
      {QELT_OP_MKDIR_RESP, 2002},
      {QELT_OP_RMDIR, 2003},
      {QELT_OP_RMDIR_RESP, 2004},
      {QELT_OP_MK_FILE, 2005},
      {QELT_OP_MK_FILE_RESP, 2006},
      {QELT_OP_UNLINK_FILE, 2007},
      {QELT_OP_UNLINK_FILE_RESP, 2008},
      {QELT_OP_STAT, 2015},
      {QELT_OP_STAT_RESP, 2016},
      {QELT_OP_GET_CHUNK_FILE_ATTRS, 2017},
      {QELT_OP_GET_CHUNK_FILE_ATTRS_RESP, 2018},
      {QELT_OP_TRUNC_FILE, 2019},
      {QELT_OP_TRUNC_FILE_RESP, 2020},
      {QELT_OP_RENAME, 2023},
      {QELT_OP_RENAME_RESP, 2024},
      {QELT_OP_SET_ATTR, 2025},
      {QELT_OP_SET_ATTR_RESP, 2026},
      {QELT_OP_LIST_DIR_FROM_OFFSET, 2029},
      {QELT_OP_LIST_DIR_FROM_OFFSET_RESP, 2030},
      {QELT_OP_STAT_OSD_PATH, 2031},
      {QELT_OP_STAT_OSD_PATH_RESP, 2032},
      {QELT_OP_SET_LOCAL_ATTR, 2033},
      {QELT_OP_SET_LOCAL_ATTR_RESP, 2034},
      {QELT_OP_FIND_OWNER, 2035},
      {QELT_OP_FIND_OWNER_RESP, 2036},
      {QELT_OP_GET_ENTRY_INFO, 2045},
      {QELT_OP_GET_ENTRY_INFO_RESP, 2046},
      {QELT_OP_REFRESH_ENTRY_INFO, 2055},
      {QELT_OP_REFRESH_ENTRY_INFO_RESP, 2056},
      {QELT_OP_LOOKUP, 2059},
      {QELT_OP_LOOKUP_RESP, 2060},
      {QELT_OP_HARD_LINK, 2071},
      {QELT_OP_HARD_LINK_RESP, 2072},
      {QELT_OP_LIST_XATTR, 2101},
      {QELT_OP_LIST_XATTR_RESP, 2102},
      {QELT_OP_GET_XATTR, 2103},
      {QELT_OP_GET_XATTR_RESP, 2104},
      {QELT_OP_RM_XATTR, 2105},
      {QELT_OP_RM_XATTR_RESP, 2106},
      {QELT_OP_SET_XATTR, 2107},
      {QELT_OP_SET_XATTR_RESP, 2108},
      {QELT_OP_GET_PROJQUOTA, 2119},
      {QELT_OP_GET_PROJQUOTA_RESP, 2120},
      {QELT_OP_SET_PROJQUOTA, 2121},
      {QELT_OP_SET_PROJQUOTA_RESP, 2122},
      {QELT_OP_RM_PROJQUOTA, 2123},
      {QELT_OP_RM_PROJQUOTA_RESP, 2124},
      {QELT_OP_GET_QOS, 2127},
      {QELT_OP_GET_QOS_RESP, 2128},
      {QELT_OP_SET_QOS, 2129},
      {QELT_OP_SET_QOS_RESP, 2130},
      {QELT_OP_RM_QOS, 2131},
      {QELT_OP_RM_QOS_RESP, 2132},
      {QELT_OP_GET_SLA, 2133},
      {QELT_OP_GET_SLA_RESP, 2134},
      {QELT_OP_GET_QOS_CLIENT_INFO, 2161},
      {QELT_OP_GET_QOS_CLIENT_INFO_RESP, 2162},
      {QELT_OP_OPEN_FILE, 3001},
      {QELT_OP_OPEN_FILE_RESP, 3002},
      {QELT_OP_CLOSE_FILE, 3003},
      {QELT_OP_CLOSE_FILE_RESP, 3004},
      {QELT_OP_WRITE_CHUNK, 3009},
      {QELT_OP_WRITE_CHUNK_RESP, 3010},
      {QELT_OP_FSYNC_LOCAL_FILE, 3013},
      {QELT_OP_FSYNC_LOCAL_FILE_RESP, 3014},
      {QELT_OP_READ_CHUNK, 3019},
      {QELT_OP_LOCK, 3023},
      {QELT_OP_FLOCK_ENTRY, 3025},
      {QELT_OP_FLOCK_ENTRY_RESP, 3026},
      {QELT_OP_FLOCK_RANGE, 3027},
      {QELT_OP_FLOCK_RANGE_RESP, 3028},
      {QELT_OP_FLOCK_APPEND, 3029},
      {QELT_OP_FLOCK_APPEND_RESP, 3030},
      {QELT_OP_ACK_NOTIFY, 3031},
      {QELT_OP_ACK_NOTIFY_RESP, 3032},
      {QELT_OP_BUMP_FILE_VER, 3033},
      {QELT_OP_BUMP_FILE_VER_RESP, 3034},
      {QELT_OP_GET_FILE_VER, 3035},
      {QELT_OP_GET_FILE_VER_RESP, 3036},
      {QELT_OP_REFRESH_ETAG, 3048},
      {QELT_OP_REFRESH_ETAG_RESP, 3049},
      {QELT_OP_SET_CHANNEL_DIRECT, 4001},
      {QELT_OP_ACK, 4003},
      {QELT_OP_AUTH_CHANNEL, 4007},
      {QELT_OP_GENERIC_RESP, 4009},
      {QELT_OP_PEER_INFO, 4011},
  };
  // Comparing each name with its number does not notice a row entered twice, which could hide that
  // another was forgotten; insert reports false for a number already seen.
  std::set<unsigned> numbers;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<unsigned>(c.op), c.number);
    EXPECT_TRUE(numbers.insert(c.number).second) << c.number << " named twice";
  }
  // 137 distinct numbers are named here while the text table knows 133 codes, so at least four
  // names have no text. A new op code needs a row above, and this count goes up with it.
  EXPECT_EQ(std::size(cases), 137u);
}

TEST(OpCodeTable, UnknownCode) {
  // 1153 is a named code, QELT_OP_RM_TIERING, but the text lookup does not know it. A code that
  // has a name in the protocol therefore need not have a text, and the lookup answers with a fixed
  // string and not with null.
  EXPECT_STREQ(qelt_op_code_to_str(1153), "unrecongized op code");
  EXPECT_STREQ(qelt_op_code_to_str(65535), "unrecongized op code");
}

// Status codes turn into negative errno values in the Linux numbering, such as 8 into -2 and 13
// into -39. Several statuses share one errno: 16 and 22 both give -11, 25 and 37 both give -122.
// There is no unique way back from errno to status.
TEST(StateTable, TextsAndErrnos) {
  struct Case {
    int code;
    const char* text;
    int sys_err;
  };
  // Codes 40, 45, 50, 52 and 54 all give -121, so a caller that must tell end of file from a
  // reserved status has to look at the status before it is converted.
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
  // The codes run from 0 to 54, and row 55 with its null text ends the table. A status added at
  // the end moves that row, and the 55 used here, in the loop and in the out-of-range checks has
  // to follow.
  EXPECT_EQ(__QELT_OPS_STATE_LIST[55].msg, nullptr);
  EXPECT_EQ(__QELT_OPS_STATE_LIST[55].err, 0);
  // A null text inside the range would look like the end of the table and could reach a caller
  // that prints it.
  for (int i = 0; i < 55; i++) EXPECT_NE(__QELT_OPS_STATE_LIST[i].msg, nullptr) << i;
}

// Each status name against its number and its row's text, written out by hand: the client and
// the stand-in servers compare and answer with the names only.
TEST(StateTable, NamesHoldTheirNumbers) {
  // The text is looked up through the enumerator, so a name that slips to its neighbour's number
  // fails twice, once on the number and once on the text. QELT_STATUS_NOT_EMPTY, for example, has
  // to be 13 and give "Directory not empty".
  const struct {
    qelt_status status;
    int number;
    const char* text;
  } cases[] = {
      {QELT_STATUS_SUCCESS, 0, "Success"},
      {QELT_STATUS_INTERNAL, 1, "Internal error"},
      {QELT_STATUS_INTERRUPTED, 2, "Interrupted system call"},
      {QELT_STATUS_COMM, 3, "Communication error"},
      {QELT_STATUS_COMM_TIMEOUT, 4, "Communication timeout"},
      {QELT_STATUS_UNKNOWN_NODE, 5, "Unknown node"},
      {QELT_STATUS_NOT_OWNER, 6, "Node is not owner of entry"},
      {QELT_STATUS_EXISTS, 7, "Entry exists already"},
      {QELT_STATUS_NOT_EXIST, 8, "Path does not exist"},
      {QELT_STATUS_IN_USE, 9, "Entry is in use"},
      {QELT_STATUS_DYN_ATTR_OUTDATED, 10, "Dynamic attr outdated"},
      {QELT_STATUS_REDIRTY, 11, "Redirty data"},
      {QELT_STATUS_NOT_DIR, 12, "Not a directory"},
      {QELT_STATUS_NOT_EMPTY, 13, "Directory not empty"},
      {QELT_STATUS_NO_SPACE, 14, "No space left"},
      {QELT_STATUS_UNKNOWN_OSD, 15, "Unknown osd"},
      {QELT_STATUS_WOULD_BLOCK, 16, "Operation would block"},
      {QELT_STATUS_NOT_INLINED, 17, "Inode not inlined"},
      {QELT_STATUS_UNDERLYING_FS, 18, "Underlying fs error"},
      {QELT_STATUS_ARG_TOO_LARGE, 19, "Argument too large"},
      {QELT_STATUS_INVALID, 20, "Invalid argument"},
      {QELT_STATUS_BAD_ADDRESS, 21, "Bad address"},
      {QELT_STATUS_TRY_AGAIN, 22, "Try again"},
      {QELT_STATUS_FH_CACHE_LOSS, 23, "Potential file handle cache loss(crash)"},
      {QELT_STATUS_PERM_DENIED, 24, "Permission denied"},
      {QELT_STATUS_QUOTA_EXCEEDED, 25, "Quota exceeded"},
      {QELT_STATUS_NO_MEMORY, 26, "Out of memory"},
      {QELT_STATUS_RANGE, 27, "Numerical result representable"},
      {QELT_STATUS_NO_DATA, 28, "No data available"},
      {QELT_STATUS_NOT_SUPPORTED, 29, "Operation not supported"},
      {QELT_STATUS_UNKNOWN_POOL, 30, "Unknown pool"},
      {QELT_STATUS_IO, 31, "IO error"},
      {QELT_STATUS_READ_ONLY, 32, "Readonly file system"},
      {QELT_STATUS_COMPRESS_INTERNAL, 33, "Compress file internal error"},
      {QELT_STATUS_S3_REQUEST, 34, "S3 request error"},
      {QELT_STATUS_MGR_NOT_MASTER, 35, "Mgr not master"},
      {QELT_STATUS_MDS_BUSY, 36, "Mds S3 reload worker busy or do tiering"},
      {QELT_STATUS_QUANTITY_EXCEEDED, 37, "Quantity exceeded"},
      {QELT_STATUS_FATAL, 38, "Unrecoverable fatal error"},
      {QELT_STATUS_SHARING_VIOLATION, 39, "Sharing violation"},
      {QELT_STATUS_REMOTE_FS, 40, "remote fs error"},
      {QELT_STATUS_ARG_LIST_TOO_LONG, 41, "Argument list too long"},
      {QELT_STATUS_REMOTE_CHANGED, 42, "Remote changed"},
      {QELT_STATUS_ABORT, 43, "Abort"},
      {QELT_STATUS_IGNORE, 44, "Ignore"},
      {QELT_STATUS_SERVER_RESERVED_FIRST, 45, "Reserve for server"},
      {QELT_STATUS_SERVER_RESERVED_LAST, 50, "Reserve for server"},
      {QELT_STATUS_NAME_TOO_LONG, 51, "name too long"},
      {QELT_STATUS_EOF, 52, "end of file"},
      {QELT_STATUS_BAD_FD, 53, "Bad file number"},
      {QELT_STATUS_NEW_SEQ_BASE, 54, "NewSeqNoBase"},
  };
  std::set<int> numbers;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.status), c.number) << c.text;
    // The two reserved statuses 45 and 50 have the same text, so for them only the number check
    // above can tell one from the other.
    EXPECT_STREQ(qelt_err_to_err_str(c.status), c.text) << c.number;
    EXPECT_TRUE(numbers.insert(c.number).second) << c.number << " named twice";
  }
  // The table has 55 rows, 0 to 54. The reserved range is named only at its ends, 45 and 50, and
  // leaving out 46 to 49 gives 55 - 4 = 51.
  EXPECT_EQ(std::size(cases), 51u) << "every row but the four reserved ones inside 45 to 50";
}

// The other small numbers of the protocol, written out by hand: generic reply codes, lock flags,
// entry and stripe pattern types, and the root's entry id.
TEST(WireWords, NamesHoldTheirNumbers) {
  // The constants come from several unrelated sets and are held as unsigned, which has room for
  // 0xdeadbeef. Repeated numbers are not checked here because the sets overlap: 2 is the exclusive
  // lock, the append lock's take, a regular file and the mirror pattern. The lock flags are single
  // bits, so exclusive with non-blocking is 0xa; the append lock has its own numbering, where 1
  // releases and 2 takes.
  const struct {
    unsigned value;
    unsigned number;
    const char* what;
  } cases[] = {
      {QELT_GENERIC_NEED_RETRY, 0, "generic: need retry"},
      {QELT_GENERIC_UNABLE_TO_COMM, 1, "generic: peer unable to communicate"},
      {QELT_GENERIC_NEW_SEQ_BASE, 2, "generic: new sequence base"},
      {QELT_GENERIC_MGR_NOT_MASTER, 3, "generic: mgr not master"},
      {QELT_GENERIC_MDS_BUSY, 4, "generic: mds busy"},
      {QELT_GENERIC_REMOTE_FS_ERROR, 5, "generic: remote fs error"},
      {QELT_FLOCK_UNLOCK, 0x1, "lock: unlock"},
      {QELT_FLOCK_EXCLUSIVE, 0x2, "lock: exclusive"},
      {QELT_FLOCK_SHARED, 0x4, "lock: shared"},
      {QELT_FLOCK_NONBLOCK, 0x8, "lock: non-blocking"},
      {QELT_FLOCK_RELEASE, 0x10, "lock: release every lock of the owner"},
      {FLOCK_APPEND_TAKE, 2, "append lock: take"},
      {FLOCK_APPEND_RELEASE, 1, "append lock: release"},
      {ENTRY_TYPE_DIR, 1, "entry: directory"},
      {ENTRY_TYPE_REG, 2, "entry: regular file"},
      {ENTRY_TYPE_LNK, 3, "entry: symbolic link"},
      {ENTRY_TYPE_BLK, 4, "entry: block device"},
      {ENTRY_TYPE_CHR, 5, "entry: character device"},
      {ENTRY_TYPE_FIFO, 6, "entry: FIFO"},
      {ENTRY_TYPE_SOCK, 7, "entry: socket"},
      {PATTERN_STRIPE_INVALID, 0, "pattern: invalid"},
      {PATTERN_STRIPE_RAID0, 1, "pattern: RAID0"},
      {PATTERN_STRIPE_MIRROR, 2, "pattern: mirror"},
      {PATTERN_STRIPE_STANDBY, 3, "pattern: standby"},
      {ENTRY_INFO_FLAG_OWNER_GROUP, 0x2, "entry info flag: owner is a mirror group"},
      {ROOT_ENTRY_ID_FIRST, 0, "root triple: first"},
      {ROOT_ENTRY_ID_LAST, 0xdeadbeef, "root triple: last"},
      {ROOT_ENTRY_ID_MIDDLE, 0xffff, "root triple: middle"},
  };
  // The description is what identifies a row on failure, since the same number occurs in several
  // sets.
  for (const auto& c : cases) EXPECT_EQ(c.value, c.number) << c.what;
  // The root also has a text form, checked by itself because the table holds only numbers. It is a
  // fixed word and not the triple above printed out.
  EXPECT_STREQ(ROOT_ENTRY_ID, "qecf");
}

// A code outside 0 to 54 has to be caught at both ends of the range, and each lookup has its own
// answer for it: a fixed text from one, -1 from the other.
TEST(StateTable, OutOfRangeCodes) {
  // 55 is the first code past the last status and also the number of the closing row, whose text
  // is null. Accepting it would hand that null to the caller.
  EXPECT_STREQ(qelt_err_to_err_str(55), "unrecongized err code");
  EXPECT_STREQ(qelt_err_to_err_str(-1), "unrecongized err code");
  // The errno for an unknown code is -1, the same value that status 24, permission denied, gives,
  // so the number alone does not tell the two cases apart.
  EXPECT_EQ(qelt_err_to_sys_err(55), -1);
  // A negative argument is not taken for an errno that is already converted: -3 gives -1 and not
  // -3.
  EXPECT_EQ(qelt_err_to_sys_err(-3), -1);
}

}  // namespace

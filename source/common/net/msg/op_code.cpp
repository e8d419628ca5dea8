// The op-code name table and its lookup; the names appear only in log lines.
#include "source/common/net/msg/op_code.h"

#include "source/os/log.h"

// Turns a numeric op code into printable text for log lines. Each row of the table pairs a code
// with its text, and qelt_op_code_to_str asks op_code_row for the row number and returns that
// row's text. Codes below 4096 go through a byte index filled from the table on first use, and
// larger ones through a walk of the rows. Both leave out the last row by its position, not its
// content, so a new row goes before {0, ""} and QELT_OP_CODE_LIST_ROWS grows with it. Were the
// constant raised alone, a zero-filled row with a null name would follow.
const struct op_code_list_entry __QELT_OP_CODE_LIST[QELT_OP_CODE_LIST_ROWS] = {
    {QELT_OP_INVALID, "invalid"},
    {QELT_OP_READ_CHUNK, "read chunk"},
    {QELT_OP_WRITE_CHUNK, "write chunk"},
    {QELT_OP_WRITE_CHUNK_RESP, "write chunk resp"},
    {QELT_OP_OPEN_FILE, "open file"},
    {QELT_OP_OPEN_FILE_RESP, "open file resp"},
    {QELT_OP_CLOSE_FILE, "close file"},
    {QELT_OP_CLOSE_FILE_RESP, "close file resp"},
    {QELT_OP_STAT, "stat"},
    {QELT_OP_STAT_RESP, "stat resp"},
    {QELT_OP_MKDIR, "mkdir"},
    {QELT_OP_MKDIR_RESP, "mkdir resp"},
    {QELT_OP_RMDIR, "rmdir"},
    {QELT_OP_RMDIR_RESP, "rmdir resp"},
    {QELT_OP_MK_FILE, "mk file"},
    {QELT_OP_MK_FILE_RESP, "mk file resp"},
    {QELT_OP_UNLINK_FILE, "unlink file"},
    {QELT_OP_UNLINK_FILE_RESP, "unlink file resp"},
    {QELT_OP_GET_CHUNK_FILE_ATTRS, "get chunk file attrs"},
    {QELT_OP_GET_CHUNK_FILE_ATTRS_RESP, "get chunk file attrs resp"},
    {QELT_OP_TRUNC_FILE, "trunc file"},
    {QELT_OP_TRUNC_FILE_RESP, "trunc file resp"},
    {QELT_OP_RENAME, "rename"},
    {QELT_OP_RENAME_RESP, "rename resp"},
    {QELT_OP_SET_ATTR, "set attr"},
    {QELT_OP_SET_ATTR_RESP, "set attr resp"},
    {QELT_OP_LIST_DIR_FROM_OFFSET, "list dir form offset"},
    {QELT_OP_LIST_DIR_FROM_OFFSET_RESP, "list dir form offset resp"},
    {QELT_OP_STAT_OSD_PATH, "stat osd path"},
    {QELT_OP_STAT_OSD_PATH_RESP, "stat osd path resp"},
    {QELT_OP_SET_LOCAL_ATTR, "set local attr"},
    {QELT_OP_SET_LOCAL_ATTR_RESP, "set local attr resp"},
    {QELT_OP_FIND_OWNER, "find owner"},
    {QELT_OP_FIND_OWNER_RESP, "find owner resp"},
    {QELT_OP_REFRESH_ENTRY_INFO, "refresh entry info"},
    {QELT_OP_REFRESH_ENTRY_INFO_RESP, "refresh entry info resp"},
    {QELT_OP_LOOKUP, "lookup"},
    {QELT_OP_LOOKUP_RESP, "lookup resp"},
    {QELT_OP_HARD_LINK, "hard link"},
    {QELT_OP_HARD_LINK_RESP, "hard link resp"},
    {QELT_OP_LIST_XATTR, "list xattr"},
    {QELT_OP_LIST_XATTR_RESP, "list xattr resp"},
    {QELT_OP_GET_XATTR, "get xattr"},
    {QELT_OP_GET_XATTR_RESP, "get xattr resp"},
    {QELT_OP_RM_XATTR, "rm xattr"},
    {QELT_OP_RM_XATTR_RESP, "rm xattr resp"},
    {QELT_OP_SET_XATTR, "set xattr"},
    {QELT_OP_SET_XATTR_RESP, "set xattr resp"},
    {QELT_OP_GET_PROJQUOTA, "get projquota"},
    {QELT_OP_GET_PROJQUOTA_RESP, "get projquota resp"},
    {QELT_OP_SET_PROJQUOTA, "set projquota"},
    {QELT_OP_SET_PROJQUOTA_RESP, "set projquota resp"},
    {QELT_OP_RM_PROJQUOTA, "rm projquota"},
    {QELT_OP_RM_PROJQUOTA_RESP, "rm projquota resp"},
    {QELT_OP_GET_QOS, "get qos"},
    {QELT_OP_GET_QOS_RESP, "get qos resp"},
    {QELT_OP_SET_QOS, "set qos"},
    {QELT_OP_SET_QOS_RESP, "set qos resp"},
    {QELT_OP_RM_QOS, "rm qos"},
    {QELT_OP_RM_QOS_RESP, "rm qos resp"},
    {QELT_OP_GET_S3_INFO, "get s3 info"},
    {QELT_OP_GET_S3_INFO_RESP, "get s3 info resp"},
    {QELT_OP_GET_SLA, "get sla"},
    {QELT_OP_GET_SLA_RESP, "get sla resp"},
    {QELT_OP_GET_QOS_CLIENT_INFO, "get qos client info"},
    {QELT_OP_GET_QOS_CLIENT_INFO_RESP, "get qos cilent info resp"},
    {QELT_OP_GET_NODES, "get nodes"},
    {QELT_OP_GET_NODES_RESP, "get node resp"},
    {QELT_OP_GET_OSD_STATS, "get osd stats"},
    {QELT_OP_GET_OSD_STATS_RESP, "get osd stats resp"},
    {QELT_OP_REFRESH_OSD_STATS, "refresh osd stats"},
    {QELT_OP_REFRESH_NICS_STATS, "refresh nics stats"},
    {QELT_OP_GET_STATS_AND_MIRROR_GROUPS, "get stats and mirror groups"},
    {QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, "get stats and mirror groups resp"},
    {QELT_OP_GET_ZONE_MAPS, "get zone maps"},
    {QELT_OP_GET_ZONE_MAPS_RESP, "get zone maps resp"},
    {QELT_OP_SET_STANDBY_GROUP, "set standby group"},
    {QELT_OP_SET_STANDBY_GROUP_RESP, "set standby group resp"},
    {QELT_OP_GET_STANDBY_GROUPS, "get standby groups or heartbeat"},
    {QELT_OP_GET_STANDBY_GROUPS_RESP, "get standby groups resp"},
    {QELT_OP_FSYNC_LOCAL_FILE, "fsync local file"},
    {QELT_OP_FSYNC_LOCAL_FILE_RESP, "fsync local fiel resp"},
    {QELT_OP_LOCK, "lock"},
    {QELT_OP_FLOCK_ENTRY, "flock entry"},
    {QELT_OP_FLOCK_ENTRY_RESP, "flock entry resp"},
    {QELT_OP_FLOCK_RANGE, "flock range"},
    {QELT_OP_FLOCK_RANGE_RESP, "flock range resp"},
    {QELT_OP_FLOCK_APPEND, "flock append"},
    {QELT_OP_FLOCK_APPEND_RESP, "flock append resp"},
    {QELT_OP_ACK_NOTIFY, "ack notify"},
    {QELT_OP_ACK_NOTIFY_RESP, "ack notify resp"},
    {QELT_OP_BUMP_FILE_VER, "bump file ver"},
    {QELT_OP_BUMP_FILE_VER_RESP, "bump file ver resp"},
    {QELT_OP_GET_FILE_VER, "get file ver"},
    {QELT_OP_GET_FILE_VER_RESP, "get file ver resp"},
    {QELT_OP_SET_CHANNEL_DIRECT, "set channel direct"},
    {QELT_OP_ACK, "ack"},
    {QELT_OP_AUTH_CHANNEL, "auth channel"},
    {QELT_OP_GENERIC_RESP, "generic resp"},
    {QELT_OP_PEER_INFO, "peer info"},
    {QELT_OP_RM_NODE, "rm node"},
    {QELT_OP_RM_NODE_RESP, "rm node resp"},
    {QELT_OP_HB_REQ, "hb req"},
    {QELT_OP_HB, "hb"},
    {QELT_OP_MAP_OSDS, "map osds"},
    {QELT_OP_MAP_OSDS_RESP, "map osds resp"},
    {QELT_OP_GET_OSD_MAPS, "get osd maps"},
    {QELT_OP_GET_OSD_MAPS_RESP, "get osd maps resp"},
    {QELT_OP_UNMAP_OSD, "unmap osd"},
    {QELT_OP_UNMAP_OSD_RESP, "unmap osd resp"},
    {QELT_OP_REGISTER_NODE, "register node"},
    {QELT_OP_REGISTER_NODE_RESP, "register node resp"},
    {QELT_OP_SET_MIRROR_GROUP, "set mirror group"},
    {QELT_OP_SET_MIRROR_GROUP_RESP, "set mirror group resp"},
    {QELT_OP_GET_MIRROR_GROUPS, "get mirror groups"},
    {QELT_OP_GET_MIRROR_GROUPS_RESP, "get mirror groups resp"},
    {QELT_OP_GET_CLIENT_ACL_MODE, "get client acl mode"},
    {QELT_OP_GET_CLIENT_ACL_MODE_RESP, "get client acl mode resp"},
    {QELT_OP_RENAME_QOS, "rename qos"},
    {QELT_OP_RENAME_QOS_RESP, "rename qos resp"},
    {QELT_OP_RENAME_PROJQUOTA, "rename projquota"},
    {QELT_OP_RENAME_PROJQUOTA_RESP, "rename projquota resp"},
    {QELT_OP_RENAME_TIERING, "rename tiering"},
    {QELT_OP_RENAME_TIERING_RESP, "rename tiering resp"},
    {QELT_OP_GET_OSD_CAPACITY_REPORT, "get osd capacity report"},
    {QELT_OP_GET_OSD_CAPACITY_REPORT_RESP, "get osd capacity report resp"},
    {QELT_OP_GET_ENTRY_INFO, "get entry info"},
    {QELT_OP_GET_ENTRY_INFO_RESP, "get entry info resp"},
    {QELT_OP_GET_ALL_MGR_IP, "get all mgr ip"},
    {QELT_OP_GET_ALL_MGR_IP_RESP, "get all mgr ip resp"},
    {QELT_OP_REFRESH_ETAG, "refresh etag"},
    {QELT_OP_REFRESH_ETAG_RESP, "refresh etag resp"},
    {QELT_OP_GET_CLUSTER_INFO, "get cluster info"},
    {QELT_OP_GET_CLUSTER_INFO_RESP, "get cluster info resp"},
    {0, ""},
};

namespace {

// Every exchange names its op codes, so the lookup is an index by code (row + 1, 0 for none),
// built once; the first row of a code wins, as in a walk of the table.
constexpr u32 k_op_code_index_span = 4096;

// One byte for each code from 0 to 4095, 4096 bytes in all. The = {} matters: it clears the bytes
// before the constructor runs, and a byte still 0 afterwards is how a code without a row is
// recognised.
struct op_code_index {
  u8 row_plus_one[k_op_code_index_span] = {};
  op_code_index() {
    // Starts at 135 - 2 = 133, the last real row, so the end row's code 0 is never entered in the
    // index. Going down lets a lower row overwrite a higher one: if rows 9 and 5 had the same
    // code, 10 would be stored first and then replaced by 6, which leads to row 5.
    for (int i = QELT_OP_CODE_LIST_ROWS - 2; i >= 0; i--) {
      const u32 code = __QELT_OP_CODE_LIST[i].op_code;
      // The bound keeps the write inside the array. A row whose code is 4096 or more gets no byte
      // here and is found by the walk in op_code_row instead.
      if (code < k_op_code_index_span) row_plus_one[code] = (u8)(i + 1);
    }
  }
};
// The largest value stored is the row count minus 1, now 134, and it has to survive the cast to
// u8. A stored 256 would wrap to 0 and make a known code look absent.
static_assert(QELT_OP_CODE_LIST_ROWS < 255, "row numbers fit the index");

// Gives the table row of a code, or -1 when there is none. For example, "stat" is row 8: with a
// code below 4096 its byte holds 9, and 9 - 1 gives 8 back.
int op_code_row(u32 op_code) {
  if (op_code < k_op_code_index_span) {
    // A function-local static is constructed when control first reaches it, so only the first
    // lookup of a code in this range pays for filling the index.
    static const op_code_index index;
    // An empty byte gives 0 - 1 = -1, the same answer as a failed walk. The cast to int comes
    // first, so the subtraction is signed.
    return (int)index.row_plus_one[op_code] - 1;
  }
  // Only codes of 4096 and above get here. The walk goes upward and stops before the end row, so
  // it follows the index's rules: the first matching row wins and {0, ""} is no match.
  for (int i = 0; i < QELT_OP_CODE_LIST_ROWS - 1; i++)
    if (__QELT_OP_CODE_LIST[i].op_code == op_code) return i;
  return -1;
}

}  // namespace

// The result is a string literal in both cases, never null, so a caller can print it directly and
// must not free it.
const char* qelt_op_code_to_str(u32 op_code) {
  const int row = op_code_row(op_code);
  if (row >= 0) return __QELT_OP_CODE_LIST[row].name;
  // The code is printed as a signed int, so one with the top bit set shows up as a negative number
  // in the log.
  qelt_info("unrecongized op code: %d", static_cast<int>(op_code));
  return "unrecongized op code";
}

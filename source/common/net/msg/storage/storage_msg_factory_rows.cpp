// Factory rows of the metadata, storage and lock families.
#include "source/common/net/msg/storage/storage_msg_factory_rows.h"

#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"

// Each row ties an operation code to the ops table that decodes it and the type whose object is
// created for it. The two must name the same type, or a layout would fill an object of another
// type and size. Replies that carry no more than a result share net_msg_int, while the write and
// fsync replies use net_msg_int64. The notify acknowledgement's reply uses the plain net_msg.
// QELT_OP_LOCK is the one code here that is not a reply: it is the lock grant, which arrives on
// its own. A new reply type needs its row here as well as its codec and ops table.
const struct msg_factory_row storage_msg_factory_rows[] = {
    MSG_FACTORY_ROW(QELT_OP_GET_OSD_CAPACITY_REPORT_RESP, get_osd_capacity_report_resp_msg_ops,
                    get_osd_capacity_report_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_MKDIR_RESP, dir_mk_resp_msg_ops, dir_mk_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_RMDIR_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_MK_FILE_RESP, chunk_mk_resp_msg_ops, chunk_mk_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_UNLINK_FILE_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_STAT_RESP, stat_resp_msg_ops, stat_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_TRUNC_FILE_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_RENAME_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_SET_ATTR_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_LIST_DIR_FROM_OFFSET_RESP, dir_list_by_offset_resp_msg_ops, dir_list_by_offset_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_STAT_OSD_PATH_RESP, stat_stor_path_resp_msg_ops, stat_stor_path_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_REFRESH_ENTRY_INFO_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_LOOKUP_RESP, lookup_resp_msg_ops, lookup_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_HARD_LINK_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_LIST_XATTR_RESP, list_xattr_resp_msg_ops, list_xattr_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_GET_XATTR_RESP, get_xattr_resp_msg_ops, get_xattr_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_RM_XATTR_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_SET_XATTR_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_OPEN_FILE_RESP, chunk_open_resp_msg_ops, chunk_open_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_CLOSE_FILE_RESP, chunk_close_resp_msg_ops, chunk_close_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_WRITE_CHUNK_RESP, net_msg_int64_ops, net_msg_int64),
    MSG_FACTORY_ROW(QELT_OP_FSYNC_LOCAL_FILE_RESP, net_msg_int64_ops, net_msg_int64),
    MSG_FACTORY_ROW(QELT_OP_LOCK, lock_allow_msg_ex_ops, lock_allow_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_FLOCK_ENTRY_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_FLOCK_RANGE_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_FLOCK_APPEND_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_ACK_NOTIFY_RESP, net_msg_ops, net_msg),
    MSG_FACTORY_ROW(QELT_OP_BUMP_FILE_VER_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_GET_FILE_VER_RESP, get_file_ver_resp_msg_ops, get_file_ver_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_REFRESH_ETAG_RESP, refresh_etag_resp_msg_ops, refresh_etag_resp_msg),
};

// Computed beside the array because the header declares it without a bound, so sizeof can't be
// applied to it elsewhere. Adding a row updates the count by itself. Including the header above
// also matters for linkage: a const object would otherwise be local to this file.
const size_t storage_msg_factory_rows_count = sizeof(storage_msg_factory_rows) / sizeof(storage_msg_factory_rows[0]);

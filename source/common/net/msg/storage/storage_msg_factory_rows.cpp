// Factory rows of the metadata, storage and lock families.
#include "source/common/net/msg/storage/storage_msg_factory_rows.h"

#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"

const struct msg_factory_row storage_msg_factory_rows[] = {
    MSG_FACTORY_ROW(1164, get_osd_capacity_report_resp_msg_ops, get_osd_capacity_report_resp_msg),
    MSG_FACTORY_ROW(2002, dir_mk_resp_msg_ops, dir_mk_resp_msg),
    MSG_FACTORY_ROW(2004, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(2006, chunk_mk_resp_msg_ops, chunk_mk_resp_msg),
    MSG_FACTORY_ROW(2008, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(2016, stat_resp_msg_ops, stat_resp_msg),
    MSG_FACTORY_ROW(2020, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(2024, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(2026, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(2030, dir_list_by_offset_resp_msg_ops, dir_list_by_offset_resp_msg),
    MSG_FACTORY_ROW(2032, stat_stor_path_resp_msg_ops, stat_stor_path_resp_msg),
    MSG_FACTORY_ROW(2056, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(2060, lookup_resp_msg_ops, lookup_resp_msg),
    MSG_FACTORY_ROW(2072, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(2102, list_xattr_resp_msg_ops, list_xattr_resp_msg),
    MSG_FACTORY_ROW(2104, get_xattr_resp_msg_ops, get_xattr_resp_msg),
    MSG_FACTORY_ROW(2106, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(2108, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(3002, chunk_open_resp_msg_ops, chunk_open_resp_msg),
    MSG_FACTORY_ROW(3004, chunk_close_resp_msg_ops, chunk_close_resp_msg),
    MSG_FACTORY_ROW(3010, net_msg_int64_ops, net_msg_int64),
    MSG_FACTORY_ROW(3014, net_msg_int64_ops, net_msg_int64),
    MSG_FACTORY_ROW(3023, lock_allow_msg_ex_ops, lock_allow_msg_ex),
    MSG_FACTORY_ROW(3026, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(3028, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(3030, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(3032, net_msg_ops, net_msg),
    MSG_FACTORY_ROW(3034, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(3036, get_file_ver_resp_msg_ops, get_file_ver_resp_msg),
    MSG_FACTORY_ROW(3049, refresh_etag_resp_msg_ops, refresh_etag_resp_msg),
};

const size_t storage_msg_factory_rows_count = sizeof(storage_msg_factory_rows) / sizeof(storage_msg_factory_rows[0]);

// Factory rows of the node, cluster and management family.
#include "source/common/net/msg/nodes/node_msg_factory_rows.h"

#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/map_msgs.h"
#include "source/common/net/msg/nodes/mgr_ip_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/nodes/projquota_msgs.h"
#include "source/common/net/msg/nodes/qos_msgs.h"
#include "source/common/net/msg/nodes/sla_msgs.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"

// Ties op codes to the ops table and the struct type of their message, so that the message factory
// can get from a number to the code that decodes it. The two names in a row must describe the same
// message, because the ops functions work on the struct that the row names. Plain status replies,
// such as those for removing a node or renaming a QoS entry, share `net_msg_int` and differ only
// in their op code. Rows written with the INIT macro also name an init function for their message.
// A new row needs no other change here, since the count below follows the table.
const struct msg_factory_row node_msg_factory_rows[] = {
    MSG_FACTORY_ROW(QELT_OP_RM_NODE, rm_node_msg_ex_ops, rm_node_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_RM_NODE_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_GET_NODES_RESP, get_nodes_resp_msg_ops, get_nodes_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_HB_REQ, hb_req_msg_ex_ops, hb_req_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_HB, hb_msg_ex_ops, hb_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_MAP_OSDS, map_osds_msg_ex_ops, map_osds_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_GET_OSD_MAPS_RESP, get_osd_map_resp_msg_ops, get_osd_map_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_UNMAP_OSD, unmap_osd_msg_ex_ops, unmap_osd_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_REGISTER_NODE_RESP, register_node_resp_msg_ops, register_node_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_SET_MIRROR_GROUP, set_mirror_group_msg_ex_ops, set_mirror_group_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_GET_MIRROR_GROUPS_RESP, get_mirror_group_resp_msg_ops, get_mirror_group_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_GET_OSD_STATS_RESP, get_osd_stat_resp_msg_ops, get_osd_stat_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_REFRESH_OSD_STATS, refresh_osd_stat_msg_ex_ops, refresh_osd_stat_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_REFRESH_NICS_STATS, refresh_nics_stat_msg_ex_ops, refresh_nics_stat_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_GET_STATS_AND_MIRROR_GROUPS_RESP, get_stats_and_mgroups_resp_msg_ops,
                    get_stats_and_mgroups_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_GET_ZONE_MAPS_RESP, get_zone_map_resp_msg_ops, get_zone_map_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_SET_STANDBY_GROUP, set_standby_group_msg_ex_ops, set_standby_group_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_GET_STANDBY_GROUPS_RESP, get_standby_groups_resp_msg_ops, get_standby_groups_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_GET_CLIENT_ACL_MODE_RESP, get_client_access_mode_resp_msg_ops,
                    get_client_access_mode_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_RENAME_QOS_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_RENAME_PROJQUOTA_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_GET_S3_INFO_RESP, get_s3_info_resp_msg_ops, get_s3_info_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_REFRESH_S3_INFO, refresh_s3_info_msg_ex_ops, refresh_s3_info_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_RENAME_TIERING_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_RM_TIERING_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_GET_ALL_MGR_IP, get_all_mgr_ip_msg_ops, get_all_mgr_ip_msg),
    MSG_FACTORY_ROW(QELT_OP_GET_ALL_MGR_IP_RESP, get_all_mgr_ip_resp_msg_ops, get_all_mgr_ip_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_CHECK_CLIENT, check_client_msg_ex_ops, check_client_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_GET_CLUSTER_INFO_RESP, get_cluster_info_resp_msg_ops, get_cluster_info_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_FIND_OWNER_RESP, find_owner_resp_msg_ops, find_owner_resp_msg),
    MSG_FACTORY_ROW(QELT_OP_GET_ENTRY_INFO_RESP, get_entry_info_resp_msg_ops, get_entry_info_resp_msg),
    MSG_FACTORY_ROW_INIT(QELT_OP_GET_PROJQUOTA_RESP, get_projquota_info_resp_ops, get_projquota_info_resp,
                         get_projquota_info_resp_msg_init),
    MSG_FACTORY_ROW(QELT_OP_SET_PROJQUOTA_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_RM_PROJQUOTA_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW_INIT(QELT_OP_GET_QOS_RESP, ListQosInfoResp_ops, get_qos_info_resp, get_qos_info_resp_msg_init),
    MSG_FACTORY_ROW(QELT_OP_SET_QOS_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(QELT_OP_RM_QOS_RESP, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW_INIT(QELT_OP_GET_SLA, get_sla_info_msg_ops, get_sla_info_msg, get_sla_info_msg_init),
    MSG_FACTORY_ROW_INIT(QELT_OP_GET_QOS_CLIENT_INFO_RESP, get_qos_client_info_resp_ops, get_qos_client_info_resp,
                         get_qos_client_info_resp_msg_init),
    MSG_FACTORY_ROW(QELT_OP_ACK, ack_msg_ops, ack_msg_ex),
    MSG_FACTORY_ROW(QELT_OP_GENERIC_RESP, net_msg_int_str_ops, net_msg_int_str),
};

// The count has to be computed here, where the initialiser has fixed the size of the array. The
// header declares the array without a bound, so `sizeof` on it does not compile in other sources
// and they need this constant. Dividing the size of the whole table by the size of one row gives
// the number of rows, 41 for the list above, and it stays right when rows are added or removed.
// The header must stay included in this source: its `extern` declarations give both constants
// external linkage, while a namespace-scope `const` in C++ is otherwise local to its own source
// and the link would fail.
const size_t node_msg_factory_rows_count = sizeof(node_msg_factory_rows) / sizeof(node_msg_factory_rows[0]);

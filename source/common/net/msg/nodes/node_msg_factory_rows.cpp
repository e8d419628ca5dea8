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

const struct msg_factory_row node_msg_factory_rows[] = {
    MSG_FACTORY_ROW(1013, rm_node_msg_ex_ops, rm_node_msg_ex),
    MSG_FACTORY_ROW(1014, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(1018, get_nodes_resp_msg_ops, get_nodes_resp_msg),
    MSG_FACTORY_ROW(1019, hb_req_msg_ex_ops, hb_req_msg_ex),
    MSG_FACTORY_ROW(1020, hb_msg_ex_ops, hb_msg_ex),
    MSG_FACTORY_ROW(1023, map_osds_msg_ex_ops, map_osds_msg_ex),
    MSG_FACTORY_ROW(1026, get_osd_map_resp_msg_ops, get_osd_map_resp_msg),
    MSG_FACTORY_ROW(1027, unmap_osd_msg_ex_ops, unmap_osd_msg_ex),
    MSG_FACTORY_ROW(1040, register_node_resp_msg_ops, register_node_resp_msg),
    MSG_FACTORY_ROW(1045, set_mirror_group_msg_ex_ops, set_mirror_group_msg_ex),
    MSG_FACTORY_ROW(1048, get_mirror_group_resp_msg_ops, get_mirror_group_resp_msg),
    MSG_FACTORY_ROW(1050, get_osd_stat_resp_msg_ops, get_osd_stat_resp_msg),
    MSG_FACTORY_ROW(1051, refresh_osd_stat_msg_ex_ops, refresh_osd_stat_msg_ex),
    MSG_FACTORY_ROW(1052, refresh_nics_stat_msg_ex_ops, refresh_nics_stat_msg_ex),
    MSG_FACTORY_ROW(1054, get_stats_and_mgroups_resp_msg_ops, get_stats_and_mgroups_resp_msg),
    MSG_FACTORY_ROW(1076, get_zone_map_resp_msg_ops, get_zone_map_resp_msg),
    MSG_FACTORY_ROW(1077, set_standby_group_msg_ex_ops, set_standby_group_msg_ex),
    MSG_FACTORY_ROW(1080, get_standby_groups_resp_msg_ops, get_standby_groups_resp_msg),
    MSG_FACTORY_ROW(1098, get_client_access_mode_resp_msg_ops, get_client_access_mode_resp_msg),
    MSG_FACTORY_ROW(1124, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(1126, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(1146, get_s3_info_resp_msg_ops, get_s3_info_resp_msg),
    MSG_FACTORY_ROW(1147, refresh_s3_info_msg_ex_ops, refresh_s3_info_msg_ex),
    MSG_FACTORY_ROW(1150, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(1154, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(1173, get_all_mgr_ip_msg_ops, get_all_mgr_ip_msg),
    MSG_FACTORY_ROW(1174, get_all_mgr_ip_resp_msg_ops, get_all_mgr_ip_resp_msg),
    MSG_FACTORY_ROW(1175, check_client_msg_ex_ops, check_client_msg_ex),
    MSG_FACTORY_ROW(1231, get_cluster_info_resp_msg_ops, get_cluster_info_resp_msg),
    MSG_FACTORY_ROW(2036, find_owner_resp_msg_ops, find_owner_resp_msg),
    MSG_FACTORY_ROW(2046, get_entry_info_resp_msg_ops, get_entry_info_resp_msg),
    MSG_FACTORY_ROW_INIT(2120, get_projquota_info_resp_ops, get_projquota_info_resp, get_projquota_info_resp_msg_init),
    MSG_FACTORY_ROW(2122, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(2124, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW_INIT(2128, ListQosInfoResp_ops, get_qos_info_resp, get_qos_info_resp_msg_init),
    MSG_FACTORY_ROW(2130, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW(2132, net_msg_int_ops, net_msg_int),
    MSG_FACTORY_ROW_INIT(2133, get_sla_info_msg_ops, get_sla_info_msg, get_sla_info_msg_init),
    MSG_FACTORY_ROW_INIT(2162, get_qos_client_info_resp_ops, get_qos_client_info_resp,
                         get_qos_client_info_resp_msg_init),
    MSG_FACTORY_ROW(4003, ack_msg_ops, ack_msg_ex),
    MSG_FACTORY_ROW(4009, net_msg_int_str_ops, net_msg_int_str),
};

const size_t node_msg_factory_rows_count = sizeof(node_msg_factory_rows) / sizeof(node_msg_factory_rows[0]);

// Map-change messages that the management server pushes to the client over UDP: storage targets
// mapped and unmapped, mirror and standby groups added, requests to refresh target states, S3
// configurations or NIC states, and the check that a client is alive. Decoded texts and lists
// point into the receive buffer.
#pragma once

#include "source/common/net/msg/nodes/node_msg_fields.h"

// Storage targets and the pool of each as u16 pairs; the count never exceeds the pairs present.
#define MAP_OSDS_PAIR_LEN 4
struct map_osds_msg_ex {  // 1023
  struct msg base;
  struct list_view pairs;
  num_node_id node_id;
  struct wire_text ack_id;
};

// The target id of pair i of a decoded map-osds message (i below the count).
u16 map_osds_msg_ex_target_id(const struct map_osds_msg_ex* m, u32 i);

struct unmap_osd_msg_ex {  // 1027
  struct msg base;
  u16 osd_id;
  struct wire_text ack_id;
};

struct refresh_osd_stat_msg_ex {  // 1051
  struct msg base;
  struct wire_text ack_id;
};

struct refresh_s3_info_msg_ex {  // 1147
  struct msg base;
  struct wire_text ack_id;
};

struct check_client_msg_ex {  // 1175
  struct msg base;
  struct wire_text ack_id;  // str4
  num_node_id num_id;
};

struct set_mirror_group_msg_ex {  // 1045
  struct msg base;
  u32 node_type;  // 1 metadata, 2 storage
  u16 master_id;
  u16 slave_id;
  u16 group_id;
  bool force;
  struct wire_text ack_id;
};

struct set_standby_group_msg_ex {  // 1077
  struct msg base;
  u16 master_id;
  u16 slave_id;
  u16 group_id;
  bool force;
  struct wire_text ack_id;
};

struct refresh_nics_stat_msg_ex {  // 1052
  struct msg base;
  u16 node_type;
};

MSG_DECLARE_CODEC(map_osds_msg_ex);
MSG_DECLARE_CODEC(unmap_osd_msg_ex);
MSG_DECLARE_CODEC(refresh_osd_stat_msg_ex);
MSG_DECLARE_CODEC(refresh_s3_info_msg_ex);
MSG_DECLARE_CODEC(check_client_msg_ex);
MSG_DECLARE_CODEC(set_mirror_group_msg_ex);
MSG_DECLARE_CODEC(set_standby_group_msg_ex);
MSG_DECLARE_CODEC(refresh_nics_stat_msg_ex);

// The module's UDP server runs them with their handlers (source/module/map_change_handlers),
// which change the cluster maps or set the core sync's refresh requests.
extern const struct msg_ops map_osds_msg_ex_ops;
extern const struct msg_ops unmap_osd_msg_ex_ops;
extern const struct msg_ops refresh_osd_stat_msg_ex_ops;
extern const struct msg_ops refresh_s3_info_msg_ex_ops;
extern const struct msg_ops check_client_msg_ex_ops;
extern const struct msg_ops set_mirror_group_msg_ex_ops;
extern const struct msg_ops set_standby_group_msg_ex_ops;
extern const struct msg_ops refresh_nics_stat_msg_ex_ops;

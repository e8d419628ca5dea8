// Map-change handlers, run on the UDP server thread. The maps take their own locks; the refresh
// requests are plain stores that the core sync loop takes by exchange at its next pass.
#include "source/module/map_change_handlers.h"

#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/nodes/map_msgs.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/net/sock/sock.h"
#include "source/common/net/sock/sock_lib.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/standby_mapper.h"
#include "source/module/core_sync.h"
#include "source/os/log.h"

namespace {

// Returns either buf, filled from the sender's address, or the socket's own name when there is no
// address, so buf must stay alive as long as the result is used. With neither a sender nor a
// socket the text is empty and can still go to a %s.
const char* sender_text(const struct endpoint_addr* sender, struct qelt_sock* sock, char* buf, size_t size) {
  if (sender) return sock_lib_inet_ntop(sender, buf, size);
  return sock ? sock->name : "";
}

// Shared last step of the handlers that answer. An id of length zero is passed on as an empty
// string instead of id.str, and the reply is built in the caller's buffer. The handlers call it
// after applying their change, so the sender does not get an ack for work that has not been tried
// yet.
void ack(struct app* app, const struct wire_text& id, const struct endpoint_addr* sender, struct qelt_sock* sock,
         char* buf, size_t size) {
  msglib_ack_resp_to_ack_req(&app->conn, id.len ? id.str : "", sender, sock, buf, size);
}

}  // namespace

bool map_osds_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                             char* reply_buf, size_t reply_buf_size) {
  struct map_osds_msg_ex* msg = container_of(m, struct map_osds_msg_ex, base);
  char text[SOCK_LIB_ADDR_STR_LEN];
  qelt_debug("catch a map osds msg from: %s", sender_text(sender, sock, text, sizeof(text)));
  struct osd_mapper* osds = app->osd_mapper;
  // One message maps many targets to the single node it names. A count of zero skips the loop and
  // the message is still acked.
  for (u32 i = 0; i < msg->pairs.count; i++) {
    const u16 tid = map_osds_msg_ex_target_id(msg, i);
    // The result only decides whether the line is logged. A pair for which the mapper returns
    // false neither stops the loop nor holds back the ack.
    if (osd_mapper_map_osd(osds, tid, msg->node_id))
      qelt_info("osd mapper mapped osd %hu to node %hu", tid, (u16)msg->node_id);
  }
  ack(app, msg->ack_id, sender, sock, reply_buf, reply_buf_size);
  return true;
}

bool unmap_osd_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                              struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size) {
  struct unmap_osd_msg_ex* msg = container_of(m, struct unmap_osd_msg_ex, base);
  char text[SOCK_LIB_ADDR_STR_LEN];
  qelt_debug("catch a unmap_osd_msg from: %s", sender_text(sender, sock, text, sizeof(text)));
  // Runs before the ack, and its result is not looked at: the sender gets the same answer whether
  // or not the target was mapped here.
  osd_mapper_unmap_osd(app->osd_mapper, msg->osd_id);
  ack(app, msg->ack_id, sender, sock, reply_buf, reply_buf_size);
  return true;
}

// Stores a refresh request for the core sync loop, logs the sender and acks.
static bool refresh_request(std::atomic<u64> core_sync::*word, const char* what, const struct wire_text& ack_id,
                            struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock, char* buf,
                            size_t size) {
  // The member pointer picks which request word to set, so one body serves several message types.
  // The word is a flag and not a counter: two messages that arrive before the sync loop exchanges
  // it lead to one refresh. Without a core sync object nothing is stored, but the ack below still
  // goes out.
  if (app->core_sync) (app->core_sync->*word).store(1);
  char text[SOCK_LIB_ADDR_STR_LEN];
  qelt_debug("recv a %s from: %s", what, sender_text(sender, sock, text, sizeof(text)));
  ack(app, ack_id, sender, sock, buf, size);
  return true;
}

bool __refresh_osd_stat_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                       struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size) {
  struct refresh_osd_stat_msg_ex* msg = container_of(m, struct refresh_osd_stat_msg_ex, base);
  // Only the flag is set here. The ack therefore means that the request was noted, not that the
  // target states have already been fetched.
  return refresh_request(&core_sync::req_osd_stats, "refresh_osd", msg->ack_id, app, sender, sock, reply_buf,
                         reply_buf_size);
}

bool refresh_s3_info_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                    struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size) {
  struct refresh_s3_info_msg_ex* msg = container_of(m, struct refresh_s3_info_msg_ex, base);
  return refresh_request(&core_sync::req_s3_info, "refresh s3 info", msg->ack_id, app, sender, sock, reply_buf,
                         reply_buf_size);
}

// Unlike the other refresh handlers this one sends no ack, which is why its reply buffer
// parameters have no names.
bool __refresh_nics_stat_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                        struct qelt_sock* sock, char*, size_t) {
  struct refresh_nics_stat_msg_ex* msg = container_of(m, struct refresh_nics_stat_msg_ex, base);
  char text[SOCK_LIB_ADDR_STR_LEN];
  qelt_debug("recv a refresh_nics from: %s", sender_text(sender, sock, text, sizeof(text)));
  struct core_sync* cs = app->core_sync;
  if (!cs) return true;
  // Each server type has its own request word, so a refresh for one does not trigger the other. A
  // message with another node type sets nothing and still counts as handled.
  if (msg->node_type == NODE_TYPE_MDS)
    cs->req_mds_nics.store(1);
  else if (msg->node_type == NODE_TYPE_OSD)
    cs->req_oss_nics.store(1);
  return true;
}

bool check_client_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                 struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size) {
  struct check_client_msg_ex* msg = container_of(m, struct check_client_msg_ex, base);
  char text[SOCK_LIB_ADDR_STR_LEN];
  qelt_debug("recv a check client from: %s", sender_text(sender, sock, text, sizeof(text)));
  struct node* local = app->conn.local_node;
  // Silence is the negative answer here. If the local id is 7 and the message asks for 9, no ack
  // is sent, so the sender cannot take this client for number 9. The return value stays true
  // because the message itself was handled.
  if (!local || msg->num_id != local->num_id) {
    qelt_debug("The msg node id is not equals to local node id");
    return true;
  }
  ack(app, msg->ack_id, sender, sock, reply_buf, reply_buf_size);
  return true;
}

bool set_mirror_group_msg_ex_processing(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                        struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size) {
  struct set_mirror_group_msg_ex* msg = container_of(m, struct set_mirror_group_msg_ex, base);
  struct mirror_mapper* map = nullptr;
  struct osd_mapper* osds = nullptr;
  // The node type selects the mirror map. The target mapper goes along only for storage groups;
  // for metadata groups osds stays null.
  if (msg->node_type == NODE_TYPE_MDS) {
    map = app->conn.meta_mirrors;
  } else if (msg->node_type == NODE_TYPE_OSD) {
    map = app->storage_mirrors;
    osds = app->osd_mapper;
  } else {
    qelt_warn("node type mismatch");
    // An unknown type is the one case in which this handler returns false, and it leaves before
    // any group is added or any ack is sent.
    return false;
  }
  const int st = mirror_mapper_add_group(map, app->conn.cfg->nr_conn_socks_pernode, osds, msg->group_id, msg->master_id,
                                         msg->slave_id, msg->force);
  // A failed add is logged and nothing more: control goes on to the same ack and the same true
  // result as after a success. An ack thus tells the sender that the message was processed, not
  // that the group now exists.
  if (st)
    qelt_warn("failed to add mgroup: node type: %s, gid: %hu; master osd: %hu; slave osd: %hu, err: %s",
              node_type_to_str(msg->node_type), msg->group_id, msg->master_id, msg->slave_id, qelt_err_to_err_str(st));
  else
    qelt_info("add mgroup: node type: %s, gid: %hu; master osd: %hu; slave osd: %hu", node_type_to_str(msg->node_type),
              msg->group_id, msg->master_id, msg->slave_id);
  char text[SOCK_LIB_ADDR_STR_LEN];
  qelt_debug("recv a set group msg from: %s", sender_text(sender, sock, text, sizeof(text)));
  ack(app, msg->ack_id, sender, sock, reply_buf, reply_buf_size);
  return true;
}

bool set_standby_group_msg_ex_processing(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                         struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size) {
  struct set_standby_group_msg_ex* msg = container_of(m, struct set_standby_group_msg_ex, base);
  // There is a single standby mapper, so no choice by node type is needed as for mirror groups. As
  // there, a nonzero status is only logged and the ack follows in both cases.
  const int st = standby_mapper_add_group(app->standby_mapper, app->osd_mapper, msg->group_id, msg->master_id,
                                          msg->slave_id, msg->force);
  if (st)
    qelt_warn("failed to add standby group id: %hu, master osd: %hu, slave osd: %hu, err: %s", msg->group_id,
              msg->master_id, msg->slave_id, qelt_err_to_err_str(st));
  else
    qelt_info("add standby group id: %hu, master osd: %hu, slave osd: %hu", msg->group_id, msg->master_id,
              msg->slave_id);
  char text[SOCK_LIB_ADDR_STR_LEN];
  qelt_debug("recv a set standby group msg from: %s", sender_text(sender, sock, text, sizeof(text)));
  ack(app, msg->ack_id, sender, sock, reply_buf, reply_buf_size);
  return true;
}

// Maps an op code to its handler without calling it. The handlers share one signature, so a new
// message needs a handler of that form and a case here. A null result tells the caller that the
// code is not a map-change message, so it must be tested before the call.
udp_process_fn map_change_process_fn(u16 op_code) {
  switch (op_code) {
    case QELT_OP_MAP_OSDS:
      return map_osds_msg_ex_process;
    case QELT_OP_UNMAP_OSD:
      return unmap_osd_msg_ex_process;
    case QELT_OP_SET_MIRROR_GROUP:
      return set_mirror_group_msg_ex_processing;
    case QELT_OP_REFRESH_OSD_STATS:
      return __refresh_osd_stat_msg_ex_process;
    case QELT_OP_REFRESH_NICS_STATS:
      return __refresh_nics_stat_msg_ex_process;
    case QELT_OP_SET_STANDBY_GROUP:
      return set_standby_group_msg_ex_processing;
    case QELT_OP_REFRESH_S3_INFO:
      return refresh_s3_info_msg_ex_process;
    case QELT_OP_CHECK_CLIENT:
      return check_client_msg_ex_process;
    default:
      return nullptr;
  }
}

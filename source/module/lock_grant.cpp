// Lock grants: the waiter is woken through the ack store; only a grant that someone waited for
// is confirmed, once at once to the sender and once through the ack manager. A grant counts only
// when it comes from an address of the server it names, and that server is the one (or a member
// of the mirror group) the waiting request went to: a datagram from elsewhere cannot end a wait.
#include "source/module/lock_grant.h"

#include "source/app/app.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/net/sock/sock.h"
#include "source/common/net/sock/sock_lib.h"
#include "source/common/nodes/ack_stor.h"
#include "source/module/ack_mgr.h"
#include "source/module/udp_handlers.h"
#include "source/module/udp_server.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// The texts of a decoded message point into the receive buffer without a NUL of their own.
static char* lock_grant_text_dup(const struct wire_text* t) {
  char* s = (char*)os_kzalloc((size_t)t->len + 1);
  if (t->len) memcpy(s, t->str, t->len);
  return s;
}

bool lock_allow_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                               struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size) {
  struct lock_allow_msg_ex* grant = (struct lock_allow_msg_ex*)m;
  char from[128];
  if (sender)
    sock_lib_inet_ntop(sender, from, sizeof(from));
  else
    snprintf(from, sizeof(from), "%s", sock ? sock->name : "");
  qelt_debug("recv a ack msg from: %s", from);

  if (sender && !udp_handlers_sender_is_node(app->conn.mds_nodes, grant->mds_node_id, sender)) {
    qelt_warn("drop lock grant of mds: %u from: %s", grant->mds_node_id, from);
    return true;
  }
  char* wait_id = lock_grant_text_dup(&grant->ack_id);
  bool waited = app->ack_stor && ack_stor_received_grant(app->ack_stor, wait_id, grant->mds_node_id);
  kfree(wait_id);
  if (!waited) return true;

  char* grant_id = lock_grant_text_dup(&grant->grant_ack_id);
  msglib_ack_resp_to_ack_req(&app->conn, grant_id, sender, sock, reply_buf, reply_buf_size);
  if (app->ack_mgr) ack_mgr_add_ack_to_queue(app->ack_mgr, grant->mds_node_id, grant_id);
  kfree(grant_id);
  return true;
}

// One request/response exchange over a pooled connection: send header and payload, receive the
// reply with its length checked against the buffer, decode it, map generic replies to status
// codes; a connection on which anything went wrong is closed, never pooled. And the ack reply.
#include "source/common/net/msglib/msglib.h"

#include "kernel/errno.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/codec.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/sock/sock.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/lib/buff_stor.h"
#include "source/os/log.h"

// The size limit of one message: the smaller of the buffer size and conn_msg_buf_size.
static u32 msglib_msg_limit(struct conn_ctx* cc) {
  u64 limit = cc->buff_stor ? buff_stor_get_buf_size(cc->buff_stor) : 0;
  if (cc->cfg && cc->cfg->conn_msg_buf_size > 0 && (u64)cc->cfg->conn_msg_buf_size < limit)
    limit = (u64)cc->cfg->conn_msg_buf_size;
  return (u32)limit;
}

static const char* msglib_errno_word(ssize_t ret) { return ret == 0 ? "Data size zero" : sock_errno_to_str(ret); }

// Log lines of a failed receive: the first group after a failed receive call, the second for
// every receive failure unless a failure was logged already.
static void msglib_recv_failure_lines(struct msglib_args* args, struct qelt_sock* sock, ssize_t ret,
                                      bool after_recv_call) {
  bool fatal = fatal_signal_pending(current);
  if (after_recv_call) {
    if (fatal)
      qelt_warn("catch a signal from: %s ret: %lld", sock->name, (long long)ret);
    else
      qelt_warn("failed to recv from: %s ret: %lld", sock->name, (long long)ret);
  }
  if (args->state & MSGLIB_STATE_COMM_LOGGED) return;
  const char* node_text = node_get_node_id_with_type_str(args->node_ref);
  const char* expected = qelt_op_code_to_str(args->expected_op);
  if (fatal)
    qelt_info("catch a signal of interrupt, node: %s / %s, expected resp op_code: %s", node_text, sock->name, expected);
  else if (ret == -ETIMEDOUT)
    qelt_warn("catch a timeout from node: %s / %s, expected resp op_code: %s", node_text, sock->name, expected);
  else
    qelt_warn("failed from node: %s / %s, expected resp op_code: %s ret: %zd(%s)", node_text, sock->name, expected, ret,
              msglib_errno_word(ret));
}

int msglib_recv_msg_buf(struct conn_ctx* /*cc*/, struct msglib_args* args, struct qelt_sock* sock, u32 limit, u32* len,
                        bool* beyond) {
  char* buf = (char*)args->buf;
  u64 received = 0;
  // The header and what arrived with it land in the buffer itself, so the body is not copied
  // a second time; the rest comes exactly.
  ssize_t r = sock_recv_at_least_timeout_ex(sock, buf, MSG_HEADER_LEN, limit < MSG_HEADER_LEN ? MSG_HEADER_LEN : limit,
                                            MSGLIB_RECV_TIMEOUT_MS, &received);
  if (r <= 0) {
    qelt_debug("failed to recv mes header from: %s", sock->name);
    msglib_recv_failure_lines(args, sock, r, true);
    return QELT_STATUS_COMM;
  }
  u32 total = (u32)codec_get_le(buf, 4);
  // A length that cannot hold a header is as broken as none: never decode past what arrived.
  if (total < MSG_HEADER_LEN) {
    msglib_recv_failure_lines(args, sock, total ? -EBADMSG : 0, false);
    return QELT_STATUS_COMM;
  }
  if (total > received) {
    if (total > limit) {
      qelt_warn("msg payload is too large from: %s buf: %lld, msg len: %lld", sock->name, (long long)limit,
                (long long)total);
      msglib_recv_failure_lines(args, sock, -EMSGSIZE, false);
      return QELT_STATUS_COMM;
    }
    r = sock_recv_exact_timeout_ex(sock, buf + received, total - received, MSGLIB_RECV_TIMEOUT_MS, &received);
    if (r <= 0) {
      msglib_recv_failure_lines(args, sock, r, true);
      return QELT_STATUS_COMM;
    }
  }
  *len = total;
  // Bytes behind the reply that nobody asked for: the connection is out of step.
  *beyond = received > total;
  return 0;
}

int __msglib_handle_generic_resp(struct conn_ctx* /*cc*/, struct msglib_args* args, struct mirror_group* group,
                                 bool* indirect) {
  struct net_msg_int_str* g = container_of(args->resp, struct net_msg_int_str, base);
  const char* node_text = node_get_node_id_with_type_str(args->node_ref);
  const char* op_name = qelt_op_code_to_str(args->req->op_code);
  char text[STR_LIB_ESCAPE_LEN];  // the peer's own words: shown escaped
  str_lib_escape(g->str ? g->str : "", text, sizeof(text));
  switch (g->value) {
    case QELT_GENERIC_NEED_RETRY:
      qelt_info("need retry op_code: %s, node type: %s for: %s", op_name, node_text, text);
      return QELT_STATUS_TRY_AGAIN;
    case QELT_GENERIC_UNABLE_TO_COMM:
      qelt_info("unable to comm with: %s cause %s op_code: %s", node_text, text, op_name);
      *indirect = true;
      return QELT_STATUS_COMM;
    case QELT_GENERIC_NEW_SEQ_BASE:
      if (group) {
        mirror_group_set_seq_no_base(group, args->resp->seq);
        return QELT_STATUS_COMM;
      }
      qelt_warn("catch a invalid seq num no base update");
      return QELT_STATUS_INTERNAL;
    case QELT_GENERIC_MGR_NOT_MASTER:
      qelt_warn("req mgr is not master");
      return QELT_STATUS_MGR_NOT_MASTER;
    case QELT_GENERIC_MDS_BUSY:
      qelt_warn("mds S3 reload worker busy or do tiering");
      return QELT_STATUS_MDS_BUSY;
    case QELT_GENERIC_REMOTE_FS_ERROR:
      qelt_warn("encountered remote fs error, convert it to eio");
      return QELT_STATUS_IO;
    default:
      qelt_warn("unrecongized type: %s; code: %u; for: %s, op_code: %s", node_text, g->value, text, op_name);
      return QELT_STATUS_INTERNAL;
  }
}

void msglib_free_resp(struct conn_ctx* cc, struct msglib_args* args) {
  if (args->resp) msg_factory_free(args->resp);
  args->resp = nullptr;
  if (args->buf) buff_stor_add_buf(cc->buff_stor, args->buf);
  args->buf = nullptr;
}

int __msglib_reqresp_with_args_comm(struct conn_ctx* cc, struct msglib_args* args, struct mirror_group* group,
                                    bool* indirect) {
  struct node* node = args->node_ref;
  struct msg* req = args->req;
  u32 limit = msglib_msg_limit(cc);
  args->buf = nullptr;
  args->resp = nullptr;
  if (!node || !node->conn_pool) {
    qelt_err("no node to send op_code: %s to", qelt_op_code_to_str(req->op_code));
    return QELT_STATUS_UNKNOWN_NODE;
  }

  struct qelt_sock* sock = node_conn_pool_acquire_sock(node->conn_pool);
  if (!sock) {
    if (!(args->state & MSGLIB_STATE_CONN_LOGGED) && !fatal_signal_pending(current)) {
      qelt_warn("failed to connect: %s, op_code: %s", node_get_node_id_with_type_str(node),
                qelt_op_code_to_str(req->op_code));
      args->state |= MSGLIB_STATE_CONN_LOGGED;
    }
    return QELT_STATUS_COMM;
  }

  int result;
  bool out_of_step = false;
  req->flagsA |= MSG_FLAGSA_REQUEST;
  u32 len = msg_get_len(req);
  if (len > limit) {
    qelt_warn("local cache size: %u is small for msg len: %u, op_code: %s", limit, len,
              qelt_op_code_to_str(req->op_code));
    result = QELT_STATUS_INTERNAL;
    goto fail;
  }
  args->buf = buff_stor_wait_for_buf(cc->buff_stor);
  {
    // A stream socket gathers the request's long byte runs from where they are.
    struct encode_refs refs;
    struct encode_refs* gather = sock->is_datagram || sock->transport != SOCK_TRANSPORT_KERNEL ? nullptr : &refs;
    ssize_t sent = msg_encode_to_buf_refs(req, (char*)args->buf, limit, gather) == len
                       ? socket_send_encoded(sock, (const char*)args->buf, len, gather)
                       : (ssize_t)-EINVAL;
    if (sent != (ssize_t)len) {
      if (!(args->state & MSGLIB_STATE_COMM_LOGGED)) {
        qelt_warn("unable to comm with: %s, op_code: %s, ret: %lld, details(%s)", node_get_node_id_with_type_str(node),
                  qelt_op_code_to_str(req->op_code), (long long)(sent <= 0 ? sent : 0),
                  sent < 0 ? sock_errno_to_str(sent) : "");
        args->state |= MSGLIB_STATE_COMM_LOGGED;
      }
      result = QELT_STATUS_COMM;
      goto fail;
    }
  }
  {
    u32 got = 0;
    result = msglib_recv_msg_buf(cc, args, sock, limit, &got, &out_of_step);
    if (result) goto fail;
    if (cc->dump_msg.load()) {
      qelt_info("dump op_code: %s to node: %s / %s", qelt_op_code_to_str(req->op_code),
                node_get_node_id_with_type_str(node), sock->name);
      dump_stack();
    } else {
      qelt_trace("op_code: %s, send/recv: %u/%zd", qelt_op_code_to_str(req->op_code), len, (ssize_t)got);
    }
    args->resp = msg_factory_create_from_buf(nullptr, (const char*)args->buf, got);
  }
  switch (args->resp->op_code) {
    case QELT_OP_ACK_NOTIFY_RESP:
      *indirect = true;
      result = QELT_STATUS_COMM;
      break;
    case QELT_OP_GENERIC_RESP:
      *indirect = false;
      result = __msglib_handle_generic_resp(cc, args, group, indirect);
      break;
    default:
      if (args->resp->op_code != 0 && args->resp->op_code == args->expected_op) {
        if (out_of_step)
          node_conn_pool_invalidate_sock(node->conn_pool, sock);
        else
          node_conn_pool_release_sock(node->conn_pool, sock);
        return 0;
      }
      qelt_warn("invalid resp op_code: %s; expected: %s. disconn: %s (%s)", qelt_op_code_to_str(args->resp->op_code),
                qelt_op_code_to_str(args->expected_op), node_get_node_id_with_type_str(node), sock->name);
      result = QELT_STATUS_INTERNAL;
      break;
  }

fail:
  node_conn_pool_invalidate_sock(node->conn_pool, sock);
  msglib_free_resp(cc, args);
  return result;
}

bool msglib_ack_resp_to_ack_req(struct conn_ctx* cc, const char* ack_id, const struct endpoint_addr* peer,
                                struct qelt_sock* sock, char* buf, size_t buf_size) {
  if (!ack_id || !ack_id[0]) return false;
  struct ack_msg_ex ack;
  ack_msg_ex_init(&ack, ack_id);
  u32 len = msg_get_len(&ack.base);
  if (len > buf_size) {
    WARN_ONCE(1, "buff size: %zu msg_len: %u", buf_size, len);
    qelt_err("failed to encode");
    return true;
  }
  msg_encode_to_buf(&ack.base, buf, buf_size);
  // The answer to a datagram goes through the UDP server: its current socket, its mutex, the
  // IPv6 scope of each local interface and its socket switch after a failed send.
  ssize_t ret;
  if (peer && cc && cc->udp_send)
    ret = cc->udp_send(cc, peer, buf, len);
  else
    ret = socket_sendto(sock, buf, len, peer);
  if (ret <= 0) qelt_err("send sock err ret: %lld", (long long)ret);
  return true;
}

// Handlers of heartbeats, heartbeat requests, node removals, acks and the management address
// list, run on the UDP server thread; the sender check that guards them; the address list
// request.
#include "source/module/udp_handlers.h"

#include "kernel/byteorder.h"
#include "kernel/errno.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/app/config/cfg_keys.h"
#include "source/common/lib/codec_records.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/mgr_ip_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/net/sock/nic_discovery.h"
#include "source/common/net/sock/sock.h"
#include "source/common/nodes/ack_stor.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/module/lock_grant.h"
#include "source/module/map_change_handlers.h"
#include "source/module/sla_query.h"
#include "source/module/udp_server.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Turns datagrams from servers into changes of the node stores, the ack store and the management
// address list, and answers them where an answer is due. The UDP server first asks
// udp_handlers_sender_allowed whether the source address may send the op code, then runs the
// function that udp_handlers_process_fn picks. Handlers encode their replies into a buffer the
// server lends them. The address list is shared state: readers split it into a private copy under
// the read lock, and the list handler swaps it under the write lock. get_all_mgr_ips asks for a
// new list and can wait until that handler signals its arrival.
static const char* udp_sender_text(const struct endpoint_addr* sender, struct qelt_sock* sock, char* buf, size_t size) {
  if (sender) return sock_lib_inet_ntop(sender, buf, size);
  return sock ? sock->name : "";
}

// Encodes m into the reply buffer and sends it back; false (logged) when it does not fit.
static bool udp_reply_msg(struct app* app, struct msg* m, const struct endpoint_addr* sender, struct qelt_sock* sock,
                          char* buf, size_t buf_size, ssize_t* sent) {
  // The length is computed before encoding and must match what the encoder wrote, so a message
  // that was cut short or sized differently never goes out. On this path *sent stays as the caller
  // set it.
  const u32 len = msg_get_len(m);
  if (len > buf_size || msg_encode_to_buf(m, buf, buf_size) != len) {
    WARN_ONCE(1, "buff size: %zu msg_len: %u", buf_size, len);
    qelt_err("failed to encode resp");
    return false;
  }
  *sent = udp_server_reply(app->udp_server, sender, sock, buf, len);
  // True means encoded and handed to the socket, not delivered: the send result is in *sent.
  // Callers therefore test both, and an encoding failure, already logged here, is not logged a
  // second time.
  return true;
}

// --- heartbeat -----------------------------------------------------------------------------------

static struct node_host_lib* udp_store_of_type(struct app* app, u32 type) {
  struct conn_ctx* cc = &app->conn;
  switch (type) {
    case NODE_TYPE_OSD:
      return cc->oss_nodes;
    case NODE_TYPE_MGR:
      return cc->mgr_nodes;
    case NODE_TYPE_MDS:
      return cc->mds_nodes;
    // Clients and unknown types have no store here. Null makes the heartbeat handler log the
    // message and change nothing.
    default:
      return nullptr;
  }
}

// Records which metadata server, or group of them, owns the root, as a metadata server's heartbeat
// announces it. An owner of 0 means the heartbeat names none.
static void hb_msg_ex_process_root(struct app* app, struct hb_msg_ex* hb) {
  if (hb->node_type != NODE_TYPE_MDS || hb->root_owner == 0) return;
  struct node_host_lib* mds = app->conn.mds_nodes;
  // One 64-bit value carries both the owner and its kind: bit 32 is set for a group. Owner 5 is
  // stored as 5 for a single server and as 4294967301 for a group, so the two never compare equal.
  const u64 owner = (u64)hb->root_owner + (hb->root_is_group ? (1ull << 32) : 0);
  if (node_host_lib_set_root_owner(mds, owner, false)) qelt_info("qecf root by hb: %hu", (u16)hb->root_owner);
}

// Builds a fresh node from the heartbeat and offers it to the store of its type, which either adds
// it or updates the node it already has. Rejected heartbeats (no numeric id, a type without a
// store) are logged, yet they are acked like the others, and the result is true in each case.
bool hb_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                       char* reply_buf, size_t reply_buf_size) {
  struct hb_msg_ex* hb = container_of(m, struct hb_msg_ex, base);
  char* str_id = node_msg_text_dup(&hb->str_id);
  struct plist nics;
  plist_init(&nics);
  struct node_host_lib* store = nullptr;
  char shown_id[STR_LIB_ESCAPE_LEN];
  // The id comes from the network, so the logs get this escaped form while the node itself keeps
  // the raw text.
  str_lib_escape(str_id, shown_id, sizeof(shown_id));
  if (hb->num_id == 0) {
    qelt_warn("reject hb of node without num id: %s type: %s", shown_id, node_type_to_str(hb->node_type));
  } else if (!(store = udp_store_of_type(app, hb->node_type))) {
    qelt_err("unrecognized node type: %d %s; id: %s", hb->node_type, node_type_to_str(hb->node_type), shown_id);
  } else {
    decode_nic_list(&hb->nics.view, &nics, NODE_MSG_FLAG(*hb, HB_MSG_FLAG_NIC_STATE),
                    NODE_MSG_FLAG(*hb, HB_MSG_FLAG_NIC_LINK_LAYER));
    struct node* node = node_construct(&app->conn, str_id, hb->num_id, hb->udp_port, hb->tcp_port, &nics);
    node->type = hb->node_type;
    node_reset_id_type_str(node);
    node->version_code = hb->version_code;
    // The node owns its version text: the one from construction is freed before it is replaced.
    // Without the flag the field becomes null, not an empty string.
    kfree(node->version_str);
    node->version_str = NODE_MSG_FLAG(*hb, HB_MSG_FLAG_VERSION_TEXT) ? node_msg_text_dup(&hb->version_text) : nullptr;
    node->is_master.store(hb->is_master ? 1 : 0);

    // Decoded into a temporary set first, so that features which fail to decode leave the node's
    // own set as node_construct made it.
    struct bit_stor features;
    bit_stor_init(&features);
    bit_stor_set_size(&features, 64);
    struct decode_ctx fctx = decode_ctx_of(hb->features.start, m->msg_len);
    if (bit_stor_decode(&features, &fctx)) bit_stor_copy(&node->features, &features);
    bit_stor_uninit(&features);

    // RDMA to the peer is allowed only when the local node has an RDMA-capable interface too. This
    // is set before the node goes to the store, because afterwards the pointer may no longer be
    // ours.
    const bool local_rdma = app->conn.local_node && app->conn.local_node->conn_pool &&
                            node_conn_pool_nic_support_rdma(app->conn.local_node->conn_pool);
    node_conn_pool_set_rdma_allowed(node->conn_pool, local_rdma);
    const u32 num_id = hb->num_id;
    // The call may take the node over and clear the pointer, which is why the log line reads the
    // heartbeat and the local interface list instead of the node.
    if (node_host_lib_add_or_update_node(store, &node))
      qelt_info("new node: %s %s id: %hu %s", node_type_to_str(hb->node_type), shown_id, (u16)num_id,
                nic_supports_rdma(&nics) ? "rdma; " : "");
    // A pointer that is still set is a reference left with this function, so it is dropped here.
    if (node) node_put(node);
    hb_msg_ex_process_root(app, hb);
  }
  // Reached from all three branches, so a sender that asked for an ack gets one even when its
  // heartbeat was rejected. A missing ack id is passed on as an empty string.
  msglib_ack_resp_to_ack_req(&app->conn, hb->ack_id.len ? hb->ack_id.str : "", sender, sock, reply_buf, reply_buf_size);
  nic_rec_list_free(&nics);
  kfree(str_id);
  return true;
}

// The message borrows instead of copying: it points at the local node's feature set and at the
// caller's `nics`. Both must stay in place until the message has been encoded, so the list is
// freed after the send and not before.
void udp_handlers_build_client_hb(struct app* app, struct hb_msg_ex* hb, struct plist* nics) {
  struct node* local = app->conn.local_node;
  plist_init(nics);
  // Without a connection pool the list stays empty, and the heartbeat announces no interfaces.
  if (local->conn_pool) node_conn_pool_dup_nic_list(local->conn_pool, nics);
  *hb = hb_msg_ex{};
  hb_msg_ex_init(hb, HB_MSG_CLIENT_FLAGS);
  hb->str_id = node_msg_text(local->str_id);
  hb->node_type = NODE_TYPE_CLIENT;
  hb->version_code = QELT_CLIENT_VERSION_CODE;
  hb->version_text = node_msg_text(QELT_CLIENT_VERSION_STR);
  hb->num_id = local->num_id;
  // This is the port that __udp_server_init_sock wrote back after a successful bind, so a
  // heartbeat built before the UDP server is up would not announce the bound port.
  hb->udp_port = (u16)app->conn.cfg->conn_client_port_udp;
  // An empty ack id asks for no ack of this heartbeat.
  hb->ack_id = node_msg_text("");
  hb->features.set = &local->features;
  hb->nics.nics = nics;
  hb->mnt_path = node_msg_text(app->conn.cfg->mnt_src_path ? app->conn.cfg->mnt_src_path : "");
  hb->mnt_time = node_msg_text(app->conn.cfg->client_mnt_time);
}

// The request's content plays no part, hence the unnamed parameter: the reply is the client's
// current heartbeat, built anew for each request.
bool hb_req_msg_ex_process(struct msg*, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                           char* reply_buf, size_t reply_buf_size) {
  struct plist nics;
  struct hb_msg_ex hb;
  udp_handlers_build_client_hb(app, &hb, &nics);

  ssize_t ret = 0;
  // A result of 0 counts as a failure too, since a heartbeat is never empty. It is logged and not
  // retried.
  if (udp_reply_msg(app, &hb.base, sender, sock, reply_buf, reply_buf_size, &ret) && ret <= 0)
    qelt_err("send msg err ret: %lld", (long long)ret);
  node_conn_pool_free_nic_list(&nics);
  return true;
}

// Deletes a metadata or storage server from its store. Management nodes cannot be removed this way
// and end in the warning. The sender gets the same answer whether the node was deleted, was not
// found or had an invalid type, so a repeated removal does no harm.
bool rm_node_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                            char* reply_buf, size_t reply_buf_size) {
  struct rm_node_msg_ex* rm = container_of(m, struct rm_node_msg_ex, base);
  struct conn_ctx* cc = &app->conn;
  char text[SOCK_LIB_ADDR_STR_LEN];
  qelt_trace("recv a rm_node_msg from: %s; node: %s %hu", udp_sender_text(sender, sock, text, sizeof(text)),
             node_type_to_str(rm->node_type), (u16)rm->num_id);
  if (rm->node_type == NODE_TYPE_MDS) {
    if (node_host_lib_del_node(cc->mds_nodes, rm->num_id)) qelt_info("rm mds node: %hu", (u16)rm->num_id);
  } else if (rm->node_type == NODE_TYPE_OSD) {
    if (node_host_lib_del_node(cc->oss_nodes, rm->num_id)) qelt_info("rm stor node: %hu", (u16)rm->num_id);
  } else {
    qelt_warn("recv rm req for invalid node type: %d %s", rm->node_type, node_type_to_str(rm->node_type));
  }
  // A sender that gave an ack id is answered by the ack alone. The removal response below is for a
  // request that did not ask for one; sending both would answer the request twice.
  if (msglib_ack_resp_to_ack_req(&app->conn, rm->ack_id.len ? rm->ack_id.str : "", sender, sock, reply_buf,
                                 reply_buf_size))
    return true;

  struct net_msg_int resp;
  net_msg_int_init(&resp, QELT_OP_RM_NODE_RESP, 0);
  ssize_t ret = 0;
  if (udp_reply_msg(app, &resp.base, sender, sock, reply_buf, reply_buf_size, &ret) && ret <= 0)
    qelt_err("failed to send msg, err: %lld", (long long)ret);
  return true;
}

// Passes the ack id to the ack store, where the sender of the original message may be waiting for
// it. An ack gets no reply, so the reply buffer is unused, and without a store it is dropped
// silently.
bool ack_msg_ex_process(struct msg* m, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                        char*, size_t) {
  struct ack_msg_ex* ack = container_of(m, struct ack_msg_ex, base);
  char text[SOCK_LIB_ADDR_STR_LEN];
  qelt_debug("recv a ack msg from: %s", udp_sender_text(sender, sock, text, sizeof(text)));
  struct ack_stor* store = app->ack_stor;
  if (store) ack_stor_received_ack(store, ack->ack_id.len ? ack->ack_id.str : "");
  return true;
}

// --- management address list ---------------------------------------------------------------------

// The literal addresses of a list from the network, comma-separated, in their order; none when
// no item is one. Discovery and the refresh reach only such addresses.
static char* udp_usable_mgr_ips(const struct wire_text* list) {
  char* text = node_msg_text_dup(list);
  str_cpy_list items;
  str_cpy_list_init(&items);
  str_lib_explode(text, ',', &items);
  char* out = text;  // the usable items are never longer than the list: written over it
  size_t at = 0;
  plist_for_each(n, &items) {
    const char* item = (const char*)n->data;
    struct host_addr addr;
    if (!sock_lib_get_host_by_name(item, &addr)) continue;
    if (at) out[at++] = ',';
    const size_t len = strlen(item);
    memcpy(out + at, item, len);
    at += len;
  }
  str_cpy_list_uninit(&items);
  out[at] = '\0';
  // The caller owns the returned buffer. With no usable item the buffer is freed here and null is
  // returned, so the caller never has to handle an empty list.
  if (at) return out;
  kfree(out);
  return nullptr;
}

bool get_all_mgr_ip_resp_msg_processing(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                                        struct qelt_sock* sock, char*, size_t) {
  struct get_all_mgr_ip_resp_msg* resp = container_of(m, struct get_all_mgr_ip_resp_msg, base);
  char text[SOCK_LIB_ADDR_STR_LEN];
  const char* peer = udp_sender_text(sender, sock, text, sizeof(text));
  // A list without a usable address would leave the client no management server to find at the
  // next master change: the stored one is kept.
  char* list = udp_usable_mgr_ips(&resp->mgr_ips);
  if (!list) {
    char shown[STR_LIB_ESCAPE_LEN];
    char* raw = node_msg_text_dup(&resp->mgr_ips);
    qelt_warn("drop mgr ip list without a usable address: %s peer: %s", str_lib_escape(raw, shown, sizeof(shown)),
              peer);
    kfree(raw);
    return true;
  }
  // The pointer and cluster_is_ipv6 change together under the write lock. Readers split the list
  // into their own copy while they hold the read lock, so none still uses the old string when it
  // is freed.
  down_write(&app->cluster_addr_lock);
  const char* cur = app->cluster_addr ? app->cluster_addr : "";
  // The comparison is textual: the same addresses in another order count as a new list. Ownership
  // of `list` ends in both branches, freed here or handed to cluster_addr below.
  if (!strcmp(cur, list)) {
    qelt_debug("received all mgr ip data the same content, peer: %s", peer);
    kfree(list);
  } else {
    kfree(app->cluster_addr);
    app->cluster_addr = list;
    app->conn.cluster_is_ipv6 = is_cluster_addr_support_ipv6(app->cluster_addr);
    qelt_info("get mgr all ip: %s peer: %s", app->cluster_addr, peer);
  }
  up_write(&app->cluster_addr_lock);
  // An unchanged answer still tells the waiter that the full list is known.
  node_host_lib_upd_mgr_cluster_addr(app->conn.mgr_nodes);
  return true;
}

// Sends the request to each known address, in up to two passes. With wait, each pass waits up to
// 3000 ms, so the call can take about 6 seconds. The answer is handled on the UDP server thread,
// so that thread must not call this with wait: it would block the very handler it waits for.
bool get_all_mgr_ips(struct app* app, struct udp_server* server, bool wait) {
  struct get_all_mgr_ip_msg req;
  get_all_mgr_ip_msg_init(&req);
  char buf[MSG_HEADER_LEN];
  const u32 len = msg_encode_to_buf(&req.base, buf, sizeof(buf));

  str_cpy_list addrs;
  str_cpy_list_init(&addrs);
  // The list is copied and the lock released before anything is sent. Holding it during the wait
  // would keep the response handler from taking it for writing, and the answer could not be stored
  // in time.
  down_read(&app->cluster_addr_lock);
  if (app->cluster_addr) str_lib_explode(app->cluster_addr, ',', &addrs);
  up_read(&app->cluster_addr_lock);

  const u16 port_be = htons((u16)app->conn.cfg->conn_mgr_port_udp);
  bool result = false;
  for (int pass = 0; pass < 2; pass++) {
    plist_for_each(n, &addrs) {
      struct host_addr addr;
      if (!sock_lib_get_host_by_name((const char*)n->data, &addr)) continue;
      udp_server_send_to_ip(server, &addr, port_be, buf, len);
    }
    // Without wait both passes send, one right after the other, and the result is false because
    // nobody looked for an answer.
    if (!wait) continue;
    if (node_host_lib_wait_for_get_all_mgr_ip(app->conn.mgr_nodes, GET_ALL_MGR_IP_WAIT_MS)) {
      result = true;
      break;
    }
    qelt_debug("get all mgr ip timeout");
    // Nothing came back in time, so the next pass may try another socket. This has an effect only
    // in multi-channel mode and is rate-limited by the server.
    udp_server_socket_idx_inc(server);
  }
  str_cpy_list_uninit(&addrs);
  qelt_info("got mgr all: %s", result ? "yes" : "no");
  return result;
}

// --- dispatch and sender check -------------------------------------------------------------------

// The handlers of the messages that servers send, by op code. The message types' tables live in
// the wire library with the default process slot, so that a server side links them without the
// client's handlers; the UDP server runs what this table names.
static const struct {
  u16 op_code;
  udp_process_fn process;
} udp_handler_rows[] = {
    {QELT_OP_RM_NODE, rm_node_msg_ex_process},
    {QELT_OP_HB_REQ, hb_req_msg_ex_process},
    {QELT_OP_HB, hb_msg_ex_process},
    {QELT_OP_GET_ALL_MGR_IP_RESP, get_all_mgr_ip_resp_msg_processing},
    {QELT_OP_GET_SLA, get_sla_info_msg_process},
    {QELT_OP_LOCK, lock_allow_msg_ex_process},
    {QELT_OP_ACK, ack_msg_ex_process},
};

udp_process_fn udp_handlers_process_fn(struct msg* m) {
  // The table comes first, then the map-change handlers, and the message type's own process slot
  // is the last resort. A new handler needs its row here and its op code in the UDP server's
  // accepted list.
  for (const auto& row : udp_handler_rows)
    if (row.op_code == m->op_code) return row.process;
  udp_process_fn fn = map_change_process_fn(m->op_code);
  return fn ? fn : m->ops->process;
}

// An IPv4 server reaching a dual-stack IPv6 socket shows as ::ffff:a.b.c.d; it is compared as
// the IPv4 address it is.
static bool udp_addr_equal(const struct endpoint_addr* ep, s32 is_ipv6, const u8* addr) {
  static const u8 v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const u8* from = ep->addr;
  bool from_v6 = ep->family == AF_INET6;
  if (from_v6 && !memcmp(from, v4_mapped, sizeof(v4_mapped))) {
    from += sizeof(v4_mapped);
    from_v6 = false;
  }
  // Different families never match. The test must come before the memcmp, which takes its length,
  // 16 or 4 bytes, from the stored side alone. Ports are not compared.
  if (from_v6 != (is_ipv6 == 1)) return false;
  return !memcmp(from, addr, is_ipv6 == 1 ? 16 : 4);
}

static bool udp_sender_in_cluster_addr(struct app* app, const struct endpoint_addr* sender) {
  str_cpy_list addrs;
  str_cpy_list_init(&addrs);
  // The lock covers only the split into a private copy, so the parsing and comparing below do not
  // hold up a list update.
  down_read(&app->cluster_addr_lock);
  if (app->cluster_addr) str_lib_explode(app->cluster_addr, ',', &addrs);
  up_read(&app->cluster_addr_lock);
  bool found = false;
  plist_for_each(n, &addrs) {
    struct host_addr addr;
    if (sock_lib_get_host_by_name((const char*)n->data, &addr) &&
        udp_addr_equal(sender, addr.family == AF_INET6 ? 1 : 0, addr.addr)) {
      found = true;
      break;
    }
  }
  str_cpy_list_uninit(&addrs);
  return found;
}

// Works on a copy of the node's interface list, so the pool may change its own list meanwhile. The
// copy is freed here; the caller keeps its reference on the node.
static bool udp_sender_is_nic_of(struct node* node, const struct endpoint_addr* sender) {
  struct plist nics;
  plist_init(&nics);
  node_conn_pool_dup_nic_list(node->conn_pool, &nics);
  bool found = false;
  plist_for_each(k, &nics) {
    const struct nic_addr* nic = (const struct nic_addr*)k->data;
    if (udp_addr_equal(sender, nic->is_ipv6, nic->addr)) found = true;
  }
  node_conn_pool_free_nic_list(&nics);
  return found;
}

static bool udp_sender_is_node_of(struct node_host_lib* store, const struct endpoint_addr* sender) {
  if (!store) return false;
  struct plist nodes;
  plist_init(&nodes);
  // Takes a reference on each node of the store, so that none is freed while its interfaces are
  // compared. The references are dropped together after the loop, also when it ends early.
  node_host_lib_ref_all_nodes(store, &nodes);
  bool found = false;
  plist_for_each(n, &nodes) {
    if ((found = udp_sender_is_nic_of((struct node*)n->data, sender))) break;
  }
  node_host_lib_put_all_nodes(&nodes);
  plist_uninit(&nodes);
  return found;
}

// Narrower than the store-wide search: the address must belong to this one node. A missing store
// or an unknown id gives false.
bool udp_handlers_sender_is_node(struct node_host_lib* store, u32 num_id, const struct endpoint_addr* sender) {
  struct node* node = store ? node_host_lib_ref_node(store, num_id) : nullptr;
  if (!node) return false;
  const bool found = udp_sender_is_nic_of(node, sender);
  node_put(node);
  return found;
}

// The configured addresses are tried first, so a management server is recognised even while the
// store of management nodes is still empty.
static bool udp_sender_is_mgr(struct app* app, const struct endpoint_addr* sender) {
  return udp_sender_in_cluster_addr(app, sender) || udp_sender_is_node_of(app->conn.mgr_nodes, sender);
}

// Decides by op code which kinds of server may send the message; the address is the only property
// of the sender that is looked at. The op code must be checked first, since it is what allows the
// cast to hb_msg_ex below.
bool udp_handlers_sender_allowed(struct app* app, const struct endpoint_addr* sender, struct msg* m) {
  if (!sender) return true;  // not a datagram: the caller already trusts the source
  struct conn_ctx* cc = &app->conn;
  switch (m->op_code) {
    case QELT_OP_HB: {
      const u32 type = container_of(m, struct hb_msg_ex, base)->node_type;
      // The address must already belong to some metadata server in the store, so a heartbeat from
      // an address no such node has is dropped before its handler runs.
      if (type == NODE_TYPE_MDS) return udp_sender_is_node_of(cc->mds_nodes, sender);
      if (type == NODE_TYPE_OSD) return udp_sender_is_node_of(cc->oss_nodes, sender);
      if (type == NODE_TYPE_MGR) return udp_sender_is_mgr(app, sender);
      return true;  // changes no store; the handler logs it
    }
    case QELT_OP_HB_REQ:  // management or metadata servers ask for the client's heartbeat
      return udp_sender_is_mgr(app, sender) || udp_sender_is_node_of(cc->mds_nodes, sender);
    case QELT_OP_LOCK:
      return udp_sender_is_node_of(cc->mds_nodes, sender);
    case QELT_OP_ACK:
      // The client sends messages that want an ack to all three kinds of server, so each kind may
      // answer with one.
      return udp_sender_is_node_of(cc->mds_nodes, sender) || udp_sender_is_node_of(cc->oss_nodes, sender) ||
             udp_sender_is_mgr(app, sender);
    default:  // node removals, map changes, refresh requests, SLA queries, the address list
      return udp_sender_is_mgr(app, sender);
  }
}

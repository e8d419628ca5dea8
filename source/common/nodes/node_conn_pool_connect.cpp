// Making one connection for a node connection pool: pairing a peer NIC with a local NIC, building,
// binding and connecting the socket, its options and the two connect-time messages, reporting
// failed interfaces to the NIC detector; and the detector's connect and bind probes.

#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/codec.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/sock/ibverbs.h"
#include "source/common/net/sock/net_filter.h"
#include "source/common/net/sock/sock.h"
#include "source/common/net/sock/sock_rdma.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_conn_pool_internal.h"
#include "source/os/log.h"

// Turns a peer NIC, optionally paired with a local one, into a connected socket. The pairing step
// filters unsuitable local NICs and passes the rest to the connect step, which builds a socket,
// sizes its buffers, binds and connects it, then applies the options and messages that need a live
// connection. A failed socket is destroyed there, and the failure goes to the NIC detector either
// as a local NIC or, back in the pairing step, as a peer entry. The two probes at the end share
// the builder or the constructors but keep no socket. The pool mutex is taken only briefly around
// the log decisions, so callers must not hold it.
static const struct cfg* node_conn_pool_cfg(struct node_conn_pool* pool) {
  struct conn_ctx* cc = node_conn_pool_cctx(pool);
  return cc ? cc->cfg : nullptr;
}

// A pool without a node yields NODE_TYPE_INVALID, which is neither MDS nor OSD, so the connect
// path never binds such a pool's sockets to a local NIC.
static u32 node_conn_pool_node_type(struct node_conn_pool* pool) {
  return pool->node ? pool->node->type : NODE_TYPE_INVALID;
}

// Zeroing first leaves scope_id at 0 and the unused address bytes clear for IPv4. The port is
// stored byte-swapped: 8080 is 0x1F90 and becomes 0x901F, which is network order on a
// little-endian machine. Callers still pass the unswapped port separately to the connect and text
// helpers.
static void node_conn_pool_endpoint_of(const struct nic_addr* nic, u16 port, struct endpoint_addr* ep) {
  memset(ep, 0, sizeof(*ep));
  if (nic->is_ipv6 == 1) {
    memcpy(ep->addr, nic->addr, 16);
    ep->is_ipv6 = 1;
    ep->family = 10;
  } else {
    memcpy(ep->addr, nic->addr, 4);
    ep->family = 2;
  }
  ep->port = (u16)((port >> 8) | (port << 8));
}

static bool nic_is_loop(const struct nic_addr* nic, bool as_v6) {
  static const u8 v6_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const u8 v4_loop[4] = {127, 0, 0, 1};
  return as_v6 ? memcmp(nic->addr, v6_loop, 16) == 0 : memcmp(nic->addr, v4_loop, 4) == 0;
}

// Both addresses must fall in one entry of the peer's family (an empty filter or a loopback
// address passes).
static bool node_conn_pool_same_subnet(struct conn_ctx* cc, const struct nic_addr* local, const struct nic_addr* peer) {
  const struct net_filter* f = cc ? cc->subnet_filter : nullptr;
  bool v6 = peer->is_ipv6 == 1;
  if (!f || !f->count || nic_is_loop(peer, v6) || nic_is_loop(local, v6)) return true;
  u32 fam = v6 ? NET_FILTER_AF_INET6 : NET_FILTER_AF_INET;
  for (u64 i = 0; i < f->count; i++) {
    if (f->entries[i].family != fam) continue;
    if (net_filter_entry_match(&f->entries[i], fam, peer->addr) &&
        net_filter_entry_match(&f->entries[i], fam, local->addr))
      return true;
  }
  return false;
}

static void node_conn_pool_log_peer_added(int rc, const struct nic_addr* peer) {
  if (rc != 0) return;
  char ip[NIC_ADDR_IP_STR_LEN];
  nic_addr_ip_to_str(peer, ip);
  qelt_info("succ to add %s(%s) to peer detect list, recheck later", ip, nic_type_to_str(peer->type));
}

// Returns a connected socket owned by the caller, or null when the pair is unsuitable or the
// attempt failed. The local NIC takes part only with multi-channel on. It is then handed on only
// when both ends share a non-Ethernet link layer; for an Ethernet peer it merely decides whether
// the pair is tried, and the socket is built without it. In that case, and with no local NIC, a
// failure can only be reported against the peer.
struct qelt_sock* node_conn_pool_acquire_sock_connect(struct node_conn_pool* pool, struct nic_addr* local,
                                                      const struct nic_addr* peer, bool first_route) {
  struct conn_ctx* cc = node_conn_pool_cctx(pool);
  const struct conn_nic_detector_ops* det = node_conn_pool_detector(cc);
  struct qelt_sock* s;
  // Stays -1 when there is no detector, so the closing log call prints nothing unless an entry was
  // really added.
  int rc = -1;
  if (node_conn_pool_multi_channel(cc) && local) {
    char lip[NIC_ADDR_IP_STR_LEN];
    nic_addr_ip_to_str(local, lip);
    qelt_debug("got nic %s, state %s, type %s", lip, node_conn_pool_state_word(local->gstate),
               nic_type_to_str(local->type));
    if (!node_conn_pool_same_subnet(cc, local, peer)) return nullptr;
    if (local->lstate != NIC_STATE_UP || local->type != peer->type) return nullptr;
    if (peer->link_layer != NIC_LINK_LAYER_ETHERNET && peer->link_layer == local->link_layer) {
      qelt_debug("got nic addr %s, type %s", lip, nic_type_to_str(local->type));
      // The detector can veto the pair here, before a socket is built or a connect timeout spent.
      if (det && det->check_peer_entry(cc, pool, local, peer)) return nullptr;
      bool local_down = false;
      s = node_conn_pool_sock_construct_and_connect(pool, local, peer, first_route, &local_down);
      if (s) return s;
      // The connect step has already marked the local NIC down and offered it to the detector, so
      // the peer is not blamed for the same failure.
      if (local_down) return nullptr;
      if (det) rc = det->peer_entry_add(cc, pool, local, peer, true);
    } else {
      // What passes is an Ethernet peer with a local NIC whose link layer is not InfiniBand;
      // differing non-Ethernet layers are refused.
      if (peer->link_layer != NIC_LINK_LAYER_ETHERNET || local->link_layer == NIC_LINK_LAYER_IB) return nullptr;
      bool local_down = false;
      s = node_conn_pool_sock_construct_and_connect(pool, nullptr, peer, first_route, &local_down);
      if (s) return s;
      if (det) rc = det->peer_entry_add(cc, pool, nullptr, peer, false);
    }
  } else {
    bool local_down = false;
    s = node_conn_pool_sock_construct_and_connect(pool, nullptr, peer, first_route, &local_down);
    if (s) return s;
    if (det) rc = det->peer_entry_add(cc, pool, nullptr, peer, false);
  }
  node_conn_pool_log_peer_added(rc, peer);
  return nullptr;
}

// A socket of the peer's transport with the connect timeout set; null (logged) when the type is
// unknown or the socket cannot be built; silently null for RDMA where the pool does not allow it.
static struct qelt_sock* node_conn_pool_build_sock(struct node_conn_pool* pool, const struct nic_addr* peer,
                                                   const char* type_word, const char* ep_text, bool quiet_init) {
  const struct cfg* cfg = node_conn_pool_cfg(pool);
  struct qelt_sock* s;
  if (peer->type == NIC_TYPE_TCP) {
    if (peer->is_ipv6 == 1) {
      qelt_debug("succ to init new tcp/ipv6 to: %s / %s", type_word, ep_text);
      s = sock_standard_construct_tcp_v6();
    } else {
      qelt_debug("succ to init new tcp/ipv4 to: %s / %s", type_word, ep_text);
      s = sock_standard_construct_tcp();
    }
    if (s) {
      // Only TCP sockets get a timeout here. Without a config it is 5 seconds (5000 ms), and a
      // configured 0 is raised to 1 second (1000 ms).
      u32 secs = cfg ? cfg->sock_conn_timeout_sec : 5;
      s->connect_timeout_ms = (s32)((secs ? secs : 1) * 1000);
    }
  } else if (peer->type == NIC_TYPE_RDMA) {
    if (!pool->rdma_allowed) return nullptr;
    qelt_debug("succ to init new sock rdma to: %s / %s", type_word, ep_text);
    s = sock_rdma_construct();
  } else {
    // quiet_init, passed by the connect probe, only changes how an unknown type is logged: a short
    // warning that ignores log_enabled and names no endpoint.
    if (pool->log_enabled && !quiet_init) qelt_warn("catch some conn err to: %s / %s", type_word, ep_text);
    if (quiet_init) qelt_warn("invalid nic type");
    return nullptr;
  }
  if (!s && pool->log_enabled) qelt_warn("failed to init sock: %s / %s", type_word, ep_text);
  return s;
}

// Has to run before connecting: TCP settles its window scaling in the handshake, so a receive
// buffer enlarged later could not be fully used. The literals are the fallbacks for a pool without
// a config. The result is true in every case.
bool __node_conn_pool_apply_sock_opts_pre_conn(struct node_conn_pool* pool, struct qelt_sock* sock) {
  const struct cfg* cfg = node_conn_pool_cfg(pool);
  if (sock->transport == SOCK_TRANSPORT_KERNEL) {
    sock_standard_set_rcv_buf(sock, (s32)(cfg ? cfg->tcp_buf_size : 4194304));
  } else {
    sock->rdma.buf_num = cfg ? cfg->rdma_buf_num : 80;
    sock->rdma.buf_size = cfg ? cfg->rdma_buf_size : 16384;
    ibverbs_set_type_svr(&sock->rdma, (u8)(cfg ? cfg->rdma_tos : 0));
  }
  return true;
}

// Tests for fe80::/10. The mask keeps the top two bits of the second byte, so febf:: matches (0xbf
// & 0xc0 is 0x80) while fec0:: does not (0xc0).
static bool nic_is_link_local_v6(const struct nic_addr* nic) {
  return nic->is_ipv6 == 1 && nic->addr[0] == 0xfe && (nic->addr[1] & 0xc0) == 0x80;
}

// On success the caller owns the socket; on failure it is destroyed here and null is returned.
// local may be null, and local_down becomes true only when a given local NIC is held responsible.
// That NIC's record is then modified, so it must be writable.
struct qelt_sock* node_conn_pool_sock_construct_and_connect(struct node_conn_pool* pool, struct nic_addr* local,
                                                            const struct nic_addr* peer, bool first_route,
                                                            bool* local_down) {
  struct conn_ctx* cc = node_conn_pool_cctx(pool);
  *local_down = false;
  u16 port = node_conn_pool_get_port(pool);
  struct endpoint_addr ep;
  node_conn_pool_endpoint_of(peer, port, &ep);
  char ep_text[SOCK_LIB_ADDR_STR_LEN];
  sock_lib_endpoint_addr_to_str_no_alloc(ep_text, sizeof(ep_text), &ep, port);
  u32 node_type = node_conn_pool_node_type(pool);
  const char* type_word = node_type_to_str(node_type);

  struct qelt_sock* s = node_conn_pool_build_sock(pool, peer, type_word, ep_text, false);
  if (!s) return nullptr;
  qelt_debug("will to conn to: %s / %s", type_word, ep_text);
  __node_conn_pool_apply_sock_opts_pre_conn(pool, s);

  bool ok = false;
  bool bind_failed = false;
  if (nic_is_link_local_v6(peer)) {
    // A link-local peer is reached through whichever local interface index connects; no bind.
    struct node_conn_pool* lp = node_conn_pool_local_pool(pool);
    // Connect attempts can block, so the loop walks a private copy of the list, freed afterwards.
    // Without a local pool the copy stays empty, nothing is tried and the call ends as a failed
    // connection.
    struct plist copy;
    plist_init(&copy);
    if (lp) node_conn_pool_dup_nic_list(lp, &copy);
    plist_for_each(n, &copy) {
      // The same link-local address can exist on several links, so the kernel needs an interface
      // index to choose one. The same socket is retried with each index until one connects.
      ep.scope_id = ((struct nic_addr*)n->data)->ifindex;
      if (s->ops->connect_by_ip(s, &ep, port)) {
        ok = true;
        break;
      }
    }
    node_conn_pool_free_nic_list(&copy);
  } else {
    // Only connections to MDS and OSD nodes are tied to the local NIC. For other node types local
    // is not bound, though the port check below can still blame it.
    if (local && (node_type == NODE_TYPE_MDS || node_type == NODE_TYPE_OSD)) {
      // A failed bind skips the connect and counts as a fault of the local NIC, not of the peer.
      if (!s->ops->bind_to_addr(s, local, 0)) bind_failed = true;
    }
    if (!bind_failed) ok = s->ops->connect_by_ip(s, &ep, port);
  }

  if (!ok) {
    bool blame_local = bind_failed;
    // The op is only tested for presence, to pick out sockets whose port can be examined. State 0
    // blames the local NIC even if the bind worked; state 2 is logged and blames nobody.
    if (s->ops->detect_nic_status) {
      s32 st = sock_rdma_check_local_ib_port_state(s);
      if (st == 2) qelt_notice_once("invalid parameters");
      if (st == 0) blame_local = true;
    }
    if (blame_local && local) {
      char lip[NIC_ADDR_IP_STR_LEN];
      nic_addr_ip_to_str(local, lip);
      qelt_info("local nic %s(%s) maybe down, recheck later", lip, nic_type_to_str(local->type));
      *local_down = true;
      // Once the record is marked down, the state test in node_conn_pool_acquire_sock_connect
      // refuses further pairs that use it.
      local->lstate = NIC_STATE_DOWN;
      node_conn_pool_release_invalid_sock(cc, local);
      const struct conn_nic_detector_ops* det = node_conn_pool_detector(cc);
      if (det && det->local_entry_add(cc, local) == 0) qelt_info("succ to add local nic %s to detect list", lip);
    }
    // The route log helpers expect a locked pool, so the decision is made under the mutex and the
    // message printed after unlocking.
    mutex_lock(&pool->mutex);
    bool want = pool->log_enabled && __node_conn_pool_need_print_conn_failed_log_msg(pool, ep.addr, s->transport);
    mutex_unlock(&pool->mutex);
    if (want)
      qelt_warn("failed to conn: %s / %s type: %s", type_word, ep_text,
                s->transport == SOCK_TRANSPORT_RDMA ? "RDMA" : "TCP");
    s->is_connected = false;
    sock_virtual_destruct(s);
    return nullptr;
  }

  s->is_connected = true;
  mutex_lock(&pool->mutex);
  bool want = __node_conn_pool_need_print_conn_log_msg(pool, ep.addr, s->transport);
  mutex_unlock(&pool->mutex);
  if (want)
    qelt_debug("succ to conn: %s / %s protocol: %s%s", type_word, ep_text,
               s->transport == SOCK_TRANSPORT_RDMA ? "RDMA" : "TCP", first_route ? "" : "; fallback route");
  // Runs only now because it sends messages, which need the established connection.
  __node_conn_pool_apply_sock_opts_conn(pool, s);
  // The peer record is copied by value, so the socket does not depend on the caller's NIC list
  // staying alive.
  memcpy(&s->peer_nic, peer, sizeof(s->peer_nic));
  ktime_get_ts64(&s->connect_time);
  s->signal_at_connect = signal_pending(current) != 0;
  s->is_fallback_route = !first_route;
  return s;
}

// Encodes a message into a buffer of exactly its length and sends it whole; the send result.
static ssize_t node_conn_pool_send_msg(struct qelt_sock* sock, struct msg* m, char* buf, size_t size, size_t* len) {
  *len = msg_get_len(m);
  // The length is stored before this check, so callers can log it even when nothing was sent.
  // -EINVAL is negative and therefore fails the tests of both callers.
  if (*len > size || msg_encode_to_buf(m, buf, *len) != *len) return -EINVAL;
  return socket_sendto(sock, buf, *len, nullptr);
}

// Clearing cork and setting no-delay makes small messages leave at once instead of waiting to be
// merged. RDMA sockets skip the TCP options and only send the messages. A failing step is logged
// and turns the result false, but the remaining steps still run.
bool __node_conn_pool_apply_sock_opts_conn(struct node_conn_pool* pool, struct qelt_sock* sock) {
  const struct cfg* cfg = node_conn_pool_cfg(pool);
  bool result = true;
  if (sock->transport == SOCK_TRANSPORT_KERNEL) {
    result = sock_standard_set_tcp_cork(sock, false);
    if (!result) qelt_info("failed to clear tcp cork");
    if (!sock_standard_set_tcp_no_delay(sock, true)) {
      qelt_info("failed to set tcp no delay");
      result = false;
    }
    if (!sock_standard_set_keepalive(sock, true, (s32)(cfg ? cfg->tcp_keep_idle_secs : 0),
                                     (s32)(cfg ? cfg->tcp_keep_interval_secs : 0),
                                     (s32)(cfg ? cfg->tcp_keep_count : 0))) {
      qelt_info("failed to set sock keepalive");
      result = false;
    }
    // Unlike the bool setters above, the two timeout setters return 0 on success.
    int ret = sock_standard_set_send_timeout(sock, cfg ? cfg->sock_send_timeout_sec : 0);
    if (ret != 0) {
      qelt_info("failed to set send timeout ret: %d", ret);
      result = false;
    }
    ret = sock_standard_set_recv_timeout(sock, cfg ? cfg->sock_recv_timeout_sec : 0);
    if (ret != 0) {
      qelt_info("failed to set recv_timeout ret: %d", ret);
      result = false;
    }
  }
  // Both messages are encoded into this buffer in turn, so each must fit the header plus 16 bytes;
  // a longer one is rejected by the send helper.
  char buf[MSG_HEADER_LEN + 16];
  size_t len;
  struct net_msg_int direct;
  net_msg_int_init(&direct, QELT_OP_SET_CHANNEL_DIRECT, 0);
  ssize_t sent = node_conn_pool_send_msg(sock, &direct.base, buf, sizeof(buf), &len);
  if (sent <= 0) {
    qelt_warn("failed to set indirect channel mode, send_res/expected: %zd/%zu", sent, len);
    result = false;
  }
  struct peer_info_msg info;
  // Introduces this side as a client with the local node's number, or 0 when the context or its
  // local node is not there.
  peer_info_msg_init(&info, NODE_TYPE_CLIENT, pool->ctx && pool->ctx->local_node ? pool->ctx->local_node->num_id : 0);
  sent = node_conn_pool_send_msg(sock, &info.base, buf, sizeof(buf), &len);
  if (sent != (ssize_t)len) {
    qelt_warn("failed to send msg, send_res/expected: %zd/%zu", sent, len);
    result = false;
  }
  return result;
}

// Probes a route and discards the connection: 0 when it could be made, -1 otherwise, including
// when no socket could be built. Unlike the real connect path, it binds to a given local NIC
// whatever the node type, and sends no messages.
int node_conn_pool_check_sock_connect(struct node_conn_pool* pool, const struct nic_addr* local,
                                      const struct nic_addr* peer) {
  u16 port = node_conn_pool_get_port(pool);
  struct endpoint_addr ep;
  node_conn_pool_endpoint_of(peer, port, &ep);
  char ep_text[SOCK_LIB_ADDR_STR_LEN];
  sock_lib_endpoint_addr_to_str_no_alloc(ep_text, sizeof(ep_text), &ep, port);
  const char* type_word = node_type_to_str(node_conn_pool_node_type(pool));
  struct qelt_sock* s = node_conn_pool_build_sock(pool, peer, type_word, ep_text, true);
  if (!s) return -1;
  __node_conn_pool_apply_sock_opts_pre_conn(pool, s);
  // The bind comes first, and its failure skips the connect.
  bool ok = (!local || s->ops->bind_to_addr(s, local, 0)) && s->ops->connect_by_ip(s, &ep, port);
  if (ok) {
    s->is_connected = false;
    // Whether the peer answers the shutdown affects only the debug text; the probe has already
    // succeeded.
    if (s->ops->shutdown_and_recv_disconnect(s, 100))
      qelt_debug("disconn: %s / %s", type_word, s->name);
    else
      qelt_debug("hard disconn: %s / %s", type_word, s->name);
  }
  sock_virtual_destruct(s);
  return ok ? 0 : -1;
}

// Binds a throwaway socket of the NIC's own type and address family, without contacting a peer.
// Failing to create the socket says nothing about the NIC, so it gives 2, the same as an unknown
// type. The socket is destroyed before returning, so the address is not kept in use.
int node_conn_pool_check_local_nic_state(const struct nic_addr* local) {
  struct qelt_sock* s;
  if (local->type == NIC_TYPE_TCP) {
    s = local->is_ipv6 == 1 ? sock_standard_construct_tcp_v6() : sock_standard_construct_tcp();
  } else if (local->type == NIC_TYPE_RDMA) {
    s = sock_rdma_construct();
  } else {
    qelt_warn("invalid nic type");
    return 2;
  }
  if (!s) return 2;
  int result = s->ops->bind_to_addr(s, local, 0) ? (local->type == NIC_TYPE_RDMA ? 1 : 0) : 1;
  sock_virtual_destruct(s);
  return result;
}

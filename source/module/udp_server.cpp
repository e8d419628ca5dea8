// The UDP message server: socket set-up on the first free port of the range, the receive loop,
// validation and dispatch of each datagram, and the sends to one address or to a node.
#include "source/module/udp_server.h"

#include "kernel/byteorder.h"
#include "kernel/errno.h"
#include "kernel/net.h"
#include "kernel/poll.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/uio.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/sock/net_filter.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/module/udp_handlers.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Receives datagrams on one socket, or on one per TCP interface in multi-channel mode, and sends
// through the same sockets. The thread's loop polls them, __udp_server_handle_new_data checks each
// message's framing, and _udp_server_handle_msg admits the op codes listed here, checks the sender
// and runs the handler. Sends use the socket at cur_idx under the server's mutex, and a failed
// send can move cur_idx to the next one. udp_server_init must succeed before anything is sent, and
// the thread must have ended before udp_server_uninit frees the sockets it polls.
static const u16 udp_server_accepted_ops[] = {QELT_OP_RM_NODE,
                                              QELT_OP_HB_REQ,
                                              QELT_OP_HB,
                                              QELT_OP_MAP_OSDS,
                                              QELT_OP_UNMAP_OSD,
                                              QELT_OP_SET_MIRROR_GROUP,
                                              QELT_OP_REFRESH_OSD_STATS,
                                              QELT_OP_REFRESH_NICS_STATS,
                                              QELT_OP_REFRESH_S3_INFO,
                                              QELT_OP_GET_ALL_MGR_IP_RESP,
                                              QELT_OP_CHECK_CLIENT,
                                              QELT_OP_GET_SLA,
                                              QELT_OP_LOCK,
                                              QELT_OP_ACK};

// An op code absent from the list is refused before its handler is looked up, so a new message
// needs an entry there as well as a handler.
bool udp_server_op_accepted(u16 op_code) {
  for (u16 op : udp_server_accepted_ops)
    if (op == op_code) return true;
  return false;
}

static const struct cfg* udp_server_cfg(struct udp_server* server) { return server->app->conn.cfg; }

static bool udp_server_multi_channel(struct udp_server* server) {
  const struct cfg* cfg = udp_server_cfg(server);
  // Without a configuration the server falls back to the single socket.
  return cfg && cfg->enable_multi_channel;
}

static u32 udp_server_ms_since(const struct timespec64* then) {
  struct timespec64 now;
  ktime_get_ts64(&now);
  // The nanosecond part may be negative; the unsigned sum still comes out right. From 10.9 s to
  // 12.1 s it is 2 * 1000 plus -800 taken modulo 2^32, which wraps to 1200.
  return (u32)(now.tv_sec - then->tv_sec) * 1000u + (u32)((now.tv_nsec - then->tv_nsec) / 1000000);
}

// Also used for sockets whose set-up failed halfway: the buffers may still be null, which kvfree
// accepts. The caller must have taken the socket off the server's list or be about to drop that
// list.
static void udp_socket_free(struct udp_socket* usock) {
  kvfree(usock->recv_buf);
  kvfree(usock->reply_buf);
  usock->recv_buf = nullptr;
  usock->reply_buf = nullptr;
  if (usock->sock.is_connected) qelt_warn("warn: connected socket %s still not disconnected", usock->sock.name);
  if (usock->sock.ops) usock->sock.ops->uninit(&usock->sock);
  kfree(usock);
}

// The allocations may not fail, so no caller checks for null. Two buffers are kept so that
// encoding a reply does not overwrite the received request while its handler still uses it.
void __udp_socket_init_buffers(struct udp_socket* usock) {
  usock->recv_buf = (char*)kvmalloc(UDP_SERVER_BUF_SIZE, GFP_KERNEL | __GFP_NOFAIL);
  usock->reply_buf = (char*)kvmalloc(UDP_SERVER_BUF_SIZE, GFP_KERNEL | __GFP_NOFAIL);
}

// Constructs a socket and binds it to the first free port of the configured range, on the given
// interface or, with a null nic, on none in particular. Returns null after freeing whatever was
// made; the caller owns the result.
struct udp_socket* __udp_server_init_sock(struct udp_server* server, const struct nic_addr* nic) {
  struct cfg* cfg = server->app->conn.cfg;
  struct udp_socket* usock = (struct udp_socket*)os_kzalloc(sizeof(*usock));
  const int rc = server->app->conn.cluster_is_ipv6 ? sock_standard_construct_udp_v6(&usock->sock)
                                                   : sock_standard_construct_udp(&usock->sock);
  // The constructor failed, so there is no socket to uninit and the bare record is freed. Later
  // failures go through udp_socket_free.
  if (rc != 0) {
    kfree(usock);
    qelt_warn("failed to construct upd sock");
    return nullptr;
  }
  if (!sock_standard_set_broadcast(&usock->sock, true)) {
    qelt_warn("failed to set upd sock");
    udp_socket_free(usock);
    return nullptr;
  }
  sock_standard_set_rcv_buf(&usock->sock, (s32)cfg->tcp_buf_size);

  char ip[NIC_ADDR_IP_STR_LEN] = "";
  if (nic) nic_addr_ip_to_str(nic, ip);
  const s32 base = cfg->conn_client_port_udp_base;
  const s32 shift = cfg->conn_client_port_udp_shift;
  for (s32 i = 0; i < shift; i++) {
    const s32 port = base + i;
    // Tries base up to base + shift - 1 and stops at the end of the valid port range. A base of
    // 65530 with a shift of 20 gives six attempts, 65530 to 65535. A shift of 0 gives none, and
    // the set-up fails.
    if (port <= 0 || port > 65535) break;
    if (!usock->sock.ops->bind_to_addr(&usock->sock, nic, (u16)port)) {
      qelt_debug("failed to bind msg svr udp port %d", port);
      continue;
    }
    // The bound port is published in three places: in network byte order on the server, and in
    // host order in the configuration, from which the client's heartbeat announces it, and on the
    // local node.
    server->port = htons((u16)port);
    cfg->conn_client_port_udp = port;
    if (server->local_node) server->local_node->udp_port = (u64)port;
    // Buffers are allocated only once a port is bound, so a failed search costs none.
    __udp_socket_init_buffers(usock);
    qelt_info("init msg svr udp port:%s:%d", ip, port);
    return usock;
  }
  qelt_warn("failed to bind msg svr udp port %s: %d-%d", ip, base, base + shift);
  udp_socket_free(usock);
  return nullptr;
}

// Frees the sockets first and then the list nodes that pointed at them. An empty list is fine, as
// in the failed initialisation.
static void udp_server_free_socks(struct udp_server* server) {
  plist_for_each(n, &server->udp_socks) udp_socket_free((struct udp_socket*)n->data);
  plist_uninit(&server->udp_socks);
}

// The request library's way to the client object's UDP server.
static ssize_t udp_server_conn_send(struct conn_ctx* cc, const struct endpoint_addr* to, const void* buf, size_t len) {
  struct udp_server* server = app_of_conn(cc)->udp_server;
  // The send hook looks the server up at each call, so requests made while the client object has
  // none fail with an error instead of using a stale pointer.
  if (!server) return -ENOTCONN;
  return udp_server_send_to_ep(server, to, buf, len);
}

// Succeeds when at least one socket could be set up. The rest of the server relies on that:
// udp_server_get_udp_sock reads the head of the list without checking for an empty one.
bool udp_server_init(struct udp_server* server, struct app* app, struct node* local_node) {
  os_thread_init(&server->thread, "qelt_udp_mgr", __udp_server_run);
  server->app = app;
  server->local_node = local_node;
  server->filter = app->conn.subnet_filter;
  // Starts the switch interval now, so the first change of socket can come no sooner than
  // UDP_SERVER_SWITCH_MS from here.
  ktime_get_ts64(&server->last_switch);
  server->cur_idx.store(0);
  server->port = 0;
  mutex_init(&server->mutex);
  plist_init(&server->udp_socks);

  if (udp_server_multi_channel(server)) {
    struct plist nics;
    plist_init(&nics);
    if (local_node && local_node->conn_pool) node_conn_pool_dup_nic_list(local_node->conn_pool, &nics);
    plist_for_each(n, &nics) {
      const struct nic_addr* nic = (const struct nic_addr*)n->data;
      // Only TCP-type interfaces get a socket; RDMA ones are passed over.
      if (nic->type != NIC_TYPE_TCP) continue;
      struct udp_socket* usock = __udp_server_init_sock(server, nic);
      if (usock) {
        plist_add_tail(&server->udp_socks, usock);
      } else {
        // One interface failing is no reason to give up: it is logged and the others are still
        // tried.
        char ip[NIC_ADDR_IP_STR_LEN];
        nic_addr_ip_to_str(nic, ip);
        qelt_warn("failed to initialize the udp socket for %s", ip);
      }
    }
    node_conn_pool_free_nic_list(&nics);
    if (!server->udp_socks.count) qelt_err("failed to initialize all socket");
  } else {
    struct udp_socket* usock = __udp_server_init_sock(server, nullptr);
    if (usock)
      plist_add_tail(&server->udp_socks, usock);
    else
      qelt_err("failed to initialize the socket");
  }
  if (!server->udp_socks.count) {
    udp_server_free_socks(server);
    return false;
  }
  // The request library's hook is installed last, after the check that a socket exists, so a
  // failed initialisation leaves it untouched.
  app->conn.udp_send = udp_server_conn_send;
  return true;
}

void udp_server_uninit(struct udp_server* server) {
  struct app* app = server->app;
  // Clears the hook only when this server is the client object's current one or there is none.
  // Taking down a server that has been replaced thus leaves its successor's hook in place. It
  // happens before the sockets go, so that new requests stop reaching them.
  if (app && (!app->udp_server || app->udp_server == server)) app->conn.udp_send = nullptr;
  udp_server_free_socks(server);
  os_thread_uninit(&server->thread);
}

void udp_server_request_stop(struct udp_server* server) {
  // The request is set before the sockets are shut. In the other order the thread could wake, see
  // no request and take the shut socket for one with data.
  os_thread_self_terminate(&server->thread);
  // A shut receive side makes every poll of the socket return at once (sends still go out), so
  // the thread sees the request now instead of at the end of its poll.
  plist_for_each(n, &server->udp_socks) {
    struct qelt_sock* sock = &((struct udp_socket*)n->data)->sock;
    // Only sockets that have a kernel socket can be shut this way; for others the thread notices
    // the request when its poll times out.
    if (sock->transport == SOCK_TRANSPORT_KERNEL && sock->kernel_sock)
      kernel_sock_shutdown(sock->kernel_sock, SHUT_RD_K);
  }
}

// --- receive path --------------------------------------------------------------------------------

void __udp_server_run(struct os_thread* thread) {
  struct udp_server* server = container_of(thread, struct udp_server, thread);
  __udp_server_listen_loop(server);
  qelt_info("udp_server stopped");
}

// Links the sockets into one poll list, then arms, polls and reads until termination is requested.
// The list is built once, so the set of sockets must not change while the loop runs.
void __udp_server_listen_loop(struct udp_server* server) {
  LIST_HEAD(poll_list);
  plist_for_each(n, &server->udp_socks) {
    struct udp_socket* usock = (struct udp_socket*)n->data;
    INIT_LIST_HEAD(&usock->sock.poll_link);
    list_add_tail(&usock->sock.poll_link, &poll_list);
  }
  for (;;) {
    if (os_thread_get_self_terminate(&server->thread)) break;
    plist_for_each(n, &server->udp_socks) sock_poll_arm(&((struct udp_socket*)n->data)->sock, POLLIN);
    // A timeout and a poll error are treated alike: back to the top, where the stop request is
    // checked. UDP_SERVER_POLL_MS therefore bounds how long a stop goes unseen if nothing wakes
    // the poll.
    if (sock_lib_poll(&poll_list, UDP_SERVER_POLL_MS) <= 0) continue;
    // Woken by the stop: what the shut receive side shows is no datagram.
    if (os_thread_get_self_terminate(&server->thread)) break;
    plist_for_each(n, &server->udp_socks) {
      struct udp_socket* usock = (struct udp_socket*)n->data;
      if (!(usock->sock.poll_revents & POLLIN)) continue;
      // Takes one datagram per ready socket and round, so a busy socket cannot keep the others
      // waiting; further datagrams are left to the next rounds.
      __udp_server_handle_new_data(server, usock);
      usock->sock.poll_revents &= (u16)~POLLIN;
    }
  }
  // The list head lives on this function's stack while the sockets live on, so they are unlinked
  // before returning. Otherwise their links would point into a dead stack frame.
  plist_for_each(n, &server->udp_socks) list_del_init(&((struct udp_socket*)n->data)->sock.poll_link);
}

// Datagrams that the client sent to itself would only be its own requests echoed back; none are
// expected, so nothing is dropped here.
bool __udp_server_is_msg_from_local(struct udp_server*, const struct endpoint_addr*) { return false; }

// Reads one datagram into the socket's receive buffer, decodes it and passes it on if its framing
// holds. The message is freed on both paths, so a handler must not keep a pointer to it.
void __udp_server_handle_new_data(struct udp_server* server, struct udp_socket* usock) {
  struct endpoint_addr from;
  memset(&from, 0, sizeof(from));
  struct kvec vec = {usock->recv_buf, UDP_SERVER_BUF_SIZE};
  struct iov_iter iter;
  iov_iter_kvec(&iter, ITER_DEST, &vec, 1, UDP_SERVER_BUF_SIZE);
  const ssize_t got = sock_standard_recv_from(&usock->sock, &iter, 0, &from);
  // Nothing usable was read, an empty datagram included. It is logged and the loop goes on with
  // the next round.
  if (got <= 0) {
    qelt_err("catch an unrecoverable sock err: %zd", got);
    return;
  }
  if (__udp_server_is_msg_from_local(server, &from)) return;
  struct msg* m = msg_factory_create_from_buf(server->app, usock->recv_buf, (size_t)got);
  // A datagram must hold exactly one message: a header that says 200 bytes with 180 received is
  // dropped, and so is one with trailing bytes. Both sequence fields must be 0, and op code 0 is
  // no message.
  if (m->op_code == 0 || m->msg_len != (u32)got || m->seq != 0 || m->seq2 != 0) {
    char text[SOCK_LIB_ADDR_STR_LEN];
    qelt_info("recv invalid msg from peer %s", sock_lib_inet_ntop(&from, text, sizeof(text)));
    msg_factory_free(m);
    return;
  }
  _udp_server_handle_msg(server, &from, m);
  msg_factory_free(m);
}

void _udp_server_handle_msg(struct udp_server* server, const struct endpoint_addr* from, struct msg* m) {
  // The reply buffer is that of the current send socket, which in multi-channel mode need not be
  // the one the datagram arrived on. Replies to a datagram go out through the current send socket
  // as well.
  struct udp_socket* usock = udp_server_get_udp_sock(server);
  char text[SOCK_LIB_ADDR_STR_LEN];
  // Comes before the sender check, so that check's default case meets only op codes from the
  // accepted list.
  if (!udp_server_op_accepted(m->op_code)) {
    qelt_err("get a invalid op_code: %d from: %s", m->op_code, sock_lib_inet_ntop(from, text, sizeof(text)));
    return;
  }
  // Servers' datagrams carry no credentials: only a peer that the mount knows may send them.
  if (!udp_handlers_sender_allowed(server->app, from, m)) {
    qelt_warn("drop op_code: %d from unknown peer: %s", m->op_code, sock_lib_inet_ntop(from, text, sizeof(text)));
    return;
  }
  if (!udp_handlers_process_fn(m)(m, server->app, from, &usock->sock, usock->reply_buf, UDP_SERVER_BUF_SIZE))
    qelt_warn("catch a err when process mesages, msg_type:%d", m->op_code);
}

// --- sends ---------------------------------------------------------------------------------------

struct udp_socket* udp_server_get_udp_sock(struct udp_server* server) {
  const u32 idx = server->cur_idx.load();
  // Readers take no mutex, so they can see the index just after it was raised past the end and
  // before it is set back to 0. Such a value falls back to the first socket.
  if (idx >= server->udp_socks.count) return (struct udp_socket*)server->udp_socks.head->data;
  struct plist_node* n = server->udp_socks.head;
  for (u32 i = 0; i < idx; i++) n = n->next;
  return (struct udp_socket*)n->data;
}

struct qelt_sock* udp_server_get_sock(struct udp_server* server) {
  return &udp_server_get_udp_sock(server)->sock;
}

// Moves on to the next socket after a failed send or an unanswered request; with a single socket
// there is nothing to switch to. Takes the server's mutex, so the caller must not hold it.
void udp_server_socket_idx_inc(struct udp_server* server) {
  if (!udp_server_multi_channel(server)) return;
  mutex_lock(&server->mutex);
  // A burst of failures within the interval counts as one, so several senders failing at once
  // advance by one socket instead of skipping over working ones.
  if (udp_server_ms_since(&server->last_switch) < UDP_SERVER_SWITCH_MS) {
    mutex_unlock(&server->mutex);
    return;
  }
  ktime_get_ts64(&server->last_switch);
  // With three sockets the index goes 0, 1, 2 and then briefly 3 before it wraps to 0.
  u32 idx = server->cur_idx.fetch_add(1) + 1;
  if (idx >= server->udp_socks.count) {
    idx = 0;
    server->cur_idx.store(0);
  }
  mutex_unlock(&server->mutex);
  qelt_debug("try next udp socket, idx %lld", (long long)idx);
}

// Sends to ep on sock with the server's mutex held; an IPv6 destination goes out once per local
// IPv6 interface, with its index as scope, until a send succeeds (none: nothing sent, 0).
static ssize_t udp_server_send_locked(struct udp_server* server, struct qelt_sock* sock, struct endpoint_addr* ep,
                                      const void* buf, size_t len) {
  if (ep->family != AF_INET6) return socket_sendto(sock, buf, len, ep);
  ssize_t ret = 0;
  struct plist nics;
  plist_init(&nics);
  if (server->local_node && server->local_node->conn_pool)
    node_conn_pool_dup_nic_list(server->local_node->conn_pool, &nics);
  plist_for_each(n, &nics) {
    const struct nic_addr* nic = (const struct nic_addr*)n->data;
    if (nic->is_ipv6 != 1) continue;
    // Each attempt overwrites the scope in the caller's endpoint, so callers pass one of their
    // own. The loop ends at the first success; if all attempts fail, the last error is returned.
    ep->scope_id = nic->ifindex;
    ret = socket_sendto(sock, buf, len, ep);
    if (ret >= 0) break;
  }
  node_conn_pool_free_nic_list(&nics);
  return ret;
}

static ssize_t udp_server_send_ep(struct udp_server* server, struct endpoint_addr* ep, const void* buf, size_t len) {
  struct qelt_sock* sock = udp_server_get_sock(server);
  mutex_lock(&server->mutex);
  const ssize_t ret = udp_server_send_locked(server, sock, ep, buf, len);
  mutex_unlock(&server->mutex);
  // Runs after the unlock because the switch takes the same mutex and would deadlock under it. The
  // failed datagram is not sent again here; the new socket serves later sends.
  if (ret < 0) udp_server_socket_idx_inc(server);
  return ret;
}

// Fills an endpoint from a raw address, 4 or 16 bytes by family, and a port already in network
// byte order. Other families are refused, and the endpoint is then left zeroed.
static bool udp_server_make_ep(struct endpoint_addr* ep, s32 family, const u8* addr, u16 port_be) {
  memset(ep, 0, sizeof(*ep));
  if (family == AF_INET) {
    memcpy(ep->addr, addr, 4);
  } else if (family == AF_INET6) {
    memcpy(ep->addr, addr, 16);
    ep->is_ipv6 = 1;
  } else {
    qelt_err("unrecognized domain type:%d", family);
    return false;
  }
  ep->family = family;
  ep->port = port_be;
  return true;
}

ssize_t udp_server_send_to_ip(struct udp_server* server, const struct host_addr* addr, u16 port_be, const void* buf,
                              size_t len) {
  struct endpoint_addr ep;
  if (!udp_server_make_ep(&ep, addr->family, addr->addr, port_be)) return -EAFNOSUPPORT;
  return udp_server_send_ep(server, &ep, buf, len);
}

static bool udp_server_nic_passes_filter(struct udp_server* server, const struct nic_addr* nic) {
  static const u8 v4_loop[4] = {127, 0, 0, 1};
  static const u8 v6_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const struct net_filter* f = server->filter;
  // No filter, or an empty one, lets all interfaces pass.
  if (!f || !f->count) return true;
  if (nic->is_ipv6 == 1) return !memcmp(nic->addr, v6_loop, 16) || net_filter_match(f, NET_FILTER_AF_INET6, nic->addr);
  return !memcmp(nic->addr, v4_loop, 4) || net_filter_match(f, NET_FILTER_AF_INET, nic->addr);
}

// Sends the same bytes to each TCP interface of the node that passes the filter, so the node may
// receive several copies and has to cope with duplicates. Single failures do not stop the loop,
// and the result is 0 even if no send succeeded.
int udp_server_send_buf_to_node(struct udp_server* server, struct node* node, const void* buf, size_t len) {
  struct plist nics;
  plist_init(&nics);
  node_conn_pool_dup_nic_list(node->conn_pool, &nics);
  const u16 port_be = htons(node_get_udp_port(node));
  plist_for_each(n, &nics) {
    const struct nic_addr* nic = (const struct nic_addr*)n->data;
    if (nic->type != NIC_TYPE_TCP || !udp_server_nic_passes_filter(server, nic)) continue;
    struct endpoint_addr ep;
    if (udp_server_make_ep(&ep, nic->is_ipv6 == 1 ? AF_INET6 : AF_INET, nic->addr, port_be))
      udp_server_send_ep(server, &ep, buf, len);
  }
  node_conn_pool_free_nic_list(&nics);
  return 0;
}

void udp_server_send_msg_to_node(struct udp_server* server, struct node* node, struct msg* m) {
  // Marks the caller's message itself as a request. This has to happen before the encoding below,
  // or the flag would not be in the bytes sent.
  m->flagsA |= MSG_FLAGSA_REQUEST;
  const u32 len = msg_get_len(m);
  char* buf = (char*)os_kmalloc(len);
  // On a length mismatch nothing is sent and the caller is not told. The buffer is private to this
  // call and freed either way.
  if (msg_encode_to_buf(m, buf, len) == len) udp_server_send_buf_to_node(server, node, buf, len);
  kfree(buf);
}

ssize_t udp_server_send_to_ep(struct udp_server* server, const struct endpoint_addr* to, const void* buf, size_t len) {
  // Copied because an IPv6 send writes the scope into the endpoint, and the caller's address is
  // const.
  struct endpoint_addr ep = *to;
  return udp_server_send_ep(server, &ep, buf, len);
}

ssize_t udp_server_reply(struct udp_server* server, const struct endpoint_addr* sender, struct qelt_sock* sock,
                         const void* buf, size_t len) {
  // Without a sender the request came over a connected socket, so the answer goes back on it with
  // no destination address.
  if (!sender) return socket_sendto(sock, buf, len, nullptr);
  // Without a server the given socket is used directly, which skips the mutex, the IPv6 interface
  // loop and the socket switching of the path below.
  if (!server) return socket_sendto(sock, buf, len, sender);
  return udp_server_send_to_ep(server, sender, buf, len);
}

// RDMA socks: the slot table over the verbs layer. Construction fails without devices, so the
// slots are reached only by a future verbs transport.
#include "source/common/net/sock/sock_rdma.h"

#include "kernel/slab.h"
#include "source/common/net/sock/ibverbs.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Adapts the socket slots to the verbs calls, each of which works on the rdma member of the sock.
// sock_rdma_construct fills in the record, attaches rdma_ops and starts the verbs state; callers
// then go through the slots or the sock_rdma_ functions. Results are turned into the form the
// socket layer expects, and arguments without an RDMA counterpart are dropped.
#define SOCK_RDMA_DEFAULT_BUF_NUM 128
#define SOCK_RDMA_DEFAULT_BUF_SIZE 4096
#define SOCK_RDMA_PORT_STATE_UNKNOWN 2

// rdma shares a union with kernel_sock, so this and the other slots may run only on a sock whose
// transport is SOCK_TRANSPORT_RDMA.
static void _sock_rdma_uninit(struct qelt_sock* sock) { ibverbs_uninit(&sock->rdma); }

static bool _sock_rdma_connect_by_ip(struct qelt_sock* sock, const struct endpoint_addr* peer, u16 port) {
  if (!ibverbs_conn_by_ip(&sock->rdma, peer, port)) {
    // The text is null for a family other than IPv4 and IPv6, hence the fallback in the log call;
    // kfree accepts null.
    char* text = sock_lib_endpoint_addr_to_str_dup(peer, port);
    qelt_info("failed to connect to %s", text ? text : "");
    kfree(text);
    return false;
  }
  // The name is set by the first successful connect and kept by later ones. It is cut to 31
  // characters plus the terminator.
  if (!sock->name[0]) {
    sock_lib_endpoint_addr_to_str_no_alloc(sock->name, SOCK_NAME_LEN, peer, port);
    for (int i = 0; i < 4; i++) sock->peer_addr[i] = peer->addr[i];
  }
  return true;
}

static bool _sock_rdma_bind_to_addr(struct qelt_sock* sock, const struct nic_addr* nic, u16 port) {
  if (!ibverbs_bind_to_addr(&sock->rdma, nic, port)) {
    qelt_warn("bind sock_rdma unsuccessful");
    return false;
  }
  return true;
}

static bool _sock_rdma_listen(struct qelt_sock* sock) {
  if (!ibverbs_listen(&sock->rdma)) {
    qelt_warn("failed to listen rdma port");
    return false;
  }
  return true;
}

static bool _sock_rdma_shutdown(struct qelt_sock* sock) {
  qelt_debug("shut down rdma connection");
  if (!ibverbs_shutdown(&sock->rdma)) {
    qelt_warn("failed to shutdown rdma");
    return false;
  }
  return true;
}

// Shuts down through the sock's own table and returns that result at once; it does not wait, so
// the timeout has no effect.
static bool _sock_rdma_shutdown_and_recv_disconnect(struct qelt_sock* sock, s32 timeout_ms) {
  (void)timeout_ms;
  return sock->ops->shutdown(sock);
}

static s32 _sock_rdma_detect_nic_status(struct qelt_sock* sock) {
  (void)sock;
  return SOCK_RDMA_PORT_STATE_UNKNOWN;
}

// The destination and flags are ignored: data goes out over the connection held in sock->rdma.
static ssize_t _sock_rdma_sendto(struct qelt_sock* sock, struct iov_iter* iter, s32 flags,
                                 const struct endpoint_addr* to) {
  (void)flags;
  (void)to;
  return ibverbs_send(&sock->rdma, iter);
}

static ssize_t _sock_rdma_recv_timeout(struct qelt_sock* sock, struct iov_iter* iter, s32 flags, s32 timeout_ms) {
  (void)flags;
  return ibverbs_recv_timeo(&sock->rdma, iter, timeout_ms);
}

// Every slot of sock_ops is filled, so callers need no null test. C++ requires these initialisers
// to stay in the order in which the struct declares its members.
const struct sock_ops rdma_ops = {
    .uninit = _sock_rdma_uninit,
    .connect_by_ip = _sock_rdma_connect_by_ip,
    .bind_to_addr = _sock_rdma_bind_to_addr,
    .listen = _sock_rdma_listen,
    .shutdown = _sock_rdma_shutdown,
    .shutdown_and_recv_disconnect = _sock_rdma_shutdown_and_recv_disconnect,
    .detect_nic_status = _sock_rdma_detect_nic_status,
    .sendto = _sock_rdma_sendto,
    .recv_timeout = _sock_rdma_recv_timeout,
};

struct qelt_sock* sock_rdma_construct() {
  // The zeroed record starts with an empty name, which the connect slot relies on to tell that no
  // name has been given yet.
  struct qelt_sock* sock = static_cast<struct qelt_sock*>(os_kzalloc(sizeof(*sock)));
  sock->transport = SOCK_TRANSPORT_RDMA;
  sock->used_since_sweep = true;
  sock->conn_kind = SOCK_CONN_KIND_RDMA;
  sock->ops = &rdma_ops;
  // The buffer settings are in place before ibverbs_init is handed the rdma state.
  sock->rdma.buf_num = SOCK_RDMA_DEFAULT_BUF_NUM;
  sock->rdma.buf_size = SOCK_RDMA_DEFAULT_BUF_SIZE;
  // A self-linked node counts as an empty list, so the sock is in a defined state before it is
  // first put on a poll list.
  INIT_LIST_HEAD(&sock->poll_link);
  if (!ibverbs_init(&sock->rdma)) {
    // The verbs state never came up, so only the record is freed and the uninit slot is not
    // called.
    kfree(sock);
    return nullptr;
  }
  return sock;
}

bool sock_rdma_rdma_devs_exist() { return ibverbs_rdma_devs_exist(); }

// ibverbs_chk_conn reports a good connection as 0, which becomes true here.
bool sock_rdma_check_connection(struct qelt_sock* sock) { return ibverbs_chk_conn(&sock->rdma) == 0; }

// sock_lib_poll counts a nonzero result as a sock with events and stores its low 16 bits in
// poll_revents.
s32 sock_rdma_poll(struct qelt_sock* sock, s16 events, bool no_wait) {
  return ibverbs_poll(&sock->rdma, events, no_wait);
}

s32 sock_rdma_check_local_ib_port_state(struct qelt_sock* sock) {
  (void)sock;
  return SOCK_RDMA_PORT_STATE_UNKNOWN;
}

// Nothing is mapped, so sock_rdma_unmap_sg has nothing to undo.
int sock_rdma_map_sg() { return 0; }

void sock_rdma_unmap_sg(struct device* dev, struct scatterlist* sg, int count, int direction) {
  (void)dev;
  (void)sg;
  (void)count;
  (void)direction;
}

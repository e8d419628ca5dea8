// Node connection pool: construction, NIC list copies and views, route logs, the choice of peer
// and local interfaces, and socket acquisition with its per-node limit and waiters.
#include "source/common/nodes/node_conn_pool.h"

#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/config/cfg.h"
#include "source/common/net/sock/net_filter.h"
#include "source/common/net/sock/nic_discovery.h"
#include "source/common/net/sock/sock.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool_internal.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// --- helpers shared by the pool's files --------------------------------------------------------

struct conn_ctx* node_conn_pool_cctx(struct node_conn_pool* pool) {
  return pool->ctx;
}

struct node_conn_pool* node_conn_pool_local_pool(struct node_conn_pool* pool) {
  // Null without a context or a local node; callers then have no local NIC records to count on or
  // choose from.
  return pool->ctx && pool->ctx->local_node ? pool->ctx->local_node->conn_pool : nullptr;
}

// The two switches default in opposite ways when there is no configuration: multi-channel is off,
// RDMA is on.
bool node_conn_pool_multi_channel(struct conn_ctx* cc) { return cc && cc->cfg && cc->cfg->enable_multi_channel; }

bool node_conn_pool_rdma_enabled(struct conn_ctx* cc) { return !cc || !cc->cfg || cc->cfg->enable_rdma; }

const char* node_conn_pool_state_word(s32 state) {
  return state == NIC_STATE_UP ? "up" : state == NIC_STATE_DOWN ? "down" : "unknown";
}

static bool nic_is_loopback(const struct nic_addr* nic) {
  static const u8 v6_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const u8 v4_loop[4] = {127, 0, 0, 1};
  return nic->is_ipv6 == 1 ? memcmp(nic->addr, v6_loop, 16) == 0 : memcmp(nic->addr, v4_loop, 4) == 0;
}

bool node_conn_pool_nic_passes_subnet(struct conn_ctx* cc, const struct nic_addr* nic) {
  const struct net_filter* f = cc ? cc->subnet_filter : nullptr;
  // A missing or empty filter lets every address through, and loopback passes whatever the filter
  // holds.
  if (!f || !f->count || nic_is_loopback(nic)) return true;
  return net_filter_match(f, nic->is_ipv6 == 1 ? NET_FILTER_AF_INET6 : NET_FILTER_AF_INET, nic->addr);
}

// Whole-record copies with `tried` cleared, appended in order.
static void node_conn_pool_copy_nics(const struct plist* from, struct plist* to) {
  if (!from) return;
  plist_for_each(n, from) {
    struct nic_addr* copy = (struct nic_addr*)os_kmalloc(sizeof(*copy));
    memcpy(copy, n->data, sizeof(*copy));
    // The mark belongs to one search, so a new copy must start without it or the search would skip
    // the record.
    copy->tried = false;
    plist_add_tail(to, copy);
  }
}

// The live record of the local NIC list that counts sockets for nic: the first one with a
// non-Ethernet link layer that compares equal. Walked without a lock, as the counters are atomic.
struct nic_addr* node_conn_pool_find_local_live(struct node_conn_pool* pool, const struct nic_addr* nic) {
  struct node_conn_pool* lp = node_conn_pool_local_pool(pool);
  if (!lp || !nic) return nullptr;
  plist_for_each(n, &lp->nics) {
    struct nic_addr* rec = (struct nic_addr*)n->data;
    // Ethernet records are passed over, so sockets are not counted per NIC for them and callers
    // get null.
    if (rec->link_layer != NIC_LINK_LAYER_ETHERNET && nic_addr_cmp(rec, nic) == 0) return rec;
  }
  return nullptr;
}

// --- structure -----------------------------------------------------------------------------------

struct node_conn_pool* node_conn_pool_construct(struct conn_ctx* ctx, struct node* node, u32 port,
                                                const struct plist* nics) {
  struct node_conn_pool* pool = (struct node_conn_pool*)os_kzalloc(sizeof(*pool));
  node_conn_pool_init(pool, ctx, node, port, nics);
  return pool;
}

// Copies the NIC list, so the caller keeps its own. Without a configuration max_socks is 0, which
// leaves no room for a new socket in the limit check, and max_concurrent_attempts is 0, which
// makes connects skip attempt_sem.
void node_conn_pool_init(struct node_conn_pool* pool, struct conn_ctx* ctx, struct node* node, u32 port,
                         const struct plist* nics) {
  pool->ctx = ctx;
  plist_init(&pool->nics);
  node_conn_pool_copy_nics(nics, &pool->nics);
  plist_init(&pool->sock_list);
  pool->node = node;
  pool->port = (u16)port;
  pool->rdma_allowed = false;
  pool->idle_count = 0;
  pool->open_count = 0;
  const struct cfg* cfg = ctx ? ctx->cfg : nullptr;
  pool->max_socks = cfg ? cfg->nr_conn_socks_pernode : 0;
  pool->fallback_sec = cfg ? cfg->conn_fallback_sec : 0;
  pool->max_concurrent_attempts = cfg ? cfg->conn_max_concurrent_attempts : 0;
  pool->tcp_count = 0;
  pool->rdma_count = 0;
  memset(&pool->last_route, 0, sizeof(pool->last_route));
  pool->complete_fail = false;
  pool->log_enabled = true;
  mutex_init(&pool->mutex);
  init_waitqueue_head(&pool->queue);
  sema_init(&pool->attempt_sem, (int)pool->max_concurrent_attempts);
}

// Appends whole-record copies to a list the caller has initialised and later frees with
// node_conn_pool_free_nic_list. Unlike node_conn_pool_copy_nics it keeps the tried marks, so a
// search over the result has to clear them itself.
void node_conn_pool_dup_nic_list(struct node_conn_pool* pool, struct plist* out) {
  mutex_lock(&pool->mutex);
  plist_for_each(n, &pool->nics) {
    struct nic_addr* copy = (struct nic_addr*)os_kmalloc(sizeof(*copy));
    memcpy(copy, n->data, sizeof(*copy));
    plist_add_tail(out, copy);
  }
  mutex_unlock(&pool->mutex);
}

void node_conn_pool_free_nic_list(struct plist* list) {
  if (list) plist_uninit_kfree_data(list);
}

bool node_conn_pool_nic_support_rdma(struct node_conn_pool* pool) {
  mutex_lock(&pool->mutex);
  bool rdma = nic_supports_rdma(&pool->nics);
  mutex_unlock(&pool->mutex);
  return rdma;
}

void node_conn_pool_set_rdma_allowed(struct node_conn_pool* pool, bool allowed) {
  mutex_lock(&pool->mutex);
  pool->rdma_allowed = allowed;
  mutex_unlock(&pool->mutex);
}

u16 node_conn_pool_get_port(struct node_conn_pool* pool) {
  mutex_lock(&pool->mutex);
  u16 port = pool->port;
  mutex_unlock(&pool->mutex);
  return port;
}

// Changes the pool's own record, not a copy, so searches started later see the new state. Only the
// first record that compares equal is set; an unknown NIC changes nothing.
void node_conn_pool_set_nic_local_state(struct node_conn_pool* pool, const struct nic_addr* nic, s32 value) {
  mutex_lock(&pool->mutex);
  plist_for_each(n, &pool->nics) {
    struct nic_addr* rec = (struct nic_addr*)n->data;
    if (nic_addr_cmp(rec, nic) == 0) {
      rec->lstate = value;
      break;
    }
  }
  mutex_unlock(&pool->mutex);
}

// Returns 0 as soon as one NIC passes the subnet filter and is up both globally and locally,
// otherwise 2, also for an empty list. It works on a copy so that the mutex is not held during the
// filter checks.
int node_conn_pool_get_nic_state(struct node_conn_pool* pool) {
  struct conn_ctx* cc = node_conn_pool_cctx(pool);
  struct plist copy;
  plist_init(&copy);
  node_conn_pool_dup_nic_list(pool, &copy);
  int state = 2;
  plist_for_each(n, &copy) {
    struct nic_addr* rec = (struct nic_addr*)n->data;
    if (node_conn_pool_nic_passes_subnet(cc, rec) && rec->gstate == NIC_STATE_UP && rec->lstate == NIC_STATE_UP) {
      state = 0;
      break;
    }
  }
  node_conn_pool_free_nic_list(&copy);
  return state;
}

void node_conn_pool_nic_atomic_op(struct node_conn_pool* pool, const struct nic_addr* nic, int op) {
  struct nic_addr* live = node_conn_pool_find_local_live(pool, nic);
  // Null and Ethernet NICs have no counting record, so both the increment and its later decrement
  // fall through here and the counters stay balanced.
  if (!live) return;
  switch (op) {
    case NODE_CONN_POOL_IN_USE_INC:
      nic_addr_counter_add(&live->in_use, 1);
      break;
    case NODE_CONN_POOL_IN_USE_DEC:
      nic_addr_counter_add(&live->in_use, -1);
      break;
    case NODE_CONN_POOL_OPEN_SOCKS_INC:
      nic_addr_counter_add(&live->open_socks, 1);
      break;
    case NODE_CONN_POOL_OPEN_SOCKS_DEC:
      nic_addr_counter_add(&live->open_socks, -1);
      break;
    default:
      break;
  }
}

// Rebuilds the usage figures of local_list from the sockets that go to this peer. The list must
// hold copies, since its counters are overwritten. The count is added to *counter, so the caller
// sets the starting value.
void node_conn_pool_get_sock_conn_by_peer_nic(struct node_conn_pool* pool, const struct nic_addr* peer,
                                              struct plist* local_list, u32* counter) {
  plist_for_each(l, local_list) {
    struct nic_addr* rec = (struct nic_addr*)l->data;
    rec->in_use = 0;
    rec->open_socks = 0;
  }
  mutex_lock(&pool->mutex);
  plist_for_each(n, &pool->sock_list) {
    struct qelt_sock* s = (struct qelt_sock*)n->data;
    if (nic_addr_cmp(&s->peer_nic, peer) != 0) continue;
    (*counter)++;
    plist_for_each(l, local_list) {
      struct nic_addr* rec = (struct nic_addr*)l->data;
      if (nic_addr_cmp(rec, &s->local_nic) != 0) continue;
      rec->open_socks++;
      if (!s->is_idle) rec->in_use++;
    }
  }
  mutex_unlock(&pool->mutex);
}

// Writes the name of the first socket to this peer and stops at the first idle one, whose fallback
// flag it reports. If none is idle, which includes having no socket at all, the text gets the "
// busy" suffix.
int node_conn_pool_get_peer_full_name(struct node_conn_pool* pool, const struct nic_addr* peer, size_t size, char* buf,
                                      bool* is_fallback) {
  int len = 0;
  bool named = false;
  if (size) buf[0] = 0;
  mutex_lock(&pool->mutex);
  plist_for_each(n, &pool->sock_list) {
    struct qelt_sock* s = (struct qelt_sock*)n->data;
    if (nic_addr_cmp(&s->peer_nic, peer) != 0) continue;
    if (!named) {
      len = scnprintf(buf, size, "%s", s->name);
      named = true;
    }
    if (s->is_idle) {
      *is_fallback = s->is_fallback_route;
      mutex_unlock(&pool->mutex);
      return len;
    }
  }
  mutex_unlock(&pool->mutex);
  *is_fallback = false;
  // scnprintf returns what it really wrote, so len stays below a nonzero size. With size 8 and a
  // ten-letter name len is 7, and the one byte left takes just the terminator.
  return len + scnprintf(buf + len, size > (size_t)len ? size - (size_t)len : 0, " busy");
}

void __node_conn_pool_stats_add_nic(struct node_conn_pool* pool, s32 kind) {
  if (kind == SOCK_CONN_KIND_RDMA)
    pool->rdma_count++;
  else
    pool->tcp_count++;
}

// Must get the same kind as the matching add, or the two counters drift apart; every kind other
// than RDMA counts as TCP.
void __node_conn_pool_stats_rm_nic(struct node_conn_pool* pool, s32 kind) {
  if (kind == SOCK_CONN_KIND_RDMA)
    pool->rdma_count--;
  else
    pool->tcp_count--;
}

// --- route logs ----------------------------------------------------------------------------------

void __node_conn_pool_set_complete_fail(struct node_conn_pool* pool) {
  // Forgetting the route and setting the flag work together: further failures go unlogged, and the
  // next success is logged whichever route it takes.
  memset(&pool->last_route, 0, sizeof(pool->last_route));
  pool->complete_fail = true;
}

void __node_conn_pool_set_conn_succ(struct node_conn_pool* pool, const u8* addr, s32 is_ipv6, s32 transport) {
  // Cleared in full first, so an IPv4 address after an IPv6 one leaves no old bytes behind for the
  // 16-byte check in __node_conn_pool_is_last_succ_init.
  memset(pool->last_route.addr, 0, sizeof(pool->last_route.addr));
  memcpy(pool->last_route.addr, addr, is_ipv6 == 1 ? 16 : 4);
  pool->last_route.is_ipv6 = is_ipv6 == 1 ? 1 : 0;
  pool->last_route.transport = transport;
  pool->complete_fail = false;
}

bool __node_conn_pool_equals_last_succ(struct node_conn_pool* pool, const u8* addr, s32 transport) {
  // The length follows the stored route, not the argument, so addr must point to 16 readable bytes
  // when the last success was over IPv6.
  size_t n = pool->last_route.is_ipv6 == 1 ? 16 : 4;
  return pool->last_route.transport == transport && memcmp(pool->last_route.addr, addr, n) == 0;
}

bool __node_conn_pool_is_last_succ_init(struct node_conn_pool* pool) {
  static const u8 zero[16] = {};
  // True once a route is recorded. The family flag is tested as well, so an all-zero IPv6 address
  // still counts as a route.
  return memcmp(pool->last_route.addr, zero, 16) != 0 || pool->last_route.is_ipv6 != 0;
}

// A success is logged if it is the first one, follows a complete failure or uses another route
// than the last success. Repeated connects over one route stay quiet.
bool __node_conn_pool_need_print_conn_log_msg(struct node_conn_pool* pool, const u8* addr, s32 transport) {
  if (pool->complete_fail || !__node_conn_pool_is_last_succ_init(pool)) return true;
  return !__node_conn_pool_equals_last_succ(pool, addr, transport);
}

// A failure is logged while no success is on record, or when it hits the route that worked last.
// If A worked last, a failure on A is logged and one on B is not; after a complete failure neither
// is.
bool __node_conn_pool_need_print_conn_failed_log_msg(struct node_conn_pool* pool, const u8* addr, s32 transport) {
  if (pool->complete_fail) return false;
  if (!__node_conn_pool_is_last_succ_init(pool)) return true;
  return __node_conn_pool_equals_last_succ(pool, addr, transport);
}

// --- peer and local interface choice -------------------------------------------------------------

void node_conn_pool_peer_cursor_init(struct node_conn_pool_peer_cursor* cur, struct node_conn_pool* pool) {
  // The search runs on a private copy because connects happen between its steps, and the pool's
  // mutex must not be held across them. Later changes to the pool's list do not show up in a
  // running search.
  plist_init(&cur->copy);
  mutex_lock(&pool->mutex);
  node_conn_pool_copy_nics(&pool->nics, &cur->copy);
  mutex_unlock(&pool->mutex);
  cur->pos = cur->copy.head;
}

void node_conn_pool_peer_cursor_uninit(struct node_conn_pool_peer_cursor* cur) {
  node_conn_pool_free_nic_list(&cur->copy);
  cur->pos = nullptr;
}

static bool nic_first4_is_v4_loopback(const struct nic_addr* nic) {
  static const u8 v4_loop[4] = {127, 0, 0, 1};
  return memcmp(nic->addr, v4_loop, 4) == 0;
}

// Walks the copy forward once, so list order is the order of preference. The cursor stays on the
// record it returns, and the tried mark is what makes the next call move past it. Null means no
// peer is left.
struct nic_addr* node_conn_pool_find_prefer_peer_nic(struct node_conn_pool_peer_cursor* cur, struct conn_ctx* cc,
                                                     bool rdma_ok) {
  bool want_v6 = cc && cc->cluster_is_ipv6;
  for (; cur->pos; cur->pos = cur->pos->next) {
    struct nic_addr* nic = (struct nic_addr*)cur->pos->data;
    if (nic->tried) continue;
    if (nic->gstate != NIC_STATE_UP || nic->lstate != NIC_STATE_UP) {
      char ip[NIC_ADDR_IP_STR_LEN];
      nic_addr_ip_to_str(nic, ip);
      qelt_debug("peer nic %s type: %s gstate: %s lstate: %s, try next nic", ip, nic_type_to_str(nic->type),
                 node_conn_pool_state_word(nic->gstate), node_conn_pool_state_word(nic->lstate));
      continue;
    }
    // The address family must match the cluster's, so an IPv4 record is not used as a fallback in
    // an IPv6 cluster, nor the other way round.
    if (want_v6 != (nic->is_ipv6 == 1)) continue;
    if (!node_conn_pool_nic_passes_subnet(cc, nic)) continue;
    // These limits do not touch plain TCP records, so an address refused here for RDMA can still
    // be reached through a TCP record of its own.
    if (nic->type != NIC_TYPE_TCP) {
      const struct net_filter* tcp_only = cc ? cc->tcp_only_filter : nullptr;
      if (nic_first4_is_v4_loopback(nic)) continue;
      if (tcp_only && tcp_only->count && net_filter_match(tcp_only, NET_FILTER_AF_INET, nic->addr)) continue;
      if (!rdma_ok && nic->type == NIC_TYPE_RDMA) continue;
    }
    nic->tried = true;
    return nic;
  }
  return nullptr;
}

// Step of the local NIC choice in multi-channel mode: the untried, up local record of the peer's
// type and link layer with the fewest sockets in use, else the first Ethernet one; marked tried.
static struct nic_addr* node_conn_pool_choose_local(struct node_conn_pool* pool, struct plist* local_copy,
                                                    const struct nic_addr* peer) {
  struct nic_addr* best = nullptr;
  struct nic_addr* ethernet = nullptr;
  s64 best_count = 0;
  plist_for_each(n, local_copy) {
    struct nic_addr* rec = (struct nic_addr*)n->data;
    if (rec->tried || rec->gstate != NIC_STATE_UP || rec->lstate != NIC_STATE_UP || rec->type != peer->type) continue;
    // Noted before the link-layer test, so an Ethernet NIC can serve as the fallback for a peer
    // with another link layer.
    if (!ethernet && rec->link_layer == NIC_LINK_LAYER_ETHERNET) ethernet = rec;
    if (rec->link_layer != peer->link_layer) continue;
    // The load comes from the live record, because the copy's counters are only a snapshot. NICs
    // without a live record count as 0.
    struct nic_addr* live = node_conn_pool_find_local_live(pool, rec);
    s64 count = live ? nic_addr_counter_read(&live->in_use) : 0;
    qelt_debug("got nic, type %s using_conn: %lld", nic_type_to_str(rec->type), (long long)count);
    // Strictly less, so a tie keeps the earlier NIC: loads of 3, 1 and 1 pick the second.
    if (!best || count < best_count) {
      best = rec;
      best_count = count;
    }
  }
  if (!best) best = ethernet;
  // Each call uses up one record, so repeated calls for one peer end with null.
  if (best) best->tried = true;
  return best;
}

// --- acquisition ---------------------------------------------------------------------------------

// Takes an idle socket under the mutex.
static void node_conn_pool_take_idle(struct node_conn_pool* pool, struct qelt_sock* s) {
  // is_idle and idle_count must change together, as callers trust a nonzero count to mean that the
  // list holds an idle socket.
  s->is_idle = false;
  s->used_since_sweep = true;
  pool->idle_count--;
}

static struct qelt_sock* node_conn_pool_first_idle(struct node_conn_pool* pool) {
  plist_for_each(n, &pool->sock_list) {
    struct qelt_sock* s = (struct qelt_sock*)n->data;
    if (s->is_idle) return s;
  }
  return nullptr;
}

void node_conn_pool_wake_waiter(struct node_conn_pool* pool) {
  if (!list_empty(&pool->queue.head)) wake_up(&pool->queue);
}

// Whether a waiter could go on now: an idle socket or a free slot.
static bool node_conn_pool_has_room(struct node_conn_pool* pool) {
  // Has the same terms as the loop in node_conn_pool_acquire_sock_ex; if they differed, a wake-up
  // could be passed on for nothing or lost.
  return pool->idle_count || pool->open_count < pool->max_socks;
}

// Sleeps killably as an exclusive waiter with the mutex released; false on a fatal signal.
static bool node_conn_pool_wait(struct node_conn_pool* pool) {
  DEFINE_WAIT(w);
  // Joining the queue before the mutex is released means a release in between still wakes this
  // task. Exclusive waiting lets one freed socket wake one waiter instead of all.
  prepare_to_wait_exclusive(&pool->queue, &w, TASK_KILLABLE);
  mutex_unlock(&pool->mutex);
  if (!fatal_signal_pending(current)) schedule();
  mutex_lock(&pool->mutex);
  finish_wait(&pool->queue, &w);
  // True only says that the wait ended; the caller has to test for room again with the mutex held.
  if (!fatal_signal_pending(current)) return true;
  // A wake-up meant for one waiter must not die with us: hand it on when there is room.
  if (node_conn_pool_has_room(pool)) wake_up(&pool->queue);
  return false;
}

// Closes a socket that never entered the pool (a fatal signal right after its connect).
static void node_conn_pool_drop_new_sock(struct qelt_sock* s) {
  // Called without the pool's mutex and after the caller has taken back the counts, since the
  // socket is in no list.
  s->is_connected = false;
  s->ops->shutdown_and_recv_disconnect(s, 100);
  sock_virtual_destruct(s);
}

// Undoes the two counts that a failed connect leaves behind. The freed slot may be what a waiter
// needs, so one is woken.
static void node_conn_pool_give_back_attempt(struct node_conn_pool* pool, const struct nic_addr* local) {
  mutex_lock(&pool->mutex);
  node_conn_pool_nic_atomic_op(pool, local, NODE_CONN_POOL_IN_USE_DEC);
  pool->open_count--;
  wake_up(&pool->queue);
  mutex_unlock(&pool->mutex);
}

// The peer failed on every local NIC: hand it to the detector and close idle sockets over it.
static void node_conn_pool_peer_failed(struct node_conn_pool* pool, struct nic_addr* peer) {
  struct conn_ctx* cc = node_conn_pool_cctx(pool);
  const struct conn_nic_detector_ops* det = node_conn_pool_detector(cc);
  if (det) {
    int rc = det->peer_entry_add(cc, pool, nullptr, peer, false);
    // The connection path may have listed the peer already, so the add is not new; the pool's
    // record must go down whenever the detector holds the entry, or it stays in use forever.
    if (det->check_peer_entry(cc, pool, nullptr, peer)) {
      node_conn_pool_set_nic_local_state(pool, peer, NIC_STATE_DOWN);
    }
    if (rc == 0) {
      char ip[NIC_ADDR_IP_STR_LEN];
      nic_addr_ip_to_str(peer, ip);
      qelt_info("succ to add %s(%s) to peer detect list, recheck later", ip, nic_type_to_str(peer->type));
    }
  }
  // Marks the search's own copy; the pool's record was handled above through
  // node_conn_pool_set_nic_local_state.
  peer->lstate = NIC_STATE_DOWN;
  // With a context, idle sockets over this peer are dropped across all three node stores, not just
  // in this pool.
  if (cc) {
    __node_conn_pool_release_invalid_sock_by_node(cc->mgr_nodes, peer);
    __node_conn_pool_release_invalid_sock_by_node(cc->mds_nodes, peer);
    __node_conn_pool_release_invalid_sock_by_node(cc->oss_nodes, peer);
  } else {
    node_conn_pool_release_invalid_sock_async(pool, peer);
  }
}

// Result of one try of a peer over one local NIC (or none).
enum node_conn_pool_try { TRY_GOT, TRY_NEXT_LOCAL, TRY_PEER_FAILED, TRY_ABORT };

// Reuses an idle socket that fits the route or connects a new one. The in-use count raised on the
// way stays up only for TRY_GOT; each later failure exit lowers it again. TRY_NEXT_LOCAL is
// returned only when a local NIC was given, as without one there is no other way to this peer.
static enum node_conn_pool_try node_conn_pool_try_route(struct node_conn_pool* pool, struct nic_addr* local,
                                                        struct nic_addr* peer, bool first_route,
                                                        struct qelt_sock** out) {
  struct conn_ctx* cc = node_conn_pool_cctx(pool);
  const struct conn_nic_detector_ops* det = node_conn_pool_detector(cc);
  // A route the detector already holds as failed is skipped before anything is counted, so there
  // is nothing to undo.
  if (det && det->check_peer_entry(cc, pool, local, peer)) {
    if (!local) return TRY_PEER_FAILED;
    yield();
    return TRY_NEXT_LOCAL;
  }
  // Raised before the connect, so that other tasks choosing a local NIC already see this attempt
  // as load.
  node_conn_pool_nic_atomic_op(pool, local, NODE_CONN_POOL_IN_USE_INC);
  mutex_lock(&pool->mutex);
  if (pool->idle_count) {
    plist_for_each(n, &pool->sock_list) {
      struct qelt_sock* s = (struct qelt_sock*)n->data;
      if (!s->is_idle || nic_addr_cmp(&s->peer_nic, peer) != 0) continue;
      // Without a given local NIC, an idle socket to the peer fits whichever interface it uses. It
      // already counts in open_count, so just the idle count changes.
      if (local && nic_addr_cmp(&s->local_nic, local) != 0) continue;
      node_conn_pool_take_idle(pool, s);
      mutex_unlock(&pool->mutex);
      *out = s;
      return TRY_GOT;
    }
  }
  mutex_unlock(&pool->mutex);

  bool sem_taken = false;
  if (pool->max_concurrent_attempts) {
    // Waited for without the mutex, so releases can go on. On a fatal signal open_count has not
    // been raised yet, and only the in-use count is taken back.
    if (down_killable(&pool->attempt_sem) != 0) {
      node_conn_pool_nic_atomic_op(pool, local, NODE_CONN_POOL_IN_USE_DEC);
      return TRY_ABORT;
    }
    sem_taken = true;
  }
  mutex_lock(&pool->mutex);
  // The attempt takes its slot before connecting, so the limit check of other callers sees it
  // while the connect runs without the mutex.
  pool->open_count++;
  mutex_unlock(&pool->mutex);
  struct qelt_sock* s = node_conn_pool_acquire_sock_connect(pool, local, peer, first_route);
  // The permit covers the connect alone and is returned whether it worked or not.
  if (sem_taken) up(&pool->attempt_sem);
  if (!s) {
    node_conn_pool_give_back_attempt(pool, local);
    return local ? TRY_NEXT_LOCAL : TRY_PEER_FAILED;
  }

  mutex_lock(&pool->mutex);
  if (fatal_signal_pending(current)) {
    node_conn_pool_nic_atomic_op(pool, local, NODE_CONN_POOL_IN_USE_DEC);
    pool->open_count--;
    wake_up(&pool->queue);
    mutex_unlock(&pool->mutex);
    node_conn_pool_drop_new_sock(s);
    return TRY_ABORT;
  }
  // Keeps the route with the socket: the idle search above and the per-NIC counts compare against
  // this copy.
  if (local) memcpy(&s->local_nic, local, sizeof(s->local_nic));
  s->is_idle = false;
  plist_add_tail(&pool->sock_list, s);
  __node_conn_pool_stats_add_nic(pool, s->conn_kind);
  // Also clears complete_fail, so a later total failure is logged again.
  __node_conn_pool_set_conn_succ(pool, peer->addr, peer->is_ipv6, s->transport);
  // The in-use count was already raised before the connect, so only the open count is added.
  node_conn_pool_nic_atomic_op(pool, local, NODE_CONN_POOL_OPEN_SOCKS_INC);
  mutex_unlock(&pool->mutex);
  *out = s;
  return TRY_GOT;
}

// Steps after the limit check: copies of both NIC lists, then peers in preference order, each
// over the local NICs that fit it, until a socket is found or made.
static struct qelt_sock* node_conn_pool_acquire_new(struct node_conn_pool* pool) {
  struct conn_ctx* cc = node_conn_pool_cctx(pool);
  bool multi = node_conn_pool_multi_channel(cc);
  struct plist local_copy;
  plist_init(&local_copy);
  struct node_conn_pool* lp = node_conn_pool_local_pool(pool);
  // The copy serves the choice of local NICs in multi-channel mode; load figures are still read
  // from the live records.
  if (lp) node_conn_pool_dup_nic_list(lp, &local_copy);
  struct node_conn_pool_peer_cursor cur;
  node_conn_pool_peer_cursor_init(&cur, pool);

  struct qelt_sock* sock = nullptr;
  bool first_route = true;
  bool aborted = false;
  struct nic_addr* peer;
  while (!sock && !aborted && (peer = node_conn_pool_find_prefer_peer_nic(&cur, cc, node_conn_pool_rdma_enabled(cc)))) {
    // Each peer gets the full set of local NICs again, whatever was used up for the peer before
    // it.
    if (multi) plist_for_each(n, &local_copy)((struct nic_addr*)n->data)->tried = false;
    enum node_conn_pool_try r;
    do {
      struct nic_addr* local = nullptr;
      if (multi) {
        struct nic_addr* choice = node_conn_pool_choose_local(pool, &local_copy, peer);
        if (!choice) {
          r = TRY_PEER_FAILED;
          break;
        }
        // An Ethernet choice leaves local null. A failed try then returns TRY_PEER_FAILED, so the
        // Ethernet route is the last one tried for this peer.
        if (choice->link_layer != NIC_LINK_LAYER_ETHERNET) local = node_conn_pool_find_local_live(pool, choice);
      }
      r = node_conn_pool_try_route(pool, local, peer, first_route, &sock);
    } while (r == TRY_NEXT_LOCAL);
    // A connect can fail just because the task is being killed; stopping here keeps the peer from
    // being marked down for that.
    if (r == TRY_ABORT || (r == TRY_PEER_FAILED && fatal_signal_pending(current))) {
      aborted = true;
    } else if (r == TRY_PEER_FAILED) {
      node_conn_pool_peer_failed(pool, peer);
      first_route = false;
    }
  }

  if (!sock) {
    mutex_lock(&pool->mutex);
    // A killed search has not tried all routes, so it does not count as a complete failure.
    if (!fatal_signal_pending(current)) {
      // Tested before the flag is set below, so a run of total failures warns once until a connect
      // succeeds.
      if (pool->log_enabled && !pool->complete_fail) {
        qelt_warn(
            "--**--failed to conn on all routes: %s, please to check cfg about /etc/qelt/net which should fill with "
            "stor network CIDR",
            node_get_node_id_with_type_str(pool->node));
      }
      __node_conn_pool_set_complete_fail(pool);
    }
    mutex_unlock(&pool->mutex);
  }
  // The peer pointer leads into this copy and must not be used from here on.
  node_conn_pool_peer_cursor_uninit(&cur);
  node_conn_pool_free_nic_list(&local_copy);
  return sock;
}

// Gets a socket in up to two stages: an idle one or a free slot under the mutex, then the route
// search without it. With may_wait false a full pool gives null at once; with take_any false idle
// sockets are left to the search, which takes only one that fits the route.
struct qelt_sock* node_conn_pool_acquire_sock_ex(struct node_conn_pool* pool, bool may_wait, bool take_any) {
  if (fatal_signal_pending(current)) return nullptr;
  mutex_lock(&pool->mutex);
  for (;;) {
    if (pool->idle_count) {
      if (!take_any) break;
      struct qelt_sock* s = node_conn_pool_first_idle(pool);
      node_conn_pool_take_idle(pool, s);
      // A search in multi-channel mode counts the socket by its local NIC, so this shortcut has to
      // do the same. In the other mode no local NIC is passed and nothing is counted.
      if (node_conn_pool_multi_channel(node_conn_pool_cctx(pool)))
        node_conn_pool_nic_atomic_op(pool, &s->local_nic, NODE_CONN_POOL_IN_USE_INC);
      mutex_unlock(&pool->mutex);
      return s;
    }
    // With max_socks 8, seven open sockets let the caller go on and eight make it wait. After a
    // wait the loop starts over, because another task may have taken the socket or slot first.
    if (pool->open_count < pool->max_socks) break;
    // node_conn_pool_wait returns with the mutex held in both cases, so the unlock below fits
    // either reason for giving up.
    if (!may_wait || !node_conn_pool_wait(pool)) {
      mutex_unlock(&pool->mutex);
      return nullptr;
    }
  }
  // Must be released first, as the search takes the same mutex itself.
  mutex_unlock(&pool->mutex);
  return node_conn_pool_acquire_new(pool);
}

struct qelt_sock* node_conn_pool_acquire_sock(struct node_conn_pool* pool) {
  // Waits for room and accepts any idle socket, so null means a fatal signal or that no route
  // worked.
  return node_conn_pool_acquire_sock_ex(pool, true, true);
}

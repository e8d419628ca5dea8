// Node connection pool, second half: sockets coming back, closing broken, aged, idle and
// low-priority sockets, asynchronous closes on the "xq" workqueue, interface updates, tear-down.
// Sockets are unlinked and counted under the pool mutex and shut down after it is released.

#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/common/net/sock/sock.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_conn_pool_internal.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Takes sockets back after use and closes those that are too old, marked for closing, tied to a
// NIC whose state changed, or on a less preferred peer NIC. Nearly every close ends in
// __node_conn_pool_invalidate_special_sock, which unlinks the socket, corrects the pool's counters
// and then destroys it. Bulk closes first claim matching idle sockets under the pool mutex and
// then close them one by one without it. Store-wide calls reference a store's nodes and apply the
// same step to each pool. Deferred closes hold a node reference and an in-flight count on the
// context until the work has run.
static const char* node_conn_pool_node_type_str(struct node_conn_pool* pool) {
  return node_type_to_str(pool->node ? pool->node->type : NODE_TYPE_INVALID);
}

// Milliseconds since the connection, on the monotonic clock in 32-bit unsigned arithmetic.
static u32 node_conn_pool_sock_age_ms(const struct qelt_sock* sock) {
  struct timespec64 now;
  ktime_get_ts64(&now);
  // The nanosecond part may be negative; the unsigned sum still comes out right. From 10.9 s to
  // 12.1 s the seconds give 2000, the rest gives -800, and the wrapped sum is 1200 ms.
  return (u32)(now.tv_sec - sock->connect_time.tv_sec) * 1000u +
         (u32)((now.tv_nsec - sock->connect_time.tv_nsec) / 1000000);
}

// Whether a record of the pool's NICs equal to peer is reported down by the servers (mutex held).
static bool node_conn_pool_peer_reported_down(struct node_conn_pool* pool, const struct nic_addr* peer) {
  plist_for_each(n, &pool->nics) {
    const struct nic_addr* rec = (const struct nic_addr*)n->data;
    // Any state other than up counts as down. A peer with no matching record yields false, so its
    // socket may be kept.
    if (rec->gstate != NIC_STATE_UP && nic_addr_cmp(rec, peer) == 0) return true;
  }
  return false;
}

// Returns a socket to idle, or closes it when it is too old, was marked at connect, or its peer
// NIC is reported down. The caller must not touch the socket afterwards, since it may have been
// destroyed.
void node_conn_pool_release_sock(struct node_conn_pool* pool, struct qelt_sock* sock) {
  bool close = false;
  // A zero connect time means there is no age to measure, so such a socket skips the age test.
  if (sock->connect_time.tv_sec || sock->connect_time.tv_nsec) {
    // The comparison is strict: with fallback_sec at 10, an age of 10000 ms is kept and 10001 ms
    // is closed.
    close = pool->fallback_sec * 1000u < node_conn_pool_sock_age_ms(sock);
  }
  if (!close && sock->signal_at_connect) close = true;
  if (!close) {
    // The NIC check and the return to idle share one hold of the mutex: the records are read
    // in place instead of through a copy, and no update can slip in between.
    mutex_lock(&pool->mutex);
    if (!node_conn_pool_peer_reported_down(pool, &sock->peer_nic)) {
      pool->idle_count++;
      // The in-use count of the local NIC drops only on the change from busy to idle, so the flag
      // has to be read before it is set below.
      if (!sock->is_idle) node_conn_pool_nic_atomic_op(pool, &sock->local_nic, NODE_CONN_POOL_IN_USE_DEC);
      sock->is_idle = true;
      node_conn_pool_wake_waiter(pool);
      mutex_unlock(&pool->mutex);
      return;
    }
    mutex_unlock(&pool->mutex);
  }
  // Reached with the mutex released, because the callee takes it itself. The socket is still not
  // idle here, so the callee also lowers the NIC's in-use count.
  __node_conn_pool_invalidate_special_sock(pool, sock, false);
}

void node_conn_pool_invalidate_sock(struct node_conn_pool* pool, struct qelt_sock* sock) {
  // One broken socket takes the pool's idle ones with it. The caller's socket is busy, so this
  // sweep passes over it and the call below closes it.
  u32 n = node_conn_pool_disconn_available_sock(pool);
  qelt_debug("invalidate conns num: %u", n);
  __node_conn_pool_invalidate_special_sock(pool, sock, false);
}

// Unlinks one socket under the mutex, then shuts it down and destroys it. With
// already_idle_accounted true the caller has already cleared is_idle and lowered idle_count, so
// neither the idle nor the in-use count is touched again.
void __node_conn_pool_invalidate_special_sock(struct node_conn_pool* pool, struct qelt_sock* sock,
                                              bool already_idle_accounted) {
  mutex_lock(&pool->mutex);
  struct plist_node* found = nullptr;
  plist_for_each(n, &pool->sock_list) {
    if (n->data == sock) {
      found = n;
      break;
    }
  }
  // Being in the list is what entitles a caller to close the socket. Whoever does not find it
  // there leaves without changing counters or destroying anything.
  if (!found) {
    mutex_unlock(&pool->mutex);
    qelt_warn("will to del a sock that is not in pool: %s", sock->name);
    return;
  }
  pool->open_count--;
  plist_remove_node(&pool->sock_list, found);
  // A busy socket gives back its in-use count, an idle one its place in idle_count; exactly one of
  // the two applies unless the caller has settled it beforehand.
  if (!already_idle_accounted && !sock->is_idle)
    node_conn_pool_nic_atomic_op(pool, &sock->local_nic, NODE_CONN_POOL_IN_USE_DEC);
  // An idle socket closed without the two-phase scheme still counted in idle_count.
  if (!already_idle_accounted && sock->is_idle) pool->idle_count--;
  __node_conn_pool_stats_rm_nic(pool, sock->conn_kind);
  node_conn_pool_nic_atomic_op(pool, &sock->local_nic, NODE_CONN_POOL_OPEN_SOCKS_DEC);
  // open_count has dropped, so a waiter may now be able to open a connection of its own.
  wake_up(&pool->queue);
  mutex_unlock(&pool->mutex);

  // From here on the socket is out of the list and the mutex is free, so a slow shutdown does not
  // hold up other users of the pool.
  sock->is_connected = false;
  if (sock->ops->shutdown_and_recv_disconnect(sock, 100))
    qelt_debug("disconn: %s / %s", node_conn_pool_node_type_str(pool), sock->name);
  else
    qelt_debug("hard disconn: %s / %s", node_conn_pool_node_type_str(pool), sock->name);
  sock_virtual_destruct(sock);
}

// Phase one under the mutex: idle sockets that match are marked busy so no acquirer takes them;
// phase two closes them without the mutex.
template <typename Match>
static u32 node_conn_pool_close_idle_matching(struct node_conn_pool* pool, Match match) {
  struct plist victims;
  plist_init(&victims);
  mutex_lock(&pool->mutex);
  plist_for_each(n, &pool->sock_list) {
    struct qelt_sock* s = (struct qelt_sock*)n->data;
    if (!s->is_idle || !match(s)) continue;
    // Clearing the flag claims the socket. No in-use count is added for it, which is why phase two
    // passes true for already_idle_accounted.
    s->is_idle = false;
    pool->idle_count--;
    plist_add_tail(&victims, s);
  }
  mutex_unlock(&pool->mutex);
  // The number is read before the list is torn down. It counts the sockets claimed in phase one.
  u32 count = (u32)victims.count;
  plist_for_each(n, &victims) __node_conn_pool_invalidate_special_sock(pool, (struct qelt_sock*)n->data, true);
  plist_uninit(&victims);
  return count;
}

u32 __node_conn_pool_invalidate_available_socks(struct node_conn_pool* pool, const struct nic_addr* nic,
                                                bool only_unused) {
  return node_conn_pool_close_idle_matching(pool, [&](struct qelt_sock* s) {
    // With only_unused set, a socket used since the last sweep is spared. A null nic matches each
    // remaining idle socket; otherwise either end of the connection may match.
    if (only_unused && s->used_since_sweep) return false;
    return !nic || nic_addr_cmp(&s->local_nic, nic) == 0 || nic_addr_cmp(&s->peer_nic, nic) == 0;
  });
}

u32 node_conn_pool_disconn_available_sock(struct node_conn_pool* pool) {
  return __node_conn_pool_invalidate_available_socks(pool, nullptr, false);
}

void __node_conn_pool_reset_socks_idle_flag(struct node_conn_pool* pool) {
  mutex_lock(&pool->mutex);
  plist_for_each(n, &pool->sock_list) {
    struct qelt_sock* s = (struct qelt_sock*)n->data;
    // Busy sockets keep their mark, so one that is in use during a sweep is not taken for unused
    // at the next one.
    if (s->is_idle) s->used_since_sweep = false;
  }
  mutex_unlock(&pool->mutex);
}

u32 node_conn_pool_disconn_and_reset_idle_sock(struct node_conn_pool* pool) {
  // The order matters: closing reads the marks that the reset then clears. An idle socket that
  // survives this sweep is closed by the next one unless it is marked as used in between.
  u32 n = __node_conn_pool_invalidate_available_socks(pool, nullptr, true);
  __node_conn_pool_reset_socks_idle_flag(pool);
  return n;
}

u32 __node_conn_pool_invalidate_low_priority_socks(struct node_conn_pool* pool, const struct nic_addr* preferred) {
  // A null preferred matches all idle sockets, so callers that want nothing closed in that case
  // must test for it first.
  return node_conn_pool_close_idle_matching(
      pool, [&](struct qelt_sock* s) { return !preferred || nic_addr_cmp(&s->peer_nic, preferred) != 0; });
}

void qelt_conn_release_sock_async_cb(struct work_struct* work) {
  struct node_conn_pool_release_work* item = container_of(work, struct node_conn_pool_release_work, work);
  struct node_conn_pool* pool = item->pool;
  // cc and node are fetched up front because item is freed and the pool may be gone before they
  // are used for the last time.
  struct conn_ctx* cc = node_conn_pool_cctx(pool);
  struct node* node = pool->node;
  // The filter points into item, so item can be freed only after this call.
  __node_conn_pool_invalidate_available_socks(pool, item->nic_valid ? &item->nic : nullptr, false);
  kfree(item);
  // The item's node reference kept the pool alive until here; the pool may go with it.
  if (node) node_put(node);
  // The in-flight count is dropped last, after the final use of the pool and the node.
  if (cc) conn_ctx_inflight_dec(cc);
}

int node_conn_pool_release_invalid_sock_async(struct node_conn_pool* pool, const struct nic_addr* nic) {
  mutex_lock(&pool->mutex);
  // The count is a snapshot that merely avoids queueing work with nothing to do; the close itself
  // looks at the list again under the mutex.
  u32 idle = pool->idle_count;
  mutex_unlock(&pool->mutex);
  if (!idle) return 0;
  struct conn_ctx* cc = node_conn_pool_cctx(pool);
  if (!cc || !cc->xq_wq) {
    // No workqueue to defer to (records built without a client object): close now.
    __node_conn_pool_invalidate_available_socks(pool, nic, false);
    return 0;
  }
  struct node_conn_pool_release_work* item = (struct node_conn_pool_release_work*)os_kzalloc(sizeof(*item));
  INIT_WORK(&item->work, qelt_conn_release_sock_async_cb);
  item->pool = pool;
  if (nic) {
    // The address is copied into the item because the caller may free its own right after this
    // call, as node_conn_pool_upd_interfaces does.
    memcpy(&item->nic, nic, sizeof(item->nic));
    item->nic_valid = true;
  }
  // The reference and the in-flight count are taken before queueing, since the work may run and
  // drop both before queue_work_on returns.
  if (pool->node) node_get(pool->node);
  conn_ctx_inflight_inc(cc);
  queue_work_on(WORK_CPU_UNBOUND, cc->xq_wq, &item->work);
  return 0;
}

// Runs fn on the pool of every node of a store, holding a reference to each node meanwhile; a
// store that cannot be listed is skipped.
template <typename Fn>
static void node_conn_pool_for_each_store_pool(struct node_host_lib* store, Fn fn) {
  if (!store) return;
  struct plist nodes;
  plist_init(&nodes);
  // The store's semaphore is held only while the list is built, so fn may block on closing sockets
  // without stalling the store.
  if (node_host_lib_ref_all_nodes(store, &nodes) == 0) {
    plist_for_each(n, &nodes) {
      struct node* node = (struct node*)n->data;
      if (node->conn_pool) fn(node->conn_pool);
    }
  }
  node_host_lib_put_all_nodes(&nodes);
  plist_uninit(&nodes);
}

void __node_conn_pool_release_invalid_sock_by_node(struct node_host_lib* store, const struct nic_addr* nic) {
  node_conn_pool_for_each_store_pool(
      store, [&](struct node_conn_pool* pool) { node_conn_pool_release_invalid_sock_async(pool, nic); });
}

void node_conn_pool_release_invalid_sock(struct conn_ctx* cc, const struct nic_addr* nic) {
  if (!cc) return;
  __node_conn_pool_release_invalid_sock_by_node(cc->mgr_nodes, nic);
  __node_conn_pool_release_invalid_sock_by_node(cc->mds_nodes, nic);
  __node_conn_pool_release_invalid_sock_by_node(cc->oss_nodes, nic);
}

void release_single_node_low_priority_conns(struct node_conn_pool* pool, bool rdma_ok) {
  struct node_conn_pool_peer_cursor cur;
  node_conn_pool_peer_cursor_init(&cur, pool);
  struct nic_addr* preferred = node_conn_pool_find_prefer_peer_nic(&cur, node_conn_pool_cctx(pool), rdma_ok);
  // Without a preferred NIC nothing is closed; passing null on would close all idle sockets
  // instead.
  if (preferred) __node_conn_pool_invalidate_low_priority_socks(pool, preferred);
  node_conn_pool_peer_cursor_uninit(&cur);
}

void release_nodes_low_priority_conns(struct node_host_lib* store, bool rdma_ok) {
  node_conn_pool_for_each_store_pool(
      store, [&](struct node_conn_pool* pool) { release_single_node_low_priority_conns(pool, rdma_ok); });
}

void node_conn_pool_release_low_priority_sock(struct conn_ctx* cc) {
  if (!cc) return;
  // Read once, so that all three stores are judged by the same answer.
  bool rdma_ok = node_conn_pool_rdma_enabled(cc);
  release_nodes_low_priority_conns(cc->mgr_nodes, rdma_ok);
  release_nodes_low_priority_conns(cc->mds_nodes, rdma_ok);
  release_nodes_low_priority_conns(cc->oss_nodes, rdma_ok);
}

// Replaces the pool's NIC records by copies of nics, carrying over what the update did not supply,
// and returns whether the port changed. Allocation of the new records happens before the mutex is
// taken, and sockets are closed after it is released.
bool node_conn_pool_upd_interfaces(struct node_conn_pool* pool, u32 port, const struct plist* nics) {
  bool port_changed = false;
  struct plist fresh;
  plist_init(&fresh);
  if (nics) {
    plist_for_each(n, nics) {
      struct nic_addr* copy = (struct nic_addr*)os_kmalloc(sizeof(*copy));
      memcpy(copy, n->data, sizeof(*copy));
      copy->tried = false;
      plist_add_tail(&fresh, copy);
    }
  }
  struct plist changed;
  plist_init(&changed);

  mutex_lock(&pool->mutex);
  // Port 0 means that no port was given and leaves the current one alone.
  if (port && (u16)port != pool->port) {
    pool->port = (u16)port;
    port_changed = true;
  }
  plist_for_each(n, &fresh) {
    struct nic_addr* nic = (struct nic_addr*)n->data;
    struct nic_addr* old = nullptr;
    plist_for_each(o, &pool->nics) {
      if (nic_addr_cmp((struct nic_addr*)o->data, nic) == 0) {
        old = (struct nic_addr*)o->data;
        break;
      }
    }
    if (!old) {
      // A NIC seen for the first time starts as up locally; a known one inherits its earlier local
      // state below.
      nic->lstate = NIC_STATE_UP;
      continue;
    }
    nic->lstate = old->lstate;
    if (!nic->gstate_given) {
      nic->gstate = old->gstate;
    } else if (nic->gstate != old->gstate) {
      // The changed record is copied because nic itself passes to the pool and may be freed by
      // another update once the mutex is released. A change in either direction, to up or to down,
      // is listed.
      struct nic_addr* c = (struct nic_addr*)os_kmalloc(sizeof(*c));
      memcpy(c, nic, sizeof(*c));
      plist_add_tail(&changed, c);
    }
    if (!nic->link_layer_given) nic->link_layer = old->link_layer;
  }
  plist_uninit_kfree_data(&pool->nics);
  // The list's cells and records now belong to the pool, so fresh must not be torn down
  // afterwards.
  pool->nics = fresh;
  mutex_unlock(&pool->mutex);

  // These calls take the pool mutex themselves and so have to wait until it has been released.
  plist_for_each(n, &changed) node_conn_pool_release_invalid_sock_async(pool, (struct nic_addr*)n->data);
  plist_uninit_kfree_data(&changed);
  if (port_changed) {
    // Idle sockets were connected to the old port, so they are closed at once, whatever their NIC.
    u32 closed = node_conn_pool_disconn_available_sock(pool);
    qelt_debug("invalidate conn num: %u", closed);
  }
  return port_changed;
}

// Closes the remaining sockets and frees the NIC records. The list is read without the mutex here,
// so no other user of the pool may be left.
void node_conn_pool_uninit(struct node_conn_pool* pool) {
  struct conn_ctx* cc = node_conn_pool_cctx(pool);
  if (pool->sock_list.count) {
    qelt_debug("will close this conns num: %zu", (size_t)pool->sock_list.count);
    // Each call unlinks the head, which is what ends the loop.
    while (pool->sock_list.head)
      __node_conn_pool_invalidate_special_sock(pool, (struct qelt_sock*)pool->sock_list.head->data, false);
  }
  // Detection entries name the pool; none may outlive it.
  const struct conn_nic_detector_ops* det = node_conn_pool_detector(cc);
  if (det) det->forget_pool(cc, pool);
  plist_uninit_kfree_data(&pool->nics);
}

void node_conn_pool_destruct(struct node_conn_pool* pool) {
  node_conn_pool_uninit(pool);
  kfree(pool);
}

// The NIC detector: its lists of failed interfaces, each behind its own read-write semaphore,
// and the thread that re-tests them. Peer entries are copied under the read lock and tested
// without any lock, so slow connect tests never block acquisitions.
#include "source/module/nic_detector.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/sock/sock.h"
#include "source/common/net/sock/sock_lib.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

struct nic_detector* nic_detector_construct(struct app* app) {
  struct nic_detector* det = (struct nic_detector*)os_kzalloc(sizeof(*det));
  os_thread_init(&det->thread, "qelt_nic_detector", nic_detector_run);
  det->app = app;
  plist_init(&det->local_list);
  plist_init(&det->peer_list);
  det->local_count = 0;
  det->peer_count = 0;
  init_rwsem(&det->local_sem);
  init_rwsem(&det->peer_sem);
  return det;
}

// Frees detached peer entries and drops their node references; called with no semaphore held,
// because the last reference of a node tears its pool down, which comes back here.
static void nic_detector_free_peer_list(struct plist* list) {
  plist_for_each(n, list) {
    struct nic_detect_peer_entry* e = (struct nic_detect_peer_entry*)n->data;
    if (e->node) node_put(e->node);
    kfree(e);
  }
  plist_uninit(list);
}

// Moves every entry that matches from the peer list to out; the caller holds peer_sem for writing.
template <typename Match>
static void nic_detector_take_peers(struct nic_detector* det, struct plist* out, Match match) {
  struct plist_node* n = det->peer_list.head;
  while (n) {
    // Saved first because removing n releases its link to the rest of the list.
    struct plist_node* next = n->next;
    if (match((struct nic_detect_peer_entry*)n->data)) {
      // The entry itself moves, not a copy: its node reference goes with it and is now the duty of
      // whoever frees out.
      plist_add_tail(out, n->data);
      plist_remove_node(&det->peer_list, n);
      det->peer_count--;
    }
    n = next;
  }
}

// Empties both lists in different ways. Local entries are borrowed nic_addr pointers, so just the
// list nodes go; peer entries are owned, so they are detached under the semaphore and freed after
// it is released. A second call finds empty lists and does nothing.
static void nic_detector_drop_all(struct nic_detector* det) {
  struct plist gone;
  plist_init(&gone);
  down_write(&det->local_sem);
  while (det->local_list.head) {
    plist_remove_node(&det->local_list, det->local_list.head);
    det->local_count--;
  }
  up_write(&det->local_sem);
  down_write(&det->peer_sem);
  nic_detector_take_peers(det, &gone, [](struct nic_detect_peer_entry*) { return true; });
  up_write(&det->peer_sem);
  nic_detector_free_peer_list(&gone);
}

void nic_detector_destruct(struct nic_detector* det) {
  if (!det) return;
  nic_detector_drop_all(det);
  os_thread_uninit(&det->thread);
  kfree(det);
}

// Stores the pointer itself, so the nic_addr must stay alive while it is listed. Duplicates are
// found by pointer, not by address value. Returns 0 when added and -1 when it was already there.
int nic_detect_local_entry_add(struct nic_detector* det, struct nic_addr* local) {
  down_write(&det->local_sem);
  plist_for_each(n, &det->local_list) {
    if (n->data == local) {
      up_write(&det->local_sem);
      qelt_debug("already in detect list");
      return -1;
    }
  }
  plist_add_tail(&det->local_list, local);
  det->local_count++;
  up_write(&det->local_sem);
  return 0;
}

// Decides what counts as a duplicate: same pool, same peer address and same with_local. The local
// address is compared only when with_local is set and a local NIC is given; with with_local set
// and no local NIC, an entry for any local address matches.
static bool nic_detect_peer_entry_same(const struct nic_detect_peer_entry* e, struct node_conn_pool* pool,
                                       const struct nic_addr* local, const struct nic_addr* peer, bool with_local) {
  if (e->pool != pool || e->with_local != with_local || nic_addr_cmp(&e->peer, peer) != 0) return false;
  return !with_local || !local || nic_addr_cmp(&e->local, local) == 0;
}

// The entry is built before the semaphore is taken and thrown away if an equal one is found, so
// the locked part is only the search and the append. Both addresses are copied, so the caller's
// may go away afterwards. Returns 0 when added and -1 for a duplicate.
int nic_detect_peer_entry_add(struct nic_detector* det, struct node_conn_pool* pool, const struct nic_addr* local,
                              const struct nic_addr* peer, bool with_local) {
  struct nic_detect_peer_entry* e = (struct nic_detect_peer_entry*)os_kzalloc(sizeof(*e));
  e->with_local = with_local;
  if (with_local && local) memcpy(&e->local, local, sizeof(e->local));
  memcpy(&e->peer, peer, sizeof(e->peer));
  e->pool = pool;
  down_write(&det->peer_sem);
  plist_for_each(n, &det->peer_list) {
    if (nic_detect_peer_entry_same((struct nic_detect_peer_entry*)n->data, pool, local, peer, with_local)) {
      up_write(&det->peer_sem);
      kfree(e);
      qelt_debug("already in detect list");
      return -1;
    }
  }
  // The caller holds a use of the pool, so its node is alive while the reference is taken.
  e->node = pool ? pool->node : nullptr;
  // Taken before the entry becomes visible in the list. It belongs to the entry and is given back
  // by nic_detector_free_peer_list.
  if (e->node) node_get(e->node);
  plist_add_tail(&det->peer_list, e);
  det->peer_count++;
  up_write(&det->peer_sem);
  return 0;
}

bool check_nic_detect_peer_entry(struct nic_detector* det, struct node_conn_pool* pool, const struct nic_addr* local,
                                 const struct nic_addr* peer) {
  bool found = false;
  down_read(&det->peer_sem);
  plist_for_each(n, &det->peer_list) {
    struct nic_detect_peer_entry* e = (struct nic_detect_peer_entry*)n->data;
    if (e->pool != pool || nic_addr_cmp(&e->peer, peer) != 0) continue;
    // Stricter than the duplicate test: with a local NIC only entries made for that same address
    // match, and without one only entries made without a local NIC. An entry for local A and peer
    // P is therefore not found when P is asked for alone.
    if (local ? (e->with_local && nic_addr_cmp(&e->local, local) == 0) : !e->with_local) {
      found = true;
      break;
    }
  }
  up_read(&det->peer_sem);
  return found;
}

// Reads the atomic counter without the semaphore, so the value may be out of date as soon as it is
// returned.
s32 nic_detector_get_local_length(struct nic_detector* det) { return det->local_count.load(); }
s32 nic_detector_get_peer_length(struct nic_detector* det) { return det->peer_count.load(); }

// Drops the entries for this peer address whatever their pool or local NIC. They are detached
// under the semaphore and freed after it, because dropping a node's last reference can lead back
// into this detector.
void nic_detector_peer_recovered(struct nic_detector* det, const struct nic_addr* peer) {
  struct plist gone;
  plist_init(&gone);
  down_write(&det->peer_sem);
  nic_detector_take_peers(det, &gone,
                          [&](struct nic_detect_peer_entry* e) { return nic_addr_cmp(&e->peer, peer) == 0; });
  up_write(&det->peer_sem);
  nic_detector_free_peer_list(&gone);
}

// Entries hold their node, so a pool is torn down only after its entries left; any still found
// here belong to a node already going away and give back no reference.
void nic_detector_forget_pool(struct nic_detector* det, struct node_conn_pool* pool) {
  struct plist gone;
  plist_init(&gone);
  down_write(&det->peer_sem);
  nic_detector_take_peers(det, &gone, [&](struct nic_detect_peer_entry* e) { return e->pool == pool; });
  up_write(&det->peer_sem);
  plist_uninit_kfree_data(&gone);
}

// --- the thread ----------------------------------------------------------------------------------

void nic_detector_local_detect(struct nic_detector* det) {
  bool recovered = false;
  // Held for writing through the whole pass, since entries are removed as they recover. An add of
  // a local NIC waits until the pass is over.
  down_write(&det->local_sem);
  if (det->local_list.head) qelt_debug("local detect list len: %d", det->local_count.load());
  struct plist_node* n = det->local_list.head;
  while (n) {
    struct plist_node* next = n->next;
    struct nic_addr* nic = (struct nic_addr*)n->data;
    char ip[NIC_ADDR_IP_STR_LEN];
    nic_addr_ip_to_str(nic, ip);
    qelt_debug("detecting local nic %s", ip);
    if (node_conn_pool_check_local_nic_state(nic) == 0) {
      qelt_info("local nic: %s nic_type: %s recovered", ip, nic_type_to_str(nic->type));
      // nic is the object that was handed in, not a copy, so this changes the state its owner
      // sees. An atomic store is needed because local_sem guards only the list, not the NIC.
      __atomic_store_n(&nic->lstate, NIC_STATE_UP, __ATOMIC_SEQ_CST);
      recovered = true;
      plist_remove_node(&det->local_list, n);
      det->local_count--;
    }
    n = next;
  }
  up_write(&det->local_sem);
  // Idle sockets of every pool are closed so that new connections use the interface again.
  if (recovered) node_conn_pool_release_invalid_sock(&det->app->conn, nullptr);
}

static bool nic_is_ipv6_link_local(const struct nic_addr* nic) {
  // Tests for the prefix fe80::/10, where only the top two bits of the second byte count. For
  // febf, 0xbf & 0xc0 = 0x80 matches; for fec0 the result is 0xc0 and does not.
  return nic->is_ipv6 == 1 && nic->addr[0] == 0xfe && (nic->addr[1] & 0xc0) == 0x80;
}

// A link-local IPv6 peer is reachable only through one interface: the probe names it as the
// scope of the peer address (the local NIC's interface, or the first link-local one of the host).
static int nic_detector_probe_link_local(struct node_conn_pool* pool, const struct nic_addr* local,
                                         const struct plist* local_nics, const struct nic_addr* peer) {
  // Stays 0 when no local NIC is given and the host's list has no link-local one; the probe is
  // then made without an interface.
  s32 scope = 0;
  if (local) {
    scope = local->ifindex;
  } else if (local_nics) {
    plist_for_each(n, local_nics) {
      const struct nic_addr* l = (const struct nic_addr*)n->data;
      if (nic_is_ipv6_link_local(l)) {
        scope = l->ifindex;
        break;
      }
    }
  }
  struct qelt_sock* s = sock_standard_construct_tcp_v6();
  if (!s) return -1;
  __node_conn_pool_apply_sock_opts_pre_conn(pool, s);
  u16 port = node_conn_pool_get_port(pool);
  struct endpoint_addr ep;
  memset(&ep, 0, sizeof(ep));
  memcpy(ep.addr, peer->addr, 16);
  ep.is_ipv6 = 1;
  ep.family = 10;
  // Swaps the two bytes: port 8003 is 0x1F43 and becomes 0x431F. The connect call below gets the
  // unswapped port as its own argument.
  ep.port = (u16)((port >> 8) | (port << 8));
  ep.scope_id = scope;
  // Binds only when a certain local NIC is to be tested, with port 0 so that the system picks a
  // free one. If the bind fails, no connect is tried and the probe counts as failed.
  bool ok = (!local || s->ops->bind_to_addr(s, local, 0)) && s->ops->connect_by_ip(s, &ep, port);
  if (ok) {
    s->is_connected = false;
    // The probe only needs to know that the connection came up, so it is closed again at once and
    // not handed to the pool.
    s->ops->shutdown_and_recv_disconnect(s, 100);
  }
  sock_virtual_destruct(s);
  return ok ? 0 : -1;
}

static int nic_detector_connect_test(struct node_conn_pool* pool, const struct nic_addr* local,
                                     const struct plist* local_nics, const struct nic_addr* peer) {
  int rc = nic_is_ipv6_link_local(peer) ? nic_detector_probe_link_local(pool, local, local_nics, peer)
                                        : node_conn_pool_check_sock_connect(pool, local, peer);
  if (rc == 0) {
    char ip[NIC_ADDR_IP_STR_LEN];
    nic_addr_ip_to_str(peer, ip);
    qelt_info("nic %s recovered", ip);
  }
  return rc;
}

// Returns 0 when the peer answered and 1 otherwise. Without with_local a single test leaves the
// choice of interface open. With it, local must not be null, and the test runs only through that
// interface.
int detect_peer_hca_active(struct node_conn_pool* pool, const struct nic_addr* peer, const struct plist* local_nics,
                           const struct nic_addr* local, bool with_local) {
  char pip[NIC_ADDR_IP_STR_LEN];
  nic_addr_ip_to_str(peer, pip);
  if (!with_local) {
    qelt_debug("detecting peer nic %s", pip);
    return nic_detector_connect_test(pool, nullptr, local_nics, peer) == 0 ? 0 : 1;
  }
  plist_for_each(n, local_nics) {
    const struct nic_addr* l = (const struct nic_addr*)n->data;
    // Passes over local NICs that are not the wanted one, are down, or are of another type than
    // the peer. If the wanted one is no longer listed, no test is made, the result is 1 and the
    // entry stays for the next pass.
    if (nic_addr_cmp(l, local) != 0 || l->lstate == NIC_STATE_DOWN || l->type != peer->type) continue;
    char lip[NIC_ADDR_IP_STR_LEN];
    nic_addr_ip_to_str(l, lip);
    qelt_debug("detecting peer nic %s with %s", pip, lip);
    if (nic_detector_connect_test(pool, l, local_nics, peer) == 0) return 0;
  }
  return 1;
}

static void nic_detector_local_nics_dup(struct node_conn_pool* pool, struct plist* out) {
  struct node* local = pool->ctx ? pool->ctx->local_node : nullptr;
  // out stays empty when the pool has no context, no local node or no local pool.
  if (local && local->conn_pool) node_conn_pool_dup_nic_list(local->conn_pool, out);
}

// One entry's test: true when it is finished (recovered, or its node no longer lists the NIC).
static bool nic_detector_test_entry(struct nic_detector* det, struct nic_detect_peer_entry* e) {
  const struct conn_ctx* cc = det->app ? &det->app->conn : nullptr;
  bool rdma_ok = cc && cc->cfg ? cc->cfg->enable_rdma : false;
  struct plist peers, locals;
  plist_init(&peers);
  plist_init(&locals);
  // Both lists are copied afresh for every test, so changes to the NICs since the entry was added
  // are taken into account and no list is locked during a slow connect.
  node_conn_pool_dup_nic_list(e->pool, &peers);
  nic_detector_local_nics_dup(e->pool, &locals);
  bool listed = false, recovered = false;
  plist_for_each(n, &peers) {
    const struct nic_addr* p = (const struct nic_addr*)n->data;
    // Only the entry's own NIC is of interest. If none of the node's NICs matches, listed stays
    // false and the entry is dropped without any connect test.
    if (nic_addr_cmp(p, &e->peer) != 0) continue;
    listed = true;
    if (detect_peer_hca_active(e->pool, p, &locals, e->with_local ? &e->local : nullptr, e->with_local) == 0) {
      // The state is set through the pool, because p is only a copy that is freed below.
      node_conn_pool_set_nic_local_state(e->pool, p, NIC_STATE_UP);
      release_single_node_low_priority_conns(e->pool, rdma_ok);
      recovered = true;
      break;
    }
  }
  node_conn_pool_free_nic_list(&peers);
  node_conn_pool_free_nic_list(&locals);
  if (recovered || !listed) qelt_info("all nic recovered");
  // An entry that is listed but did not answer gives false and remains in the detector's list.
  return recovered || !listed;
}

void nic_detector_peer_detect(struct nic_detector* det) {
  struct plist work, finished;
  plist_init(&work);
  plist_init(&finished);
  down_read(&det->peer_sem);
  if (!det->peer_list.head) {
    up_read(&det->peer_sem);
    return;
  }
  qelt_debug("peer detect list len: %d", det->peer_count.load());
  plist_for_each(n, &det->peer_list) {
    struct nic_detect_peer_entry* copy = (struct nic_detect_peer_entry*)os_kzalloc(sizeof(*copy));
    // Copies the node pointer without its reference, so the copy needs one of its own before the
    // semaphore is released.
    memcpy(copy, n->data, sizeof(*copy));
    if (copy->node) node_get(copy->node);  // the listed entry may leave while this copy is tested
    plist_add_tail(&work, copy);
  }
  up_read(&det->peer_sem);

  plist_for_each(n, &work) {
    struct nic_detect_peer_entry* e = (struct nic_detect_peer_entry*)n->data;
    // finished shares the pointers held by work and owns nothing itself.
    if (nic_detector_test_entry(det, e)) plist_add_tail(&finished, e);
  }
  if (finished.head) {
    struct plist gone;
    plist_init(&gone);
    down_write(&det->peer_sem);
    // Matches by peer address alone. If pool A and pool B both have an entry for peer P and A's
    // test succeeds, B's entry goes too, as do those for other local NICs. The list is searched
    // again because it may have changed while the tests ran without the semaphore.
    nic_detector_take_peers(det, &gone, [&](struct nic_detect_peer_entry* e) {
      plist_for_each(f, &finished) {
        if (nic_addr_cmp(&((struct nic_detect_peer_entry*)f->data)->peer, &e->peer) == 0) return true;
      }
      return false;
    });
    up_write(&det->peer_sem);
    nic_detector_free_peer_list(&gone);
  }
  // Frees only the list nodes. The entries are freed once, with their node references, through
  // work in the next line, after the search above has finished with them.
  plist_uninit(&finished);
  nic_detector_free_peer_list(&work);
}

void nic_detector_run(struct os_thread* thread) {
  // The cast relies on the thread being the first member of the detector.
  struct nic_detector* det = (struct nic_detector*)thread;
  qelt_debug("nic detector run");
  qelt_info("nic detector start");
  while (!os_thread_get_self_terminate(thread)) {
    os_thread_wait_self_terminate(thread, NIC_DETECTOR_PERIOD_TICKS);
    // Asked again after the wait, so a stop that arrives during it skips the round of slow connect
    // tests.
    if (os_thread_get_self_terminate(thread)) break;
    // Local interfaces come first, because the peer tests pass over a local NIC whose state is
    // down.
    nic_detector_local_detect(det);
    nic_detector_peer_detect(det);
  }
  // Gives back the node references that the peer entries still hold, so that the ended thread
  // keeps no node alive.
  nic_detector_drop_all(det);
  qelt_info("nic detector exit");
  qelt_debug("nic detector end");
}

// The pools' way to the detector: from their transport record up to the client object.
static struct nic_detector* nic_detector_of(struct conn_ctx* cc) { return app_of_conn(cc)->nic_detector; }

// The wrappers here only turn the transport record into the detector and pass the rest on. They do
// not test for a missing detector, so it must be set in the client object before a pool can call
// them.
static int nic_detector_ops_local_entry_add(struct conn_ctx* cc, struct nic_addr* local) {
  return nic_detect_local_entry_add(nic_detector_of(cc), local);
}

static int nic_detector_ops_peer_entry_add(struct conn_ctx* cc, struct node_conn_pool* pool,
                                           const struct nic_addr* local, const struct nic_addr* peer, bool with_local) {
  return nic_detect_peer_entry_add(nic_detector_of(cc), pool, local, peer, with_local);
}

static bool nic_detector_ops_check_peer_entry(struct conn_ctx* cc, struct node_conn_pool* pool,
                                              const struct nic_addr* local, const struct nic_addr* peer) {
  return check_nic_detect_peer_entry(nic_detector_of(cc), pool, local, peer);
}

static void nic_detector_ops_forget_pool(struct conn_ctx* cc, struct node_conn_pool* pool) {
  nic_detector_forget_pool(nic_detector_of(cc), pool);
}

// Through this table the connection pools reach the detector with nothing but their conn_ctx, so
// they need not know the client object or this module.
const struct conn_nic_detector_ops nic_detector_conn_ops = {
    .local_entry_add = nic_detector_ops_local_entry_add,
    .peer_entry_add = nic_detector_ops_peer_entry_add,
    .check_peer_entry = nic_detector_ops_check_peer_entry,
    .forget_pool = nic_detector_ops_forget_pool,
};

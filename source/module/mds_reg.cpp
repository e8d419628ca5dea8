// Registration with the metadata servers by acknowledged heartbeats, and the delayed unlocks
// with their retry item on "cq". Each walk releases its queue's mutex around every request, so
// adds go on behind it; only the walk removes records.
#include "source/module/mds_reg.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/nodes/ack_stor.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/p_rbtree.h"
#include "source/module/core_sync.h"
#include "source/module/udp_server.h"
#include "source/net/fs/remote_io_info.h"
#include "source/net/fs/reqresp_flock.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// The one status that keeps a delayed unlock in its queue for a later walk; see delay_unlock_walk.
#define MDS_REG_STATUS_COMM 3

// --- registration --------------------------------------------------------------------------------

struct mds_reg_record {
  // Allocated per server and freed by the registration function at its end. The same pointer
  // serves as key in the pending map, so it must not be freed while the map is in use.
  char* ack_id;  // first: the pending map's values start with their key text
  struct node* node;
};

// With two 8-byte pointers a record takes 16 bytes, and 16 * 1024 = 16384. A new field breaks the
// build here until the byte constant is adapted, instead of letting the loop write past the
// allocation.
static_assert(sizeof(struct mds_reg_record) * MDS_REG_MAX_NODES == MDS_REG_RECORDS_BYTES, "one record per server");

// Fills in what is the same for every server; the ack id is set per send. The message borrows the
// id text, the feature set and the nics list, so these must outlive the last send. The caller owns
// nics and frees it, and it stays empty if the local node has no connection pool.
static void mds_reg_fill_hb(struct app* app, struct hb_msg_ex* hb, struct plist* nics) {
  struct node* local = app->conn.local_node;
  hb_msg_ex_init(hb, HB_MSG_CLIENT_FLAGS_NO_MOUNT);
  hb->str_id.str = local->str_id;
  hb->str_id.len = (u32)strlen(local->str_id);
  hb->node_type = NODE_TYPE_CLIENT;
  hb->version_code = QELT_CLIENT_VERSION_CODE;
  hb->version_text.str = QELT_CLIENT_VERSION_STR;
  hb->version_text.len = (u32)strlen(hb->version_text.str);
  hb->num_id = local->num_id;
  hb->udp_port = app->conn.cfg ? (u16)app->conn.cfg->conn_client_port_udp : 0;
  hb->tcp_port = 0;
  hb->features.set = &local->features;
  if (local->conn_pool) node_conn_pool_dup_nic_list(local->conn_pool, nics);
  hb->nics.nics = nics;
}

// Without a thread to ask, the answer is no, and only success or the number of tries ends the
// registration.
static bool mds_reg_stop_requested(struct os_thread* stop) { return stop && os_thread_get_self_terminate(stop); }

// Sends the heartbeat to every server still pending; the map is copied under the wait object's
// mutex because the UDP server thread moves acknowledged elements out of it.
static void mds_reg_send_pending(struct app* app, struct p_rbtree* pending, struct ack_wait_obj* wait_obj,
                                 struct hb_msg_ex* hb) {
  struct p_rbtree copy;
  p_rbtree_init(&copy, compare_ack_stor_map_elems);
  mutex_lock(&wait_obj->mutex);
  for (struct p_rbtree_pos p = p_rbtree_begin(pending); p_rbtree_pos_valid(p); p = p_rbtree_pos_next(p))
    p_rbtree_insert(&copy, p_rbtree_pos_key(p), p_rbtree_pos_value(p));
  mutex_unlock(&wait_obj->mutex);
  // Sending happens outside the mutex so that acks can be taken in meanwhile. The copy shares the
  // records with the original map, so a server whose ack arrives after the copying can still get
  // one more heartbeat.
  for (struct p_rbtree_pos p = p_rbtree_begin(&copy); p_rbtree_pos_valid(p); p = p_rbtree_pos_next(p)) {
    struct mds_reg_record* rec = (struct mds_reg_record*)(uintptr_t)p_rbtree_pos_value(p);
    hb->ack_id.str = rec->ack_id;
    hb->ack_id.len = (u32)strlen(rec->ack_id);
    hb->base.msg_len = 0;  // the length changes with the ack id
    if (app->udp_server) udp_server_send_msg_to_node(app->udp_server, rec->node, &hb->base);
  }
  p_rbtree_clear(&copy);
}

// Builds one record and one ack id per server, registers the ids with the ack store, then
// alternates between sending to the servers still pending and waiting for their acks. A retry thus
// reaches only those that have not answered. With tries = 0 nothing is sent and the result is 1.
int __core_sync_register_node_to_mds_with_ack(struct app* app, struct os_thread* stop, u32 timeout_ms, u32 tries) {
  // Takes a fresh number per call, so acks for an earlier registration do not match the ids of
  // this one. The id holds its low 32 bits in hex: for n = 26 it starts with "1A-".
  u64 n = app->ack_seq.fetch_add(1) + 1;
  struct plist nodes;
  plist_init(&nodes);
  if (node_host_lib_ref_all_nodes(app->conn.mds_nodes, &nodes) != 0) {
    qelt_err("failed to node host lib ref tree node");
    return 1;
  }
  struct mds_reg_record* recs = (struct mds_reg_record*)os_kzalloc(MDS_REG_RECORDS_BYTES);
  struct p_rbtree pending, received;
  struct ack_wait_obj wait_obj;
  p_rbtree_init(&pending, compare_ack_stor_map_elems);
  p_rbtree_init(&received, compare_ack_stor_map_elems);
  ack_wait_obj_init(&wait_obj);
  struct plist nics;
  plist_init(&nics);
  int result = 1;
  u32 count = 0;
  bool registered = false;
  const char* local_id = app->conn.local_node ? app->conn.local_node->str_id : "";

  plist_for_each(pos, &nodes) {
    // The record array has exactly this many slots; servers beyond them get no record and no
    // heartbeat in this call.
    if (count >= MDS_REG_MAX_NODES) break;
    struct node* node = (struct node*)pos->data;
    char* id = kasprintf(GFP_KERNEL, "%X-%s-dgramLis-%u", (u32)n, local_id, node->num_id);
    if (!id) {
      qelt_err("failed to alloc memory");
      // The ids are not registered yet at this point; the registered flag makes the cleanup skip
      // the unregister call.
      goto out;
    }
    recs[count].ack_id = id;
    recs[count].node = node;
    // Key and value are pointers stored as u64. Both stay valid because the array is never moved
    // and the ids are freed only after the maps are cleared.
    p_rbtree_insert(&pending, (u64)(uintptr_t)id, (u64)(uintptr_t)&recs[count]);
    count++;
  }
  ack_stor_register_ack_waits(app->ack_stor, &pending, &received, &wait_obj);
  registered = true;
  {
    // The block limits the scope of hb: C++ does not let the goto above jump past an initialized
    // variable that is still in scope at the label.
    struct hb_msg_ex hb = {};
    mds_reg_fill_hb(app, &hb, &nics);
    for (u32 i = 0; i < tries; i++) {
      if (mds_reg_stop_requested(stop)) break;
      mds_reg_send_pending(app, &pending, &wait_obj, &hb);
      if (ack_stor_wait4ack_completion(app->ack_stor, &pending, &wait_obj, timeout_ms)) {
        qelt_info("%s send hb msg to mds", i == 0 ? "succ to" : "after retry succ to");
        result = 0;
        break;
      }
      // With three tries the first two timeouts log "retry" and the third logs "exit", since 2 + 1
      // < 3 is false.
      qelt_info("send hb msg timeout=%dms, will %s", (int)timeout_ms, i + 1 < tries ? "retry" : "exit");
    }
  }
out:
  // Must come before the maps and records are released: until then the UDP server thread may still
  // move elements from pending to received.
  if (registered) ack_stor_unregister_ack_waits(app->ack_stor, &pending);
  node_host_lib_put_all_nodes(&nodes);
  plist_uninit(&nodes);
  p_rbtree_clear(&pending);
  p_rbtree_clear(&received);
  // count covers just the records whose id was allocated, also when the loop above stopped
  // halfway.
  for (u32 i = 0; i < count; i++) kfree(recs[i].ack_id);
  kfree(recs);
  node_conn_pool_free_nic_list(&nics);
  return result;
}

int core_sync_register_node_to_mds_with_ack(struct core_sync* cs, u32 timeout_ms, u32 tries) {
  return __core_sync_register_node_to_mds_with_ack(cs->app, &cs->thread, timeout_ms, tries);
}

// --- delayed unlocks -----------------------------------------------------------------------------

static void delay_unlock_queue_init(struct delay_unlock_queue* q) {
  plist_init(&q->list);
  mutex_init(&q->mutex);
}

static void delay_entry_unlock_free(struct delay_entry_unlock* r) {
  qelt_entry_info_copy_free(&r->entry);
  kfree(r->fh_id);
  kfree(r);
}

static void delay_range_unlock_free(struct delay_range_unlock* r) {
  qelt_entry_info_copy_free(&r->entry);
  kfree(r->fh_id);
  kfree(r);
}

void core_sync_unlocks_init(struct core_sync_unlocks* u, struct app* app, struct core_sync* cs) {
  u->app = app;
  u->cs = cs;
  delay_unlock_queue_init(&u->entry_unlocks);
  delay_unlock_queue_init(&u->range_unlocks);
  u->async_pending = 0;
}

// Takes neither mutex, so no add and no walk may be running any more. Records left over are freed
// without being sent.
void core_sync_unlocks_uninit(struct core_sync_unlocks* u) {
  plist_for_each(n, &u->entry_unlocks.list) delay_entry_unlock_free((struct delay_entry_unlock*)n->data);
  plist_uninit(&u->entry_unlocks.list);
  plist_for_each(n, &u->range_unlocks.list) delay_range_unlock_free((struct delay_range_unlock*)n->data);
  plist_uninit(&u->range_unlocks.list);
}

// The record gets its own copies of the entry texts and the handle id, because it outlives the
// request that failed. A null handle id is stored as an empty string. The copying is done before
// the mutex is taken, which keeps the locked part to the append.
void core_sync_delay_entry_unlock_add(struct core_sync_unlocks* u, const struct entry_info* ei,
                                      const struct remote_io_info* rio, u64 owner) {
  struct delay_entry_unlock* r = (struct delay_entry_unlock*)os_kzalloc(sizeof(*r));
  qelt_entry_info_copy(&r->entry, ei);
  r->fh_id = str_cpy_dup(rio->fh_id ? rio->fh_id : "");
  r->owner = owner;
  mutex_lock(&u->entry_unlocks.mutex);
  plist_add_tail(&u->entry_unlocks.list, r);
  mutex_unlock(&u->entry_unlocks.mutex);
}

void core_sync_delay_range_unlock_add(struct core_sync_unlocks* u, const struct entry_info* ei,
                                      const struct remote_io_info* rio, u32 owner) {
  struct delay_range_unlock* r = (struct delay_range_unlock*)os_kzalloc(sizeof(*r));
  qelt_entry_info_copy(&r->entry, ei);
  r->fh_id = str_cpy_dup(rio->fh_id ? rio->fh_id : "");
  r->owner = owner;
  mutex_lock(&u->range_unlocks.mutex);
  plist_add_tail(&u->range_unlocks.list, r);
  mutex_unlock(&u->range_unlocks.mutex);
}

static bool core_sync_unlocks_stop(struct core_sync_unlocks* u) {
  return u->cs && os_thread_get_self_terminate(&u->cs->thread);
}

// One walk: send fn for each record; a status other than 3 removes it (free_fn).
template <typename Send, typename Free>
static void delay_unlock_walk(struct core_sync_unlocks* u, struct delay_unlock_queue* q, Send send, Free free_fn) {
  mutex_lock(&q->mutex);
  // n stays valid while the mutex is released: adds only append behind it, and removal is left to
  // the walk.
  struct plist_node* n = q->list.head;
  while (n) {
    // Asked before each record, so a stop waits for at most the request in progress. The records
    // not reached stay queued.
    if (core_sync_unlocks_stop(u)) break;
    mutex_unlock(&q->mutex);
    int st = send(n->data);
    mutex_lock(&q->mutex);
    // Read only after the mutex is held again. If A is the last record and B is appended while A
    // is being sent, A's next is now B and this walk sends it too; a value read earlier would have
    // been null.
    struct plist_node* next = n->next;
    // Any other status, errors included, counts as an answer and ends the retries for this record.
    // Only a communication failure leaves it in place.
    if (st != MDS_REG_STATUS_COMM) {
      free_fn(n->data);
      plist_remove_node(&q->list, n);
    }
    n = next;
  }
  mutex_unlock(&q->mutex);
}

void __core_sync_delay_entry_unlock_comm(struct core_sync_unlocks* u) {
  delay_unlock_walk(
      u, &u->entry_unlocks,
      [&](void* d) {
        struct delay_entry_unlock* r = (struct delay_entry_unlock*)d;
        return qelt_ops_reqresp_flock_entry_ex(&r->entry, nullptr, u->app, r->fh_id, r->owner, 0, QELT_FLOCK_RELEASE,
                                               false);
      },
      [](void* d) { delay_entry_unlock_free((struct delay_entry_unlock*)d); });
}

void __core_sync_delay_range_unlock_comm(struct core_sync_unlocks* u) {
  delay_unlock_walk(
      u, &u->range_unlocks,
      [&](void* d) {
        struct delay_range_unlock* r = (struct delay_range_unlock*)d;
        // The record holds no range of its own, so each release goes out with the bounds 0 and the
        // largest u64.
        return qelt_ops_reqresp_flock_range_ex(&r->entry, nullptr, u->app, r->fh_id, r->owner, QELT_FLOCK_RELEASE, 0,
                                               ~0ull, false);
      },
      [](void* d) { delay_range_unlock_free((struct delay_range_unlock*)d); });
}

// Without a core sync object there is nothing to wait for. Otherwise the flag is read under the
// mutex that guards it.
static bool core_sync_unlocks_inited(struct core_sync_unlocks* u) {
  if (!u->cs) return true;
  mutex_lock(&u->cs->init_mutex);
  bool inited = u->cs->mgr_inited;
  mutex_unlock(&u->cs->init_mutex);
  return inited;
}

void core_async_handle_cb(struct work_struct* work) {
  // The cast relies on work being the first member of the item.
  struct core_async_work* w = (struct core_async_work*)work;
  // Copied out because the item is freed before the app is used for the last time.
  struct app* app = w->app;
  struct core_sync_unlocks* u = &app->core_sync->unlocks;
  // Before initialization is complete the item sends nothing; the records stay queued for a later
  // item.
  if (core_sync_unlocks_inited(u)) {
    __core_sync_delay_entry_unlock_comm(u);
    __core_sync_delay_range_unlock_comm(u);
  }
  // Cleared after both walks, so no second item is started while they run. It must also precede
  // the in-flight decrement, after which the unmount may go on and u must not be touched.
  u->async_pending = 0;
  qelt_trace("running");
  kfree(w);
  // The unmount waits for the in-flight count.
  conn_ctx_inflight_dec(&app->conn);
}

void __core_async_queue_work(struct app* app) {
  struct core_sync_unlocks* u = app->core_sync ? &app->core_sync->unlocks : nullptr;
  if (!u || !app->cq_wq || u->async_pending.load()) return;
  if (app->unmounting.load()) return;
  struct core_async_work* w = (struct core_async_work*)os_kzalloc(sizeof(*w));
  w->app = app;
  INIT_WORK(&w->work, core_async_handle_cb);
  // Flag and in-flight count are set before queueing, because the item can run to its end at once
  // on another CPU. Set afterwards, the flag would overwrite the callback's 0 and block later
  // retries, and the count would be lowered before it was raised.
  u->async_pending = 1;
  conn_ctx_inflight_inc(&app->conn);
  queue_work_on(WORK_CPU_UNBOUND, app->cq_wq, &w->work);
}

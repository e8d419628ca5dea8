// Ack store. Lock order: the store's mutex, then a waiter's wait-object mutex; the waiter sleeps
// holding neither.
#include "source/common/nodes/ack_stor.h"

#include <cstdint>

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Matches arriving acks with the callers that wait for them, using one map shared by all waiters
// and ordered by the text of the ids. Registration adds a record for each pending id; an arriving
// ack uses it to move the id from the waiter's pending map to its received map, and the last one
// wakes the waiter. Callers register before sending the request, since an ack without a
// registration is dropped, then wait, and unregister before their maps and wait object go away.
int compare_ack_stor_map_elems(u64 a, u64 b) {
  int c = strcmp((const char*)(uintptr_t)a, (const char*)(uintptr_t)b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The key is the pointer, but comparison goes by the text behind it, so a copy of an id finds the
// same entry. The stored text must outlive the entry.
static inline u64 ack_key(const char* ack_id) { return (u64)(uintptr_t)ack_id; }
static inline struct ack_wait* ack_wait_of(struct p_rbtree_pos pos) {
  return (struct ack_wait*)(uintptr_t)p_rbtree_pos_value(pos);
}

void ack_stor_init(struct ack_stor* store) {
  p_rbtree_init(&store->map, compare_ack_stor_map_elems);
  mutex_init(&store->mutex);
}

void ack_stor_uninit(struct ack_stor* store) {
  mutex_lock(&store->mutex);
  // The records are freed while the map still leads to them; the clear that follows drops the
  // stale pointers.
  p_rbtree_for_each(pos, &store->map) kfree(ack_wait_of(pos));
  p_rbtree_clear(&store->map);
  mutex_unlock(&store->mutex);
}

void ack_wait_obj_init(struct ack_wait_obj* wait_obj) {
  mutex_init(&wait_obj->mutex);
  init_waitqueue_head(&wait_obj->queue);
}

static void ack_stor_register(struct ack_stor* store, struct p_rbtree* pending, struct p_rbtree* received,
                              struct ack_wait_obj* wait_obj, const struct ack_wait_peers* peers) {
  // Acks change a registered pending map only with the store's mutex held, so holding it keeps the
  // walk stable and lets no ack see a half-registered batch.
  mutex_lock(&store->mutex);
  p_rbtree_for_each(pos, pending) {
    struct ack_wait* aw = (struct ack_wait*)os_kzalloc(sizeof(*aw));
    aw->ack_id = (const char*)(uintptr_t)p_rbtree_pos_key(pos);
    aw->pending = pending;
    aw->received = received;
    aw->wait_obj = wait_obj;
    // Without peers the zeroed count stays 0, which marks a plain wait.
    if (peers) aw->peers = *peers;
    // An id that is already registered keeps its first record, and the new one is freed.
    if (!p_rbtree_insert(&store->map, ack_key(aw->ack_id), (u64)(uintptr_t)aw)) kfree(aw);
  }
  mutex_unlock(&store->mutex);
}

void ack_stor_register_ack_waits(struct ack_stor* store, struct p_rbtree* pending, struct p_rbtree* received,
                                 struct ack_wait_obj* wait_obj) {
  ack_stor_register(store, pending, received, wait_obj, nullptr);
}

void ack_stor_register_grant_waits(struct ack_stor* store, struct p_rbtree* pending, struct p_rbtree* received,
                                   struct ack_wait_obj* wait_obj, const struct ack_wait_peers* peers) {
  ack_stor_register(store, pending, received, wait_obj, peers);
}

static bool ack_wait_peer_ok(const struct ack_wait* aw, u32 node_id) {
  // The second bound keeps the loop inside ids even if count is larger than the array.
  for (u32 i = 0; i < aw->peers.count && i < ACK_WAIT_MAX_PEERS; i++)
    if (aw->peers.ids[i] == node_id) return true;
  return false;
}

// A grant completes only a grant wait with node_id among its peers, a plain ack only a plain wait.
static bool ack_stor_complete(struct ack_stor* store, const char* ack_id, bool grant, u32 node_id) {
  bool found = false;
  mutex_lock(&store->mutex);
  struct p_rbtree_pos pos = p_rbtree_find(&store->map, ack_key(ack_id));
  // A mismatch leaves the registration in place for the right answer: with peers 3 and 7, a grant
  // from node 5 or a plain ack changes nothing, and a later grant from 7 still completes the wait.
  if (!p_rbtree_pos_valid(pos) ||
      (grant ? !ack_wait_peer_ok(ack_wait_of(pos), node_id) : ack_wait_of(pos)->peers.count != 0)) {
    mutex_unlock(&store->mutex);
    return false;
  }
  struct ack_wait* aw = ack_wait_of(pos);
  mutex_lock(&aw->wait_obj->mutex);
  struct p_rbtree_pos el = p_rbtree_find(aw->pending, ack_key(ack_id));
  if (p_rbtree_pos_valid(el)) {
    // The key and value are read before the erase. The received map gets the waiter's own id text,
    // not the ack_id argument, which may not live as long.
    u64 key = p_rbtree_pos_key(el);
    u64 value = p_rbtree_pos_value(el);
    p_rbtree_insert(aw->received, key, value);
    p_rbtree_erase(aw->pending, key);
    // With three ids pending, the first two acks only move their entries and the third wakes the
    // sleeper.
    if (aw->pending->count == 0) wake_up_all(&aw->wait_obj->queue);
    found = true;
  }
  mutex_unlock(&aw->wait_obj->mutex);
  // The registration is used up even when the id had already left the pending map; the caller then
  // gets false.
  p_rbtree_erase(&store->map, ack_key(ack_id));
  kfree(aw);
  mutex_unlock(&store->mutex);
  return found;
}

bool ack_stor_received_ack(struct ack_stor* store, const char* ack_id) {
  return ack_stor_complete(store, ack_id, false, 0);
}

bool ack_stor_received_grant(struct ack_stor* store, const char* ack_id, u32 node_id) {
  return ack_stor_complete(store, ack_id, true, node_id);
}

bool ack_stor_wait4ack_completion(struct ack_stor*, struct p_rbtree* pending, struct ack_wait_obj* wait_obj,
                                  u32 timeout_ms) {
  mutex_lock(&wait_obj->mutex);
  if (pending->count) {
    DEFINE_WAIT(wait);
    // The task joins the queue before the mutex is released. An ack needs that mutex to empty the
    // map, so its wakeup cannot fall between the count check and the sleep.
    prepare_to_wait_exclusive(&wait_obj->queue, &wait, TASK_UNINTERRUPTIBLE);
    mutex_unlock(&wait_obj->mutex);
    if (timeout_ms) {
      // The remaining time is not returned, so a caller that wants to go on waiting has to track
      // its own deadline.
      schedule_timeout((long)msecs_to_jiffies(timeout_ms));
    } else {
      qelt_notice_once("uninterruptible wait timeout is zero");
      schedule();
    }
    mutex_lock(&wait_obj->mutex);
    finish_wait(&wait_obj->queue, &wait);
  }
  // Counted again under the mutex, so an ack that arrives just as the time runs out still gives
  // true.
  bool done = pending->count == 0;
  mutex_unlock(&wait_obj->mutex);
  return done;
}

// Ids already acknowledged have left the pending map and their records are freed, so only the
// unanswered ones are handled here. Afterwards no ack can reach the caller's maps through the
// store.
void ack_stor_unregister_ack_waits(struct ack_stor* store, struct p_rbtree* pending) {
  mutex_lock(&store->mutex);
  p_rbtree_for_each(pos, pending) {
    u64 key = p_rbtree_pos_key(pos);
    struct p_rbtree_pos reg = p_rbtree_find(&store->map, key);
    // Only a registration made for this pending map is ours to free; another waiter's stays.
    if (!p_rbtree_pos_valid(reg) || ack_wait_of(reg)->pending != pending) continue;
    struct ack_wait* aw = ack_wait_of(reg);
    p_rbtree_erase(&store->map, key);
    kfree(aw);
  }
  mutex_unlock(&store->mutex);
}

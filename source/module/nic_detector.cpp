// The NIC detector's lists of failed interfaces, each behind its own read-write semaphore.
#include "source/module/nic_detector.h"

#include <cstring>

#include "kernel/slab.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

struct nic_detector* nic_detector_construct(struct app* app) {
  struct nic_detector* det = (struct nic_detector*)os_kzalloc(sizeof(*det));
  det->app = app;
  plist_init(&det->local_list);
  plist_init(&det->peer_list);
  det->local_count = 0;
  det->peer_count = 0;
  init_rwsem(&det->local_sem);
  init_rwsem(&det->peer_sem);
  return det;
}

void nic_detector_destruct(struct nic_detector* det) {
  if (!det) return;
  plist_uninit(&det->local_list);
  plist_uninit_kfree_data(&det->peer_list);
  kfree(det);
}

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

static bool nic_detect_peer_entry_same(const struct nic_detect_peer_entry* e, struct node_conn_pool* pool,
                                       const struct nic_addr* local, const struct nic_addr* peer, bool with_local) {
  if (e->pool != pool || e->with_local != with_local || nic_addr_cmp(&e->peer, peer) != 0) return false;
  return !with_local || !local || nic_addr_cmp(&e->local, local) == 0;
}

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
    if (local ? (e->with_local && nic_addr_cmp(&e->local, local) == 0) : !e->with_local) {
      found = true;
      break;
    }
  }
  up_read(&det->peer_sem);
  return found;
}

s32 nic_detector_get_local_length(struct nic_detector* det) { return det->local_count.load(); }
s32 nic_detector_get_peer_length(struct nic_detector* det) { return det->peer_count.load(); }

// Unlinks and frees the peer entries that match; the caller holds peer_sem for writing.
template <typename Match>
static void nic_detector_drop_peers(struct nic_detector* det, Match match) {
  struct plist_node* n = det->peer_list.head;
  while (n) {
    struct plist_node* next = n->next;
    struct nic_detect_peer_entry* e = (struct nic_detect_peer_entry*)n->data;
    if (match(e)) {
      plist_remove_node(&det->peer_list, n);
      kfree(e);
      det->peer_count--;
    }
    n = next;
  }
}

void nic_detector_peer_recovered(struct nic_detector* det, const struct nic_addr* peer) {
  down_write(&det->peer_sem);
  nic_detector_drop_peers(det, [&](struct nic_detect_peer_entry* e) { return nic_addr_cmp(&e->peer, peer) == 0; });
  up_write(&det->peer_sem);
}

void nic_detector_forget_pool(struct nic_detector* det, struct node_conn_pool* pool) {
  down_write(&det->peer_sem);
  nic_detector_drop_peers(det, [&](struct nic_detect_peer_entry* e) { return e->pool == pool; });
  up_write(&det->peer_sem);
}

// Ack store: the acknowledgements that callers wait for, by ack id. A caller registers the ids of
// its pending map, the UDP handlers report each ack that arrives, and the caller waits until its
// pending map is empty or its time runs out, then unregisters what is left.
#pragma once

#include "kernel/mutex.h"
#include "kernel/types.h"
#include "kernel/wait.h"
#include "source/common/nodes/p_rbtree.h"

// The caller's wait object: its maps change under mutex, it sleeps on queue.
struct ack_wait_obj {
  struct mutex mutex;
  struct wait_queue_head queue;
};

// The servers whose lock grant may complete a wait: the node the request went to, or the members
// of its mirror group.
#define ACK_WAIT_MAX_PEERS 2
struct ack_wait_peers {
  u32 ids[ACK_WAIT_MAX_PEERS];
  u32 count;
};

// One registered ack id; the text is the caller's (it lives as long as the pending map).
struct ack_wait {
  const char* ack_id;
  struct p_rbtree* pending;
  struct p_rbtree* received;
  struct ack_wait_obj* wait_obj;
  struct ack_wait_peers peers;  // count 0: no lock grant completes this wait
};

struct ack_stor {
  struct p_rbtree map;  // ack id text -> ack_wait
  struct mutex mutex;
};

// String comparison of two ack id texts held as map keys.
int compare_ack_stor_map_elems(u64 a, u64 b);

void ack_stor_init(struct ack_stor* store);
// Removes and frees every registration left.
void ack_stor_uninit(struct ack_stor* store);
void ack_wait_obj_init(struct ack_wait_obj* wait_obj);

// Pending and received maps are keyed by ack id text (compare_ack_stor_map_elems); a pending
// element's value points at a caller record whose first member is that same text.
void ack_stor_register_ack_waits(struct ack_stor* store, struct p_rbtree* pending, struct p_rbtree* received,
                                 struct ack_wait_obj* wait_obj);
// The same for waits that a lock grant from one of peers may complete.
void ack_stor_register_grant_waits(struct ack_stor* store, struct p_rbtree* pending, struct p_rbtree* received,
                                   struct ack_wait_obj* wait_obj, const struct ack_wait_peers* peers);
bool ack_stor_received_ack(struct ack_stor* store, const char* ack_id);
// A lock grant sent by server node_id: it completes only a wait registered with that server among
// its peers; false (nothing changed) otherwise.
bool ack_stor_received_grant(struct ack_stor* store, const char* ack_id, u32 node_id);
// One sleep of at most timeout_ms (0: until woken); true when the pending map is empty.
bool ack_stor_wait4ack_completion(struct ack_stor* store, struct p_rbtree* pending, struct ack_wait_obj* wait_obj,
                                  u32 timeout_ms);
void ack_stor_unregister_ack_waits(struct ack_stor* store, struct p_rbtree* pending);

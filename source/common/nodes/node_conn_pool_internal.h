// Helpers that the connection pool's files share: the transport record of a pool, the NIC
// detector's table, the local node's pool, configuration switches and interface tests.
#pragma once

#include "kernel/types.h"
#include "source/common/nodes/conn_ctx.h"

struct nic_addr;
struct node_conn_pool;

// Null when the pool was built without a transport record.
struct conn_ctx* node_conn_pool_cctx(struct node_conn_pool* pool);
// The NIC detector's table, or null when nothing is put under detection.
static inline const struct conn_nic_detector_ops* node_conn_pool_detector(struct conn_ctx* cc) {
  return cc ? cc->nic_detector_ops : nullptr;
}
struct node_conn_pool* node_conn_pool_local_pool(struct node_conn_pool* pool);
bool node_conn_pool_multi_channel(struct conn_ctx* cc);
bool node_conn_pool_rdma_enabled(struct conn_ctx* cc);
const char* node_conn_pool_state_word(s32 state);
// The subnet filter's test of one interface: empty filter and loopback pass.
bool node_conn_pool_nic_passes_subnet(struct conn_ctx* cc, const struct nic_addr* nic);
struct nic_addr* node_conn_pool_find_local_live(struct node_conn_pool* pool, const struct nic_addr* nic);
// Wakes one waiter for a socket or a slot, with the pool's mutex held. Waiters join and leave
// the queue only under that mutex, so its list is read without the queue's own lock and a
// release that nobody waits for wakes nothing.
void node_conn_pool_wake_waiter(struct node_conn_pool* pool);

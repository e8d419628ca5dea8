// Per-node pool of connected sockets over the node's NICs. This holds the pool's structure, its
// NIC list and port; taking and giving back sockets builds on it.
#pragma once

#include "kernel/mutex.h"
#include "kernel/semaphore.h"
#include "kernel/types.h"
#include "kernel/wait.h"
#include "source/common/lib/plist.h"

struct nodes_ctx;
struct node;

// The last good route: peer address (IPv4 in the first 4 bytes), IPv6 marker, socket transport.
struct node_conn_pool_route {
  u8 addr[16];
  s32 is_ipv6;
  s32 transport;
};

struct node_conn_pool {
  struct nodes_ctx* ctx;
  struct plist nics;       // owned nic_addr copies
  struct plist sock_list;  // every socket of the pool, idle or in use
  struct node* node;       // owner, not a counted reference
  u16 port;
  bool rdma_allowed;
  u32 idle_count;
  u32 open_count;
  u32 max_socks;
  u32 fallback_sec;
  u32 max_concurrent_attempts;
  u32 tcp_count;
  u32 rdma_count;
  struct node_conn_pool_route last_route;
  bool complete_fail;
  bool log_enabled;
  struct mutex mutex;
  struct wait_queue_head queue;
  struct semaphore attempt_sem;
};

// The pool copies the NIC list (a plist of nic_addr records).
struct node_conn_pool* node_conn_pool_construct(struct nodes_ctx* ctx, struct node* node, u32 port,
                                                const struct plist* nics);
void node_conn_pool_init(struct node_conn_pool* pool, struct nodes_ctx* ctx, struct node* node, u32 port,
                         const struct plist* nics);
void node_conn_pool_uninit(struct node_conn_pool* pool);
void node_conn_pool_destruct(struct node_conn_pool* pool);

// Appends copies of the pool's NIC records, in order, to the caller's empty list.
void node_conn_pool_dup_nic_list(struct node_conn_pool* pool, struct plist* out);
// Frees every record and node of such a copy; a null list is accepted.
void node_conn_pool_free_nic_list(struct plist* list);
bool node_conn_pool_nic_support_rdma(struct node_conn_pool* pool);
void node_conn_pool_set_rdma_allowed(struct node_conn_pool* pool, bool allowed);
// Replaces port (when non-zero) and NIC list, keeping each known NIC's local state; true when
// the port changed.
bool node_conn_pool_upd_interfaces(struct node_conn_pool* pool, u32 port, const struct plist* nics);
u16 node_conn_pool_get_port(struct node_conn_pool* pool);

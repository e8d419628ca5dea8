// Per-node pool of connected sockets over the node's NICs: which peer and local interfaces a new
// connection uses, how many sockets may exist, who waits for one, how sockets come back, are
// closed or swept, and how a changed NIC list of the node is merged in.
#pragma once

#include "kernel/mutex.h"
#include "kernel/semaphore.h"
#include "kernel/types.h"
#include "kernel/wait.h"
#include "kernel/workqueue.h"
#include "source/common/lib/plist.h"
#include "source/common/net/sock/nic_addr.h"

struct conn_ctx;
struct node;
struct node_host_lib;
struct qelt_sock;

// The last good route: peer address (IPv4 in the first 4 bytes), IPv6 marker, socket transport.
struct node_conn_pool_route {
  u8 addr[16];
  s32 is_ipv6;
  s32 transport;
};

struct node_conn_pool {
  struct conn_ctx* ctx;
  struct plist nics;       // owned nic_addr copies
  struct plist sock_list;  // every socket of the pool (struct qelt_sock*), idle or in use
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

// A working copy of a pool's NIC list with a position in it.
struct node_conn_pool_peer_cursor {
  struct plist copy;
  struct plist_node* pos;
};

// Ops of node_conn_pool_nic_atomic_op.
enum : int {
  NODE_CONN_POOL_IN_USE_INC = 0,
  NODE_CONN_POOL_IN_USE_DEC = 1,
  NODE_CONN_POOL_OPEN_SOCKS_INC = 2,
  NODE_CONN_POOL_OPEN_SOCKS_DEC = 3,
};

// Release work item: closes idle sockets over one NIC (or all of them) on the "xq" workqueue.
// It holds a reference to the pool's node so the pool outlives the item.
struct node_conn_pool_release_work {
  struct work_struct work;
  struct node_conn_pool* pool;
  struct nic_addr nic;
  bool nic_valid;
};

// --- structure -----------------------------------------------------------------------------------
// The pool copies the NIC list (a plist of nic_addr records).
struct node_conn_pool* node_conn_pool_construct(struct conn_ctx* ctx, struct node* node, u32 port,
                                                const struct plist* nics);
void node_conn_pool_init(struct node_conn_pool* pool, struct conn_ctx* ctx, struct node* node, u32 port,
                         const struct plist* nics);
void node_conn_pool_uninit(struct node_conn_pool* pool);
void node_conn_pool_destruct(struct node_conn_pool* pool);

// Appends copies of the pool's NIC records, in order, to the caller's empty list.
void node_conn_pool_dup_nic_list(struct node_conn_pool* pool, struct plist* out);
// Frees every record and node of such a copy; a null list is accepted.
void node_conn_pool_free_nic_list(struct plist* list);
bool node_conn_pool_nic_support_rdma(struct node_conn_pool* pool);
void node_conn_pool_set_rdma_allowed(struct node_conn_pool* pool, bool allowed);
u16 node_conn_pool_get_port(struct node_conn_pool* pool);
void node_conn_pool_set_nic_local_state(struct node_conn_pool* pool, const struct nic_addr* nic, s32 value);
// 0 when a NIC that the subnet filter lets through is up on both views, else 2.
int node_conn_pool_get_nic_state(struct node_conn_pool* pool);
void node_conn_pool_nic_atomic_op(struct node_conn_pool* pool, const struct nic_addr* nic, int op);
void node_conn_pool_get_sock_conn_by_peer_nic(struct node_conn_pool* pool, const struct nic_addr* peer,
                                              struct plist* local_list, u32* counter);
int node_conn_pool_get_peer_full_name(struct node_conn_pool* pool, const struct nic_addr* peer, size_t size, char* buf,
                                      bool* is_fallback);
void __node_conn_pool_stats_add_nic(struct node_conn_pool* pool, s32 kind);
void __node_conn_pool_stats_rm_nic(struct node_conn_pool* pool, s32 kind);

// --- route logs (pool locked) --------------------------------------------------------------------
void __node_conn_pool_set_complete_fail(struct node_conn_pool* pool);
void __node_conn_pool_set_conn_succ(struct node_conn_pool* pool, const u8* addr, s32 is_ipv6, s32 transport);
bool __node_conn_pool_equals_last_succ(struct node_conn_pool* pool, const u8* addr, s32 transport);
bool __node_conn_pool_is_last_succ_init(struct node_conn_pool* pool);
bool __node_conn_pool_need_print_conn_log_msg(struct node_conn_pool* pool, const u8* addr, s32 transport);
bool __node_conn_pool_need_print_conn_failed_log_msg(struct node_conn_pool* pool, const u8* addr, s32 transport);

// --- acquisition ---------------------------------------------------------------------------------
void node_conn_pool_peer_cursor_init(struct node_conn_pool_peer_cursor* cur, struct node_conn_pool* pool);
void node_conn_pool_peer_cursor_uninit(struct node_conn_pool_peer_cursor* cur);
struct nic_addr* node_conn_pool_find_prefer_peer_nic(struct node_conn_pool_peer_cursor* cur, struct conn_ctx* cc,
                                                     bool rdma_ok);
// A connected socket the caller owns until it releases or invalidates it; null on a fatal
// signal, on the limit without may_wait, or when every route failed.
struct qelt_sock* node_conn_pool_acquire_sock_ex(struct node_conn_pool* pool, bool may_wait, bool take_any);
struct qelt_sock* node_conn_pool_acquire_sock(struct node_conn_pool* pool);

// --- connection setup ----------------------------------------------------------------------------
struct qelt_sock* node_conn_pool_acquire_sock_connect(struct node_conn_pool* pool, struct nic_addr* local,
                                                      const struct nic_addr* peer, bool first_route);
struct qelt_sock* node_conn_pool_sock_construct_and_connect(struct node_conn_pool* pool, struct nic_addr* local,
                                                            const struct nic_addr* peer, bool first_route,
                                                            bool* local_down);
bool __node_conn_pool_apply_sock_opts_conn(struct node_conn_pool* pool, struct qelt_sock* sock);
bool __node_conn_pool_apply_sock_opts_pre_conn(struct node_conn_pool* pool, struct qelt_sock* sock);
int node_conn_pool_check_sock_connect(struct node_conn_pool* pool, const struct nic_addr* local,
                                      const struct nic_addr* peer);
// 0 when a socket binds to the NIC, 1 when it does not (always for RDMA), 2 when untestable.
int node_conn_pool_check_local_nic_state(const struct nic_addr* local);

// --- release, invalidation, idle sockets ---------------------------------------------------------
void node_conn_pool_release_sock(struct node_conn_pool* pool, struct qelt_sock* sock);
void node_conn_pool_invalidate_sock(struct node_conn_pool* pool, struct qelt_sock* sock);
void __node_conn_pool_invalidate_special_sock(struct node_conn_pool* pool, struct qelt_sock* sock,
                                              bool already_idle_accounted);
u32 __node_conn_pool_invalidate_available_socks(struct node_conn_pool* pool, const struct nic_addr* nic,
                                                bool only_unused);
u32 node_conn_pool_disconn_available_sock(struct node_conn_pool* pool);
void __node_conn_pool_reset_socks_idle_flag(struct node_conn_pool* pool);
u32 node_conn_pool_disconn_and_reset_idle_sock(struct node_conn_pool* pool);
u32 __node_conn_pool_invalidate_low_priority_socks(struct node_conn_pool* pool, const struct nic_addr* preferred);
int node_conn_pool_release_invalid_sock_async(struct node_conn_pool* pool, const struct nic_addr* nic);
void qelt_conn_release_sock_async_cb(struct work_struct* work);
void __node_conn_pool_release_invalid_sock_by_node(struct node_host_lib* store, const struct nic_addr* nic);
void node_conn_pool_release_invalid_sock(struct conn_ctx* cc, const struct nic_addr* nic);
void release_single_node_low_priority_conns(struct node_conn_pool* pool, bool rdma_ok);
void release_nodes_low_priority_conns(struct node_host_lib* store, bool rdma_ok);
void node_conn_pool_release_low_priority_sock(struct conn_ctx* cc);
// Replaces port (when non-zero) and NIC list, keeping each known NIC's local state; true when
// the port changed.
bool node_conn_pool_upd_interfaces(struct node_conn_pool* pool, u32 port, const struct plist* nics);

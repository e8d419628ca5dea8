// The transport record of a mount: what the sockets, the connection pools, the node stores and
// the request library read of the client object (configuration, filters, node stores, the maps
// they read, the local node, "xq", the in-flight and reference counters, the message buffers and
// the run-time switches of the transport). The client object holds it by value as `conn` and hands
// it to those floors, which see nothing else of the client object; tests of those floors hold a
// bare record.
#pragma once

#include <atomic>

#include "kernel/atomic.h"
#include "kernel/completion.h"
#include "kernel/types.h"

struct cfg;
struct net_filter;
struct node;
struct node_host_lib;
struct mirror_mapper;
struct workqueue_struct;
struct buff_stor;
struct node_conn_pool;
struct nic_addr;
struct conn_ctx;
struct endpoint_addr;

// The NIC detector as the pools see it. The detector runs above the pools, so the client object
// fills this table and the pools call through it; without a table nothing is put under detection.
struct conn_nic_detector_ops {
  // 0 when a new entry was added, -1 when the record is listed already.
  int (*local_entry_add)(struct conn_ctx* cc, struct nic_addr* local) = nullptr;
  // 0 when a new entry was added, -1 when an equal one is listed already.
  int (*peer_entry_add)(struct conn_ctx* cc, struct node_conn_pool* pool, const struct nic_addr* local,
                        const struct nic_addr* peer, bool with_local) = nullptr;
  // True when the pair is under detection.
  bool (*check_peer_entry)(struct conn_ctx* cc, struct node_conn_pool* pool, const struct nic_addr* local,
                           const struct nic_addr* peer) = nullptr;
  // Drops every entry of a pool that is being torn down.
  void (*forget_pool)(struct conn_ctx* cc, struct node_conn_pool* pool) = nullptr;
};

struct conn_ctx {
  struct cfg* cfg;
  struct net_filter* subnet_filter;    // storage-network prefixes; null or empty: any
  struct net_filter* tcp_only_filter;  // rdma_excluded_ips
  struct node* local_node;             // the client's own node, once built
  // The three node stores, in the client object's order: management, metadata, storage.
  struct node_host_lib* mgr_nodes;
  struct node_host_lib* mds_nodes;
  struct node_host_lib* oss_nodes;
  atomic64_t all_nodes_references;     // node references alive; the leak check at unmount
  struct mirror_mapper* meta_mirrors;  // metadata mirror groups, for the root owner
  const struct conn_nic_detector_ops* nic_detector_ops;
  struct workqueue_struct* xq_wq;
  atomic64_t all_inflight_async_works;  // queued work of the mount; unmount waits for zero
  struct completion async_works_done;   // signalled when that count drops to zero
  struct buff_stor* buff_stor;          // receive buffers of every exchange
  bool cluster_is_ipv6;                 // guarded by the client object's cluster_addr_lock
  std::atomic<bool> retry;              // requests may go on retrying
  std::atomic<bool> brain_split;        // the management server is out of reach
  std::atomic<bool> dump_msg;           // log and dump every exchange
  // The client object's UDP message server, set while it is initialised: answers to datagrams
  // go out through its current socket under its mutex, with its socket switch after a failure.
  ssize_t (*udp_send)(struct conn_ctx* cc, const struct endpoint_addr* to, const void* buf, size_t len);
};

// Starts a zero-filled record: counters at zero, the completion ready, retry on.
void conn_ctx_init(struct conn_ctx* cc);

// Queued work of the mount: one more, and one finished (waking an unmount that waits for zero).
static inline void conn_ctx_inflight_inc(struct conn_ctx* cc) { atomic64_inc(&cc->all_inflight_async_works); }
void conn_ctx_inflight_dec(struct conn_ctx* cc);

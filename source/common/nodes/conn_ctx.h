// What the connection pools and the request/response library need of the client object: its
// configuration, filters, node stores, NIC detector, "xq" workqueue, in-flight counter, message
// buffer store and run-time switches. The client object owns one record and hands it out through
// app_conn_ctx; the pools reach it from their nodes_ctx's app.
#pragma once

#include <atomic>

#include "kernel/atomic.h"
#include "kernel/types.h"

struct app;
struct cfg;
struct net_filter;
struct node_host_lib;
struct nic_detector;
struct workqueue_struct;
struct buff_stor;
struct wait_queue_head;
struct nodes_ctx;

struct conn_ctx {
  struct nodes_ctx* nodes = nullptr;  // the cluster records' context (local node)
  const struct cfg* cfg = nullptr;
  const struct net_filter* subnet_filter = nullptr;  // storage-network prefixes; null or empty: any
  const struct net_filter* tcp_only = nullptr;       // rdma_excluded_ips
  bool cluster_is_ipv6 = false;
  // The three node stores, in the client object's order: management, metadata, storage.
  struct node_host_lib* mgr_nodes = nullptr;
  struct node_host_lib* mds_nodes = nullptr;
  struct node_host_lib* osd_nodes = nullptr;
  struct nic_detector* nic_detector = nullptr;
  struct workqueue_struct* xq = nullptr;
  atomic64_t* inflight = nullptr;                 // queued work of the mount; unmount waits for zero
  struct wait_queue_head* inflight_wq = nullptr;  // woken when inflight drops (may be null)
  struct buff_stor* msg_buf_stor = nullptr;       // receive buffers of every exchange
  std::atomic<bool> retry{true};                  // requests may go on retrying
  std::atomic<bool> brain_split{false};           // the management server is out of reach
  std::atomic<bool> dump_msg{false};              // log and dump every exchange
};

// The client object's record: the head of `app`, so its handle is the record itself
// (conn_ctx_as_app). Tests of the lower layers make a bare record and use it as the handle.
struct conn_ctx* app_conn_ctx(struct app* app);
static inline struct app* conn_ctx_as_app(struct conn_ctx* ctx) { return reinterpret_cast<struct app*>(ctx); }

// What the UDP message server and the handlers of server-sent messages need of the client object:
// the connection record first (so that the same handle serves the connection pools and the
// request library), then the node stores' context, the local node, the UDP server, the ack store
// and the management address list with its lock (the only copy of the list in use).
#pragma once

#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/nodes/conn_ctx.h"

struct app;
struct cfg;
struct node;
struct udp_server;
struct ack_stor;

struct udp_ctx {
  struct conn_ctx conn;  // first: the client object's handle points here
  struct cfg* cfg;       // the same record as conn.cfg; the bound UDP port is written back into it
  struct node* local_node;
  struct udp_server* udp_server;
  struct ack_stor* ack_stor;
  char* cluster_addr;                     // the management addresses in use, comma-separated; owned
  struct rw_semaphore cluster_addr_lock;  // guards cluster_addr and conn.cluster_is_ipv6
  const char* mnt_src_path;               // announced in heartbeats
  const char* client_mnt_time;
};

// The record behind a handle made by udp_ctx_as_app.
static inline struct udp_ctx* app_udp_ctx(struct app* app) { return reinterpret_cast<struct udp_ctx*>(app); }
static inline struct app* udp_ctx_as_app(struct udp_ctx* ctx) { return reinterpret_cast<struct app*>(ctx); }
static inline struct conn_ctx* app_conn_ctx(struct app* app) { return &app_udp_ctx(app)->conn; }
static inline struct app* conn_ctx_as_app(struct conn_ctx* cc) { return reinterpret_cast<struct app*>(cc); }

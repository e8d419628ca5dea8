// Helpers that the connection pool's files share: the client's connection record of a pool, the
// local node's pool, configuration switches and interface tests.
#pragma once

#include "kernel/types.h"

struct app;
struct conn_ctx;
struct nic_addr;
struct node_conn_pool;

// Null when the pool's context has no client object (records built without one).
struct conn_ctx* node_conn_pool_cctx(struct node_conn_pool* pool);
struct app* node_conn_pool_app(struct node_conn_pool* pool);
struct node_conn_pool* node_conn_pool_local_pool(struct node_conn_pool* pool);
bool node_conn_pool_multi_channel(struct conn_ctx* cc);
bool node_conn_pool_rdma_enabled(struct conn_ctx* cc);
const char* node_conn_pool_state_word(s32 state);
// The subnet filter's test of one interface: empty filter and loopback pass.
bool node_conn_pool_nic_passes_subnet(struct conn_ctx* cc, const struct nic_addr* nic);
struct nic_addr* node_conn_pool_find_local_live(struct node_conn_pool* pool, const struct nic_addr* nic);

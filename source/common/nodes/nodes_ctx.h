// What the cluster records need of the client object, gathered in one record that the client
// object fills and hands to node stores, nodes and connection pools when it builds them.
#pragma once

#include "kernel/atomic.h"
#include "kernel/types.h"

struct app;
struct node;
struct mirror_mapper;

struct nodes_ctx {
  struct app* app;                     // the owning client object (not used by these records)
  atomic64_t* all_nodes_references;    // node references alive; the leak check at unmount
  struct node* local_node;             // the client's own node, once built
  struct mirror_mapper* meta_mirrors;  // metadata mirror groups, for the root owner
  u32 nr_conn_socks_pernode;
  u32 conn_fallback_sec;
  u32 conn_max_concurrent_attempts;
};

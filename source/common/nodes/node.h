// A node: the client's reference-counted record of one cluster member (mgr, mds, osd, client,
// agent) with the connection pool that reaches it. Every lookup hands out a counted reference;
// all of a mount's references are counted in its all_nodes_references.
#pragma once

#include <atomic>

#include "kernel/mutex.h"
#include "kernel/rbtree.h"
#include "kernel/refcount.h"
#include "kernel/time.h"
#include "kernel/types.h"
#include "kernel/wait.h"
#include "source/common/lib/codec.h"
#include "source/lib/bit_stor.h"

struct conn_ctx;
struct node_conn_pool;
struct plist;

enum : u32 {
  NODE_TYPE_INVALID = 0,
  NODE_TYPE_MDS = 1,
  NODE_TYPE_OSD = 2,
  NODE_TYPE_CLIENT = 3,
  NODE_TYPE_MGR = 4,
  NODE_TYPE_AGENT = 5,
};

// More references than this on one node is reported once as a leak.
#define NODE_REF_LEAK_LIMIT 40960

struct node {
  char* str_id;
  u32 num_id;
  u32 type;
  char* id_type_str;
  u32 version_code;
  char* version_str;
  struct bit_stor features;
  struct node_conn_pool* conn_pool;
  u64 udp_port;
  struct timespec64 last_hb_time;
  std::atomic<u64> in_store;
  std::atomic<u64> is_master;
  struct mutex mutex;
  struct wait_queue_head queue;
  refcount_t refcount;
  struct rb_node tree_link;
};

// A new node with one reference owned by the caller; the pool copies the NIC list.
struct node* node_construct(struct conn_ctx* ctx, const char* str_id, u32 num_id, u32 udp_port, u32 tcp_port,
                            const struct plist* nics);
void node_init(struct node* node, struct conn_ctx* ctx, const char* str_id, u32 num_id, u32 udp_port, u32 tcp_port,
               const struct plist* nics);
void node_uninit(struct node* node);
void __node_destruct(struct node* node);
void node_get(struct node* node);
void node_put(struct node* node);

void node_upd_last_hb_timeo(struct node* node);
void node_get_last_hb_timeo(struct node* node, struct timespec64* out);
// True when last_hb_time differs from old, waiting for a change at most timeout_ms.
bool node_wait_for_new_hb_timeo(struct node* node, const struct timespec64* old, s64 timeout_ms);
// True when the UDP port or the pool's port changed; a zero port never replaces.
bool node_upd_interfaces(struct node* node, u32 udp_port, u32 tcp_port, const struct plist* nics);
u16 node_get_udp_port(struct node* node);

const char* node_type_to_str(u32 type);
// The display text, owned by the node; "none" for a missing node.
const char* node_get_node_id_with_type_str(struct node* node);
// Drops the cached display text so it is rebuilt (after a change of type).
void node_reset_id_type_str(struct node* node);

void num_node_id_encode(num_node_id id, struct encode_ctx* ctx);
bool num_node_id_decode(struct decode_ctx* ctx, num_node_id* out);

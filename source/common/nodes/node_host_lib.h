// Node store: the known nodes of one node type (management, metadata or storage) by numeric id.
// Lookups hand out counted references. The management store tracks the master management
// server and whether all management addresses are known; the metadata store keeps the owner of
// the cluster's root directory.
#pragma once

#include <atomic>

#include "kernel/completion.h"
#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/nodes/node_tree.h"

struct conn_ctx;
struct node;
struct plist;
struct osd_mapper;

// Owner of the root directory as one value: u32 id in the low half, mirrored flag in bits 32-39.
// When mirrored, the id is a metadata mirror group id.
static inline u64 root_owner_make(u32 id, bool mirrored) { return (u64)id | ((u64)(mirrored ? 1 : 0) << 32); }
static inline u32 root_owner_id(u64 owner) { return (u32)owner; }
static inline bool root_owner_mirrored(u64 owner) { return ((owner >> 32) & 0xff) != 0; }

// Status codes of the lookups by storage target (rows of the status table).
enum : int {
  NODE_HOST_LIB_OK = 0,
  NODE_HOST_LIB_UNKNOWN_NODE = 5,  // "Unknown node"
  NODE_HOST_LIB_UNKNOWN_OSD = 15,  // "Unknown osd"
};

struct node_host_lib {
  struct conn_ctx* app;
  struct rw_semaphore rw_sem;
  struct completion* waiter;
  struct node_tree nodes;
  u64 root_owner;
  u32 type;
  std::atomic<u8> master_known;
  std::atomic<u8> all_mgr_ip_known;
};

struct node_host_lib* node_host_lib_construct(struct conn_ctx* ctx, u32 type);
void node_host_lib_init(struct node_host_lib* store, struct conn_ctx* ctx, u32 type);
void node_host_lib_uninit(struct node_host_lib* store);
void node_host_lib_destruct(struct node_host_lib* store);

// Consumes *node (and clears it); true when the node was inserted.
bool node_host_lib_add_or_update_node(struct node_host_lib* store, struct node** node);
// Makes the store hold exactly the fetched nodes (a plist of references, consumed); appends
// the ids added and removed to the two lists.
void node_host_lib_sync_nodes(struct node_host_lib* store, struct plist* fetched, struct plist* added,
                              struct plist* removed, struct node* local_node);
bool node_host_lib_del_node(struct node_host_lib* store, u32 num_id);
void __node_host_lib_handle_node_ver(struct node_host_lib* store, struct node* node);

struct node* node_host_lib_ref_node(struct node_host_lib* store, u32 num_id);
struct node* node_host_lib_ref_first_node(struct node_host_lib* store);
struct node* node_host_lib_ref_next_node(struct node_host_lib* store, struct node* node);
struct node* node_host_lib_ref_next_node_and_release_old(struct node_host_lib* store, struct node* node);
struct node* node_host_lib_ref_mgr_master(struct node_host_lib* store);
struct node* node_host_lib_ref_root_node(struct node_host_lib* store, u64* owner);
struct node* node_host_lib_ref_node_by_osd(struct node_host_lib* store, u16 target_id, struct osd_mapper* osds,
                                           int* status);
int node_host_lib_ref_all_nodes(struct node_host_lib* store, struct plist* list);
void node_host_lib_put_all_nodes(struct plist* list);

void node_host_lib_chk_mgr_master(struct node_host_lib* store);
bool node_host_lib_wait_for_mgr_master(struct node_host_lib* store, u32 timeout_ms);
void node_host_lib_upd_mgr_cluster_addr(struct node_host_lib* store);
bool node_host_lib_wait_for_get_all_mgr_ip(struct node_host_lib* store, u32 timeout_ms);

u64 node_host_lib_get_root_owner(struct node_host_lib* store);
bool node_host_lib_set_root_owner(struct node_host_lib* store, u64 owner, bool force);

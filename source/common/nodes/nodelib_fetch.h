// Fetches from the management server: the node lists, the storage-target, zone, state, mirror,
// standby and S3 tiering maps, and the two queries of a mount (access mode, cluster
// information). Each is one exchange whose reply fills lists that the caller owns and frees;
// a reply that fails a check still fills them, and the result is then false.
#pragma once

#include "kernel/types.h"

struct conn_ctx;
struct node;
struct plist;
struct list_view;

// Node list of a type: node references (one each) appended to nodes.
bool client_nodelib_fetch_nodes(struct conn_ctx* cc, struct node* mgr, u32 node_type, struct plist* nodes,
                                u32* root_owner, bool* root_mirrored);
bool client_nodelib_fetch_client_nodes_number(struct conn_ctx* cc, struct node* mgr, u32* count);
// u16 target ids and u32 node ids.
bool client_nodelib_fetch_osd_mappings(struct conn_ctx* cc, struct node* mgr, struct plist* osd_ids,
                                       struct plist* node_ids);
// u16 target ids and u16 zone ids.
bool client_nodelib_fetch_zone_mappings(struct conn_ctx* cc, struct node* mgr, struct plist* osd_ids,
                                        struct plist* zone_ids);
// Four u16 lists and two u8 lists.
bool client_nodelib_fetch_stats_and_mgroups(struct conn_ctx* cc, struct node* mgr, u32 node_type,
                                            struct plist* group_ids, struct plist* masters, struct plist* slaves,
                                            struct plist* state_ids, struct plist* reach, struct plist* consist);
bool client_nodelib_fetch_standby_groups(struct conn_ctx* cc, struct node* mgr, struct plist* group_ids,
                                         struct plist* masters, struct plist* slaves);
// u32 tiering ids and s3_tiering_cfg records (free with destroy_s3_tiering_cfg_list_elems).
bool client_nodelib_fetch_s3_info(struct conn_ctx* cc, struct node* mgr, struct plist* tiering_ids, struct plist* cfgs);

// Both ask the master management server of the management store.
bool client_nodelib_get_client_access_mode(struct conn_ctx* cc, const char* cluster_path, const char* client_id,
                                           const struct plist* nics, u32* mode);
bool client_nodelib_get_cluster_info(struct conn_ctx* cc, u64* cluster_uuid);

// Node references from a checked node-list view, with the record options of the reply.
bool decode_node_list(struct conn_ctx* cc, const struct list_view* view, struct plist* nodes, bool version_text,
                      bool nic_state, bool nic_link_layer);

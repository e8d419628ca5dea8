// The ordered trees that the quota, QoS and SLA services share: nodes keyed by entry id (QoS
// nodes, quota and QoS directory paths) and nodes keyed by project id (quota projects, SLA
// nodes), and the path tree of quota or QoS directories with its refresh from a fetched list,
// its searches and the private copy (`eid_path_map`) that readers render paths from.
#pragma once

#include "kernel/rbtree.h"
#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/storage/entry_info.h"

// Entry ids compare as unsigned numbers: the last (8-digit) number first, then the first, then
// the middle (4-digit) one.
int entry_id_u32_cmp(const struct entry_id_u32* a, const struct entry_id_u32* b);
static inline bool entry_id_u32_eq(const struct entry_id_u32* a, const struct entry_id_u32* b) {
  return a->first == b->first && a->last == b->last && a->middle == b->middle;
}

struct eid_rb {
  struct rb_node rb;
  struct entry_id_u32 eid;
};
struct eid_rb* eid_rb_find(const struct rb_root* root, const struct entry_id_u32* eid);
// Links node unless its id is present: the present node, or none once linked.
struct eid_rb* eid_rb_insert(struct rb_root* root, struct eid_rb* node);

struct project_rb {
  struct rb_node rb;
  u64 project_id;
};
struct project_rb* project_rb_find(const struct rb_root* root, u64 project_id);
struct project_rb* project_rb_insert(struct rb_root* root, struct project_rb* node);

// One quota or QoS directory of the last fetch.
struct eid_path_item {
  struct eid_rb key;
  char* path;  // owned, normalised
  u64 version;
  u64 project_id;  // quota directories only
};

// A manager's path tree, under its semaphore.
struct eid_path_tree {
  struct rw_semaphore rw_sem;
  u64 version;
  struct rb_root tree;
  const char* kind;  // "quota" or "qos", for its log lines
};

// One record of a fetch as the refresh reads it.
struct eid_path_rec {
  struct entry_id_u32 eid;
  const char* path;
  u64 project_id;
};
typedef void (*eid_path_rec_fn)(const void* recs, u32 i, struct eid_path_rec* out);

void eid_path_tree_init(struct eid_path_tree* t, const char* kind);
// Empties the tree under its semaphore; info "all <kind> path cleared".
void eid_path_tree_clear(struct eid_path_tree* t);
// Takes a fetched list of n records (n > 0): known ids get the new version and their new path,
// unknown ones are added, ids the list no longer has are removed. True when an entry was added
// or removed.
bool eid_path_tree_refresh(struct eid_path_tree* t, const void* recs, u32 n, eid_path_rec_fn rec);
// The project id of a directory; false when the id is not in the tree.
bool eid_path_tree_lookup(struct eid_path_tree* t, const struct entry_id_u32* eid, u64* project_id);
// Directories at or below path (absolute): the longest and the deepest of them as normalised
// copies that the caller frees; false (outputs untouched) when none, or for a bad path.
bool eid_path_tree_sub_dirs(struct eid_path_tree* t, const char* path, char** longest, char** deepest);
// The first entry, in tree order, with the longest path shorter than src_path (with prefix_only,
// only among the paths that src_path begins with); false when none. The path is copied into
// path_buf (path_len bytes) when given.
bool eid_path_tree_longest_shorter(struct eid_path_tree* t, const char* src_path, bool prefix_only,
                                   struct entry_id_u32* eid, u64* project_id, char* path_buf, size_t path_len);

// A private copy of a path tree: entry ids and owned paths, in the same order.
struct eid_path_map {
  struct rb_root tree;
};
void eid_path_map_cpy(struct eid_path_tree* t, struct eid_path_map* copy);
void eid_path_map_cpy_destroy(struct eid_path_map* copy);
const struct eid_path_item* search_item_for_eid_path_map(const struct eid_path_map* copy,
                                                         const struct entry_id_u32* key);

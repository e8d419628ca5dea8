// S3 tiering configuration store: the tiering configurations the management server reports,
// by tiering id. Refreshed by the core sync thread (at once after a wake-up); asked by rename and
// rmdir whether a directory holds or contains tiered directories.
#pragma once

#include "kernel/atomic.h"
#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/nodes/p_rbtree.h"

struct plist;
struct s3_tiering_cfg;

struct s3_stor {
  struct rw_semaphore rw_sem;
  struct p_rbtree map;  // u32 tiering id -> owned s3_tiering_cfg
  atomic_t update_now;
};

struct s3_stor* s3_stor_construct();
void s3_stor_init(struct s3_stor* store);
void s3_stor_uninit(struct s3_stor* store);
void s3_stor_destruct(struct s3_stor* store);

void s3_stor_wakeup(struct s3_stor* store);
// True when a wake-up is pending; each wake-up is consumed by one call.
bool s3_stor_need_update_now(struct s3_stor* store);
// Makes the store equal to the fetched configurations; the caller keeps and frees the lists.
void s3_stor_sync_tiering(struct s3_stor* store, struct plist* tiering_ids, struct plist* cfgs);
// True when some configuration lies at or below the directory; *longest and *deepest (owned by
// the caller, absent or from an earlier call) are replaced by copies of the longest and the
// deepest such path.
bool is_sub_dir_with_tiering(struct s3_stor* store, const char* dir_path, char** longest, char** deepest);
bool is_dentry_with_tiering(struct s3_stor* store, const char* entry_id, u32* tiering_id);
// Appends a deep copy of every configuration, ascending by tiering id (free with
// s3_tiering_cfg_free).
void s3_stor_get_tiering_cfg_as_lists(struct s3_stor* store, struct plist* list);
// The store's own deep copy: texts copied (absent timer and policy become empty), path
// normalised.
struct s3_tiering_cfg* s3_stor_cfg_dup(const struct s3_tiering_cfg* cfg);

// What the quota, QoS and SLA services read of the client's inodes, and the walks from a dentry
// towards the root of the mount that find the quota or QoS directory governing it. The file
// system registers the inode accessors (svc_inode_ops) when its inode layout is known; until
// then no inode has an entry id and every service lets its requests through.
#pragma once

#include "kernel/types.h"
#include "source/common/storage/entry_info.h"

struct dentry;
struct inode;

// The QoS directory that governs an inode, cached in the inode.
struct qos_dir_cache {
  u64 set;  // with eid, under the inode's i_lock
  struct entry_id_u32 eid;
};

struct svc_inode_ops {
  // The inode's entry id as a triple (read under its entry-info lock); -EINVAL when it does not
  // convert.
  int (*entry_id)(struct inode* inode, struct entry_id_u32* out);
  // The entry's project id from the metadata server's replies, 0 when none.
  u64 (*project_id)(struct inode* inode);
  struct qos_dir_cache* (*qos_cache)(struct inode* inode);
};
// Set by the file system at module load; read by every service.
extern const struct svc_inode_ops* svc_inode_ops;

int svc_inode_entry_id(struct inode* inode, struct entry_id_u32* out);
u64 svc_inode_project_id(struct inode* inode);
struct qos_dir_cache* svc_inode_qos_cache(struct inode* inode);

// The deepest levels below the root of the mount that the quota and QoS lookups look at.
#define SVC_LIMIT_DEPTH 16
// The ancestor of dentry that lies limit levels below the root, or dentry itself when it is not
// deeper; none when no root is found within 4096 levels. No reference is taken.
struct dentry* get_limit_dentry(struct dentry* dentry, u32 limit);

// Walks from dentry up through at most count levels, holding a reference on each, and stops
// after the root of the mount or an entry with the root's id. The first level whose entry id
// match() accepts ends the walk: true, with that id in *eid.
typedef bool (*svc_dentry_match_fn)(void* ctx, struct dentry* dentry, const struct entry_id_u32* eid);
bool is_dentry_with_condition(void* ctx, struct dentry* dentry, u32 count, svc_dentry_match_fn match,
                              struct entry_id_u32* eid);

// Walks from dentry up through at most count levels, holding a reference on each: the project
// id that found() writes for the first level it answers true for; 0 when none does before the
// root of the mount (examined too) or the count ends the walk.
typedef bool (*svc_dentry_project_fn)(void* ctx, struct dentry* dentry, u64* project_id);
u64 get_upper_level_project_id(void* ctx, struct dentry* dentry, u32 count, svc_dentry_project_fn found);

// A dentry's path for a log line, written into buf (512 and, when too short, 4096 bytes are
// tried by the callers' buffers); the fixed text when it does not fit.
const char* svc_dentry_path(struct dentry* dentry, char* buf, int len);

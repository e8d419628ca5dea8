// QoS nodes, one per QoS directory of the management server's list, in the QoS manager's node
// tree, and the throttling that storage and metadata requests pass before they are sent: the
// request finds the QoS directory that governs its dentry, takes tokens from that node's
// buckets and, when they are short, waits on the node's queues until the refill timer or a
// deletion wakes it. Throttling delays requests and never fails them.
#pragma once

#include "kernel/refcount.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "source/module/eid_path_map.h"
#include "source/module/qos_ctl.h"

struct app;
struct dentry;
struct inode;

enum : u32 {
  QOS_NODE_LIVE = 1,
  QOS_NODE_DELETING = 2,
};

struct qos_node {
  struct eid_rb key;  // tree link and entry id
  struct app* client;
  refcount_t refcount;  // 1 for the tree, one per request being throttled
  u32 in_tree;
  u32 timer_armed;
  spinlock_t timer_lock;  // serialises re-arming, and the deleting test that forbids it
  u32 last_access;        // low 32 bits of jiffies
  u8 active;
  u32 state;
  struct qos_ctl ctl;
  char* path;  // owned
};

// The file operations' entry points. Each returns at once when the QoS switch is off, the
// manager has stopped or no QoS directory is known; a request waits at most about 15 s.
// Storage reads and writes (kind QOS_TYPE_READ or QOS_TYPE_WRITE):
void check_dir_stor_qos_throttling(struct dentry* dentry, u64 size, u32 kind);
// Metadata requests:
void check_dir_mds_qos_throttling(struct dentry* dentry);
// Page-cache work items that have no dentry: the inode's cached QoS directory.
void check_dir_stor_qos_throttling_cache(struct inode* inode, u64 size, u32 kind);
// Open: caches the governing QoS directory in the inode.
void update_dentry_qos_eid(struct dentry* dentry);

// 0 with the governing QoS directory's id, or -ENOENT.
int get_qos_dir_entry_id(struct dentry* dentry, struct entry_id_u32* out);
// Whether the dentry's own entry is a QoS directory (rmdir asks).
bool is_entry_with_qos(struct app* app, struct dentry* dentry);

void __check_dir_qos_throttling(struct app* app, const struct entry_id_u32* eid, u64 size, u32 kind, bool mds);
bool qos_node_wokenup_condition(struct qos_node* node, u32 type);
void qos_node_timer_cb(struct timer_list* timer);

// Drops a reference; the last frees the path and the node.
void qos_node_release(struct qos_node* node);

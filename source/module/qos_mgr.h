// The QoS manager of a mount: the node tree of the QoS directories and the thread
// "qelt_qos_mgr" that keeps it in step with the master management server once a second —
// reporting this client's consumption and taking its share of each limit, fetching the list of
// QoS directories, keeping their path tree and the nearest QoS directory above the mount source.
#pragma once

#include "kernel/rbtree.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "source/common/net/msg/nodes/qos_msgs.h"
#include "source/module/eid_path_map.h"
#include "source/os/os_thread.h"

struct app;
struct node_host_lib;
struct qos_node;

// Bytes of one consumption item in the report.
#define QOS_USAGE_REPORT_REC_LEN 72
#define QOS_MGR_PATH_LEN 4096
// The manager's round.
#define QOS_MGR_PERIOD_MS 1000

struct qos_mgr {
  struct os_thread thread;  // first; "qelt_qos_mgr"
  struct app* app;
  struct node_host_lib* mgr_nodes;
  rwlock_t lock;  // the node tree; taken with bottom halves disabled
  struct rb_root tree;
  u32 running;
  u32 tree_empty;
  u32 nearest_parent_valid;
  struct entry_id_u32 nearest_parent_eid;
  char* nearest_parent_path;  // QOS_MGR_PATH_LEN bytes
  struct eid_path_tree paths;
  u32 wakeups;
  void* report;  // the thread's report buffer, allocated once
  // The thread's: the records of the last fetch.
  u32 nr_datas;
  struct qos_data* datas;
};

struct qos_mgr* qos_mgr_construct(struct app* app);
void qos_mgr_destruct(struct qos_mgr* mgr);
void qos_mgr_wakeup(struct qos_mgr* mgr);

// One round of the thread (report, fetch, apply); the thread runs it once a second. Exposed for
// tests that drive the manager without its thread.
void qos_mgr_cycle(struct qos_mgr* mgr);
// The thread's exit: every node is released and removed.
void qos_node_destroy_all(struct qos_mgr* mgr);

void upd_entry_qos(struct qos_mgr* mgr, const struct qos_data* rec, bool global);
void qos_node_del(struct qos_mgr* mgr, const char* eid_text);
void qos_destroy_local_qos_path(struct qos_mgr* mgr);
// The node of an entry id with a reference, or none.
struct qos_node* qos_mgr_get_node(struct qos_mgr* mgr, const struct entry_id_u32* eid);

// Rename and rmdir (the directory operations call these):
bool is_sub_dir_with_qos(struct app* app, const char* path, char** longest, char** deepest);
// (rename_qos_path is in qos_exchange.h.)

// The /proc rows of "qos_info": a kmalloc'ed text the caller frees, or none when QoS is off.
char* fill_qos_info_datas(struct app* app);

// How many of n consumption items fit a report buffer of buf_size bytes.
u64 qos_mgr_usage_fit(u64 n, u64 buf_size);

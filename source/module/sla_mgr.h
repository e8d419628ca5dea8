// The SLA service's records: a tree of SLA nodes, one per directory with an SLA setting, holding
// its counters and its latency and I/O-pattern buckets, under a read-write spinlock, and the
// entry-id-to-path map. The SLA query's answer reads them; the thread that fills them comes with
// the service.
#pragma once

#include "kernel/rbtree.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "source/common/lib/codec_records.h"
#include "source/common/storage/entry_info.h"
#include "source/module/sla_eid_path_map.h"
#include "source/os/os_thread.h"

struct app;

#define SLA_NODE_COUNTERS 4

struct sla_node {
  struct rb_node rb;
  struct entry_id_u32 eid;
  u64 counters_1[SLA_NODE_COUNTERS];
  u64 counters_2[SLA_NODE_COUNTERS];
  struct sla_bucket sla_bucket_1[SLA_BUCKET_COUNT];
  struct sla_bucket sla_bucket_2[SLA_BUCKET_COUNT];
  struct io_pattern_bucket io_pattern_bucket_1[SLA_IO_PATTERN_BUCKET_COUNT];
  struct io_pattern_bucket io_pattern_bucket_2[SLA_IO_PATTERN_BUCKET_COUNT];
  char* path;   // owned
  bool report;  // false when the node came from the SLA configuration
};

struct sla_mgr {
  struct os_thread thread;  // first; "qelt_sla_mgr", not started yet
  struct app* app;
  rwlock_t lock;  // guards tree
  struct rb_root tree;
  u64 count;
  // The client's entry-id-to-path map, whose paths the SLA answer prefers to the nodes' own.
  struct eid_path_map paths;
};

struct sla_mgr* sla_mgr_construct(struct app* app);
void sla_mgr_destruct(struct sla_mgr* mgr);

// Orders entry ids number by number: first, eight-digit, four-digit.
int sla_eid_cmp(const struct entry_id_u32* a, const struct entry_id_u32* b);

// The node of an entry id, made (zeroed, with a copy of path) when missing; under the write lock.
struct sla_node* sla_mgr_get_or_add_node(struct sla_mgr* mgr, const struct entry_id_u32* eid, const char* path,
                                         bool report);
// Visits every node in tree order under the read lock; fn must not sleep.
typedef void (*sla_node_visit_fn)(const struct sla_node* node, void* arg);
void sla_mgr_for_each_node(struct sla_mgr* mgr, sla_node_visit_fn fn, void* arg);

// The SLA accounting of a mount: one SLA node per project of the quota directories, plus the
// root node of project 0 ("/"). Every finished storage read and write is counted on the node of
// its file's project (bytes, requests, latency and size histograms); the thread "qelt_sla_mgr"
// turns the totals into per-second rates over each sampling interval and keeps the nodes in
// step with the quota directories. The management server's "get sla" query reads the nodes.
#pragma once

#include "kernel/rbtree.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "source/common/lib/codec_records.h"
#include "source/common/storage/entry_info.h"
#include "source/module/eid_path_map.h"
#include "source/os/os_thread.h"

struct app;
struct file;
struct entry_extend_infos;

enum : u32 {
  SLA_KIND_READ = 0,
  SLA_KIND_WRITE = 1,
};

// The histograms' buckets: lower bound and name; the last record (-1, "WARN") ends the table.
struct sla_bucket_def {
  s64 bound;
  const char* name;
};
extern const struct sla_bucket_def __QELT_SLA_ENTRY_ARRAY[SLA_BUCKET_COUNT + 1];
extern const struct sla_bucket_def __QELT_IO_PATTERN_ENTRY_ARRAY[SLA_IO_PATTERN_BUCKET_COUNT + 1];
u32 sla_latency_bucket(u64 elapsed_us);
u32 sla_size_bucket(u64 bytes);

// Counters are added atomically by requests and read and stored atomically by the thread and
// the query, all under the tree's read lock.
#define sla_ld(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define sla_st(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

// Buckets hold the read count in val1 and the write count in val2.
struct sla_node {
  struct project_rb key;  // tree link and project id
  struct entry_id_u32 eid;
  u8 used;
  struct app* client;
  u64 bytes[2];
  u64 ops[2];
  u64 prev_bytes[2];
  u64 prev_ops[2];
  u64 rate_bytes[2];
  u64 rate_ops[2];
  struct sla_bucket latency[SLA_BUCKET_COUNT];
  struct sla_bucket prev_latency[SLA_BUCKET_COUNT];
  struct sla_bucket rate_latency[SLA_BUCKET_COUNT];
  struct io_pattern_bucket size[SLA_IO_PATTERN_BUCKET_COUNT];
  struct io_pattern_bucket prev_size[SLA_IO_PATTERN_BUCKET_COUNT];
  struct io_pattern_bucket rate_size[SLA_IO_PATTERN_BUCKET_COUNT];
  char* path;  // owned
};

struct sla_mgr {
  struct os_thread thread;  // first; "qelt_sla_mgr"
  struct app* app;
  rwlock_t lock;  // the tree
  struct rb_root tree;
  u32 running;
  u32 is_sla_empty_without_root;
  u32 interval;  // seconds
  u32 nr_infos;  // the directory list last taken
  struct entry_extend_infos* infos;
  u64 local_append_write_times;
  u64 global_append_write_times;
  // The thread's: whether the root node exists and when the current interval began.
  bool root_added;
  bool sampling;
  u64 t0_ms;
};

struct sla_mgr* sla_mgr_construct(struct app* app);
void sla_mgr_destruct(struct sla_mgr* mgr);

// The file operations' entry points, after each finished read or write: the file (or none),
// the bytes and the elapsed microseconds.
void sla_mgr_account_read(struct app* app, struct file* file, u64 bytes, u64 elapsed_us);
void sla_mgr_account_write(struct app* app, struct file* file, u64 bytes, u64 elapsed_us);
void sla_mgr_io_account(struct app* app, struct file* file, u64 bytes, u32 kind, u64 elapsed_us);
void sla_upd_entry_item(struct app* app, u64 project_id, u64 bytes, u32 kind, u64 elapsed_us);
// Local O_APPEND writes and writes under the cluster append lock.
void sla_mgr_count_local_append(struct app* app);
void sla_mgr_count_global_append(struct app* app);

// Adds the node of the item's project unless it exists.
void update_entry_sla_cfg(struct sla_mgr* mgr, const struct entry_extend_infos* item);
// One round of the thread: rates of the interval that ended, the directory list, the snapshot.
// Returns the next wait in milliseconds. Exposed for tests that drive it without the thread.
u32 sla_mgr_cycle(struct sla_mgr* mgr);

// Visits every node in tree order under the read lock; fn must not sleep.
typedef void (*sla_node_visit_fn)(const struct sla_node* node, void* arg);
void sla_mgr_for_each_node(struct sla_mgr* mgr, sla_node_visit_fn fn, void* arg);

// The /proc rows of "sla_info": kmalloc'ed texts the caller frees.
char* fill_sla_info_datas(struct app* app);
char* fill_sla_full_info_datas(struct app* app);

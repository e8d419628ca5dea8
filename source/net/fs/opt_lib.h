// The data path's request records and their engine: one `qelt_opt_lib_req` per exchange with
// one storage target, the step tables that build, send and take apart each kind of exchange
// (chunk read, chunk write, fsync, target capacity, chunk-file attributes), the process-wide pools
// the records and their header buffers come from, and `qelt_ops_opt_lib_comm`, which drives a
// whole list of records over pooled sockets with one poll per pass in the caller's thread.
#pragma once

#include "kernel/list.h"
#include "kernel/slab.h"
#include "kernel/types.h"
#include "kernel/uio.h"

#define QELT_BH_BUF_SIZE 8192
#define QELT_BH_POOL_RESERVE 256

extern struct kmem_cache* qelt_bh_cache;
extern mempool_t* qelt_bh_pool;

struct app;
struct node;
struct qelt_sock;
struct rdma_info;
struct remote_io_info;

// Engine states of a request.
enum : u32 {
  qelt_opt_lib_req_prepare = 0,
  qelt_opt_lib_req_send_header = 1,
  qelt_opt_lib_req_send_payload = 2,
  qelt_opt_lib_req_recv_header = 3,
  qelt_opt_lib_req_recv_payload = 4,
  qelt_opt_lib_sock_invalidate = 5,
  qelt_opt_lib_req_release_state = 6,
  qelt_opt_lib_req_retry_wait = 7,
  qelt_opt_lib_req_done = 8,
};

#define OPT_LIB_LOG_NEED_RETRY 0x1  // "remote need retry" logged for this record
#define OPT_LIB_LOG_UNABLE 0x2      // "unable to comm" logged for this record

// One exchange with one storage target. Fsync records end after `done`, capacity and
// chunk-file attribute records after `left`: the engine touches the later fields only for the
// read and write tables.
struct qelt_opt_lib_req {
  struct list_head list;
  u32 state;
  u8 log_flags;
  char* header_buf;  // from qelt_bh_pool while an attempt runs
  u16 osd_id;        // the id the stripe pattern names (target, mirror group or standby group)
  u16 osd_used;      // the storage target addressed after group resolution
  bool use_slave;
  struct node* node;  // counted reference while an attempt runs
  struct qelt_sock* sock;
  u32 header_len;
  s64 result;  // bytes, or a negated status
  u64 done;
  u64 left;
  // --- read and write records only ---
  u64 size;
  struct iov_iter payload_iter;
  s64 offset;
  u64 local_offset;
  bool written_before;
  bool block_pending;
  u64 expected;
  struct rdma_info* rdma_info;
  struct iov_iter caller_iter;
};

#define OPT_LIB_FSYNC_REQ_SIZE offsetof(struct qelt_opt_lib_req, left)
#define OPT_LIB_SHORT_REQ_SIZE offsetof(struct qelt_opt_lib_req, size)

struct opt_lib_ctx;

// The caller context of reads and writes: restores a record's working iterator.
typedef int (*opt_lib_next_iter_fn)(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req);
struct opt_lib_iter_ctx {
  opt_lib_next_iter_fn next_iter;
  opt_lib_next_iter_fn second;  // always none
};

// The caller context of fsync: the caller's uid, its three flags and the records.
struct opt_lib_fsync_ctx {
  u32 uid;
  bool first, second, third;
  struct list_head reqs;
};

// The caller context of the chunk-file attributes query.
struct path_info;
struct opt_lib_attr_ctx {
  const char* eid;
  const struct path_info* path_info;
  struct list_head reqs;
};

#define OPT_LIB_FLAG_SWITCH_MIRROR 0x1  // a failed request may switch to the other copy
#define OPT_LIB_FLAG_RETRY_AGAIN 0x2    // status 22 ("remote need retry") is retried
#define OPT_LIB_FLAG_NO_RETRY 0x4       // never retried

struct opt_lib_ops {
  bool (*selected_osd_check)(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req, u64 combined_state);
  u32 (*prepare_header)(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req);
  int (*send_payload)(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req);
  int (*rcv_header)(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req);
  int (*recv_payload)(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req);
  void (*dbg_send_fail)(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req);
  void (*dbg_sock)(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req);
  u32 flags;
  const char* name;
};

extern const struct opt_lib_ops read_file_ops, write_file_ops, fsyncOps, stat_osd_ops, stats_chunk_file_size_ops;

// One engine call: the table, the mount, the caller's context, the file's descriptor (none for
// capacity requests), the records and the engine's counters.
struct opt_lib_ctx {
  const struct opt_lib_ops* ops;
  struct app* app;
  void* caller_ctx;
  struct remote_io_info* rio;
  struct list_head* reqs;
  u32 nr_reqs;
  u32 retry_waiters;
  u32 done;
  u32 socks_held;
  u32 deferred_no_sock;
  u32 deferred_no_buf;
  struct list_head poll_set;
  u32 nr_polled;
  bool poll_failed;
  bool poll_logged;
  bool unable_logged;
  u32 retry_count;
  u32 max_retries;
  unsigned long first_wait;  // jiffies; 0 until a target was first found unavailable
  bool is_gds_io;
  bool is_rdma_io;
};

// --- pools --------------------------------------------------------------------------------------
// Creates "qelt_bhcache" and its pool; on failure destroys what it made and returns false.
bool qelt_ops_opt_lib_init_emergency_pools();
// Destroys the pool and the cache where they exist; harmless when they were never made.
void qelt_ops_opt_lib_release_emergency_pools();

// --- record set-up ------------------------------------------------------------------------------
void qelt_ops_opt_lib_init_readfile_state(struct qelt_opt_lib_req* req, s64 offset, u64 local_offset, u64 size,
                                          u16 osd_id);
void qelt_ops_opt_lib_init_writefile_state(struct qelt_opt_lib_req* req, u64 local_offset, u64 size, u16 osd_id,
                                           s64 offset);
void qelt_ops_opt_lib_init_fsync_state(struct opt_lib_fsync_ctx* fctx, struct qelt_opt_lib_req* req, u16 osd_id);
void qelt_ops_opt_lib_init_stat_stor_state(struct list_head* list, struct qelt_opt_lib_req* req, u16 osd_id);
void qelt_ops_opt_lib_init_stat_chunk_file_size(struct list_head* list, struct qelt_opt_lib_req* req, u16 osd_id);

int readfile_next_iter(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req);
int writefile_next_iter(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req);

// --- the engine ---------------------------------------------------------------------------------
// Runs the batch until every record has its final `result`.
void qelt_ops_opt_lib_comm(struct app* app, struct remote_io_info* rio, struct list_head* reqs,
                           const struct opt_lib_ops* ops, void* caller_ctx);
void qelt_ops_opt_lib_readfile_comm(struct app* app, struct remote_io_info* rio, struct list_head* reqs,
                                    opt_lib_next_iter_fn next_iter, opt_lib_next_iter_fn second);
void qelt_ops_opt_lib_writefile_comm(struct app* app, struct remote_io_info* rio, struct list_head* reqs,
                                     opt_lib_next_iter_fn next_iter, opt_lib_next_iter_fn second);
void qelt_ops_opt_lib_fsync_comm(struct app* app, struct remote_io_info* rio, struct opt_lib_fsync_ctx* fctx);
void qelt_ops_opt_lib_stat_storage_comm(struct app* app, struct list_head* reqs);
void qelt_ops_opt_lib_stat_chunk_file_size_comm(struct app* app, struct remote_io_info* rio,
                                                struct opt_lib_attr_ctx* actx);

// The name of a record's node for log lines ("none" without one).
const char* opt_lib_req_node_str(const struct qelt_opt_lib_req* req);
// The handle id of the call for log lines ("" without a descriptor).
const char* opt_lib_ctx_fh_str(const struct opt_lib_ctx* ctx);

// Two services of the core sync object: registration with every metadata server by heartbeats
// that each server acknowledges, and the delayed unlocks, releases of cluster-wide locks that
// failed because the server was unreachable, resent on the "cq" workqueue until it answers.
#pragma once

#include <atomic>

#include "kernel/mutex.h"
#include "kernel/types.h"
#include "kernel/workqueue.h"
#include "source/common/lib/plist.h"
#include "source/common/storage/entry_info.h"

struct app;
struct core_sync;
struct remote_io_info;

#define MDS_REG_MAX_NODES 1024
#define MDS_REG_RECORDS_BYTES 16384

struct delay_entry_unlock {
  struct entry_info entry;  // texts owned
  char* fh_id;
  u64 owner;
};

struct delay_range_unlock {
  struct entry_info entry;  // texts owned
  char* fh_id;
  u32 owner;
};

// A list of records with its own mutex; appended at the tail, walked from the head.
struct delay_unlock_queue {
  struct plist list;
  struct mutex mutex;
};

// The delayed-unlock state that the core sync object holds.
struct core_sync_unlocks {
  struct app* app;
  struct core_sync* cs;  // its stop request ends a walk; none: never asked to stop
  struct delay_unlock_queue entry_unlocks;
  struct delay_unlock_queue range_unlocks;
  std::atomic<u64> async_pending;  // nonzero while a retry item is queued or running
};

struct core_async_work {
  struct work_struct work;  // first
  struct app* app;
};

void core_sync_unlocks_init(struct core_sync_unlocks* u, struct app* app, struct core_sync* cs);
// Frees every record left.
void core_sync_unlocks_uninit(struct core_sync_unlocks* u);

// 0 when every metadata server acknowledged within the tries, 1 otherwise; the core sync
// thread's stop request ends the tries.
int core_sync_register_node_to_mds_with_ack(struct core_sync* cs, u32 timeout_ms, u32 tries);
// The same for a client handle; stop is the thread whose stop request ends the tries, or none.
int __core_sync_register_node_to_mds_with_ack(struct app* app, struct os_thread* stop, u32 timeout_ms, u32 tries);

void core_sync_delay_entry_unlock_add(struct core_sync_unlocks* u, const struct entry_info* ei,
                                      const struct remote_io_info* rio, u64 owner);
void core_sync_delay_range_unlock_add(struct core_sync_unlocks* u, const struct entry_info* ei,
                                      const struct remote_io_info* rio, u32 owner);
// Starts one retry item on "cq" unless one is pending or the unmount has begun.
void __core_async_queue_work(struct app* app);
void core_async_handle_cb(struct work_struct* work);
void __core_sync_delay_entry_unlock_comm(struct core_sync_unlocks* u);
void __core_sync_delay_range_unlock_comm(struct core_sync_unlocks* u);

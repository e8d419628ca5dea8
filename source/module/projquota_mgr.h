// The project-quota service's manager: the quota records of every directory as last fetched from
// the master management server, and the refresh that the core sync's full sync runs. Its thread,
// which refuses over-quota creates and writes, comes with the service.
#pragma once

#include "kernel/mutex.h"
#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "kernel/wait.h"
#include "source/common/net/msg/nodes/projquota_msgs.h"
#include "source/os/os_thread.h"

struct app;

struct projquota_mgr {
  struct os_thread thread;  // first; "qelt_quota_mgr", not started yet
  struct app* app;
  struct mutex mutex;  // with queue: the service's waiters
  struct wait_queue_head queue;
  struct rw_semaphore rw_sem;  // guards the records below
  struct projquota_data* datas;
  u32 count;
  bool inode_valid;
  bool space_valid;
  u64 refreshes;  // successful refreshes so far
};

struct projquota_mgr* projquota_mgr_construct(struct app* app);
void projquota_mgr_destruct(struct projquota_mgr* mgr);
void projquota_mgr_wakeup(struct projquota_mgr* mgr);

// Fetches every record from the master (when the service is enabled) and takes them as the
// manager's records; on failure the previous records stay.
void refresh_all_projquota_datas(struct projquota_mgr* mgr);
void projquota_mgr_refresh_all_projquota_datas(struct projquota_mgr* mgr);

// A copy of one directory's record (its path not copied: set to none); false when unknown.
bool projquota_mgr_lookup(struct projquota_mgr* mgr, const struct entry_id_u32* eid, struct projquota_data* out);

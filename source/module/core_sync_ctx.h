// What the core sync thread and the map-change handlers need of the client object: the sync
// record first (so one handle serves the pools, the UDP server and the sync members), then the
// cluster maps, the core sync object itself, the run-time tunables that the loop reads at each
// pass and the services of other subsystems that the loop drives. The client object will hold
// these members itself.
#pragma once

#include <atomic>

#include "kernel/types.h"
#include "source/module/sync_ctx.h"

struct core_sync;
struct osd_mapper;
struct zone_mapper;
struct mirror_mapper;
struct standby_mapper;
struct s3_stor;
struct osd_stat_stor;
struct projquota_mgr;
struct dcache_mapper;

struct core_sync_ctx {
  struct sync_ctx sync;  // first: the client object's handle points here
  struct core_sync* core_sync;
  struct osd_mapper* osd_mapper;
  struct zone_mapper* zone_mapper;
  struct mirror_mapper* osd_mirrors;  // storage mirror groups
  struct mirror_mapper* mds_mirrors;  // metadata mirror groups
  struct standby_mapper* standby_mapper;
  struct s3_stor* s3_stor;
  struct osd_stat_stor* osd_states;  // storage targets; the metadata states are sync.mds_states
  struct projquota_mgr* projquota_mgr;  // or none
  struct dcache_mapper* dcache_mapper;  // or none
  // Run-time tunables, changed through /proc and read without locks at every pass.
  std::atomic<u32> core_sync_timeout_sec{2};
  std::atomic<u32> osd_upd_stats_sec{10};
  // Starts the retries of the delayed unlocks (the "cq" work item); none: nothing to start.
  void (*async_queue_work)(struct app* app);
};

static inline struct core_sync_ctx* app_core_sync_ctx(struct app* app) {
  return reinterpret_cast<struct core_sync_ctx*>(app);
}
static inline struct app* core_sync_ctx_as_app(struct core_sync_ctx* ctx) { return sync_ctx_as_app(&ctx->sync); }

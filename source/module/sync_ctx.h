// What the lock-grant handler, the ack manager, the registration with the metadata servers, the
// delayed unlocks, the close-error handler and the statfs cache need of the client object. The
// UDP record comes first, so the same handle serves the UDP handlers, the connection pools and
// the request library. The client object holds this record at its head; the run-time values
// here (ack sequence, counts, unmount flag) are the only copies.
#pragma once

#include <atomic>

#include "kernel/types.h"
#include "source/module/udp_ctx.h"

struct app;
struct ack_mgr;
struct close_error_handler;
struct statfs_cache;
struct workqueue_struct;
struct core_sync_unlocks;
struct osd_stat_stor;

struct sync_ctx {
  struct udp_ctx udp;  // first: the client object's handle points here
  struct ack_mgr* ack_mgr;
  struct close_error_handler* close_eh;
  struct statfs_cache* statfs;
  struct core_sync_unlocks* unlocks;  // the core sync object's delayed-unlock queues
  struct workqueue_struct* cq;        // one active item: the delayed-unlock retries
  std::atomic<u64> ack_seq;           // numbers the ack ids of lock requests and registrations
  std::atomic<u32> nr_clients;
  std::atomic<u32> nr_oss;
  std::atomic<bool> unmounting;
  // Brings the statfs cache up to date (the remote file operations' capacity refresh).
  void (*refresh_capacity)(struct app* app);
  struct osd_stat_stor* mds_states;  // reachability of the metadata servers, or none
};

static inline struct sync_ctx* app_sync_ctx(struct app* app) { return reinterpret_cast<struct sync_ctx*>(app); }
static inline struct app* sync_ctx_as_app(struct sync_ctx* ctx) { return udp_ctx_as_app(&ctx->udp); }

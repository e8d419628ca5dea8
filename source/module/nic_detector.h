// The NIC detector of a mount: local interfaces whose bind failed and peer interfaces (optionally
// paired with a local one) that did not answer. Connection attempts register failures here and
// skip listed pairs; the "qelt_nic_detector" thread re-tests them every 2000 ticks and puts the
// ones that work again back into use.
#pragma once

#include <atomic>

#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/lib/plist.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/os/os_thread.h"

struct app;
struct node;
struct node_conn_pool;
struct conn_nic_detector_ops;

#define NIC_DETECTOR_PERIOD_TICKS 2000

struct nic_detect_peer_entry {
  bool with_local;
  struct nic_addr local;  // zero without with_local
  struct nic_addr peer;
  struct node_conn_pool* pool;
  // A counted reference to the pool's node, so the pool cannot be freed while listed.
  struct node* node;
};

struct nic_detector {
  struct os_thread thread;  // first
  struct app* app;
  struct plist local_list;  // struct nic_addr* records of the local NIC list (not owned)
  struct plist peer_list;   // owned struct nic_detect_peer_entry
  std::atomic<s32> local_count;
  std::atomic<s32> peer_count;
  struct rw_semaphore local_sem;
  struct rw_semaphore peer_sem;
};

struct nic_detector* nic_detector_construct(struct app* app);
// The thread must have been joined (or never started).
void nic_detector_destruct(struct nic_detector* det);

// 0 when a new entry was added, -1 when the record is listed already.
int nic_detect_local_entry_add(struct nic_detector* det, struct nic_addr* local);
// 0 when a new entry was added, -1 when an equal one (pool, peer, with_local, local) is listed.
int nic_detect_peer_entry_add(struct nic_detector* det, struct node_conn_pool* pool, const struct nic_addr* local,
                              const struct nic_addr* peer, bool with_local);
// True when the pair is under detection: an entry of the pool with an equal peer and no local
// NIC (asked without one) or an equal local NIC (asked with one).
bool check_nic_detect_peer_entry(struct nic_detector* det, struct node_conn_pool* pool, const struct nic_addr* local,
                                 const struct nic_addr* peer);
s32 nic_detector_get_local_length(struct nic_detector* det);
s32 nic_detector_get_peer_length(struct nic_detector* det);

// Removes every peer entry whose peer equals the given one, whatever its pool (it answers again).
void nic_detector_peer_recovered(struct nic_detector* det, const struct nic_addr* peer);
// Removes every entry of a pool that is being torn down, so no entry outlives its pool.
void nic_detector_forget_pool(struct nic_detector* det, struct node_conn_pool* pool);

// The table through which the pools of a client object reach its detector.
extern const struct conn_nic_detector_ops nic_detector_conn_ops;

// The thread body and its two passes.
void nic_detector_run(struct os_thread* thread);
void nic_detector_local_detect(struct nic_detector* det);
void nic_detector_peer_detect(struct nic_detector* det);
// 0 when the peer NIC answers (over a usable local NIC of the copy with with_local), 1 otherwise.
int detect_peer_hca_active(struct node_conn_pool* pool, const struct nic_addr* peer, const struct plist* local_nics,
                           const struct nic_addr* local, bool with_local);

// The QoS service's manager: every directory's configured limits and this client's granted share
// of them, as last exchanged with the management server. Its thread, which throttles I/O, comes
// with the service; one pass of its exchange is here.
#pragma once

#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/net/msg/nodes/qos_msgs.h"
#include "source/os/os_thread.h"

struct app;

// Bytes of one usage record in the report, as the report is sized to the message buffer.
#define QOS_USAGE_REPORT_REC_LEN 72

struct qos_mgr {
  struct os_thread thread;  // first; "qelt_qos_mgr", not started yet
  struct app* app;
  struct rw_semaphore rw_sem;  // guards the records below
  struct qos_data* limits;     // with paths
  u32 nr_limits;
  struct qos_data* granted;  // without paths
  u32 nr_granted;
};

struct qos_mgr* qos_mgr_construct(struct app* app);
void qos_mgr_destruct(struct qos_mgr* mgr);

// How many of n usage records fit the report for a message buffer of buf_size bytes.
u64 qos_mgr_usage_fit(u64 n, u64 buf_size);
// One pass of the manager: fetch the limits, report the usage records that fit, take the granted
// share. A failed exchange keeps what the manager had. False when no master is known.
bool qos_mgr_sync_once(struct qos_mgr* mgr, const struct qos_usage_record* usage, u32 nr_usage);

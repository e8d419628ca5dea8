// A QoS directory's limits and token buckets (`qos_ctl`): the limits configured cluster-wide,
// this client's granted share of them, a bucket per limit refilled once a second, and what was
// consumed in the last second for the report to the management server. None of these
// operations locks: the QoS manager and the throttling code say under which lock they run.
#pragma once

#include "kernel/atomic.h"
#include "kernel/timer.h"
#include "kernel/types.h"
#include "kernel/wait.h"

struct qos_node;

enum qos_type : u32 {
  QOS_TYPE_READ = 0,
  QOS_TYPE_WRITE = 1,
  QOS_TYPE_RW_COMBINED = 2,
  QOS_TYPE_QPS = 3,
  QOS_TYPE_MAX = 4,
};

struct qos_type_bucket {
  u32 type;
  const char* name;
};
extern const struct qos_type_bucket qos_type_name[QOS_TYPE_MAX + 1];
const char* qos_type_str(u32 type);

// The largest limit: unlimited, shown as 0.
#define QOS_VALUE_MAX 9223372036854775807LL

// Limits are written by the manager thread and read by throttling threads without a lock.
#define qos_ld(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define qos_st(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

struct qos_ctl {
  s64 bps_conf[3];
  s64 bps_client[3];
  atomic64_t bps_tokens[3];
  s64 bps_last[3];
  s64 bps_used[3];
  s64 iops_conf[3];
  s64 iops_client[3];
  atomic64_t iops_tokens[3];
  s64 iops_last[3];
  s64 iops_used[3];
  s64 qps_conf;
  s64 qps_client;
  atomic64_t qps_tokens;
  s64 qps_last;
  s64 qps_used;
  struct timer_list timer;  // the once-a-second refill
  struct wait_queue_head sharded_wait_queue[QOS_TYPE_MAX];
};

// A limit set: what a management server record gives, or all max.
struct qos_cfg {
  s64 bps[3];  // read, write, combined
  s64 iops[3];
  s64 qps;
  const char* path;  // global form only
};

// Which global limits an update applies.
enum qos_set_type : u32 {
  QOS_SET_NONE = 0,
  QOS_SET_BPS_SEPARATED = 1,
  QOS_SET_IOPS_SEPARATED = 2,
  QOS_SET_BPS_COMBINED = 3,
  QOS_SET_IOPS_COMBINED = 4,
  QOS_SET_QPS = 5,
  QOS_SET_ALL = 6,
};

void qos_cfg_set_all_max(struct qos_cfg* cfg);
void qos_cfg_upd_by_value(struct qos_cfg* cfg, s64 read_bps, s64 write_bps, s64 total_bps, s64 read_iops,
                          s64 write_iops, s64 total_iops, s64 qps);

void qos_node_update_bps(struct qos_node* node, const struct qos_cfg* cfg, u32 type);
void qos_node_update_iops(struct qos_node* node, const struct qos_cfg* cfg, u32 type);
void qos_node_upd_by_qos_global_cfg(struct qos_node* node, u32 set_type, const struct qos_cfg* cfg);
void qos_node_upd_by_qos_client_cfg(struct qos_node* node, const struct qos_cfg* cfg);

// The once-a-second refills.
void qos_node_compensate_bps(struct qos_node* node, u32 type);
void qos_node_compensate_iops(struct qos_node* node, u32 type);
void qos_node_compensate_qps(struct qos_node* node);

s64 qos_node_get_conf_bps_global(struct qos_node* node, u32 type);
s64 qos_node_get_conf_iops_global(struct qos_node* node, u32 type);
s64 qos_node_get_conf_bps_client(struct qos_node* node, u32 type);
s64 qos_node_get_conf_iops_client(struct qos_node* node, u32 type);
s64 qos_node_get_conf_qps_global(struct qos_node* node);
s64 qos_node_get_conf_qps_client(struct qos_node* node);
bool is_qos_node_has_set_bps_separated(struct qos_node* node, u32 type);
bool is_qos_node_has_set_iops_separated(struct qos_node* node, u32 type);
bool is_qos_node_has_set_bps_combined(struct qos_node* node);
bool is_qos_node_has_set_iops_combined(struct qos_node* node);
bool is_qos_node_has_set_mds_qps(struct qos_node* node);

// A limit as logs and views show it: max as 0.
static inline s64 qos_shown(s64 v) { return v == QOS_VALUE_MAX ? 0 : v; }

// What the project-quota, QoS and SLA services need of the client object: the UDP server's record
// first (which itself begins with the connection record, so one handle serves them all), the two
// service switches with their depth limits, the three managers, the entry-id-to-path map and the
// local-SLA run-time switch. The client object will hold these itself.
#pragma once

#include <atomic>

#include "kernel/types.h"
#include "source/module/udp_ctx.h"

struct projquota_mgr;
struct qos_mgr;
struct sla_mgr;
struct eid_path_map;

struct projquota_ctx {
  struct udp_ctx udp;  // first: the client object's handle points here
  std::atomic<bool> projquota_enabled{false};
  std::atomic<bool> qos_enabled{false};
  u32 projquota_max_depth = 0;
  u32 qos_max_depth = 0;
  struct projquota_mgr* projquota_mgr = nullptr;
  struct qos_mgr* qos_mgr = nullptr;
  struct sla_mgr* sla_mgr = nullptr;
  struct eid_path_map* eid_path_map = nullptr;
  std::atomic<bool> enable_local_sla{false};  // run-time tunable, first taken from the configuration
};

static inline struct projquota_ctx* app_projquota_ctx(struct app* app) {
  return reinterpret_cast<struct projquota_ctx*>(app);
}
static inline struct app* projquota_ctx_as_app(struct projquota_ctx* ctx) { return udp_ctx_as_app(&ctx->udp); }

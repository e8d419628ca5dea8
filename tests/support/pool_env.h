// A client-side environment for connection-pool and exchange tests: configuration, transport
// record, "xq" workqueue, node stores and a local node, with helpers that make nodes whose NICs
// point at loopback addresses (usually a devcluster server). Tests of the transport use a bare
// record of the environment's own; tests of the module build the environment on the transport
// record of a zeroed client object, which then also gets a NIC detector.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "kernel/atomic.h"
#include "kernel/wait.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/plist.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/lib/buff_stor.h"
#include "source/module/nic_detector.h"

struct app;

namespace qelt_test {

// One NIC record: an IPv4 text, TCP unless told otherwise.
struct nic_spec {
  const char* ip;
  s32 type = NIC_TYPE_TCP;
  s32 link_layer = NIC_LINK_LAYER_ETHERNET;
  s32 gstate = NIC_STATE_UP;
};
struct nic_addr nic_of(const nic_spec& spec);

struct pool_env {
  struct cfg cfg = {};
  struct conn_ctx own = {};
  struct conn_ctx& cc;                      // own, or the client object's
  struct app* app = nullptr;                // the client object, when built on one
  struct nic_detector* detector = nullptr;  // only on a client object
  struct node* local = nullptr;

  // max_socks per node; msg_bufs receive buffers of buf_size bytes for exchanges.
  explicit pool_env(u32 max_socks = 8, u32 msg_bufs = 16, u32 buf_size = 65536);
  // On the transport record of a zeroed client object, with a NIC detector of that object.
  explicit pool_env(struct app* on, u32 max_socks = 8, u32 msg_bufs = 16, u32 buf_size = 65536);
  ~pool_env();
  pool_env(const pool_env&) = delete;
  pool_env& operator=(const pool_env&) = delete;

  // A node of the given type with one reference for the caller, stored in its node store when
  // store is set (the store then holds its own reference).
  struct node* make_node(u32 id, u32 type, u16 port, std::initializer_list<nic_spec> nics, bool store = true);
  // Sets the local NIC list (the local node's pool NICs).
  void set_local_nics(std::initializer_list<nic_spec> nics);
  // Waits for every queued release to have run.
  void drain_xq();

 private:
  void build(u32 max_socks, u32 msg_bufs, u32 buf_size);
};

// Counts of a pool read under its mutex.
struct pool_counts {
  u32 idle, open, listed, tcp, rdma;
};
pool_counts counts_of(struct node_conn_pool* pool);

}  // namespace qelt_test

// A client-side environment for connection-pool and exchange tests.
#include "tests/support/pool_env.h"

#include <cstdio>
#include <cstring>

#include "kernel/slab.h"
#include "kernel/workqueue.h"
#include "source/app/app.h"

namespace qelt_test {

// Builds the connection context that pool and exchange tests run against, and nodes whose NIC
// lists come from short specs. Both constructors go through build, which fills cc with the
// configuration, node stores, workqueue, buffers and local node; the one given an app works on
// that object's conn and adds a NIC detector. nic_of turns each spec into a record, and the lists
// made of these feed make_node and set_local_nics. Teardown drains queued releases before it takes
// the stores and nodes apart.
struct nic_addr nic_of(const nic_spec& spec) {
  struct nic_addr n;
  memset(&n, 0, sizeof(n));
  n.kind = 0;
  // Dotted IPv4 text into network order.
  unsigned a = 0, b = 0, c = 0, d = 0;
  sscanf(spec.ip, "%u.%u.%u.%u", &a, &b, &c, &d);
  n.addr[0] = (u8)a;
  n.addr[1] = (u8)b;
  n.addr[2] = (u8)c;
  n.addr[3] = (u8)d;
  n.type = spec.type;
  n.link_layer = spec.link_layer;
  n.gstate = spec.gstate;
  strncpy(n.name, "lo", sizeof(n.name) - 1);
  return n;
}

static void fill_list(struct plist* l, std::initializer_list<nic_spec> nics) {
  for (const nic_spec& s : nics) {
    // One allocation per record, since plist_uninit_kfree_data later frees each record along with
    // the list.
    struct nic_addr* rec = (struct nic_addr*)kmalloc(sizeof(*rec), GFP_KERNEL);
    *rec = nic_of(s);
    plist_add_tail(l, rec);
  }
}

pool_env::pool_env(u32 max_socks, u32 msg_bufs, u32 buf_size) : cc(own) { build(max_socks, msg_bufs, buf_size); }

pool_env::pool_env(struct app* on, u32 max_socks, u32 msg_bufs, u32 buf_size) : cc(on->conn), app(on) {
  build(max_socks, msg_bufs, buf_size);
  // Made after build, so that the context already has its stores and local node; the ops are set
  // last, once the app points to the detector.
  detector = nic_detector_construct(on);
  on->nic_detector = detector;
  cc.nic_detector_ops = &nic_detector_conn_ops;
}

void pool_env::build(u32 max_socks, u32 msg_bufs, u32 buf_size) {
  cfg.nr_conn_socks_pernode = max_socks;
  cfg.conn_fallback_sec = 900;
  cfg.enable_rdma = true;
  cfg.sock_conn_timeout_sec = 5;
  cfg.tcp_keep_idle_secs = 3;
  cfg.tcp_keep_interval_secs = 1;
  cfg.tcp_keep_count = 3;
  cfg.tcp_buf_size = 1 << 20;
  cfg.rdma_buf_size = 16384;
  cfg.rdma_buf_num = 80;
  cfg.conn_rw_retry_sec = 600;
  cfg.conn_num_comm_retries = 94;
  cfg.conn_msg_buf_size = (s32)buf_size;
  // Comes before the assignments to cc, so that initialising cannot undo them.
  conn_ctx_init(&cc);
  cc.cfg = &cfg;
  cc.mgr_nodes = node_host_lib_construct(&cc, NODE_TYPE_MGR);
  cc.mds_nodes = node_host_lib_construct(&cc, NODE_TYPE_MDS);
  cc.oss_nodes = node_host_lib_construct(&cc, NODE_TYPE_OSD);
  cc.xq_wq = alloc_workqueue("qelt_test:xq", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
  cc.buff_stor = buff_stor_construct(msg_bufs, buf_size);
  local = node_construct(&cc, "client", 42, 0, 0, nullptr);
  local->type = NODE_TYPE_CLIENT;
  cc.local_node = local;
}

pool_env::~pool_env() {
  drain_xq();
  cc.local_node = nullptr;
  node_host_lib_destruct(cc.mgr_nodes);
  node_host_lib_destruct(cc.mds_nodes);
  node_host_lib_destruct(cc.oss_nodes);
  node_put(local);
  // Destroyed after the stores and the local node are let go, so that a release queued by them
  // still has its queue; destroying it drains what is left.
  destroy_workqueue(cc.xq_wq);
  cc.nic_detector_ops = nullptr;
  if (detector) nic_detector_destruct(detector);
  if (app) app->nic_detector = nullptr;
  buff_stor_destruct(cc.buff_stor);
}

void pool_env::drain_xq() {
  // A release item finishes its count before it returns, so the flush leaves none in flight.
  flush_workqueue(cc.xq_wq);
}

// The caller owns the returned reference and must put it, whether or not the node is stored. Id 3
// gives the string id "node3".
struct node* pool_env::make_node(u32 id, u32 type, u16 port, std::initializer_list<nic_spec> nics, bool store) {
  struct plist l;
  plist_init(&l);
  fill_list(&l, nics);
  std::string sid = "node" + std::to_string(id);
  struct node* n = node_construct(&cc, sid.c_str(), id, 0, port, &l);
  plist_uninit_kfree_data(&l);
  bit_stor_set_bit(&n->features, 0, true);
  n->type = type;
  node_reset_id_type_str(n);
  if (store) {
    // A type other than MGR or MDS lands in oss_nodes.
    struct node_host_lib* s = type == NODE_TYPE_MGR   ? cc.mgr_nodes
                              : type == NODE_TYPE_MDS ? cc.mds_nodes
                                                      : cc.oss_nodes;
    // This second reference is the one handed to the store. The call gets the address of give, not
    // of n, so n stays valid to return whatever becomes of that pointer.
    node_get(n);
    struct node* give = n;
    node_host_lib_add_or_update_node(s, &give);
  }
  return n;
}

void pool_env::set_local_nics(std::initializer_list<nic_spec> nics) {
  struct plist l;
  plist_init(&l);
  fill_list(&l, nics);
  node_conn_pool_upd_interfaces(local->conn_pool, 0, &l);
  plist_uninit_kfree_data(&l);
}

pool_counts counts_of(struct node_conn_pool* pool) {
  // Held over all five reads so that the counts fit together; they may be out of date once it is
  // released.
  mutex_lock(&pool->mutex);
  pool_counts c{pool->idle_count, pool->open_count, (u32)pool->sock_list.count, pool->tcp_count, pool->rdma_count};
  mutex_unlock(&pool->mutex);
  return c;
}

}  // namespace qelt_test

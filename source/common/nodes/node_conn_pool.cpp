// Structure of the node connection pool: construction, NIC list copies and updates, tear-down.
#include "source/common/nodes/node_conn_pool.h"

#include <cstring>

#include "kernel/slab.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/nodes/nodes_ctx.h"
#include "source/os/os_mem.h"

// Whole-record copies with `tried` cleared, appended in order.
static void node_conn_pool_copy_nics(const struct plist* from, struct plist* to) {
  if (!from) return;
  plist_for_each(n, from) {
    struct nic_addr* copy = (struct nic_addr*)os_kmalloc(sizeof(*copy));
    memcpy(copy, n->data, sizeof(*copy));
    copy->tried = false;
    plist_add_tail(to, copy);
  }
}

struct node_conn_pool* node_conn_pool_construct(struct nodes_ctx* ctx, struct node* node, u32 port,
                                                const struct plist* nics) {
  struct node_conn_pool* pool = (struct node_conn_pool*)os_kzalloc(sizeof(*pool));
  node_conn_pool_init(pool, ctx, node, port, nics);
  return pool;
}

void node_conn_pool_init(struct node_conn_pool* pool, struct nodes_ctx* ctx, struct node* node, u32 port,
                         const struct plist* nics) {
  pool->ctx = ctx;
  plist_init(&pool->nics);
  node_conn_pool_copy_nics(nics, &pool->nics);
  plist_init(&pool->sock_list);
  pool->node = node;
  pool->port = (u16)port;
  pool->rdma_allowed = false;
  pool->idle_count = 0;
  pool->open_count = 0;
  pool->max_socks = ctx ? ctx->nr_conn_socks_pernode : 0;
  pool->fallback_sec = ctx ? ctx->conn_fallback_sec : 0;
  pool->max_concurrent_attempts = ctx ? ctx->conn_max_concurrent_attempts : 0;
  pool->tcp_count = 0;
  pool->rdma_count = 0;
  memset(&pool->last_route, 0, sizeof(pool->last_route));
  pool->complete_fail = false;
  pool->log_enabled = true;
  mutex_init(&pool->mutex);
  init_waitqueue_head(&pool->queue);
  sema_init(&pool->attempt_sem, (int)pool->max_concurrent_attempts);
}

void node_conn_pool_uninit(struct node_conn_pool* pool) {
  plist_uninit_kfree_data(&pool->nics);
  plist_uninit(&pool->sock_list);
}

void node_conn_pool_destruct(struct node_conn_pool* pool) {
  node_conn_pool_uninit(pool);
  kfree(pool);
}

void node_conn_pool_dup_nic_list(struct node_conn_pool* pool, struct plist* out) {
  mutex_lock(&pool->mutex);
  plist_for_each(n, &pool->nics) {
    struct nic_addr* copy = (struct nic_addr*)os_kmalloc(sizeof(*copy));
    memcpy(copy, n->data, sizeof(*copy));
    plist_add_tail(out, copy);
  }
  mutex_unlock(&pool->mutex);
}

void node_conn_pool_free_nic_list(struct plist* list) {
  if (list) plist_uninit_kfree_data(list);
}

bool node_conn_pool_nic_support_rdma(struct node_conn_pool* pool) {
  bool rdma = false;
  mutex_lock(&pool->mutex);
  plist_for_each(n, &pool->nics) {
    if (((struct nic_addr*)n->data)->type == NIC_TYPE_RDMA) {
      rdma = true;
      break;
    }
  }
  mutex_unlock(&pool->mutex);
  return rdma;
}

void node_conn_pool_set_rdma_allowed(struct node_conn_pool* pool, bool allowed) {
  mutex_lock(&pool->mutex);
  pool->rdma_allowed = allowed;
  mutex_unlock(&pool->mutex);
}

u16 node_conn_pool_get_port(struct node_conn_pool* pool) {
  mutex_lock(&pool->mutex);
  u16 port = pool->port;
  mutex_unlock(&pool->mutex);
  return port;
}

bool node_conn_pool_upd_interfaces(struct node_conn_pool* pool, u32 port, const struct plist* nics) {
  bool port_changed = false;
  struct plist fresh;
  plist_init(&fresh);
  node_conn_pool_copy_nics(nics, &fresh);

  mutex_lock(&pool->mutex);
  if (port && (u16)port != pool->port) {
    pool->port = (u16)port;
    port_changed = true;
  }
  plist_for_each(n, &fresh) {
    struct nic_addr* nic = (struct nic_addr*)n->data;
    struct nic_addr* old = nullptr;
    plist_for_each(o, &pool->nics) {
      if (nic_addr_cmp((struct nic_addr*)o->data, nic) == 0) {
        old = (struct nic_addr*)o->data;
        break;
      }
    }
    if (!old) {
      nic->lstate = NIC_STATE_UP;
      continue;
    }
    nic->lstate = old->lstate;
    if (!nic->gstate_given) nic->gstate = old->gstate;
    if (!nic->link_layer_given) nic->link_layer = old->link_layer;
  }
  plist_uninit_kfree_data(&pool->nics);
  pool->nics = fresh;
  mutex_unlock(&pool->mutex);
  // Closing idle sockets over changed interfaces belongs to the socket half of the pool; this
  // pool holds no sockets yet.
  return port_changed;
}

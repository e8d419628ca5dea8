// Node records: construction, references, heartbeat time, interface updates and texts.
#include "source/common/nodes/node.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/common/lib/codec.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/str_lib.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Manages the life, heartbeat time and display text of node records. References are counted in the
// node and, when there is a context, also in its mount-wide counter, which is reached through the
// connection pool; get and put move both. The node's mutex guards the heartbeat time, the UDP port
// and the cached text, and heartbeat waiters sleep on the queue until an update or their timeout.
// The last put tears down the pool first, then frees the strings and the record.
static atomic64_t* node_refs_counter(struct node* node) {
  struct conn_ctx* ctx = node->conn_pool ? node->conn_pool->ctx : nullptr;
  return ctx ? &ctx->all_nodes_references : nullptr;
}

struct node* node_construct(struct conn_ctx* ctx, const char* str_id, u32 num_id, u32 udp_port, u32 tcp_port,
                            const struct plist* nics) {
  struct node* node = (struct node*)os_kzalloc(sizeof(*node));
  node_init(node, ctx, str_id, num_id, udp_port, tcp_port, nics);
  return node;
}

void node_init(struct node* node, struct conn_ctx* ctx, const char* str_id, u32 num_id, u32 udp_port, u32 tcp_port,
               const struct plist* nics) {
  mutex_init(&node->mutex);
  init_waitqueue_head(&node->queue);
  ktime_get_ts64(&node->last_hb_time);
  node->in_store.store(0);
  node->is_master.store(0);
  refcount_set(&node->refcount, 1);
  // Counted straight through ctx, because the pool that node_refs_counter goes through does not
  // exist yet.
  if (ctx) atomic64_inc(&ctx->all_nodes_references);
  node->str_id = str_id ? str_cpy_dup(str_id) : nullptr;
  node->num_id = num_id;
  node->type = NODE_TYPE_INVALID;
  node->id_type_str = nullptr;
  node->version_code = 0;
  node->version_str = nullptr;
  bit_stor_init(&node->features);
  node->udp_port = (u16)udp_port;
  node->conn_pool = node_conn_pool_construct(ctx, node, tcp_port, nics);
}

void node_uninit(struct node* node) {
  // The pool goes first, since it was built with a pointer to this node.
  if (node->conn_pool) {
    node_conn_pool_destruct(node->conn_pool);
    node->conn_pool = nullptr;
  }
  kfree(node->version_str);
  node->version_str = nullptr;
  kfree(node->id_type_str);
  node->id_type_str = nullptr;
  kfree(node->str_id);
  node->str_id = nullptr;
  bit_stor_uninit(&node->features);
  mutex_destroy(&node->mutex);
}

void __node_destruct(struct node* node) {
  node_uninit(node);
  kfree(node);
}

void node_get(struct node* node) {
  refcount_inc(&node->refcount);
  atomic64_t* refs = node_refs_counter(node);
  if (refs) atomic64_inc(refs);
  unsigned int count = refcount_read(&node->refcount);
  // Building the text locks the node's mutex, so a caller of node_get must not hold it.
  if (count > NODE_REF_LEAK_LIMIT)
    qelt_notice_once("node ref leak, node: %s ref_num: %d", node_get_node_id_with_type_str(node), (int)count);
}

void node_put(struct node* node) {
  // The shared counter is looked up and lowered while the reference is still held; after the last
  // drop the node and its pool are gone.
  atomic64_t* refs = node_refs_counter(node);
  if (refs) atomic64_dec(refs);
  if (refcount_dec_and_test(&node->refcount)) __node_destruct(node);
}

void node_upd_last_hb_timeo(struct node* node) {
  mutex_lock(&node->mutex);
  ktime_get_ts64(&node->last_hb_time);
  // Waiters queue as exclusive, so a plain wake_up would rouse just one of them.
  wake_up_all(&node->queue);
  mutex_unlock(&node->mutex);
}

void node_get_last_hb_timeo(struct node* node, struct timespec64* out) {
  mutex_lock(&node->mutex);
  *out = node->last_hb_time;
  mutex_unlock(&node->mutex);
}

// Any difference counts, not just a later time. The caller holds the mutex.
static bool node_hb_changed(const struct node* node, const struct timespec64* old) {
  return node->last_hb_time.tv_nsec != old->tv_nsec || node->last_hb_time.tv_sec != old->tv_sec;
}

static s64 node_ms_since(const struct timespec64* start) {
  struct timespec64 now;
  ktime_get_ts64(&now);
  // The nanosecond part may be negative and the sum still holds: from 10.9 s to 12.1 s gives 2000
  // - 800 = 1200.
  return (now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
}

bool node_wait_for_new_hb_timeo(struct node* node, const struct timespec64* old, s64 timeout_ms) {
  struct timespec64 start;
  ktime_get_ts64(&start);
  mutex_lock(&node->mutex);
  bool changed = node_hb_changed(node, old);
  s64 remaining = timeout_ms;
  while (!changed && remaining > 0) {
    DEFINE_WAIT(wait);
    // Queued before the mutex is released, so an update that slips in before the sleep still wakes
    // this task.
    prepare_to_wait_exclusive(&node->queue, &wait, TASK_UNINTERRUPTIBLE);
    mutex_unlock(&node->mutex);
    // MAX_SCHEDULE_TIMEOUT itself would mean sleeping without a limit, so the value is kept below
    // it.
    long ticks = remaining >= MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT - 1 : (long)remaining;
    schedule_timeout(ticks);
    mutex_lock(&node->mutex);
    finish_wait(&node->queue, &wait);
    changed = node_hb_changed(node, old);
    // Worked out anew from the start time each round, so early wake-ups do not stretch the total
    // wait.
    remaining = timeout_ms - node_ms_since(&start);
  }
  mutex_unlock(&node->mutex);
  return changed;
}

bool node_upd_interfaces(struct node* node, u32 udp_port, u32 tcp_port, const struct plist* nics) {
  mutex_lock(&node->mutex);
  bool udp_changed = false;
  if (udp_port && (u16)udp_port != node->udp_port) {
    node->udp_port = (u16)udp_port;
    udp_changed = true;
  }
  bool pool_changed = node_conn_pool_upd_interfaces(node->conn_pool, tcp_port, nics);
  mutex_unlock(&node->mutex);
  return pool_changed || udp_changed;
}

u16 node_get_udp_port(struct node* node) {
  mutex_lock(&node->mutex);
  u16 port = (u16)node->udp_port;
  mutex_unlock(&node->mutex);
  return port;
}

const char* node_type_to_str(u32 type) {
  static const char* const texts[] = {"<invalid>", "qelt-mds", "qelt-osd", "qelt-client", "qelt-mgr", "qelt-agent"};
  // Types beyond the table, such as 6, get the fallback text instead of an out-of-range read.
  return type < sizeof(texts) / sizeof(texts[0]) ? texts[type] : "<unknown>";
}

const char* node_get_node_id_with_type_str(struct node* node) {
  if (!node) {
    WARN_ONCE(1, "invalid input");
    return "none";
  }
  mutex_lock(&node->mutex);
  if (!node->id_type_str) {
    // The id comes from the network: shown escaped.
    char sid[STR_LIB_ESCAPE_LEN];
    str_lib_escape(node->str_id, sid, sizeof(sid));
    // This text may fail to allocate; the next call tries again.
    if (node->type == NODE_TYPE_CLIENT)
      node->id_type_str = kasprintf(GFP_NOFS, "%s %s", node_type_to_str(NODE_TYPE_CLIENT), sid);
    else
      node->id_type_str = kasprintf(GFP_NOFS, "%s %s [ID: %u]", node_type_to_str(node->type), sid, node->num_id);
  }
  // Null if the allocation failed. The pointer leaves the lock, so it holds good only until
  // node_reset_id_type_str or node_uninit frees the text.
  const char* text = node->id_type_str;
  mutex_unlock(&node->mutex);
  return text;
}

void node_reset_id_type_str(struct node* node) {
  mutex_lock(&node->mutex);
  kfree(node->id_type_str);
  node->id_type_str = nullptr;
  mutex_unlock(&node->mutex);
}

void num_node_id_encode(num_node_id id, struct encode_ctx* ctx) { encode_u32(ctx, id); }

bool num_node_id_decode(struct decode_ctx* ctx, num_node_id* out) { return decode_u32(ctx, out); }

// Lock and close requests to an entry's owning metadata server over the request/response
// exchange. A lock answered 16 waits for its grant through the ack store and is sent again.
#include "source/net/fs/reqresp_mds.h"

#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/common/lib/plist.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/ack_stor.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/p_rbtree.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

#define QELT_STATUS_INTERRUPTED 2
#define QELT_STATUS_WOULD_BLOCK 16

void qelt_entry_info_copy(struct entry_info* dst, const struct entry_info* src) {
  *dst = *src;
  dst->peid = str_cpy_dup(src->peid ? src->peid : "");
  dst->eid = str_cpy_dup(src->eid ? src->eid : "");
  dst->name = str_cpy_dup(src->name ? src->name : "");
}

void qelt_entry_info_copy_free(struct entry_info* ei) {
  kfree((void*)ei->peid);
  kfree((void*)ei->eid);
  kfree((void*)ei->name);
  ei->peid = ei->eid = ei->name = nullptr;
}

static struct wire_text reqresp_text(const char* s) {
  struct wire_text t;
  t.str = s ? s : "";
  t.len = (u32)strlen(t.str);
  return t;
}

int qelt_ops_reqresp_to_owner(struct app* app, const struct entry_info* ei, struct msg* req, u32 expected_op,
                              bool interruptible, struct msglib_args* args) {
  return qelt_ops_reqresp_to_owner_mode(app, ei, req, expected_op, interruptible, 0, args);
}

int qelt_ops_reqresp_to_owner_mode(struct app* app, const struct entry_info* ei, struct msg* req, u32 expected_op,
                                   bool interruptible, u32 mode, struct msglib_args* args) {
  struct msglib_target target = {};
  target.rrpeer.id = ei->owner_id;
  target.rrpeer.is_mirror = ei->owner_is_group;
  target.node_store = app->conn.mds_nodes;
  target.state_store = app->mds_states;
  target.mirror_mapper = app->conn.meta_mirrors;
  *args = msglib_args{};
  args->req = req;
  args->expected_op = expected_op;
  args->mode = mode;
  return interruptible ? msglib_reqresp_node_retry_interrupt(&app->conn, &target, args)
                       : msglib_reqresp_node(&app->conn, &target, args);
}

static int reqresp_int_reply(struct app* app, const struct entry_info* ei, struct msg* req, u32 expected_op,
                             bool interruptible) {
  struct msglib_args args;
  int st = qelt_ops_reqresp_to_owner(app, ei, req, expected_op, interruptible, &args);
  if (st) return st;
  st = (int)((struct net_msg_int*)args.resp)->value;
  msglib_free_resp(&app->conn, &args);
  return st;
}

// "<counter>-<local id>-<suffix>"; none when the local node is not known.
static char* reqresp_lock_ack_id(struct app* app, const char* suffix) {
  struct node* local = app->conn.local_node;
  if (!local || !local->str_id) return nullptr;
  u64 n = app->ack_seq.fetch_add(1) + 1;
  return kasprintf(GFP_KERNEL, "%X-%s-%s", (u32)n, local->str_id, suffix);
}

struct reqresp_grant_wait {
  const char* ack_id;  // first: the pending map's value starts with its key text
};

// Sends the request until it is not refused with "would block"; a refusal waits for the grant.
static int reqresp_lock_loop(struct app* app, const struct entry_info* ei, struct rw_semaphore* ei_lock,
                             struct msg* req, u32 expected_op, const char* ack_id, u32 lock_flags, bool interruptible) {
  for (;;) {
    struct p_rbtree pending, received;
    struct ack_wait_obj wait_obj;
    struct reqresp_grant_wait rec = {ack_id};
    p_rbtree_init(&pending, compare_ack_stor_map_elems);
    p_rbtree_init(&received, compare_ack_stor_map_elems);
    ack_wait_obj_init(&wait_obj);
    p_rbtree_insert(&pending, (u64)(uintptr_t)ack_id, (u64)(uintptr_t)&rec);
    // Registered before the send, so a grant that arrives at once is not missed.
    if (app->ack_stor) ack_stor_register_ack_waits(app->ack_stor, &pending, &received, &wait_obj);
    int st = reqresp_int_reply(app, ei, req, expected_op, interruptible);
    bool waited = false;
    if (st == QELT_STATUS_WOULD_BLOCK && !(lock_flags & QELT_FLOCK_NONBLOCK) && app->ack_stor) {
      if (ei_lock) up_read(ei_lock);
      ack_stor_wait4ack_completion(app->ack_stor, &pending, &wait_obj, QELT_FLOCK_GRANT_WAIT_MS);
      if (ei_lock) down_read(ei_lock);
      waited = true;
    }
    if (app->ack_stor) ack_stor_unregister_ack_waits(app->ack_stor, &pending);
    p_rbtree_clear(&pending);
    p_rbtree_clear(&received);
    if (!waited) return st;
    if (signal_pending(current)) return QELT_STATUS_INTERRUPTED;
  }
}

// Whole-file and append locks share one payload; only the op code and its table differ.
static int reqresp_flock_entry_like(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                    const char* fh_id, u16 op, const struct msg_ops* ops, const char* suffix, u64 owner,
                                    u32 lock_type, u32 lock_flags, bool interruptible) {
  char* ack_id = reqresp_lock_ack_id(app, suffix);
  if (!ack_id) return 1;
  struct flock_entry_msg m = {};
  msg_init(&m.base, op, ops);
  m.base.feature_flags = FLOCK_ENTRY_MSG_FLAGS;
  struct node* local = app->conn.local_node;
  m.client_node_id = local ? local->num_id : 0;
  m.owner = owner;
  m.pid = (u32)current->tgid;
  m.lock_type = lock_type;
  m.entry = *ei;
  m.fh_id = reqresp_text(fh_id);
  m.ack_id = reqresp_text(ack_id);
  int st = reqresp_lock_loop(app, ei, ei_lock, &m.base, op + 1u, ack_id, lock_flags, interruptible);
  kfree(ack_id);
  return st;
}

int qelt_ops_reqresp_flock_entry_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                    const char* fh_id, u64 owner, u64 lock_id, u32 lock_flags, bool interruptible) {
  (void)lock_id;
  return reqresp_flock_entry_like(ei, ei_lock, app, fh_id, QELT_OP_FLOCK_ENTRY, &flock_entry_msg_ops, "elck", owner,
                                  lock_flags, lock_flags, interruptible);
}

int qelt_ops_reqresp_flock_range_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                    const char* fh_id, u32 owner, u32 lock_flags, u64 start, u64 end,
                                    bool interruptible) {
  char* ack_id = reqresp_lock_ack_id(app, "rlck");
  if (!ack_id) return 1;
  struct flock_range_msg m = {};
  msg_init(&m.base, QELT_OP_FLOCK_RANGE, &flock_range_msg_ops);
  m.base.feature_flags = FLOCK_RANGE_MSG_FLAGS;
  struct node* local = app->conn.local_node;
  m.client_node_id = local ? local->num_id : 0;
  m.start = start;
  m.end = end;
  m.pid = owner;
  m.lock_type = lock_flags;
  m.entry = *ei;
  m.fh_id = reqresp_text(fh_id);
  m.ack_id = reqresp_text(ack_id);
  int st = reqresp_lock_loop(app, ei, ei_lock, &m.base, QELT_OP_FLOCK_RANGE_RESP, ack_id, lock_flags, interruptible);
  kfree(ack_id);
  return st;
}

int qelt_ops_reqresp_flock_append_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                     const char* fh_id, u32 lock_flags, bool interruptible) {
  u32 type = (lock_flags & QELT_FLOCK_RELEASE) ? FLOCK_APPEND_RELEASE : FLOCK_APPEND_TAKE;
  return reqresp_flock_entry_like(ei, ei_lock, app, fh_id, QELT_OP_FLOCK_APPEND, &flock_append_msg_ops, "alck", 0, type,
                                  lock_flags, interruptible);
}

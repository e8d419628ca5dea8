// Cluster-wide lock requests. The ack id is registered in the mount's ack store before the send,
// so a grant that overtakes the reply is not lost, and only for the servers the request went to:
// the node that owns the file, or the members of its metadata mirror group.
#include "source/net/fs/reqresp_flock.h"

#include "kernel/random.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/ack_stor.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/p_rbtree.h"
#include "source/net/fs/reqresp_mds.h"
#include "source/os/log.h"

int compare_ack_wait_map_elems(u64 a, u64 b) {
  int c = strcmp((const char*)(uintptr_t)a, (const char*)(uintptr_t)b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// "<counter>-<local id>-<random>-<suffix>": the random part keeps a datagram that guesses the
// counter from completing someone's wait. None when it cannot be made.
static char* flock_ack_id(struct app* app, const char* suffix) {
  struct node* local = app->conn.local_node;
  const u64 n = app->ack_seq.fetch_add(1) + 1;
  char* id = kasprintf(GFP_KERNEL, "%X-%s-%llX-%s", (u32)n, local && local->str_id ? local->str_id : "",
                       (unsigned long long)get_random_u64(), suffix);
  if (!id) qelt_warn("failed to alloc memory");
  return id;
}

static struct wire_text flock_text(const char* s) {
  struct wire_text t;
  t.str = s ? s : "";
  t.len = (u32)strlen(t.str);
  return t;
}

static u32 flock_client_id(struct app* app) { return app->conn.local_node ? app->conn.local_node->num_id : 0; }

// The servers whose grant may end the wait.
static void flock_grant_peers(struct app* app, u32 owner_id, bool owner_is_group, struct ack_wait_peers* peers) {
  *peers = ack_wait_peers{};
  if (!owner_is_group) {
    peers->ids[peers->count++] = owner_id;
    return;
  }
  u16 master = 0, slave = 0;
  if (!app->conn.meta_mirrors || !mirror_mapper_get_mirror_osds(app->conn.meta_mirrors, (u16)owner_id, &master, &slave))
    return;
  if (master) peers->ids[peers->count++] = master;
  if (slave && slave != master) peers->ids[peers->count++] = slave;
}

struct flock_wait_rec {
  const char* ack_id;  // first: the pending map's value starts with its key text
};

// 2 becomes 0 when the grant arrived meanwhile: the server then holds the lock for us.
static int flock_settle(int st, struct p_rbtree* received) {
  return st == QELT_STATUS_INTERRUPTED && received->count ? 0 : st;
}

int __qelt_ops_reqresp_flock_generic_ex(struct msg* req, u32 reply_op, u32 owner_id, bool owner_is_group,
                                        struct app* app, const char* fh_id, u32 lock_flags, const char* ack_id,
                                        bool interruptible, struct rw_semaphore* ei_lock) {
  const char* op_name = qelt_op_code_to_str(req->op_code);
  struct p_rbtree pending, received;
  struct ack_wait_obj wait_obj;
  struct flock_wait_rec rec = {ack_id};
  struct ack_wait_peers peers;
  p_rbtree_init(&pending, compare_ack_wait_map_elems);
  p_rbtree_init(&received, compare_ack_wait_map_elems);
  ack_wait_obj_init(&wait_obj);
  p_rbtree_insert(&pending, (u64)(uintptr_t)ack_id, (u64)(uintptr_t)&rec);
  flock_grant_peers(app, owner_id, owner_is_group, &peers);
  ack_stor_register_grant_waits(app->ack_stor, &pending, &received, &wait_obj, &peers);

  struct entry_info owner = {};
  owner.owner_id = owner_id;
  owner.owner_is_group = owner_is_group;
  struct msglib_args args;
  // The append lock carries no mirror-group sequence number.
  const u32 mode = req->op_code == QELT_OP_FLOCK_APPEND ? MSGLIB_MODE_NO_SEQ : 0;
  int st = qelt_ops_reqresp_to_owner_mode(app, &owner, req, reply_op, interruptible, mode, &args);
  if (st) {
    st = flock_settle(st, &received);
    goto out;
  }
  st = (int)((struct net_msg_int*)args.resp)->value;
  msglib_free_resp(&app->conn, &args);
  if (st == 0) {
    qelt_debug("flock ok handle: %s", fh_id);
  } else if (st != QELT_STATUS_WOULD_BLOCK) {
    qelt_info("flock resp: %s, op_code: %s, handle: %s", qelt_err_to_err_str(st), op_name, fh_id);
    st = flock_settle(st, &received);
  } else if (lock_flags & QELT_FLOCK_NONBLOCK) {
    qelt_info("flock resp: %s, op_code: %s, handle: %s", qelt_err_to_err_str(st), op_name, fh_id);
  } else {
    if (ei_lock) up_read(ei_lock);
    const bool granted = ack_stor_wait4ack_completion(app->ack_stor, &pending, &wait_obj, QELT_FLOCK_GRANT_WAIT_MS);
    if (ei_lock) down_read(ei_lock);
    if (granted) {
      qelt_debug("flock get async lock, handle: %s", fh_id);
      qelt_debug("flock ok handle: %s", fh_id);
      st = 0;
    } else if (signal_pending(current)) {
      qelt_debug("flock not wait by signel handle: %s", fh_id);
      st = QELT_STATUS_INTERRUPTED;
      qelt_info("flock resp: %s, op_code: %s, handle: %s", qelt_err_to_err_str(st), op_name, fh_id);
    } else {
      qelt_info("retry to send op_code: %s, handle: %s", op_name, fh_id);
    }
  }
out:
  ack_stor_unregister_ack_waits(app->ack_stor, &pending);
  // A grant that came between the wait's end and the unregistration still counts.
  mutex_lock(&wait_obj.mutex);
  if (received.count) st = st == QELT_STATUS_WOULD_BLOCK ? 0 : flock_settle(st, &received);
  mutex_unlock(&wait_obj.mutex);
  p_rbtree_clear(&pending);
  p_rbtree_clear(&received);
  return st;
}

// What one lock call carries to every send of its request, whatever the request's kind.
struct flock_call {
  const struct entry_info* ei;
  struct rw_semaphore* ei_lock;
  struct app* app;
  const char* fh_id;
  u32 lock_flags;
  bool interruptible;
};

// Sends req until it is not answered "would block", or once when it may not wait. The entry
// info is copied into the request's slot before each send: while a wait dropped ei_lock, the
// inode's record may have changed its texts.
static int flock_send(const struct flock_call* call, struct msg* req, struct entry_info* slot, const char* ack_id) {
  const struct entry_info* ei = call->ei;
  int st;
  do {
    *slot = *ei;
    st = __qelt_ops_reqresp_flock_generic_ex(req, req->op_code + 1u, ei->owner_id, ei->owner_is_group, call->app,
                                             call->fh_id, call->lock_flags, ack_id, call->interruptible, call->ei_lock);
  } while (st == QELT_STATUS_WOULD_BLOCK && !(call->lock_flags & QELT_FLOCK_NONBLOCK));
  return st;
}

// Whole-file and append locks share one payload; only the op code, its table, its feature
// flags and the suffix of the ack id differ.
struct flock_entry_kind {
  u16 op;
  const struct msg_ops* ops;
  u16 feature_flags;
  const char* suffix;
};

static const struct flock_entry_kind flock_entry_whole = {QELT_OP_FLOCK_ENTRY, &flock_entry_msg_ops,
                                                          FLOCK_ENTRY_MSG_FLAGS, "elck"};
static const struct flock_entry_kind flock_entry_append = {QELT_OP_FLOCK_APPEND, &flock_append_msg_ops,
                                                           FLOCK_APPEND_MSG_FLAGS, "alck"};

static int flock_entry_like(const struct flock_call* call, const struct flock_entry_kind* kind, u64 owner, u32 pid) {
  char* ack_id = flock_ack_id(call->app, kind->suffix);
  if (!ack_id) return 1;
  struct flock_entry_msg m = {};
  msg_init(&m.base, kind->op, kind->ops);
  m.base.feature_flags = kind->feature_flags;
  m.client_node_id = flock_client_id(call->app);
  m.owner = owner;
  m.pid = pid;
  m.lock_type = call->lock_flags;
  m.fh_id = flock_text(call->fh_id);
  m.ack_id = flock_text(ack_id);
  int st = flock_send(call, &m.base, &m.entry, ack_id);
  kfree(ack_id);
  return st;
}

int qelt_ops_reqresp_flock_entry_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                    const char* fh_id, u64 owner, u32 pid, u32 lock_flags, bool interruptible) {
  const struct flock_call call = {ei, ei_lock, app, fh_id, lock_flags, interruptible};
  return flock_entry_like(&call, &flock_entry_whole, owner, pid);
}

int qelt_ops_reqresp_flock_append_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                     const char* fh_id, u64 owner, u32 pid, u32 lock_flags, bool interruptible) {
  const struct flock_call call = {ei, ei_lock, app, fh_id, lock_flags, interruptible};
  return flock_entry_like(&call, &flock_entry_append, owner, pid);
}

int qelt_ops_reqresp_flock_range_ex(const struct entry_info* ei, struct rw_semaphore* ei_lock, struct app* app,
                                    const char* fh_id, u32 pid, u32 lock_flags, u64 start, u64 end,
                                    bool interruptible) {
  const struct flock_call call = {ei, ei_lock, app, fh_id, lock_flags, interruptible};
  char* ack_id = flock_ack_id(app, "rlck");
  if (!ack_id) return 1;
  struct flock_range_msg m = {};
  msg_init(&m.base, QELT_OP_FLOCK_RANGE, &flock_range_msg_ops);
  m.base.feature_flags = FLOCK_RANGE_MSG_FLAGS;
  m.client_node_id = flock_client_id(app);
  m.start = start;
  m.end = end;
  m.pid = pid;
  m.lock_type = lock_flags;
  m.fh_id = flock_text(fh_id);
  m.ack_id = flock_text(ack_id);
  int st = flock_send(&call, &m.base, &m.entry, ack_id);
  kfree(ack_id);
  return st;
}

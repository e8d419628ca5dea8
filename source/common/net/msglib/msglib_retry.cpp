// The retrying entry points of the request/response library: the retry schedule, retries on a
// held node, and node-addressed retries that resolve mirror groups to their master, attach
// sequence numbers and wait through target states.
#include "kernel/errno.h"
#include "kernel/sched.h"
#include "kernel/time.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/lib/bit_stor.h"
#include "source/os/log.h"
#include "source/os/os_thread.h"

// Wraps the single exchange in loops that decide from its status code whether to run again at
// once, after a sleep, or not at all. Calls on a held node keep that node throughout, while
// node-addressed calls start each pass by resolving the target again, then take a sequence number
// if needed, check the target state and only then exchange. Counters, clocks, the sequence slot
// and the references that must survive from pass to pass live in one call record, which is unwound
// after the loop. A failed exchange has already given back its buffer and reply, so a pass can be
// repeated without freeing anything.
#define MSGLIB_BUSY_WAIT_MS 2000
#define MSGLIB_S3_BUSY_WAIT_MS 1000
#define MSGLIB_STATE_POLL_MS 2000

// Milliseconds on the kernel's monotonic clock, so setting the wall clock does not stretch or cut
// a window. 5 s and 250000000 ns give 5250. Only differences between two readings are meaningful.
static u64 msglib_now_ms() {
  struct timespec64 ts;
  ktime_get_ts64(&ts);
  return (u64)ts.tv_sec * 1000u + (u64)ts.tv_nsec / 1000000u;
}

// Without a config this is 0, which as max_retries means no limit rather than no retry.
static u32 msglib_cfg_retries(struct conn_ctx* cc) { return cc->cfg ? cc->cfg->conn_num_comm_retries : 0; }
// Widened before multiplying, so the product is formed in 64 bits. Without a config the window is
// 0.
static u64 msglib_window_ms(struct conn_ctx* cc) { return cc->cfg ? (u64)cc->cfg->conn_rw_retry_sec * 1000u : 0; }

// The steps are inclusive: n = 60 still waits 1 s, 61 to 90 wait 10 s, 91 and up 60 s. Waits 1 to
// 90 thus add up to 60 + 300 = 360 s.
u32 msglib_retry_wait_ms(u32 n) { return n <= 60 ? 1000 : n <= 90 ? 10000 : 60000; }

// Sleeps first and logs afterwards, so the line appears once the wait is over. max is only
// printed; the caller enforces the limit.
void msglib_wait_for_retry(const char* context, u32 op_code, u32 n, u32 max) {
  u32 wait = msglib_retry_wait_ms(n);
  os_thread_sleep((s32)wait);
  qelt_info("context: %s op_code: %s, wait: %dms, current/max retries: %u/%u", context, qelt_op_code_to_str(op_code),
            (int)wait, n, max);
}

bool is_node_upgrade_v66(struct node* node) {
  if (node->type != NODE_TYPE_MDS && node->type != NODE_TYPE_OSD && node->type != NODE_TYPE_MGR) return false;
  // Bit 8 is the ninth bit, so the set must hold more than 8 bits before it may be read; a shorter
  // set counts as not having the feature.
  return node->features.num_bits > 8 && bit_stor_get_bit(&node->features, 8);
}

// Repeats the exchange on the caller's node, whose reference must last for the whole call. No
// mirror group is passed down, so a reply announcing a new sequence base ends the call with
// QELT_STATUS_INTERNAL. On success args holds the buffer and the decoded reply, both owned by the
// caller.
int msglib_reqresp_with_args(struct conn_ctx* cc, struct msglib_args* args) {
  struct node* node = args->node_ref;
  const u32 op = args->req->op_code;
  const char* op_name = qelt_op_code_to_str(op);
  u32 retries = 0;
  if (!node) {
    qelt_err("no node to send op_code: %s to", op_name);
    return QELT_STATUS_UNKNOWN_NODE;
  }
  if (args->max_retries == 0) qelt_info("unable to retry op_code: %s", op_name);
  // Checked before anything is sent: a node of a suitable type that lacks the feature bit gets
  // QELT_STATUS_COMM without an exchange.
  if (op == QELT_OP_GET_S3_INFO) {
    if (node->type != NODE_TYPE_MDS && node->type != NODE_TYPE_OSD && node->type != NODE_TYPE_MGR) {
      qelt_err("unsupport node type:%d", (int)node->type);
      return QELT_STATUS_COMM;
    }
    if (!is_node_upgrade_v66(node)) return QELT_STATUS_COMM;
  }
  for (;;) {
    bool indirect = false;
    int st = __msglib_reqresp_with_args_comm(cc, args, nullptr, &indirect);
    if (st == 0) return 0;
    // The order matters: a pending fatal signal and a node no longer marked in_store override
    // whatever status the exchange gave, so neither can lead to another pass.
    if (fatal_signal_pending(current)) return QELT_STATUS_INTERRUPTED;
    if (!node->in_store.load()) return QELT_STATUS_UNKNOWN_NODE;
    // Management nodes get a single attempt, and any remaining failure is reported as
    // QELT_STATUS_COMM, whatever the exchange returned.
    if (node->type == NODE_TYPE_MGR) {
      qelt_warn("failed to comm with node: %s, op_code: %s, err: %s", node_get_node_id_with_type_str(node), op_name,
                qelt_err_to_err_str(st));
      return QELT_STATUS_COMM;
    }
    bool retry = cc->retry.load();
    // A busy peer did answer, so the count of communication failures starts over. This branch has
    // no deadline of its own; it repeats while the peer stays busy and cc->retry is set.
    if ((st == QELT_STATUS_TRY_AGAIN || st == QELT_STATUS_MDS_BUSY) && retry) {
      os_thread_sleep(MSGLIB_BUSY_WAIT_MS);
      qelt_warn("thread wait: %dms for %s", MSGLIB_BUSY_WAIT_MS, qelt_err_to_err_str(st));
      retries = 0;
      continue;
    }
    // The first retry runs at once, later ones sleep. With max_retries 3: exchange 1 fails and
    // retries becomes 1, exchanges 2 and 3 fail and each is followed by a 1 s wait, and exchange 4
    // failing finds 3 < 3 false, so the call ends after four exchanges.
    if (st == QELT_STATUS_COMM && retry && (args->max_retries == 0 || retries < args->max_retries)) {
      if (retries == 0) {
        if (!(args->state & MSGLIB_STATE_RETRY_NOTICE))
          qelt_info("retry to comm with node: %s, op_code: %s", node_get_node_id_with_type_str(node), op_name);
        retries = 1;
      } else {
        msglib_wait_for_retry(__func__, op, retries, msglib_cfg_retries(cc));
        retries++;
      }
      continue;
    }
    if (st == QELT_STATUS_COMM) {
      qelt_warn("no more retries current/max: %u/%u left to comm with node: %s, op_code: %s", retries,
                args->max_retries, node_get_node_id_with_type_str(node), op_name);
      return QELT_STATUS_COMM;
    }
    qelt_warn("failed to comm with node: %s, op_code: %s, err: %s", node_get_node_id_with_type_str(node), op_name,
              qelt_err_to_err_str(st));
    return st;
  }
}

// Fixed budget of 3 retries on a node the caller holds. Both outputs are written on every return:
// null on failure, otherwise owned by the caller. The zeroed state bits mean that a first connect
// or send failure is logged, and later ones of this call are not.
int msglib_reqresp(struct conn_ctx* cc, struct node* node, struct msg* req, u32 expected_op, void** buf,
                   struct msg** resp) {
  struct msglib_args args = {};
  args.node_ref = node;
  args.req = req;
  args.expected_op = expected_op;
  args.max_retries = 3;
  int st = msglib_reqresp_with_args(cc, &args);
  *buf = st == 0 ? args.buf : nullptr;
  *resp = st == 0 ? args.resp : nullptr;
  return st;
}

// Overwrites the caller's max_retries and mode, so state waiting is off and sequence numbers are
// on. A limit of 1 still allows two exchanges: the first failure raises the count to 1 and retries
// at once, the second ends the call. Try-again replies are bounded by time, not by this count.
int msglib_reqresp_node(struct conn_ctx* cc, struct msglib_target* target, struct msglib_args* args) {
  args->max_retries = 1;
  args->mode = 0;
  return __msglib_reqresp_node_retry(cc, target, args);
}

int msglib_reqresp_node_retry_interrupt(struct conn_ctx* cc, struct msglib_target* target, struct msglib_args* args) {
  // Added with OR, so a caller's MSGLIB_MODE_NO_SEQ survives, unlike in msglib_reqresp_node.
  args->mode |= MSGLIB_MODE_WAIT_STATES;
  args->max_retries = msglib_cfg_retries(cc);
  return __msglib_reqresp_node_retry(cc, target, args);
}

// What one node-addressed call holds across its passes.
struct msglib_call {
  // Communication failures since the last reset; a waited-out state, a try-again or a busy reply
  // sets it back to 0.
  u32 comm_retries;
  // Not reset during a call, so all passes that find the target down share one budget.
  u32 down_retries;
  // Moved up to the present whenever the target is usable or is waited for in a state other than
  // OSD_REACH_WAIT.
  u64 wait_start;
  // Fixed at entry; the deadline for try-again replies is measured from here.
  u64 call_start;
  mirror_group_slot slot;
  // True from acquiring a number until its release; it guards against releasing the slot twice.
  bool have_slot;
  struct mirror_group* group;  // with a reference of ours
  bool own_ref;                // node_ref was looked up by this call
  u32 last_node_id;
};

// Zeroing req->seq is what makes msglib_call_take_seq fetch a fresh number on the next pass. The
// group reference is kept, since the call drops it only when replaced or at the end.
static void msglib_call_give_back_seq(struct msglib_call* call, struct msg* req) {
  if (call->have_slot) mirror_group_release_sn(call->group, &call->slot, 0);
  call->have_slot = false;
  req->seq = 0;
}

// Puts only a reference this call looked up; a node supplied by the caller stays in args. Clearing
// own_ref makes a second call harmless.
static void msglib_call_drop_node(struct msglib_call* call, struct msglib_args* args) {
  if (!call->own_ref) return;
  node_put(args->node_ref);
  args->node_ref = nullptr;
  call->own_ref = false;
}

// Takes the request's sequence number for a mirror target; 0, or the call's final status.
static int msglib_call_take_seq(struct msglib_call* call, struct msglib_target* t, struct msglib_args* args) {
  struct msg* req = args->req;
  u16 gid = (u16)t->rrpeer.id;
  req->flagsB |= MSG_FLAGSB_SEQ;
  // A nonzero number is from an earlier pass, or was set by the caller, and is sent again
  // unchanged. A request entering with one gets no slot here, so nothing is released for it at the
  // end.
  if (req->seq != 0) return 0;
  u64 seq = 0, finished = 0;
  bool released = false;
  struct mirror_group* g = nullptr;
  call->slot = nullptr;
  int rc = mirror_mapper_acquire_sn(t->mirror_mapper, gid, &seq, &finished, &released, &call->slot, &g);
  if (rc != MIRROR_SN_OK) {
    qelt_warn("failed to generate seq id, gid: %u, type: %s", (unsigned)gid,
              node_type_to_str(t->node_store ? t->node_store->type : NODE_TYPE_INVALID));
    // A killed wait or a pending fatal signal is reported as an interruption; any other failure to
    // get a number is treated as an unknown target.
    return rc == MIRROR_SN_KILLED || fatal_signal_pending(current) ? QELT_STATUS_INTERRUPTED : QELT_STATUS_UNKNOWN_NODE;
  }
  // The group stays referenced for the whole call: its slot and its base outlive a map change.
  // The mapper handed g over with a reference of ours.
  if (call->group) mirror_group_put(call->group);
  call->group = g;
  // An issued number always has its heap entry; the slot itself is the group's to move under its
  // mutex, so it is not read here.
  call->have_slot = true;
  req->seq = seq;
  // Lets the request also carry the finished number reported by the acquire; the flag marks seq2
  // as filled in.
  if (released) {
    req->seq2 = finished;
    req->flagsB |= MSG_FLAGSB_SEQ_DONE;
  }
  return 0;
}

// STATE_NEXT_PASS makes the caller continue its loop, which drops a looked-up node and resolves
// the target anew; STATE_END requires *result to be set.
enum msglib_state_step { STATE_GO, STATE_NEXT_PASS, STATE_END };

// Step of the target state: go on to the exchange, run the next pass, or end with *result.
static enum msglib_state_step msglib_call_check_state(struct conn_ctx* cc, struct msglib_call* call,
                                                      struct msglib_target* t, struct msglib_args* args, u32 node_id,
                                                      int* result) {
  const char* op_name = qelt_op_code_to_str(args->req->op_code);
  bool is_mirror = t->rrpeer.is_mirror;
  u64 combined;
  bool found = osd_stat_stor_get_combined_stat(t->state_store, (u16)node_id, &combined);
  if (!found) {
    qelt_notice_once("unfound osd: %hu(cluster is being scaled out), force to set stat: %s", (u16)node_id,
                     "down / clean");
    // Reach sits in the low 32 bits and consistency in the high 32, matching the split below;
    // reach 1 with consistency 2 would be 0x200000001. An unknown target so takes the down branch
    // and its limited retries.
    combined = (u64)OSD_REACH_DOWN | ((u64)OSD_CONSIST_CLEAN << 32);
  }
  u32 reach = (u32)combined;
  u32 consist = (u32)(combined >> 32);
  const char* state_text = osd_stat_stor_combined_stat_to_str(combined);

  // A plain node only has to be up. A mirror master must be clean as well, otherwise it falls
  // through to the waiting part below.
  if (reach == OSD_REACH_UP && (!is_mirror || consist == OSD_CONSIST_CLEAN)) {
    call->wait_start = msglib_now_ms();
    return STATE_GO;
  }
  if (reach == OSD_REACH_DOWN) {
    if (fatal_signal_pending(current)) {
      qelt_warn("stop retrying, because a signal received. nodeid: %u, state: %s", node_id, state_text);
      *result = QELT_STATUS_INTERRUPTED;
      return STATE_END;
    }
    // A changed master gets one pass free of charge: if the last pass saw 3 and this one finds 5
    // down, 5 is remembered and no down retry is used. If 5 is still down next time, counting
    // begins.
    if (is_mirror && call->last_node_id && call->last_node_id != node_id) {
      qelt_warn("master nodeid: %u != %u", node_id, call->last_node_id);
      call->last_node_id = node_id;
      return STATE_NEXT_PASS;
    }
    // The first down pass is repeated without sleeping. With max_retries 1 the state is therefore
    // looked at twice, and the second down result ends the call.
    if (cc->retry.load() && (args->max_retries == 0 || call->down_retries < args->max_retries)) {
      if (call->down_retries == 0) {
        qelt_info("waiting for master: %u coming up, just retry", node_id);
        call->down_retries = 1;
      } else {
        msglib_wait_for_retry(__func__, args->req->op_code, call->down_retries, msglib_cfg_retries(cc));
        call->down_retries++;
      }
      return STATE_NEXT_PASS;
    }
    qelt_info("node: %u has down, no need to exchange", node_id);
    *result = QELT_STATUS_COMM;
    return STATE_END;
  }
  if (!(args->mode & MSGLIB_MODE_WAIT_STATES)) {
    qelt_info("no need to exchange with node: %u, osd state: %s", node_id, state_text);
    *result = QELT_STATUS_COMM;
    return STATE_END;
  }
  // Sleeping before the signal check lets a signal that arrives during the wait end the call in
  // this pass.
  os_thread_sleep(MSGLIB_STATE_POLL_MS);
  qelt_info("wait and retry, op_code: %s, nodeid: %u, state: %s", op_name, node_id, state_text);
  if (fatal_signal_pending(current)) {
    qelt_debug("wait for nodeid: %u, state: %s", node_id, state_text);
    *result = QELT_STATUS_INTERRUPTED;
    return STATE_END;
  }
  // Only time in the wait state counts toward the window; maint and unclean are waited out.
  if (reach != OSD_REACH_WAIT) call->wait_start = msglib_now_ms();
  if (msglib_now_ms() - call->wait_start <= msglib_window_ms(cc)) {
    call->comm_retries = 0;
    return STATE_NEXT_PASS;
  }
  qelt_warn("timetout and cancle to retry, op_code: %s, nodeid: %u, state: %s", op_name, node_id, state_text);
  *result = QELT_STATUS_COMM_TIMEOUT;
  return STATE_END;
}

// Each pass resolves the node, takes a sequence number, checks the state and exchanges. `continue`
// means another pass and `break` means result is final, so an exit must set result first and must
// not return directly, or the slot and references would leak. On success the reply and buffer in
// args belong to the caller.
int __msglib_reqresp_node_retry(struct conn_ctx* cc, struct msglib_target* t, struct msglib_args* args) {
  struct msg* req = args->req;
  const char* op_name = qelt_op_code_to_str(req->op_code);
  const bool is_mirror = t->rrpeer.is_mirror;
  struct msglib_call call = {};
  call.call_start = call.wait_start = msglib_now_ms();
  // Stays 0 except when communication retries run out, the one exit that hands req->seq2 to the
  // slot's release.
  u64 finished = 0;
  int result = 0;
  if (!t->state_store) qelt_notice_once("osd states missing");
  if (!t->mirror_mapper) qelt_notice_once("mirror missing");

  // The loop's step runs on `continue` but not on `break`, which is why the node is dropped once
  // more after the loop.
  for (;; msglib_call_drop_node(&call, args)) {
    u32 node_id;
    if (is_mirror) {
      // Asked again in every pass, so a retry follows the group to a new master.
      node_id = t->mirror_mapper ? mirror_mapper_get_master_osd(t->mirror_mapper, (u16)t->rrpeer.id) : 0;
      if (!node_id) {
        qelt_warn("invalid mgroup id: %u, op_code: %s", t->rrpeer.id, op_name);
        result = QELT_STATUS_UNKNOWN_NODE;
        break;
      }
    } else {
      node_id = t->rrpeer.id;
      if (!node_id) {
        qelt_warn("is mirror: %s, to nodeid: %u, op_code: %s", "false", 0u, op_name);
        result = QELT_STATUS_UNKNOWN_NODE;
        break;
      }
    }
    qelt_trace("is mirror: %s, to nodeid: %u, op_code: %s", is_mirror ? "true" : "false", node_id, op_name);

    // Done before the state check, so the number is already held while waiting for a down or
    // unclean master and is kept across those passes.
    if (is_mirror && req->ops->need_seq && !(args->mode & MSGLIB_MODE_NO_SEQ) && t->mirror_mapper) {
      result = msglib_call_take_seq(&call, t, args);
      if (result) break;
    }

    if (t->state_store) {
      enum msglib_state_step step = msglib_call_check_state(cc, &call, t, args, node_id, &result);
      call.last_node_id = node_id;
      if (step == STATE_END) break;
      if (step == STATE_NEXT_PASS) continue;
    }
    call.last_node_id = node_id;

    // A node supplied by the caller is used in every pass, even if the master has moved; the
    // mismatch is only noted. Only a node looked up here follows a failover.
    if (args->node_ref) {
      if (args->node_ref->num_id != node_id)
        qelt_notice_once("mismatch about master nodeid: %u != %u", args->node_ref->num_id, node_id);
    } else {
      args->node_ref = t->node_store ? node_host_lib_ref_node(t->node_store, node_id) : nullptr;
      if (!args->node_ref) {
        qelt_warn("unrecongized nodeid: %u, type: %s", node_id,
                  node_type_to_str(t->node_store ? t->node_store->type : NODE_TYPE_INVALID));
        result = QELT_STATUS_UNKNOWN_NODE;
        break;
      }
      call.own_ref = true;
    }
    if (args->node_ref->type == NODE_TYPE_MGR) qelt_notice_once("unexpect mgr here");

    bool indirect = false;
    // call.group is null unless a number was taken, and in that case a new-base reply comes back
    // as an internal error instead of QELT_STATUS_COMM.
    int st = __msglib_reqresp_with_args_comm(cc, args, call.group, &indirect);
    qelt_debug("msglib reqresp with args comm to nodeid: %u, op_code: %s, ret: %s", node_id, op_name,
               qelt_err_to_err_str(st));
    if (st == 0) {
      result = 0;
      break;
    }
    if (fatal_signal_pending(current)) {
      result = QELT_STATUS_INTERRUPTED;
      break;
    }
    if (!args->node_ref->in_store.load()) {
      result = QELT_STATUS_UNKNOWN_NODE;
      break;
    }
    const char* failover = is_mirror && call.own_ref ? "maybe failover" : "";
    if (st == QELT_STATUS_TRY_AGAIN) {
      if (!cc->retry.load()) {
        result = QELT_STATUS_TRY_AGAIN;
        break;
      }
      os_thread_sleep(MSGLIB_BUSY_WAIT_MS);
      qelt_warn("receive try again, just wait and %s retry. is_mirror: %s, nodeid: %u, op_code: %s", failover,
                is_mirror ? "true" : "false", node_id, op_name);
      // Tested after the sleep, so a split noticed during the wait still stops the retry.
      if (cc->brain_split.load()) {
        qelt_warn("cancel retry because of brain split with mgr, nodeid: %u, op_code: %s", node_id, op_name);
        result = QELT_STATUS_INTERNAL;
        break;
      }
      // Bounded by the age of the whole call, not by a count: with a 60 s window, a try-again at
      // 59 s, sleep included, gets another pass and one at 61 s ends in QELT_STATUS_COMM_TIMEOUT.
      if (msglib_now_ms() - call.call_start <= msglib_window_ms(cc)) {
        call.comm_retries = 0;
        continue;
      }
      qelt_warn("retry timetout and cancle to retry, op_code: %s, nodeid: %u", op_name, node_id);
      result = QELT_STATUS_COMM_TIMEOUT;
      break;
    }
    if (st == QELT_STATUS_MDS_BUSY) {
      if (!cc->retry.load()) {
        result = QELT_STATUS_MDS_BUSY;
        break;
      }
      os_thread_sleep(MSGLIB_S3_BUSY_WAIT_MS);
      qelt_warn("receive s3 busy, just wait: %dms and %s retry. is_mirror: %s, nodeid: %u, op_code: %s",
                MSGLIB_S3_BUSY_WAIT_MS, failover, is_mirror ? "true" : "false", node_id, op_name);
      // The number goes back before the next pass, so a long busy period does not hold the slot
      // and the retry is sent under a new one.
      msglib_call_give_back_seq(&call, req);
      call.comm_retries = 0;
      continue;
    }
    if (st == QELT_STATUS_COMM) {
      if (cc->brain_split.load()) {
        qelt_warn("cancel retry because of brain split with mgr, nodeid: %u, op_code: %s", node_id, op_name);
        result = QELT_STATUS_INTERNAL;
        break;
      }
      if (!cc->retry.load() || (args->max_retries && call.comm_retries >= args->max_retries)) {
        qelt_info("retried comm with node: %s; retries current/max: %u/%u; op_code: %s",
                  node_get_node_id_with_type_str(args->node_ref), call.comm_retries, args->max_retries, op_name);
        finished = req->seq2;
        result = QELT_STATUS_COMM;
        break;
      }
      const char* choice = "reuse current seq_id";
      // indirect means the peer itself answered, with an ack notice or that it could not
      // communicate, so a new number is taken. After a plain connection failure the request may
      // already have arrived, so it is repeated under the same number.
      if (indirect && call.have_slot) {
        msglib_call_give_back_seq(&call, req);
        choice = "use new seq_id";
      }
      if (call.comm_retries == 0) {
        call.comm_retries = 1;
        if (args->state & MSGLIB_STATE_RETRY_NOTICE)
          qelt_info("retry comm with node: %s by %s retries current/max: %u/%u; op_code: %s",
                    node_get_node_id_with_type_str(args->node_ref), choice, 1u, args->max_retries, op_name);
        else
          qelt_debug("retry comm with node: %s by %s retries current/max: %u/%u; op_code: %s",
                     node_get_node_id_with_type_str(args->node_ref), choice, 1u, args->max_retries, op_name);
      } else {
        msglib_wait_for_retry(__func__, req->op_code, call.comm_retries, msglib_cfg_retries(cc));
        call.comm_retries++;
        qelt_info("retry comm with node: %s by %s retries current/max: %u/%u; op_code: %s",
                  node_get_node_id_with_type_str(args->node_ref), choice, call.comm_retries, args->max_retries,
                  op_name);
      }
      continue;
    }
    // Remaining codes, such as QELT_STATUS_IO or QELT_STATUS_INTERNAL, are final and passed on
    // unchanged.
    result = st;
    break;
  }

  // The slot belongs to the group, so it is released before the group reference is put. All exits
  // pass here, success included, and args->node_ref is null afterwards if this call had looked the
  // node up.
  if (call.have_slot) mirror_group_release_sn(call.group, &call.slot, finished);
  if (call.group) mirror_group_put(call.group);
  msglib_call_drop_node(&call, args);
  if (result)
    qelt_warn("comm failed. retries current/max: %u/%u; op_code: %s ret: %s", call.comm_retries, args->max_retries,
              op_name, qelt_err_to_err_str(result));
  return result;
}

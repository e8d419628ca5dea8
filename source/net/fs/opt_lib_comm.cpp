// The data-path engine: runs a list of chunk requests against many storage targets at once in
// the caller's thread. Each pass walks the list and moves every request as far as it can go
// without waiting; then one poll covers every socket that waits. Failed exchanges break their
// connection and come back through retry cycles with back-off, a mirrored read switches to the
// other copy, and an unavailable target is waited for until the cancel time.
#include "kernel/errno.h"
#include "kernel/list.h"
#include "kernel/poll.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/net/sock/gds_hooks.h"
#include "source/common/net/sock/rdma_desc.h"
#include "source/common/net/sock/sock.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/nodes/standby_mapper.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/net/fs/opt_lib.h"
#include "source/net/fs/remote_io_info.h"
#include "source/os/log.h"
#include "source/os/os_thread.h"

// Requests of at most OPT_LIB_SMALL_REQ bytes are passed to the connection pool as small. The same
// number is the lower bound for RDMA, so a request of exactly 16384 bytes is both small and
// eligible.
#define OPT_LIB_SMALL_REQ 16384
#define OPT_LIB_RDMA_MAX 1048576
#define OPT_LIB_POLL_WAIT_MS 120000
#define OPT_LIB_RECV_MSG_MS 30000
#define OPT_LIB_CANCEL_MS 360999
#define OPT_LIB_RESET_WAIT_MS 1000
#define OPT_LIB_CONN_FAIL_WAIT_MS 1000

// Combined state as the mappers pack it: reachability in the low 32 bits, consistency in the high
// 32. It stands in for a target that has no stored state.
static const u64 opt_lib_down_clean = (u64)OSD_REACH_DOWN | ((u64)OSD_CONSIST_CLEAN << 32);

// Recognises the table by its address. Only read and write records are sure to have the fields
// from `size` on, so this test must come before any access to `caller_iter` or `rdma_info`; on a
// short record those lie beyond its memory.
static bool opt_lib_is_rw(const struct opt_lib_ctx* ctx) {
  return ctx->ops == &read_file_ops || ctx->ops == &write_file_ops;
}

// A call without a descriptor or pattern, such as a capacity query, is treated as plain striping:
// its ids name targets directly and no mapper is consulted.
static u32 opt_lib_type(const struct opt_lib_ctx* ctx) {
  return ctx->rio && ctx->rio->pattern ? ctx->rio->pattern->type : (u32)PATTERN_STRIPE_RAID0;
}

static const char* opt_lib_type_word(const struct opt_lib_ctx* ctx) {
  return ctx->rio && ctx->rio->pattern ? pattern_stripe_get_pattern_type_str(ctx->rio->pattern)
                                       : "no pattern for stat_osd";
}

static void opt_lib_request_state_refresh(struct opt_lib_ctx* ctx) {
  if (ctx->app->request_osd_stats_refresh) ctx->app->request_osd_stats_refresh(ctx->app);
}

// The two states of a target; a target the store does not know counts as down and clean.
static bool opt_lib_target_state(struct opt_lib_ctx* ctx, u16 id, u64* combined) {
  // The return value tells known from unknown while `combined` is filled either way. The retry
  // cycle needs the difference, because an unknown copy never counts as good.
  if (ctx->app->osd_states && osd_stat_stor_get_combined_stat(ctx->app->osd_states, id, combined)) return true;
  *combined = opt_lib_down_clean;
  WARN_ONCE(1, "notice here:unfound osd: %hu(cluster is being scaled out), force to set stat: %s", id,
            osd_stat_stor_combined_stat_to_str(opt_lib_down_clean));
  return false;
}

// With combined = 0x0000000100000000 the reachability is 0 and the consistency is 1.
static u32 opt_lib_reach(u64 combined) { return (u32)combined; }
static u32 opt_lib_consist(u64 combined) { return (u32)(combined >> 32); }

// On success the caller owns a counted reference and must drop it with node_put. Without a node
// store the result is null with status NODE_HOST_LIB_UNKNOWN_NODE, which the prepare step negates
// into the record's result.
static struct node* opt_lib_ref_node(struct opt_lib_ctx* ctx, u16 id, int* status) {
  *status = NODE_HOST_LIB_UNKNOWN_NODE;
  if (!ctx->app->conn.oss_nodes) return nullptr;
  return node_host_lib_ref_node_by_osd(ctx->app->conn.oss_nodes, id, ctx->app->osd_mapper, status);
}

// A socket may join at most once per pass, since it has a single `poll_link`. opt_lib_poll empties
// the set before the next pass, and the events it found stay in `poll_revents` for
// opt_lib_ready_check.
static void opt_lib_poll_join(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req, u16 events) {
  sock_poll_arm(req->sock, events);
  list_add_tail(&req->sock->poll_link, &ctx->poll_set);
  ctx->nr_polled++;
}

enum opt_lib_readiness { OPT_LIB_READY, OPT_LIB_WAIT, OPT_LIB_BROKEN };

// Whether the request's socket has the wanted events; otherwise it waits in the poll set or its
// connection is broken (state 5).
static enum opt_lib_readiness opt_lib_ready_check(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req, u16 wanted) {
  // A pending fatal signal or a node that has left the store ends the exchange whatever the poll
  // said. The result is left alone here because the invalidate step picks the matching status for
  // both cases.
  if (fatal_signal_pending(current) || !req->node->in_store.load()) {
    req->state = qelt_opt_lib_sock_invalidate;
    return OPT_LIB_BROKEN;
  }
  // These are the events of the previous poll, or the POLLOUT that the header step planted. A
  // hang-up together with wanted events still counts as ready, so data that arrived before the
  // peer closed can be read.
  const u16 rev = req->sock->poll_revents;
  // An invalid socket, or a hang-up with nothing to take, would be reported by every poll:
  // broken like an error rather than polled again.
  if (ctx->poll_failed || (rev & POLLERR) || (rev & POLLNVAL) || ((rev & POLLHUP) && !(rev & wanted))) {
    req->result = -QELT_STATUS_COMM;
    req->state = qelt_opt_lib_sock_invalidate;
    return OPT_LIB_BROKEN;
  }
  if (rev & wanted) return OPT_LIB_READY;
  opt_lib_poll_join(ctx, req, wanted);
  return OPT_LIB_WAIT;
}

// --- state 0 --------------------------------------------------------------------------------------

static void opt_lib_set_io_flags(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  // Both flags belong to the whole call rather than to a record, so they are worked out again for
  // each record being prepared, starting from false.
  ctx->is_gds_io = false;
  ctx->is_rdma_io = false;
  if (!opt_lib_is_rw(ctx) || !ctx->rio) return;
  const char* fh = opt_lib_ctx_fh_str(ctx);
  const bool user = user_backed_iter(&req->caller_iter);
  if (ctx->rio->data_path_byte && user) {
    ctx->is_gds_io = gds_info_is_gds_io(&req->caller_iter);
    qelt_trace("fh_id: %s gds_data: %pK, is_gds_io: %d", fh, iter_iov_addr(&req->caller_iter), ctx->is_gds_io);
  }
  // Mode 0 allows RDMA in both directions, mode 1 for reads only, mode 2 for writes only; another
  // value allows neither.
  const u32 mode = ctx->app->rdma_mode;
  const bool reading = ctx->ops == &read_file_ops;
  const bool dir_ok = mode == 0 || (mode == 1 && reading) || (mode == 2 && !reading);
  const size_t n = iov_iter_count(&req->caller_iter);
  // Kernel threads and iterators that are not user backed are excluded. Both size bounds are
  // inclusive: 16384 and 1048576 bytes qualify, 16383 and 1048577 do not.
  ctx->is_rdma_io = !(current->flags & PF_KTHREAD) && user && dir_ok && n >= OPT_LIB_SMALL_REQ && n <= OPT_LIB_RDMA_MAX;
  qelt_trace("fh_id: %s rdma_data: %pK, is_rdma_io: %d", fh, iter_iov_addr(&req->caller_iter), ctx->is_rdma_io);
}

// May be called twice for one attempt: the pointer is cleared after the free, so the release step
// finds nothing left when the prepare step has already given the buffer back.
static void opt_lib_put_header_buf(struct qelt_opt_lib_req* req) {
  if (!req->header_buf) return;
  mempool_free(req->header_buf, qelt_bh_pool);
  req->header_buf = nullptr;
}

// The storage target that serves a request's id now: the id itself, or a group's member.
static u16 opt_lib_resolve(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  // For grouped patterns `osd_id` names a group and the member is looked up on each attempt, so a
  // retry follows a changed group. 0 means that no member could be found, and the prepare step
  // treats it as a failed attempt.
  switch (opt_lib_type(ctx)) {
    case PATTERN_STRIPE_MIRROR:
      if (!ctx->app->storage_mirrors) return 0;
      return req->use_slave ? mirror_mapper_get_slave_osd(ctx->app->storage_mirrors, req->osd_id)
                            : mirror_mapper_get_master_osd(ctx->app->storage_mirrors, req->osd_id);
    case PATTERN_STRIPE_STANDBY:
      return ctx->app->standby_mapper ? standby_mapper_get_master_osd(ctx->app->standby_mapper, req->osd_id) : 0;
    default:
      return req->osd_id;
  }
}

// Returns true when the header is to be sent now.
static bool qelt_opt_lib_req_prepare_step(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  // A false return has two meanings, told apart by the state: still prepare means deferred to a
  // later pass, release state means the attempt failed and is released in this pass.
  const bool rw = opt_lib_is_rw(ctx);
  if (rw && ctx->ops == &read_file_ops)
    qelt_trace("read fh_id: %s", opt_lib_ctx_fh_str(ctx));
  else if (rw)
    qelt_trace("write fh_id: %s", opt_lib_ctx_fh_str(ctx));
  // The order of this test matters: records that are neither reads nor writes have no
  // `caller_iter`, and `!rw` keeps it from being touched.
  const bool small = !rw || iov_iter_count(&req->caller_iter) <= OPT_LIB_SMALL_REQ;
  opt_lib_set_io_flags(ctx, req);
  req->sock = nullptr;
  // Starts out as a communication error, which the release step may retry. Exits below that set no
  // status of their own rely on it.
  req->result = -QELT_STATUS_COMM;
  req->osd_used = req->osd_id;
  // Wait for memory only while holding no socket, so a call never starves others that wait.
  req->header_buf =
      static_cast<char*>(mempool_alloc(qelt_bh_pool, ctx->socks_held ? (GFP_NOWAIT | __GFP_NOWARN) : GFP_NOFS));
  // The state stays prepare, so the next pass tries again. This can only happen while the call
  // holds sockets, and finishing their exchanges gives buffers back.
  if (!req->header_buf) {
    ctx->deferred_no_buf++;
    return false;
  }
  if (ctx->rio) req->osd_used = opt_lib_resolve(ctx, req);
  if (!req->osd_used) {
    qelt_warn("invalid %s oid: %hu, refresh osd stats and retry", opt_lib_type_word(ctx), req->osd_id);
    opt_lib_request_state_refresh(ctx);
    req->result = -QELT_STATUS_COMM;
    req->state = qelt_opt_lib_req_release_state;
    return false;
  }
  u64 combined;
  opt_lib_target_state(ctx, req->osd_used, &combined);
  const u32 type = opt_lib_type(ctx);
  const bool grouped = type == PATTERN_STRIPE_MIRROR || type == PATTERN_STRIPE_STANDBY;
  // A group member must be reachable and clean, while a plain striped target only has to be not
  // down. An unknown target arrives here as down.
  if (opt_lib_reach(combined) == OSD_REACH_DOWN || (grouped && opt_lib_consist(combined) != OSD_CONSIST_CLEAN)) {
    // Set before the table's check is asked, so that a refusal goes straight to release. If the
    // check accepts the target, the code below replaces the state.
    req->state = qelt_opt_lib_req_release_state;
    if (!ctx->ops->selected_osd_check || !ctx->ops->selected_osd_check(ctx, req, combined)) {
      opt_lib_put_header_buf(req);
      return false;
    }
  }
  int status = 0;
  req->node = opt_lib_ref_node(ctx, req->osd_used, &status);
  if (!req->node) {
    req->result = -(s64)status;
    req->state = qelt_opt_lib_req_release_state;
    return false;
  }
  // The pool is told whether this call already holds a socket. Waiting for a connection while
  // holding others could leave several calls blocked on each other.
  struct qelt_sock* sock = node_conn_pool_acquire_sock_ex(req->node->conn_pool, ctx->socks_held == 0, small);
  if (sock) {
    // The flags were computed from the request alone. On a connection that is not RDMA they must
    // be cleared before prepare_header builds the message from the context.
    if (sock->transport != SOCK_TRANSPORT_RDMA) ctx->is_gds_io = ctx->is_rdma_io = false;
    req->sock = sock;
    ctx->socks_held++;
    // A length of 0 means that no header could be built. The record is then released, and its
    // socket goes back to the pool intact because nothing was sent on it.
    req->header_len = ctx->ops->prepare_header(ctx, req);
    if (req->header_len) {
      req->state = qelt_opt_lib_req_send_header;
      return true;
    }
    req->state = qelt_opt_lib_req_release_state;
    return false;
  }
  // Not a failure: other records of this call still hold sockets. The node reference and the
  // buffer are given back so that a deferred record ties up nothing, and it starts over from
  // prepare in the next pass.
  if (ctx->socks_held) {
    node_put(req->node);
    req->node = nullptr;
    opt_lib_put_header_buf(req);
    req->state = qelt_opt_lib_req_prepare;
    ctx->deferred_no_sock++;
    return false;
  }
  // Only the first failed connection of a call logs and sleeps for a second; later ones go
  // straight to release, so a long list of records to a dead node does not add a second for each.
  // With a fatal signal pending the sleep is left out.
  if (!ctx->unable_logged) {
    if (fatal_signal_pending(current)) {
      qelt_debug("catch a interrupt to cancel to conn: %s", node_get_node_id_with_type_str(req->node));
    } else {
      qelt_info("failed to conn: %s", node_get_node_id_with_type_str(req->node));
      os_thread_sleep(OPT_LIB_CONN_FAIL_WAIT_MS);
    }
    ctx->unable_logged = true;
  }
  req->state = qelt_opt_lib_req_release_state;
  return false;
}

// --- states 1 to 6 --------------------------------------------------------------------------------

static void qelt_opt_lib_req_send_header_step(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  // The header must go out in one piece. A short send is handled like an error, because the step
  // keeps no offset to continue from.
  const ssize_t r = socket_sendto(req->sock, req->header_buf, req->header_len, nullptr);
  if (r == (ssize_t)req->header_len) {
    req->header_len = 0;
    req->state = qelt_opt_lib_req_send_payload;
    if (ctx->ops->send_payload) {
      // The socket just took the whole request: the payload's first send goes now, without a
      // poll first (a full socket answers it with -EAGAIN, and then the poll waits).
      req->sock->poll_revents = POLLOUT;
      return;
    }
    // With no payload to send, the record waits for the reply at once. In the next pass the send
    // payload step only moves it on, and the header step reads the result of this poll.
    opt_lib_poll_join(ctx, req, POLLIN);
    return;
  }
  qelt_info("send msg: %s to %s: %s, send_res/expected: %zd/%u details(%s)", ctx->ops->name, opt_lib_req_node_str(req),
            req->sock->name, r, req->header_len, r < 0 ? sock_errno_to_str(r) : "");
  req->state = qelt_opt_lib_sock_invalidate;
}

// Returns true when the request moved on to receiving in this pass.
static bool qelt_opt_lib_req_send_payload_step(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  if (!ctx->ops->send_payload) {
    req->state = qelt_opt_lib_req_recv_header;
    return true;
  }
  // Either the record is waiting in the poll set or its state is now invalidate; in both cases
  // there is nothing to send in this step.
  if (opt_lib_ready_check(ctx, req, POLLOUT) != OPT_LIB_READY) return false;
  // The hook returns a negative error, 0 when the whole payload is out, or a positive value while
  // more is to be sent. Other errors than the two named below become REDIRTY, which the release
  // step may retry.
  const int r = ctx->ops->send_payload(ctx, req);
  if (r < 0) {
    if (r == -EFAULT) {
      qelt_debug("invalid buff addr");
      req->result = -QELT_STATUS_BAD_ADDRESS;
    } else if (r == -EIO) {
      req->result = -QELT_STATUS_IO;  // nothing left to send from: final, never retried
    } else {
      if (ctx->ops->dbg_send_fail) ctx->ops->dbg_send_fail(ctx, req);
      req->result = -QELT_STATUS_REDIRTY;
    }
    req->state = qelt_opt_lib_sock_invalidate;
    return false;
  }
  if (r == 0) {
    req->state = qelt_opt_lib_req_recv_header;
    opt_lib_poll_join(ctx, req, POLLIN);
    return false;
  }
  opt_lib_poll_join(ctx, req, POLLOUT);
  return false;
}

// Returns true when the request moved on to the payload in this pass.
static bool qelt_opt_lib_req_recv_header_step(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  if (!ctx->ops->rcv_header) {
    req->state = qelt_opt_lib_req_recv_payload;
    return true;
  }
  if (opt_lib_ready_check(ctx, req, POLLIN) != OPT_LIB_READY) return false;
  u64 got = 0;
  // Other transports skip the block below and keep this value, which leads them to the blocking
  // receive with nothing received yet.
  ssize_t r = -EAGAIN;
  // The engine's poll saw the reply arrive: the first receive takes what is there without a poll
  // of its own, and only the rest waits.
  if (req->sock->transport == SOCK_TRANSPORT_KERNEL) {
    struct kvec vec = {req->header_buf, MSG_HEADER_LEN};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &vec, 1, MSG_HEADER_LEN);
    r = req->sock->ops->recv_timeout(req->sock, &it, MSG_DONTWAIT, -1);
    // A receive of 0 bytes means that the peer closed the connection. Turned into an error here,
    // it cannot pass for an empty success.
    if (r == 0) r = -ECONNABORTED;
    if (r > 0) got = (u64)r;
  }
  // Only the missing part is read. If the first receive brought 10 bytes, this one starts at
  // offset 10 and asks for MSG_HEADER_LEN - 10, waiting up to 30 seconds.
  if (r == -EAGAIN || (r > 0 && got < MSG_HEADER_LEN))
    r = sock_recv_exact_timeout_ex(req->sock, req->header_buf + got, MSG_HEADER_LEN - got, OPT_LIB_RECV_MSG_MS, &got);
  if (r < 0) {
    qelt_info("recv msg header from: %s ret: %zd", req->sock->name, r);
  } else {
    // The message begins with its total length, header included, in four little-endian bytes. A
    // reply of exactly MSG_HEADER_LEN has no body, and the second receive is skipped.
    const u32 len = (u32)codec_get_le(req->header_buf, 4);
    // A length that cannot hold the header is as broken as one beyond the buffer.
    if (len > QELT_BH_BUF_SIZE || len < MSG_HEADER_LEN) {
      qelt_warn("msg too large from: %s buf_len: %u, msg_len: %zd", req->sock->name, (u32)QELT_BH_BUF_SIZE,
                (ssize_t)len);
      req->result = -QELT_STATUS_COMM;
      req->state = qelt_opt_lib_sock_invalidate;
      return false;
    }
    if (len > MSG_HEADER_LEN) {
      r = sock_recv_exact_timeout_ex(req->sock, req->header_buf + MSG_HEADER_LEN, len - MSG_HEADER_LEN,
                                     OPT_LIB_RECV_MSG_MS, &got);
      if (r < 0) qelt_info("recv msg from: %s ret: %zd", req->sock->name, r);
    }
    req->header_len = (u32)got;
    if (r >= 0) {
      // A negative answer from the hook breaks the connection instead of returning it to the pool,
      // since unread bytes of this reply could be taken for the next one.
      req->state = ctx->ops->rcv_header(ctx, req) >= 0 ? qelt_opt_lib_req_recv_payload : qelt_opt_lib_sock_invalidate;
      return req->state == qelt_opt_lib_req_recv_payload;
    }
  }
  if (!fatal_signal_pending(current))
    qelt_warn("failed to recv from: %s / %s", opt_lib_req_node_str(req), req->sock->name);
  req->state = qelt_opt_lib_sock_invalidate;
  return false;
}

// Returns true when the request is to be released in this pass.
static bool qelt_opt_lib_req_recv_payload_step(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  if (!ctx->ops->recv_payload) {
    req->state = qelt_opt_lib_req_release_state;
    return true;
  }
  if (opt_lib_ready_check(ctx, req, POLLIN) != OPT_LIB_READY) return false;
  const int r = ctx->ops->recv_payload(ctx, req);
  // Here a positive value means that more data is expected, 0 that the payload is complete.
  // Timeouts and other errors set no result; the invalidate step turns them into a communication
  // error.
  if (r > 0) {
    opt_lib_poll_join(ctx, req, POLLIN);
    return false;
  }
  if (r == 0) {
    req->state = qelt_opt_lib_req_release_state;
    return true;
  }
  if (r == -EFAULT) {
    qelt_warn("invalid buff addr");
    req->result = -QELT_STATUS_BAD_ADDRESS;
  } else if (r == -EIO) {
    req->result = -QELT_STATUS_IO;  // nowhere left to put the bytes: final, never retried
  } else if (r == -ETIMEDOUT) {
    qelt_warn("comm timeout in recv data stage. node: %s", opt_lib_req_node_str(req));
  } else {
    qelt_warn("comm err in recv data stage. node: %s ret: %lld", opt_lib_req_node_str(req), (long long)r);
  }
  req->state = qelt_opt_lib_sock_invalidate;
  return false;
}

// Ends an attempt, whether it succeeded or not: gives back what the record still holds, then
// decides between a retry and the final result. It copes with attempts that failed early, so each
// resource is tested first.
static void qelt_opt_lib_req_release(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  if (opt_lib_is_rw(ctx) && req->rdma_info) {
    if (ctx->ops == &read_file_ops)
      rdma_info_unmap_read(req->rdma_info, ctx->is_gds_io);
    else
      rdma_info_unmap_write(req->rdma_info, ctx->is_gds_io);
    req->rdma_info = nullptr;
  }
  if (req->sock) {
    // The socket goes back through the node's pool, so the node reference must be dropped after
    // it.
    node_conn_pool_release_sock(req->node->conn_pool, req->sock);
    ctx->socks_held--;
    req->sock = nullptr;
  }
  opt_lib_put_header_buf(req);
  if (req->node) {
    node_put(req->node);
    req->node = nullptr;
  }
  const u32 flags = ctx->ops->flags;
  // Only communication errors, REDIRTY and, where the table allows it, TRY_AGAIN are retried. Any
  // other result is final, including success and the bad address and I/O statuses.
  if (!(flags & OPT_LIB_FLAG_NO_RETRY) &&
      (req->result == -QELT_STATUS_COMM || req->result == -QELT_STATUS_REDIRTY ||
       (req->result == -QELT_STATUS_TRY_AGAIN && (flags & OPT_LIB_FLAG_RETRY_AGAIN)))) {
    if (fatal_signal_pending(current)) {
      // With a `max_retries` of 0 there is no limit. With 3, cycles run while the count is 0, 1
      // and 2, so a record gets up to four attempts unless the cycle resets the count.
      req->result = -QELT_STATUS_INTERRUPTED;
    } else if (ctx->app->conn.retry.load() && (ctx->max_retries == 0 || ctx->retry_count < ctx->max_retries)) {
      ctx->retry_waiters++;
      req->state = qelt_opt_lib_req_retry_wait;
      return;
    }
  }
  // Must be counted exactly once per record, because the main loop ends when `done` reaches
  // `nr_reqs`.
  ctx->done++;
  req->state = qelt_opt_lib_req_done;
}

// Settles the status of a broken exchange. A signal comes first, then a node that left the store;
// otherwise BAD_ADDRESS, REDIRTY and IO are kept and anything else becomes a communication error.
static void qelt_opt_lib_sock_invalidate_step(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  if (fatal_signal_pending(current)) {
    req->result = -QELT_STATUS_INTERRUPTED;
    qelt_info("comm interrupted by signal, node: %s", opt_lib_req_node_str(req));
  } else if (req->node->in_store.load()) {
    if (req->result != -QELT_STATUS_BAD_ADDRESS && req->result != -QELT_STATUS_REDIRTY &&
        req->result != -QELT_STATUS_IO) {
      req->result = -QELT_STATUS_COMM;
      qelt_info("comm invalid connection, node: %s", opt_lib_req_node_str(req));
      if (ctx->ops->dbg_sock) ctx->ops->dbg_sock(ctx, req);
    }
  } else {
    req->result = -QELT_STATUS_UNKNOWN_NODE;
    qelt_warn("comm with inactive node: %s", opt_lib_req_node_str(req));
  }
  // The exchange stopped midway, so the connection may not be reused. Clearing `sock` keeps the
  // release step from handing it to the pool a second time and lowering `socks_held` twice.
  node_conn_pool_invalidate_sock(req->node->conn_pool, req->sock);
  ctx->socks_held--;
  req->sock = nullptr;
  qelt_opt_lib_req_release(ctx, req);
}

// Moves one request as far as it goes in this pass.
static void opt_lib_run_req(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  // `continue` runs the next state in the same pass; `return` leaves the record where it is until
  // the next pass. A record that returns should be in the poll set, deferred, waiting for a retry
  // or done, as opt_lib_poll counts on.
  for (;;) {
    switch (req->state) {
      case qelt_opt_lib_req_prepare:
        if (!qelt_opt_lib_req_prepare_step(ctx, req)) {
          if (req->state == qelt_opt_lib_req_release_state) continue;
          return;
        }
        continue;
      case qelt_opt_lib_req_send_header:
        qelt_opt_lib_req_send_header_step(ctx, req);
        // Without a payload hook the record has just joined the poll set, so it must return here.
        // Running on would test the socket before the poll.
        if (req->state == qelt_opt_lib_sock_invalidate ||
            (req->state == qelt_opt_lib_req_send_payload && ctx->ops->send_payload))
          continue;
        return;
      case qelt_opt_lib_req_send_payload:
        if (qelt_opt_lib_req_send_payload_step(ctx, req) || req->state == qelt_opt_lib_sock_invalidate) continue;
        return;
      case qelt_opt_lib_req_recv_header:
        if (qelt_opt_lib_req_recv_header_step(ctx, req) || req->state == qelt_opt_lib_sock_invalidate) continue;
        return;
      case qelt_opt_lib_req_recv_payload:
        if (qelt_opt_lib_req_recv_payload_step(ctx, req) || req->state == qelt_opt_lib_sock_invalidate) continue;
        return;
      case qelt_opt_lib_sock_invalidate:
        qelt_opt_lib_sock_invalidate_step(ctx, req);
        return;
      case qelt_opt_lib_req_release_state:
        qelt_opt_lib_req_release(ctx, req);
        return;
      case qelt_opt_lib_req_retry_wait:
      case qelt_opt_lib_req_done:
        return;
      default:
        WARN_ONCE(1, "notice here:invalid opt lib req state: %u", req->state);
        req->result = -QELT_STATUS_INTERNAL;
        req->state = qelt_opt_lib_req_done;
        // Counting the record as done lets the call end rather than loop over a state that nothing
        // handles.
        ctx->done++;
        return;
    }
  }
}

// --- the retry cycle ------------------------------------------------------------------------------

static bool opt_lib_copy_good(bool known, u64 combined, int nic) {
  // A copy is good only if its state is known, up and clean, and its connection pool reports NIC
  // state 0.
  return known && opt_lib_reach(combined) == OSD_REACH_UP && opt_lib_consist(combined) == OSD_CONSIST_CLEAN && nic == 0;
}

static int opt_lib_nic_of(struct node* node) { return node_conn_pool_get_nic_state(node->conn_pool); }

// Runs when no exchange is in flight and each record is either done or waiting. It puts the
// waiting ones back to prepare, perhaps on the other mirror copy, then sleeps at most once for the
// whole batch.
static void __opt_lib_start_retry(struct opt_lib_ctx* ctx) {
  // Cleared for the new round: the records counted here leave the waiting state below, and an
  // earlier poll failure must not break the fresh connections.
  ctx->retry_waiters = 0;
  ctx->poll_failed = false;
  const u32 type = opt_lib_type(ctx);
  const char* word = opt_lib_type_word(ctx);
  // These collect what the records ask for and are acted on after the loop: `cancelled` ends the
  // call's remaining records, `reset` starts the retry count anew, and `switched` drops the pause
  // that goes with a reset.
  bool cancelled = false, reset = false, switched = false;
  struct qelt_opt_lib_req* req;
  list_for_each_entry(req, ctx->reqs, list) {
    if (req->state != qelt_opt_lib_req_retry_wait) continue;
    // `cur` is the target the record uses now and `peer` the other mirror copy, so with
    // `use_slave` set they are slave and master. In other patterns both are the same id.
    u16 cur = 0, peer = 0;
    if (type == PATTERN_STRIPE_MIRROR) {
      u16 master = 0, slave = 0;
      if (ctx->app->storage_mirrors &&
          mirror_mapper_get_mirror_osds(ctx->app->storage_mirrors, req->osd_id, &master, &slave)) {
        cur = req->use_slave ? slave : master;
        peer = req->use_slave ? master : slave;
      }
    } else if (type == PATTERN_STRIPE_STANDBY) {
      cur = peer = ctx->app->standby_mapper ? standby_mapper_get_master_osd(ctx->app->standby_mapper, req->osd_id) : 0;
    } else {
      cur = peer = req->osd_id;
    }
    // An unknown group is retried like an unknown copy: with back-off, after a state refresh.
    if (!cur) {
      qelt_warn("invalid oid: %hu, pattern: %s refresh osd stats and retry", req->osd_id, word);
      opt_lib_request_state_refresh(ctx);
      req->state = qelt_opt_lib_req_prepare;
      continue;
    }
    u64 cur_st, peer_st;
    const bool cur_known = opt_lib_target_state(ctx, cur, &cur_st);
    int status;
    struct node* node = opt_lib_ref_node(ctx, cur, &status);
    // The record simply tries again with the normal back-off; the prepare step looks the node up
    // anew.
    if (!node) {
      qelt_warn("invalid osd node from osd id: %hu, refresh osd nodes and retry", cur);
      req->state = qelt_opt_lib_req_prepare;
      continue;
    }
    const int cur_nic = opt_lib_nic_of(node);
    // The node was needed only for its NIC state, so the reference is dropped at once. The next
    // attempt takes its own.
    node_put(node);
    bool peer_known = cur_known;
    int peer_nic = cur_nic;
    peer_st = cur_st;
    // Tells whether some target looks usable, in which case the cancel clock is not consulted. A
    // mirror needs just one known copy, not both down, and NIC state 0 on either side.
    bool skip_wait;
    if (type != PATTERN_STRIPE_MIRROR) {
      skip_wait = opt_lib_reach(cur_st) != OSD_REACH_DOWN && cur_nic == 0;
    } else {
      peer_known = opt_lib_target_state(ctx, peer, &peer_st);
      if (!cur_known && !peer_known) qelt_warn("unfound osd: %hu and mirror osd: %hu", cur, peer);
      node = opt_lib_ref_node(ctx, peer, &status);
      if (!node) {
        qelt_warn("invalid osd node from mirror osd id: %hu, refresh osd nodes and retry", peer);
        req->state = qelt_opt_lib_req_prepare;
        continue;
      }
      peer_nic = opt_lib_nic_of(node);
      node_put(node);
      const bool both_down = opt_lib_reach(cur_st) == OSD_REACH_DOWN && opt_lib_reach(peer_st) == OSD_REACH_DOWN;
      skip_wait = (cur_known || peer_known) && !both_down && (cur_nic == 0 || peer_nic == 0);
    }
    if (!skip_wait) {
      // The clock starts at the first unavailable target of the call and is shared by its records.
      // Since 0 means not started, a `jiffies` of 0 is stored as 1.
      const unsigned long now = jiffies;
      const long waited_ms = ctx->first_wait ? (long)jiffies_to_msecs(now - ctx->first_wait) : 0;
      if (!ctx->first_wait) ctx->first_wait = now ? now : 1;
      // The limit itself still waits: at 360999 ms the retry goes on, at 361000 ms it is cancelled
      // and logged as 361 seconds.
      if (waited_ms > OPT_LIB_CANCEL_MS) {
        qelt_warn("%s to conn with pattern: %s down osd: %hu stat: %s, mirror osd: %hu stat: %s, wait: %ld second",
                  "cancel", word, cur, osd_stat_stor_combined_stat_to_str(cur_st), peer,
                  osd_stat_stor_combined_stat_to_str(peer_st), waited_ms / 1000);
        req->result = -QELT_STATUS_COMM;
        cancelled = true;
        req->state = qelt_opt_lib_req_prepare;
        continue;
      }
      qelt_warn("%s to conn with pattern: %s down osd: %hu stat: %s, mirror osd: %hu stat: %s, wait: %ld second",
                "wait", word, cur, osd_stat_stor_combined_stat_to_str(cur_st), peer,
                osd_stat_stor_combined_stat_to_str(peer_st), waited_ms / 1000);
    }
    if (ctx->ops->flags & OPT_LIB_FLAG_NO_RETRY) {
      req->result = -QELT_STATUS_COMM;
      cancelled = true;
      continue;
    }
    const bool cur_good = opt_lib_copy_good(cur_known, cur_st, cur_nic);
    // Flipping `use_slave` is enough, because the next prepare resolves the group again. If the
    // peer is not good either, the record stays on its copy and falls to the next check.
    if ((ctx->ops->flags & OPT_LIB_FLAG_SWITCH_MIRROR) && !cur_good && type == PATTERN_STRIPE_MIRROR &&
        opt_lib_copy_good(peer_known, peer_st, peer_nic)) {
      qelt_info("switch to peer with clean osd state, local osd: %hu; state: %s", cur,
                osd_stat_stor_combined_stat_to_str(cur_st));
      req->use_slave = !req->use_slave;
      req->state = qelt_opt_lib_req_prepare;
      reset = switched = true;
      continue;
    }
    // Neither copy can be used as it should, or the table does not allow a switch. The reset keeps
    // this wait for a state change from using up `max_retries`.
    if (type == PATTERN_STRIPE_MIRROR && !cur_good) {
      qelt_info("wait osd stat chage, osd: %hu with state: %s", cur, osd_stat_stor_combined_stat_to_str(cur_st));
      req->state = qelt_opt_lib_req_prepare;
      reset = true;
      continue;
    }
    // The target answered and asked for a retry, so the count starts again from 0 after a pause of
    // one second.
    if (req->result == -QELT_STATUS_TRY_AGAIN && (ctx->ops->flags & OPT_LIB_FLAG_RETRY_AGAIN)) {
      qelt_info("wait and retry osd: %hu", req->osd_used);
      reset = true;
    }
    req->state = qelt_opt_lib_req_prepare;
  }
  // One cancelled record ends the others too, including those already set back to prepare. They
  // keep the result of their last attempt, and each is added to `done` so that the main loop
  // finishes.
  if (cancelled) {
    list_for_each_entry(req, ctx->reqs, list) {
      if (req->state != qelt_opt_lib_req_retry_wait && req->state != qelt_opt_lib_req_prepare) continue;
      req->state = qelt_opt_lib_req_done;
      ctx->done++;
    }
    return;
  }
  if (reset) {
    // A single switched record is enough to skip the pause for the batch, as its new copy can be
    // tried immediately.
    if (!switched) {
      os_thread_sleep(OPT_LIB_RESET_WAIT_MS);
      qelt_info("reset current retry num, op_code: %s, thread wait: %dms", ctx->ops->name, OPT_LIB_RESET_WAIT_MS);
    }
    ctx->retry_count = 0;
    return;
  }
  // The first retry goes out without a wait; later ones wait as long as msglib_retry_wait_ms gives
  // for the count. The count is raised after the wait, and the release step compares it with the
  // limit.
  const u32 wait = ctx->retry_count ? msglib_retry_wait_ms(ctx->retry_count) : 0;
  if (wait) os_thread_sleep((s32)wait);
  qelt_info("context: %s op_code: %s, wait: %dms, current/max retries: %u/%u", "__opt_lib_start_retry", ctx->ops->name,
            (int)wait, ctx->retry_count, ctx->max_retries);
  ctx->retry_count++;
}

// --- the call -------------------------------------------------------------------------------------

static void opt_lib_unlink_poll_set(struct opt_lib_ctx* ctx) {
  struct qelt_sock *sock, *tmp;
  list_for_each_entry_safe(sock, tmp, &ctx->poll_set, poll_link) list_del_init(&sock->poll_link);
  ctx->nr_polled = 0;
}

// Polls the pass's sockets; false when the poll failed or timed out.
static void opt_lib_poll(struct opt_lib_ctx* ctx) {
  // Adds up the records that cannot go further by themselves. If some record is not covered, the
  // poll only looks and returns, and finding no events is then no failure; otherwise it may block
  // for up to 120 seconds and must find at least one.
  const u32 waiting = ctx->nr_polled + ctx->retry_waiters + ctx->done + ctx->deferred_no_sock + ctx->deferred_no_buf;
  s32 r;
  bool ok;
  if (waiting < ctx->nr_reqs) {
    r = sock_lib_poll(&ctx->poll_set, 0);
    ok = r >= 0;
  } else {
    if (waiting > ctx->nr_reqs) WARN_ONCE(1, "notice here:should never happen");
    r = sock_lib_poll(&ctx->poll_set, OPT_LIB_POLL_WAIT_MS);
    ok = r > 0;
  }
  if (!ok) {
    if (!ctx->poll_logged) {
      if (r < 0)
        qelt_err("comm poll error for %u sockets. res: %d", ctx->nr_polled, r);
      else if (fatal_signal_pending(current))
        qelt_info("comm poll interrupted by signal");
      else
        qelt_err("comm poll timeout for %u sockets", ctx->nr_polled);
    }
    // The outcome travels through this flag rather than a return value. opt_lib_ready_check then
    // breaks the connections of the records that were waiting, and the flag stays set until the
    // next retry cycle.
    ctx->poll_failed = true;
    ctx->poll_logged = true;
  }
  opt_lib_unlink_poll_set(ctx);
}

void qelt_ops_opt_lib_comm(struct app* app, struct remote_io_info* rio, struct list_head* reqs,
                           const struct opt_lib_ops* ops, void* caller_ctx) {
  struct opt_lib_ctx ctx = {};
  ctx.ops = ops;
  ctx.app = app;
  ctx.caller_ctx = caller_ctx;
  ctx.rio = rio;
  ctx.reqs = reqs;
  INIT_LIST_HEAD(&ctx.poll_set);
  // Without a configuration the limit is 0, which the release step takes as unlimited.
  ctx.max_retries = app->conn.cfg ? app->conn.cfg->conn_num_comm_retries : 0;
  struct qelt_opt_lib_req* req;
  list_for_each_entry(req, reqs, list) ctx.nr_reqs++;
  // An empty list ends here at once. The call returns only when each record is done, so the
  // context and the poll set can live on this stack.
  while (ctx.done < ctx.nr_reqs) {
    // Deferred records are tried again in each pass and counted afresh. `retry_waiters` is kept,
    // since those records stay put until the retry cycle.
    ctx.deferred_no_sock = 0;
    ctx.deferred_no_buf = 0;
    list_for_each_entry(req, reqs, list) opt_lib_run_req(&ctx, req);
    __qelt_log_rl(QELT_LOG_DEBUG_LEVEL, "debug",
                  "context: %s, poll_socks: %d, retry current/max: %u/%u, done/total: %d/%d, retry_waiter: %d",
                  ops->name, (int)ctx.nr_polled, ctx.retry_count, ctx.max_retries, (int)ctx.done, (int)ctx.nr_reqs,
                  (int)ctx.retry_waiters);
    // Retries wait until the rest of the batch has finished: of four records with two waiting, the
    // cycle starts once the other two are done. If neither branch applies, the next pass follows
    // directly, now that released sockets and buffers may serve deferred records.
    if (ctx.nr_polled) {
      opt_lib_poll(&ctx);
    } else if (ctx.retry_waiters && ctx.done + ctx.retry_waiters == ctx.nr_reqs) {
      __opt_lib_start_retry(&ctx);
    }
  }
}

void qelt_ops_opt_lib_readfile_comm(struct app* app, struct remote_io_info* rio, struct list_head* reqs,
                                    opt_lib_next_iter_fn next_iter, opt_lib_next_iter_fn second) {
  // The iterator context may live on the stack because the engine does not return before the last
  // record is done.
  struct opt_lib_iter_ctx ic = {next_iter, second};
  qelt_ops_opt_lib_comm(app, rio, reqs, &read_file_ops, &ic);
}

void qelt_ops_opt_lib_writefile_comm(struct app* app, struct remote_io_info* rio, struct list_head* reqs,
                                     opt_lib_next_iter_fn next_iter, opt_lib_next_iter_fn second) {
  struct opt_lib_iter_ctx ic = {next_iter, second};
  qelt_ops_opt_lib_comm(app, rio, reqs, &write_file_ops, &ic);
}

void qelt_ops_opt_lib_fsync_comm(struct app* app, struct remote_io_info* rio, struct opt_lib_fsync_ctx* fctx) {
  // The fsync context serves twice: it holds the list of records and is also handed to the table's
  // hooks as the caller context.
  qelt_ops_opt_lib_comm(app, rio, &fctx->reqs, &fsyncOps, fctx);
}

void qelt_ops_opt_lib_stat_storage_comm(struct app* app, struct list_head* reqs) {
  // With no descriptor the engine uses `osd_id` as the target itself. The hooks of this table get
  // a null caller context.
  qelt_ops_opt_lib_comm(app, nullptr, reqs, &stat_osd_ops, nullptr);
}

void qelt_ops_opt_lib_stat_chunk_file_size_comm(struct app* app, struct remote_io_info* rio,
                                                struct opt_lib_attr_ctx* actx) {
  qelt_ops_opt_lib_comm(app, rio, &actx->reqs, &stats_chunk_file_size_ops, actx);
}

// The data path's records and step tables: the header-buffer pool, the set-up of each record
// kind, and the steps that build each chunk request, send a write's bytes straight from the
// caller's iterator, read a read's length-prefixed blocks straight into it, and take the replies
// apart. The engine (opt_lib_comm.cpp) decides when each step runs.
#include "source/net/fs/opt_lib.h"

#include "kernel/errno.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/socket.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/msg/op_code.h"
#include "source/common/net/msg/ops_state.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "source/common/net/sock/rdma_desc.h"
#include "source/common/net/sock/sock.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/storage/path_info.h"
#include "source/common/storage/pattern_stripe.h"
#include "source/net/fs/remote_io_info.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Supplies the steps behind five request kinds: chunk read, chunk write, fsync, target capacity
// and chunk-file attributes. A set-up function puts a record into the prepare state, then a
// prepare step encodes one message into header_buf and returns its length, or 0 when there is
// nothing to send. Payload steps return 1 while work remains, 0 at the end and a negative errno on
// a fault, and the outcome lands in req->result. The steps share done and left, whose meaning
// changes with the request kind.
struct kmem_cache* qelt_bh_cache;
mempool_t* qelt_bh_pool;

// The buffers are QELT_BH_BUF_SIZE bytes long, the same bound that opt_lib_encode holds each
// message to, so the two must change together.
bool qelt_ops_opt_lib_init_emergency_pools() {
  return os_slab_pool_create("qelt_bhcache", QELT_BH_BUF_SIZE, QELT_BH_POOL_RESERVE, &qelt_bh_cache, &qelt_bh_pool);
}

void qelt_ops_opt_lib_release_emergency_pools() { os_slab_pool_destroy(&qelt_bh_cache, &qelt_bh_pool); }

// --- record set-up --------------------------------------------------------------------------------

static void opt_lib_init_rw_state(struct qelt_opt_lib_req* req, s64 offset, u64 local_offset, u64 size, u16 osd_id) {
  // Wipes the whole record, so caller_iter, use_slave and the other inputs have to be filled in
  // after this call, not before.
  memset(req, 0, sizeof(*req));
  INIT_LIST_HEAD(&req->list);
  req->size = size;
  req->expected = size;
  req->offset = offset;
  req->local_offset = local_offset;
  req->osd_id = osd_id;
  req->state = qelt_opt_lib_req_prepare;
  // Stands until a step stores an outcome, so a record that never got an answer does not read as
  // 0, which would mean success.
  req->result = -1;
}

void qelt_ops_opt_lib_init_readfile_state(struct qelt_opt_lib_req* req, s64 offset, u64 local_offset, u64 size,
                                          u16 osd_id) {
  opt_lib_init_rw_state(req, offset, local_offset, size, osd_id);
}

// The offset comes last here but second in the read variant. The integer types convert silently,
// so swapped arguments would still compile.
void qelt_ops_opt_lib_init_writefile_state(struct qelt_opt_lib_req* req, u64 local_offset, u64 size, u16 osd_id,
                                           s64 offset) {
  opt_lib_init_rw_state(req, offset, local_offset, size, osd_id);
}

// Unlike the read and write set-up this does not clear the record: left, use_slave, log_flags and
// osd_used keep what the caller put there. The record is linked into the list, so it must not be
// on another one and must stay alive as long as the list is walked.
static void opt_lib_init_short_state(struct list_head* list, struct qelt_opt_lib_req* req, u16 osd_id) {
  req->state = qelt_opt_lib_req_prepare;
  req->header_buf = nullptr;
  req->result = -1;
  req->osd_id = osd_id;
  req->node = nullptr;
  req->sock = nullptr;
  req->header_len = 0;
  req->done = 0;
  list_add_tail(&req->list, list);
}

void qelt_ops_opt_lib_init_fsync_state(struct opt_lib_fsync_ctx* fctx, struct qelt_opt_lib_req* req, u16 osd_id) {
  opt_lib_init_short_state(&fctx->reqs, req, osd_id);
}

void qelt_ops_opt_lib_init_stat_stor_state(struct list_head* list, struct qelt_opt_lib_req* req, u16 osd_id) {
  opt_lib_init_short_state(list, req, osd_id);
}

void qelt_ops_opt_lib_init_stat_chunk_file_size(struct list_head* list, struct qelt_opt_lib_req* req, u16 osd_id) {
  opt_lib_init_short_state(list, req, osd_id);
}

// Reloads the working iterator that the prepare step cut to 0 bytes. It is a copy, so caller_iter
// still points at the first byte when the request is prepared again.
int readfile_next_iter(struct opt_lib_ctx*, struct qelt_opt_lib_req* req) {
  req->payload_iter = req->caller_iter;
  return 0;
}

int writefile_next_iter(struct opt_lib_ctx*, struct qelt_opt_lib_req* req) {
  req->payload_iter = req->caller_iter;
  return 0;
}

// --- shared pieces --------------------------------------------------------------------------------

const char* opt_lib_req_node_str(const struct qelt_opt_lib_req* req) {
  return node_get_node_id_with_type_str(req->node);
}

const char* opt_lib_ctx_fh_str(const struct opt_lib_ctx* ctx) {
  return ctx->rio && ctx->rio->fh_id ? ctx->rio->fh_id : "";
}

// A context without a pattern counts as RAID0, so its requests carry neither the mirror nor the
// standby flags.
static u32 opt_lib_pattern_type(const struct opt_lib_ctx* ctx) {
  return ctx->rio && ctx->rio->pattern ? ctx->rio->pattern->type : (u32)PATTERN_STRIPE_RAID0;
}

static u32 opt_lib_local_node_id(const struct opt_lib_ctx* ctx) {
  return ctx->app->conn.local_node ? ctx->app->conn.local_node->num_id : 0;
}

static const char* opt_lib_sock_name(const struct qelt_opt_lib_req* req) { return req->sock ? req->sock->name : ""; }

// The header fields every data request sets.
static void opt_lib_msg_address(struct msg* m, const struct qelt_opt_lib_req* req, bool over_tcp) {
  // The header is addressed to osd_used, while the message bodies carry osd_id. The two come from
  // different members and must not be interchanged.
  m->target_id = req->osd_used;
  if (over_tcp) m->flagsA |= MSG_FLAGSA_REQUEST;
}

// Writes the request into the header buffer; 0 when it does not fit. Such a request is final at
// once with "Invalid argument": its texts came from a server and would not fit on any retry.
static u32 opt_lib_encode(struct qelt_opt_lib_req* req, struct msg* m, const char* fail_line) {
  const u32 len = msg_get_len(m);
  // A message of exactly QELT_BH_BUF_SIZE bytes still passes. The 0 returned for a longer one is
  // told apart from a prepare step with nothing to do by the negative result.
  if (len > QELT_BH_BUF_SIZE) {
    WARN_ONCE(1, "buff size: %zu msg_len: %u", (size_t)QELT_BH_BUF_SIZE, len);
    if (fail_line) qelt_warn("%s", fail_line);
    req->result = -QELT_STATUS_INVALID;
    return 0;
  }
  return msg_encode_to_buf(m, req->header_buf, QELT_BH_BUF_SIZE);
}

static struct path_info opt_lib_path_info(const struct opt_lib_ctx* ctx) {
  struct path_info pi = {};
  if (ctx->rio && ctx->rio->path_info) {
    pi.num = ctx->rio->path_info->num;
    // The copy is cut to the array and stays terminated. Without path info the number is 0 and the
    // text empty.
    strscpy(pi.str, ctx->rio->path_info->str, sizeof(pi.str));
  }
  return pi;
}

// The generic reply (4009) in place of the expected one: a code and a reason.
static int __opt_lib_msg_generic_resp(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req, u16 type) {
  struct net_msg_int_str g;
  net_msg_int_str_init(&g, QELT_OP_GENERIC_RESP, 0, nullptr, 0);
  if (!msg_factory_decode_from_buf(ctx->app, req->header_buf, req->header_len, &g.base, QELT_OP_GENERIC_RESP) ||
      g.base.op_code == 0) {
    // The op code sits in bytes 16 and 17, so at least 18 bytes are needed to read it; a shorter
    // header is logged as type 0.
    const u16 got = req->header_len >= 18 ? (u16)codec_get_le(req->header_buf + 16, 2) : 0;
    qelt_warn("unrecongnized op_code from %s: type: %i", opt_lib_req_node_str(req), (int)got);
    return -1;
  }
  char reason[STR_LIB_ESCAPE_LEN];  // the server's own words: shown escaped
  char text[STR_LIB_ESCAPE_LEN];
  // The text comes with a length, so it is cut to the local array and terminated here before
  // str_lib_escape reads it as a C string. A null text becomes an empty one.
  const u32 n = g.str_len < sizeof(text) - 1 ? g.str_len : (u32)sizeof(text) - 1;
  memcpy(text, g.str ? g.str : "", g.str ? n : 0);
  text[g.str ? n : 0] = '\0';
  str_lib_escape(text, reason, sizeof(reason));
  switch (g.value) {
    case QELT_GENERIC_NEED_RETRY:
      // The bit in log_flags keeps a request that is answered this way again and again from
      // logging more than once.
      if (!(req->log_flags & OPT_LIB_LOG_NEED_RETRY)) {
        req->log_flags |= OPT_LIB_LOG_NEED_RETRY;
        qelt_info("remote need retry: %s, reason: %s type:%hu", opt_lib_req_node_str(req), reason, type);
      }
      return QELT_STATUS_TRY_AGAIN;
    case QELT_GENERIC_UNABLE_TO_COMM:
      if (!(req->log_flags & OPT_LIB_LOG_UNABLE)) {
        req->log_flags |= OPT_LIB_LOG_UNABLE;
        qelt_info("unable to comm with: %s, reason: %s type:%hu", opt_lib_req_node_str(req), reason, type);
      }
      return QELT_STATUS_COMM;
    default:
      qelt_warn("comm node: %s, unrecongnized code: %u, reason: %s type: %hu", opt_lib_req_node_str(req), g.value,
                reason, type);
      return QELT_STATUS_INTERNAL;
  }
}

// --- chunk read -----------------------------------------------------------------------------------

static u32 __opt_lib_readfile_prepare_header(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  struct remote_io_info* rio = ctx->rio;
  const char* fh = opt_lib_ctx_fh_str(ctx);
  // A failed mapping clears both flags in the shared context, not just for this request, so
  // requests prepared later from the same context go straight to the socket path.
  if (ctx->is_gds_io || ctx->is_rdma_io) {
    req->rdma_info = rdma_info_map_read(&req->caller_iter);
    if (req->rdma_info)
      qelt_trace("fh_id: %s do rdmap succ", fh);
    else
      ctx->is_gds_io = ctx->is_rdma_io = false;
  }
  // Progress is reset at each preparation, so a repeated request counts from its first byte again.
  req->done = 0;
  req->left = 0;
  req->payload_iter = req->caller_iter;
  // An empty iterator together with done == 0 is what makes the receive step call next_iter before
  // the first byte.
  iov_iter_truncate(&req->payload_iter, 0);
  req->block_pending = false;

  struct chunk_read_msg m = {};
  msg_init(&m.base, QELT_OP_READ_CHUNK, &chunk_read_msg_ops);
  opt_lib_msg_address(&m.base, req, true);
  u16 flags = 0x01e0;
  if (req->written_before) flags |= 0x0001;
  if (ctx->app->benchmark) flags |= 0x0002;
  const u32 type = opt_lib_pattern_type(ctx);
  // Each mirror read sets 0x0004, and use_slave adds 0x0008 to it, which gives 0x000c.
  if (type == PATTERN_STRIPE_MIRROR) flags |= req->use_slave ? 0x000c : 0x0004;
  if (type == PATTERN_STRIPE_STANDBY) flags |= 0x0010;
  if (rio && rio->is_ro_opened) {
    flags |= 0x0200;
    qelt_trace("is_ro_opened file fh_id %s", fh);
  }
  // The flag needs both a project id and a link id, although m.project_id is filled either way.
  // The write request asks for the project id alone.
  if (rio && rio->project_id && rio->s3.link_id) flags |= CHUNK_READ_MSG_FLAG_PROJECT_ID;
  if (req->rdma_info) {
    flags |= CHUNK_READ_MSG_FLAG_RDMA;
    qelt_trace("fh_id: %s do chunk_read_msg_init_gds", fh);
  }
  m.base.feature_flags = flags;
  if (rio) m.s3.info = rio->s3;
  // Two offsets travel in one request: req->offset here, and req->local_offset in m.offset below.
  m.s3.chunk_value = (u64)req->offset;
  m.project_id = rio ? rio->project_id : 0;
  m.offset = req->local_offset;
  m.count = req->size;
  m.access_flags = rio ? rio->access_flags : 0;
  m.fh_id = wire_text_of_cstr(fh);
  m.client_node_id = opt_lib_local_node_id(ctx);
  m.path_info = opt_lib_path_info(ctx);
  m.stripe_target_id = req->osd_id;
  m.rdma.info = req->rdma_info;
  return opt_lib_encode(req, &m.base, "failed to encode read req");
}

// Receives exactly iter's count from the socket, each call waiting at most 120000 ms within a
// budget of 120000 jiffies; the count, or a negative errno.
static ssize_t __opt_lib_readfile_receive(struct qelt_opt_lib_req* req, struct iov_iter* iter) {
  // The loop never advances iter itself and relies on recv_timeout to do so. When a call fails
  // after some bytes have arrived, only the errno is returned, so the caller does not add that
  // partial count to done.
  const size_t want = iov_iter_count(iter);
  const unsigned long start = jiffies;
  long budget = (long)msecs_to_jiffies(120000);
  size_t got = 0;
  ssize_t ret = 0;
  // The engine calls here once its poll saw the socket readable: the first receive takes what is
  // there without a poll of its own, and waits only when it found nothing.
  bool try_now = req->sock->transport == SOCK_TRANSPORT_KERNEL;
  while (got < want) {
    const unsigned long before = jiffies;
    ssize_t r = -EAGAIN;
    if (try_now) r = req->sock->ops->recv_timeout(req->sock, iter, MSG_DONTWAIT, -1);
    try_now = false;
    if (r == -EAGAIN) r = req->sock->ops->recv_timeout(req->sock, iter, 0, 120000);
    // The budget is charged with the time spent in the receive calls. It is looked at only after a
    // receive that brought some bytes but not all, so a count completed late still succeeds.
    budget -= (long)(jiffies - before);
    if (r <= 0) {
      // A receive of 0 bytes means that the peer closed the connection. It becomes an error here,
      // because the caller is still owed data.
      ret = r == 0 ? -ECONNABORTED : r;
      if (!req->sock->is_shutting_down)
        qelt_info("recv_res/expected: %zd/%zd, ret: %zd(%s)", r, (ssize_t)want, ret, sock_errno_to_str(ret));
      break;
    }
    got += (size_t)r;
    if (got < want && budget <= 0) {
      ret = -EAGAIN;
      break;
    }
  }
  if (got >= want) ret = (ssize_t)got;
  const u32 elapsed = jiffies_to_msecs(jiffies - start);
  if (elapsed > 3750)
    qelt_info("recv data ret/expected: %zd/%zu from: %s, elapsed: %ums, ret: %zd", (ssize_t)got, want,
              opt_lib_sock_name(req), elapsed, ret);
  if (ret < 0)
    qelt_debug("req details: recv from %s: %lld bytes err: %zi", opt_lib_sock_name(req), (long long)got, ret);
  return ret;
}

// The next block's length word; 1 while a block follows, 0 at the end, or a negative errno.
static int __opt_lib_readfile_recv_len(struct opt_lib_ctx*, struct qelt_opt_lib_req* req) {
  char word[8];
  struct kvec vec = {word, sizeof(word)};
  struct iov_iter it;
  iov_iter_kvec(&it, ITER_DEST, &vec, 1, sizeof(word));
  ssize_t r = __opt_lib_readfile_receive(req, &it);
  if (r == 0) return -ECOMM;
  if (r < 0) return (int)r;
  const s64 len = (s64)codec_get_le(word, 8);
  // The end marker turns the bytes received so far into the result, so a read that got less than
  // req->size ends here as a short read and not as an error.
  if (len == 0) {
    req->result = (s64)req->done;
    return 0;
  }
  if (len < 0) {
    // The error replaces the byte count, even when earlier blocks have already arrived.
    req->result = len;
    return 0;
  }
  // Compared unsigned against what the request still lacks: a length from the server never
  // overflows the sum, and a block longer than the request breaks the connection.
  if ((u64)len > req->size - req->done) {
    qelt_err("recv len info that would overflow req from %s: %lld %zu %zu", opt_lib_req_node_str(req), (long long)len,
             (size_t)req->done, (size_t)req->size);
    return -EREMOTEIO;
  }
  // Here left is the running sum of the announced lengths, not what remains. Blocks of 1000 and
  // 500 bytes make it 1000 and then 1500, and done catches up with it at the end of each block.
  req->left += (u64)len;
  req->block_pending = true;
  return 1;
}

// Each call does one piece of work: it reads a length word when no block is pending, or else
// receives part of the pending block. A return of 1 asks for another call.
static int __opt_lib_readfile_recv_payload(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  // With RDMA the socket carries just a length word and no data bytes, so a single call finishes
  // the read.
  if (req->rdma_info) {
    int r = __opt_lib_readfile_recv_len(ctx, req);
    if (r < 0) return r;
    // When left is 0 the word was zero or negative, and the result that
    // __opt_lib_readfile_recv_len stored must stand.
    if (req->left) req->done = req->left, req->result = (s64)req->left;
    req->block_pending = false;
    return 0;
  }
  if (!req->block_pending) return __opt_lib_readfile_recv_len(ctx, req);
  // The working iterator starts from the caller's only before the first byte; an iterator that
  // runs dry with bytes still owed is a fault, never a reason to wait.
  if (!iov_iter_count(&req->payload_iter) && req->done == 0) {
    struct opt_lib_iter_ctx* ic = static_cast<struct opt_lib_iter_ctx*>(ctx->caller_ctx);
    if (ic && ic->next_iter) ic->next_iter(ctx, req);
  }
  if (!iov_iter_count(&req->payload_iter)) {
    WARN_ONCE(1, "eio");
    return -EIO;
  }
  // Takes no more than the iterator's current segment, and no more than the block still owes. With
  // left 1500, done 1000 and a segment of 4096 bytes, n becomes 500, so the next length word is
  // not swallowed as data.
  size_t n = iter_iov_len(&req->payload_iter);
  if ((u64)n > req->left - req->done) n = (size_t)(req->left - req->done);
  // Receives through a copy, so payload_iter moves only by what really arrived and stays in step
  // with done.
  struct iov_iter part = req->payload_iter;
  iov_iter_truncate(&part, n);
  ssize_t r = __opt_lib_readfile_receive(req, &part);
  if (r < 0) return (int)r;
  req->done += (u64)r;
  iov_iter_advance(&req->payload_iter, (size_t)r);
  // The block is complete, so the next call reads a length word. Until that word is zero or
  // negative the request is not finished.
  if (req->done >= req->left) req->block_pending = false;
  return 1;
}

static void __opt_lib_readfile_dbg_sock(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  qelt_debug("send req: node: %s; handle: %s; offset: %lld; size: %zu", opt_lib_req_node_str(req),
             opt_lib_ctx_fh_str(ctx), (long long)req->offset, (size_t)req->size);
}

// --- chunk write ----------------------------------------------------------------------------------

static u32 __opt_lib_writefile_prepare_header(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  struct remote_io_info* rio = ctx->rio;
  const char* fh = opt_lib_ctx_fh_str(ctx);
  // Same fallback as in the read: without a mapping the context loses both flags and the bytes
  // follow over the socket.
  if (ctx->is_gds_io || ctx->is_rdma_io) {
    req->rdma_info = rdma_info_map_write(&req->caller_iter);
    if (req->rdma_info)
      qelt_trace("fh_id: %s do rdmap succ", fh);
    else
      ctx->is_gds_io = ctx->is_rdma_io = false;
  }
  if (rio)
    qelt_debug("prepare write offset: %lld req_size: %zd default_bid: %u backup_bid: %u default_state: %u s3_mode: %u",
               (long long)req->offset, (ssize_t)req->size, rio->s3.default_bid, rio->s3.backup_bid,
               (unsigned)rio->s3.default_state, rio->s3.s3_seek_mode);

  struct chunk_write_msg m = {};
  msg_init(&m.base, QELT_OP_WRITE_CHUNK, &chunk_write_msg_ops);
  opt_lib_msg_address(&m.base, req, true);
  u16 flags = 0x0f00;
  if (req->written_before) flags |= 0x0001;
  // The flag follows the quota setting, while uid and gid are put into the message in either case.
  if (ctx->app->conn.cfg && ctx->app->conn.cfg->enable_uid_quota) flags |= CHUNK_WRITE_MSG_FLAG_UID_GID;
  if (ctx->app->benchmark) flags |= 0x0004;
  const u32 type = opt_lib_pattern_type(ctx);
  if (type == PATTERN_STRIPE_MIRROR) flags |= 0x0028;
  if (type == PATTERN_STRIPE_STANDBY) flags |= 0x0040;
  if (rio && rio->project_id) flags |= CHUNK_WRITE_MSG_FLAG_PROJECT_ID;
  if (req->rdma_info) {
    flags |= CHUNK_WRITE_MSG_FLAG_RDMA;
    qelt_trace("fh_id: %s do chunk_write_msg_init_gds", fh);
  }
  m.base.feature_flags = flags;
  if (rio) m.s3.info = rio->s3;
  m.s3.chunk_value = (u64)req->offset;
  m.offset = req->local_offset;
  m.count = req->size;
  m.access_flags = rio ? rio->access_flags : 0;
  m.uid = rio ? rio->uid : 0;
  m.gid = rio ? rio->gid : 0;
  m.project_id = rio ? rio->project_id : 0;
  m.fh_id = wire_text_of_cstr(fh);
  m.client_node_id = opt_lib_local_node_id(ctx);
  m.path_info = opt_lib_path_info(ctx);
  m.stripe_target_id = req->osd_id;
  m.rdma.info = req->rdma_info;
  const u32 len = opt_lib_encode(req, &m.base, "failed to encode write req");
  req->done = 0;
  req->payload_iter = req->caller_iter;
  iov_iter_truncate(&req->payload_iter, 0);
  // For a write, left counts down from the full size while done counts up, so their sum stays
  // req->size. The read step uses left the other way round, as a growing total.
  req->left = req->size;
  return len;
}

static int __opt_lib_writefile_send_payload(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  // A mapped request sends no bytes through the socket, and a request of size 0 has none to send,
  // so both are finished at once.
  if (req->rdma_info || !req->left) return 0;
  // Loads the iterator before the first byte only. Once something was sent, an empty iterator must
  // not start over, as that would send the beginning twice.
  if (!iov_iter_count(&req->payload_iter) && req->done == 0) {
    struct opt_lib_iter_ctx* ic = static_cast<struct opt_lib_iter_ctx*>(ctx->caller_ctx);
    if (ic && ic->next_iter) ic->next_iter(ctx, req);
    if (!iov_iter_count(&req->payload_iter)) WARN_ONCE(1, "eio");
  }
  qelt_debug("sock node: %s fh: %s expect send: %zd total: %zd local_osd_offset: %lld", opt_lib_req_node_str(req),
             opt_lib_ctx_fh_str(ctx), (ssize_t)req->left, (ssize_t)req->size, (long long)req->local_offset);
  // Bytes still owed with nothing left to send them from: a fault, never a reason to wait.
  if (!iov_iter_count(&req->payload_iter)) return -EIO;
  while (iov_iter_count(&req->payload_iter) && req->left) {
    struct iov_iter part = req->payload_iter;
    // Caps the send at what the request still owes, even if the caller's iterator holds more than
    // that.
    iov_iter_truncate(&part, req->left);
    // Copied into the socket: after a timeout the caller's buffer is reused while the abandoned
    // connection may still deliver what it queued.
    const ssize_t r = req->sock->ops->sendto(req->sock, &part, MSG_DONTWAIT, nullptr);
    if (r > 0) {
      // A partial send is normal: with 4096 bytes left and 1500 accepted, 2596 remain and the loop
      // tries again from the new position.
      iov_iter_advance(&req->payload_iter, (size_t)r);
      req->left -= (u64)r;
      req->done += (u64)r;
      continue;
    }
    // The socket takes no more for now. The position is kept in payload_iter, left and done, so
    // the next call goes on where this one stopped.
    if (r == -EAGAIN) break;
    // The caller's memory could not be read. This says nothing about the connection, so it leaves
    // without the socket warning below.
    if (r == -EFAULT) return -EFAULT;
    const ssize_t err = r == 0 ? -ECONNABORTED : r;
    qelt_warn("sock res: %zd node: %s fh: %s expect send: %zd left: %zd total: %zd local_osd_offset: %lld", err,
              opt_lib_req_node_str(req), opt_lib_ctx_fh_str(ctx), (ssize_t)req->size, (ssize_t)req->left,
              (ssize_t)req->size, (long long)req->local_offset);
    return (int)err;
  }
  // Also returns 1 when the iterator ran dry with bytes still owed; done is no longer 0 then, so
  // the next call does not reload it and ends with -EIO.
  return req->left ? 1 : 0;
}

static int __opt_lib_writefile_rcv_header(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  struct net_msg_int64 m;
  net_msg_int64_init(&m, QELT_OP_WRITE_CHUNK_RESP, 0);
  if (msg_factory_decode_from_buf(ctx->app, req->header_buf, req->header_len, &m.base, QELT_OP_WRITE_CHUNK_RESP) &&
      m.base.op_code) {
    // Taken as it is, with the server's sign: errors arrive negative, as the comparison with
    // -QELT_STATUS_COMM shows. The other reply steps negate the status instead.
    req->result = (s64)m.value;
    if (req->result == -QELT_STATUS_COMM && !ctx->unable_logged) {
      // Kept in the context and not in the request, so many chunks failing at once produce one
      // warning.
      ctx->unable_logged = true;
      qelt_warn("unable to comm with: %s. gid/osd_id: %hu", opt_lib_req_node_str(req), req->osd_id);
    }
    return 0;
  }
  qelt_warn("invalid resp from %s. expected type: %d. disconng: %s", opt_lib_req_node_str(req),
            (int)QELT_OP_WRITE_CHUNK_RESP, opt_lib_sock_name(req));
  // A write does not try the generic reply, so an answer of any other type counts as invalid.
  return -3;
}

static void __opt_lib_writefile_dbg_send_fail(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  qelt_info("req details: node: %s fh: %s offset: %lld has_send/to_send: %zu/%zu", opt_lib_req_node_str(req),
            opt_lib_ctx_fh_str(ctx), (long long)req->offset, (size_t)req->done, (size_t)req->left);
}

static void __opt_lib_writefile_dbg_sock(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  qelt_debug("req details: node: %s fh: %s offset: %lld has_send/to_send: %zu/%zu", opt_lib_req_node_str(req),
             opt_lib_ctx_fh_str(ctx), (long long)req->offset, (size_t)req->done, (size_t)req->left);
}

// --- fsync ----------------------------------------------------------------------------------------

static bool __opt_lib_fsync_selected_osd_carsh(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req, u64 combined) {
  // Applies to the second copy of a mirror alone; for other requests the state has no influence
  // here.
  if (opt_lib_pattern_type(ctx) != PATTERN_STRIPE_MIRROR || !req->use_slave) return false;
  // Two 32-bit states are packed into one word, reachability low and consistency high:
  // 0x0000000100000002 splits into reach 2 and consist 1.
  const u32 reach = (u32)combined;
  const u32 consist = (u32)(combined >> 32);
  if (reach == OSD_REACH_DOWN || consist == OSD_CONSIST_CRASH) {
    req->result = 0;  // a copy that is gone has nothing to flush
    return false;
  }
  // A dirty copy is reported through the return value, a lost one through result 0 together with
  // false, so a caller has to look at both.
  return consist == OSD_CONSIST_DIRTY;
}

static u32 __opt_lib_fsync_prepare_header(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  struct opt_lib_fsync_ctx* f = static_cast<struct opt_lib_fsync_ctx*>(ctx->caller_ctx);
  // With none of the three requests set there is nothing to flush: result 0 marks success, and the
  // returned length 0 says that no message was built.
  if (!f->first && !f->second && !f->third) {
    req->result = 0;
    return 0;
  }
  struct chunk_fsync_msg m = {};
  msg_init(&m.base, QELT_OP_FSYNC_LOCAL_FILE, &chunk_fsync_msg_ops);
  opt_lib_msg_address(&m.base, req, true);
  m.base.uid = f->uid;
  u16 flags = 0;
  const u32 type = opt_lib_pattern_type(ctx);
  if (type == PATTERN_STRIPE_MIRROR) flags |= req->use_slave ? 0x000c : 0x0004;
  if (type == PATTERN_STRIPE_STANDBY) flags |= 0x0010;
  // At least one of the three is set by now, so this is the case where second stands alone.
  if (!f->first && !f->third) flags |= 0x0001;
  m.base.feature_flags = flags;
  m.client_node_id = opt_lib_local_node_id(ctx);
  m.fh_id = wire_text_of_cstr(opt_lib_ctx_fh_str(ctx));
  m.stripe_target_id = req->osd_id;
  return opt_lib_encode(req, &m.base, nullptr);
}

static int __opt_lib_fsync_rcv_header(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  struct net_msg_int64 m;
  net_msg_int64_init(&m, QELT_OP_FSYNC_LOCAL_FILE_RESP, 0);
  if (msg_factory_decode_from_buf(ctx->app, req->header_buf, req->header_len, &m.base, QELT_OP_FSYNC_LOCAL_FILE_RESP) &&
      m.base.op_code) {
    // The server sends a status without a sign, and negating it matches the convention of
    // req->result: 0 stays 0, and a status of 5 becomes -5.
    req->result = -(s64)m.value;
    return 0;
  }
  // The return value alone carries the outcome of a generic reply; req->result is left as it was.
  return __opt_lib_msg_generic_resp(ctx, req, QELT_OP_FSYNC_LOCAL_FILE);
}

// --- target capacity ------------------------------------------------------------------------------

static u32 __opt_lib_stat_osd_prepare_header(struct opt_lib_ctx*, struct qelt_opt_lib_req* req) {
  struct net_msg_uint16 m;
  net_msg_uint16_init(&m, QELT_OP_STAT_OSD_PATH, req->osd_id);
  opt_lib_msg_address(&m.base, req, true);
  return opt_lib_encode(req, &m.base, nullptr);
}

static int __opt_lib_stat_osd_rcv_header(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  struct stat_stor_path_resp_msg m = {};
  msg_init(&m.base, QELT_OP_STAT_OSD_PATH_RESP, &stat_stor_path_resp_msg_ops);
  if (msg_factory_decode_from_buf(ctx->app, req->header_buf, req->header_len, &m.base, QELT_OP_STAT_OSD_PATH_RESP) &&
      m.base.op_code) {
    // The two counters are reused as outputs here: done holds the total size and left the free
    // size. They mean something only when result is 0.
    req->done = m.size_total;
    req->left = m.size_free;
    req->result = -(s64)m.status;
    return 0;
  }
  return __opt_lib_msg_generic_resp(ctx, req, QELT_OP_STAT_OSD_PATH);
}

// --- chunk-file attributes ------------------------------------------------------------------------

static u32 __opt_lib_stat_chunk_file_size_prepare_header(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  // The context may be null, in which case the request goes out with an empty entry id and zeroed
  // path info.
  struct opt_lib_attr_ctx* a = static_cast<struct opt_lib_attr_ctx*>(ctx->caller_ctx);
  struct get_chunk_file_attr_msg m = {};
  msg_init(&m.base, QELT_OP_GET_CHUNK_FILE_ATTRS, &get_chunk_file_attr_msg_ops);
  // The one request here that is built without MSG_FLAGSA_REQUEST.
  opt_lib_msg_address(&m.base, req, false);
  const u32 type = opt_lib_pattern_type(ctx);
  m.base.feature_flags = type == PATTERN_STRIPE_MIRROR ? 0x0005 : type == PATTERN_STRIPE_STANDBY ? 0x000c : 0x0004;
  m.entry_id = wire_text_of_cstr(a ? a->eid : "");
  if (a && a->path_info) {
    m.path_info.num = a->path_info->num;
    strscpy(m.path_info.str, a->path_info->str, sizeof(m.path_info.str));
  }
  m.stripe_target_id = req->osd_id;
  return opt_lib_encode(req, &m.base, nullptr);
}

static int __opt_lib_stat_chunk_file_size_rcv_header(struct opt_lib_ctx* ctx, struct qelt_opt_lib_req* req) {
  struct get_chunk_file_attr_resp_msg m = {};
  msg_init(&m.base, QELT_OP_GET_CHUNK_FILE_ATTRS_RESP, &get_chunk_file_attr_resp_msg_ops);
  if (msg_factory_decode_from_buf(ctx->app, req->header_buf, req->header_len, &m.base,
                                  QELT_OP_GET_CHUNK_FILE_ATTRS_RESP) &&
      m.base.op_code) {
    // A chunk file without allocated blocks counts as empty: size 4096 with block count 0 is
    // reported as 0.
    req->done = m.block_count ? m.size : 0;
    req->result = -(s64)m.status;
    return 0;
  }
  return __opt_lib_msg_generic_resp(ctx, req, QELT_OP_GET_CHUNK_FILE_ATTRS);
}

// --- the tables -----------------------------------------------------------------------------------

const struct opt_lib_ops read_file_ops = {
    .selected_osd_check = nullptr,
    .prepare_header = __opt_lib_readfile_prepare_header,
    .send_payload = nullptr,
    .rcv_header = nullptr,
    .recv_payload = __opt_lib_readfile_recv_payload,
    .dbg_send_fail = nullptr,
    .dbg_sock = __opt_lib_readfile_dbg_sock,
    .flags = OPT_LIB_FLAG_SWITCH_MIRROR,
    .name = "read_file",
};

// There is no recv_payload, because the answer to a write is a single message that rcv_header
// takes apart.
const struct opt_lib_ops write_file_ops = {
    .selected_osd_check = nullptr,
    .prepare_header = __opt_lib_writefile_prepare_header,
    .send_payload = __opt_lib_writefile_send_payload,
    .rcv_header = __opt_lib_writefile_rcv_header,
    .recv_payload = nullptr,
    .dbg_send_fail = __opt_lib_writefile_dbg_send_fail,
    .dbg_sock = __opt_lib_writefile_dbg_sock,
    .flags = OPT_LIB_FLAG_RETRY_AGAIN,
    .name = "write_file",
};

// The one table with a selected_osd_check, since a flush may find that the second copy it is meant
// for is gone.
const struct opt_lib_ops fsyncOps = {
    .selected_osd_check = __opt_lib_fsync_selected_osd_carsh,
    .prepare_header = __opt_lib_fsync_prepare_header,
    .send_payload = nullptr,
    .rcv_header = __opt_lib_fsync_rcv_header,
    .recv_payload = nullptr,
    .dbg_send_fail = nullptr,
    .dbg_sock = nullptr,
    .flags = OPT_LIB_FLAG_RETRY_AGAIN,
    .name = "fsync",
};

// The answer is left in the record's done, left and result, so the caller has to read them before
// the record is set up again.
const struct opt_lib_ops stat_osd_ops = {
    .selected_osd_check = nullptr,
    .prepare_header = __opt_lib_stat_osd_prepare_header,
    .send_payload = nullptr,
    .rcv_header = __opt_lib_stat_osd_rcv_header,
    .recv_payload = nullptr,
    .dbg_send_fail = nullptr,
    .dbg_sock = nullptr,
    .flags = OPT_LIB_FLAG_NO_RETRY,
    .name = "stat_osd",
};

// Differs from the capacity table in its two steps and its name; the size comes back in done, and
// left is not written.
const struct opt_lib_ops stats_chunk_file_size_ops = {
    .selected_osd_check = nullptr,
    .prepare_header = __opt_lib_stat_chunk_file_size_prepare_header,
    .send_payload = nullptr,
    .rcv_header = __opt_lib_stat_chunk_file_size_rcv_header,
    .recv_payload = nullptr,
    .dbg_send_fail = nullptr,
    .dbg_sock = nullptr,
    .flags = OPT_LIB_FLAG_NO_RETRY,
    .name = "stat_chunk_file",
};

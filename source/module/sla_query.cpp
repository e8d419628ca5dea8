// Answering the SLA query: records are copied under the SLA tree's read lock without sleeping,
// the paths preferred from a copy of the entry-id-to-path map taken before that lock, and the
// answer is sent after the lock is released, 64 records per reply.
#include "source/module/sla_query.h"

#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/common/net/sock/sock.h"
#include "source/common/net/sock/sock_lib.h"
#include "source/module/eid_path_map.h"
#include "source/module/projquota_mgr.h"
#include "source/module/sla_mgr.h"
#include "source/module/udp_server.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

namespace {

// One query passes through three stages: the quota paths are copied, the tree visitor turns each
// matching node into a record on a single holding reply, and that reply is cut into batches that
// are encoded and sent. The visitor and the batch sender each take one void pointer, so
// sla_collect and sla_send carry their context. Both live on the handler's stack and are valid
// only during that call. The records own copies of their paths, so they outlast both the tree's
// lock and the path map.
struct sla_collect {
  struct get_sla_info_resp* holding;
  const struct get_sla_info_msg* query;
  bool local_sla;
  const struct eid_path_map* paths;
};

struct sla_send {
  struct app* app;
  const struct endpoint_addr* sender;
  struct qelt_sock* sock;
  char* buf;
  size_t buf_size;
};

}  // namespace

// The eight counters are four pairs: byte totals in slots 0 and 1, request totals in 2 and 3, byte
// rates in 4 and 5, request rates in 6 and 7. For k = 1 the request total goes to slot 2 + 1 = 3.
// Each value is loaded atomically on its own, so a record taken while requests are being counted
// can mix slightly different moments.
static void __sla_fill_record(struct sla_reply_record* rec, const struct sla_node* n) {
  // The order in the record is first, last, middle, which a reader of the record has to follow.
  rec->eid[0] = n->eid.first;
  rec->eid[1] = n->eid.last;
  rec->eid[2] = n->eid.middle;
  // The totals, then the rates of the last interval.
  for (int k = 0; k < 2; k++) {
    rec->counters[k] = sla_ld(n->bytes[k]);
    rec->counters[2 + k] = sla_ld(n->ops[k]);
    rec->counters[4 + k] = sla_ld(n->rate_bytes[k]);
    rec->counters[6 + k] = sla_ld(n->rate_ops[k]);
  }
  for (int i = 0; i < SLA_BUCKET_COUNT; i++) {
    rec->sla_bucket_1[i] = {sla_ld(n->latency[i].val1), sla_ld(n->latency[i].val2)};
    rec->sla_bucket_2[i] = {sla_ld(n->rate_latency[i].val1), sla_ld(n->rate_latency[i].val2)};
  }
  for (int i = 0; i < SLA_IO_PATTERN_BUCKET_COUNT; i++) {
    rec->io_pattern_bucket_1[i] = {sla_ld(n->size[i].val1), sla_ld(n->size[i].val2)};
    rec->io_pattern_bucket_2[i] = {sla_ld(n->rate_size[i].val1), sla_ld(n->rate_size[i].val2)};
  }
}

// Runs under the SLA tree's read lock: nothing here may sleep.
static void __sla_collect_node(const struct sla_node* n, void* arg) {
  struct sla_collect* c = static_cast<struct sla_collect*>(arg);
  // A query for one id takes that node even when it is unused. Other scopes take all nodes, minus
  // the unused ones while local_sla is set.
  if (c->query->scope != GET_SLA_SCOPE_ONE) {
    if (!sla_ld(n->used) && c->local_sla) return;
  } else if (!entry_id_u32_eq(&n->eid, &c->query->eid)) {
    return;
  }
  // A failed allocation drops this node only; the visit goes on and the answer is one record
  // shorter.
  struct sla_reply_record* rec = static_cast<struct sla_reply_record*>(os_kzalloc_atomic(sizeof(*rec)));
  if (!rec) {
    qelt_warn("failed to alloc memory");
    return;
  }
  __sla_fill_record(rec, n);
  const struct eid_path_item* mapped = c->paths ? search_item_for_eid_path_map(c->paths, &n->eid) : nullptr;
  const char* path = mapped ? mapped->path : n->path;
  // The copy is needed because the node owns one path and the temporary map the other. A record
  // whose path is null is still added, so its figures are not lost.
  rec->path = path ? kstrdup(path, GFP_ATOMIC) : nullptr;
  if (!rec->path) qelt_notice_once("err pointer ");
  plist_add_tail(&c->holding->recs, rec);
}

static void __sla_send_one(struct get_sla_info_resp* reply, void* arg) {
  struct sla_send* s = static_cast<struct sla_send*>(arg);
  get_sla_info_resp_msg_response(reply, s->app, s->sender, s->sock, s->buf, s->buf_size);
}

bool get_sla_info_msg_process(struct msg* m, struct app* app, const struct endpoint_addr* sender,
                              struct qelt_sock* sock, char* reply_buf, size_t reply_buf_size) {
  const struct get_sla_info_msg* query = container_of(m, struct get_sla_info_msg, base);
  const bool local_sla = READ_ONCE(app->local_sla);
  struct sla_mgr* mgr = app->sla_mgr;
  char from[128];
  if (sender)
    sock_lib_inet_ntop(sender, from, sizeof(from));
  else
    strscpy(from, sock->name, sizeof(from));
  if (local_sla) qelt_trace("received a get_sla_info_msg from: %s", from);

  struct get_sla_info_resp holding;
  get_sla_info_resp_msg_init(&holding, query->scope);
  struct eid_path_map paths;
  // The empty tree makes lookups miss and the destroy below valid even when nothing is copied in.
  paths.tree = RB_ROOT;
  if (mgr) {
    // The quota paths are copied first, so that their lock and the tree's are never held together.
    if (app->projquota_mgr) eid_path_map_cpy(&app->projquota_mgr->paths, &paths);
    struct sla_collect collect = {&holding, query, local_sla, &paths};
    sla_mgr_for_each_node(mgr, __sla_collect_node, &collect);
  }
  eid_path_map_cpy_destroy(&paths);

  struct sla_send send = {app, sender, sock, reply_buf, reply_buf_size};
  // All batches share reply_buf, so one reply must be sent before the next is encoded.
  get_sla_info_resp_msg_send_in_batches(&holding, local_sla, __sla_send_one, &send);
  get_sla_info_resp_msg_uninit(&holding);
  return true;
}

void get_sla_info_resp_msg_response(struct get_sla_info_resp* reply, struct app* app,
                                    const struct endpoint_addr* sender, struct qelt_sock* sock, char* buf,
                                    size_t buf_size) {
  u32 len = get_sla_info_resp_msg_xlate(reply, buf, buf_size);
  if (len == 0) return;
  // Spaces out the batches of a long answer; a signal can cut the pause short.
  msleep_interruptible(1);
  struct udp_server* server = app->udp_server;
  ssize_t sent;
  if (server)
    sent = udp_server_reply(server, sender, sock, buf, len);
  else
    sent = socket_sendto(sock, buf, len, sender);
  if (sent > 0) return;
  qelt_info("send error. err: %lld", (long long)sent);
}

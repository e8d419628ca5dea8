// Shared fixture of the cluster-record tests: a context with a reference counter, plist
// builders and a node maker.
#pragma once

#include <initializer_list>
#include <vector>

#include "kernel/atomic.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/plist.h"
#include "source/common/nodes/conn_ctx.h"
#include "source/common/nodes/node.h"

namespace nodes_test {

// A plist of small values, freed with the holder.
struct val_list {
  struct plist l;
  val_list(std::initializer_list<u64> vals) {
    plist_init(&l);
    for (u64 v : vals) plist_add_tail_val(&l, v);
  }
  ~val_list() { plist_uninit(&l); }
  struct plist* operator&() {
    return &l;
  }
};

static inline std::vector<u64> values_of(const struct plist* l) {
  std::vector<u64> out;
  plist_for_each(n, l) out.push_back(plist_data_to_val(n->data));
  return out;
}

struct ctx_holder {
  struct cfg cfg = {};
  struct conn_ctx ctx = {};
  ctx_holder() {
    conn_ctx_init(&ctx);
    cfg.nr_conn_socks_pernode = 8;
    cfg.conn_fallback_sec = 900;
    ctx.cfg = &cfg;
  }
  s64 refs_now() { return atomic64_read(&ctx.all_nodes_references); }

  // A node as a decoder would hand it over: one reference, feature bit 0 set.
  struct node* make(u32 id, const char* sid, u32 type = NODE_TYPE_INVALID, bool master = false, u32 udp = 0,
                    u32 tcp = 0) {
    struct node* n = node_construct(&ctx, sid, id, udp, tcp, nullptr);
    bit_stor_set_bit(&n->features, 0, true);
    n->type = type;
    n->is_master.store(master ? 1 : 0);
    return n;
  }
};

}  // namespace nodes_test

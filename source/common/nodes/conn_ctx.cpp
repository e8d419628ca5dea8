// The transport record's start and its in-flight count.
#include "source/common/nodes/conn_ctx.h"

// Prepares the record's counters, completion and switches, and signals the completion when a
// decrement takes the in-flight count from 1 to 0.
void conn_ctx_init(struct conn_ctx* cc) {
  atomic64_set(&cc->all_nodes_references, 0);
  atomic64_set(&cc->all_inflight_async_works, 0);
  init_completion(&cc->async_works_done);
  cc->retry.store(true);
  cc->brain_split.store(false);
  cc->dump_msg.store(false);
}

void conn_ctx_inflight_dec(struct conn_ctx* cc) {
  if (atomic64_dec_and_test(&cc->all_inflight_async_works)) complete(&cc->async_works_done);
}

// The one exchange with an entry's owning metadata server that every metadata request goes
// through, and the deep copy of an entry info.
#include "source/net/fs/reqresp_mds.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/app.h"
#include "source/common/net/msglib/msglib.h"
#include "source/common/nodes/node.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Sends a metadata request to the node or mirror group that owns an entry, and duplicates or
// releases an entry info's three texts. The plain exchange calls the mode form with mode 0, which
// builds the target from the entry's owner fields and the app's stores.
void qelt_entry_info_copy(struct entry_info* dst, const struct entry_info* src) {
  *dst = *src;
  // The struct copy above took over src's pointers; duplicates replace them, a null text becoming
  // an empty one. Texts that dst held before are not freed, so release them first.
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
  // The reset above discards whatever the caller had put in args, so mode has to come in as a
  // parameter.
  args->req = req;
  args->expected_op = expected_op;
  args->mode = mode;
  return interruptible ? msglib_reqresp_node_retry_interrupt(&app->conn, &target, args)
                       : msglib_reqresp_node(&app->conn, &target, args);
}

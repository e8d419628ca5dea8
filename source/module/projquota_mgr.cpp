// The project-quota manager: its records and their refresh from the management server.
#include "source/module/projquota_mgr.h"

#include "kernel/slab.h"
#include "source/app/app.h"
#include "source/common/lib/str_lib.h"
#include "source/common/nodes/node.h"
#include "source/module/projquota_exchange.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

static void __projquota_mgr_run(struct os_thread* /*thread*/) {}

struct projquota_mgr* projquota_mgr_construct(struct app* app) {
  struct projquota_mgr* mgr = static_cast<struct projquota_mgr*>(os_kzalloc(sizeof(*mgr)));
  os_thread_init(&mgr->thread, "qelt_quota_mgr", __projquota_mgr_run);
  mgr->app = app;
  mutex_init(&mgr->mutex);
  init_waitqueue_head(&mgr->queue);
  init_rwsem(&mgr->rw_sem);
  return mgr;
}

void projquota_mgr_destruct(struct projquota_mgr* mgr) {
  if (!mgr) return;
  projquota_data_array_free(mgr->datas, mgr->count);
  kfree(mgr);
}

void projquota_mgr_wakeup(struct projquota_mgr* mgr) {
  mutex_lock(&mgr->mutex);
  wake_up_all(&mgr->queue);
  mutex_unlock(&mgr->mutex);
}

void refresh_all_projquota_datas(struct projquota_mgr* mgr) {
  // Client stop clears the switch while the service may still run.
  if (!READ_ONCE(mgr->app->projquota_enabled)) return;
  struct node* master = quota_ref_mgr_master(mgr->app);
  if (!master) return;
  u32 count = 0;
  struct projquota_data* datas = nullptr;
  bool inode_valid = false, space_valid = false;
  bool failed = projquota_msg_get_quota_datas(mgr->app, master, &count, &datas, &inode_valid, &space_valid);
  char shown_id[STR_LIB_ESCAPE_LEN];
  qelt_trace("%s to get projquota data from mgr node: %s", failed ? "fail" : "succ",
             str_lib_escape(master->str_id, shown_id, sizeof(shown_id)));
  node_put(master);
  if (failed) return;
  down_write(&mgr->rw_sem);
  struct projquota_data* old = mgr->datas;
  u32 old_count = mgr->count;
  mgr->datas = datas;
  mgr->count = count;
  mgr->inode_valid = inode_valid;
  mgr->space_valid = space_valid;
  mgr->refreshes++;
  up_write(&mgr->rw_sem);
  projquota_data_array_free(old, old_count);
}

void projquota_mgr_refresh_all_projquota_datas(struct projquota_mgr* mgr) { refresh_all_projquota_datas(mgr); }

bool projquota_mgr_lookup(struct projquota_mgr* mgr, const struct entry_id_u32* eid, struct projquota_data* out) {
  bool found = false;
  down_read(&mgr->rw_sem);
  for (u32 i = 0; i < mgr->count && !found; i++) {
    const struct projquota_data* d = &mgr->datas[i];
    if (d->eid.first == eid->first && d->eid.last == eid->last && d->eid.middle == eid->middle) {
      *out = *d;
      out->path = nullptr;
      found = true;
    }
  }
  up_read(&mgr->rw_sem);
  return found;
}

// The SLA service's tree of per-directory statistics and its life.
#include "source/module/sla_mgr.h"

#include "kernel/slab.h"
#include "source/common/lib/plist.h"
#include "source/os/os_mem.h"

static void __sla_mgr_run(struct os_thread* /*thread*/) {}

struct sla_mgr* sla_mgr_construct(struct app* app) {
  struct sla_mgr* mgr = static_cast<struct sla_mgr*>(os_kzalloc(sizeof(*mgr)));
  os_thread_init(&mgr->thread, "qelt_sla_mgr", __sla_mgr_run);
  mgr->app = app;
  rwlock_init(&mgr->lock);
  mgr->tree = RB_ROOT;
  eid_path_map_init(&mgr->paths);
  return mgr;
}

void sla_mgr_destruct(struct sla_mgr* mgr) {
  if (!mgr) return;
  struct rb_node* rb;
  while ((rb = rb_first(&mgr->tree))) {
    struct sla_node* n = rb_entry(rb, struct sla_node, rb);
    rb_erase(rb, &mgr->tree);
    kfree(n->path);
    kfree(n);
  }
  eid_path_map_uninit(&mgr->paths);
  kfree(mgr);
}

int sla_eid_cmp(const struct entry_id_u32* a, const struct entry_id_u32* b) {
  if (a->first != b->first) return a->first < b->first ? -1 : 1;
  if (a->last != b->last) return a->last < b->last ? -1 : 1;
  if (a->middle != b->middle) return a->middle < b->middle ? -1 : 1;
  return 0;
}

struct sla_node* sla_mgr_get_or_add_node(struct sla_mgr* mgr, const struct entry_id_u32* eid, const char* path,
                                         bool report) {
  // Allocated before the lock, so that nothing sleeps under it.
  struct sla_node* fresh = static_cast<struct sla_node*>(os_kzalloc(sizeof(*fresh)));
  fresh->eid = *eid;
  fresh->path = path ? str_cpy_dup(path) : nullptr;
  fresh->report = report;
  write_lock(&mgr->lock);
  struct rb_node** link = &mgr->tree.rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    struct sla_node* n = rb_entry(*link, struct sla_node, rb);
    int c = sla_eid_cmp(eid, &n->eid);
    if (c == 0) {
      write_unlock(&mgr->lock);
      kfree(fresh->path);
      kfree(fresh);
      return n;
    }
    parent = *link;
    link = c < 0 ? &(*link)->rb_left : &(*link)->rb_right;
  }
  rb_link_node(&fresh->rb, parent, link);
  rb_insert_color(&fresh->rb, &mgr->tree);
  mgr->count++;
  write_unlock(&mgr->lock);
  return fresh;
}

void sla_mgr_for_each_node(struct sla_mgr* mgr, sla_node_visit_fn fn, void* arg) {
  read_lock(&mgr->lock);
  for (struct rb_node* rb = rb_first(&mgr->tree); rb; rb = rb_next(rb)) fn(rb_entry(rb, struct sla_node, rb), arg);
  read_unlock(&mgr->lock);
}

// The directory-listing cache of a mount and its periodic sweep.
#include "source/fs/dcache_mapper.h"

#include "kernel/slab.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/os/os_mem.h"

struct dcache_mapper* dcache_mapper_construct(struct app* app) {
  struct dcache_mapper* dc = (struct dcache_mapper*)os_kzalloc(sizeof(*dc));
  mutex_init(&dc->mutex);
  INIT_LIST_HEAD(&dc->listings);
  dc->app = app;
  return dc;
}

void dcache_mapper_destruct(struct dcache_mapper* dc) {
  if (!dc) return;
  struct dcache_listing *l, *tmp;
  list_for_each_entry_safe(l, tmp, &dc->listings, link) {
    list_del(&l->link);
    kfree(l);
  }
  kfree(dc);
}

void dcache_mapper_add(struct dcache_mapper* dc, struct dcache_listing* listing) {
  listing->made = jiffies;
  mutex_lock(&dc->mutex);
  list_add_tail(&listing->link, &dc->listings);
  dc->count++;
  mutex_unlock(&dc->mutex);
}

void dcache_mapper_core_sync(struct dcache_mapper* dc) {
  const u32 valid_ms = dc->app ? __atomic_load_n(&dc->app->cache_readdir_valid_ms, __ATOMIC_RELAXED) : 0;
  const unsigned long valid = msecs_to_jiffies(valid_ms);
  const unsigned long now = jiffies;
  struct list_head dropped;
  INIT_LIST_HEAD(&dropped);
  mutex_lock(&dc->mutex);
  struct dcache_listing *l, *tmp;
  list_for_each_entry_safe(l, tmp, &dc->listings, link) {
    if (l->aborted.load() || now - l->made > valid) {
      list_move_tail(&l->link, &dropped);
      dc->count--;
    }
  }
  mutex_unlock(&dc->mutex);
  list_for_each_entry_safe(l, tmp, &dropped, link) {
    list_del(&l->link);
    kfree(l);
  }
}

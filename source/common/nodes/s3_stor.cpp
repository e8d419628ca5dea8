// S3 tiering configuration store. A refresh compares under the read lock and rebuilds under the
// write lock only when something that matters (ids, entry ids, paths, bucket ids) changed.
#include "source/common/nodes/s3_stor.h"

#include <cstdint>

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/common/lib/codec_records.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/str_lib.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Keeps deep copies of the fetched tiering configurations in a map guarded by rw_sem. A sync
// compares the fetched lists with the map and, on a difference, frees the stored records and
// copies the new ones in. The directory and entry lookups walk the whole map under the read lock
// and hand out copies or plain numbers, so nothing they return depends on a stored record. The
// wake-up counter is atomic and works apart from that lock.
static inline struct s3_tiering_cfg* cfg_of(struct p_rbtree_pos pos) {
  return (struct s3_tiering_cfg*)(uintptr_t)p_rbtree_pos_value(pos);
}

struct s3_stor* s3_stor_construct() {
  struct s3_stor* store = (struct s3_stor*)os_kzalloc(sizeof(*store));
  s3_stor_init(store);
  return store;
}

void s3_stor_init(struct s3_stor* store) {
  init_rwsem(&store->rw_sem);
  p_rbtree_init(&store->map, p_rbtree_key_cmp);
  atomic_set(&store->update_now, 0);
}

static void s3_stor_free_records(struct s3_stor* store) {
  p_rbtree_for_each(pos, &store->map) s3_tiering_cfg_free(cfg_of(pos));
  p_rbtree_clear(&store->map);
}

void s3_stor_uninit(struct s3_stor* store) { s3_stor_free_records(store); }

void s3_stor_destruct(struct s3_stor* store) {
  s3_stor_uninit(store);
  kfree(store);
}

// Wake-ups add up: three of them make the next three calls of s3_stor_need_update_now return true.
void s3_stor_wakeup(struct s3_stor* store) { atomic_inc(&store->update_now); }

bool s3_stor_need_update_now(struct s3_stor* store) {
  int pending = atomic_read(&store->update_now);
  if (pending == 0) return false;
  // Decrements only while the counter is above zero, so two callers that both read 1 cannot push
  // it to -1, which would count as pending from then on.
  if (pending > 0) atomic_dec_if_positive(&store->update_now);
  return true;
}

struct s3_tiering_cfg* s3_stor_cfg_dup(const struct s3_tiering_cfg* cfg) {
  struct s3_tiering_cfg* copy = (struct s3_tiering_cfg*)os_kzalloc(sizeof(*copy));
  copy->tiering_id = cfg->tiering_id;
  // A missing entry id stays null in the copy, unlike timer and policy, because the map rebuild
  // tests for it.
  copy->entry_id = cfg->entry_id ? str_cpy_dup(cfg->entry_id) : nullptr;
  copy->path = str_lib_dir_path_dup(cfg->path, false);
  copy->default_bid = cfg->default_bid;
  copy->backup_bid = cfg->backup_bid;
  copy->default_state = cfg->default_state;
  copy->second_state = cfg->second_state;
  copy->cold_time = cfg->cold_time;
  copy->timer = str_cpy_dup(cfg->timer ? cfg->timer : "");
  copy->policy = str_cpy_dup(cfg->policy ? cfg->policy : "");
  return copy;
}

static const char* text_or_empty(const char* s) { return s ? s : ""; }

// True when the stored record matches the fetched one in what a refresh compares; logs the
// first difference.
static bool s3_cfg_same(const struct s3_tiering_cfg* old, const struct s3_tiering_cfg* fetched) {
  if (old->tiering_id != fetched->tiering_id) {
    qelt_info("tiering id: %d -> %d", (int)old->tiering_id, (int)fetched->tiering_id);
    return false;
  }
  // A null text in the fetched record is skipped and never counts as a change, while a null in the
  // stored one compares as an empty string. The path below follows the same rule.
  if (fetched->entry_id && strcmp(text_or_empty(old->entry_id), fetched->entry_id) != 0) {
    qelt_info("entry id: %s -> %s", text_or_empty(old->entry_id), fetched->entry_id);
    return false;
  }
  if (fetched->path && strcmp(text_or_empty(old->path), fetched->path) != 0) {
    qelt_info("path: %s -> %s", text_or_empty(old->path), fetched->path);
    return false;
  }
  if (old->default_bid != fetched->default_bid) {
    qelt_info("bucket id: %d -> %d", (int)old->default_bid, (int)fetched->default_bid);
    return false;
  }
  if (old->backup_bid != fetched->backup_bid) {
    qelt_info("bucket id: %d -> %d", (int)old->backup_bid, (int)fetched->backup_bid);
    return false;
  }
  // The states, cold_time, timer and policy are not compared, so a change in these alone does not
  // trigger a rebuild; they are refreshed along with the next one.
  return true;
}

static void _s3_tiering_map_upd_unlocked(struct s3_stor* store, struct plist* tiering_ids, struct plist* cfgs) {
  // The old records are freed before the new ones are copied, so cfgs must not point into this
  // store. The caller holds rw_sem for writing.
  s3_stor_free_records(store);
  struct plist_node* c = cfgs->head;
  for (struct plist_node* i = tiering_ids->head; i && c; i = i->next, c = c->next) {
    struct s3_tiering_cfg* copy = s3_stor_cfg_dup((const struct s3_tiering_cfg*)c->data);
    // The lookups hand path and entry_id to string compares without a null check, so a copy that
    // lacks either must not enter the map. It ends the rebuild, and the entries inserted before it
    // stay.
    if (!copy->entry_id || !copy->path) {
      s3_tiering_cfg_free(copy);
      qelt_warn("tiering_cfg with null cfg");
      break;
    }
    u32 id = (u32)plist_data_to_val(i->data);
    // A repeated tiering id is refused and the first one stays. The map did not take the copy, so
    // it is freed here.
    if (!p_rbtree_insert(&store->map, id, (u64)(uintptr_t)copy)) {
      qelt_warn("failed to instert s3 map tiering_id: %d", (int)id);
      s3_tiering_cfg_free(copy);
    }
  }
}

void s3_stor_sync_tiering(struct s3_stor* store, struct plist* tiering_ids, struct plist* cfgs) {
  WARN_ON(tiering_ids->count != cfgs->count);

  down_read(&store->rw_sem);
  // Equal counts alone prove nothing: stored ids 1, 2 and fetched ids 1, 3 both count 2, and only
  // the failed lookup of 3 below shows the difference.
  bool same = store->map.count == tiering_ids->count;
  struct plist_node* c = cfgs->head;
  for (struct plist_node* i = tiering_ids->head; same && i && c; i = i->next, c = c->next) {
    struct p_rbtree_pos pos = s3_tiering_cfg_map_find(&store->map, (u32)plist_data_to_val(i->data));
    same = p_rbtree_pos_valid(pos) && s3_cfg_same(cfg_of(pos), (const struct s3_tiering_cfg*)c->data);
  }
  up_read(&store->rw_sem);
  if (same) return;

  qelt_info("s3 tiering map update");
  // A read lock on an rwsem cannot be upgraded, so it was dropped first and another sync may run
  // in between. That does no harm to the result, as the rebuild replaces the whole map and uses
  // nothing found by the comparison.
  down_write(&store->rw_sem);
  _s3_tiering_map_upd_unlocked(store, tiering_ids, cfgs);
  up_write(&store->rw_sem);
}

// Frees the old text before copying, so path must not point into *out.
static void replace_text(char** out, const char* path) {
  kfree(*out);
  *out = str_lib_dir_path_dup(path, false);
}

bool is_sub_dir_with_tiering(struct s3_stor* store, const char* dir_path, char** longest, char** deepest) {
  // A null, empty or relative path is refused before any allocation or lock, and both outputs stay
  // as they were.
  if (!dir_path || !dir_path[0] || dir_path[0] != '/') {
    qelt_warn("err parent_dir: %s", text_or_empty(dir_path));
    return false;
  }
  // Goes through the same helper with the same flag as the stored paths, so both sides of the
  // prefix test have the same form.
  char* dir = str_lib_dir_path_dup(dir_path, false);
  size_t len = strlen(dir);
  bool found = false;
  down_read(&store->rw_sem);
  p_rbtree_for_each(pos, &store->map) {
    const struct s3_tiering_cfg* cfg = cfg_of(pos);
    if (strncmp(cfg->path, dir, len) != 0) continue;
    qelt_debug("path: %s", dir);
    // Length and depth are tracked apart because they can pick different paths: /a/bbbbbbbbbb is
    // longer than /a/b/c/d but has fewer levels. A text left from an earlier call takes part in
    // the comparison and stays unless a match beats it; on a tie the earlier one stays too.
    if (!*longest || strlen(*longest) < strlen(cfg->path)) replace_text(longest, cfg->path);
    if (!*deepest || get_dir_layers(*deepest) < get_dir_layers(cfg->path)) replace_text(deepest, cfg->path);
    found = true;
  }
  up_read(&store->rw_sem);
  kfree(dir);
  return found;
}

// Walks the records one by one because the map is ordered by tiering id, not by entry id. A null
// entry_id matches nothing, and without a match *tiering_id is 0. If several records share the
// entry id, the lowest tiering id wins.
bool is_dentry_with_tiering(struct s3_stor* store, const char* entry_id, u32* tiering_id) {
  *tiering_id = 0;
  bool found = false;
  down_read(&store->rw_sem);
  p_rbtree_for_each(pos, &store->map) {
    const struct s3_tiering_cfg* cfg = cfg_of(pos);
    if (!entry_id || strcmp(cfg->entry_id, entry_id) != 0) continue;
    *tiering_id = cfg->tiering_id;
    qelt_debug("found tiering, tiering id: %u, entry id: %s", cfg->tiering_id, entry_id);
    found = true;
    break;
  }
  up_read(&store->rw_sem);
  return found;
}

// Copies are made while the read lock is held, so the list stays usable after a later sync frees
// the stored records.
void s3_stor_get_tiering_cfg_as_lists(struct s3_stor* store, struct plist* list) {
  down_read(&store->rw_sem);
  p_rbtree_for_each(pos, &store->map) plist_add_tail(list, s3_stor_cfg_dup(cfg_of(pos)));
  up_read(&store->rw_sem);
}

// Target state store. A reported "maint" never reaches a record: the previous reachability is
// kept (or wait for a target first seen in maintenance), so requests keep their failover logic.
#include "source/common/nodes/osd_stat_stor.h"

#include "kernel/slab.h"
#include "source/common/lib/plist.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Keeps one heap-allocated record per id in an ordered map guarded by rw_sem. A sync works in two
// passes: it first settles the state of each reported id against the old records, then frees those
// records and builds the map anew from the lists. Readers copy values out under the read lock, so
// no record pointer leaves this code. The functions marked unlocked expect the caller to hold
// rw_sem, and the sync needs it for writing. The text tables are indexed directly by the state
// values.
static const char* const reach_texts[] = {"up", "wait", "down", "maint"};
static const char* const consist_texts[] = {"clean", "dirty", "crash"};
static const char* const combined_texts[4][3] = {
    {"up / clean", "up / dirty", "up / crash"},
    {"wait / clean", "wait / dirty", "wait / crash"},
    {"down / clean", "down / dirty", "down / crash"},
    {"maint / clean", "maint / dirty", "maint / crash"},
};

const char* osd_stat_stor_reach_stat_to_str(u32 value) { return value < 4 ? reach_texts[value] : "<err>"; }

const char* osd_stat_stor_consist_stat_to_str(u32 value) { return value < 3 ? consist_texts[value] : "<err>"; }

// Splits the value the way the header packs it and checks both halves before they index the 4 by 3
// table. For example 0x0000000100000002 has reach 2 and consist 1 and gives "down / dirty".
const char* osd_stat_stor_combined_stat_to_str(u64 combined) {
  u32 reach = (u32)combined;
  u32 consist = (u32)(combined >> 32);
  if (reach >= 4 || consist >= 3) return "<err>";
  return combined_texts[reach][consist];
}

struct osd_stat_stor* osd_stat_stor_construct() {
  struct osd_stat_stor* store = (struct osd_stat_stor*)os_kzalloc(sizeof(*store));
  osd_stat_stor_init(store);
  return store;
}

void osd_stat_stor_init(struct osd_stat_stor* store) {
  init_rwsem(&store->rw_sem);
  p_rbtree_init(&store->map, p_rbtree_key_cmp);
}

// The map holds record pointers as plain integers, so clearing it frees only its own elements. The
// records must go first, while the walk can still reach them. Afterwards the map is empty and
// ready for new inserts, which the sync relies on.
static void osd_stat_stor_free_records(struct osd_stat_stor* store) {
  p_rbtree_for_each(pos, &store->map) kfree((void*)(uintptr_t)p_rbtree_pos_value(pos));
  p_rbtree_clear(&store->map);
}

void osd_stat_stor_uninit(struct osd_stat_stor* store) { osd_stat_stor_free_records(store); }

// Counterpart of construct, as it also frees the store itself. A store that was set up in place
// with init takes uninit instead.
void osd_stat_stor_destruct(struct osd_stat_stor* store) {
  osd_stat_stor_uninit(store);
  kfree(store);
}

// The result points into the map's own record and holds only as long as rw_sem does, because a
// sync frees every old record.
static struct osd_stat_info* osd_stat_stor_find_unlocked(struct osd_stat_stor* store, u16 id) {
  struct p_rbtree_pos pos = osd_stat_info_map_find(&store->map, id);
  return p_rbtree_pos_valid(pos) ? (struct osd_stat_info*)(uintptr_t)p_rbtree_pos_value(pos) : nullptr;
}

int __osd_stat_stor_sync_states_unlocked(struct osd_stat_stor* store, struct plist* ids, struct plist* reach,
                                         struct plist* consist) {
  // Holds the settled state of each id, in the order of ids, until the new records are built. With
  // id 7 stored as down and id 9 unknown, a report of maint for both puts down and wait here.
  struct plist effective = {};
  struct plist_node* r = reach->head;
  for (struct plist_node* i = ids->head; i; i = i->next) {
    u16 id = (u16)plist_data_to_val(i->data);
    // Only the low byte of a reported value counts. If the reach list is shorter than ids, the
    // remaining ids are taken as wait.
    u32 reported = r ? (u8)plist_data_to_val(r->data) : (u32)OSD_REACH_WAIT;
    struct osd_stat_info* cur = osd_stat_stor_find_unlocked(store, id);
    u32 eff = reported;
    if (reported == OSD_REACH_MAINT) {
      if (cur) {
        eff = cur->reach_stat;
        qelt_info("osd: %d new state is maintain and force to keep pre-state: %s", id,
                  osd_stat_stor_reach_stat_to_str(eff));
      } else {
        eff = OSD_REACH_WAIT;
        qelt_warn("unfound osd: %d  force to set new state wait", id);
      }
    } else if (cur && cur->reach_stat != reported) {
      qelt_info("osd: %d update state: %s -> %s", id, osd_stat_stor_reach_stat_to_str(cur->reach_stat),
                osd_stat_stor_reach_stat_to_str(reported));
    }
    plist_add_tail_val(&effective, eff);
    if (r) r = r->next;
  }

  // Must come after the loop above, which still reads the old reachability. It also makes ids that
  // are no longer reported drop out of the store.
  osd_stat_stor_free_records(store);

  struct plist_node* e = effective.head;
  struct plist_node* c = consist->head;
  for (struct plist_node* i = ids->head; i && e; i = i->next, e = e->next) {
    struct osd_stat_info* info = (struct osd_stat_info*)os_kzalloc(sizeof(*info));
    if (!info) {
      qelt_notice_once("failed to alloc mem");
      break;
    }
    info->reach_stat = (u32)plist_data_to_val(e->data);
    info->consist_stat = c ? (u8)plist_data_to_val(c->data) : (u32)OSD_CONSIST_CLEAN;
    // Stamped on every record at each sync, changed or not, so it tells when the state was last
    // reported, not when it last changed.
    ktime_get_ts64(&info->sync_time);
    // Insert refuses a key that is already present, so a repeated id keeps its first state: ids 5,
    // 5 with up, down leave 5 as up. The refused record has no owner and is freed here.
    if (!p_rbtree_insert(&store->map, (u16)plist_data_to_val(i->data), (u64)(uintptr_t)info)) kfree(info);
    // The consist list may end before ids does; from then on c stays null and the records get
    // clean.
    if (c) c = c->next;
  }
  plist_uninit(&effective);
  return 0;
}

void osd_stat_stor_sync_states(struct osd_stat_stor* store, struct plist* ids, struct plist* reach,
                               struct plist* consist) {
  down_write(&store->rw_sem);
  __osd_stat_stor_sync_states_unlocked(store, ids, reach, consist);
  up_write(&store->rw_sem);
}

void osd_stat_stor_sync_states_and_groups(struct osd_stat_stor* store, u32 nr_conn_socks_pernode,
                                          struct mirror_mapper* mirrors, struct plist* ids, struct plist* reach,
                                          struct plist* consist, struct plist* group_ids, struct plist* masters,
                                          struct plist* slaves) {
  down_write(&store->rw_sem);
  // Both maps change while both locks are held, so a reader holding the two locks cannot pair new
  // states with old groups. Code that needs both must take them in this same order, or two threads
  // can deadlock.
  down_write(&mirrors->rw_sem);
  __osd_stat_stor_sync_states_unlocked(store, ids, reach, consist);
  __mirror_mapper_sync_groups_unlocked(mirrors, nr_conn_socks_pernode, group_ids, masters, slaves);
  up_write(&mirrors->rw_sem);
  up_write(&store->rw_sem);
}

// Appends to the three lists in step, by ascending id, so the nth value added to each belongs to
// the same target. Values already in the lists stay.
int osd_stat_stor_get_states_as_lists(struct osd_stat_stor* store, struct plist* ids, struct plist* reach,
                                      struct plist* consist) {
  down_read(&store->rw_sem);
  p_rbtree_for_each(pos, &store->map) {
    struct osd_stat_info* info = (struct osd_stat_info*)(uintptr_t)p_rbtree_pos_value(pos);
    plist_add_tail_val(ids, p_rbtree_pos_key(pos));
    plist_add_tail_val(reach, (u8)info->reach_stat);
    plist_add_tail_val(consist, (u8)info->consist_stat);
  }
  up_read(&store->rw_sem);
  return 0;
}

// Overwrites only the reachability; consistency and sync_time stay. The result is true when at
// least one record had another value, so an empty store gives false.
bool osd_stat_stor_set_all_states(struct osd_stat_stor* store, u32 reach_stat) {
  bool changed = false;
  down_write(&store->rw_sem);
  p_rbtree_for_each(pos, &store->map) {
    struct osd_stat_info* info = (struct osd_stat_info*)(uintptr_t)p_rbtree_pos_value(pos);
    if (info->reach_stat != reach_stat) changed = true;
    info->reach_stat = reach_stat;
  }
  up_write(&store->rw_sem);
  return changed;
}

bool osd_stat_stor_get_combined_stat(struct osd_stat_stor* store, u16 id, u64* combined) {
  down_read(&store->rw_sem);
  struct osd_stat_info* info = osd_stat_stor_find_unlocked(store, id);
  // For an unknown id *combined is left untouched, so the caller has to look at the result before
  // using it.
  if (info) *combined = osd_stat_info_combined_stat(info);
  up_read(&store->rw_sem);
  // After the unlock the pointer is only compared with null; following it here could reach a
  // record that a sync has just freed.
  return info != nullptr;
}

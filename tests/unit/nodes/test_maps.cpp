// Ordered maps, the storage-target and zone maps, and the target state store.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/common/nodes/zone_mapper.h"
#include "tests/unit/nodes/nodes_fixture.h"

namespace {

using nodes_test::val_list;
using nodes_test::values_of;

// Checks that a key is stored once, that iteration ascends in unsigned order, and how an empty map
// and a missing key are reported.
TEST(PRbtree, UniqueKeysUnsignedOrder) {
  struct p_rbtree map;
  p_rbtree_init(&map, p_rbtree_key_cmp);
  EXPECT_FALSE(p_rbtree_pos_valid(p_rbtree_begin(&map)));
  for (u64 k : {5ull, ~0ull, 1ull, 3ull}) EXPECT_TRUE(p_rbtree_insert(&map, k, k * 10));
  EXPECT_FALSE(p_rbtree_insert(&map, 3, 99));
  // The refused insert left the first value, 3 * 10, in place; 99 was not stored.
  EXPECT_EQ(p_rbtree_pos_value(p_rbtree_find(&map, 3)), 30u);
  std::vector<u64> keys;
  p_rbtree_for_each(pos, &map) keys.push_back(p_rbtree_pos_key(pos));
  // The largest u64 comes last. Compared as signed it would be -1 and come first.
  EXPECT_EQ(keys, (std::vector<u64>{1, 3, 5, ~0ull}));
  EXPECT_TRUE(p_rbtree_erase(&map, 5));
  EXPECT_FALSE(p_rbtree_erase(&map, 5));
  EXPECT_EQ(map.count, 3u);
  // Guards against a comparer that subtracts: 1 - ~0 wraps to 2, which would wrongly say that 1 is
  // the larger key.
  EXPECT_EQ(p_rbtree_key_cmp(1, ~0ull), -1);
  p_rbtree_clear(&map);
  EXPECT_EQ(map.count, 0u);
}

// Mapping returns true only for a target that was not there before, and unmapping only for one
// that was.
TEST(OsdMapper, MapUnmapSyncAndList) {
  struct osd_mapper* om = osd_mapper_construct();
  struct plist ids;
  plist_init(&ids);
  EXPECT_EQ(osd_mapper_get_osds(om, &ids), 0);
  EXPECT_EQ(ids.count, 0u);

  EXPECT_TRUE(osd_mapper_map_osd(om, 7, 100));
  EXPECT_FALSE(osd_mapper_map_osd(om, 7, 200));  // replaces the node id
  EXPECT_EQ(osd_mapper_get_node_id(om, 7), 200u);
  EXPECT_TRUE(osd_mapper_unmap_osd(om, 7));
  EXPECT_FALSE(osd_mapper_unmap_osd(om, 7));

  {
    // Pairs by index: 9 to 90, 3 to 30, 9 again to 91, 5 to 50.
    val_list t{9, 3, 9, 5}, n{90, 30, 91, 50};
    osd_mapper_sync_osds(om, &t, &n);
  }
  EXPECT_EQ(osd_mapper_get_node_id(om, 9), 90u);  // the first pair of a repeated target wins
  osd_mapper_get_osds(om, &ids);
  // The list comes back in ascending target order, whatever the order of the sync, with the
  // repeated 9 once.
  EXPECT_EQ(values_of(&ids), (std::vector<u64>{3, 5, 9}));
  plist_uninit(&ids);
  {
    // Syncing with empty lists is how the map gets emptied.
    val_list t{}, n{};
    osd_mapper_sync_osds(om, &t, &n);
  }
  EXPECT_EQ(om->map.count, 0u);
  osd_mapper_destruct(om);
}

TEST(ZoneMapper, SyncAndLookup) {
  struct zone_mapper* zm = zone_mapper_construct();
  val_list t{1, 2, 1}, z{0x10007, 0, 9};
  zone_mapper_sync_osd(zm, &t, &z);
  EXPECT_EQ(zone_mapper_get_zone_id(zm, 1), 7);  // cut to 16 bits; first pair wins
  // Target 2 is mapped to zone 0 and target 3 not at all, yet both read 0, so a caller cannot tell
  // the two apart by this lookup.
  EXPECT_EQ(zone_mapper_get_zone_id(zm, 2), 0);
  EXPECT_EQ(zone_mapper_get_zone_id(zm, 3), 0);
  zone_mapper_destruct(zm);
}

// Reads the whole store as three parallel vectors: ids, reach states and consistency states, where
// equal indexes belong to one target. The values are copied out before the lists are freed.
std::vector<std::vector<u64>> states_of(struct osd_stat_stor* st) {
  struct plist ids, reach, consist;
  plist_init(&ids);
  plist_init(&reach);
  plist_init(&consist);
  osd_stat_stor_get_states_as_lists(st, &ids, &reach, &consist);
  std::vector<std::vector<u64>> out = {values_of(&ids), values_of(&reach), values_of(&consist)};
  plist_uninit(&ids);
  plist_uninit(&reach);
  plist_uninit(&consist);
  return out;
}

TEST(OsdStatStor, MaintKeepsTheOldStateAndUnknownMaintWaits) {
  struct osd_stat_stor* st = osd_stat_stor_construct();
  {
    // Fills the store before the log capture begins, so the messages checked below come from the
    // second sync.
    val_list ids{1, 2, 3}, reach{OSD_REACH_DOWN, OSD_REACH_WAIT, OSD_REACH_UP}, consist{0, 1, 2};
    osd_stat_stor_sync_states(st, &ids, &reach, &consist);
  }
  klog_capture_start();
  klog_capture_clear();
  {
    // 1 down -> maint keeps down; 2 wait -> up; 4 unknown -> maint becomes wait; 3 is gone;
    // 2 listed twice keeps its first pair.
    val_list ids{1, 2, 4, 2}, reach{OSD_REACH_MAINT, OSD_REACH_UP, OSD_REACH_MAINT, OSD_REACH_DOWN},
        consist{1, 0, 0, 2};
    osd_stat_stor_sync_states(st, &ids, &reach, &consist);
  }
  EXPECT_TRUE(klog_contains("osd: 1 new state is maintain and force to keep pre-state: down"));
  EXPECT_TRUE(klog_contains("unfound osd: 4  force to set new state wait"));
  EXPECT_TRUE(klog_contains("osd: 2 update state: wait -> up"));
  klog_capture_stop();
  auto s = states_of(st);
  EXPECT_EQ(s[0], (std::vector<u64>{1, 2, 4}));
  EXPECT_EQ(s[1], (std::vector<u64>{OSD_REACH_DOWN, OSD_REACH_UP, OSD_REACH_WAIT}));
  // Keeping the old state under maint applies to the reach state only: target 1 stays down, but
  // its consistency state still moves from 0 to 1.
  EXPECT_EQ(s[2], (std::vector<u64>{1, 0, 0}));

  u64 combined = 0;
  EXPECT_TRUE(osd_stat_stor_get_combined_stat(st, 1, &combined));
  // The reach state is in the low 32 bits and the consistency state in the high 32, here 1.
  EXPECT_EQ(combined, (u64)OSD_REACH_DOWN | (1ull << 32));
  EXPECT_FALSE(osd_stat_stor_get_combined_stat(st, 3, &combined));

  EXPECT_TRUE(osd_stat_stor_set_all_states(st, OSD_REACH_WAIT));
  // The return value tells whether a state changed. The first call moved targets 1 and 2 to wait;
  // now all are there already, so it is false.
  EXPECT_FALSE(osd_stat_stor_set_all_states(st, OSD_REACH_WAIT));
  {
    val_list ids{}, reach{}, consist{};
    osd_stat_stor_sync_states(st, &ids, &reach, &consist);
  }
  EXPECT_EQ(st->map.count, 0u);
  osd_stat_stor_destruct(st);
}

// One call fills both the state store and the group map; the 4 is the capacity for the groups it
// makes.
TEST(OsdStatStor, StatesAndGroupsSyncTogether) {
  struct osd_stat_stor* st = osd_stat_stor_construct();
  struct mirror_mapper* mm = mirror_mapper_construct();
  val_list ids{1, 2}, reach{0, 0}, consist{0, 0}, g{5}, m{1}, s{2};
  osd_stat_stor_sync_states_and_groups(st, 4, mm, &ids, &reach, &consist, &g, &m, &s);
  EXPECT_EQ(st->map.count, 2u);
  EXPECT_EQ(mirror_mapper_get_slave_osd(mm, 5), 2);
  // The state store does not own the group map it was passed, so each is destroyed on its own.
  mirror_mapper_destruct(mm);
  osd_stat_stor_destruct(st);
}

// Valid reach states are 0 to 3 and consistency states 0 to 2, and the checks sit on both sides of
// these limits.
TEST(OsdStatStor, Texts) {
  // In 1 + (2 << 32) the low half 1 reads "wait" and the high half 2 reads "crash". One half out
  // of range turns the whole text into "<err>": 3 << 32 has the valid reach state 0 but the
  // consistency state 3.
  struct {
    u64 combined;
    const char* text;
  } table[] = {
      {0, "up / clean"},     {1 + (2ull << 32), "wait / crash"}, {3 + (1ull << 32), "maint / dirty"}, {4, "<err>"},
      {3ull << 32, "<err>"},
  };
  for (const auto& c : table) EXPECT_STREQ(osd_stat_stor_combined_stat_to_str(c.combined), c.text);
  EXPECT_STREQ(osd_stat_stor_reach_stat_to_str(3), "maint");
  EXPECT_STREQ(osd_stat_stor_reach_stat_to_str(4), "<err>");
  EXPECT_STREQ(osd_stat_stor_consist_stat_to_str(2), "crash");
  EXPECT_STREQ(osd_stat_stor_consist_stat_to_str(3), "<err>");
}

}  // namespace

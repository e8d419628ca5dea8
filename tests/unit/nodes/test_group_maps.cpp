// Mirror and standby group maps: merge sync, the add status codes, member lookups and the
// sequence numbers taken through the map.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/common/nodes/standby_mapper.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/unit/nodes/nodes_fixture.h"

namespace {

using nodes_test::val_list;

// Syncs twice with overlapping lists: group 1 is dropped, group 2 stays as the same object with a
// new slave, and group 3 is added.
TEST(MirrorMapper, SyncKeepsListedGroupObjectsAndDropsTheRest) {
  struct mirror_mapper* mm = mirror_mapper_construct();
  {
    // The lists run in parallel, one group for each index: group 1 has master 10 and slave 11,
    // group 2 has 12 and 13.
    val_list g{1, 2}, m{10, 12}, s{11, 13};
    mirror_mapper_sync_groups(mm, 4, &g, &m, &s);
  }
  // This lookup takes no reference, so the pointer is good only while the map holds the group.
  struct mirror_group* two = __mirror_mapper_get_mirror_group_unlocked(mm, 2);
  ASSERT_NE(two, nullptr);
  // Marks the object: a group built anew by the next sync would not carry 500.
  mirror_group_set_seq_no_base(two, 500);
  {
    val_list g{2, 3}, m{12, 15}, s{14, 16};
    mirror_mapper_sync_groups(mm, 4, &g, &m, &s);
  }
  EXPECT_EQ(__mirror_mapper_get_mirror_group_unlocked(mm, 1), nullptr);
  EXPECT_EQ(__mirror_mapper_get_mirror_group_unlocked(mm, 2), two);
  EXPECT_EQ(two->next_seq, 500u);
  EXPECT_EQ(mirror_mapper_get_slave_osd(mm, 2), 14);
  EXPECT_EQ(mirror_mapper_get_master_osd(mm, 3), 15);
  EXPECT_EQ(mirror_mapper_get_gid(mm, 16), 3);
  // Target 10 was in the dropped group 1 only. Group id 0 means "in no group".
  EXPECT_EQ(mirror_mapper_get_gid(mm, 10), 0);
  // Starting from 7 shows that a failed lookup still writes both outputs, setting them to 0.
  u16 master = 7, slave = 7;
  EXPECT_FALSE(mirror_mapper_get_mirror_osds(mm, 1, &master, &slave));
  EXPECT_EQ(master, 0);
  EXPECT_EQ(slave, 0);
  mirror_mapper_destruct(mm);
}

TEST(MirrorMapper, SyncStopsAtAGroupThatCannotBeMade) {
  struct mirror_mapper* mm = mirror_mapper_construct();
  val_list g{1, 2}, m{10, 12}, s{11, 13};
  mirror_mapper_sync_groups(mm, 0, &g, &m, &s);  // capacity 0: no group can be made
  EXPECT_EQ(mm->map.count, 0u);
  mirror_mapper_destruct(mm);
}

// Each case starts from group 2 = {10, 11} and storage targets 10, 11, 12 mapped to nodes.
struct add_case {
  const char* name;
  // Chooses the map under test. The capacity is passed only to the mirror map, so standby rows
  // leave it at 0.
  bool standby;
  // When false, a null target map is passed and the members are not checked against it.
  bool with_osds;
  u32 capacity;
  u16 gid, master, slave;
  bool force;
  int status;
};

TEST(GroupMaps, AddStatusCodes) {
  // Some rows break two rules and so pin the order of the checks. Group id 0 with the unmapped
  // slave 13 gives 20, not 15, so the id is checked before the targets. Existing id 2 with slave
  // 10, already in use, gives 7, not 9, so the id is also checked before member use.
  const add_case table[] = {
      {"group id 0", false, true, 4, 0, 12, 13, false, 20},
      {"id exists without force", false, true, 4, 2, 12, 10, false, 7},
      {"slave not in the target map", false, true, 4, 5, 12, 13, false, 15},
      {"metadata group skips the target check", false, false, 4, 5, 12, 13, false, 0},
      {"master is slave of group 2", false, true, 4, 5, 11, 12, false, 9},
      {"capacity 0", false, true, 0, 5, 12, 12, false, 26},
      {"forced add of the present id keeps the group", false, true, 4, 2, 10, 11, true, 0},
      {"standby id exists", true, true, 0, 2, 12, 10, false, 7},
      {"standby unknown target", true, true, 0, 6, 12, 99, false, 15},
      {"standby member in use", true, true, 0, 6, 12, 10, false, 9},
      {"standby new group", true, true, 0, 6, 12, 12, false, 0},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    struct osd_mapper* osds = osd_mapper_construct();
    for (u16 t : {10, 11, 12}) osd_mapper_map_osd(osds, t, 100u + t);
    val_list g{2}, m{10}, s{11};
    if (c.standby) {
      struct standby_mapper* sm = standby_mapper_construct();
      standby_mapper_sync_groups(sm, &g, &m, &s);
      EXPECT_EQ(standby_mapper_add_group(sm, c.with_osds ? osds : nullptr, c.gid, c.master, c.slave, c.force),
                c.status);
      if (c.status == 0) {
        EXPECT_EQ(standby_mapper_get_slave_osd(sm, c.gid), c.slave);
      }
      standby_mapper_destruct(sm);
    } else {
      struct mirror_mapper* mm = mirror_mapper_construct();
      // The sync uses a fixed capacity of 4 and not the row's, because group 2 must exist even in
      // the row that adds with capacity 0.
      mirror_mapper_sync_groups(mm, 4, &g, &m, &s);
      struct mirror_group* before = __mirror_mapper_get_mirror_group_unlocked(mm, 2);
      EXPECT_EQ(
          mirror_mapper_add_group(mm, c.capacity, c.with_osds ? osds : nullptr, c.gid, c.master, c.slave, c.force),
          c.status);
      // Holds for each row: neither a refused add nor a forced one replaces the object of group 2.
      EXPECT_EQ(__mirror_mapper_get_mirror_group_unlocked(mm, 2), before);
      if (c.status == 0) {
        EXPECT_EQ(mirror_mapper_get_master_osd(mm, c.gid), c.master);
      }
      mirror_mapper_destruct(mm);
    }
    osd_mapper_destruct(osds);
  }
}

// Follows the references of one group through the map, the slots and the callers while syncs drop
// it, with capacity 1 so that a second request has to wait.
TEST(MirrorMapper, AcquireThroughTheMap) {
  struct mirror_mapper* mm = mirror_mapper_construct();
  val_list g{4}, m{1}, s{2};
  mirror_mapper_sync_groups(mm, 1, &g, &m, &s);
  u64 seq = 9, fin = 9;
  bool flag = true;
  mirror_group_slot slot = nullptr, slot2 = nullptr;
  struct mirror_group* grp = nullptr;

  // Group 3 is not in the map. The caller gets no group, so there is nothing to put.
  EXPECT_EQ(mirror_mapper_acquire_sn(mm, 3, &seq, &fin, &flag, &slot, &grp), MIRROR_SN_NO_BASE);
  EXPECT_EQ(grp, nullptr);
  // A known group without base: success with number 0 and no slot, and a group that stays the
  // caller's when a sync drops it from the map right after.
  EXPECT_EQ(mirror_mapper_acquire_sn(mm, 4, &seq, &fin, &flag, &slot, &grp), MIRROR_SN_OK);
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(slot, nullptr);
  ASSERT_NE(grp, nullptr);
  {
    val_list none_g{}, none_m{}, none_s{};
    mirror_mapper_sync_groups(mm, 1, &none_g, &none_m, &none_s);
  }
  EXPECT_EQ(grp->next_seq, 0u);
  // The sync took away the map's reference, so only the caller's is left and the put below frees
  // the group.
  EXPECT_EQ(refcount_read(&grp->refcount), 1u);
  mirror_group_put(grp);
  // Makes group 4 again as a new object, which has no base until one is set.
  mirror_mapper_sync_groups(mm, 1, &g, &m, &s);

  grp = __mirror_mapper_get_mirror_group_unlocked(mm, 4);
  mirror_group_set_seq_no_base(grp, 10);
  ASSERT_EQ(mirror_mapper_acquire_sn(mm, 4, &seq, &fin, &flag, &slot, &grp), MIRROR_SN_OK);
  // Numbers start one above the base: base 10 gives 11 first, then 12 to the waiter.
  EXPECT_EQ(seq, 11u);
  EXPECT_EQ(refcount_read(&grp->refcount), 3u) << "the map's, the slot's and the caller's";

  // Capacity 1 is used up: the second caller waits without holding the map, so a sync that
  // drops the group can run meanwhile; the group lives on for the holders.
  std::atomic<struct task_struct*> task{nullptr};
  std::atomic<int> status{-1};
  struct mirror_group* g2 = nullptr;
  std::thread waiter([&] {
    task = current;
    u64 s2 = 0, f2 = 0;
    bool fl2 = false;
    status = mirror_mapper_acquire_sn(mm, 4, &s2, &f2, &fl2, &slot2, &g2);
  });
  // Waits for the second request to sleep, so that the sync below really runs beside a blocked
  // caller.
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() && task.load()->state.load() != TASK_RUNNING; }));
  {
    val_list none_g{}, none_m{}, none_s{};
    mirror_mapper_sync_groups(mm, 1, &none_g, &none_m, &none_s);
  }
  EXPECT_EQ(mm->map.count, 0u);
  // Gives back the slot and its reference, which lets the waiter go on. grp stays usable through
  // the caller's own reference.
  mirror_group_release_sn(grp, &slot, 0);
  waiter.join();
  EXPECT_EQ(status.load(), MIRROR_SN_OK);
  ASSERT_NE(slot2, nullptr);
  // The count goes on from 11 although the map no longer lists the group: the numbers belong to
  // the object.
  EXPECT_EQ(slot2->seq, 12u);
  EXPECT_EQ(g2, grp);
  // The waiter took this slot and its group reference, but both variables live in the test body,
  // so they can be given back here after the thread has ended.
  mirror_group_release_sn(grp, &slot2, 0);
  mirror_group_put(g2);
  EXPECT_EQ(refcount_read(&grp->refcount), 1u);
  mirror_group_put(grp);  // the last reference
  mirror_mapper_destruct(mm);
}

}  // namespace

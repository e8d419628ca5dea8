// Threads at once on one node store and one mirror group map: lookups and references against
// syncs and heartbeats, sequence numbers against group syncs. Mostly for the thread sanitizer;
// the counts must come back to what the stores hold.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node_host_lib.h"
#include "tests/unit/nodes/nodes_fixture.h"

namespace {

using nodes_test::ctx_holder;
using nodes_test::val_list;

TEST(Concurrency, LookupsAgainstSyncsAndHeartbeats) {
  ctx_holder h;
  struct node_host_lib* store = node_host_lib_construct(&h.ctx, NODE_TYPE_OSD);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      u32 id = 1 + (u32)r;
      while (!stop.load()) {
        struct node* n = node_host_lib_ref_node(store, id);
        if (n) {
          EXPECT_EQ(n->num_id, id);
          (void)node_get_node_id_with_type_str(n);
          node_put(n);
        }
        struct plist all;
        plist_init(&all);
        node_host_lib_ref_all_nodes(store, &all);
        node_host_lib_put_all_nodes(&all);
        plist_uninit(&all);
        id = id % 6 + 1;
      }
    });
  }
  std::thread heartbeats([&] {
    for (int i = 0; i < 300; i++) {
      struct node* n = h.make(2, "osd", NODE_TYPE_OSD, false, 7000 + (u32)(i % 3));
      node_host_lib_add_or_update_node(store, &n);
    }
  });
  for (int round = 0; round < 200; round++) {
    struct plist fetched, added, removed;
    plist_init(&fetched);
    plist_init(&added);
    plist_init(&removed);
    for (u32 id = 1 + (u32)(round % 2); id <= 6; id += 1 + (u32)(round % 2))
      plist_add_tail(&fetched, h.make(id, "osd", NODE_TYPE_OSD));
    node_host_lib_sync_nodes(store, &fetched, &added, &removed, nullptr);
    plist_uninit(&added);
    plist_uninit(&removed);
  }
  heartbeats.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(h.refs_now(), (s64)store->nodes.count);
  node_host_lib_destruct(store);
  EXPECT_EQ(h.refs_now(), 0);
}

TEST(Concurrency, SequenceNumbersAgainstGroupSyncs) {
  struct mirror_mapper* mm = mirror_mapper_construct();
  {
    val_list g{1}, m{10}, s{11};
    mirror_mapper_sync_groups(mm, 3, &g, &m, &s);
  }
  mirror_group_set_seq_no_base(__mirror_mapper_get_mirror_group_unlocked(mm, 1), 1);
  std::atomic<int> issued{0};
  std::vector<std::thread> requesters;
  for (int r = 0; r < 6; r++) {
    requesters.emplace_back([&] {
      for (int i = 0; i < 300; i++) {
        u64 seq = 0, fin = 0;
        bool flag = false;
        mirror_group_slot slot = nullptr;  // on this thread's stack for the whole request
        struct mirror_group* g = nullptr;
        int st = mirror_mapper_acquire_sn(mm, 1, &seq, &fin, &flag, &slot, &g);
        if (st != MIRROR_SN_OK) continue;
        if (seq != 0) {
          // Other holders' releases move heap entries: read the slot under the group's mutex.
          mutex_lock(&g->mtx);
          u64 in_slot = slot->seq;
          mutex_unlock(&g->mtx);
          EXPECT_EQ(in_slot, seq);
          EXPECT_LT(fin, seq);
          issued++;
          mirror_group_release_sn(g, &slot, fin);
        }
        mirror_group_put(g);
      }
    });
  }
  // Requests on a group without base get no number but the group itself, which syncs drop and
  // bring back meanwhile; the request goes on using it as a request does.
  for (int r = 0; r < 4; r++) {
    requesters.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        u64 seq = 0, fin = 0;
        bool flag = false;
        mirror_group_slot slot = nullptr;
        struct mirror_group* g = nullptr;
        if (mirror_mapper_acquire_sn(mm, 2, &seq, &fin, &flag, &slot, &g) != MIRROR_SN_OK) continue;
        EXPECT_EQ(slot, nullptr);
        mutex_lock(&g->mtx);
        EXPECT_EQ(g->next_seq, 0u);
        mutex_unlock(&g->mtx);
        mirror_group_put(g);
      }
    });
  }
  // Group 1 keeps its object (and its numbers) across syncs that list it again; group 2 comes
  // and goes.
  for (int round = 0; round < 2000; round++) {
    if (round % 2) {
      val_list g{1}, m{10}, s{(u64)(11 + round % 3)};
      mirror_mapper_sync_groups(mm, 3, &g, &m, &s);
    } else {
      val_list g{1, 2}, m{10, 12}, s{(u64)(11 + round % 3), 13};
      mirror_mapper_sync_groups(mm, 3, &g, &m, &s);
    }
  }
  for (auto& t : requesters) t.join();
  struct mirror_group* g = __mirror_mapper_get_mirror_group_unlocked(mm, 1);
  EXPECT_EQ(g->inflight_size, 0u);
  EXPECT_EQ(g->sem.count, 3u);
  EXPECT_EQ(g->next_seq, 1u + (u64)issued.load());
  EXPECT_EQ(refcount_read(&g->refcount), 1u);
  mirror_mapper_destruct(mm);
}

}  // namespace

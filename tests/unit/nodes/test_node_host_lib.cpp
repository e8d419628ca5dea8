// Node store: merge sync, master flags of the management store, waits for the master and the
// address list, root owner, lookups by target, and references back to zero at teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/host/kclock.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/nodes/mirror_mapper.h"
#include "source/common/nodes/node_host_lib.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/os/log.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/unit/nodes/nodes_fixture.h"

namespace {

using nodes_test::ctx_holder;
using nodes_test::val_list;
using nodes_test::values_of;

// Ids come out in ascending order, the order of the tree. No lock is taken, so no other thread may
// change the store during the walk.
std::vector<u64> stored_ids(struct node_host_lib* store) {
  std::vector<u64> ids;
  node_tree_for_each(n, &store->nodes) ids.push_back(n->num_id);
  return ids;
}

struct merge_case {
  const char* name;
  std::vector<u32> stored;
  std::vector<u32> fetched;
  std::vector<u64> added;
  std::vector<u64> removed;
  std::vector<u64> after;
  std::vector<u32> same_object;  // ids whose stored node object survives
};

TEST(NodeHostLib, MergeSync) {
  // The sync keeps stored objects only when the fetched ids ascend. With {5} stored and {7, 5}
  // fetched, 5 counts as gone when 7 is met and is then added again as a new object. An empty
  // fetched list removes nothing.
  const merge_case table[] = {
      {"empty fetched list", {1, 2, 3}, {}, {}, {1, 2, 3}, {}, {}},
      {"empty store", {}, {1, 2, 3}, {1, 2, 3}, {}, {1, 2, 3}, {}},
      {"overlap keeps the stored objects", {1, 2, 3}, {2, 3, 4}, {4}, {1}, {2, 3, 4}, {2, 3}},
      {"out of order replaces the node met late", {5}, {7, 5}, {7, 5}, {5}, {5, 7}, {}},
      {"fetched list in reverse", {1, 2}, {3, 2, 1}, {3, 2, 1}, {1, 2}, {1, 2, 3}, {}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    ctx_holder h;
    struct node_host_lib* store = node_host_lib_construct(&h.ctx, NODE_TYPE_OSD);
    std::vector<struct node*> before;
    for (u32 id : c.stored) {
      struct node* n = h.make(id, "osd");
      // Plain pointers without references, kept for the identity check: the add takes over the
      // caller's reference and sets n to null.
      before.push_back(n);
      EXPECT_TRUE(node_host_lib_add_or_update_node(store, &n));
      EXPECT_EQ(n, nullptr);
    }
    struct plist fetched, added, removed;
    plist_init(&fetched);
    plist_init(&added);
    plist_init(&removed);
    for (u32 id : c.fetched) plist_add_tail(&fetched, h.make(id, "osd", NODE_TYPE_OSD));
    node_host_lib_sync_nodes(store, &fetched, &added, &removed, nullptr);
    EXPECT_EQ(fetched.count, 0u);
    EXPECT_EQ(values_of(&added), c.added);
    EXPECT_EQ(values_of(&removed), c.removed);
    EXPECT_EQ(stored_ids(store), c.after);
    for (u32 id : c.same_object) {
      // The search has no end check, so same_object may name only ids from stored.
      size_t at = 0;
      while (c.stored[at] != id) at++;
      EXPECT_EQ(node_tree_find(&store->nodes, id), before[at]) << id;
    }
    node_tree_for_each(n, &store->nodes) {
      EXPECT_EQ(n->in_store.load(), 1u);
      EXPECT_EQ(n->type, (u32)NODE_TYPE_OSD);
    }
    plist_uninit(&added);
    plist_uninit(&removed);
    // One reference per stored node is left: those of removed nodes and of fetched duplicates must
    // have been dropped by now.
    EXPECT_EQ(h.refs_now(), (s64)c.after.size());
    node_host_lib_destruct(store);
    EXPECT_EQ(h.refs_now(), 0);
  }
}

TEST(NodeHostLib, MergeSyncErasesOnlyTheIdsItReports) {
  ctx_holder h;
  struct node_host_lib* store = node_host_lib_construct(&h.ctx, NODE_TYPE_OSD);
  for (u32 id : {1u, 2u}) {
    struct node* n = h.make(id, "osd");
    node_host_lib_add_or_update_node(store, &n);
  }
  struct node* two = node_tree_find(&store->nodes, 2);
  struct plist fetched, added, removed;
  plist_init(&fetched);
  plist_init(&added);
  plist_init(&removed);
  plist_add_tail_val(&removed, 2);  // left in the caller's list by an earlier call
  plist_add_tail(&fetched, h.make(2, "osd"));
  node_host_lib_sync_nodes(store, &fetched, &added, &removed, nullptr);
  // The sync appends to the caller's list, so the old 2 stays in front of the 1 it removes.
  // Erasing by the whole list would take node 2 along.
  EXPECT_EQ(values_of(&removed), (std::vector<u64>{2, 1}));
  EXPECT_EQ(stored_ids(store), (std::vector<u64>{2}));
  EXPECT_EQ(node_tree_find(&store->nodes, 2), two);
  plist_uninit(&added);
  plist_uninit(&removed);
  node_host_lib_destruct(store);
  EXPECT_EQ(h.refs_now(), 0);
}

TEST(NodeHostLib, RefreshUpdatesTheStoredNodeInPlace) {
  ctx_holder h;
  struct node_host_lib* store = node_host_lib_construct(&h.ctx, NODE_TYPE_MDS);
  struct node* n = h.make(4, "mds-4", NODE_TYPE_MDS, false, 7000, 8000);
  struct node* original = n;
  ASSERT_TRUE(node_host_lib_add_or_update_node(store, &n));
  // The text is built and cached here, type included. The type of the later record, NODE_TYPE_OSD,
  // must therefore not reach the stored node, or its cached text would no longer fit.
  EXPECT_STREQ(node_get_node_id_with_type_str(original), "qelt-mds mds-4 [ID: 4]");

  struct node* again = h.make(4, "mds-4", NODE_TYPE_OSD, false, 7001, 8001);
  again->version_code = 77;
  bit_stor_set_bit(&again->features, 5, true);
  // False means no insert: the stored object takes over the new record's version, features and UDP
  // port, but not its type.
  EXPECT_FALSE(node_host_lib_add_or_update_node(store, &again));
  struct node* got = node_host_lib_ref_node(store, 4);
  EXPECT_EQ(got, original);
  EXPECT_EQ(got->version_code, 77u);
  EXPECT_EQ(got->type, (u32)NODE_TYPE_MDS);
  EXPECT_EQ(node_get_udp_port(got), 7001);
  EXPECT_TRUE(bit_stor_get_bit(&got->features, 5));
  node_put(got);

  // Id 0 is refused and its reference dropped.
  struct node* zero = h.make(0, "nobody");
  EXPECT_FALSE(node_host_lib_add_or_update_node(store, &zero));
  EXPECT_EQ(zero, nullptr);
  EXPECT_EQ(h.refs_now(), 1);
  node_host_lib_destruct(store);
  EXPECT_EQ(h.refs_now(), 0);
}

struct seed_node {
  u32 id;
  const char* sid;
  bool master;
};
// A seeded store, one more add and the flags that must result. inserted is the add's return value:
// true for a new id, false for a refresh.
struct master_case {
  const char* name;
  std::vector<seed_node> seed;
  seed_node add;
  bool inserted;
  std::vector<u64> masters_after;  // ids flagged master, ascending
  bool master_known;
};

TEST(NodeHostLib, MasterFlags) {
  // Refreshing 7 as master clears the first other flagged node by id, 3, and leaves 9. Inserting a
  // new master, 8, clears no other flag. A string id that differs from the stored one flags
  // nothing, yet master_known still becomes set.
  const master_case table[] = {
      {"refresh as master clears the other", {{3, "m3", true}, {7, "m7", false}}, {7, "m7", true}, false, {7}, true},
      {"only the first other master is cleared",
       {{3, "m3", true}, {7, "m7", false}, {9, "m9", true}},
       {7, "m7", true},
       false,
       {7, 9},
       true},
      {"a new master leaves two", {{3, "m3", true}}, {8, "m8", true}, true, {3, 8}, true},
      {"conflicting string id flags nothing", {{3, "m3", false}}, {3, "other", true}, false, {}, true},
      {"refresh as non-master clears the own flag", {{3, "m3", true}}, {3, "m3", false}, false, {}, false},
      {"non-master add", {{3, "m3", false}}, {4, "m4", false}, true, {}, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    ctx_holder h;
    struct node_host_lib* store = node_host_lib_construct(&h.ctx, NODE_TYPE_MGR);
    for (const auto& s : c.seed) {
      struct node* n = h.make(s.id, s.sid, NODE_TYPE_MGR, s.master);
      node_host_lib_add_or_update_node(store, &n);
    }
    // The seeding adds may already have set this, so it is cleared to show the effect of the
    // tested add alone.
    store->master_known.store(0);
    struct node* n = h.make(c.add.id, c.add.sid, NODE_TYPE_MGR, c.add.master);
    EXPECT_EQ(node_host_lib_add_or_update_node(store, &n), c.inserted);
    std::vector<u64> masters;
    node_tree_for_each(m, &store->nodes) if (m->is_master.load()) masters.push_back(m->num_id);
    EXPECT_EQ(masters, c.masters_after);
    EXPECT_EQ(store->master_known.load() != 0, c.master_known);
    node_host_lib_destruct(store);
    EXPECT_EQ(h.refs_now(), 0);
  }
}

TEST(NodeHostLib, MasterCheckResetsDoubleMasters) {
  ctx_holder h;
  struct node_host_lib* store = node_host_lib_construct(&h.ctx, NODE_TYPE_MGR);
  for (u32 id : {3u, 8u}) {
    struct node* n = h.make(id, "m", NODE_TYPE_MGR, true);
    node_host_lib_add_or_update_node(store, &n);
  }
  // With two nodes flagged, the lookup returns the one with the lower id, with a reference that
  // the caller must put.
  struct node* master = node_host_lib_ref_mgr_master(store);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->num_id, 3u);
  node_put(master);
  EXPECT_EQ(h.refs_now(), 2);

  // The check finds two masters and clears both flags and master_known; it picks no winner. The
  // nodes stay stored, so both references remain.
  node_host_lib_chk_mgr_master(store);
  node_tree_for_each(m, &store->nodes) EXPECT_EQ(m->is_master.load(), 0u);
  EXPECT_EQ(store->master_known.load(), 0);
  EXPECT_EQ(node_host_lib_ref_mgr_master(store), nullptr);
  EXPECT_EQ(h.refs_now(), 2);

  // One master passes the check untouched.
  struct node* n = h.make(8, "m", NODE_TYPE_MGR, true);
  node_host_lib_add_or_update_node(store, &n);
  node_host_lib_chk_mgr_master(store);
  EXPECT_EQ(store->master_known.load(), 1);
  node_host_lib_destruct(store);
  EXPECT_EQ(h.refs_now(), 0);
}

// Runs a wait in a thread of the kernel's own, so that clock advances settle on it.
template <typename F>
struct waiter_thread {
  // Holds -1 while the wait runs, then 0 or 1. Declared before th because members are initialised
  // in that order, and the thread may write here at once.
  std::atomic<int> result{-1};
  std::thread th;
  explicit waiter_thread(F f) : th(qelt_test::managed_thread("store-waiter", [this, f] { result = f() ? 1 : 0; })) {}
  ~waiter_thread() { th.join(); }
};

TEST(NodeHostLib, WaitForMasterCompletesOnAMasterAdd) {
  qelt_test::virtual_clock vc;
  ctx_holder h;
  struct node_host_lib* store = node_host_lib_construct(&h.ctx, NODE_TYPE_MGR);
  {
    waiter_thread w([&] { return node_host_lib_wait_for_mgr_master(store, 30000); });
    kclock_settle();
    ASSERT_TRUE(qelt_test::wait_until([&] {
      // The other thread sets the waiter field, so it is read under the store's lock. Adding the
      // master before the field is set could let the wait succeed without sleeping.
      down_read(&store->rw_sem);
      bool set = store->waiter != nullptr;
      up_read(&store->rw_sem);
      return set;
    }));
    // A second waiter is refused while the first waits.
    EXPECT_FALSE(node_host_lib_wait_for_mgr_master(store, 1000));
    // A non-master add on the management store does not wake it.
    struct node* plain = h.make(2, "m2", NODE_TYPE_MGR, false);
    node_host_lib_add_or_update_node(store, &plain);
    kclock_settle();
    EXPECT_EQ(w.result.load(), -1);
    struct node* master = h.make(5, "m5", NODE_TYPE_MGR, true);
    node_host_lib_add_or_update_node(store, &master);
    ASSERT_TRUE(qelt_test::wait_until([&] { return w.result.load() != -1; }));
    EXPECT_EQ(w.result.load(), 1);
  }
  EXPECT_EQ(store->waiter, nullptr);
  // The master is known by now, so even a zero timeout returns true.
  EXPECT_TRUE(node_host_lib_wait_for_mgr_master(store, 0));
  node_host_lib_destruct(store);
}

TEST(NodeHostLib, WaitsTimeOutOnTheVirtualClock) {
  qelt_test::virtual_clock vc;
  ctx_holder h;
  struct node_host_lib* mgr = node_host_lib_construct(&h.ctx, NODE_TYPE_MGR);
  struct node_host_lib* mds = node_host_lib_construct(&h.ctx, NODE_TYPE_MDS);
  {
    waiter_thread w([&] { return node_host_lib_wait_for_mgr_master(mgr, 8000); });
    // One millisecond short of the timeout the wait must still run; the next one ends it with
    // false.
    vc.advance_ms(7999);
    EXPECT_EQ(w.result.load(), -1);
    vc.advance_ms(1);
    ASSERT_TRUE(qelt_test::wait_until([&] { return w.result.load() != -1; }));
    EXPECT_EQ(w.result.load(), 0);
  }
  {
    waiter_thread w([&] { return node_host_lib_wait_for_get_all_mgr_ip(mgr, 8000); });
    // Moves the clock well short of the 8000 ms, so only the address update can end the wait with
    // true.
    vc.advance_ms(100);
    node_host_lib_upd_mgr_cluster_addr(mgr);
    ASSERT_TRUE(qelt_test::wait_until([&] { return w.result.load() != -1; }));
    EXPECT_EQ(w.result.load(), 1);
  }
  EXPECT_FALSE(node_host_lib_wait_for_get_all_mgr_ip(mds, 10));
  node_host_lib_destruct(mds);
  node_host_lib_destruct(mgr);
}

TEST(NodeHostLib, MetadataAddCompletesTheWaiterWhateverTheNode) {
  ctx_holder h;
  struct node_host_lib* mds = node_host_lib_construct(&h.ctx, NODE_TYPE_MDS);
  struct completion done;
  init_completion(&done);
  // A completion set by hand takes the place of a waiting thread. The store holds a pointer to
  // this local, so the field is reset before the teardown. Adding a plain node must complete it,
  // unlike on a management store.
  mds->waiter = &done;
  struct node* n = h.make(2, "mds-2");
  node_host_lib_add_or_update_node(mds, &n);
  EXPECT_TRUE(completion_done(&done));
  mds->waiter = nullptr;
  node_host_lib_destruct(mds);
}

TEST(NodeHostLib, RootOwnerRules) {
  ctx_holder h;
  struct node_host_lib* mds = node_host_lib_construct(&h.ctx, NODE_TYPE_MDS);
  const u64 initial = root_owner_make(0, true);
  EXPECT_EQ(node_host_lib_get_root_owner(mds), initial);

  // The steps build on each other. Without force an owner is stored only if its id is not 0 and
  // the current id is 0: 5 replaces 0, but 6 doesn't replace 5. With force even id 0 is taken,
  // which opens the way for 9.
  struct owner_step {
    u64 owner;
    bool force;
    bool stored;
    u64 after;
  } steps[] = {
      {root_owner_make(0, false), false, false, initial},
      {root_owner_make(5, false), false, true, root_owner_make(5, false)},
      {root_owner_make(6, true), false, false, root_owner_make(5, false)},
      {root_owner_make(6, true), true, true, root_owner_make(6, true)},
      {root_owner_make(0, false), true, true, root_owner_make(0, false)},
      {root_owner_make(9, false), false, true, root_owner_make(9, false)},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(node_host_lib_set_root_owner(mds, s.owner, s.force), s.stored);
    EXPECT_EQ(node_host_lib_get_root_owner(mds), s.after);
  }
  node_host_lib_destruct(mds);
}

TEST(NodeHostLib, RootNodeThroughTheMetadataMirrorGroup) {
  ctx_holder h;
  struct mirror_mapper* meta = mirror_mapper_construct();
  h.ctx.meta_mirrors = meta;
  struct node_host_lib* mds = node_host_lib_construct(&h.ctx, NODE_TYPE_MDS);
  for (u32 id : {4u, 5u}) {
    struct node* n = h.make(id, "mds");
    node_host_lib_add_or_update_node(mds, &n);
  }
  u64 owner = 0;
  // Mirrored owner 0 with no such group: node 0 is looked up, none found.
  EXPECT_EQ(node_host_lib_ref_root_node(mds, &owner), nullptr);
  // The owner is written even when no node is found.
  EXPECT_EQ(owner, root_owner_make(0, true));

  node_host_lib_set_root_owner(mds, root_owner_make(2, true), true);
  EXPECT_EQ(node_host_lib_ref_root_node(mds, &owner), nullptr);
  // Group 2 pairs nodes 4 and 5. A mirrored owner id names a group, so owner 2 leads to 4, the one
  // from m.
  val_list g{2}, m{4}, s{5};
  mirror_mapper_sync_groups(meta, 4, &g, &m, &s);
  struct node* root = node_host_lib_ref_root_node(mds, &owner);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->num_id, 4u);
  EXPECT_EQ(owner, root_owner_make(2, true));
  node_put(root);

  // Without the mirror mark the id names a node directly: 5 gives node 5. The owner pointer may be
  // null.
  node_host_lib_set_root_owner(mds, root_owner_make(5, false), true);
  root = node_host_lib_ref_root_node(mds, nullptr);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->num_id, 5u);
  node_put(root);
  node_host_lib_destruct(mds);
  mirror_mapper_destruct(meta);
  EXPECT_EQ(h.refs_now(), 0);
}

TEST(NodeHostLib, LookupsByTargetAndWalks) {
  ctx_holder h;
  struct node_host_lib* oss = node_host_lib_construct(&h.ctx, NODE_TYPE_OSD);
  struct osd_mapper* osds = osd_mapper_construct();
  for (u32 id : {20u, 10u, 30u}) {
    struct node* n = h.make(id, "oss");
    node_host_lib_add_or_update_node(oss, &n);
  }
  osd_mapper_map_osd(osds, 1, 10);
  osd_mapper_map_osd(osds, 2, 99);
  osd_mapper_map_osd(osds, 3, 0);
  // Target 2 maps to node 99, which isn't stored: status 5. Target 3 maps to node 0 and target 4
  // has no mapping; both give 15.
  struct target_case {
    u16 target;
    int status;
    u32 node;
  } table[] = {{1, 0, 10}, {2, 5, 0}, {3, 15, 0}, {4, 15, 0}};
  for (const auto& c : table) {
    int status = -1;
    struct node* n = node_host_lib_ref_node_by_osd(oss, c.target, osds, &status);
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(n ? n->num_id : 0, c.node) << c.target;
    if (n) node_put(n);
  }

  // The walk by next node belongs to the core sync thread: named "qelt:<local id>".
  struct node* local = h.make(77, "client", NODE_TYPE_CLIENT);
  h.ctx.local_node = local;
  // The thread's own name is saved because the calls after the walk need it back to trigger the
  // logged message.
  char saved[TASK_COMM_LEN];
  get_task_comm(saved, current);
  set_task_comm(current, "qelt:77");
  klog_capture_start();
  klog_capture_clear();
  std::vector<u32> walked;
  // Each step drops the old node's reference and takes one on the next, so the loop needs no put;
  // leaving it early would keep one.
  for (struct node* n = node_host_lib_ref_first_node(oss); n; n = node_host_lib_ref_next_node_and_release_old(oss, n))
    walked.push_back(n->num_id);
  EXPECT_EQ(walked, (std::vector<u32>{10, 20, 30}));
  EXPECT_FALSE(klog_contains("ref_next_node only can be called in core_sync ctx"));
  set_task_comm(current, saved);
  struct node* first = node_host_lib_ref_first_node(oss);
  // Under the restored name the call is logged but still returns the next node. Unlike the
  // releasing variant it leaves the reference on first alone, so both are put below.
  struct node* next = node_host_lib_ref_next_node(oss, first);
  EXPECT_EQ(next->num_id, 20u);
  EXPECT_TRUE(klog_contains("ref_next_node only can be called in core_sync ctx"));
  klog_capture_stop();
  node_put(next);
  node_put(first);

  struct plist all;
  plist_init(&all);
  EXPECT_EQ(node_host_lib_ref_all_nodes(oss, &all), 0);
  EXPECT_EQ(all.count, 3u);
  // Seven is three stored nodes, the local one and three references held by the list.
  EXPECT_EQ(h.refs_now(), 7);
  node_host_lib_put_all_nodes(&all);
  plist_uninit(&all);
  EXPECT_EQ(node_host_lib_ref_all_nodes(oss, nullptr), -22);
  EXPECT_EQ(node_host_lib_ref_all_nodes(nullptr, &all), -22);

  EXPECT_TRUE(node_host_lib_del_node(oss, 20));
  EXPECT_FALSE(node_host_lib_del_node(oss, 20));
  // The context's pointer is cleared before the last reference goes, so it isn't left pointing at
  // a destroyed node.
  h.ctx.local_node = nullptr;
  node_put(local);
  node_host_lib_destruct(oss);
  osd_mapper_destruct(osds);
  EXPECT_EQ(h.refs_now(), 0);
}

}  // namespace

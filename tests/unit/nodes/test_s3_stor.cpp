// S3 tiering configuration store: update-now counter, refresh comparison and rebuild, path
// prefix matching and lookups by entry id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "source/common/lib/codec_records.h"
#include "source/common/lib/str_lib.h"
#include "source/common/nodes/s3_stor.h"
#include "source/os/os_mem.h"
#include "tests/unit/nodes/nodes_fixture.h"

namespace {

// One row of a fetch. A null entry id or path builds a record without that field, and rows may
// leave out the last three members.
struct cfg_spec {
  u32 id;
  const char* entry_id;
  const char* path;
  u32 default_bid = 0;
  u32 backup_bid = 0;
  const char* timer = nullptr;
};

// The two lists of a fetch: tiering ids and configurations as the decoder hands them over.
struct fetched {
  // Both lists get one entry per spec in the same order, so the position alone ties an id to its
  // configuration.
  struct plist ids, cfgs;
  explicit fetched(const std::vector<cfg_spec>& specs) {
    plist_init(&ids);
    plist_init(&cfgs);
    for (const auto& s : specs) {
      // Zeroed memory leaves the members not set below, such as policy, null; the store later
      // shows that one as an empty text.
      struct s3_tiering_cfg* c = (struct s3_tiering_cfg*)os_kzalloc(sizeof(*c));
      c->tiering_id = s.id;
      c->entry_id = s.entry_id ? str_cpy_dup(s.entry_id) : nullptr;
      c->path = s.path ? str_lib_dir_path_dup(s.path, false) : nullptr;
      c->default_bid = s.default_bid;
      c->backup_bid = s.backup_bid;
      c->timer = s.timer ? str_cpy_dup(s.timer) : nullptr;
      // The id itself sits in the list entry, so unlike the configurations there is nothing to
      // free behind it.
      plist_add_tail_val(&ids, s.id);
      plist_add_tail(&cfgs, c);
    }
  }
  ~fetched() {
    plist_uninit(&ids);
    // The records stay owned by this object after a sync. The tests read the store after a fetch
    // is gone, so the store must hold its own copies.
    plist_for_each(n, &cfgs) s3_tiering_cfg_free((struct s3_tiering_cfg*)n->data);
    plist_uninit(&cfgs);
  }
};

// Returns the store's own pointers in tree order, not copies. Equal results before and after a
// sync therefore mean that the records were left in place; the pointers are good only while the
// store keeps them.
std::vector<struct s3_tiering_cfg*> records(struct s3_stor* st) {
  std::vector<struct s3_tiering_cfg*> out;
  p_rbtree_for_each(pos, &st->map) out.push_back((struct s3_tiering_cfg*)(uintptr_t)p_rbtree_pos_value(pos));
  return out;
}

TEST(S3Stor, WakeUpsAreConsumedOneByOne) {
  struct s3_stor* st = s3_stor_construct();
  EXPECT_FALSE(s3_stor_need_update_now(st));
  s3_stor_wakeup(st);
  s3_stor_wakeup(st);
  // Wake-ups are counted, not merged into a flag: two calls give two true answers, each taking one
  // off, and the third answer is false.
  EXPECT_TRUE(s3_stor_need_update_now(st));
  EXPECT_TRUE(s3_stor_need_update_now(st));
  EXPECT_FALSE(s3_stor_need_update_now(st));
  s3_stor_destruct(st);
}

TEST(S3Stor, RefreshComparesThenRebuilds) {
  struct s3_stor* st = s3_stor_construct();
  {
    fetched f({{1, "e1", "a//b", 10, 11, nullptr}, {2, "e2", "/c", 20, 21, "daily"}});
    s3_stor_sync_tiering(st, &f.ids, &f.cfgs);
  }
  auto before = records(st);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_STREQ(before[0]->path, "/a/b/");
  EXPECT_STREQ(before[0]->timer, "");  // an absent timer is kept as an empty text
  EXPECT_STREQ(before[0]->policy, "");

  // The rows run in order on one store, so each is compared with what the row before left. "path
  // changed" repeats backup bucket 12 so that only /c/ against /d/ differs, and "count changed"
  // repeats the first record unchanged.
  struct refresh_case {
    const char* name;
    std::vector<cfg_spec> specs;
    bool rebuilt;
  } table[] = {
      {"only timer changed", {{1, "e1", "/a/b/", 10, 11, "hourly"}, {2, "e2", "/c/", 20, 21, "x"}}, false},
      {"absent entry id and path are not compared", {{1, nullptr, nullptr, 10, 11}, {2, "e2", "/c/", 20, 21}}, false},
      {"backup bucket changed", {{1, "e1", "/a/b/", 10, 12}, {2, "e2", "/c/", 20, 21}}, true},
      {"path changed", {{1, "e1", "/a/b/", 10, 12}, {2, "e2", "/d/", 20, 21}}, true},
      {"count changed", {{1, "e1", "/a/b/", 10, 12}}, true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto old = records(st);
    fetched f(c.specs);
    s3_stor_sync_tiering(st, &f.ids, &f.cfgs);
    auto now = records(st);
    if (!c.rebuilt) {
      // Compares addresses, not contents: the same two records must still be in the tree.
      EXPECT_EQ(now, old);
    } else {
      ASSERT_EQ(now.size(), c.specs.size());
      // Addresses prove nothing here, since an allocator may hand freed memory out again, so a
      // value from the new fetch is checked instead.
      EXPECT_EQ(now.back()->backup_bid, c.specs.back().backup_bid);
    }
  }

  // A configuration without entry id stops the rebuild: only those before it stay.
  {
    // Three configurations against the one left by the table force a rebuild. Record 4 goes in, 5
    // stops the loop, and 6 is not reached although it is complete.
    fetched f({{4, "e4", "/x", 1, 1}, {5, nullptr, "/y", 1, 1}, {6, "e6", "/z", 1, 1}});
    s3_stor_sync_tiering(st, &f.ids, &f.cfgs);
  }
  auto left = records(st);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->tiering_id, 4u);

  struct plist copies;
  plist_init(&copies);
  s3_stor_get_tiering_cfg_as_lists(st, &copies);
  ASSERT_EQ(copies.count, 1u);
  // The list holds separate duplicates that the caller owns, so each is freed before the list that
  // leads to them is released.
  EXPECT_NE(copies.head->data, left[0]);
  EXPECT_STREQ(((struct s3_tiering_cfg*)copies.head->data)->path, "/x/");
  plist_for_each(n, &copies) s3_tiering_cfg_free((struct s3_tiering_cfg*)n->data);
  plist_uninit(&copies);
  s3_stor_destruct(st);
}

TEST(S3Stor, ContainedTieringByPathPrefix) {
  struct s3_stor* st = s3_stor_construct();
  fetched f({{1, "e1", "/a/b/", 0, 0}, {2, "e2", "/a/b/c/", 0, 0}, {3, "e3", "/ab/", 0, 0}, {4, "e4", "/q/", 0, 0}});
  s3_stor_sync_tiering(st, &f.ids, &f.cfgs);

  struct path_case {
    // The argument is normalised before matching, so "//a//b" finds what "/a/b/" would. A
    // directory with tiering of its own counts as well, as "/q/" shows, while a relative path
    // finds nothing.
    const char* dir;
    bool found;
    const char* longest;
    const char* deepest;
  } table[] = {
      {"/a", true, "/a/b/c/", "/a/b/c/"},
      {"//a//b", true, "/a/b/c/", "/a/b/c/"},
      {"/a/b/c", true, "/a/b/c/", "/a/b/c/"},
      {"/q/", true, "/q/", "/q/"},
      {"/x", false, "keep", "keep"},
      {"a/b", false, "keep", "keep"},
      {"", false, "keep", "keep"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.dir);
    char* longest = str_cpy_dup("keep");
    char* deepest = str_cpy_dup("keep");
    // A miss must leave both outputs untouched, which the "keep" texts reveal. A hit stores new
    // strings, so there the pointers start out null and the results are freed below.
    if (c.found) {
      kfree(longest);
      longest = nullptr;
    }
    EXPECT_EQ(is_sub_dir_with_tiering(st, c.dir, &longest, &deepest), c.found);
    EXPECT_STREQ(longest, c.longest);
    EXPECT_STREQ(deepest, c.deepest);
    kfree(longest);
    kfree(deepest);
  }
  char* none = nullptr;
  EXPECT_FALSE(is_sub_dir_with_tiering(st, nullptr, &none, &none));

  // Starting at 99 makes both writes visible: a hit stores 2, and a miss resets the id to 0
  // instead of leaving the old one.
  u32 tid = 99;
  EXPECT_TRUE(is_dentry_with_tiering(st, "e2", &tid));
  EXPECT_EQ(tid, 2u);
  EXPECT_FALSE(is_dentry_with_tiering(st, "nope", &tid));
  EXPECT_EQ(tid, 0u);
  s3_stor_destruct(st);
}

}  // namespace

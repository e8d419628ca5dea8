// The create record takes the caller's ids, or the group of a set-group-id parent; a directory
// created there also gets the bit, a file does not.
#include <gtest/gtest.h>

#include "kernel/fs.h"
#include "kernel/sched.h"
#include "source/net/fs/create_info.h"
#include "tests/support/zeroed_app.h"

namespace {

TEST(CreateInfo, IdsAndModeFromTheCallerAndASetGroupIdParent) {
  qelt_test::zeroed_app za;
  const kuid_t saved_uid = current->fsuid;
  const kgid_t saved_gid = current->fsgid;
  current->fsuid.val = 1000;
  current->fsgid.val = 100;
  struct inode parent = {};
  parent.i_gid.val = 4242;
  struct {
    u32 parent_mode;
    u32 mode;
    u32 want_gid;
    u32 want_mode;
  } cases[] = {
      {040755, 040755, 100, 040755},     // plain parent: the caller's group
      {042775, 040755, 4242, 042755},    // set-group-id parent, new directory: its group and the bit
      {042775, 0100644, 4242, 0100644},  // a file there: the group only
  };
  for (const auto& c : cases) {
    parent.i_mode = (umode_t)c.parent_mode;
    struct create_info ci = {};
    create_info_init(za.a, &parent, "n", c.mode, 022, true, nullptr, 7, &ci);
    EXPECT_EQ(ci.uid, 1000u);
    EXPECT_EQ(ci.gid, c.want_gid) << std::oct << c.parent_mode;
    EXPECT_EQ(ci.mode, c.want_mode) << std::oct << c.mode;
    EXPECT_STREQ(ci.name, "n");
    EXPECT_EQ(ci.umask, 022u);
    EXPECT_TRUE(ci.exclusive);
    EXPECT_EQ(ci.project_id, 7u);
    EXPECT_EQ(ci.create_hint, 0);
    EXPECT_EQ(ci.prefer_mds, &za.a->prefer_mds);
    EXPECT_EQ(ci.prefer_oss, &za.a->prefer_oss);
  }
  struct create_info ci = {};
  create_info_init(za.a, nullptr, "n", 040755, 0, false, nullptr, 0, &ci);
  EXPECT_EQ(ci.gid, 100u);
  EXPECT_EQ(ci.mode, 040755u);
  current->fsuid = saved_uid;
  current->fsgid = saved_gid;
}

}  // namespace

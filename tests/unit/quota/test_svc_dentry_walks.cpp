// The dentry walks of the quota and QoS lookups: the depth limit below the root, and the
// project-id walk that stops at the first level whose callback answers or at the root.
#include <gtest/gtest.h>

#include "source/module/svc_dentry.h"
#include "tests/support/svc_test_fs.h"

namespace {

struct walk_ctx {
  qelt_test::svc_test_fs* fs;
  int calls = 0;
  struct dentry* answer_at = nullptr;
};

bool project_at(void* ctx, struct dentry* dentry, u64* project_id) {
  auto* c = static_cast<walk_ctx*>(ctx);
  c->calls++;
  if (dentry != c->answer_at) return false;
  *project_id = c->fs->info(dentry)->project_id;
  return true;
}

TEST(SvcDentryWalks, DepthLimitAndProjectIdWalk) {
  struct app app = {};
  qelt_test::svc_test_fs fs(&app);
  struct dentry* d3 = fs.chain(fs.root(), 3);
  struct dentry* d20 = fs.chain(fs.root(), 20);
  EXPECT_EQ(get_limit_dentry(d3, SVC_LIMIT_DEPTH), d3);
  EXPECT_EQ(get_limit_dentry(fs.root(), SVC_LIMIT_DEPTH), fs.root());
  struct dentry* at16 = get_limit_dentry(d20, SVC_LIMIT_DEPTH);
  int below_root = 0;
  for (struct dentry* d = at16; !IS_ROOT(d); d = d->d_parent) below_root++;
  EXPECT_EQ(below_root, 16);

  struct dentry* proj = fs.add(fs.root(), "p", {1, 3, 2}, 42);
  struct dentry* leaf = fs.chain(proj, 4);
  walk_ctx c{&fs};
  c.answer_at = proj;
  EXPECT_EQ(get_upper_level_project_id(&c, leaf, 0, project_at), 0u);
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(get_upper_level_project_id(&c, leaf, 16, project_at), 42u);
  EXPECT_EQ(c.calls, 5);  // four levels and the answering one
  c.calls = 0;
  EXPECT_EQ(get_upper_level_project_id(&c, leaf, 3, project_at), 0u);  // out of levels first
  EXPECT_EQ(c.calls, 3);
  // Nobody answers: the walk examines the root level and stops there.
  c.calls = 0;
  c.answer_at = nullptr;
  EXPECT_EQ(get_upper_level_project_id(&c, leaf, 100, project_at), 0u);
  EXPECT_EQ(c.calls, 6);
}

}  // namespace

// The dentry cache: one alias per directory through d_splice_alias, d_move re-parenting, paths
// after renames, and which dentries die at their last dput.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "tests/kernel/vfs_fixture.h"

namespace {

using vfs_test::add_child;
using vfs_test::make_inode;
using vfs_test::mounted;
using vfs_test::path_of;

// The qstr borrows the characters of s instead of copying them, so s has to outlive it. Its length
// leaves out the terminating zero.
struct qstr name_of(const char* s) {
  return QSTR_INIT(s, strlen(s));
}

TEST(VfsDcache, SpliceOfADirectoryWithAnAliasMovesThatAliasIntoPlace) {
  mounted m;
  struct dentry* a = add_child(m.root(), "a", 10, S_IFDIR | 0755);
  struct dentry* b = add_child(m.root(), "b", 11, S_IFDIR | 0755);
  struct dentry* dir = add_child(a, "dir", 12, S_IFDIR | 0755);
  struct dentry* file = add_child(dir, "f", 13, S_IFREG | 0644);
  EXPECT_EQ(path_of(file), "/a/dir/f");

  // The directory was renamed elsewhere; a lookup of its new name finds the same inode.
  struct dentry* fresh = d_alloc_name(b, "moved");
  // d_splice_alias takes over the inode reference it is given, which is why igrab adds one first.
  // The directory already has an alias, so that dentry comes back with a reference of its own: dir
  // then has two, dropped by dput(res) and dput(dir).
  struct dentry* res = d_splice_alias(igrab(d_inode(dir)), fresh);
  EXPECT_EQ(res, dir);
  EXPECT_EQ(path_of(dir), "/b/moved");
  EXPECT_EQ(path_of(file), "/b/moved/f");
  struct qstr old_name = name_of("dir"), new_name = name_of("moved");
  // A rename that left the dentry hashed under its old parent and name would make this lookup
  // succeed and hand out a reference.
  EXPECT_EQ(d_lookup(a, &old_name), nullptr);
  struct dentry* found = d_lookup(b, &new_name);
  EXPECT_EQ(found, dir);
  dput(found);
  EXPECT_EQ(d_inode(fresh), nullptr);  // the caller's dentry stays unused
  dput(res);
  dput(fresh);

  // A regular file may have several aliases: the splice instantiates the given dentry.
  struct dentry* link = d_alloc_name(a, "hardlink");
  // A null result means the dentry passed in now carries the inode. No second dentry is returned,
  // so link is the only one to put.
  EXPECT_EQ(d_splice_alias(igrab(d_inode(file)), link), nullptr);
  EXPECT_EQ(d_inode(link), d_inode(file));
  dput(link);
  dput(file);
  dput(dir);
  dput(a);
  dput(b);
}

TEST(VfsDcache, DisconnectedAliasIsConnectedByALaterLookup) {
  mounted m;
  struct dentry* parent = add_child(m.root(), "p", 20, S_IFDIR | 0755);
  struct inode* inode = make_inode(m.sb(), 21, S_IFDIR | 0700);
  // The reference from make_inode passes to the alias, so the test has no iput. The later calls
  // need a reference of their own and take it with igrab.
  struct dentry* anon = d_obtain_alias(inode);
  ASSERT_FALSE(IS_ERR(anon));
  // With no name or parent known yet, the alias is its own parent, and the flag marks it as not
  // yet tied to the tree.
  EXPECT_TRUE(IS_ROOT(anon));
  EXPECT_TRUE(anon->d_flags & DCACHE_DISCONNECTED);
  struct dentry* again = d_obtain_alias(igrab(inode));
  EXPECT_EQ(again, anon);
  dput(again);

  struct dentry* looked_up = d_alloc_name(parent, "child");
  // Splicing moves the disconnected alias to the place looked_up was allocated for. A second
  // dentry would break the rule of one alias per directory.
  struct dentry* res = d_splice_alias(igrab(inode), looked_up);
  EXPECT_EQ(res, anon);
  EXPECT_FALSE(IS_ROOT(anon));
  EXPECT_FALSE(anon->d_flags & DCACHE_DISCONNECTED);
  EXPECT_EQ(path_of(anon), "/p/child");
  dput(res);
  dput(looked_up);
  dput(anon);
  dput(parent);
  EXPECT_EQ(d_obtain_alias(nullptr), ERR_PTR<struct dentry>(-ESTALE));
}

TEST(VfsDcache, SpliceRefusesToMoveADirectoryUnderItself) {
  mounted m;
  struct dentry* top = add_child(m.root(), "top", 30, S_IFDIR | 0755);
  struct dentry* below = add_child(top, "below", 31, S_IFDIR | 0755);
  struct dentry* loop = d_alloc_name(below, "loop");
  // Placing top at /top/below/loop would make it its own ancestor, and a walk up the parents would
  // never end. The inode reference is used up on failure too, so no iput follows.
  EXPECT_EQ(d_splice_alias(igrab(d_inode(top)), loop), ERR_PTR<struct dentry>(-ELOOP));
  EXPECT_EQ(path_of(top), "/top");
  dput(loop);
  dput(below);
  dput(top);
}

TEST(VfsDcache, MoveReparentsAndPathsFollowEachRename) {
  mounted m;
  struct dentry* x = add_child(m.root(), "x", 40, S_IFDIR | 0755);
  struct dentry* y = add_child(m.root(), "y", 41, S_IFDIR | 0755);
  struct dentry* sub = add_child(x, "sub", 42, S_IFDIR | 0755);
  struct dentry* leaf = add_child(sub, "leaf", 43, S_IFREG | 0644);
  // Taken while sub is still a child of x, because a child holds a reference on its parent.
  unsigned int x_refs = d_count(x);

  struct {
    struct dentry* from;
    struct dentry* new_parent;
    const char* new_name;
    // This is where leaf is expected after the row, whichever dentry the row moved. The rows build
    // on each other, so their order matters: row 2 takes leaf out of sub, and row 3 therefore
    // moves sub without changing leaf's path.
    const char* leaf_path;
  } renames[] = {
      {sub, y, "sub2", "/y/sub2/leaf"},
      {leaf, y, "top-leaf", "/y/top-leaf"},
      {sub, x, "a-much-longer-name-than-fits-inline-in-a-dentry-record", "/y/top-leaf"},
      {leaf, sub, "back", "/x/a-much-longer-name-than-fits-inline-in-a-dentry-record/back"},
  };
  for (auto& r : renames) {
    struct dentry* target = d_alloc_name(r.new_parent, r.new_name);
    // The target only supplies the new parent and name. The moved dentry takes its place in the
    // hash, and the target is left unhashed for the caller to put.
    d_move(r.from, target);
    EXPECT_TRUE(d_unhashed(target));
    dput(target);
    EXPECT_EQ(path_of(leaf), r.leaf_path);
  }
  EXPECT_EQ(d_count(x), x_refs);  // sub went away from x and came back
  struct qstr back = name_of("back");
  struct dentry* found = d_lookup(sub, &back);
  EXPECT_EQ(found, leaf);
  dput(found);
  dput(leaf);
  dput(sub);
  dput(x);
  dput(y);
}

// Counts dentries freed under counting_dops. The tests share it, so each one that reads it sets it
// to zero first.
std::atomic<int> g_released{0};
// A nonzero answer tells the last dput to free the dentry instead of caching it. The null test
// comes first because negative dentries have no inode; they get 0 and stay cached.
int delete_bad(const struct dentry* d) { return d->d_inode && is_bad_inode(d->d_inode); }
void count_release(struct dentry*) { g_released++; }
const struct dentry_operations counting_dops = {.d_delete = delete_bad, .d_release = count_release};

TEST(VfsDcache, LastDputKeepsHashedDentriesAndFreesTheRest) {
  mounted m;
  // Set before the children are added, since a dentry takes its operations from the superblock
  // when it is allocated.
  m.sb()->s_d_op = &counting_dops;
  g_released = 0;
  struct qstr kept_name = name_of("kept");
  struct dentry* kept = add_child(m.root(), "kept", 50, S_IFREG | 0644);
  dput(kept);
  EXPECT_EQ(g_released, 0);
  struct dentry* found = d_lookup(m.root(), &kept_name);
  EXPECT_EQ(found, kept);

  // d_delete answers true for a bad inode: such a dentry is not kept after its last use.
  make_bad_inode(d_inode(found));
  // This reference came from d_lookup and is the last one, so delete_bad is asked here. The
  // pointers kept and found are dead afterwards.
  dput(found);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(d_lookup(m.root(), &kept_name), nullptr);

  struct dentry* dropped = add_child(m.root(), "dropped", 51, S_IFREG | 0644);
  // An unhashed dentry can't be found by a later lookup, so its last dput has no reason to keep
  // it.
  d_drop(dropped);
  dput(dropped);
  EXPECT_EQ(g_released, 2);

  // shrink_dcache_parent frees the unused subtree and keeps what is in use.
  struct dentry* dir = add_child(m.root(), "d", 52, S_IFDIR | 0755);
  struct dentry* used = add_child(dir, "used", 53, S_IFREG | 0644);
  dput(add_child(dir, "unused", 54, S_IFREG | 0644));
  struct dentry* sub = add_child(dir, "sub", 55, S_IFDIR | 0755);
  dput(add_child(sub, "deep", 56, S_IFREG | 0644));
  dput(sub);
  shrink_dcache_parent(dir);
  // Two were released before; unused, deep and sub make five. The dentry sub can only go after
  // deep, whose reference pins it.
  EXPECT_EQ(g_released, 5);
  struct qstr used_name = name_of("used");
  found = d_lookup(dir, &used_name);
  EXPECT_EQ(found, used);
  dput(found);
  dput(used);
  dput(dir);
  m.sb()->s_d_op = nullptr;
}

// Unused negative dentries past the bound go oldest first; unused positive ones, and negative
// ones in use or looked up again, stay.
TEST(VfsDcache, UnusedNegativeDentriesAreBoundedOldestFirst) {
  mounted m;
  m.sb()->s_d_op = &counting_dops;
  g_released = 0;
  // The unused count may already include dentries from elsewhere, so the check below is relative
  // to base.
  const unsigned long bound = dcache_max_unused_negative(), base = dcache_nr_unused();
  dput(add_child(m.root(), "positive", 60, S_IFREG | 0644));
  // Inode number 0 gives a negative dentry. The reference kept here holds it out of the unused
  // count until the end.
  struct dentry* held = add_child(m.root(), "held", 0, 0);
  auto neg = [](unsigned long i) { return "n" + std::to_string(i); };
  for (unsigned long i = 0; i < bound + 100; i++) {
    dput(add_child(m.root(), neg(i).c_str(), 0, 0));
    // By now 201 names were made, so n5 is still cached only if the bound is at least 196.
    if (i == 200) {
      // Looked up again: it becomes the newest.
      struct qstr q = name_of("n5");
      dput(d_lookup(m.root(), &q));
    }
  }
  EXPECT_EQ(g_released, 100);
  // The extra one is "positive", which is unused but not subject to the bound.
  EXPECT_EQ(dcache_nr_unused(), base + 1 + bound);
  for (const char* name : {"positive", "held", "n5", "n101"}) {
    struct qstr q = name_of(name);
    struct dentry* d = d_lookup(m.root(), &q);
    EXPECT_NE(d, nullptr) << name;
    dput(d);
  }
  // The hundred oldest are n0 to n4 and n6 to n100, five plus ninety-five, because n5 moved to the
  // new end. So n100 is the last to go and n101 the first to stay.
  for (const char* name : {"n0", "n4", "n6", "n100"}) {
    struct qstr q = name_of(name);
    EXPECT_EQ(d_lookup(m.root(), &q), nullptr) << name;
  }
  dput(held);
  shrink_dcache_sb(m.sb());
  m.sb()->s_d_op = nullptr;
}

TEST(VfsDcache, DeleteTurnsAnUnsharedDentryNegativeAndUnhashesASharedOne) {
  mounted m;
  struct dentry* only = add_child(m.root(), "only", 60, S_IFREG | 0644);
  // With a single reference the dentry itself turns negative and stays hashed, so the cache
  // remembers that the name is absent.
  d_delete(only);
  EXPECT_EQ(d_inode(only), nullptr);
  EXPECT_FALSE(d_unhashed(only));
  dput(only);
  struct dentry* shared = add_child(m.root(), "shared", 61, S_IFREG | 0644);
  dget(shared);
  // The second holder still relies on the inode, so the dentry keeps it and only the name leaves
  // the hash.
  d_delete(shared);
  EXPECT_NE(d_inode(shared), nullptr);
  EXPECT_TRUE(d_unhashed(shared));
  dput(shared);
  dput(shared);
}

TEST(VfsDcache, PathsOfTheRootDeletedEntriesAndShortBuffers) {
  mounted m;
  EXPECT_EQ(path_of(m.root()), "/");
  struct dentry* d = add_child(m.root(), "name", 70, S_IFREG | 0644);
  // "/name" takes five characters plus the terminator: five bytes are one too few, six fit
  // exactly.
  char small[5];
  EXPECT_EQ(dentry_path_raw(d, small, sizeof(small)), ERR_PTR<char>(-ENAMETOOLONG));
  char exact[6];
  EXPECT_STREQ(dentry_path_raw(d, exact, sizeof(exact)), "/name");
  d_drop(d);
  char buf[64];
  // Only dentry_path marks an unhashed dentry. Both calls return a pointer into the buffer, not
  // always its start, so the result is compared and not buf.
  EXPECT_STREQ(dentry_path(d, buf, sizeof(buf)), "/name//deleted");
  EXPECT_STREQ(dentry_path_raw(d, buf, sizeof(buf)), "/name");
  dput(d);
}

}  // namespace

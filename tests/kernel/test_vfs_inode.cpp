// The inode cache: one inode per number under concurrent lookups, I_NEW waits, the last iput,
// bad inodes, and lookups of an inode that is being evicted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/fs.h"
#include "kernel/sched.h"
#include "tests/kernel/vfs_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using vfs_test::g;
using vfs_test::mounted;

// Drives iget5_locked, ilookup5 and iput on a mounted fixture and counts how often an inode is set
// up or evicted. test_key finds a cached inode by i_ino, set_key fills in a new one and counts it
// in g_sets, and is_new tells the caller that has to finish the set-up. An inode that comes back
// with I_NEW holds up other lookups of its number until unlock_new_inode or iget_failed ends that
// state. Threads that should block publish their task first, so that another thread can see them
// asleep before it takes the next step.
std::atomic<int> g_sets{0};

int test_key(struct inode* inode, void* data) { return inode->i_ino == *static_cast<unsigned long*>(data); }
int set_key(struct inode* inode, void* data) {
  g_sets++;
  inode->i_ino = *static_cast<unsigned long*>(data);
  inode->i_mode = S_IFREG | 0644;
  return 0;
}

bool is_new(struct inode* inode) {
  spin_lock(&inode->i_lock);
  bool n = inode->i_state & I_NEW;
  spin_unlock(&inode->i_lock);
  return n;
}

TEST(VfsInode, ConcurrentLookupsOfOneNumberShareOneInodeAndWaitForItsSetUp) {
  mounted m;
  g_sets = 0;
  constexpr int kThreads = 8;
  unsigned long key = 42;
  std::atomic<struct inode*> results[kThreads] = {};
  std::atomic<struct task_struct*> tasks[kThreads] = {};
  std::atomic<int> makers{0};
  std::atomic<bool> set_up{false};
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      // Published before the lookup so the maker can watch this task; a slot still null counts as
      // not asleep, so threads that start late are waited for too.
      tasks[i] = current;
      struct inode* inode = iget5_locked(m.sb(), key, test_key, set_key, &key);
      if (is_new(inode)) {
        makers++;
        // Hold I_NEW until every other caller sleeps in its wait.
        qelt_test::wait_until([&] {
          int asleep = 0;
          for (int k = 0; k < kThreads; k++)
            if (k != i && tasks[k] && qelt_test::task_asleep(tasks[k])) asleep++;
          return asleep == kThreads - 1;
        });
        // Set before the unlock: a waiter woken first could still read false and be counted as
        // early although it had waited.
        set_up = true;
        unlock_new_inode(inode);
      } else if (!set_up) {
        early++;
      }
      results[i] = inode;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(makers, 1);
  EXPECT_EQ(g_sets, 1);
  EXPECT_EQ(early, 0);
  for (int i = 1; i < kThreads; i++) EXPECT_EQ(results[i].load(), results[0].load());
  // Eight lookups hold one reference each, and the loop below gives all eight back.
  EXPECT_EQ(atomic_read(&results[0].load()->i_count), kThreads);
  for (int i = 0; i < kThreads; i++) iput(results[i]);
}

TEST(VfsInode, LastIputKeepsOrEvictsByDropInode) {
  mounted m;
  unsigned long key = 7;
  struct inode* inode = iget5_locked(m.sb(), key, test_key, set_key, &key);
  unlock_new_inode(inode);
  // The count goes to 2, so the first iput leaves one reference and no choice between keeping and
  // evicting arises yet.
  ihold(inode);
  iput(inode);
  EXPECT_EQ(g.evicted, 0);
  iput(inode);
  // Linked and hashed on an active super block: it stays cached.
  EXPECT_EQ(g.evicted, 0);
  struct inode* again = ilookup5(m.sb(), key, test_key, &key);
  EXPECT_EQ(again, inode);
  g.drop_always = 1;
  iput(again);
  EXPECT_EQ(g.evicted, 1);
  EXPECT_EQ(ilookup5(m.sb(), key, test_key, &key), nullptr);

  // No links left: evicted at the last reference whatever drop_inode would keep.
  g.drop_always = 0;
  // The inode numbered 7 was evicted above, so this lookup builds another one, which again starts
  // with I_NEW set.
  struct inode* unlinked = iget5_locked(m.sb(), key, test_key, set_key, &key);
  unlock_new_inode(unlinked);
  clear_nlink(unlinked);
  iput(unlinked);
  EXPECT_EQ(g.evicted, 2);
}

TEST(VfsInode, CachedInodesGoAtUnmountAndNoneIsLeftBusy) {
  // On the heap so that delete can unmount in mid-test and the counters can be read afterwards.
  auto* m = new mounted;
  unsigned long keys[] = {1001, 1002, 1003};
  for (unsigned long& k : keys) {
    struct inode* inode = iget5_locked(m->sb(), k, test_key, set_key, &k);
    unlock_new_inode(inode);
    iput(inode);
  }
  EXPECT_EQ(g.evicted, 0);
  delete m;
  EXPECT_EQ(g.evicted, 4);  // three cached inodes and the root
  EXPECT_EQ(g.put_super, 1);
}

TEST(VfsInode, BadInodeLeavesTheHashSoTheNextLookupBuildsAFreshOne) {
  mounted m;
  g_sets = 0;
  unsigned long key = 9;
  struct inode* inode = iget5_locked(m.sb(), key, test_key, set_key, &key);
  make_bad_inode(inode);
  EXPECT_TRUE(is_bad_inode(inode));
  EXPECT_TRUE(inode_unhashed(inode));
  unlock_new_inode(inode);
  // The bad inode is still referenced here, so its memory cannot be reused and a different pointer
  // proves a new inode. set_key has then run twice for number 9.
  struct inode* fresh = iget5_locked(m.sb(), key, test_key, set_key, &key);
  EXPECT_NE(fresh, inode);
  EXPECT_TRUE(is_new(fresh));
  EXPECT_FALSE(is_bad_inode(fresh));
  EXPECT_EQ(g_sets, 2);
  unlock_new_inode(fresh);
  iput(inode);
  iput(fresh);
}

TEST(VfsInode, WaiterOnAFailedSetUpRetriesAndBuildsItsOwn) {
  mounted m;
  g_sets = 0;
  unsigned long key = 11;
  struct inode* first = iget5_locked(m.sb(), key, test_key, set_key, &key);
  std::atomic<struct task_struct*> waiter{nullptr};
  std::atomic<struct inode*> got{nullptr};
  std::thread t([&] {
    waiter = current;
    struct inode* inode = iget5_locked(m.sb(), key, test_key, set_key, &key);
    got = inode;
  });
  // Going on before the thread sleeps could let its lookup start after the failure, and the retry
  // would go untested.
  ASSERT_TRUE(qelt_test::wait_until([&] { return waiter && qelt_test::task_asleep(waiter); }));
  // This also drops the caller's reference, so first gets no iput and must not be touched again.
  iget_failed(first);
  t.join();
  ASSERT_NE(got.load(), nullptr);
  EXPECT_TRUE(is_new(got));
  EXPECT_FALSE(is_bad_inode(got));
  EXPECT_EQ(g_sets, 2);
  unlock_new_inode(got);
  iput(got);
}

// An eviction that blocks until told, to catch a lookup that hands out an inode being freed.
std::atomic<bool> g_evict_hold{false};
std::atomic<bool> g_in_evict{false};
void slow_evict(struct inode* inode) {
  // Tells the test that eviction has begun; the inode then stays half freed until g_evict_hold is
  // cleared.
  g_in_evict = true;
  qelt_test::wait_until([] { return !g_evict_hold.load(); });
  g.evicted++;
  clear_inode(inode);
}
// generic_delete_inode asks for eviction at the last iput even though the inode still has links.
const struct super_operations slow_sops = {.drop_inode = generic_delete_inode, .evict_inode = slow_evict};

TEST(VfsInode, LookupOfAnInodeBeingEvictedWaitsAndGetsANewOne) {
  mounted m;
  m.sb()->s_op = &slow_sops;
  unsigned long key = 13;
  struct inode* inode = iget5_locked(m.sb(), key, test_key, set_key, &key);
  unlock_new_inode(inode);
  // Both flags are set before the evictor starts, or slow_evict could run straight through or a
  // stale g_in_evict could end the wait below.
  g_evict_hold = true;
  g_in_evict = false;
  std::thread evictor([&] { iput(inode); });
  ASSERT_TRUE(qelt_test::wait_until([] { return g_in_evict.load(); }));
  std::atomic<struct task_struct*> looker{nullptr};
  std::atomic<struct inode*> got{nullptr};
  std::thread t([&] {
    looker = current;
    got = iget5_locked(m.sb(), key, test_key, set_key, &key);
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return looker && qelt_test::task_asleep(looker); }));
  EXPECT_EQ(got.load(), nullptr);
  g_evict_hold = false;
  evictor.join();
  t.join();
  ASSERT_NE(got.load(), nullptr);
  EXPECT_TRUE(is_new(got));
  unlock_new_inode(got);
  // The new inode and the root are then released through the fixture's own operations.
  m.sb()->s_op = &vfs_test::sops;
  iput(got);
}

}  // namespace

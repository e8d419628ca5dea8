// Memory allocators: the kmalloc family and its flags, fault hooks, slab caches, mempools with
// their reserve (including a sleeping allocation that waits for a free), and pages.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/host/kfault.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"

namespace {

struct MemTest : ::testing::Test {
  qelt_test::klog_capture_scope log;
  void SetUp() override { kfault_clear_all(); }
  void TearDown() override { kfault_clear_all(); }
};

bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

TEST_F(MemTest, KmallocFamilyFlagsAndEdgeSizes) {
  auto* z = static_cast<char*>(kzalloc(100, GFP_KERNEL));
  ASSERT_NE(z, nullptr);
  EXPECT_TRUE(all_zero(z, 100));
  kfree(z);

  // A zero-byte request is not NULL, yet kfree and ksize accept it.
  void* e = kmalloc(0, GFP_KERNEL);
  EXPECT_EQ(e, ZERO_SIZE_PTR);
  EXPECT_EQ(ksize(e), 0u);
  kfree(e);
  kfree(nullptr);

  // Element counts that overflow the size give NULL instead of a short buffer.
  EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);
  EXPECT_EQ(kmalloc_array(SIZE_MAX / 8 + 1, 16, GFP_KERNEL), nullptr);
  // Above the kmalloc limit only a must-not-fail request is served.
  EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);
  void* big = kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOFAIL);
  EXPECT_NE(big, nullptr);
  kfree(big);

  auto* s = kstrndup("abcdef", 3, GFP_KERNEL);
  EXPECT_STREQ(s, "abc");
  kfree(s);
}

TEST_F(MemTest, KreallocKeepsContentZeroesTheTailAndKeepsTheOldObjectOnFailure) {
  auto* p = static_cast<char*>(kmalloc(8, GFP_KERNEL));
  std::memcpy(p, "1234567", 8);
  auto* q = static_cast<char*>(krealloc(p, 4096, GFP_KERNEL | __GFP_ZERO));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "1234567");
  EXPECT_TRUE(all_zero(q + 8, 4096 - 8));

  kfault_fail_kmalloc(1);
  EXPECT_EQ(krealloc(q, 1 << 20, GFP_KERNEL), nullptr);
  EXPECT_STREQ(q, "1234567");                            // still valid after the failed grow
  EXPECT_EQ(krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);  // frees q
}

TEST_F(MemTest, KmallocFaultHookCountsDownAndNeverFailsMustNotFail) {
  kfault_fail_kmalloc(2);
  EXPECT_EQ(kmalloc(16, GFP_KERNEL), nullptr);
  EXPECT_EQ(kzalloc(16, GFP_ATOMIC), nullptr);
  void* p = kmalloc(16, GFP_KERNEL);
  EXPECT_NE(p, nullptr);
  kfree(p);

  kfault_fail_kmalloc(-1);
  EXPECT_EQ(kmalloc(16, GFP_NOFS), nullptr);
  EXPECT_EQ(vmalloc(1 << 16), nullptr);
  EXPECT_EQ(kstrdup("x", GFP_KERNEL), nullptr);
  for (int i = 0; i < 3; i++) {
    void* must = kmalloc(16, GFP_NOFS | __GFP_NOFAIL);
    EXPECT_NE(must, nullptr);
    kfree(must);
  }
  kfault_clear_all();
  p = kmalloc(16, GFP_KERNEL);
  EXPECT_NE(p, nullptr);
  kfree(p);
}

TEST_F(MemTest, VmallocIsPageAlignedAndKvfreeTellsItApart) {
  void* v = vzalloc(3 * PAGE_SIZE + 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(reinterpret_cast<unsigned long>(v) % PAGE_SIZE, 0u);
  EXPECT_TRUE(all_zero(v, 3 * PAGE_SIZE + 1));
  EXPECT_TRUE(is_vmalloc_addr(v));
  EXPECT_TRUE(is_vmalloc_addr(static_cast<char*>(v) + 2 * PAGE_SIZE));
  void* k = kmalloc(64, GFP_KERNEL);
  EXPECT_FALSE(is_vmalloc_addr(k));
  kvfree(k);
  kvfree(v);
  EXPECT_FALSE(is_vmalloc_addr(v));

  // kvmalloc falls back to vmalloc for a large request when kmalloc fails.
  kfault_fail_kmalloc(1);
  void* kv = kvmalloc(1 << 20, GFP_KERNEL);
  ASSERT_NE(kv, nullptr);
  EXPECT_TRUE(is_vmalloc_addr(kv));
  kvfree(kv);
}

struct obj {
  int magic;
  char pad[60];
};
std::atomic<int> g_ctor_calls{0};
void obj_ctor(void* p) {
  static_cast<obj*>(p)->magic = 0x5a5a;
  g_ctor_calls++;
}

TEST_F(MemTest, CacheBuildsObjectsAndFailsOnlyTheNamedCache) {
  struct kmem_cache* a = kmem_cache_create("test_cache_a", sizeof(obj), 0, SLAB_HWCACHE_ALIGN, obj_ctor);
  struct kmem_cache* b = kmem_cache_create("test_cache_b", 24, 0, 0, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(kmem_cache_name(a), "test_cache_a");
  EXPECT_EQ(kmem_cache_size(a), sizeof(obj));

  int before = g_ctor_calls;
  auto* o = static_cast<obj*>(kmem_cache_alloc(a, GFP_KERNEL));
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->magic, 0x5a5a);
  EXPECT_EQ(g_ctor_calls, before + 1);
  EXPECT_EQ(reinterpret_cast<unsigned long>(o) % 64, 0u);
  auto* zb = kmem_cache_zalloc(b, GFP_KERNEL);
  EXPECT_TRUE(all_zero(zb, 24));

  kfault_fail_cache_alloc("test_cache_a", 1);
  EXPECT_EQ(kmem_cache_alloc(a, GFP_KERNEL), nullptr);
  void* ok_b = kmem_cache_alloc(b, GFP_KERNEL);  // the other cache is untouched
  EXPECT_NE(ok_b, nullptr);
  void* nofail = kmem_cache_alloc(a, GFP_KERNEL | __GFP_NOFAIL);
  EXPECT_NE(nofail, nullptr);

  EXPECT_EQ(kmem_cache_live_objects(a), 2);
  kmem_cache_free(a, o);
  kmem_cache_free(a, nofail);
  kmem_cache_free(b, zb);
  kmem_cache_free(b, ok_b);
  kmem_cache_destroy(a);
  kmem_cache_destroy(b);
  EXPECT_EQ(klog_count("Slab cache still has objects"), 0);

  kfault_fail_cache_create("test_cache_c", 1);
  EXPECT_EQ(kmem_cache_create("test_cache_c", 8, 0, 0, nullptr), nullptr);
  struct kmem_cache* c = kmem_cache_create("test_cache_c", 8, 0, 0, nullptr);
  EXPECT_NE(c, nullptr);
  kmem_cache_destroy(c);
  kfault_fail_cache_create(nullptr, 1);  // any name
  EXPECT_EQ(kmem_cache_create("whatever", 8, 0, 0, nullptr), nullptr);
}

TEST_F(MemTest, DestroyingACacheWithObjectsOutWarnsAndKeepsItUsable) {
  struct kmem_cache* c = kmem_cache_create("test_leaky", 32, 0, 0, nullptr);
  void* p = kmem_cache_alloc(c, GFP_KERNEL);
  kmem_cache_destroy(c);
  EXPECT_EQ(klog_count("kmem_cache_destroy test_leaky: Slab cache still has objects"), 1);
  // The cache was kept, so the late free is still valid and a second destroy succeeds.
  kmem_cache_free(c, p);
  kmem_cache_destroy(c);
  EXPECT_EQ(klog_count("Slab cache still has objects"), 1);
}

TEST_F(MemTest, PoolReserveServesWhenTheAllocatorFails) {
  struct kmem_cache* c = kmem_cache_create("test_pool_cache", 64, 0, 0, nullptr);
  mempool_t* pool = mempool_create_slab_pool(4, c);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(mempool_reserve_count(pool), 4);

  // The allocator works: the reserve is left alone.
  void* first = mempool_alloc(pool, GFP_KERNEL);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(mempool_reserve_count(pool), 4);

  kfault_fail_cache_alloc("test_pool_cache", -1);
  void* got[4];
  for (int i = 0; i < 4; i++) {
    got[i] = mempool_alloc(pool, i % 2 ? GFP_ATOMIC : GFP_NOFS);
    ASSERT_NE(got[i], nullptr) << i;
  }
  EXPECT_EQ(mempool_reserve_count(pool), 0);
  // Reserve empty and allocator failing: a non-blocking request fails at once.
  EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
  EXPECT_EQ(mempool_alloc(pool, GFP_NOWAIT), nullptr);

  // Frees refill the reserve first, up to min_nr; further frees go back to the cache.
  for (int i = 0; i < 4; i++) mempool_free(got[i], pool);
  EXPECT_EQ(mempool_reserve_count(pool), 4);
  EXPECT_EQ(kmem_cache_live_objects(c), 5);
  mempool_free(first, pool);
  EXPECT_EQ(mempool_reserve_count(pool), 4);
  EXPECT_EQ(kmem_cache_live_objects(c), 4);

  kfault_clear_all();
  mempool_destroy(pool);
  EXPECT_EQ(kmem_cache_live_objects(c), 0);
  kmem_cache_destroy(c);
  EXPECT_EQ(klog_count("still has objects"), 0);
}

TEST_F(MemTest, SleepingPoolAllocationWaitsForAFree) {
  mempool_t* pool = mempool_create_kmalloc_pool(1, 128);
  ASSERT_NE(pool, nullptr);
  kfault_fail_kmalloc(-1);
  void* held = mempool_alloc(pool, GFP_KERNEL);  // takes the only reserved element
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(mempool_reserve_count(pool), 0);

  std::atomic<struct task_struct*> waiter{nullptr};
  std::atomic<void*> result{nullptr};
  std::atomic<bool> done{false};
  std::thread th([&] {
    waiter = current;
    result = mempool_alloc(pool, GFP_KERNEL);
    done = true;
  });
  ASSERT_TRUE(qelt_test::wait_until([&] {
    struct task_struct* t = waiter.load();
    return t && t->state.load() == TASK_UNINTERRUPTIBLE;
  }));
  EXPECT_FALSE(done.load());

  mempool_free(held, pool);  // refills the reserve and wakes the sleeper
  EXPECT_TRUE(qelt_test::wait_until([&] { return done.load(); }, std::chrono::seconds(3)));
  th.join();
  EXPECT_EQ(result.load(), held);
  kfault_clear_all();
  mempool_free(result.load(), pool);
  mempool_destroy(pool);
}

TEST_F(MemTest, ThreadsSharingASmallReserveAllFinish) {
  // Four threads share a reserve of two with the allocator failing: every allocation has to
  // wait for another thread's free, so a lost wake-up would hang here.
  mempool_t* pool = mempool_create_kmalloc_pool(2, 32);
  ASSERT_NE(pool, nullptr);
  kfault_fail_kmalloc(-1);
  std::atomic<int> finished{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 300; i++) {
        void* e = mempool_alloc(pool, GFP_NOFS);
        static_cast<char*>(e)[0] = 1;
        mempool_free(e, pool);
      }
      finished++;
    });
  }
  EXPECT_TRUE(qelt_test::wait_until([&] { return finished.load() == 4; }, std::chrono::seconds(20)));
  for (auto& t : ts) t.join();
  EXPECT_EQ(mempool_reserve_count(pool), 2);
  kfault_clear_all();
  mempool_destroy(pool);
}

TEST_F(MemTest, PoolCreationFailsByNameOrWhenTheReserveCannotBeFilled) {
  struct kmem_cache* c = kmem_cache_create("test_pc_cache", 16, 0, 0, nullptr);
  kfault_fail_mempool_create("test_pc_cache", 1);
  EXPECT_EQ(mempool_create_slab_pool(2, c), nullptr);
  mempool_t* p = mempool_create_slab_pool(2, c);
  EXPECT_NE(p, nullptr);
  mempool_destroy(p);

  kfault_fail_mempool_create("kmalloc-48", 1);
  EXPECT_EQ(mempool_create_kmalloc_pool(2, 48), nullptr);
  p = mempool_create_kmalloc_pool(2, 48);
  EXPECT_NE(p, nullptr);
  mempool_destroy(p);

  // The third element of the reserve cannot be had: no pool, and nothing leaks.
  kfault_fail_cache_alloc("test_pc_cache", 1);
  void* pre = kmem_cache_alloc(c, GFP_KERNEL);  // consumes the single failure
  EXPECT_EQ(pre, nullptr);
  kfault_fail_cache_alloc("test_pc_cache", -1);
  EXPECT_EQ(mempool_create_slab_pool(3, c), nullptr);
  kfault_clear_all();
  EXPECT_EQ(kmem_cache_live_objects(c), 0);
  kmem_cache_destroy(c);
  mempool_destroy(nullptr);
}

TEST_F(MemTest, PagesAreAlignedAndFoundFromAnyAddressInside) {
  struct page* p = alloc_pages(GFP_KERNEL, 2);
  ASSERT_NE(p, nullptr);
  char* base = static_cast<char*>(page_address(p));
  EXPECT_EQ(reinterpret_cast<unsigned long>(base) % PAGE_SIZE, 0u);
  std::memset(base, 0xab, 4 * PAGE_SIZE);
  EXPECT_EQ(virt_to_page(base), p);
  EXPECT_EQ(virt_to_page(base + 3 * PAGE_SIZE + 5), nth_page(p, 3));
  EXPECT_EQ(page_address(nth_page(p, 2)), base + 2 * PAGE_SIZE);
  EXPECT_EQ(virt_to_page(base + 4 * PAGE_SIZE), nullptr);  // just past the end
  __free_pages(p, 2);

  unsigned long z = get_zeroed_page(GFP_KERNEL);
  ASSERT_NE(z, 0u);
  EXPECT_TRUE(all_zero(reinterpret_cast<void*>(z), PAGE_SIZE));
  free_page(z);

  struct page* one = alloc_page(GFP_NOFS);
  ASSERT_NE(one, nullptr);
  __free_page(one);
}

}  // namespace

// Client buffer slab: which source serves which length (normal and thin tables, preallocated
// blocks, vmalloc), the wait for a block when all are out, and put of bad items.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/host/kfault.h"
#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/module/client_slab.h"
#include "source/os/log.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

// The slab for one test, made in place of the loaded module's, which comes back after it; thin
// mode is module-wide state, so each test starts from normal.
struct slab_guard {
  // Kept so that the test body can ASSERT on it: a constructor cannot use the ASSERT macros, which
  // return from the function they stand in.
  bool ok;
  // Runs the whole init, so a fault meant for init has to be armed before the guard is made. The
  // old slab is released first because g_cs_ctl and the class tables are module-wide. A test that
  // expects init to fail passes false.
  explicit slab_guard(bool want_ok = true) {
    qelt_client_slab_release();
    thin_pool = false;
    ok = qelt_client_slab_init();
    EXPECT_EQ(ok, want_ok);
  }
  // The order matters: thin_pool goes back to false and leftover faults are cleared before the
  // last init. Otherwise that init could fail on a fault armed by this test, or leave the next
  // test with the thin table. Tests put their items back before the guard ends.
  ~slab_guard() {
    qelt_client_slab_release();
    EXPECT_EQ(g_cs_ctl, nullptr);
    thin_pool = false;
    kfault_clear_all();
    EXPECT_TRUE(qelt_client_slab_init());
  }
};

// The origin is read as a class just for the two pooled types. For both vmalloc types the result
// is an empty string, which is what the size tables give as their class.
const char* origin_name(const struct client_slab_item* item) {
  if (item->type == SLAB_kmalloc || item->type == SLAB_kmem)
    return static_cast<const struct client_slab_class*>(item->origin)->name;
  return "";
}

struct size_case {
  u64 len;
  u32 type;
  const char* cls;
};

// Takes and returns one item per case, so no case holds a block while the next one runs. A failed
// ASSERT leaves this helper early but does not end the calling test.
void check_sizes(const std::vector<size_case>& cases) {
  for (const auto& c : cases) {
    struct client_slab_item* item = client_slab_item_get(c.len);
    ASSERT_NE(item, nullptr) << c.len;
    EXPECT_EQ(item->type, c.type) << c.len;
    EXPECT_STREQ(origin_name(item), c.cls) << c.len;
    EXPECT_EQ(item->iov_len, c.len);
    char* buf = static_cast<char*>(item_buffer_get(item));
    ASSERT_EQ(buf, item->buffer);
    // A length of 0 still gets a buffer but has no last byte: c.len - 1 would wrap to the largest
    // u64.
    if (c.len > 0) {
      if (c.type == SLAB_kmalloc || c.type == SLAB_kmem) {  // pool buffers are zeroed on every get
        EXPECT_EQ(buf[0], 0) << c.len;
        EXPECT_EQ(buf[c.len - 1], 0) << c.len;
      }
      // Writing both ends shows that the full length is usable, and it leaves dirt behind for the
      // zero check. Lengths 3073 and 4096 both use slab_4K, for example, so the second get may
      // receive the buffer that the first one wrote to.
      buf[0] = 'x';
      buf[c.len - 1] = 'y';
    }
    client_slab_item_put(item);
  }
}

TEST(ClientSlab, SourceByLengthNormalTable) {
  slab_guard g;
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g_cs_ctl->vm_total, 32u);
  EXPECT_FALSE(thin_pool);
  // The lengths sit on both sides of the limits. 3072 is the last kmalloc length and 3073 the
  // first for a slab cache; 1048576 (1 MiB) is the last for a cache; 4194304 (4 MiB) still fits a
  // preallocated block, and one byte more goes to plain vmalloc.
  check_sizes({
      {0, SLAB_kmalloc, "64B"},
      {64, SLAB_kmalloc, "64B"},
      {65, SLAB_kmalloc, "128B"},
      {1000, SLAB_kmalloc, "1024B"},
      {3072, SLAB_kmalloc, "3072B"},
      {3073, SLAB_kmem, "slab_4K"},
      {4096, SLAB_kmem, "slab_4K"},
      {4097, SLAB_kmem, "slab_8K"},
      {32769, SLAB_kmem, "slab_64K"},
      {1048576, SLAB_kmem, "slab_1024K"},
      {1048577, SLAB_vmalloc_4M, ""},
      {4194304, SLAB_vmalloc_4M, ""},
      {4194305, SLAB_vmalloc, ""},
  });
  // The two cases served from blocks have given them back.
  EXPECT_EQ(g_cs_ctl->vm_in_use, 0u);
}

TEST(ClientSlab, ThinTableAfterSlabClassFailure) {
  klog_capture_start();
  klog_capture_clear();
  // Armed before the guard, whose constructor runs init. The single failure is used up by the
  // normal table, so the thin table can create its own slab_4K, which the cases below use.
  kfault_fail_cache_create("slab_4K", 1);  // the normal table fails at its first class
  slab_guard g;
  ASSERT_TRUE(g.ok);
  EXPECT_TRUE(thin_pool);
  EXPECT_EQ(g_cs_ctl->kmem_table, g_cs_thin_pool);
  EXPECT_EQ(klog_count("slab cache init failed"), 1);
  EXPECT_EQ(klog_count("client slab switch to thin_pool"), 1);
  // The thin table's caches end at 32768. A length of 32769, which gets slab_64K in the normal
  // table, takes a 4M block here.
  check_sizes({
      {3072, SLAB_kmalloc, "3072B"},
      {3073, SLAB_kmem, "slab_4K"},
      {32768, SLAB_kmem, "slab_32K"},
      {32769, SLAB_vmalloc_4M, ""},
      {1048576, SLAB_vmalloc_4M, ""},
      {4194305, SLAB_vmalloc, ""},
  });
  // The thin table's classes without reserve have neither cache nor pool.
  EXPECT_EQ(g_cs_thin_pool[4].pool, nullptr);
  EXPECT_EQ(g_cs_thin_pool[4].cache, nullptr);
  klog_capture_stop();
}

TEST(ClientSlab, InitFailsAndReleasesWhenBothTablesFail) {
  klog_capture_start();
  klog_capture_clear();
  // Two failures, one for each table, so the fallback fails as well and init has nothing left to
  // try.
  kfault_fail_mempool_create("slab_8K", 2);
  {
    // The inner scope ends the guard while the log is still captured. Its destructor clears the
    // faults before it builds the slab again.
    slab_guard g(false);
    EXPECT_EQ(g_cs_ctl, nullptr);
    EXPECT_TRUE(thin_pool);
    EXPECT_EQ(klog_count("slab pool init failed"), 2);
    EXPECT_EQ(klog_count("client slab start release"), 1);
    // A table that failed halfway must not keep pools from the classes before slab_8K, so both
    // class arrays are checked in full.
    for (const auto& cls : g_cs_pool) EXPECT_EQ(cls.pool, nullptr);
    for (const auto& cls : g_csk_pool) EXPECT_EQ(cls.pool, nullptr);
    qelt_client_slab_release();  // nothing left: safe
  }
  klog_capture_stop();
}

TEST(ClientSlab, BlockRequestWaitsForAReturnedBlockOrASignal) {
  klog_capture_start();
  klog_capture_clear();
  slab_guard g;
  ASSERT_TRUE(g.ok);
  std::vector<struct client_slab_item*> held;
  // 2u << 20 is 2097152, above the 1 MiB cache limit and within 4 MiB, so each get takes one block
  // and 32 gets use them up.
  for (u32 i = 0; i < g_cs_ctl->vm_total; i++) held.push_back(client_slab_item_get(2u << 20));
  EXPECT_EQ(g_cs_ctl->vm_in_use, 32u);

  // A waiter takes the block given back: the most recently returned one.
  std::atomic<struct client_slab_item*> got{nullptr};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    got = client_slab_item_get(3u << 20);
  });
  // The flag alone says that the thread is about to call; the active queue shows that it is asleep
  // inside the get. Without both, the put below could come first and no wait would be tested.
  ASSERT_TRUE(qelt_test::wait_until([&] { return waiting.load() && waitqueue_active(&vm_pool_wq); }));
  EXPECT_EQ(got.load(), nullptr);
  // Read before the put, since the item's record goes back together with its block.
  void* returned = held.back()->buffer;
  client_slab_item_put(held.back());
  held.pop_back();
  waiter.join();
  ASSERT_NE(got.load(), nullptr);
  EXPECT_EQ(got.load()->buffer, returned);
  EXPECT_EQ(got.load()->type, (u32)SLAB_vmalloc_4M);
  // The waiter's block joins the held ones, so all 32 are out again for the signal part and go
  // back at the end.
  held.push_back(got.load());

  // A signal ends the wait with none.
  std::atomic<struct task_struct*> task{nullptr};
  std::atomic<bool> finished{false};
  // Starts as a non-null value, so the nullptr checked below must come from the call.
  struct client_slab_item* none = reinterpret_cast<struct client_slab_item*>(1);
  std::thread interrupted([&] {
    task = current;
    none = client_slab_item_get(2097152);
    finished = true;
    // Clears the signal that ended the wait before the thread exits.
    flush_signals(current);
  });
  // The task pointer must be set before send_sig_k can use it, and the thread must be queued so
  // that the signal meets a real wait.
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() && waitqueue_active(&vm_pool_wq); }));
  send_sig_k(10, task.load());
  // The join also makes the plain variable none readable here without a race.
  interrupted.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(klog_count("interrupted at iov_len: 2097152"), 1);
  EXPECT_EQ(klog_count("cache: SLAB_vmalloc_4M alloc failed iov_len: 2097152"), 1);

  for (auto* item : held) client_slab_item_put(item);
  EXPECT_EQ(g_cs_ctl->vm_in_use, 0u);
  klog_capture_stop();
}

TEST(ClientSlab, PutOfNullOrUnknownItem) {
  klog_capture_start();
  klog_capture_clear();
  slab_guard g;
  ASSERT_TRUE(g.ok);
  client_slab_item_put(nullptr);
  EXPECT_EQ(item_buffer_get(nullptr), nullptr);
  // One line from the put and one from item_buffer_get.
  EXPECT_EQ(klog_count("client slab item is NULL pointer"), 2);

  struct client_slab_item* item = client_slab_item_get(100);
  ASSERT_NE(item, nullptr);
  // Buffer and class are saved first: after the put the record is gone, and with an unknown type
  // the put leaves the buffer to the test, which frees it into the class's pool below.
  void* buf = item->buffer;
  auto* cls = static_cast<struct client_slab_class*>(item->origin);
  item->type = 14;
  client_slab_item_put(item);  // only the record goes back
  EXPECT_EQ(klog_count("item's type err"), 1);
  mempool_free(buf, cls->pool);
  klog_capture_stop();
}

TEST(ClientSlab, LogLinesShowNoRawAddress) {
  int saved = qelt_trace_level;
  qelt_trace_level = 5;  // trace lines
  klog_capture_start();
  klog_capture_clear();
  {
    slab_guard g;
    ASSERT_TRUE(g.ok);
    struct client_slab_item* item = client_slab_item_get(100);
    char addr[32];
    // Plain hex digits without a prefix, so the search also finds the address inside a longer form
    // such as one with 0x in front.
    snprintf(addr, sizeof(addr), "%llx", (unsigned long long)(uintptr_t)item->buffer);
    EXPECT_EQ(klog_count("cache: SLAB_kmalloc success fetch buffer: "), 1);
    EXPECT_EQ(klog_count(addr), 0);
    client_slab_item_put(item);
    EXPECT_EQ(klog_count("cache: SLAB_kmalloc success free iov_len: 100"), 1);
  }
  qelt_trace_level = saved;
  klog_capture_stop();
}

}  // namespace

// The GPUDirect Storage hooks with a fake operation table: registration and its refusals, use
// counting, a withdrawal that waits out its users, the GPU page test, and RDMA descriptors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/gup.h"
#include "kernel/gup_internal.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "source/common/net/sock/gds_hooks.h"
#include "source/common/net/sock/rdma_desc.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

// Drives the GPU storage hooks with a fake operation table whose callbacks count their calls in
// static atomics, so a test can tell whether a hook reached the table. The fixture clears those
// counters before each test; afterwards it withdraws a table that is still registered and checks
// that no page pin is left. A withdrawal runs in its own thread and waits on virtual time, so
// another thread has to step the clock until it returns. The wire test at the end uses neither the
// table nor the clock and compares encoded bytes.
struct fake_table {
  static std::atomic<int> gpu_tests;
  static std::atomic<struct page*> gpu_page;
  static std::atomic<int> unmaps;
  static std::atomic<int> unmap_dir;
  static std::atomic<struct device*> unmap_dev;
  // Counts before it compares, so a test can tell a page that was asked about and denied from one
  // that was never asked about.
  static bool is_gpu_page(struct page* p) {
    gpu_tests++;
    return p == gpu_page.load();
  }
  static int dma_unmap_sg(struct device* dev, struct scatterlist*, int, int dir) {
    unmaps++;
    unmap_dir = dir;
    unmap_dev = dev;
    return 0;
  }
  static void reset() {
    gpu_tests = 0;
    gpu_page = nullptr;
    unmaps = 0;
    // Differs from the direction 2 that the unmap test expects, so a callback that never ran
    // cannot pass for a correct one.
    unmap_dir = -1;
    unmap_dev = nullptr;
  }
};
// Static members declared without inline need exactly one definition outside the struct, or the
// link fails.
std::atomic<int> fake_table::gpu_tests;
std::atomic<struct page*> fake_table::gpu_page;
std::atomic<int> fake_table::unmaps;
std::atomic<int> fake_table::unmap_dir;
std::atomic<struct device*> fake_table::unmap_dev;

struct nvfs_dma_rw_ops make_table(u64 bits) {
  struct nvfs_dma_rw_ops t = {};
  t.feature_bits = bits;
  t.dma_unmap_sg = fake_table::dma_unmap_sg;
  t.is_gpu_page = fake_table::is_gpu_page;
  return t;
}

// Each test leaves no table behind, on the virtual clock so that withdrawals take no real time.
struct gds_fixture : ::testing::Test {
  // As a member it is built before SetUp and destroyed after TearDown, so the withdrawal in
  // TearDown still runs on virtual time.
  qelt_test::virtual_clock clock;
  void SetUp() override { fake_table::reset(); }
  void TearDown() override {
    // Called without a flag, the helper comes back only once nvfs_ops is null, so the join just
    // waits for the thread to finish.
    if (nvfs_ops) unregister_in_thread().join();
    EXPECT_EQ(kernel_internal::gup_pinned_pages(), 0);
  }
  // Runs the withdrawal in a kernel-counted thread and steps virtual time until it returns.
  std::thread unregister_in_thread(std::atomic<bool>* done = nullptr) {
    // The lambda copies the pointer, not the flag, so the caller's atomic must live until the
    // thread is joined.
    std::thread t([done] {
      qelt_test::as_managed_task task("nvidia-fs");
      lustre_v1_unregister_nvfs_dma_ops();
      // Set after the call returns, so true means the whole withdrawal is over, not merely that
      // the table pointer was cleared.
      if (done) *done = true;
    });
    // Without a flag the clock is stepped here until the table is gone; with one the thread is
    // returned at once and the caller must step the clock. The first form would loop forever if
    // the calling thread still held a use.
    if (!done) {
      while (nvfs_ops) clock.advance_ms(NVFS_UNREGISTER_POLL_MS);
    }
    return t;
  }
};

TEST_F(gds_fixture, RegistrationNeedsTheFourFeatureBitsAndOnlyOneTable) {
  // Bits 0 to 3 are the required ones: 0x7 lacks bit 3, 0xf has just the four, and 0x1f shows that
  // an extra bit does no harm.
  auto partial = make_table(0x7), full = make_table(0x1f), other = make_table(0xf);
  EXPECT_EQ(lustre_v1_register_nvfs_dma_ops(&partial), -524);
  EXPECT_EQ(nvfs_ops, nullptr);
  EXPECT_FALSE(gds_info_get_nvfs());
  EXPECT_EQ(lustre_v1_register_nvfs_dma_ops(nullptr), -524);

  EXPECT_EQ(lustre_v1_register_nvfs_dma_ops(&full), 0);
  EXPECT_EQ(nvfs_ops, &full);
  EXPECT_EQ(lustre_v1_register_nvfs_dma_ops(&other), -16) << "a second table while one is active";
  EXPECT_EQ(nvfs_ops, &full);

  EXPECT_TRUE(gds_info_get_nvfs());
  EXPECT_TRUE(nvfs_get_ops());
  // Each get is undone by its own put before the withdrawal starts, because a use still held would
  // keep the table in place.
  nvfs_put_ops();
  gds_info_put_nvfs();
  unregister_in_thread().join();
  EXPECT_EQ(nvfs_ops, nullptr);
  EXPECT_FALSE(gds_info_get_nvfs());
  // After the withdrawal a new table is taken again.
  EXPECT_EQ(lustre_v1_register_nvfs_dma_ops(&other), 0);
  // The withdrawal raised this flag, and new uses are refused while it is up, so it must be down
  // again once a table is registered.
  EXPECT_EQ(nvfs_shutdown, 0);
}

TEST_F(gds_fixture, WithdrawalWaitsForTheLastUserInWholeSeconds) {
  auto table = make_table(0xf);
  ASSERT_EQ(lustre_v1_register_nvfs_dma_ops(&table), 0);
  ASSERT_TRUE(gds_info_get_nvfs());
  // Read before the thread starts, so that all the virtual time the withdrawal needs is counted.
  const unsigned long start = jiffies;
  std::atomic<bool> done{false};
  std::thread t = unregister_in_thread(&done);
  // Waits for the thread to raise the flag; without this the get below could run first and still
  // succeed.
  ASSERT_TRUE(qelt_test::wait_until([] { return __atomic_load_n(&nvfs_shutdown, __ATOMIC_SEQ_CST) == 1; }));
  // Withdrawal has begun: new users are refused though the table is still set.
  EXPECT_FALSE(gds_info_get_nvfs());
  EXPECT_EQ(nvfs_ops, &table);
  for (int i = 0; i < 3; i++) clock.advance_ms(NVFS_UNREGISTER_POLL_MS);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(nvfs_ops, &table) << "the table stays while a use is held";
  gds_info_put_nvfs();
  clock.advance_ms(NVFS_UNREGISTER_POLL_MS);
  ASSERT_TRUE(qelt_test::wait_until([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(nvfs_ops, nullptr);
  // Three polls with the use held and one after the put make four. Jiffies are compared with
  // milliseconds directly, so one tick is one millisecond here.
  EXPECT_EQ(jiffies - start, 4u * NVFS_UNREGISTER_POLL_MS);
}

TEST_F(gds_fixture, GpuPageTestPinsTheFirstPageOnly) {
  // Order 1 gives two adjacent pages, and the free below must name the same order.
  struct page* pages = alloc_pages(GFP_KERNEL, 1);
  char* mem = static_cast<char*>(page_address(pages));
  // Starts 100 bytes into the first page and ends with the second, so the buffer touches both.
  struct kvec vec = {mem + 100, 2 * PAGE_SIZE - 100};
  struct iov_iter it;
  iov_iter_kvec(&it, ITER_DEST, &vec, 1, vec.iov_len);

  EXPECT_FALSE(gds_info_is_gds_io(&it)) << "no table";
  EXPECT_EQ(fake_table::gpu_tests, 0);

  auto table = make_table(0xf);
  ASSERT_EQ(lustre_v1_register_nvfs_dma_ops(&table), 0);
  fake_table::gpu_page = pages;
  EXPECT_TRUE(gds_info_is_gds_io(&it));
  fake_table::gpu_page = nth_page(pages, 1);
  EXPECT_FALSE(gds_info_is_gds_io(&it)) << "only the first page is asked";
  // One question per call. Asking about both pages would give three: one for the first call, which
  // matches at once, and two for the second.
  EXPECT_EQ(fake_table::gpu_tests, 2);
  EXPECT_EQ(iov_iter_count(&it), vec.iov_len) << "the caller's iterator is not advanced";
  EXPECT_EQ(kernel_internal::gup_pinned_pages(), 0);

  // Memory that cannot be pinned counts as host memory.
  std::vector<char> heap(64);
  struct kvec hv = {heap.data(), heap.size()};
  iov_iter_kvec(&it, ITER_DEST, &hv, 1, hv.iov_len);
  EXPECT_FALSE(gds_info_is_gds_io(&it));
  // Still two, so the heap buffer was turned down before the table was asked.
  EXPECT_EQ(fake_table::gpu_tests, 2);
  __free_pages(pages, 1);
}

TEST_F(gds_fixture, UsersNeverSeeTheTableClearedUnderThem) {
  auto table = make_table(0xf);
  ASSERT_EQ(lustre_v1_register_nvfs_dma_ops(&table), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, uses{0};
  std::vector<std::thread> users;
  for (int i = 0; i < 4; i++)
    users.emplace_back([&] {
      while (!stop) {
        // Gets fail once the withdrawal has begun; the loop then keeps trying until stop is set.
        if (!gds_info_get_nvfs()) continue;
        // Read while a use is held, when the pointer must still be the registered table; any other
        // value counts as bad.
        if (__atomic_load_n(&nvfs_ops, __ATOMIC_SEQ_CST) != &table) bad++;
        uses++;
        gds_info_put_nvfs();
      }
    });
  // Makes sure the users are really running before the withdrawal starts, so the two overlap.
  ASSERT_TRUE(qelt_test::wait_until([&] { return uses.load() > 100; }));
  std::atomic<bool> done{false};
  std::thread t = unregister_in_thread(&done);
  // The withdrawal moves on only when the clock is stepped; the yield gives the users a chance to
  // drop their uses.
  while (!done) {
    clock.advance_ms(NVFS_UNREGISTER_POLL_MS);
    std::this_thread::yield();
  }
  t.join();
  // Set only after the withdrawal is joined, so the users press on the hooks through all of it.
  stop = true;
  for (auto& u : users) u.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(nvfs_ops, nullptr);
}

TEST_F(gds_fixture, MappingGivesNoDescriptorAndLeavesNoPin) {
  struct page* pages = alloc_pages(GFP_KERNEL, 2);
  char* mem = static_cast<char*>(page_address(pages));
  // Three pages of data starting at byte 10 reach into the fourth page, which is why order 2 is
  // allocated.
  struct kvec vec = {mem + 10, 3 * PAGE_SIZE};
  struct iov_iter it;
  iov_iter_kvec(&it, ITER_SOURCE, &vec, 1, vec.iov_len);
  EXPECT_EQ(rdma_info_map_read(&it), nullptr);
  EXPECT_EQ(rdma_info_map_write(&it), nullptr);
  EXPECT_EQ(kernel_internal::gup_pinned_pages(), 0);
  EXPECT_EQ(iov_iter_count(&it), vec.iov_len);
  std::vector<char> heap(100);
  struct kvec hv = {heap.data(), heap.size()};
  iov_iter_kvec(&it, ITER_SOURCE, &hv, 1, hv.iov_len);
  EXPECT_EQ(rdma_info_map_read(&it), nullptr);
  // Same buffer with a count of zero: an empty iterator gives no descriptor either.
  iov_iter_kvec(&it, ITER_SOURCE, &hv, 1, 0);
  EXPECT_EQ(rdma_info_map_read(&it), nullptr);
  EXPECT_EQ(kernel_internal::gup_pinned_pages(), 0);
  __free_pages(pages, 2);
}

TEST_F(gds_fixture, UnmapGoesThroughTheTableForGpuMemory) {
  auto table = make_table(0xf);
  ASSERT_EQ(lustre_v1_register_nvfs_dma_ops(&table), 0);
  struct page* pages = alloc_pages(GFP_KERNEL, 1);
  // A made-up address that is only stored and compared, never followed by the fake callback.
  struct device* dev = reinterpret_cast<struct device*>(0x1000);
  // The descriptor's dma_dev points at a slot holding the device, not at the device itself; the
  // check on unmap_dev shows that the first slot is what reaches the callback.
  struct device* handle[2] = {dev, nullptr};
  // The GPU pass releases through the read variant and the host pass through the write variant;
  // only the first may reach the table.
  for (bool gpu : {true, false}) {
    struct kvec vec = {page_address(pages), 2 * PAGE_SIZE};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &vec, 1, vec.iov_len);
    struct page* pinned[2];
    size_t off;
    // Takes the pins that the release below has to drop, which the zero pin count at the end of
    // the pass confirms.
    ASSERT_EQ(iov_iter_extract_pages(&it, pinned, vec.iov_len, 2, 0, &off), (ssize_t)vec.iov_len);
    // The descriptor and both lists are handed over to the unmap call; the test neither frees nor
    // touches them afterwards.
    auto* info = static_cast<struct rdma_info*>(kzalloc(sizeof(struct rdma_info), GFP_KERNEL));
    info->sgl = static_cast<struct scatterlist*>(kzalloc(3 * sizeof(struct scatterlist), GFP_KERNEL));
    info->dma_sgl = static_cast<struct scatterlist*>(kzalloc(3 * sizeof(struct scatterlist), GFP_KERNEL));
    sg_set_page(&info->sgl[0], pinned[0], PAGE_SIZE, 0);
    sg_set_page(&info->sgl[1], pinned[1], PAGE_SIZE, 0);
    info->nents = 2;
    info->dma_dev = handle;
    fake_table::unmaps = 0;
    if (gpu)
      rdma_info_unmap_read(info, true);
    else
      rdma_info_unmap_write(info, false);
    EXPECT_EQ(fake_table::unmaps, gpu ? 1 : 0);
    if (gpu) {
      EXPECT_EQ(fake_table::unmap_dir, 2);
      EXPECT_EQ(fake_table::unmap_dev, dev);
    }
    EXPECT_EQ(kernel_internal::gup_pinned_pages(), 0);
  }
  // A descriptor with only its page list, or with none.
  auto* info = static_cast<struct rdma_info*>(kzalloc(sizeof(struct rdma_info), GFP_KERNEL));
  // With no DMA list, no device and nents at zero, the release has to cope with a descriptor that
  // was only partly built.
  info->sgl = static_cast<struct scatterlist*>(kzalloc(sizeof(struct scatterlist), GFP_KERNEL));
  rdma_info_unmap_write(info, false);
  rdma_info_unmap_read(static_cast<struct rdma_info*>(kzalloc(sizeof(struct rdma_info), GFP_KERNEL)), false);
  __free_pages(pages, 1);
}

TEST_F(gds_fixture, GpuUnmapWithoutATableStillReleasesThePages) {
  struct page* page = alloc_page(GFP_KERNEL);
  struct kvec vec = {page_address(page), PAGE_SIZE};
  struct iov_iter it;
  iov_iter_kvec(&it, ITER_DEST, &vec, 1, vec.iov_len);
  struct page* pinned;
  size_t off;
  ASSERT_EQ(iov_iter_extract_pages(&it, &pinned, PAGE_SIZE, 1, 0, &off), (ssize_t)PAGE_SIZE);
  auto* info = static_cast<struct rdma_info*>(kzalloc(sizeof(struct rdma_info), GFP_KERNEL));
  info->sgl = static_cast<struct scatterlist*>(kzalloc(sizeof(struct scatterlist), GFP_KERNEL));
  info->dma_sgl = static_cast<struct scatterlist*>(kzalloc(sizeof(struct scatterlist), GFP_KERNEL));
  sg_set_page(&info->sgl[0], pinned, PAGE_SIZE, 0);
  info->nents = 1;
  // Asks for a GPU unmap although no table was registered: the callback cannot run, yet the pin
  // must go.
  rdma_info_unmap_read(info, true);
  EXPECT_EQ(fake_table::unmaps, 0);
  EXPECT_EQ(kernel_internal::gup_pinned_pages(), 0);
  rdma_info_unmap_write(nullptr, false);
  __free_page(page);
}

TEST(RdmaDescriptorWire, EmptyAndTwoDescriptors) {
  struct encode_ctx sizing = encode_ctx_sizing();
  EXPECT_EQ(rdma_info_encode(&sizing, nullptr), 0);
  EXPECT_EQ(sizing.len, 8u);
  char buf[80];
  // A non-zero fill, so the zeros checked below must have been written by the encoder.
  memset(buf, 0x5a, sizeof(buf));
  struct encode_ctx w = {buf, 0};
  rdma_info_encode(&w, nullptr);
  EXPECT_EQ(w.len, 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(buf[i], 0);

  struct scatterlist dma[2] = {};
  dma[0].dma_address = 0x1122334455667788ULL;
  dma[0].dma_length = 0x1000;
  dma[0].offset = 0x10;
  dma[1].dma_address = 0x99;
  // The top bit is set on purpose: a sign-extended length would put 0xff in the upper four bytes,
  // where zeros are expected.
  dma[1].dma_length = 0xfffffffe;
  dma[1].offset = 0;
  struct rdma_info info = {};
  // The encoder's count comes from ndesc; nents stays zero here.
  info.ndesc = 2;
  info.key = 0xa1b2c3d4;
  info.addr = 0x0102030405060708ULL;
  info.dma_sgl = dma;
  sizing = encode_ctx_sizing();
  rdma_info_encode(&sizing, &info);
  // 8 bytes of count, 4 of key, 8 of address and two descriptors of 24 bytes each make 68.
  ASSERT_EQ(sizing.len, 68u);
  w = {buf, 0};
  rdma_info_encode(&w, &info);
  // Every field is little-endian, and each descriptor is written as three 8-byte values.
  const unsigned char want[68] = {
      2,    0,    0,    0,    0,    0,    0,    0,     // count
      0xd4, 0xc3, 0xb2, 0xa1,                          // key
      8,    7,    6,    5,    4,    3,    2,    1,     // addr
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // descriptor 0: DMA address
      0,    0x10, 0,    0,    0,    0,    0,    0,     // length
      0x10, 0,    0,    0,    0,    0,    0,    0,     // offset
      0x99, 0,    0,    0,    0,    0,    0,    0,     // descriptor 1
      0xfe, 0xff, 0xff, 0xff, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,
  };
  EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
}

}  // namespace

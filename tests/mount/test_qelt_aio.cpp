// Asynchronous reads and writes of a kernel-level mount: the check and the synchronous run that
// every mount gets (its switch is off), and the queued path with the switch turned on: staging,
// page pinning, the work item and the completion.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "kernel/dcache.h"
#include "kernel/gup.h"
#include "kernel/gup_internal.h"
#include "kernel/namei.h"
#include "kernel/path.h"
#include "kernel/slab.h"
#include "kernel/uio.h"
#include "source/fs/aio.h"
#include "tests/mount/qelt_mount_fixture.h"

namespace {

// What a completion callback was given.
struct done_box {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  long res = 0;
  int calls = 0;
};
done_box* g_box;

void on_complete(struct kiocb*, long res) {
  std::lock_guard<std::mutex> g(g_box->mu);
  g_box->done = true;
  g_box->res = res;
  g_box->calls++;
  g_box->cv.notify_all();
}

// Page-allocator memory, the only kind that pins here (as user pages do).
struct pages_buf {
  unsigned int order;
  struct page* p;
  char* base;
  explicit pages_buf(unsigned int o) : order(o), p(alloc_pages(GFP_KERNEL, o)), base((char*)page_address(p)) {}
  ~pages_buf() { __free_pages(p, order); }
};

template <typename F>
bool eventually(F cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct QeltAio : qelt_test::qelt_mount_test {
  struct dentry* d = nullptr;
  struct file* f = nullptr;
  done_box box;

  void SetUp() override {
    g_box = &box;
    boot_and_mount();
    ASSERT_EQ(mkfile(root, "f", nullptr, 0), 0u);
    d = lookup_one_len_unlocked("f", mnt->mnt_root, 1);
    ASSERT_FALSE(IS_ERR(d));
    struct path p = {mnt, d};
    f = dentry_open(&p, O_RDWR, current_cred());
    ASSERT_FALSE(IS_ERR(f));
  }
  void TearDown() override {
    if (f) filp_flush(f, nullptr), fput(f);
    if (d) dput(d);
    qelt_mount_test::TearDown();
  }
  struct app* app() {
    return app_of(mnt);
  }
  // An asynchronous control block and a one-segment user iterator over buf.
  ssize_t submit(bool write, char* buf, size_t n, loff_t pos, struct kiocb* kio, struct iovec* iov,
                 struct iov_iter* it) {
    *iov = {buf, n};
    iov_iter_init(it, write ? ITER_SOURCE : ITER_DEST, iov, 1, n);
    init_sync_kiocb(kio, f);
    kio->ki_complete = on_complete;
    kio->ki_pos = pos;
    return write ? f->f_op->write_iter(kio, it) : f->f_op->read_iter(kio, it);
  }
  long wait_done() {
    std::unique_lock<std::mutex> g(box.mu);
    EXPECT_TRUE(box.cv.wait_for(g, std::chrono::seconds(10), [&] { return box.done; }));
    box.done = false;
    return box.res;
  }
};

TEST_F(QeltAio, EveryMountRunsAsynchronousRequestsAtOnce) {
  EXPECT_FALSE(app()->aio);
  pages_buf b(1);
  memset(b.base, 'a', 8192);
  struct kiocb kio;
  struct iovec iov;
  struct iov_iter it;
  EXPECT_EQ(submit(true, b.base, 8192, 512, &kio, &iov, &it), 8192);
  EXPECT_EQ(submit(false, b.base, 4096, 512, &kio, &iov, &it), 4096);
  EXPECT_EQ(box.calls, 0);
}

TEST_F(QeltAio, AlignedRequestsAreQueuedAndCompletedOthersRunAtOnce) {
  WRITE_ONCE(app()->aio, true);
  pages_buf w(1), r(1);
  for (int i = 0; i < 8192; i++) w.base[i] = (char)(i * 7 + 3);
  struct kiocb kio;
  struct iovec iov;
  struct iov_iter it;
  const long pins = kernel_internal::gup_pinned_pages();
  ASSERT_EQ(submit(true, w.base, 8192, 512, &kio, &iov, &it), -EIOCBQUEUED);
  EXPECT_EQ(wait_done(), 8192);
  ASSERT_EQ(submit(false, r.base, 8192, 512, &kio, &iov, &it), -EIOCBQUEUED);
  EXPECT_EQ(wait_done(), 8192);
  EXPECT_EQ(memcmp(r.base, w.base, 8192), 0);
  // The work item gives back its pins and its place after the completion.
  EXPECT_TRUE(eventually([&] {
    return kernel_internal::gup_pinned_pages() == pins && atomic64_read(&app()->conn.all_inflight_async_works) == 0;
  }));
  EXPECT_EQ(box.calls, 2);
  // A position or an address off the 512-byte grid runs in the caller.
  EXPECT_EQ(submit(false, r.base, 1024, 256, &kio, &iov, &it), 1024);
  EXPECT_EQ(submit(false, r.base + 100, 1024, 512, &kio, &iov, &it), 1024);
  EXPECT_EQ(submit(false, r.base, 1000, 512, &kio, &iov, &it), 1000);
  EXPECT_EQ(box.calls, 2);
}

TEST_F(QeltAio, ReadsPinTheUserPagesTheySpan) {
  pages_buf b(5);  // 32 pages
  struct row {
    size_t offset, len;
    int pages;
    bool allocated;
  } rows[] = {{512, 70144, 18, true}, {0, 8192, 2, false}};
  for (const row& x : rows) {
    struct iovec iov = {b.base + x.offset, x.len};
    struct aio_task task = {};
    iov_iter_init(&task.iter, ITER_DEST, &iov, 1, x.len);
    const long before = kernel_internal::gup_pinned_pages();
    ASSERT_EQ(aio_read_iter_get(&task), 0);
    EXPECT_EQ(task.nsegs, 1u);
    EXPECT_EQ(task.segs[0].npages, x.pages);
    EXPECT_EQ(task.segs[0].pinned, x.pages);
    EXPECT_EQ(task.segs[0].pages_allocated, x.allocated);
    EXPECT_EQ(kernel_internal::gup_pinned_pages() - before, x.pages);
    EXPECT_EQ(task.staged, x.len);
    // The bytes a read leaves in the kernel buffer reach the user's pages, as far as the result.
    memset(task.segs[0].buf, 'z', x.len);
    memset(b.base, 0, 32 * 4096);
    task.result = (ssize_t)(x.len - 1);
    EXPECT_EQ(aio_read_iter_process(&task), 0);
    EXPECT_EQ(b.base[x.offset], 'z');
    EXPECT_EQ(b.base[x.offset + x.len - 2], 'z');
    EXPECT_EQ(b.base[x.offset + x.len - 1], 0);
    EXPECT_EQ(aio_read_iter_put(&task), 0);
    EXPECT_EQ(kernel_internal::gup_pinned_pages(), before);
  }
  // Memory that cannot be pinned is refused and leaves no pin.
  std::string heap(8192, 'h');
  struct iovec iov = {heap.data(), 4096};
  struct aio_task task = {};
  iov_iter_init(&task.iter, ITER_DEST, &iov, 1, 4096);
  const long before = kernel_internal::gup_pinned_pages();
  EXPECT_EQ(aio_read_iter_get(&task), -EINVAL);
  EXPECT_EQ(kernel_internal::gup_pinned_pages(), before);
}

// Each segment of a vector is staged as its own, and empty ones are passed over.
TEST_F(QeltAio, ASegmentEachAndNoneForAnEmptyOne) {
  pages_buf b(1);
  struct iovec v[4] = {{nullptr, 0}, {b.base, 4096}, {b.base + 4096, 0}, {b.base + 4096, 4096}};
  struct aio_task task = {};
  iov_iter_init(&task.iter, ITER_DEST, v, 4, 8192);
  ASSERT_EQ(aio_read_iter_get(&task), 0);
  ASSERT_EQ(task.nsegs, 2u);
  EXPECT_EQ(task.segs[0].uaddr, reinterpret_cast<unsigned long>(b.base));
  EXPECT_EQ(task.segs[1].uaddr, reinterpret_cast<unsigned long>(b.base + 4096));
  EXPECT_EQ(task.segs[1].len, 4096u);
  EXPECT_EQ(task.staged, 8192u);
  EXPECT_EQ(aio_read_iter_put(&task), 0);
}

ssize_t failing_read(struct kiocb*, struct iov_iter*) { return -EIO; }

TEST_F(QeltAio, AFailedQueuedRequestCompletesWithMinusOne) {
  WRITE_ONCE(app()->aio, true);
  pages_buf b(0);
  struct iovec iov = {b.base, 4096};
  struct iov_iter it;
  iov_iter_init(&it, ITER_DEST, &iov, 1, 4096);
  struct kiocb kio;
  init_sync_kiocb(&kio, f);
  kio.ki_complete = on_complete;
  ASSERT_EQ(aio_rw_iter_async(&kio, &it, 0, failing_read), -EIOCBQUEUED);
  EXPECT_EQ(wait_done(), -1);
}

}  // namespace

// The page-cache mode of a kernel-level mount against an in-process devcluster: how written
// bytes wait in page ranges and leave in batches (request sizes as the storage servers saw them),
// readahead windows, the bypass threshold and O_DIRECT beside cached pages, ENOSPC and short
// writes from the servers, the dirty age and dirty limit on the virtual clock, two mounts kept
// coherent by open, and the burst buffer of small files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/dc_oss.h"
#include "kernel/dcache.h"
#include "kernel/filelock.h"
#include "kernel/host/kclock.h"
#include "kernel/namei.h"
#include "kernel/pagemap.h"
#include "kernel/path.h"
#include "kernel/uio.h"
#include "kernel/workqueue.h"
#include "kernel/writeback.h"
#include "source/app/app.h"
#include "source/app/config/cfg.h"
#include "source/fs/file_cache.h"
#include "source/fs/pagecache.h"
#include "tests/mount/qelt_mount_fixture.h"

namespace {

constexpr size_t kPage = 4096;
constexpr u64 kBigChunk = 4u << 20;  // one chunk holds every test file: request sizes are batch sizes

using qelt_test::pattern_bytes;
using qelt_test::wait_until;

struct QeltCache : qelt_test::qelt_mount_test {
  struct vfsmount* mnt2 = nullptr;
  void start(const std::vector<std::string>& cfg = {}) {
    std::vector<std::string> lines = {"client_cache_type = cache"};
    lines.insert(lines.end(), cfg.begin(), cfg.end());
    boot_and_mount("chunk_size " + std::to_string(kBigChunk) + "\n", lines);
  }
  void TearDown() override {
    kclock_set_virtual(false);
    writeback_set_dirty_background_pages(0);
    if (mnt2) kern_unmount(mnt2);
    qelt_mount_test::TearDown();
  }
  struct dentry* make(const std::string& name) {
    EXPECT_EQ(mkfile(root, name), 0u);
    return look(name);
  }
  struct dentry* look(const std::string& name, struct vfsmount* m = nullptr) {
    return qelt_test::look_up(m ? m : mnt, name);
  }
  struct file* open(struct dentry* d, int flags, struct vfsmount* m = nullptr) {
    return qelt_test::open_dentry(m ? m : mnt, d, flags);
  }
  static int close(struct file* f) { return qelt_test::close_file(f); }
  static ssize_t pwrite(struct file* f, const std::string& s, loff_t pos) {
    return qelt_test::file_io(f, true, {{(void*)s.data(), s.size()}}, pos);
  }
  static std::string pread(struct file* f, size_t n, loff_t pos, ssize_t* got_out = nullptr) {
    std::string s(n, '\x55');
    ssize_t got = qelt_test::file_io(f, false, {{s.data(), n}}, pos);
    if (got_out) *got_out = got;
    s.resize(got > 0 ? (size_t)got : 0);
    return s;
  }
  // Every storage server's request sizes, and forgetting them.
  std::vector<uint64_t> writes() {
    std::vector<uint64_t> all;
    for (u32 id : {3u, 4u})
      for (uint64_t n : cl.oss(id).write_sizes()) all.push_back(n);
    std::sort(all.begin(), all.end());
    return all;
  }
  std::vector<uint64_t> reads() {
    std::vector<uint64_t> all;
    for (u32 id : {3u, 4u})
      for (uint64_t n : cl.oss(id).read_sizes()) all.push_back(n);
    return all;
  }
  void clear_sizes() {
    for (u32 id : {3u, 4u}) cl.oss(id).clear_sizes();
  }
  void fault_all(int64_t result) {
    for (u32 id : {3u, 4u}) cl.oss(id).fault_write_result(0, result);
  }
  static struct qelt_inode* qi(struct dentry* d) { return QELT_I(d_inode(d)); }
  static struct page* cached(struct dentry* d, pgoff_t index) { return find_get_page(d_inode(d)->i_mapping, index); }
};

TEST_F(QeltCache, TheCacheModeTableAndSmallWritesBatchedUpTo256Pages) {
  start();
  struct dentry* d = make("seq");
  EXPECT_EQ(d_inode(d)->i_fop, &qelt_file_pagecache_ops);
  EXPECT_EQ(d_inode(d)->i_mapping->a_ops, &qelt_addrspace_ops);
  struct file* f = open(d, O_WRONLY);
  ASSERT_NE(f, nullptr);
  // 300 pages written 4 KiB at a time stay in the cache until fsync, then leave as 256 + 44.
  const std::string data = pattern_bytes(300 * kPage, 3);
  clear_sizes();
  for (size_t off = 0; off < data.size(); off += kPage)
    ASSERT_EQ(pwrite(f, data.substr(off, kPage), (loff_t)off), (ssize_t)kPage);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(i_size_read(d_inode(d)), (loff_t)data.size());
  EXPECT_EQ(vfs_fsync(f, 0), 0);
  EXPECT_EQ(writes(), (std::vector<uint64_t>{44 * kPage, 256 * kPage}));
  EXPECT_EQ(close(f), 0);
  f = open(d, O_RDONLY | O_DIRECT);
  EXPECT_TRUE(pread(f, data.size() + 10, 0) == data);
  close(f);
  dput(d);
}

TEST_F(QeltCache, RangesOfOnePageJoinAndAGapFlushesFirst) {
  start();
  struct dentry* d = make("ranges");
  struct file* f = open(d, O_RDWR);
  ASSERT_NE(f, nullptr);
  clear_sizes();
  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
  ASSERT_EQ(pwrite(f, a, 0), 100);
  ASSERT_EQ(pwrite(f, b, 100), 100);
  struct page* p = cached(d, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(qelt_page_has_range(p));
  EXPECT_EQ(qelt_page_range_first(p), 0u);
  EXPECT_EQ(qelt_page_range_last(p), 199u);
  EXPECT_TRUE(writes().empty());
  // Bytes 300-399 leave a gap: the old range goes out first.
  ASSERT_EQ(pwrite(f, c, 300), 100);
  EXPECT_EQ(writes(), (std::vector<uint64_t>{200}));
  EXPECT_EQ(qelt_page_range_first(p), 300u);
  EXPECT_EQ(qelt_page_range_last(p), 399u);
  // A write that encloses the range flushes it too.
  ASSERT_EQ(pwrite(f, std::string(350, 'd'), 250), 350);
  EXPECT_EQ(writes(), (std::vector<uint64_t>{100, 200}));
  EXPECT_EQ(qelt_page_range_first(p), 250u);
  EXPECT_EQ(qelt_page_range_last(p), 599u);
  put_page(p);
  // Reading the page writes its range, then reads the page whole (the gap reads as zeros).
  std::string want = a + b + std::string(50, '\0') + std::string(350, 'd');
  EXPECT_TRUE(pread(f, 1000, 0) == want);
  EXPECT_EQ(writes(), (std::vector<uint64_t>{100, 200, 350}));
  close(f);
  dput(d);
}

TEST_F(QeltCache, PagesWrittenWholeAreReadFromTheCacheAndPartlyWrittenOnesFromTheServers) {
  start();
  struct dentry* d = make("whole");
  struct file* f = open(d, O_RDWR);
  ASSERT_NE(f, nullptr);
  clear_sizes();
  // Page 0 written in two pieces that join to the whole page, page 1 whole at once, page 2 in part.
  const std::string data = pattern_bytes(2 * kPage + 100, 7);
  ASSERT_EQ(pwrite(f, data.substr(0, 1000), 0), 1000);
  struct page* p0 = cached(d, 0);
  ASSERT_NE(p0, nullptr);
  EXPECT_FALSE(PageUptodate(p0));
  ASSERT_EQ(pwrite(f, data.substr(1000, 2 * kPage - 1000), 1000), (ssize_t)(2 * kPage - 1000));
  ASSERT_EQ(pwrite(f, data.substr(2 * kPage), (loff_t)(2 * kPage)), 100);
  struct page* p1 = cached(d, 1);
  struct page* p2 = cached(d, 2);
  ASSERT_TRUE(p1 && p2);
  EXPECT_TRUE(PageUptodate(p0));
  EXPECT_TRUE(PageUptodate(p1));
  EXPECT_FALSE(PageUptodate(p2));
  EXPECT_TRUE(PageDirty(p0) && PageDirty(p1) && PageDirty(p2));
  // The whole pages read back from the cache, dirty, with no request to the servers.
  EXPECT_TRUE(pread(f, 2 * kPage, 0) == data.substr(0, 2 * kPage));
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(reads().empty());
  EXPECT_TRUE(PageDirty(p0) && PageDirty(p1));
  // The partly written page writes its range first, then comes from the servers.
  EXPECT_TRUE(pread(f, 200, (loff_t)(2 * kPage)) == data.substr(2 * kPage));
  EXPECT_EQ(writes(), (std::vector<uint64_t>{100}));
  // After writeback the servers hold every byte.
  EXPECT_EQ(vfs_fsync(f, 0), 0);
  put_page(p0);
  put_page(p1);
  put_page(p2);
  close(f);
  f = open(d, O_RDONLY | O_DIRECT);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(pread(f, data.size() + 10, 0) == data);
  close(f);
  dput(d);
}

TEST_F(QeltCache, SeamRuleAndRangesThatCannotBeSent) {
  start();
  struct page pages[8] = {};
  auto with = [&](int i, pgoff_t index, int first, int last) {
    pages[i].index = index;
    if (first >= 0) qelt_page_set_range(&pages[i], (u32)first, (u32)last);
    return &pages[i];
  };
  struct page* p10 = with(0, 10, 0, 4095);
  struct page* p11 = with(1, 11, 0, 4095);
  struct page* p12 = with(2, 12, 0, 100);
  struct page* p13 = with(3, 13, 0, 4095);
  struct page* p14 = with(4, 14, 0, 4095);
  struct page* p12b = with(5, 12, 5, 4095);
  struct page* bare = with(6, 12, -1, -1);
  const struct {
    struct page* last;
    u32 nr;
    struct page* next;
    bool split;
  } cases[] = {
      {nullptr, 0, p10, false}, {p10, 1, p11, false}, {p11, 2, p12, false}, {p12, 3, p13, true},
      {p12, 3, p14, true},      {p11, 2, p12b, true}, {p11, 2, bare, true}, {p11, 256, p12, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qelt_writepages_state_must_flush_before(c.last, c.nr, c.next), c.split)
        << "next " << c.next->index << " nr " << c.nr;
  // A batch whose page range ends before it begins is refused, not sent.
  struct dentry* d = make("seam");
  struct page* real = grab_cache_page(d_inode(d)->i_mapping, 0);
  ASSERT_NE(real, nullptr);
  qelt_page_set_range(real, 200, 100);
  struct writepages_ctl ctl = {};
  struct writepages_state* st = writepages_state_alloc(&ctl);
  st->pages[0] = real;
  st->nr_pages = 1;
  s64 off = 0;
  size_t bytes = 0;
  EXPECT_EQ(qelt_writepages_prepare(st, &off, &bytes), -EIO);
  mempool_free(st, qelt_pcache_pool);
  ClearPagePrivate(real);
  unlock_page(real);
  put_page(real);
  dput(d);
}

TEST_F(QeltCache, ReadaheadWindowsGrowOnSequentialReads) {
  start();
  struct dentry* d = make("ra");
  const std::string data = pattern_bytes(3 << 20, 5);
  struct file* w = open(d, O_WRONLY | O_DIRECT);
  ASSERT_EQ(pwrite(w, data, 0), (ssize_t)data.size());
  close(w);
  clear_sizes();
  struct file* r = open(d, O_RDONLY);
  std::string got;
  for (size_t off = 0; off < data.size(); off += 65536) got += pread(r, 65536, (loff_t)off);
  EXPECT_TRUE(got == data);
  const std::vector<uint64_t> sizes = reads();
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_LT(sizes.front(), 256 * kPage);
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 256 * kPage);
  // Warm re-reads come from the cache.
  clear_sizes();
  EXPECT_TRUE(pread(r, 65536, 65536) == data.substr(65536, 65536));
  EXPECT_TRUE(reads().empty());
  close(r);
  dput(d);
}

// A random read misses one page at a time and is read by the reader itself: it needs neither a
// window of pages it did not ask for nor a free worker of the mount's "iq" queue, which here is
// kept busy the whole time.
TEST_F(QeltCache, RandomReadsReadTheirOwnPageInTheReader) {
  start();
  struct dentry* d = make("rand");
  const std::string data = pattern_bytes(3 << 20, 9);
  struct file* w = open(d, O_WRONLY | O_DIRECT);
  ASSERT_EQ(pwrite(w, data, 0), (ssize_t)data.size());
  close(w);
  struct app* app = qelt_inode_app(d_inode(d));
  struct blocker {
    struct work_struct work;
    std::atomic<bool>* go;
  };
  std::atomic<bool> go{false};
  std::atomic<int> busy{0};
  static std::atomic<int>* s_busy;
  s_busy = &busy;
  std::vector<blocker> blockers((size_t)num_online_cpus());
  for (blocker& b : blockers) {
    b.go = &go;
    INIT_WORK(&b.work, [](struct work_struct* work) {
      blocker* me = container_of(work, blocker, work);
      s_busy->fetch_add(1);
      while (!me->go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    queue_work(app->iq_wq, &b.work);
  }
  ASSERT_TRUE(wait_until([&] { return busy.load() == (int)blockers.size(); }));
  clear_sizes();
  struct file* r = open(d, O_RDONLY);
  std::atomic<int> ok{0};
  std::thread reader([&] {
    for (pgoff_t idx : {700u, 13u, 402u, 91u, 250u})
      if (pread(r, kPage, (loff_t)(idx * kPage)) == data.substr(idx * kPage, kPage)) ok++;
  });
  const bool done = wait_until([&] { return ok.load() == 5; });
  go = true;
  reader.join();
  flush_workqueue(app->iq_wq);
  EXPECT_TRUE(done) << "random reads waited for the iq queue";
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(reads(), std::vector<uint64_t>(5, kPage));
  close(r);
  dput(d);
}

TEST_F(QeltCache, BypassThresholdAndODirectBesideCachedPages) {
  start({"client_cache_threshold = 65536"});
  struct dentry* d = make("bypass");
  struct file* f = open(d, O_RDWR);
  ASSERT_NE(f, nullptr);
  clear_sizes();
  const std::string at = pattern_bytes(65536, 7), over = pattern_bytes(65537, 8);
  ASSERT_EQ(pwrite(f, at, 0), 65536);
  EXPECT_TRUE(writes().empty());  // the threshold itself is cached
  ASSERT_EQ(pwrite(f, over, 65536), 65537);
  EXPECT_EQ(writes(), (std::vector<uint64_t>{65537}));  // one more byte goes straight out
  // A read above the threshold writes the cache back first, then reads directly.
  clear_sizes();
  ssize_t n = 0;
  EXPECT_TRUE(pread(f, 65537 + 65536, 0, &n) == at + over);
  EXPECT_EQ(writes(), (std::vector<uint64_t>{65536}));
  // O_DIRECT on a second descriptor sees the dirty bytes of the first, and the first's cached
  // pages see what O_DIRECT wrote.
  ASSERT_EQ(pwrite(f, std::string(10, 'x'), 5), 10);
  struct file* dio = open(d, O_RDWR | O_DIRECT);
  ASSERT_NE(dio, nullptr);
  EXPECT_EQ(pread(dio, 20, 0), at.substr(0, 5) + std::string(10, 'x') + at.substr(15, 5));
  ASSERT_EQ(pwrite(dio, std::string(4, 'y'), 8192), 4);
  EXPECT_EQ(pread(f, 6, 8191), at.substr(8191, 1) + "yyyy" + at.substr(8196, 1));
  close(dio);
  close(f);
  // O_APPEND with O_DIRECT is refused in this mode.
  struct path p = {mnt, d};
  struct file* bad = dentry_open(&p, O_WRONLY | O_APPEND | O_DIRECT, current_cred());
  EXPECT_EQ(PTR_ERR(bad), -EINVAL);
  EXPECT_FALSE(log_lines_with("unsupport O_APPEND with O_DIRECT in cache mode").empty());
  dput(d);
}

TEST_F(QeltCache, ServerFaultsEnospcOnceShortWritesRedirtyTheRest) {
  start();
  struct dentry* d = make("faults");
  struct file* f = open(d, O_RDWR);
  ASSERT_NE(f, nullptr);
  // A short answer of 5000 bytes for two whole pages: page 0 is done, page 1 stays dirty.
  const std::string two = pattern_bytes(2 * kPage, 11);
  ASSERT_EQ(pwrite(f, two, 0), (ssize_t)two.size());
  fault_all(5000);
  vfs_fsync(f, 0);
  struct page* p0 = cached(d, 0);
  struct page* p1 = cached(d, 1);
  ASSERT_TRUE(p0 && p1);
  EXPECT_FALSE(PagePrivate(p0));
  EXPECT_TRUE(PageDirty(p1) && qelt_page_has_range(p1));
  EXPECT_FALSE(PageError(p1));
  put_page(p0);
  put_page(p1);
  fault_all(0);
  EXPECT_EQ(vfs_fsync(f, 0), 0);
  // ENOSPC: the batch is dropped, fsync reports it once, then the next write fails once.
  ASSERT_EQ(pwrite(f, std::string(100, 'z'), 0), 100);
  fault_all(-14);
  EXPECT_EQ(vfs_fsync(f, 0), -ENOSPC);
  EXPECT_EQ(vfs_fsync(f, 0), 0);
  fault_all(0);
  EXPECT_EQ(pwrite(f, "q", 0), -ENOSPC);
  EXPECT_EQ(pwrite(f, "q", 0), 1);
  EXPECT_EQ(vfs_fsync(f, 0), 0);
  // Through close: the flush reports it.
  ASSERT_EQ(pwrite(f, std::string(100, 'w'), 0), 100);
  fault_all(-14);
  EXPECT_EQ(close(f), -ENOSPC);
  fault_all(0);
  // What the servers hold: the byte written after the drop, and the page redirtied after the
  // short answer (the short answer's own bytes were discarded by the fault).
  f = open(d, O_RDONLY | O_DIRECT);
  const std::string got = pread(f, 2 * kPage, 0);
  ASSERT_EQ(got.size(), 2 * kPage);
  EXPECT_EQ(got[0], 'q');
  EXPECT_TRUE(got.substr(kPage) == two.substr(kPage));
  close(f);
  dput(d);
}

TEST_F(QeltCache, DirtyPagesLeaveAtTheDirtyAgeAndUnderTheDirtyLimit) {
  start();
  struct dentry* d = make("aged");
  struct file* f = open(d, O_WRONLY);
  ASSERT_NE(f, nullptr);
  kclock_set_virtual(true);
  clear_sizes();
  ASSERT_EQ(pwrite(f, std::string(kPage, 'a'), 0), (ssize_t)kPage);
  kclock_advance_ms(20000);
  EXPECT_TRUE(writes().empty());
  kclock_advance_ms(16000);
  EXPECT_TRUE(wait_until([&] { return writes() == std::vector<uint64_t>{kPage}; })) << writes().size();
  // Above the dirty limit the flusher starts at once, without any time passing.
  clear_sizes();
  writeback_set_dirty_background_pages(8);
  for (int i = 0; i < 32; i++) ASSERT_EQ(pwrite(f, std::string(kPage, 'b'), (loff_t)(i + 1) * kPage), (ssize_t)kPage);
  EXPECT_TRUE(wait_until([&] { return !writes().empty(); }));
  close(f);
  dput(d);
}

TEST_F(QeltCache, AFileWrittenOnOneMountIsReadFreshOnTheOtherAfterOpen) {
  start();
  mnt2 = mount("qelt:/", options());
  ASSERT_NE(mnt2, nullptr);
  struct dentry* d = make("shared");
  struct dentry* d2 = look("shared", mnt2);
  const std::string one = pattern_bytes(3 * kPage, 21), two = pattern_bytes(3 * kPage, 22);
  struct file* w = open(d, O_WRONLY);
  ASSERT_EQ(pwrite(w, one, 0), (ssize_t)one.size());
  EXPECT_EQ(close(w), 0);
  struct file* r = open(d2, O_RDONLY, mnt2);
  EXPECT_TRUE(pread(r, one.size(), 0) == one);
  close(r);
  w = open(d, O_WRONLY);
  ASSERT_EQ(pwrite(w, two, 0), (ssize_t)two.size());
  EXPECT_EQ(close(w), 0);
  // The second mount still holds the old pages; its open sees the new version and drops them.
  r = open(d2, O_RDONLY, mnt2);
  EXPECT_TRUE(pread(r, two.size(), 0) == two);
  // A lock starts from a fresh cache too; a lock type that is none of the three is refused.
  struct file_lock fl = {};
  fl.fl_type = 77;
  EXPECT_EQ(qelt_flock(r, F_SETLK, &fl), -EINVAL);
  close(r);
  dput(d2);
  dput(d);
}

TEST_F(QeltCache, BurstBufferOfSmallFilesHoldsWholePagesAndReadsClampedAtTheSize) {
  start({"enable_burst_buff = true"});
  struct dentry* d = make("burst");
  const std::string data = pattern_bytes(3 * kPage + 100, 31);
  struct file* w = open(d, O_WRONLY | O_DIRECT);
  ASSERT_EQ(pwrite(w, data, 0), (ssize_t)data.size());
  close(w);
  struct file* f = open(d, O_RDWR);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(pread(f, data.size(), 0) == data);
  EXPECT_TRUE(qi(d)->burst_present);
  clear_sizes();
  // Served from the image, and never past the end of the file.
  ssize_t n = 0;
  EXPECT_EQ(pread(f, 2 * kPage, (loff_t)data.size() - 100, &n), data.substr(data.size() - 100));
  EXPECT_EQ(n, 100);
  EXPECT_TRUE(reads().empty());
  // A whole-page write is held from writeback until the cached range is released.
  const std::string page = pattern_bytes(kPage, 32);
  ASSERT_EQ(pwrite(f, page, (loff_t)kPage), (ssize_t)kPage);
  EXPECT_EQ(filemap_fdatawrite(d_inode(d)->i_mapping), 0);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(vfs_fsync(f, 0), 0);
  EXPECT_EQ(writes(), (std::vector<uint64_t>{kPage}));
  EXPECT_EQ(close(f), 0);
  EXPECT_FALSE(qi(d)->burst_present);
  dput(d);
}

TEST_F(QeltCache, FlushBumpsTheVersionOnlyAfterWritesAndAFailedLastReleaseKeepsTheSize) {
  start();
  struct dentry* d = make("versions");
  // A descriptor that wrote nothing flushes without a request; one that wrote bumps once.
  struct file* f = open(d, O_RDWR);
  ASSERT_NE(f, nullptr);
  const u64 v0 = qi(d)->file_version;
  EXPECT_EQ(filp_flush(f, nullptr), 0);
  EXPECT_EQ(qi(d)->file_version, v0);
  ASSERT_EQ(pwrite(f, std::string(5000, 'v'), 0), 5000);
  EXPECT_EQ(filp_flush(f, nullptr), 0);
  EXPECT_EQ(qi(d)->file_version, v0 + 1);
  EXPECT_EQ(filp_flush(f, nullptr), 0);
  EXPECT_EQ(qi(d)->file_version, v0 + 1);
  // Writeback that keeps failing, and a fatal signal that ends the retries at once: the dirty
  // bytes are dropped at the last close, the size stays, the attributes are asked again.
  ASSERT_EQ(pwrite(f, std::string(3000, 'w'), 5000), 3000);
  fault_all(-5);
  current->sigkill.store(true);
  EXPECT_NE(filp_flush(f, nullptr), 0);
  fput(f);
  current->sigkill.store(false);
  fault_all(0);
  EXPECT_EQ(i_size_read(d_inode(d)), 8000);
  EXPECT_EQ(d_inode(d)->i_mapping->nrpages, 0u);
  EXPECT_EQ(qi(d)->attr_time.sec, 0);
  EXPECT_FALSE(log_lines_with("flush pagecache failed finaly and force to dropcaches").empty());
  dput(d);
}

TEST_F(QeltCache, ATruncatingOpenDropsWhatAnotherDescriptorLeftDirty) {
  start();
  mnt2 = mount("qelt:/", options());
  ASSERT_NE(mnt2, nullptr);
  struct dentry* d = make("cut");
  struct dentry* d2 = look("cut", mnt2);
  struct file* a = open(d, O_RDWR);
  ASSERT_EQ(pwrite(a, "old dirty bytes", 0), 15);
  // The other mount moves the version, so the truncating open acquires the file afresh.
  struct file* b = open(d2, O_WRONLY, mnt2);
  ASSERT_EQ(pwrite(b, "X", 0), 1);
  EXPECT_EQ(close(b), 0);
  struct file* t = open(d, O_WRONLY | O_TRUNC);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(close(t), 0);
  EXPECT_EQ(close(a), 0);
  struct file* r = open(d2, O_RDONLY | O_DIRECT, mnt2);
  EXPECT_EQ(pread(r, 100, 0), "");
  close(r);
  dput(d2);
  dput(d);
}

// Pages that writeback drops, after 1025 failed batches or at one descriptor's last close, are
// reported to every other descriptor once, and a whole page dropped is read from the servers.
TEST_F(QeltCache, DroppedPagesReachEveryDescriptorAndAreReadFromTheServersAgain) {
  start();
  struct dentry* d = make("lost");
  struct file* w = open(d, O_WRONLY | O_DIRECT);
  ASSERT_EQ(pwrite(w, std::string(2 * kPage, 's'), 0), (ssize_t)(2 * kPage));
  close(w);
  struct file* a = open(d, O_RDWR);
  struct file* b = open(d, O_RDWR);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(pwrite(a, std::string(kPage, 'a'), 0), (ssize_t)kPage);
  qi(d)->nr_eio_writeback_pages.store(1025);
  fault_all(-5);
  EXPECT_EQ(vfs_fsync(a, 0), -EIO);
  EXPECT_EQ(qi(d)->nr_eio_writeback_pages.load(), 0);
  fault_all(0);
  EXPECT_EQ(pread(a, 4, 0), "ssss");
  EXPECT_EQ(vfs_fsync(b, 0), -EIO);
  EXPECT_EQ(vfs_fsync(b, 0), 0);
  // A last close that gives up (a fatal signal ends its retries) drops b's pages: a hears of it.
  ASSERT_EQ(pwrite(b, std::string(100, 'b'), (loff_t)kPage), 100);
  fault_all(-5);
  current->sigkill.store(true);
  EXPECT_NE(filp_flush(b, nullptr), 0);
  fput(b);
  current->sigkill.store(false);
  fault_all(0);
  EXPECT_EQ(close(a), -EIO);
  dput(d);
}

}  // namespace

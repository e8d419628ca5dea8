// The page cache against a recording fake file system: write and read loops, short copies,
// readahead windows, the writeback walk and its data-integrity waits, the folio lock handed
// between threads, writeback errors reported once per opener, truncation and invalidation,
// and the flusher's dirty age and dirty limit on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/backing-dev.h"
#include "kernel/completion.h"
#include "kernel/fs.h"
#include "kernel/host/kmm.h"
#include "kernel/pagemap.h"
#include "kernel/uio.h"
#include "kernel/workqueue.h"
#include "kernel/writeback.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using qelt_test::wait_until;

// The fake file system: its "server" copy of the file, a log of the calls the cache made, and
// switches for the behaviours under test.
struct fake_fs {
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<char> store;
  bool refuse_short = false;      // write_end takes nothing of a short copy
  bool async_writeback = false;   // writeback ends on a worker, which also unlocks the folio
  bool hold_writeback = false;    // async writeback waits for `release`
  bool unlock_at_submit = false;  // async writeback unlocks the folio when it is queued instead
  bool readahead_fails = false;   // readahead leaves its folios not uptodate
  bool async_readahead = false;   // readahead fills its folios on a worker (after `release`)
  int write_error = 0;            // writeback fails with this (the data is dropped)
  int launder_error = 0;
  struct completion release;
  struct workqueue_struct* io_wq = nullptr;
  std::atomic<int> in_flight{0};

  void add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu);
    auto l = log;
    log.clear();
    return l;
  }
  std::vector<std::string> with_prefix(const std::string& p) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> r;
    for (auto& s : log)
      if (s.rfind(p, 0) == 0) r.push_back(s);
    return r;
  }
};
fake_fs* g_fs;

void fill_from_store(struct folio* folio) {
  std::lock_guard<std::mutex> g(g_fs->mu);
  char* a = static_cast<char*>(folio_address(folio));
  memset(a, 0, PAGE_SIZE);
  size_t pos = (size_t)folio_pos(folio);
  if (pos < g_fs->store.size()) memcpy(a, g_fs->store.data() + pos, std::min(PAGE_SIZE, g_fs->store.size() - pos));
}

void copy_to_store(struct folio* folio) {
  struct inode* inode = folio->mapping->host;
  size_t pos = (size_t)folio_pos(folio);
  size_t end = std::min((size_t)i_size_read(inode), pos + PAGE_SIZE);
  std::lock_guard<std::mutex> g(g_fs->mu);
  if (end <= pos) return;
  if (g_fs->store.size() < end) g_fs->store.resize(end);
  memcpy(g_fs->store.data() + pos, folio_address(folio), end - pos);
}

int fake_write_begin(struct file*, struct address_space* mapping, loff_t pos, unsigned len, struct page** pagep,
                     void**) {
  g_fs->add("wb " + std::to_string(pos) + " " + std::to_string(len));
  struct page* page = grab_cache_page_write_begin(mapping, (pgoff_t)(pos >> PAGE_SHIFT));
  if (!page) return -ENOMEM;
  if (!PageUptodate(page) && len != PAGE_SIZE) {
    fill_from_store(page_folio(page));
    SetPageUptodate(page);
  }
  *pagep = page;
  return 0;
}

int fake_write_end(struct file*, struct address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                   struct page* page, void*) {
  g_fs->add("we " + std::to_string(pos) + " " + std::to_string(len) + " " + std::to_string(copied));
  if (copied < len && g_fs->refuse_short) {
    unlock_page(page);
    put_page(page);
    return 0;
  }
  SetPageUptodate(page);
  set_page_dirty(page);
  if (pos + (loff_t)copied > i_size_read(mapping->host)) i_size_write(mapping->host, pos + (loff_t)copied);
  unlock_page(page);
  put_page(page);
  return (int)copied;
}

struct io_item {
  struct work_struct work;
  struct folio* folio;
};

// Ends the writeback of one folio: its bytes reach the store, or the error is recorded and
// the data dropped; then the folio is unlocked, by whichever thread runs this.
void finish_write(struct folio* folio) {
  if (g_fs->write_error)
    mapping_set_error(folio->mapping, g_fs->write_error);
  else
    copy_to_store(folio);
  folio_end_writeback(folio);
  if (!g_fs->unlock_at_submit) folio_unlock(folio);
}

void io_work(struct work_struct* w) {
  io_item* it = container_of(w, io_item, work);
  if (g_fs->hold_writeback) wait_for_completion(&g_fs->release);
  // Counted out before the folio is released: a waiter woken by the end of writeback may look.
  g_fs->in_flight--;
  finish_write(it->folio);
  delete it;
}

int fake_writepage_cb(struct folio* folio, struct writeback_control* wbc, void*) {
  g_fs->add("wp " + std::to_string(folio->index) + (wbc->sync_mode == WB_SYNC_ALL ? " all" : " none"));
  folio_start_writeback(folio);
  if (!g_fs->async_writeback) {
    finish_write(folio);
    return 0;
  }
  auto* it = new io_item;
  it->folio = folio;
  INIT_WORK(&it->work, io_work);
  g_fs->in_flight++;
  queue_work(g_fs->io_wq, &it->work);
  if (g_fs->unlock_at_submit) folio_unlock(folio);
  return 0;
}

int fake_writepages(struct address_space* mapping, struct writeback_control* wbc) {
  return write_cache_pages(mapping, wbc, fake_writepage_cb, nullptr);
}

int fake_read_folio(struct file*, struct folio* folio) {
  g_fs->add("rf " + std::to_string(folio->index));
  fill_from_store(folio);
  folio_mark_uptodate(folio);
  folio_unlock(folio);
  return 0;
}

struct ra_item {
  struct work_struct work;
  std::vector<struct page*> pages;  // locked, with readahead's reference
};

void ra_work(struct work_struct* w) {
  ra_item* it = container_of(w, ra_item, work);
  wait_for_completion(&g_fs->release);
  g_fs->in_flight--;  // before any page unlocks, as for writes
  for (struct page* p : it->pages) {
    if (!g_fs->readahead_fails) {
      fill_from_store(page_folio(p));
      SetPageUptodate(p);
    }
    unlock_page(p);
    put_page(p);
  }
  delete it;
}

void fake_readahead(struct readahead_control* rac) {
  g_fs->add("ra " + std::to_string(readahead_index(rac)) + " " + std::to_string(readahead_count(rac)));
  if (g_fs->async_readahead) {
    auto* it = new ra_item;
    struct page* p;
    while ((p = readahead_page(rac)) != nullptr) it->pages.push_back(p);
    INIT_WORK(&it->work, ra_work);
    g_fs->in_flight++;
    queue_work(g_fs->io_wq, &it->work);
    return;
  }
  struct folio* folio;
  while ((folio = readahead_folio(rac)) != nullptr) {
    if (!g_fs->readahead_fails) {
      fill_from_store(folio);
      folio_mark_uptodate(folio);
    }
    folio_unlock(folio);
  }
}

int fake_launder_folio(struct folio* folio) {
  g_fs->add("launder " + std::to_string(folio->index));
  if (g_fs->launder_error) return g_fs->launder_error;
  if (folio_clear_dirty_for_io(folio)) copy_to_store(folio);
  return 0;
}

void fake_invalidate_folio(struct folio* folio, size_t offset, size_t len) {
  g_fs->add("inv " + std::to_string(folio->index) + " " + std::to_string(offset) + " " + std::to_string(len));
  if (offset == 0 && len == PAGE_SIZE) folio_clear_private(folio);
}

bool fake_release_folio(struct folio* folio, gfp_t) {
  g_fs->add("release " + std::to_string(folio->index));
  folio_clear_private(folio);
  return true;
}

ssize_t fake_direct_IO(struct kiocb* iocb, struct iov_iter* iter) {
  const bool w = iov_iter_rw(iter) == WRITE;
  size_t n = iov_iter_count(iter);
  size_t pos = (size_t)iocb->ki_pos;
  g_fs->add(std::string("dio ") + (w ? "w " : "r ") + std::to_string(pos) + " " + std::to_string(n));
  std::lock_guard<std::mutex> g(g_fs->mu);
  if (w) {
    if (g_fs->store.size() < pos + n) g_fs->store.resize(pos + n);
    return (ssize_t)copy_from_iter(g_fs->store.data() + pos, n, iter);
  }
  if (pos >= g_fs->store.size()) return 0;
  return (ssize_t)copy_to_iter(g_fs->store.data() + pos, std::min(n, g_fs->store.size() - pos), iter);
}

const struct address_space_operations fake_aops = {
    .read_folio = fake_read_folio,
    .writepages = fake_writepages,
    .dirty_folio = filemap_dirty_folio,
    .readahead = fake_readahead,
    .write_begin = fake_write_begin,
    .write_end = fake_write_end,
    .invalidate_folio = fake_invalidate_folio,
    .release_folio = fake_release_folio,
    .direct_IO = fake_direct_IO,
    .launder_folio = fake_launder_folio,
};

// A file system with writepage only: do_writepages walks for it. It gives folios back dirty
// while `redirty` is set and fails with `writepage_error` when that is set.
bool g_redirty;
int g_writepage_error;
int fake_writepage(struct page* page, struct writeback_control* wbc) {
  g_fs->add("wp1 " + std::to_string(page->index));
  if (g_redirty) {
    redirty_page_for_writepage(wbc, page);
    unlock_page(page);
    return 0;
  }
  if (g_writepage_error) {
    unlock_page(page);
    return g_writepage_error;
  }
  set_page_writeback(page);
  finish_write(page_folio(page));
  return 0;
}
struct address_space_operations writepage_only_aops() {
  struct address_space_operations ops = fake_aops;
  ops.writepages = nullptr;
  ops.writepage = fake_writepage;
  return ops;
}

// One inode of the fake file system and files open on it.
struct test_inode {
  struct inode* inode;
  explicit test_inode(loff_t size = 0, struct super_block* sb = nullptr) : inode(new struct inode()) {
    inode_init_once(inode);
    inode->i_data.host = inode;
    inode->i_data.a_ops = &fake_aops;
    inode->i_mapping = &inode->i_data;
    inode->i_mode = S_IFREG | 0644;
    inode->i_sb = sb;
    i_size_write(inode, size);
  }
  ~test_inode() {
    truncate_inode_pages_final(inode->i_mapping);
    delete inode;
  }
  struct address_space* mapping() {
    return inode->i_mapping;
  }
  void open(struct file* f) {
    f->f_inode = inode;
    f->f_mapping = inode->i_mapping;
    f->f_mode = FMODE_READ | FMODE_WRITE;
    file_ra_state_init(&f->f_ra, f->f_mapping);
    f->f_wb_err = filemap_sample_wb_err(f->f_mapping);
  }
};

ssize_t write_at(struct file* f, loff_t pos, const std::string& data) {
  struct kiocb kiocb = {};
  kiocb.ki_filp = f;
  kiocb.ki_pos = pos;
  struct iov_iter it;
  iov_iter_ubuf(&it, ITER_SOURCE, const_cast<char*>(data.data()), data.size());
  return generic_perform_write(&kiocb, &it);
}

std::string read_at(struct file* f, loff_t pos, size_t len, ssize_t* res = nullptr) {
  std::string out(len, '\0');
  struct kiocb kiocb = {};
  kiocb.ki_filp = f;
  kiocb.ki_pos = pos;
  struct iov_iter it;
  iov_iter_ubuf(&it, ITER_DEST, out.data(), len);
  ssize_t r = filemap_read(&kiocb, &it, 0);
  if (res) *res = r;
  out.resize(r > 0 ? (size_t)r : 0);
  return out;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + seed) % 26);
  return s;
}

void* bad_user_address() { return reinterpret_cast<void*>(TASK_SIZE_MAX + PAGE_SIZE); }

class PageCache : public ::testing::Test {
 protected:
  fake_fs fs;
  void SetUp() override {
    g_fs = &fs;
    init_completion(&fs.release);
    fs.io_wq = alloc_workqueue("fakeio", WQ_UNBOUND, 4);
    ASSERT_NE(fs.io_wq, nullptr);
  }
  void TearDown() override {
    complete_all(&fs.release);
    destroy_workqueue(fs.io_wq);
    g_fs = nullptr;
  }
};

TEST_F(PageCache, WriteAndReadLoopsThroughTheCacheAndBackToTheStore) {
  // (write chunk, read chunk, start offset): chunks that straddle pages from either side.
  struct loop_case {
    size_t wchunk, rchunk;
    loff_t start;
  } cases[] = {{1000, 4096, 0}, {4096, 1000, 0}, {3000, 7000, 100}, {8192 + 17, 4095, 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("wchunk " + std::to_string(c.wchunk) + " rchunk " + std::to_string(c.rchunk));
    fs.store.clear();
    test_inode ti;
    struct file f = {};
    ti.open(&f);
    const unsigned long dirty0 = global_node_page_state(NR_FILE_DIRTY);
    const std::string data = pattern(4 * PAGE_SIZE - 333, (unsigned)c.wchunk);
    for (size_t off = 0; off < data.size(); off += c.wchunk)
      ASSERT_EQ(write_at(&f, c.start + (loff_t)off, data.substr(off, c.wchunk)),
                (ssize_t)std::min(c.wchunk, data.size() - off));
    const loff_t end = c.start + (loff_t)data.size();
    EXPECT_EQ(i_size_read(ti.inode), end);
    const unsigned long pages = (unsigned long)((end + (loff_t)PAGE_SIZE - 1) >> PAGE_SHIFT);
    EXPECT_EQ(ti.mapping()->nrpages, pages);
    EXPECT_TRUE(mapping_tagged(ti.mapping(), PAGECACHE_TAG_DIRTY));
    EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), dirty0 + pages);

    std::string back;
    for (loff_t pos = c.start; pos < end; pos += (loff_t)c.rchunk) back += read_at(&f, pos, c.rchunk);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(fs.with_prefix("rf ").empty() && fs.with_prefix("ra ").empty()) << "dirty data read from the store";

    ASSERT_EQ(filemap_write_and_wait(ti.mapping()), 0);
    EXPECT_FALSE(mapping_tagged(ti.mapping(), PAGECACHE_TAG_DIRTY));
    EXPECT_FALSE(mapping_tagged(ti.mapping(), PAGECACHE_TAG_WRITEBACK));
    EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), dirty0);
    ASSERT_EQ(fs.store.size(), (size_t)end);
    EXPECT_EQ(std::string(fs.store.begin() + c.start, fs.store.end()), data);
    // Reading at and past the end gives nothing.
    ssize_t r = -1;
    EXPECT_EQ(read_at(&f, end, 10, &r), "");
    EXPECT_EQ(r, 0);
  }
}

TEST_F(PageCache, ShortCopiesAreRetriedWithWhatCouldBeCopied) {
  test_inode ti;
  struct file f = {};
  ti.open(&f);
  fs.refuse_short = true;
  // 100 good bytes, then memory that is not the caller's.
  std::string good = pattern(100, 1);
  struct iovec iov[2] = {{good.data(), 100}, {bad_user_address(), 100}};
  struct iov_iter it;
  iov_iter_init(&it, ITER_SOURCE, iov, 2, 200);
  struct kiocb kiocb = {};
  kiocb.ki_filp = &f;
  ASSERT_EQ(generic_perform_write(&kiocb, &it), 100);
  EXPECT_EQ(kiocb.ki_pos, 100);
  EXPECT_EQ(fs.take(), (std::vector<std::string>{"wb 0 200", "we 0 200 100", "wb 0 100", "we 0 100 100"}));
  EXPECT_EQ(read_at(&f, 0, 200), good);

  // Nothing readable at all: -EFAULT before write_begin, nothing written.
  struct iov_iter bad;
  iov_iter_ubuf(&bad, ITER_SOURCE, bad_user_address(), 50);
  kiocb.ki_pos = 0;
  EXPECT_EQ(generic_perform_write(&kiocb, &bad), -EFAULT);
  EXPECT_TRUE(fs.with_prefix("wb").empty());

  // A read into a buffer that ends in bad memory copies what fits.
  std::string out(100, '\0');
  struct iovec riov[2] = {{out.data(), 60}, {bad_user_address(), 40}};
  struct iov_iter rit;
  iov_iter_init(&rit, ITER_DEST, riov, 2, 100);
  kiocb.ki_pos = 0;
  EXPECT_EQ(filemap_read(&kiocb, &rit, 0), 60);
  EXPECT_EQ(out.substr(0, 60), good.substr(0, 60));
}

TEST_F(PageCache, SequentialReadsGrowTheReadaheadWindowAtTheMarker) {
  fs.store = std::vector<char>(128 * PAGE_SIZE, 'x');
  test_inode ti(128 * PAGE_SIZE);
  struct file f = {};
  ti.open(&f);
  ASSERT_EQ(f.f_ra.ra_pages, 32u);
  for (loff_t pos = 0; pos < 128 * (loff_t)PAGE_SIZE; pos += PAGE_SIZE)
    ASSERT_EQ(read_at(&f, pos, PAGE_SIZE).size(), PAGE_SIZE);
  // 4 pages with the marker at 1; then 8, 16, 32 and 32 pages, each started at the marker of
  // the last; the end of the file cuts the last window.
  EXPECT_EQ(fs.with_prefix("ra "),
            (std::vector<std::string>{"ra 0 4", "ra 4 8", "ra 12 16", "ra 28 32", "ra 60 32", "ra 92 32", "ra 124 4"}));
  EXPECT_TRUE(fs.with_prefix("rf ").empty());
}

TEST_F(PageCache, RandomReadsReadOnlyWhatTheyAskAndFailedReadaheadFallsBackToReadFolio) {
  fs.store = std::vector<char>(64 * PAGE_SIZE, 'y');
  test_inode ti(64 * PAGE_SIZE);
  struct file f = {};
  ti.open(&f);
  read_at(&f, 50 * PAGE_SIZE, 10);
  read_at(&f, 10 * PAGE_SIZE, 10);
  EXPECT_EQ(fs.with_prefix("ra "), (std::vector<std::string>{"ra 50 1", "ra 10 1"}));

  // Readahead that reads nothing: each page is read on its own when the reader reaches it.
  fs.take();
  fs.readahead_fails = true;
  EXPECT_EQ(read_at(&f, 0, 2 * PAGE_SIZE), std::string(2 * PAGE_SIZE, 'y'));
  EXPECT_EQ(fs.take(), (std::vector<std::string>{"ra 0 4", "rf 0", "rf 1"}));

  // FMODE_RANDOM: no window even for a sequential start.
  test_inode t2(64 * PAGE_SIZE);
  struct file f2 = {};
  t2.open(&f2);
  f2.f_mode |= FMODE_RANDOM;
  fs.readahead_fails = false;
  read_at(&f2, 0, 3 * PAGE_SIZE);
  EXPECT_EQ(fs.with_prefix("ra "), (std::vector<std::string>{"ra 0 3"}));
}

TEST_F(PageCache, ReadersWaitForReadaheadOnWorkersAndReadWhatItLeft) {
  fs.store = std::vector<char>(8 * PAGE_SIZE, 'z');
  fs.async_readahead = true;
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "readahead fails" : "readahead reads");
    reinit_completion(&fs.release);
    fs.readahead_fails = fails;
    fs.take();
    test_inode ti(8 * PAGE_SIZE);
    struct file f = {};
    ti.open(&f);
    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      got = read_at(&f, 0, 2 * PAGE_SIZE);
      done = true;
    });
    // The reader sleeps on the first folio, locked by the readahead in flight.
    ASSERT_TRUE(wait_until([&] { return fs.in_flight.load() == 1; }));
    EXPECT_FALSE(wait_until([&] { return done.load(); }, std::chrono::milliseconds(50)));
    complete_all(&fs.release);
    reader.join();
    EXPECT_EQ(got, std::string(2 * PAGE_SIZE, 'z'));
    const std::vector<std::string> singles =
        fails ? std::vector<std::string>{"rf 0", "rf 1"} : std::vector<std::string>{};
    EXPECT_EQ(fs.with_prefix("rf "), singles);
    EXPECT_TRUE(wait_until([&] { return fs.in_flight.load() == 0; }));
  }
}

TEST_F(PageCache, WriteCachePagesWalksInIndexOrderAndSyncAllWaitsForWritebackInFlight) {
  test_inode ti;
  struct file f = {};
  ti.open(&f);
  for (int idx : {7, 3, 9, 1}) write_at(&f, (loff_t)idx * PAGE_SIZE, pattern(PAGE_SIZE, (unsigned)idx));
  fs.take();

  // A range visits only its pages, in order.
  struct writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.nr_to_write = LONG_MAX;
  wbc.range_start = 2 * PAGE_SIZE;
  wbc.range_end = 8 * PAGE_SIZE - 1;
  ASSERT_EQ(do_writepages(ti.mapping(), &wbc), 0);
  EXPECT_EQ(fs.take(), (std::vector<std::string>{"wp 3 none", "wp 7 none"}));
  // nr_to_write ends a non-integrity pass early.
  write_at(&f, 3 * PAGE_SIZE, "again");
  write_at(&f, 7 * PAGE_SIZE, "again");
  fs.take();
  wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.nr_to_write = 2;
  wbc.range_end = LLONG_MAX;
  ASSERT_EQ(do_writepages(ti.mapping(), &wbc), 0);
  EXPECT_EQ(fs.take(), (std::vector<std::string>{"wp 1 none", "wp 3 none"}));
  EXPECT_EQ(wbc.nr_to_write, 0);
  ASSERT_EQ(filemap_write_and_wait(ti.mapping()), 0);
  EXPECT_EQ(fs.take(), (std::vector<std::string>{"wp 7 all", "wp 9 all"}));

  // Page 3 under a writeback that has not finished, and dirtied again meanwhile.
  fs.async_writeback = true;
  fs.hold_writeback = true;
  fs.unlock_at_submit = true;
  write_at(&f, 3 * PAGE_SIZE, "first");
  ASSERT_EQ(filemap_flush(ti.mapping()), 0);
  ASSERT_TRUE(wait_until([&] { return fs.in_flight.load() == 1; }));
  write_at(&f, 3 * PAGE_SIZE, "second");
  fs.take();
  // A non-integrity pass skips it...
  ASSERT_EQ(filemap_flush(ti.mapping()), 0);
  EXPECT_TRUE(fs.with_prefix("wp").empty());
  // ... a data-integrity pass waits for the first writeback and writes it again.
  std::atomic<bool> done{false};
  std::thread syncer([&] {
    EXPECT_EQ(filemap_write_and_wait(ti.mapping()), 0);
    done = true;
  });
  EXPECT_FALSE(wait_until([&] { return done.load(); }, std::chrono::milliseconds(100)));
  EXPECT_TRUE(fs.with_prefix("wp").empty());
  complete_all(&fs.release);
  syncer.join();
  EXPECT_EQ(fs.take(), (std::vector<std::string>{"wp 3 all"}));
  EXPECT_EQ(fs.in_flight.load(), 0);
  EXPECT_EQ(std::string(fs.store.begin() + 3 * PAGE_SIZE, fs.store.begin() + 3 * PAGE_SIZE + 6), "second");
}

TEST_F(PageCache, WritepageOnlyMappingsAreWalkedAndRedirtiedFoliosStayDirty) {
  static const struct address_space_operations ops = writepage_only_aops();
  test_inode ti;
  ti.inode->i_data.a_ops = &ops;
  struct file f = {};
  ti.open(&f);
  write_at(&f, 0, pattern(3 * PAGE_SIZE, 7));
  const unsigned long dirty0 = global_node_page_state(NR_FILE_DIRTY);
  fs.take();
  g_redirty = true;
  struct writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.nr_to_write = LONG_MAX;
  wbc.range_end = LLONG_MAX;
  ASSERT_EQ(do_writepages(ti.mapping(), &wbc), 0);
  EXPECT_EQ(fs.take(), (std::vector<std::string>{"wp1 0", "wp1 1", "wp1 2"}));
  EXPECT_EQ(wbc.pages_skipped, 3);
  EXPECT_TRUE(mapping_tagged(ti.mapping(), PAGECACHE_TAG_DIRTY));
  EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), dirty0);
  EXPECT_TRUE(fs.store.empty());
  // A failing writepage: a data-integrity pass goes on past it and returns the error, which
  // the mapping keeps for its openers.
  g_redirty = false;
  g_writepage_error = -EIO;
  EXPECT_EQ(filemap_fdatawrite(ti.mapping()), -EIO);
  EXPECT_EQ(fs.take(), (std::vector<std::string>{"wp1 0", "wp1 1", "wp1 2"}));
  EXPECT_EQ(file_check_and_advance_wb_err(&f), -EIO);
  g_writepage_error = 0;
  write_at(&f, 0, "ok");
  EXPECT_EQ(filemap_write_and_wait(ti.mapping()), 0);
  EXPECT_EQ(fs.take(), (std::vector<std::string>{"wb 0 2", "we 0 2 2", "wp1 0"}));
}

TEST_F(PageCache, FolioLockIsHandedBetweenThreadsAndWorkers) {
  test_inode ti;
  struct folio* folio = filemap_grab_folio(ti.mapping(), 0);
  ASSERT_FALSE(IS_ERR(folio));
  ASSERT_TRUE(folio_test_locked(folio));
  // The test thread locked it; a work item unlocks it; a waiter gets it after that.
  std::atomic<bool> unlocked_by_worker{false}, waiter_has_it{false};
  std::thread waiter([&] {
    folio_lock(folio);
    EXPECT_TRUE(unlocked_by_worker.load());
    waiter_has_it = true;
  });
  EXPECT_FALSE(folio_trylock(folio));
  struct handoff {
    struct work_struct work;
    struct folio* folio;
    std::atomic<bool>* flag;
  } h;
  h.folio = folio;
  h.flag = &unlocked_by_worker;
  INIT_WORK(&h.work, [](struct work_struct* w) {
    handoff* hh = container_of(w, handoff, work);
    hh->flag->store(true);
    folio_unlock(hh->folio);
  });
  queue_work(fs.io_wq, &h.work);
  waiter.join();
  EXPECT_TRUE(waiter_has_it.load());
  EXPECT_TRUE(folio_test_locked(folio));
  folio_unlock(folio);
  folio_put(folio);

  // Writeback through the workers: many writers and a syncer at once, each folio locked by the
  // walk and unlocked by a worker.
  fs.async_writeback = true;
  struct file f = {};
  ti.open(&f);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++)
    writers.emplace_back([&, w] {
      for (int round = 0; round < 20; round++) {
        write_at(&f, (loff_t)(w * 4 + round % 4) * PAGE_SIZE, pattern(PAGE_SIZE, (unsigned)(w * 100 + round)));
        if (round % 5 == 0) {
          EXPECT_EQ(filemap_write_and_wait(ti.mapping()), 0);
        }
      }
    });
  for (auto& t : writers) t.join();
  ASSERT_EQ(filemap_write_and_wait(ti.mapping()), 0);
  EXPECT_EQ(fs.in_flight.load(), 0);
  for (int w = 0; w < 4; w++)
    for (int p = 0; p < 4; p++) {
      int last_round = 16 + p;
      size_t off = (size_t)(w * 4 + p) * PAGE_SIZE;
      EXPECT_EQ(std::string(fs.store.begin() + (long)off, fs.store.begin() + (long)(off + PAGE_SIZE)),
                pattern(PAGE_SIZE, (unsigned)(w * 100 + last_round)));
    }
}

TEST_F(PageCache, WritebackErrorsAreReportedOncePerOpener) {
  test_inode ti;
  struct file a = {}, b = {};
  ti.open(&a);
  ti.open(&b);
  write_at(&a, 0, "lost");
  fs.write_error = -EIO;
  ASSERT_EQ(filemap_fdatawrite(ti.mapping()), 0);
  // An opener that comes after the error, before anyone saw it, hears of it too.
  struct file late = {};
  ti.open(&late);
  struct expect_case {
    struct file* f;
    int err;
  } first[] = {{&a, -EIO}, {&a, 0}, {&b, -EIO}, {&late, -EIO}, {&b, 0}, {&late, 0}};
  for (auto& c : first) EXPECT_EQ(file_check_and_advance_wb_err(c.f), c.err);
  struct file after = {};
  ti.open(&after);
  EXPECT_EQ(file_check_and_advance_wb_err(&after), 0);

  // A second error reaches everyone once more; the AS_ marks are taken once by the mapping's
  // own check.
  write_at(&a, 0, "full");
  fs.write_error = -ENOSPC;
  EXPECT_EQ(filemap_write_and_wait(ti.mapping()), -ENOSPC);
  EXPECT_EQ(filemap_write_and_wait(ti.mapping()), 0);
  for (struct file* f : {&a, &b, &late, &after}) {
    EXPECT_EQ(file_check_and_advance_wb_err(f), -ENOSPC);
    EXPECT_EQ(file_check_and_advance_wb_err(f), 0);
  }
  // file_write_and_wait_range reports through the opener's cursor.
  write_at(&a, 0, "again");
  fs.write_error = -EIO;
  EXPECT_EQ(file_write_and_wait_range(&a, 0, LLONG_MAX), -EIO);
  EXPECT_EQ(file_write_and_wait_range(&a, 0, LLONG_MAX), 0);
  EXPECT_EQ(file_check_and_advance_wb_err(&b), -EIO);
}

TEST_F(PageCache, TruncateDropsDirtyAndWrittenPagesAndZeroesThePartialOne) {
  std::vector<std::pair<loff_t, loff_t>> unmapped;
  static std::vector<std::pair<loff_t, loff_t>>* s_unmapped;
  s_unmapped = &unmapped;
  kmm_set_unmap_hook([](struct address_space*, loff_t start, loff_t len) { s_unmapped->emplace_back(start, len); });
  test_inode ti;
  struct file f = {};
  ti.open(&f);
  write_at(&f, 0, pattern(4 * PAGE_SIZE, 3));
  ASSERT_EQ(filemap_write_and_wait(ti.mapping()), 0);  // pages 0-3 written back and clean
  write_at(&f, 2 * PAGE_SIZE, "dirty");                // page 2 dirty again
  SetPagePrivate(find_get_page(ti.mapping(), 3));      // page 3 carries private data
  put_page(find_get_page(ti.mapping(), 3));
  const unsigned long files0 = global_node_page_state(NR_FILE_PAGES);
  const unsigned long dirty0 = global_node_page_state(NR_FILE_DIRTY);
  fs.take();

  i_size_write(ti.inode, 5000);
  truncate_pagecache(ti.inode, 5000);
  EXPECT_EQ(ti.mapping()->nrpages, 2u);
  EXPECT_EQ(global_node_page_state(NR_FILE_PAGES), files0 - 2);
  EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), dirty0 - 1);
  EXPECT_FALSE(mapping_tagged(ti.mapping(), PAGECACHE_TAG_DIRTY));
  EXPECT_EQ(fs.take(), (std::vector<std::string>{"inv 3 0 4096"}));  // no writepage for the dirty page
  EXPECT_EQ(unmapped, (std::vector<std::pair<loff_t, loff_t>>{{8192, 0}, {8192, 0}}));
  // Page 1 keeps bytes up to 5000 and is zero beyond.
  std::string p1 = read_at(&f, PAGE_SIZE, PAGE_SIZE);
  EXPECT_EQ(p1, pattern(4 * PAGE_SIZE, 3).substr(PAGE_SIZE, 5000 - PAGE_SIZE));
  struct folio* folio = filemap_get_folio(ti.mapping(), 1);
  ASSERT_FALSE(IS_ERR(folio));
  EXPECT_EQ(std::string(static_cast<char*>(folio_address(folio)) + 904, PAGE_SIZE - 904),
            std::string(PAGE_SIZE - 904, '\0'));
  folio_put(folio);

  // Truncation waits for a writeback in flight.
  fs.async_writeback = true;
  fs.hold_writeback = true;
  write_at(&f, 0, "busy");
  ASSERT_EQ(filemap_flush(ti.mapping()), 0);
  std::atomic<bool> done{false};
  std::thread truncater([&] {
    truncate_inode_pages(ti.mapping(), 0);
    done = true;
  });
  EXPECT_FALSE(wait_until([&] { return done.load(); }, std::chrono::milliseconds(100)));
  complete_all(&fs.release);
  truncater.join();
  EXPECT_EQ(ti.mapping()->nrpages, 0u);
  kmm_set_unmap_hook(nullptr);
}

TEST_F(PageCache, InvalidationKeepsWhatWouldLoseDataOrIsInUse) {
  test_inode ti;
  struct file f = {};
  ti.open(&f);
  write_at(&f, 0, pattern(5 * PAGE_SIZE, 4));
  ASSERT_EQ(filemap_write_and_wait(ti.mapping()), 0);
  write_at(&f, 1 * PAGE_SIZE, "dirty");                        // 1: dirty
  struct folio* locked = filemap_lock_folio(ti.mapping(), 2);  // 2: locked by someone
  struct folio* used = filemap_get_folio(ti.mapping(), 3);     // 3: referenced by someone
  fs.take();
  // The cache-limit drop: clean, unused pages go; the count says how many.
  EXPECT_EQ(invalidate_mapping_pages(ti.mapping(), 0, (pgoff_t)-1), 2u);  // pages 0 and 4
  EXPECT_EQ(ti.mapping()->nrpages, 3u);
  folio_unlock(locked);
  folio_put(locked);
  folio_put(used);

  // invalidate_inode_pages2 writes the dirty page through launder_folio, then drops all.
  EXPECT_EQ(invalidate_inode_pages2(ti.mapping()), 0);
  EXPECT_EQ(fs.take(), (std::vector<std::string>{"launder 1"}));
  EXPECT_EQ(ti.mapping()->nrpages, 0u);
  EXPECT_EQ(std::string(fs.store.begin() + PAGE_SIZE, fs.store.begin() + PAGE_SIZE + 5), "dirty");

  // A page that cannot be laundered stays, and the call says so.
  write_at(&f, 0, "stuck");
  fs.launder_error = -EIO;
  EXPECT_EQ(invalidate_inode_pages2_range(ti.mapping(), 0, 0), -EIO);
  EXPECT_EQ(ti.mapping()->nrpages, 1u);
  fs.launder_error = 0;
}

TEST_F(PageCache, FlusherWritesDataOlderThanTheDirtyAgeAndStartsEarlyAboveTheLimit) {
  qelt_test::virtual_clock clock;
  struct backing_dev_info* bdi = bdi_alloc(0);
  ASSERT_EQ(bdi_register(bdi, "qelt-%ld", 1L), 0);
  EXPECT_STREQ(bdi_dev_name(bdi), "qelt-1");
  struct super_block* sb = new struct super_block();
  init_rwsem(&sb->s_umount);  // the flusher takes it; alloc_super starts it so
  sb->s_bdi = bdi;
  {
    test_inode ti(0, sb);
    struct file f = {};
    ti.open(&f);
    write_at(&f, 0, "old data");
    EXPECT_EQ(bdi_nr_dirty_mappings(bdi), 1u);
    clock.advance_ms(29000);
    EXPECT_TRUE(fs.with_prefix("wp").empty());
    clock.advance_ms(6000);
    EXPECT_TRUE(wait_until([&] { return !fs.with_prefix("wp").empty(); }));
    EXPECT_EQ(fs.with_prefix("wp"), (std::vector<std::string>{"wp 0 none"}));
    fs.take();
    EXPECT_EQ(bdi_nr_dirty_mappings(bdi), 0u);
    EXPECT_EQ(std::string(fs.store.begin(), fs.store.end()), "old data");

    // Above the dirty limit the flusher runs without waiting for the age.
    const unsigned long limit0 = writeback_dirty_background_pages();
    writeback_set_dirty_background_pages(global_node_page_state(NR_FILE_DIRTY) + 3);
    write_at(&f, 0, pattern(8 * PAGE_SIZE, 5));
    EXPECT_TRUE(wait_until([&] { return !fs.with_prefix("wp").empty(); }));
    writeback_set_dirty_background_pages(limit0);

    // Eviction takes a dirty mapping off the list.
    write_at(&f, 0, "x");
    EXPECT_TRUE(wait_until([&] { return bdi_nr_dirty_mappings(bdi) == 1u; }));
  }
  EXPECT_EQ(bdi_nr_dirty_mappings(bdi), 0u);
  bdi_put(bdi);
  delete sb;
}

TEST_F(PageCache, TheFlusherHoldsOffAnUnmountWhileItWritesAndLeavesAnUnmountingSuperBlockAlone) {
  // Its writepages stops until told, as a file system waiting for its servers does.
  static struct completion entered, go;
  init_completion(&entered);
  init_completion(&go);
  static struct address_space_operations aops = fake_aops;
  aops.writepages = [](struct address_space* mapping, struct writeback_control* wbc) {
    complete(&entered);
    wait_for_completion(&go);
    return fake_writepages(mapping, wbc);
  };
  qelt_test::virtual_clock clock;
  struct backing_dev_info* bdi = bdi_alloc(0);
  ASSERT_EQ(bdi_register(bdi, "qelt-%ld", 2L), 0);
  struct super_block* sb = new struct super_block();
  init_rwsem(&sb->s_umount);
  sb->s_bdi = bdi;
  {
    test_inode ti(0, sb);
    ti.inode->i_data.a_ops = &aops;
    struct file f = {};
    ti.open(&f);
    write_at(&f, 0, "old data");
    clock.advance_ms(35000);
    ASSERT_TRUE(wait_for_completion_timeout(&entered, msecs_to_jiffies(10000)));
    // An unmount (s_umount for writing) waits for the pass, which may hold the file system's
    // dentries and inodes until it ends.
    std::atomic<bool> unmounted{false};
    std::thread unmount([&] {
      down_write(&sb->s_umount);
      unmounted = true;
      up_write(&sb->s_umount);
    });
    EXPECT_TRUE(wait_until([&] {
      spin_lock(&sb->s_umount.lock);
      bool waiting = sb->s_umount.writers_waiting == 1;
      spin_unlock(&sb->s_umount.lock);
      return waiting;
    }));
    EXPECT_FALSE(unmounted.load());
    complete_all(&go);
    unmount.join();
    EXPECT_TRUE(unmounted.load());
    EXPECT_EQ(fs.with_prefix("wp"), (std::vector<std::string>{"wp 0 none"}));
    fs.take();

    // While an unmount holds it, a pass does not write its mappings; they stay listed.
    down_write(&sb->s_umount);
    write_at(&f, 0, "new data");
    clock.advance_ms(35000);
    flush_delayed_work(&bdi->wb.dwork);
    EXPECT_TRUE(fs.with_prefix("wp").empty());
    EXPECT_EQ(bdi_nr_dirty_mappings(bdi), 1u);
    up_write(&sb->s_umount);
  }
  EXPECT_EQ(bdi_nr_dirty_mappings(bdi), 0u);
  bdi_put(bdi);
  delete sb;
}

TEST_F(PageCache, WriteInodeNowWritesAndWaitsAndCallsWriteInode) {
  static int write_inode_calls;
  write_inode_calls = 0;
  static const struct super_operations sops = {
      .write_inode =
          [](struct inode*, struct writeback_control* wbc) {
            EXPECT_EQ(wbc->sync_mode, WB_SYNC_ALL);
            write_inode_calls++;
            return 0;
          },
  };
  struct super_block* sb = new struct super_block();
  init_rwsem(&sb->s_umount);
  sb->s_op = &sops;
  {
    test_inode ti(0, sb);
    struct file f = {};
    ti.open(&f);
    fs.async_writeback = true;
    write_at(&f, 0, pattern(3 * PAGE_SIZE, 6));
    EXPECT_EQ(write_inode_now(ti.inode, 1), 0);
    EXPECT_EQ(fs.in_flight.load(), 0);
    EXPECT_EQ(fs.store.size(), 3 * PAGE_SIZE);
    EXPECT_EQ(write_inode_calls, 1);
  }
  delete sb;
}

TEST_F(PageCache, GenericWriteAndReadIterGoAroundTheCacheForDirectIo) {
  struct super_block* sb = new struct super_block();
  init_rwsem(&sb->s_umount);
  sb->s_maxbytes = LLONG_MAX;
  {
    test_inode ti(0, sb);
    ti.inode->i_flags |= S_NOCMTIME;
    struct file f = {};
    ti.open(&f);
    auto iter_write = [&](int flags, loff_t pos, const std::string& data) {
      struct kiocb kiocb = {};
      kiocb.ki_filp = &f;
      kiocb.ki_pos = pos;
      kiocb.ki_flags = flags;
      struct iov_iter it;
      iov_iter_ubuf(&it, ITER_SOURCE, const_cast<char*>(data.data()), data.size());
      return generic_file_write_iter(&kiocb, &it);
    };
    auto iter_read = [&](int flags, loff_t pos, size_t len) {
      std::string out(len, '\0');
      struct kiocb kiocb = {};
      kiocb.ki_filp = &f;
      kiocb.ki_pos = pos;
      kiocb.ki_flags = flags;
      struct iov_iter it;
      iov_iter_ubuf(&it, ITER_DEST, out.data(), len);
      ssize_t r = generic_file_read_iter(&kiocb, &it);
      out.resize(r > 0 ? (size_t)r : 0);
      return out;
    };
    ASSERT_EQ(iter_write(0, 0, "hello"), 5);
    ASSERT_EQ(iter_write(IOCB_APPEND, 0, " world"), 6);  // at i_size, whatever the position
    EXPECT_EQ(iter_read(0, 0, 100), "hello world");
    // A direct read writes the dirty page back first.
    fs.take();
    EXPECT_EQ(iter_read(IOCB_DIRECT, 0, 11), "hello world");
    EXPECT_EQ(fs.take(), (std::vector<std::string>{"wp 0 all", "dio r 0 11"}));
    // A direct write drops the cached page, so the next cached read sees the new bytes.
    EXPECT_EQ(iter_write(IOCB_DIRECT, 6, "WORLD"), 5);
    EXPECT_EQ(ti.mapping()->nrpages, 0u);
    EXPECT_EQ(iter_read(0, 0, 100), "hello WORLD");
    EXPECT_EQ(fs.with_prefix("dio"), (std::vector<std::string>{"dio w 6 5"}));
  }
  delete sb;
}

TEST(Errseq, SampleCheckAndAdvance) {
  errseq_t e = 0;
  errseq_t early = errseq_sample(&e);
  EXPECT_EQ(errseq_check(&e, early), 0);
  errseq_set(&e, -EIO);
  EXPECT_EQ(errseq_check(&e, early), -EIO);
  errseq_t unseen = errseq_sample(&e);  // nobody saw it yet: the new cursor still reports it
  EXPECT_EQ(errseq_check_and_advance(&e, &early), -EIO);
  EXPECT_EQ(errseq_check_and_advance(&e, &early), 0);
  EXPECT_EQ(errseq_check_and_advance(&e, &unseen), -EIO);
  errseq_t seen = errseq_sample(&e);
  EXPECT_EQ(errseq_check(&e, seen), 0);
  errseq_set(&e, -EIO);  // the same error again, after it was seen, is news
  EXPECT_EQ(errseq_check_and_advance(&e, &seen), -EIO);
  errseq_set(&e, 0);
  errseq_set(&e, 5);  // not errors
  EXPECT_EQ(errseq_check(&e, seen), 0);
}

}  // namespace

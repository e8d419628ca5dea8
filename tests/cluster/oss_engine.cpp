// The data-path engine against devcluster's storage servers with faults, on the virtual clock
// where waits are long: deferral at the per-node socket limit, a target down until the cancel
// time, a mirrored read switching to the clean slave, write results -22 and -3, fatal signals,
// short reads, requests that cannot be encoded and an iterator that runs dry.
#include <atomic>
#include <deque>
#include <thread>

#include "kernel/sched.h"
#include "source/net/fs/opt_lib.h"
#include "source/net/fs/reqresp.h"
#include "tests/cluster/oss_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace qelt_test {
namespace {

constexpr u64 kChunk = 65536;

// Records of one batch over kernel buffers, built and freed by the test.
struct batch {
  std::vector<struct qelt_opt_lib_req*> reqs;
  std::deque<std::string> bufs;  // stable: records point into them
  struct list_head list;
  batch() { INIT_LIST_HEAD(&list); }
  ~batch() {
    for (auto* r : reqs) mempool_free(r, rw_file_state_pool);
  }
  struct qelt_opt_lib_req* add(u16 osd, u64 local_offset, std::string bytes, bool writing, size_t iter_len = ~0ul) {
    auto* r = static_cast<struct qelt_opt_lib_req*>(mempool_alloc(rw_file_state_pool, GFP_NOFS));
    qelt_ops_opt_lib_init_readfile_state(r, 0, local_offset, bytes.size(), osd);
    bufs.push_back(std::move(bytes));
    std::string& b = bufs.back();
    auto* v = new kvec{b.data(), std::min(b.size(), iter_len)};
    vecs.emplace_back(v);
    iov_iter_kvec(&r->caller_iter, writing ? ITER_SOURCE : ITER_DEST, v, 1, v->iov_len);
    list_add_tail(&r->list, &list);
    reqs.push_back(r);
    return r;
  }
  std::vector<std::unique_ptr<struct kvec>> vecs;
};

struct OssEngine : oss_cluster {
  void SetUp() override {
    oss_cluster::SetUp();
    rio.fh_id = fh.c_str();
  }
  void read_batch(batch& b) { qelt_ops_opt_lib_readfile_comm(app(), &rio, &b.list, readfile_next_iter, nullptr); }
  void write_batch(batch& b) { qelt_ops_opt_lib_writefile_comm(app(), &rio, &b.list, writefile_next_iter, nullptr); }
  size_t count_logged(const std::string& text) {
    size_t n = 0;
    for (const std::string& l : klog_captured_lines())
      if (l.find(text) != std::string::npos) n++;
    return n;
  }
  // Runs fn on a kernel-managed thread while the virtual clock moves in steps of step_ms, for at
  // most limit_ms; the virtual milliseconds it took.
  u64 run_on_clock(virtual_clock& clock, const std::function<void()>& fn, u64 step_ms, u64 limit_ms,
                   std::atomic<struct task_struct*>* task = nullptr) {
    std::atomic<bool> done{false};
    std::thread t = managed_thread("engine_caller", [&] {
      if (task) *task = current;
      fn();
      done = true;
    });
    u64 took = 0;
    while (!done.load() && took < limit_ms) {
      clock.advance_ms(step_ms);
      took += step_ms;
    }
    EXPECT_TRUE(wait_until([&] { return done.load(); }));
    t.join();
    return took;
  }
};

TEST_F(OssEngine, AnEmptyListReturnsAtOnce) {
  batch b;
  read_batch(b);
  write_batch(b);
  SUCCEED();
}

TEST_F(OssEngine, ATargetThatStaysDownIsWaitedForUntilTheCancel) {
  use_pattern(PATTERN_STRIPE_RAID0, kChunk, {101, 102});
  std::string data = pattern_bytes(kChunk, 1);
  ASSERT_EQ(write_at(data, 0), (s64)kChunk);
  set_state(102, OSD_REACH_DOWN);
  virtual_clock clock;
  batch b;
  b.add(101, 0, std::string(kChunk, '\0'), false);
  b.add(102, 0, std::string(kChunk, '\0'), false);
  u64 took = run_on_clock(
      clock, [&] { read_batch(b); }, 1000, 600000);
  EXPECT_EQ(b.reqs[0]->result, (s64)kChunk);  // the healthy target keeps its result
  EXPECT_TRUE(b.bufs[0] == data);
  EXPECT_EQ(b.reqs[1]->result, -3);
  EXPECT_TRUE(logged("cancel to conn with pattern: RAID0 down osd: 102"));
  // Cycles 1-60 wait 1 s, 61-90 10 s, then 60 s: past 360.999 s at the cycle after 420 s.
  EXPECT_GE(took, 361000u);
  EXPECT_LE(took, 425000u);
}

TEST_F(OssEngine, AMirroredReadSwitchesToTheCleanSlaveWithoutSleeping) {
  use_pattern(PATTERN_STRIPE_MIRROR, kChunk, {1, 2});
  std::string data = pattern_bytes(4 * kChunk, 2);
  ASSERT_EQ(write_at(data, 0), (s64)data.size());
  EXPECT_TRUE(chunk_file(201) == chunk_file(101));  // both copies written
  set_state(101, OSD_REACH_DOWN);
  virtual_clock clock;  // never moved: a back-off sleep would hang the read
  std::string got;
  std::atomic<s64> r{0};
  std::thread t = managed_thread("mirror_reader", [&] { r = read_at(&got, data.size(), 0); });
  ASSERT_TRUE(wait_until([&] { return r.load() != 0; }));
  t.join();
  EXPECT_EQ(r.load(), (s64)data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(logged("switch to peer with clean osd state, local osd: 101"));
}

TEST_F(OssEngine, WriteResultMinus22IsRetriedAfterAResetWait) {
  use_pattern(PATTERN_STRIPE_RAID0, kChunk, {101});
  ASSERT_EQ(cl.command("oss 3 write_result 101 -22"), 0);
  virtual_clock clock;
  std::string data = pattern_bytes(kChunk, 3);
  std::atomic<s64> r{0};
  std::thread t = managed_thread("writer", [&] { r = write_at(data, 0); });
  ASSERT_TRUE(wait_until([&] { return logged("wait and retry osd: 101"); }));
  ASSERT_EQ(cl.command("oss 3 clear"), 0);
  ASSERT_TRUE(wait_until([&] {
    clock.advance_ms(1000);
    return r.load() != 0;
  }));
  t.join();
  EXPECT_EQ(r.load(), (s64)kChunk);
  EXPECT_TRUE(chunk_file(101) == data);
  EXPECT_TRUE(logged("reset current retry num, op_code: write_file, thread wait: 1000ms"));
}

TEST_F(OssEngine, WriteResultMinus3IsLoggedOncePerCallAndRetried) {
  use_pattern(PATTERN_STRIPE_RAID0, kChunk, {101, 102});
  ASSERT_EQ(cl.command("oss 3 write_result 0 -3"), 0);
  virtual_clock clock;
  std::string data = pattern_bytes(2 * kChunk, 4);
  std::atomic<s64> r{0};
  std::thread t = managed_thread("writer", [&] { r = write_at(data, 0); });
  ASSERT_TRUE(wait_until([&] { return logged("context: __opt_lib_start_retry op_code: write_file, wait: 0ms"); }));
  ASSERT_EQ(cl.command("oss 3 clear"), 0);
  ASSERT_TRUE(wait_until([&] {
    clock.advance_ms(1000);
    return r.load() != 0;
  }));
  t.join();
  EXPECT_EQ(r.load(), (s64)data.size());
  EXPECT_EQ(count_logged("unable to comm with: "), 1u);
  EXPECT_TRUE(chunk_file(101) == data.substr(0, kChunk));
}

TEST_F(OssEngine, AFatalSignalEndsTheBatch) {
  set_state(102, OSD_REACH_DOWN);
  virtual_clock clock;
  batch b;
  b.add(102, 0, std::string(kChunk, '\0'), false);
  std::atomic<struct task_struct*> task{nullptr};
  std::atomic<bool> done{false};
  std::thread t = managed_thread("reader", [&] {
    task = current;
    read_batch(b);
    done = true;
  });
  // Into the back-off sleeps, then killed.
  ASSERT_TRUE(wait_until([&] {
    clock.advance_ms(1000);
    return logged("context: __opt_lib_start_retry op_code: read_file, wait: 0ms");
  }));
  force_sig_kill(task.load());
  ASSERT_TRUE(wait_until([&] {
    clock.advance_ms(1000);
    return done.load();
  }));
  t.join();
  EXPECT_EQ(b.reqs[0]->result, -2);
}

TEST_F(OssEngine, ShortReadsEndThePlannerWithWhatCame) {
  use_pattern(PATTERN_STRIPE_RAID0, kChunk, {101, 102});
  std::string data = pattern_bytes(2 * kChunk, 5);
  ASSERT_EQ(write_at(data, 0), (s64)data.size());
  ASSERT_EQ(cl.command("oss 3 short_read 102 on"), 0);
  std::string got;
  EXPECT_EQ(read_at(&got, data.size(), 0), (s64)(kChunk + kChunk / 2));
  EXPECT_TRUE(got == data.substr(0, kChunk + kChunk / 2));
  // Past the end of every chunk file: 0.
  EXPECT_EQ(read_at(&got, 100, 4 * kChunk), 0);
}

TEST_F(OssEngine, ARequestTooLargeToEncodeIsFinalAtOnce) {
  use_pattern(PATTERN_STRIPE_RAID0, kChunk, {101});
  std::string huge_fh = "1001#" + eid + "#" + std::string(9000, 'x');
  rio.fh_id = huge_fh.c_str();
  virtual_clock clock;  // never moved: a retry with back-off would hang
  std::string got;
  std::atomic<s64> r{1};
  std::thread t = managed_thread("reader", [&] { r = read_at(&got, 4096, 0); });
  ASSERT_TRUE(wait_until([&] { return r.load() != 1; }));
  t.join();
  EXPECT_EQ(r.load(), -20);
  EXPECT_TRUE(logged("failed to encode read req"));
}

TEST_F(OssEngine, AnIteratorThatRunsDryEndsTheRequestWithAnIoError) {
  use_pattern(PATTERN_STRIPE_RAID0, kChunk, {101});
  ASSERT_EQ(write_at(pattern_bytes(8192, 6), 0), 8192);
  virtual_clock clock;  // never moved: the request must not be retried
  batch b;
  b.add(101, 0, std::string(8192, '\0'), false, 4096);  // room for half of what it asks
  std::atomic<bool> done{false};
  std::thread t = managed_thread("reader", [&] {
    read_batch(b);
    done = true;
  });
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(b.reqs[0]->result, -31);
  EXPECT_TRUE(b.bufs[0].substr(0, 4096) == pattern_bytes(8192, 6).substr(0, 4096));
}

// One socket per node, four callers each with pieces on every target of one node.
struct OssEngineSocketLimit : OssEngine {
  OssEngineSocketLimit() : OssEngine() {}
  void SetUp() override {
    env.pool.cfg.nr_conn_socks_pernode = 1;
    OssEngine::SetUp();
  }
};

TEST_F(OssEngineSocketLimit, ParallelCallersDeferAndAllFinish) {
  use_pattern(PATTERN_STRIPE_RAID0, kChunk, {101, 102, 103, 104});
  std::string data = pattern_bytes(16 * kChunk, 7);
  ASSERT_EQ(write_at(data, 0), (s64)data.size());
  std::atomic<int> ok{0}, finished{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.push_back(managed_thread("reader", [&, i] {
      // Each call has its own descriptor, as each read of a file does.
      struct remote_io_info mine = rio;
      std::string got(4 * kChunk, '\0');
      struct kvec v = {got.data(), got.size()};
      struct iov_iter it;
      iov_iter_kvec(&it, ITER_DEST, &v, 1, got.size());
      s64 off = (s64)(i * 4 * kChunk);
      if (qelt_ops_reqresp_readfile_vec(&it, off, &mine, nullptr) == (s64)got.size() &&
          got == data.substr(off, got.size()))
        ok++;
      finished++;
    }));
  EXPECT_TRUE(wait_until([&] { return finished.load() == 4; }, std::chrono::seconds(20)));
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace qelt_test

// Resends against a devcluster metadata server on the virtual clock: delayed unlocks retried on
// "cq" until the answer is no longer 3, and the close-error handler's bounded resends.
#include <cstring>

#include "kernel/host/kclock.h"
#include "kernel/host/klog.h"
#include "kernel/slab.h"
#include "kernel/workqueue.h"
#include "source/module/close_error_handler.h"
#include "source/module/core_sync.h"
#include "source/module/mds_reg.h"
#include "source/net/fs/remote_io_info.h"
#include "tests/cluster/mds_fixture.h"

namespace {

using qelt_test::wait_until;

// The owner must be the id given to add_mds, 7 in these tests, so that resends are addressed to
// that server. All strings are literals, so the fixture has nothing to free.
struct entry_fixture {
  struct entry_info ei = {};
  struct remote_io_info rio = {};
  explicit entry_fixture(struct app* app, u32 owner) {
    ei.owner_id = owner;
    ei.entry_type = ENTRY_TYPE_REG;
    ei.peid = "1-ABCD-1";
    ei.eid = "2-ABCD-2";
    ei.name = "file";
    rio.app = app;
    rio.fh_id = "fh-1";
    rio.access_flags = 2;
  }
};

// Stands in for the core sync thread: a test queues unlock records and calls loop_pass, so each
// pass happens exactly when the test wants it.
struct unlock_fixture : qelt_test::mds_cluster {
  struct core_sync* cs = nullptr;  // holds the queues; its thread is never started
  void SetUp() override {
    cs = core_sync_construct(env.app());
    cs->mgr_inited = true;  // the first initialisation is over
    env.app()->core_sync = cs;
    env.app()->cq_wq = alloc_workqueue("qelt_test:cq", WQ_UNBOUND | WQ_MEM_RECLAIM, 1);
  }
  void TearDown() override {
    // The order matters: the flush lets work that still uses the queues finish, and only then may
    // the workqueue and the core_sync that holds those queues go.
    flush_workqueue(env.app()->cq_wq);
    destroy_workqueue(env.app()->cq_wq);
    env.app()->core_sync = nullptr;
    core_sync_destruct(cs);
    mds_cluster::TearDown();
  }
  // Holds both mutexes while adding, so the sum is one consistent snapshot of the two lists.
  u64 queued() {
    mutex_lock(&cs->unlocks.entry_unlocks.mutex);
    mutex_lock(&cs->unlocks.range_unlocks.mutex);
    u64 n = cs->unlocks.entry_unlocks.list.count + cs->unlocks.range_unlocks.list.count;
    mutex_unlock(&cs->unlocks.range_unlocks.mutex);
    mutex_unlock(&cs->unlocks.entry_unlocks.mutex);
    return n;
  }
  // What the core sync loop does once a minute.
  void loop_pass() {
    __core_async_queue_work(env.app());
    // Waits for the work just queued, so a test can check sends and queue lengths right after a
    // pass without polling.
    flush_workqueue(env.app()->cq_wq);
  }
};

TEST_F(unlock_fixture, ReleasesAreResentEveryMinuteUntilNotThree) {
  qelt_test::virtual_clock clock;
  auto& s = add_mds(7);
  s.role->set_flock_status(3);
  entry_fixture f(env.app(), 7);
  core_sync_delay_entry_unlock_add(&cs->unlocks, &f.ei, &f.rio, 0x1122334455667788ull);
  core_sync_delay_entry_unlock_add(&cs->unlocks, &f.ei, &f.rio, 0x1122334455667788ull);  // kept twice
  core_sync_delay_range_unlock_add(&cs->unlocks, &f.ei, &f.rio, 4242);
  // Three records answered with 3 stay queued, so the sends add up to 3, 6 and 9. The clock moves
  // on after each pass, the last one too, so the records are due again when the final status is
  // set.
  for (int pass = 1; pass <= 3; pass++) {
    loop_pass();
    EXPECT_EQ(s.role->flocks().size(), 3u * pass);
    EXPECT_EQ(queued(), 3u);
    EXPECT_EQ(cs->unlocks.async_pending.load(), 0u);
    clock.advance_ms(60000);
  }
  // Sends come in the order checked here: the two entry unlocks at 0 and 1, then the range unlock
  // at 2, which covers offsets 0 to the largest u64.
  auto seen = s.role->flocks();
  EXPECT_EQ(seen[0].op, QELT_OP_FLOCK_ENTRY);
  EXPECT_EQ(seen[0].lock_type, 16u);
  EXPECT_EQ(seen[0].owner, 0x1122334455667788ull);
  EXPECT_EQ(seen[0].eid, "2-ABCD-2");
  EXPECT_EQ(seen[2].op, QELT_OP_FLOCK_RANGE);
  EXPECT_EQ(seen[2].lock_type, 16u);
  EXPECT_EQ(seen[2].start, 0u);
  EXPECT_EQ(seen[2].end, ~0ull);
  // Equal records are still separate requests, each with its own ack id.
  EXPECT_NE(seen[0].ack_id, seen[1].ack_id);
  EXPECT_EQ(seen[0].ack_id.substr(seen[0].ack_id.size() - 5), "-elck");
  EXPECT_EQ(seen[2].ack_id.substr(seen[2].ack_id.size() - 5), "-rlck");

  s.role->set_flock_status(13);  // a final refusal also ends the retries
  loop_pass();
  EXPECT_EQ(queued(), 0u);
  // 9 earlier sends plus one last send for each of the 3 records; the pass after it finds an empty
  // queue and adds none.
  EXPECT_EQ(s.role->flocks().size(), 12u);
  loop_pass();
  EXPECT_EQ(s.role->flocks().size(), 12u);
}

TEST_F(unlock_fixture, NothingStartsOnceUnmountBegins) {
  auto& s = add_mds(7);
  entry_fixture f(env.app(), 7);
  core_sync_delay_entry_unlock_add(&cs->unlocks, &f.ei, &f.rio, 1);
  env.app()->unmounting = true;
  loop_pass();
  EXPECT_EQ(s.role->flocks().size(), 0u);
  EXPECT_EQ(queued(), 1u);
}

// The handler's thread is left for the tests to start, so records can be queued before it runs or
// without it running at all.
struct close_fixture : qelt_test::mds_cluster {
  struct close_error_handler* eh = nullptr;
  void SetUp() override {
    eh = close_error_handler_construct(env.app());
    env.app()->close_error_handler = eh;
  }
  void TearDown() override {
    stop();
    close_error_handler_destruct(eh);
    mds_cluster::TearDown();
  }
  // Does nothing if the thread never ran or a test has already joined it. Clearing task after the
  // join is what keeps a later call from joining twice.
  void stop() {
    if (!os_thread_was_started(&eh->thread)) return;
    os_thread_self_terminate(&eh->thread);
    os_thread_join(&eh->thread);
    eh->thread.task = nullptr;
  }
  // A file event that owns both its path buffers, as the lazy close hands it over.
  static struct file_event owned_event() {
    struct file_event ev;
    file_event_init(&ev, FILE_EVENT_CLOSE, nullptr);
    ev.path_buf = (char*)kzalloc(FILE_EVENT_PATH_BUF_LEN, GFP_KERNEL);
    strcpy(ev.path_buf, "/dir/file");
    // Points into the heap buffer and not into the struct, so it stays valid when the event is
    // returned by value.
    ev.path = ev.path_buf;
    file_event_set_osd_str(&ev, "/dir/other");
    return ev;
  }
};

TEST_F(close_fixture, StatusThreeForeverGivesSixtyOneSendsThenDrop) {
  qelt_test::virtual_clock clock;
  auto& s = add_mds(7);
  s.role->set_close_status(3);
  entry_fixture f(env.app(), 7);
  close_error_handler_entry_add(eh, &f.ei, &f.rio, nullptr);
  ASSERT_TRUE(os_thread_start(&eh->thread));
  for (u32 i = 1; i <= 61; i++) {
    clock.advance_ms(CLOSE_EH_PERIOD_TICKS);
    // Waits for send i before the clock moves again, so that every period is matched with exactly
    // one send.
    ASSERT_TRUE(wait_until([&] { return s.role->closes() == i; })) << i;
  }
  EXPECT_TRUE(wait_until([&] { return close_error_handler_get_close_error_length(eh) == 0; }));
  // The count in the log starts at 0 with the first send, so the 61st and last send logs 60.
  EXPECT_EQ(klog_count("close file from close_error_handler_queue, peid: 1-ABCD-1, eid: 2-ABCD-2, file: file, "
                       "retry_counts: 60"),
            1);
  // One more period shows that the dropped record gets no 62nd send.
  clock.advance_ms(CLOSE_EH_PERIOD_TICKS);
  kclock_settle();
  EXPECT_EQ(s.role->closes(), 61u);
}

TEST_F(close_fixture, IdsAndNamesAreLoggedEscaped) {
  add_mds(7);
  entry_fixture f(env.app(), 7);
  f.ei.eid = "2-AB\nqelt: error (func:x";
  f.ei.name = "new\nline";
  close_error_handler_entry_add(eh, &f.ei, &f.rio, nullptr);
  // Each newline is logged as the four characters \x0a, so the record stays on one log line and an
  // id cannot start a line that looks like a message of its own.
  EXPECT_EQ(klog_count("pending to close file, peid: 1-ABCD-1, eid: 2-AB\\x0aqelt: error (func:x, file: new\\x0aline"),
            1);
}

TEST_F(close_fixture, WindowEndsResendsEarly) {
  qelt_test::virtual_clock clock;
  env.pool.cfg.conn_rw_retry_sec = 1;  // 6000 ms
  auto& s = add_mds(7);
  s.role->set_close_status(3);
  entry_fixture f(env.app(), 7);
  close_error_handler_entry_add(eh, &f.ei, &f.rio, nullptr);
  ASSERT_TRUE(os_thread_start(&eh->thread));
  clock.advance_ms(CLOSE_EH_PERIOD_TICKS);
  // The server still answers 3, so it is the window that drops the record after one send, long
  // before the limit of 61.
  EXPECT_TRUE(wait_until([&] { return close_error_handler_get_close_error_length(eh) == 0; }));
  EXPECT_EQ(s.role->closes(), 1u);
  EXPECT_EQ(klog_count("retry_counts: 0"), 1);
}

TEST_F(close_fixture, SuccessOnResendDropsRecordAndItsEvent) {
  qelt_test::virtual_clock clock;
  auto& s = add_mds(7);
  s.role->set_close_status(3);
  entry_fixture f(env.app(), 7);
  struct file_event ev = owned_event();
  close_error_handler_entry_add(eh, &f.ei, &f.rio, &ev);  // the queue owns the event now
  ASSERT_TRUE(os_thread_start(&eh->thread));
  clock.advance_ms(CLOSE_EH_PERIOD_TICKS);
  // The status may change only after the first send was answered with 3; otherwise that send could
  // already succeed and there would be no resend to test.
  ASSERT_TRUE(wait_until([&] { return s.role->closes() == 1; }));
  s.role->set_close_status(0);
  clock.advance_ms(CLOSE_EH_PERIOD_TICKS);
  EXPECT_TRUE(wait_until([&] { return close_error_handler_get_close_error_length(eh) == 0; }));
  EXPECT_EQ(s.role->closes(), 2u);
  EXPECT_EQ(klog_count("retry_counts: 1"), 1);
}

TEST_F(close_fixture, StopDuringSleepEndsAtOnceAndDropsQueue) {
  qelt_test::virtual_clock clock;
  auto& s = add_mds(7);
  entry_fixture f(env.app(), 7);
  struct file_event ev = owned_event();
  close_error_handler_entry_add(eh, &f.ei, &f.rio, &ev);
  close_error_handler_entry_add(eh, &f.ei, &f.rio, nullptr);
  ASSERT_TRUE(os_thread_start(&eh->thread));
  // Lets the thread reach its sleep first, so that the stop request has a sleep to interrupt.
  kclock_settle();
  os_thread_self_terminate(&eh->thread);
  EXPECT_TRUE(os_thread_timed_join(&eh->thread, 5000));  // no virtual time passes
  // The thread is joined here already, so TearDown must not join it again.
  eh->thread.task = nullptr;
  EXPECT_EQ(close_error_handler_get_close_error_length(eh), 0u);
  EXPECT_EQ(s.role->closes(), 0u);
  EXPECT_EQ(klog_count("close eh exit"), 1);
}

// The window is 6000 ms per configured second, capped at the largest u32: 600 gives 3600000, and
// 715827 gives 4294962000, the last product that fits.
TEST(CloseErrorWindow, ClampedBelowTwoToThe32) {
  EXPECT_EQ(close_error_handler_window_ms(600), 3600000u);
  EXPECT_EQ(close_error_handler_window_ms(0), 0u);
  EXPECT_EQ(close_error_handler_window_ms(715827), 4294962000u);
  // Wrapped to 32 bits the product would be 704 ms, turning a very long window into a very short
  // one.
  EXPECT_EQ(close_error_handler_window_ms(715828), 0xffffffffu);  // 4294968000 would wrap
  EXPECT_EQ(close_error_handler_window_ms(0xffffffffu), 0xffffffffu);
}

}  // namespace

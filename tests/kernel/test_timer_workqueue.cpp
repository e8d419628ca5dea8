// Timers and workqueues: expiry order on the virtual clock, waits for running callbacks,
// flushes, concurrency limits, pending rules and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/completion.h"
#include "kernel/host/kfault.h"
#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/timer.h"
#include "kernel/workqueue.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using namespace std::chrono_literals;

// What fired, and at which tick, in order.
struct fire_log {
  // Callbacks add events from other threads while the test thread reads them, so every access to
  // the vector goes through this lock.
  std::mutex mu;
  std::vector<std::pair<std::string, unsigned long>> events;
  void add(const std::string& what) {
    std::lock_guard<std::mutex> g(mu);
    // Stores the tick at which the callback really runs, not the one it was armed for, so
    // comparing the list with j0 plus a delay checks timing as well as order.
    events.emplace_back(what, jiffies);
  }
  // Returns a copy, so the caller can compare it after the lock has been dropped.
  std::vector<std::pair<std::string, unsigned long>> get() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
};
// Callbacks get only a pointer to their timer or work item, so they reach the log through this
// global. A test points it at its own local log before arming anything, and clears it once nothing
// can fire any more.
fire_log* g_log;

struct named_timer {
  struct timer_list timer;
  const char* name;
  int periods;  // > 0: re-arms itself this many more times, 120 s apart
};

void named_timer_fn(struct timer_list* t) {
  // Steps back from the embedded timer to the structure around it; nt appears in its own
  // initializer only to supply the type.
  named_timer* nt = from_timer(nt, t, timer);
  g_log->add(nt->name);
  // The test comes before the decrement, so periods = 3 gives three re-arms and four events: at
  // 120, 240, 360 and 480 s. The fourth run finds 0 and leaves the timer idle.
  if (nt->periods-- > 0) mod_timer(&nt->timer, jiffies + 120000);
}

struct named_work {
  struct delayed_work dwork;
  const char* name;
};

void named_work_fn(struct work_struct* w) {
  // Two steps outward: from the plain work item to the delayed work holding it, then to the named
  // structure.
  named_work* nw = container_of(to_delayed_work(w), named_work, dwork);
  g_log->add(nw->name);
}

TEST(Timer, TimersAndDelayedWorkFireInExpiryOrderOnTheVirtualClock) {
  fire_log log;
  g_log = &log;
  qelt_test::virtual_clock vc;
  struct workqueue_struct* wq = alloc_workqueue("order", WQ_UNBOUND, 1);
  ASSERT_NE(wq, nullptr);
  const unsigned long j0 = jiffies;
  // Three of these timers get the same 120 s deadline. The expected list has them in the order
  // they are armed, so the order of the mod_timer calls below matters.
  named_timer t_late{{}, "timer-180s", 0}, t_mid{{}, "timer-120s", 0}, t_tie{{}, "timer-120s-second", 0},
      t_periodic{{}, "periodic", 3};
  for (auto* t : {&t_late, &t_mid, &t_tie, &t_periodic}) timer_setup(&t->timer, named_timer_fn, 0);
  named_work w_early{{}, "work-60s"}, w_late{{}, "work-150s"};
  INIT_DELAYED_WORK(&w_early.dwork, named_work_fn);
  INIT_DELAYED_WORK(&w_late.dwork, named_work_fn);

  EXPECT_EQ(mod_timer(&t_late.timer, j0 + 180000), 0);
  EXPECT_EQ(mod_timer(&t_mid.timer, j0 + 120000), 0);
  EXPECT_EQ(mod_timer(&t_tie.timer, j0 + 120000), 0);
  EXPECT_EQ(mod_timer(&t_periodic.timer, j0 + 120000), 0);
  // The later item is queued first, so the log can only come out right if the deadline decides and
  // not the order of queueing.
  EXPECT_TRUE(queue_delayed_work(wq, &w_late.dwork, 150000));
  EXPECT_TRUE(queue_delayed_work(wq, &w_early.dwork, 60000));
  // Had this refused call changed the delay, the item would log at j0 + 1000 instead of j0 +
  // 60000.
  EXPECT_FALSE(queue_delayed_work(wq, &w_early.dwork, 1000));  // pending: unchanged
  EXPECT_TRUE(timer_pending(&t_mid.timer));

  // Stops one tick short of the three timers at 120 s, so only the work item at 60 s may have run.
  vc.advance_ms(119999);
  EXPECT_EQ(log.get().size(), 1u);
  // 119999 + 480001 = 600000, which is exactly where a surplus fifth run of the periodic timer
  // would fall, so one re-arm too many would show in the log.
  vc.advance_ms(480001);  // to 600 s
  std::vector<std::pair<std::string, unsigned long>> want = {
      {"work-60s", j0 + 60000},  {"timer-120s", j0 + 120000}, {"timer-120s-second", j0 + 120000},
      {"periodic", j0 + 120000}, {"work-150s", j0 + 150000},  {"timer-180s", j0 + 180000},
      {"periodic", j0 + 240000}, {"periodic", j0 + 360000},   {"periodic", j0 + 480000},
  };
  EXPECT_EQ(log.get(), want);
  EXPECT_FALSE(timer_pending(&t_periodic.timer));
  // Destroying the queue comes before clearing g_log, because a work callback still running would
  // use that pointer.
  destroy_workqueue(wq);
  g_log = nullptr;
}

struct held_work {
  struct delayed_work dwork;
  const char* name;
  struct completion* hold;
};

void held_work_fn(struct work_struct* w) {
  held_work* hw = container_of(to_delayed_work(w), held_work, dwork);
  // Logs before blocking, so the tick is recorded even though the callback does not return until
  // the test completes the hold.
  g_log->add(hw->name);
  wait_for_completion(hw->hold);
}

TEST(Workqueue, DelayedWorkThatNeedsANewWorkerStillRunsAtItsTick) {
  // Each item keeps its worker, so every later one starts a worker from the timer thread while
  // the clock is being advanced; the advance must wait for it.
  fire_log log;
  g_log = &log;
  qelt_test::virtual_clock vc;
  // The limit of 8 is above the five items, so the blocked ones never use up the slots that later
  // ones need.
  struct workqueue_struct* wq = alloc_workqueue("spawn", WQ_UNBOUND, 8);
  ASSERT_NE(wq, nullptr);
  struct completion hold;
  init_completion(&hold);
  const unsigned long j0 = jiffies;
  held_work items[5];
  const char* names[5] = {"w1", "w2", "w3", "w4", "w5"};
  std::vector<std::pair<std::string, unsigned long>> want;
  for (int i = 0; i < 5; i++) {
    items[i].name = names[i];
    items[i].hold = &hold;
    INIT_DELAYED_WORK(&items[i].dwork, held_work_fn);
    EXPECT_TRUE(queue_delayed_work(wq, &items[i].dwork, 120000UL * (i + 1)));
    want.emplace_back(names[i], j0 + 120000UL * (i + 1));
  }
  // One single advance crosses all five deadlines, 120000 to 600000, the last falling on its final
  // tick.
  vc.advance_ms(600000);
  EXPECT_EQ(log.get(), want);
  // All five callbacks wait on the same completion, so it takes complete_all to free them. It must
  // come before the destroy, which waits for running items and would otherwise hang.
  complete_all(&hold);
  destroy_workqueue(wq);
  g_log = nullptr;
}

TEST(Timer, ModAndDelReportWhetherTheTimerWasPending) {
  qelt_test::virtual_clock vc;
  fire_log log;
  g_log = &log;
  named_timer t{{}, "t", 0};
  timer_setup(&t.timer, named_timer_fn, 0);
  EXPECT_FALSE(timer_pending(&t.timer));
  EXPECT_EQ(del_timer(&t.timer), 0);
  // add_timer takes its deadline from this field, whereas mod_timer gets it as an argument.
  t.timer.expires = jiffies + 5000;
  add_timer(&t.timer);
  EXPECT_EQ(mod_timer(&t.timer, jiffies + 10000), 1);  // moved later
  // Reaches the first deadline exactly: an entry in the log here would mean that the old expiry
  // had survived the move to 10000.
  vc.advance_ms(5000);
  EXPECT_TRUE(log.get().empty());
  EXPECT_EQ(del_timer(&t.timer), 1);
  // The clock is now at 15000, past the moved deadline of 10000, so the empty log proves that the
  // deletion held.
  vc.advance_ms(10000);
  EXPECT_TRUE(log.get().empty());
  // A shut-down timer can no longer be armed.
  EXPECT_EQ(timer_shutdown_sync(&t.timer), 0);
  // The result 0 is also what arming an idle timer gives, so only the timer_pending check after it
  // shows that nothing was armed.
  EXPECT_EQ(mod_timer(&t.timer, jiffies + 1), 0);
  EXPECT_FALSE(timer_pending(&t.timer));
  g_log = nullptr;
}

struct blocking_timer {
  struct timer_list timer;
  std::atomic<bool> entered{false};
  struct completion release;
};

TEST(Timer, DelTimerSyncWaitsForARunningCallback) {
  blocking_timer bt;
  init_completion(&bt.release);
  timer_setup(
      &bt.timer,
      [](struct timer_list* t) {
        // The lambda must stay free of captures to convert to a plain function pointer, so it
        // finds its state through the timer.
        blocking_timer* b = from_timer(b, t, timer);
        b->entered = true;
        wait_for_completion(&b->release);
        // The new expiry is far enough away that the callback cannot start a second time while the
        // test runs.
        mod_timer(&b->timer, jiffies + 100000);  // re-arms itself on the way out
      },
      0);
  // An expiry at the current tick is due at once; this test runs in real time, without a virtual
  // clock.
  mod_timer(&bt.timer, jiffies);
  ASSERT_TRUE(qelt_test::wait_until([&] { return bt.entered.load(); }));
  // The value -1 stands for "not returned yet", as del_timer_sync itself gives 0 or 1.
  std::atomic<int> ret{-1};
  std::thread deleter([&] { ret = del_timer_sync(&bt.timer); });
  // Here the wait is meant to run out: after 30 ms the deleter must still be blocked, since the
  // callback has not been released.
  EXPECT_FALSE(qelt_test::wait_until([&] { return ret.load() != -1; }, 30ms));
  complete(&bt.release);
  deleter.join();
  EXPECT_EQ(ret.load(), 1);  // the re-arm was taken off as well
  EXPECT_FALSE(timer_pending(&bt.timer));
}

TEST(Workqueue, ModDelayedWorkMovesTheDeadline) {
  fire_log log;
  g_log = &log;
  qelt_test::virtual_clock vc;
  struct workqueue_struct* wq = alloc_workqueue("mod", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
  ASSERT_NE(wq, nullptr);
  const unsigned long j0 = jiffies;
  named_work w{{}, "w"};
  INIT_DELAYED_WORK(&w.dwork, named_work_fn);
  // False means the item was not pending, yet it is queued all the same; queue_delayed_work
  // reports the opposite way round.
  EXPECT_FALSE(mod_delayed_work(wq, &w.dwork, 120000));  // idle: queued
  EXPECT_TRUE(mod_delayed_work(wq, &w.dwork, 10000));    // pending: moved earlier
  vc.advance_ms(20000);
  // The clock stands at 20000, so this sets a deadline of 140000, and the next call moves it to
  // 20000 + 240000 = 260000.
  EXPECT_FALSE(mod_delayed_work(wq, &w.dwork, 120000));
  EXPECT_TRUE(mod_delayed_work(wq, &w.dwork, 240000));  // moved later
  // Now at 220000, beyond the replaced deadline of 140000: the count stays 1 only if that one is
  // really gone. The last advance lands on 260000.
  vc.advance_ms(200000);
  EXPECT_EQ(log.get().size(), 1u);
  vc.advance_ms(40000);
  std::vector<std::pair<std::string, unsigned long>> want = {{"w", j0 + 10000}, {"w", j0 + 260000}};
  EXPECT_EQ(log.get(), want);
  destroy_workqueue(wq);
  g_log = nullptr;
}

// A work item that blocks until released, counting how many run at once.
struct gated_work {
  struct work_struct work;
  struct semaphore* gate;
  std::atomic<int>* running;
  std::atomic<int>* max_running;
  std::atomic<int>* finished;
};

void gated_fn(struct work_struct* w) {
  gated_work* g = container_of(w, gated_work, work);
  int now = ++*g->running;
  int seen = g->max_running->load();
  // Raises the shared maximum without a lock. A failed exchange reloads seen, so the loop ends
  // either when now is stored or when another thread has already recorded a value at least as
  // high.
  while (now > seen && !g->max_running->compare_exchange_weak(seen, now)) {
  }
  down(g->gate);
  // Leaves the running count before reporting itself finished, so whoever sees the finished count
  // no longer finds this item among the running ones.
  --*g->running;
  ++*g->finished;
}

TEST(Workqueue, MaxActiveLimitsConcurrencyAndFlushWaitsForQueuedAndRunning) {
  struct semaphore gate;
  // Starting at zero makes each item block in down() until the test hands out a unit with up().
  sema_init(&gate, 0);
  std::atomic<int> running{0}, max_running{0}, finished{0};
  struct workqueue_struct* wq = alloc_workqueue("limit", WQ_UNBOUND, 2);
  ASSERT_NE(wq, nullptr);
  gated_work items[6];
  for (auto& it : items) {
    INIT_WORK(&it.work, gated_fn);
    it.gate = &gate;
    it.running = &running;
    it.max_running = &max_running;
    it.finished = &finished;
    EXPECT_TRUE(queue_work(wq, &it.work));
  }
  // With two slots and six items, the last one cannot have started, so it is still pending and a
  // second queueing is refused.
  EXPECT_FALSE(queue_work(wq, &items[5].work));  // already pending
  ASSERT_TRUE(qelt_test::wait_until([&] { return running.load() == 2; }));
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    flush_workqueue(wq);
    flushed = true;
  });
  // Two running, four queued: the flush waits for all six.
  for (int i = 0; i < 5; i++) {
    // Each unit lets one item end and a queued one take its slot. After five rounds one item is
    // still left, so the flush may not have returned in any of them.
    up(&gate);
    ASSERT_TRUE(qelt_test::wait_until([&] { return finished.load() == i + 1; }));
    EXPECT_FALSE(flushed.load());
  }
  EXPECT_EQ(max_running.load(), 2);
  up(&gate);
  flusher.join();
  EXPECT_EQ(finished.load(), 6);
  EXPECT_EQ(max_running.load(), 2);
  destroy_workqueue(wq);
}

struct pair_work {
  struct work_struct waiter;
  struct work_struct waited_for;
  // Used again in every round without a new init: each complete() adds one and each wait takes
  // one, so it is back at zero when the round ends.
  struct completion second_ran;
  std::atomic<int> first_done{0};
};

void pair_waiter_fn(struct work_struct* w) {
  pair_work* p = container_of(w, pair_work, waiter);
  wait_for_completion(&p->second_ran);
  p->first_done++;
}

void pair_waited_for_fn(struct work_struct* w) { complete(&container_of(w, pair_work, waited_for)->second_ran); }

TEST(Workqueue, ItemWaitingForALaterItemOfTheSameQueueIsNotStarved) {
  // With max_active 2 both run at once; a worker that misses a wake-up would hang this.
  struct workqueue_struct* wq = alloc_workqueue("pair", WQ_UNBOUND, 2);
  ASSERT_NE(wq, nullptr);
  pair_work p;
  INIT_WORK(&p.waiter, pair_waiter_fn);
  INIT_WORK(&p.waited_for, pair_waited_for_fn);
  init_completion(&p.second_ran);
  // A lost wake-up depends on timing, so the hand-over is repeated many times.
  for (int round = 1; round <= 200; round++) {
    queue_work(wq, &p.waiter);
    queue_work(wq, &p.waited_for);
    ASSERT_TRUE(qelt_test::wait_until([&] { return p.first_done.load() == round; })) << "round " << round;
    // first_done goes up while the callback is still running; the flush lets both items return
    // before they are queued again.
    flush_workqueue(wq);
  }
  destroy_workqueue(wq);
}

struct requeue_work {
  struct work_struct work;
  std::atomic<int> runs{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  struct workqueue_struct* wq;
  int limit;  // re-queues itself until it ran this often; 0: forever
};

void requeue_fn(struct work_struct* w) {
  requeue_work* r = container_of(w, requeue_work, work);
  // A value above 1 means that a second worker entered the same item. The flag is never cleared,
  // so the test can look at it afterwards.
  if (++r->inside > 1) r->overlapped = true;
  int n = ++r->runs;
  // While a cancel runs, the re-queue is refused; otherwise it always succeeds.
  if (r->limit == 0 || n < r->limit) queue_work(r->wq, &r->work);
  // Gives another worker the chance to pick up the re-queued item while this run still counts as
  // inside.
  std::this_thread::yield();
  --r->inside;
}

void requeue_start(requeue_work* r, struct workqueue_struct* wq, int limit) {
  INIT_WORK(&r->work, requeue_fn);
  r->wq = wq;
  r->limit = limit;
  // Queueing comes last, because the callback may start at once and reads wq and limit.
  EXPECT_TRUE(queue_work(wq, &r->work));
}

TEST(Workqueue, SelfRequeueNeverRunsTwiceAtOnceAndCancelSyncStopsIt) {
  // Four slots leave room for overlap, so the limit is not what keeps the item from running twice
  // at once.
  struct workqueue_struct* wq = alloc_workqueue("requeue", WQ_UNBOUND, 4);
  ASSERT_NE(wq, nullptr);
  requeue_work r;
  requeue_start(&r, wq, 50);
  ASSERT_TRUE(qelt_test::wait_until([&] { return r.runs.load() == 50; }));
  // The count reaches 50 in the middle of the last callback; the flush waits for that callback to
  // end.
  flush_work(&r.work);
  EXPECT_FALSE(work_pending(&r.work));
  EXPECT_FALSE(r.overlapped.load());

  requeue_work forever;
  requeue_start(&forever, wq, 0);
  ASSERT_TRUE(qelt_test::wait_until([&] { return forever.runs.load() > 20; }));
  cancel_work_sync(&forever.work);
  int runs = forever.runs.load();
  EXPECT_FALSE(work_pending(&forever.work));
  EXPECT_EQ(forever.inside.load(), 0);
  // Lets anything still queued run, so an unchanged count shows that the cancel left nothing
  // behind.
  flush_workqueue(wq);
  EXPECT_EQ(forever.runs.load(), runs);
  EXPECT_FALSE(forever.overlapped.load());
  destroy_workqueue(wq);
}

struct rearm_work {
  struct delayed_work dwork;
  struct workqueue_struct* wq;
  std::atomic<int> runs{0};
  std::atomic<bool> entered{false};
  std::atomic<int> rearm_result{-1};
  struct completion release;
};

// Periodic work that re-arms itself with mod_delayed_work, the second run waiting to be released.
void rearm_fn(struct work_struct* w) {
  rearm_work* r = container_of(to_delayed_work(w), rearm_work, dwork);
  // The first run passes straight through and re-arms for one tick later; the second stays here
  // until released.
  if (++r->runs == 2) {
    r->entered = true;
    wait_for_completion(&r->release);
  }
  r->rearm_result = mod_delayed_work(r->wq, &r->dwork, 1) ? 1 : 0;
}

TEST(Workqueue, CancelSyncOfWorkThatReArmsItselfFromItsCallback) {
  struct workqueue_struct* wq = alloc_workqueue("rearm", WQ_UNBOUND, 2);
  ASSERT_NE(wq, nullptr);
  rearm_work r;
  r.wq = wq;
  init_completion(&r.release);
  INIT_DELAYED_WORK(&r.dwork, rearm_fn);
  queue_delayed_work(wq, &r.dwork, 1);
  ASSERT_TRUE(qelt_test::wait_until([&] { return r.entered.load(); }));
  std::atomic<bool> cancelled{false};
  // The cancel blocks until the callback returns, and only the test thread can release the
  // callback, so it needs a thread of its own.
  std::thread canceller([&] {
    cancel_delayed_work_sync(&r.dwork);
    cancelled = true;
  });
  // The cancel waits for the running callback; the callback's re-arm then gives up at once.
  ASSERT_TRUE(qelt_test::wait_until(
      [&] { return (__atomic_load_n(&r.dwork.work.data, __ATOMIC_ACQUIRE) & WORK_STRUCT_CANCELING) != 0; }));
  EXPECT_FALSE(cancelled.load());
  // Released only once the canceling bit has been seen; before that, the re-arm could still
  // succeed as it did in the first run.
  complete(&r.release);
  canceller.join();
  // mod_delayed_work also gives false when it queues an idle item, so the refusal is proved by the
  // run count and the two pending checks that follow.
  EXPECT_EQ(r.rearm_result.load(), 0);
  EXPECT_EQ(r.runs.load(), 2);
  EXPECT_FALSE(delayed_work_pending(&r.dwork));
  EXPECT_FALSE(timer_pending(&r.dwork.timer));
  destroy_workqueue(wq);
}

TEST(Workqueue, FlushAndCancelOfDelayedWork) {
  fire_log log;
  g_log = &log;
  qelt_test::virtual_clock vc;
  struct workqueue_struct* wq = alloc_workqueue("flushd", WQ_UNBOUND, 1);
  ASSERT_NE(wq, nullptr);
  named_work a{{}, "a"}, b{{}, "b"};
  INIT_DELAYED_WORK(&a.dwork, named_work_fn);
  INIT_DELAYED_WORK(&b.dwork, named_work_fn);
  queue_delayed_work(wq, &a.dwork, 120000);
  queue_delayed_work(wq, &b.dwork, 120000);
  // flush_delayed_work runs a pending one now, without the clock moving, and returns after it ran.
  flush_delayed_work(&a.dwork);
  ASSERT_EQ(log.get().size(), 1u);
  EXPECT_EQ(log.get()[0].first, "a");
  EXPECT_TRUE(cancel_delayed_work_sync(&b.dwork));
  EXPECT_FALSE(cancel_delayed_work_sync(&b.dwork));
  EXPECT_FALSE(flush_delayed_work(&b.dwork));
  // Goes past the original 120 s deadline of both items: neither the flushed one nor the cancelled
  // one may run from its old timer.
  vc.advance_ms(240000);
  EXPECT_EQ(log.get().size(), 1u);
  // A queued delayed item can be cancelled without waiting, and queued again.
  EXPECT_TRUE(queue_delayed_work(wq, &b.dwork, 1000));
  EXPECT_TRUE(cancel_delayed_work(&b.dwork));
  // With a delay of 0 the item needs no clock advance, so the flush below is enough to make it
  // run.
  EXPECT_TRUE(queue_delayed_work(wq, &b.dwork, 0));
  flush_workqueue(wq);
  EXPECT_EQ(log.get().size(), 2u);
  destroy_workqueue(wq);
  g_log = nullptr;
}

struct worker_probe {
  struct work_struct work;
  char comm[TASK_COMM_LEN];
  bool kthread;
  struct completion done;
};

void worker_probe_fn(struct work_struct* w) {
  worker_probe* pr = container_of(w, worker_probe, work);
  get_task_comm(pr->comm, current);
  pr->kthread = (current->flags & PF_KTHREAD) != 0;
  // Completing comes last: the test reads the plain fields above as soon as its wait returns.
  complete(&pr->done);
}

TEST(Workqueue, NamesAreCutTo15CharactersAndAllocationCanBeMadeToFail) {
  struct workqueue_struct* wq =
      alloc_workqueue("qelt_%s:%08llx", WQ_UNBOUND | WQ_MEM_RECLAIM, 0, "iq", (unsigned long long)0x1234abcdULL);
  ASSERT_NE(wq, nullptr);
  // The format expands to "qelt_iq:1234abcd", 16 characters, so the last one is dropped.
  EXPECT_STREQ(workqueue_name(wq), "qelt_iq:1234abc");
  // Its workers are kernel threads with a cut name of their own.
  worker_probe p;
  INIT_WORK(&p.work, worker_probe_fn);
  init_completion(&p.done);
  queue_work(wq, &p.work);
  wait_for_completion(&p.done);
  // The prefix "kworker/u:" takes 10 of the 15 characters, leaving five for the queue's name.
  EXPECT_STREQ(p.comm, "kworker/u:qelt_");
  EXPECT_TRUE(p.kthread);
  destroy_workqueue(wq);

  // Makes just the next allocation fail; the one after it has to work again.
  kfault_fail_workqueue_alloc(1);
  EXPECT_EQ(alloc_workqueue("fails", 0, 0), nullptr);
  wq = alloc_workqueue("works", 0, 0);
  EXPECT_NE(wq, nullptr);
  destroy_workqueue(wq);
}

TEST(Workqueue, DestroyDrainsChainedWorkAndSystemQueueRuns) {
  struct workqueue_struct* wq = alloc_workqueue("drain", WQ_UNBOUND, 1);
  ASSERT_NE(wq, nullptr);
  requeue_work r;
  requeue_start(&r, wq, 10);
  // Called while the chain may still be under way: runs 1 to 9 each queue the next one from inside
  // the callback, and the destroy must let all ten happen.
  destroy_workqueue(wq);
  EXPECT_EQ(r.runs.load(), 10);

  worker_probe sw;
  INIT_WORK(&sw.work, worker_probe_fn);
  init_completion(&sw.done);
  EXPECT_TRUE(schedule_work(&sw.work));
  wait_for_completion(&sw.done);
  EXPECT_TRUE(sw.kthread);
  EXPECT_NE(system_unbound_wq, nullptr);
}

}  // namespace

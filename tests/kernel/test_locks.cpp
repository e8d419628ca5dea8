// Sleeping locks and completions: exclusion, wake-one, writer preference, signals, timeouts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kernel/completion.h"
#include "kernel/errno.h"
#include "kernel/host/kclock.h"
#include "kernel/mutex.h"
#include "kernel/rwsem.h"
#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using namespace std::chrono_literals;

using qelt_test::wait_queue_len;

// Checks the primitives with real threads and observes blocking instead of guessing at it by
// delays. A thread publishes its task pointer just before the blocking call, and the test waits
// for that task to show the expected sleep state before it unlocks, signals or completes. The
// pointer is null until the thread has started, hence the null check here. In the timeout tests
// the waiter registers as a managed task, so that kclock_settle can wait for it to sleep before
// the virtual clock is advanced.
bool task_sleeps_in(std::atomic<struct task_struct*>& t, unsigned int state) {
  return qelt_test::wait_until([&] { return t.load() && t.load()->state.load() == state; });
}

// These four are used without any init call, so the macros alone must leave them ready. The
// semaphore starts with one unit and the completion not done.
DEFINE_MUTEX(static_mutex);
DECLARE_RWSEM(static_rwsem);
DEFINE_SEMAPHORE(static_sem, 1);
DECLARE_COMPLETION(static_done);

TEST(Locks, StaticDefinitionsAndInitInPlaceWork) {
  mutex_lock(&static_mutex);
  EXPECT_TRUE(mutex_is_locked(&static_mutex));
  // The mutex is not recursive: even the thread that holds it is refused.
  EXPECT_EQ(mutex_trylock(&static_mutex), 0);
  mutex_unlock(&static_mutex);
  down_write(&static_rwsem);
  EXPECT_EQ(down_read_trylock(&static_rwsem), 0);
  up_write(&static_rwsem);
  // down_trylock reports the other way round from the mutex and rwsem calls: 0 means taken, 1
  // means refused. The single unit goes to the first call.
  EXPECT_EQ(down_trylock(&static_sem), 0);
  EXPECT_EQ(down_trylock(&static_sem), 1);
  up(&static_sem);
  EXPECT_FALSE(completion_done(&static_done));

  // Objects inside memory that held anything before their init.
  struct holder {
    struct mutex m;
    struct rw_semaphore rw;
    struct semaphore s;
    struct completion c;
  };
  // Raw aligned storage in which no constructor runs, so the init functions alone have to make the
  // objects usable.
  alignas(holder) unsigned char buf[sizeof(holder)];
  std::memset(buf, 0, sizeof(buf));
  auto* h = reinterpret_cast<holder*>(buf);
  mutex_init(&h->m);
  init_rwsem(&h->rw);
  sema_init(&h->s, 0);
  init_completion(&h->c);
  EXPECT_EQ(mutex_trylock(&h->m), 1);
  mutex_unlock(&h->m);
  down_read(&h->rw);
  EXPECT_EQ(down_read_trylock(&h->rw), 1);
  EXPECT_EQ(rwsem_is_locked(&h->rw), 1);
  up_read(&h->rw);
  up_read(&h->rw);
  EXPECT_EQ(down_write_trylock(&h->rw), 1);
  up_write(&h->rw);
  EXPECT_EQ(down_trylock(&h->s), 1);
  complete(&h->c);
  EXPECT_TRUE(try_wait_for_completion(&h->c));
}

TEST(Mutex, ExcludesAndWakesOneWaiterPerUnlock) {
  struct mutex m;
  mutex_init(&m);
  // Exclusion under contention.
  long counter = 0;
  std::vector<std::thread> ths;
  for (int i = 0; i < 6; i++)
    ths.emplace_back([&] {
      for (int j = 0; j < 2000; j++) {
        mutex_lock(&m);
        // A plain long on purpose for this check: if two threads were ever inside together,
        // increments could be lost and the total would fall short of 6 * 2000 = 12000.
        counter++;
        mutex_unlock(&m);
      }
    });
  for (auto& t : ths) t.join();
  ths.clear();
  EXPECT_EQ(counter, 12000);

  // Three sleeping waiters; each unlock takes exactly one of them off the queue.
  mutex_lock(&m);
  std::atomic<int> holders{0}, done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; i++)
    ths.emplace_back([&] {
      mutex_lock(&m);
      holders++;
      qelt_test::wait_until([&] { return release.load(); });
      // The holder resets the flag while it still owns the mutex, so the next holder cannot see a
      // stale release and leave early.
      release = false;
      // holders drops before done rises. The main thread waits for done, so in the next round it
      // cannot mistake the departing holder for the new one.
      holders--;
      done++;
      mutex_unlock(&m);
    });
  // All three must be queued before the first unlock, or the queue lengths checked below would not
  // be exact.
  ASSERT_TRUE(qelt_test::wait_until([&] { return wait_queue_len(&m.wait) == 3; }));
  mutex_unlock(&m);
  for (int round = 0; round < 3; round++) {
    ASSERT_TRUE(qelt_test::wait_until([&] { return holders.load() == 1; }));
    // One waiter has become the holder, so 2, 1 and then 0 remain queued over the three rounds.
    EXPECT_EQ(wait_queue_len(&m.wait), 2 - round);
    release = true;
    ASSERT_TRUE(qelt_test::wait_until([&] { return done.load() == round + 1; }));
  }
  for (auto& t : ths) t.join();
  EXPECT_FALSE(mutex_is_locked(&m));
}

TEST(RwSem, WaitingWriterBlocksNewReaders) {
  struct rw_semaphore sem;
  init_rwsem(&sem);
  down_read(&sem);  // the first reader holds it
  std::mutex order_mu;
  std::vector<char> order;
  auto record = [&](char c) {
    std::lock_guard<std::mutex> g(order_mu);
    order.push_back(c);
  };
  std::atomic<struct task_struct*> wtask{nullptr};
  std::thread writer([&] {
    wtask = current;
    down_write(&sem);
    record('W');
    up_write(&sem);
  });
  // The writer has to be asleep in the queue before the trylock below, otherwise a new reader
  // could still be let in.
  ASSERT_TRUE(task_sleeps_in(wtask, TASK_UNINTERRUPTIBLE));
  // A writer waits: new readers may not join the holding reader.
  EXPECT_EQ(down_read_trylock(&sem), 0);
  std::atomic<struct task_struct*> rtask{nullptr};
  std::thread reader([&] {
    rtask = current;
    down_read(&sem);
    record('R');
    up_read(&sem);
  });
  ASSERT_TRUE(task_sleeps_in(rtask, TASK_UNINTERRUPTIBLE));
  // The last reader leaves with the writer queued ahead of the second reader, so W must be
  // recorded before R.
  up_read(&sem);
  writer.join();
  reader.join();
  EXPECT_EQ(order, std::vector<char>({'W', 'R'}));

  // downgrade_write lets readers in and keeps writers out.
  down_write(&sem);
  // The caller now holds the lock as a reader. With the trylock below there are two read holds,
  // hence the two up_read calls.
  downgrade_write(&sem);
  EXPECT_EQ(down_read_trylock(&sem), 1);
  EXPECT_EQ(down_write_trylock(&sem), 0);
  up_read(&sem);
  up_read(&sem);
  EXPECT_EQ(rwsem_is_locked(&sem), 0);
}

// A blocked call, the object it blocks on, and how to let it through afterwards.
struct blocking_case {
  const char* name;
  bool killable;  // false: interruptible (any signal cuts it)
  // Runs on the test thread and takes the lock so that call has to block. It is empty for the
  // semaphore and the completion, which start with nothing to take.
  std::function<void()> setup;
  std::function<int()> call;
  // Undoes setup once the call has been cut, leaving the object free for the next case.
  std::function<void()> release;
  // Completions report -ERESTARTSYS, while the locks and the semaphore report -EINTR.
  int cut_result;
};

TEST(Signals, FatalSignalCutsKillableWaitsAndAnySignalCutsInterruptibleOnes) {
  struct mutex m;
  struct semaphore s;
  struct completion c;
  struct rw_semaphore rw;
  mutex_init(&m);
  sema_init(&s, 0);
  init_completion(&c);
  init_rwsem(&rw);
  std::vector<blocking_case> cases = {
      {"mutex_lock_killable", true, [&] { mutex_lock(&m); }, [&] { return mutex_lock_killable(&m); },
       [&] { mutex_unlock(&m); }, -EINTR},
      {"mutex_lock_interruptible", false, [&] { mutex_lock(&m); }, [&] { return mutex_lock_interruptible(&m); },
       [&] { mutex_unlock(&m); }, -EINTR},
      {"down_killable", true, [] {}, [&] { return down_killable(&s); }, [] {}, -EINTR},
      {"down_interruptible", false, [] {}, [&] { return down_interruptible(&s); }, [] {}, -EINTR},
      {"wait_for_completion_killable", true, [] {}, [&] { return wait_for_completion_killable(&c); }, [] {},
       -ERESTARTSYS},
      {"wait_for_completion_interruptible", false, [] {}, [&] { return wait_for_completion_interruptible(&c); }, [] {},
       -ERESTARTSYS},
      {"down_read_killable", true, [&] { down_write(&rw); }, [&] { return down_read_killable(&rw); },
       [&] { up_write(&rw); }, -EINTR},
      {"down_write_killable", true, [&] { down_read(&rw); }, [&] { return down_write_killable(&rw); },
       [&] { up_read(&rw); }, -EINTR},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.setup();
    std::atomic<struct task_struct*> task{nullptr};
    std::atomic<bool> returned{false};
    // Starts at a value that no case expects, so a call that never stored a result cannot pass. A
    // plain int is enough because it is read after the join.
    int result = 1;
    std::thread th([&] {
      task = current;
      result = tc.call();
      returned = true;
      flush_signals(current);
    });
    ASSERT_TRUE(task_sleeps_in(task, tc.killable ? TASK_KILLABLE : TASK_INTERRUPTIBLE));
    if (tc.killable) {
      // Signal 10 is not fatal, so a killable wait must sleep on through it. The check below gives
      // a wrong wake-up 30 ms to show itself before the fatal signal is sent.
      send_sig_k(10, task.load());
      EXPECT_FALSE(qelt_test::wait_until([&] { return returned.load(); }, 30ms));
      send_sig_k(SIGKILL_K, task.load());
    } else {
      send_sig_k(10, task.load());
    }
    th.join();
    EXPECT_EQ(result, tc.cut_result);
    tc.release();
  }
  // The cut waiters left their queues: every object works as before.
  EXPECT_EQ(mutex_trylock(&m), 1);
  mutex_unlock(&m);
  EXPECT_EQ(wait_queue_len(&m.wait), 0);
  EXPECT_EQ(wait_queue_len(&s.wait), 0);
  EXPECT_EQ(wait_queue_len(&c.wait), 0);
  // A write trylock succeeds only with no reader or writer left, so it also shows that the cut
  // rwsem calls left no hold behind.
  EXPECT_EQ(down_write_trylock(&rw), 1);
  up_write(&rw);
  // A pending fatal signal: a killable lock that is free is still taken.
  send_sig_k(SIGKILL_K, current);
  EXPECT_EQ(mutex_lock_killable(&m), 0);
  mutex_unlock(&m);
  // The signal went to the test's own thread. Left pending, it could cut a later killable wait
  // there.
  flush_signals(current);
}

TEST(Completion, RemembersEarlyCompletesAndCompleteAllUntilReinit) {
  struct completion c;
  init_completion(&c);
  // Completes are counted, not merged: two are stored, the timed wait takes one, the first try
  // takes the other, and the second try finds none.
  complete(&c);
  complete(&c);
  EXPECT_TRUE(completion_done(&c));
  // The timed wait returns the time left when it succeeds and 0 when it times out, as the
  // zero-length wait below shows.
  EXPECT_GT(wait_for_completion_timeout(&c, 1000), 0u);
  EXPECT_TRUE(try_wait_for_completion(&c));
  EXPECT_FALSE(try_wait_for_completion(&c));
  EXPECT_EQ(wait_for_completion_timeout(&c, 0), 0u);

  // From here on waits no longer use anything up, so five in a row return. The timed one does not
  // sleep and gives back its full 10.
  complete_all(&c);
  for (int i = 0; i < 5; i++) wait_for_completion(&c);
  EXPECT_EQ(wait_for_completion_interruptible_timeout(&c, 10), 10);
  complete(&c);  // stays complete for all
  EXPECT_TRUE(completion_done(&c));
  reinit_completion(&c);
  EXPECT_FALSE(completion_done(&c));

  // A waiter that sleeps first is woken by a later complete.
  std::atomic<bool> woke{false};
  std::atomic<struct task_struct*> task{nullptr};
  std::thread th([&] {
    task = current;
    wait_for_completion(&c);
    woke = true;
  });
  ASSERT_TRUE(task_sleeps_in(task, TASK_UNINTERRUPTIBLE));
  complete(&c);
  th.join();
  EXPECT_TRUE(woke.load());
  // The waiter used up the single complete, so nothing is left over.
  EXPECT_FALSE(completion_done(&c));
}

TEST(Semaphore, CountsAndTimesOutOnTheVirtualClock) {
  struct semaphore s;
  sema_init(&s, 2);
  EXPECT_EQ(down_trylock(&s), 0);
  EXPECT_EQ(down_trylock(&s), 0);
  EXPECT_EQ(down_trylock(&s), 1);
  // Both units are taken, and a timeout of zero gives up at once without needing the clock to
  // move.
  EXPECT_EQ(down_timeout(&s, 0), -ETIME);

  qelt_test::virtual_clock vc;
  // Neither 0 nor -ETIME, so finding 1 after the first advance proves that the waiter has not
  // returned.
  std::atomic<int> result{1};
  std::atomic<unsigned long> took{0};
  unsigned long j0 = jiffies;
  std::atomic<struct task_struct*> task{nullptr};
  std::thread th([&] {
    // Registered before task is published, so once the main thread sees the pointer, kclock_settle
    // already counts this thread.
    qelt_test::as_managed_task m("sem-waiter");
    task = current;
    result = down_timeout(&s, 120000);
    took = jiffies - j0;
  });
  // Once it is a counted task, a settle returns only when it sleeps.
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() != nullptr; }));
  kclock_settle();
  // One millisecond short of the deadline the waiter must still sleep; the next one completes
  // 120000 and ends the wait.
  vc.advance_ms(119999);
  EXPECT_EQ(result.load(), 1);
  vc.advance_ms(1);
  th.join();
  EXPECT_EQ(result.load(), -ETIME);
  EXPECT_EQ(took.load(), 120000u);

  // An up() within the time lets the waiter through.
  task = nullptr;
  std::thread th2([&] {
    qelt_test::as_managed_task m("sem-waiter");
    task = current;
    result = down_timeout(&s, 120000);
  });
  // The pointer was reset above; with the old value this wait would pass before the second thread
  // had registered.
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() != nullptr; }));
  kclock_settle();
  vc.advance_ms(60000);
  up(&s);
  th2.join();
  EXPECT_EQ(result.load(), 0);
  // The waiter took the unit that up() added, so the count is back at 0 and the try is refused.
  EXPECT_EQ(down_trylock(&s), 1);
}

TEST(Completion, TimeoutFollowsTheVirtualClock) {
  qelt_test::virtual_clock vc;
  struct completion c;
  init_completion(&c);
  std::atomic<long> left{-1};
  std::atomic<struct task_struct*> task{nullptr};
  std::thread th([&] {
    qelt_test::as_managed_task m("cmp-waiter");
    task = current;
    left = (long)wait_for_completion_timeout(&c, 120000);
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() != nullptr; }));
  kclock_settle();
  vc.advance_ms(30000);
  complete(&c);
  th.join();
  // The result is the time left: 120000 - 30000 = 90000. It can be exact because only the test
  // moves the clock.
  EXPECT_EQ(left.load(), 90000);
}

}  // namespace

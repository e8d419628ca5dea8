// Write sequence numbers of a mirror group: scenarios, permit limits, kills, and a randomised
// run against a model that checks heap, ring and slots after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kernel/sched.h"
#include "source/common/nodes/mirror_group.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

// Checks the heap order, the back-pointers of every entry and the bound on heap plus ring.
void expect_group_invariants(struct mirror_group* g) {
  // A release moves a number from the heap to the ring and a successful acquire takes one back
  // out, so the sum can't pass the capacity. A failed ASSERT returns only from this helper; the
  // calling test runs on.
  ASSERT_LE(g->inflight_size + g->finished_num, g->capacity);
  for (u32 i = 0; i < g->inflight_size; i++) {
    ASSERT_NE(g->inflight[i].slot, nullptr) << "entry " << i;
    // Holder and entry point at each other: when a heap move puts an entry elsewhere, its holder's
    // slot must be rewritten. This is why a slot must keep its address while it holds a number.
    ASSERT_EQ(*g->inflight[i].slot, &g->inflight[i]) << "entry " << i << " lost its holder";
    if (i > 0) {
      // The parent of entry i sits at (i - 1) / 2. Numbers are unique, so the order is strict and
      // inflight[0] is the smallest.
      ASSERT_LT(g->inflight[(i - 1) / 2].seq, g->inflight[i].seq) << "heap order at " << i;
    }
  }
  ASSERT_EQ(g->sem.count, g->capacity - g->inflight_size);
}

enum class op { base, acquire, release };
// One action with what it must produce. For an acquire, status to has_finished are expected
// results and arg is unused; reply_finished is an input that only a release passes on.
struct step {
  op what;
  u64 arg;  // base value, or index of the holder to release
  int status = 0;
  u64 seq = 0;
  u64 finished = 0;
  bool has_finished = false;
  u64 reply_finished = 0;
};

struct scenario {
  const char* name;
  u32 capacity;
  std::vector<step> steps;
};

TEST(MirrorGroup, Scenarios) {
  // In the third scenario the release of 100 brings a reported 90. The next acquire takes 100 from
  // the ring; max(90, 100) = 100 lies below 101, the smallest in flight, so it reports 101 - 1 =
  // 100 without the flag and forgets the 90.
  const std::vector<scenario> table = {
      {"no base until set, base only grows",
       4,
       {{op::acquire, 0, MIRROR_SN_NO_BASE, 0, 0, false, 0},
        {op::base, 100},
        {op::acquire, 0, MIRROR_SN_OK, 101, 100, false, 0},
        {op::base, 50},
        {op::acquire, 0, MIRROR_SN_OK, 102, 100, false, 0}}},
      {"a released number is reported with the flag",
       4,
       {{op::base, 100},
        {op::acquire, 0, MIRROR_SN_OK, 101, 100, false, 0},
        {op::acquire, 0, MIRROR_SN_OK, 102, 100, false, 0},
        {op::acquire, 0, MIRROR_SN_OK, 103, 100, false, 0},
        {op::release, 1, 0, 0, 0, false, 0},
        {op::acquire, 0, MIRROR_SN_OK, 104, 102, true, 0}}},
      {"smallest in flight replaces a stale finished value",
       4,
       {{op::base, 99},
        {op::acquire, 0, MIRROR_SN_OK, 100, 99, false, 0},
        {op::acquire, 0, MIRROR_SN_OK, 101, 99, false, 0},
        {op::acquire, 0, MIRROR_SN_OK, 102, 99, false, 0},
        {op::release, 0, 0, 0, 0, false, 90},  // ring [100], reported 90, heap {101, 102}
        {op::acquire, 0, MIRROR_SN_OK, 103, 100, false, 0},
        // the reported value was reset: the next popped number keeps its flag
        {op::release, 1, 0, 0, 0, false, 0},
        {op::acquire, 0, MIRROR_SN_OK, 104, 101, true, 0}}},
      {"empty ring reports smallest in flight minus one",
       4,
       {{op::base, 104},
        {op::acquire, 0, MIRROR_SN_OK, 105, 104, false, 0},
        {op::acquire, 0, MIRROR_SN_OK, 106, 104, false, 0},
        {op::acquire, 0, MIRROR_SN_OK, 107, 104, false, 0}}},
  };

  for (const auto& sc : table) {
    SCOPED_TRACE(sc.name);
    struct mirror_group* g = mirror_group_construct_from_osd_ids(sc.capacity, 1, 2);
    std::vector<mirror_group_slot> slots(sc.steps.size(), nullptr);  // stable addresses
    // Counts successful acquires and indexes their slots. A release doesn't lower it, so no slot
    // is reused, and a release step's arg 1 means the second number obtained, such as 102 in the
    // second scenario.
    size_t held = 0;
    for (size_t i = 0; i < sc.steps.size(); i++) {
      const step& s = sc.steps[i];
      SCOPED_TRACE(i);
      if (s.what == op::base) {
        mirror_group_set_seq_no_base(g, s.arg);
      } else if (s.what == op::acquire) {
        u64 seq = ~0ull, finished = ~0ull;
        // Starting from the opposite of the expected flag, and from all ones for the numbers,
        // exposes an acquire that leaves an output unwritten. A refused acquire must set seq to 0.
        bool flag = !s.has_finished;
        mirror_group_slot* slot = &slots[held];
        int st = mirror_group_acquire_sn(g, &finished, &flag, &seq, slot, false);
        ASSERT_EQ(st, s.status);
        ASSERT_EQ(seq, s.seq);
        if (st == MIRROR_SN_OK) {
          EXPECT_EQ(finished, s.finished);
          EXPECT_EQ(flag, s.has_finished);
          held++;
        } else {
          EXPECT_EQ(*slot, nullptr);
        }
      } else {
        mirror_group_release_sn(g, &slots[s.arg], s.reply_finished);
        EXPECT_EQ(slots[s.arg], nullptr);
      }
      expect_group_invariants(g);
    }
    // Each held number keeps a reference on the group, so the rest must be released before the
    // count can be back at the creator's one.
    for (auto& sl : slots)
      if (sl) mirror_group_release_sn(g, &sl, 0);
    EXPECT_EQ(refcount_read(&g->refcount), 1u);
    mirror_group_put(g);
  }
}

TEST(MirrorGroup, CapacityZeroMakesNoGroup) { EXPECT_EQ(mirror_group_construct_from_osd_ids(0, 1, 2), nullptr); }

TEST(MirrorGroup, ReleasingAnyEntryOfSevenKeepsHeapAndSlots) {
  // Base 10 gives 11 to 17 in ascending order, so holder i starts at heap index i and the seven
  // victims cover the root, the inner entries and the leaves.
  for (int victim = 0; victim < 7; victim++) {
    struct mirror_group* g = mirror_group_construct_from_osd_ids(7, 1, 2);
    mirror_group_set_seq_no_base(g, 10);
    mirror_group_slot slots[7];
    u64 seq[7], fin;
    bool flag;
    for (int i = 0; i < 7; i++) ASSERT_EQ(mirror_group_acquire_sn(g, &fin, &flag, &seq[i], &slots[i], false), 0);
    mirror_group_release_sn(g, &slots[victim], 0);
    expect_group_invariants(g);
    for (int i = 0; i < 7; i++) {
      if (i == victim) continue;
      // With six entries left in indexes 0 to 5, the one from index 6 must have moved unless it
      // was the victim. Reading through the slot shows that its holder followed.
      ASSERT_EQ((*slots[i]).seq, seq[i]);
    }
    u64 smallest = victim == 0 ? seq[1] : seq[0];
    EXPECT_EQ(g->inflight[0].seq, smallest);
    for (int i = 0; i < 7; i++)
      if (i != victim) mirror_group_release_sn(g, &slots[i], 0);
    mirror_group_put(g);
  }
}

TEST(MirrorGroup, ReleaseOfASlotOutsideTheHeapChangesNothing) {
  struct mirror_group* g = mirror_group_construct_from_osd_ids(4, 1, 2);
  mirror_group_set_seq_no_base(g, 1);
  mirror_group_slot held;
  u64 seq, fin;
  bool flag;
  ASSERT_EQ(mirror_group_acquire_sn(g, &fin, &flag, &seq, &held, false), 0);

  struct mirror_group_inflight elsewhere = {nullptr, 99};
  // Null, an entry outside the array, the first index past the one used entry, and the last index
  // of the array. The last two lie inside the array, so a check against its bounds alone would let
  // them pass; inflight_size has to count.
  mirror_group_slot bogus[] = {nullptr, &elsewhere, &g->inflight[1], &g->inflight[3]};
  for (auto& b : bogus) {
    mirror_group_release_sn(g, &b, 500);
    EXPECT_EQ(g->inflight_size, 1u);
    EXPECT_EQ(g->finished_num, 0u);
    EXPECT_EQ(g->max_unfinish_seq_done, 0u);
    EXPECT_EQ(g->sem.count, 3u);
    EXPECT_EQ(refcount_read(&g->refcount), 2u);
  }
  mirror_group_release_sn(g, &held, 0);
  EXPECT_EQ(g->finished_num, 1u);
  mirror_group_put(g);
}

TEST(MirrorGroup, PermitsBoundNumbersInFlight) {
  struct mirror_group* g = mirror_group_construct_from_osd_ids(2, 1, 2);
  mirror_group_set_seq_no_base(g, 1);
  mirror_group_slot a, b;
  u64 seq, fin;
  bool flag;
  ASSERT_EQ(mirror_group_acquire_sn(g, &fin, &flag, &seq, &a, false), 0);
  ASSERT_EQ(mirror_group_acquire_sn(g, &fin, &flag, &seq, &b, false), 0);
  mirror_group_slot c = nullptr;
  EXPECT_EQ(mirror_group_acquire_sn(g, &fin, &flag, &seq, &c, false), MIRROR_SN_NO_PERMIT);
  EXPECT_EQ(g->inflight_size, 2u);

  std::atomic<struct task_struct*> task{nullptr};
  std::atomic<int> status{-1};
  std::atomic<u64> got{0};
  std::thread waiter([&] {
    task = current;
    u64 s = 0, f = 0;
    bool fl = false;
    status = mirror_group_acquire_sn(g, &f, &fl, &s, &c, true);
    got = s;
  });
  // The release must come after the waiter has gone to sleep; otherwise the acquire could find a
  // free permit without waiting. A status of -1 means it has not returned.
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() && task.load()->state.load() != TASK_RUNNING; }));
  EXPECT_EQ(status.load(), -1);
  mirror_group_release_sn(g, &a, 0);
  waiter.join();
  EXPECT_EQ(status.load(), MIRROR_SN_OK);
  // Base 1 gave 2 and 3 to a and b. The refused attempt for c used up no number, so the waiter
  // gets 4.
  EXPECT_EQ(got.load(), 4u);
  mirror_group_release_sn(g, &b, 0);
  mirror_group_release_sn(g, &c, 0);
  EXPECT_EQ(refcount_read(&g->refcount), 1u);
  mirror_group_put(g);
}

TEST(MirrorGroup, FatalSignalEndsAWaitingAcquire) {
  struct mirror_group* g = mirror_group_construct_from_osd_ids(1, 1, 2);
  mirror_group_set_seq_no_base(g, 1);
  mirror_group_slot a, b = nullptr;
  u64 seq, fin;
  bool flag;
  ASSERT_EQ(mirror_group_acquire_sn(g, &fin, &flag, &seq, &a, false), 0);

  std::atomic<struct task_struct*> task{nullptr};
  std::atomic<int> status{-1};
  std::thread waiter([&] {
    task = current;
    u64 s = 0, f = 0;
    bool fl = false;
    status = mirror_group_acquire_sn(g, &f, &fl, &s, &b, true);
    flush_signals(current);
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() && task.load()->state.load() != TASK_RUNNING; }));
  // Sent only once the task sleeps, so that the signal ends a wait in progress.
  send_sig_k(SIGKILL_K, task.load());
  waiter.join();
  EXPECT_EQ(status.load(), MIRROR_SN_KILLED);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(g->inflight_size, 1u);
  // The killed acquire leaves nothing behind: no entry, no slot and no reference beyond those of
  // the creator and a.
  EXPECT_EQ(refcount_read(&g->refcount), 2u);
  mirror_group_release_sn(g, &a, 0);
  mirror_group_put(g);
}

// A model of the group: the numbers in flight, the ring and the reported finished value.
struct group_model {
  u32 capacity;
  // The last number handed out or the base, whichever is higher; an acquire increments it before
  // use.
  u64 next = 0;
  std::set<u64> inflight = {};
  std::deque<u64> ring = {};
  u64 max_done = 0;
};

TEST(MirrorGroup, RandomisedAgainstModel) {
  std::mt19937 rng(20261218);
  const u32 capacity = 7;
  struct mirror_group* g = mirror_group_construct_from_osd_ids(capacity, 1, 2);
  group_model m{capacity};
  m.next = 1000;
  mirror_group_set_seq_no_base(g, m.next);

  // Holders live in a fixed array so their slots keep their addresses.
  mirror_group_slot slots[capacity + 1] = {};
  // One holder more than the capacity, so a free slot exists even with all seven numbers out and
  // the refusal can be tested; free_holder is thus never -1 at the call.
  u64 numbers[capacity + 1] = {};
  for (int stepno = 0; stepno < 5000; stepno++) {
    SCOPED_TRACE(stepno);
    int action = (int)(rng() % 10);
    if (action < 5) {
      int free_holder = -1;
      for (u32 i = 0; i <= capacity; i++)
        if (!slots[i]) free_holder = (int)i;
      u64 seq = 0, fin = 0;
      bool flag = false;
      int st = mirror_group_acquire_sn(g, &fin, &flag, &seq, &slots[free_holder], false);
      if (m.inflight.size() == capacity) {
        ASSERT_EQ(st, MIRROR_SN_NO_PERMIT);
      } else {
        ASSERT_EQ(st, MIRROR_SN_OK);
        u64 expect_seq = ++m.next;
        ASSERT_EQ(seq, expect_seq);
        m.inflight.insert(seq);
        numbers[free_holder] = seq;
        u64 min_in = *m.inflight.begin();
        u64 expect_fin = min_in - 1;
        bool expect_flag = false;
        if (!m.ring.empty()) {
          u64 popped = m.ring.front();
          m.ring.pop_front();
          expect_fin = popped;
          expect_flag = true;
          // For example, popped 1001, max_done 995 and min_in 1003: the larger, 1001, lies below
          // 1003, so 1002 is reported without the flag and max_done is cleared. With max_done at
          // 1003 or more, the popped number goes out flagged and max_done stays.
          if (m.max_done && std::max(m.max_done, popped) < min_in) {
            expect_fin = min_in - 1;
            expect_flag = false;
            m.max_done = 0;
          }
        }
        ASSERT_EQ(fin, expect_fin);
        ASSERT_EQ(flag, expect_flag);
      }
    } else if (action < 9) {
      std::vector<u32> holders;
      for (u32 i = 0; i <= capacity; i++)
        if (slots[i]) holders.push_back(i);
      if (holders.empty()) continue;
      u32 h = holders[rng() % holders.size()];
      ASSERT_EQ(slots[h]->seq, numbers[h]);
      // About one release in three reports a value, at most 19 below its own number; numbers start
      // at 1001, so this can't underflow. 0 reports none.
      u64 reply = (rng() % 3 == 0) ? numbers[h] - (rng() % 20) : 0;
      mirror_group_release_sn(g, &slots[h], reply);
      ASSERT_EQ(slots[h], nullptr);
      m.inflight.erase(numbers[h]);
      m.ring.push_back(numbers[h]);
      m.max_done = std::max(m.max_done, reply);
    } else {
      // A base below the last number changes nothing; one above moves the numbers on.
      u64 base = (rng() % 2) ? m.next - 5 : m.next + 3;
      mirror_group_set_seq_no_base(g, base);
      m.next = std::max(m.next, base);
    }
    expect_group_invariants(g);
    ASSERT_EQ(g->inflight_size, m.inflight.size());
    ASSERT_EQ(g->finished_num, m.ring.size());
    if (!m.inflight.empty()) {
      ASSERT_EQ(g->inflight[0].seq, *m.inflight.begin());
    }
    // An operation may shift the heap entries of other holders, so all are read back, not just the
    // one used last.
    for (u32 i = 0; i <= capacity; i++)
      if (slots[i]) {
        ASSERT_EQ(slots[i]->seq, numbers[i]);
      }
  }
  for (auto& sl : slots)
    if (sl) mirror_group_release_sn(g, &sl, 0);
  EXPECT_EQ(refcount_read(&g->refcount), 1u);
  mirror_group_put(g);
}

}  // namespace

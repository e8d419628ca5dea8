// Statfs cache: the time-to-live table, staleness on the virtual clock, and the bypass.
#include <gtest/gtest.h>

#include "source/module/statfs_cache.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/mds_env.h"

namespace {

// Checks how long cached capacity counts stay valid, first as a pure calculation and then through
// a cache whose refresh function is replaced by a counter. The fixture builds the cache with a
// base of 10 seconds, and each refresh raises the total by 1000, so a returned total tells which
// refresh produced it. Tests move a virtual clock across the limit and watch whether the total
// changes.
struct ttl_case {
  u32 base, clients, oss, ttl;
};

TEST(StatfsCache, TtlTable) {
  const ttl_case cases[] = {
      {10, 100, 200, 12},          // product 20000 adds 2 s
      {10, 100, 100, 10},          // product 10000 adds nothing
      {10, 100, 101, 11},          // just above
      {50, 1000, 200, 60},         // capped
      {70, 0, 0, 60},              // the cap holds for the base alone
      {10, 0x10000, 0x10000, 10},  // the 32-bit product wraps to 0
      {0, 5, 5, 0},
  };
  // The rows fit base plus product / 10000, added only above 10000 and capped at 60: 100 * 101 =
  // 10100 adds 1, and 50 + 20 = 70 becomes 60.
  for (const auto& c : cases)
    EXPECT_EQ(statfs_cache_ttl_sec(c.base, c.clients, c.oss), c.ttl) << c.base << " " << c.clients << " " << c.oss;
}

struct statfs_fixture : ::testing::Test {
  qelt_test::mds_env env;
  struct statfs_cache* cache = nullptr;
  // Static because refresh is a plain function with no access to the fixture object. The values
  // outlive a test, so SetUp has to zero them.
  static inline int refreshes = 0;
  static inline u64 next_total = 0;

  static void refresh(struct app* app) {
    refreshes++;
    next_total += 1000;
    set_statfs_cache_size(app->statfs_cache, next_total, next_total / 2);
  }
  void SetUp() override {
    refreshes = 0;
    next_total = 0;
    env.pool.cfg.statfs_cache_sec = 10;
    cache = statfs_cache_construct(env.app());
    env.app()->statfs_cache = cache;
    // Set after construction, so that the test's function is the one the cache calls.
    cache->refresh_capacity = refresh;
  }
  void TearDown() override { statfs_cache_destruct(cache); }
  u64 total_now() {
    u64 t = 0, f = 0;
    EXPECT_EQ(statfs_cache_get_free_space(cache, &t, &f), 0);
    EXPECT_EQ(f, t / 2);
    return t;
  }
};

TEST_F(statfs_fixture, FirstCallRefreshesThenTtlHolds) {
  qelt_test::virtual_clock clock;
  EXPECT_EQ(total_now(), 1000u);
  clock.advance_ms(9500);
  EXPECT_EQ(total_now(), 1000u);  // 9.5 s old, ttl 10 s
  clock.advance_ms(501);
  EXPECT_EQ(total_now(), 2000u);  // stale
  EXPECT_EQ(refreshes, 2);
}

TEST_F(statfs_fixture, TtlGrowsWithCluster) {
  qelt_test::virtual_clock clock;
  env.app()->nr_clients = 100;
  env.app()->nr_oss = 200;
  EXPECT_EQ(total_now(), 1000u);
  // 100 * 200 = 20000 adds 2 seconds to the base of 10. At 11 s the counts still hold, where the
  // base alone would have expired; at 12.001 s they are stale.
  clock.advance_ms(11000);
  EXPECT_EQ(total_now(), 1000u);
  clock.advance_ms(1001);
  EXPECT_EQ(total_now(), 2000u);
}

TEST_F(statfs_fixture, ZeroTtlRefreshesEveryCall) {
  env.pool.cfg.statfs_cache_sec = 0;
  // No virtual clock is needed: with a limit of 0 even two calls in immediate succession both
  // refresh.
  EXPECT_EQ(total_now(), 1000u);
  EXPECT_EQ(total_now(), 2000u);
  EXPECT_EQ(refreshes, 2);
}

TEST_F(statfs_fixture, FailedRefreshKeepsOldCounts) {
  qelt_test::virtual_clock clock;
  EXPECT_EQ(total_now(), 1000u);
  // Counts the call but stores nothing, as a failed refresh would. The cache must then go on
  // serving the old counts, however old they are.
  cache->refresh_capacity = [](struct app*) { refreshes++; };
  clock.advance_ms(3600 * 1000);
  EXPECT_EQ(total_now(), 1000u);
  EXPECT_EQ(refreshes, 2);
  u64 t = 0, f = 0;
  get_statfs_cache_size(cache, &t, &f);
  EXPECT_EQ(t, 1000u);
}

}  // namespace

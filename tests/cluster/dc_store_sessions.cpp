// What a metadata store keeps so that the mounts of one run are told apart from those of the
// runs before it: client ids that never come again after a reopen (above every client whose
// answer a store of an older run kept), and a run number that grows with every open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "devcluster/dc_meta_store.h"

namespace {

using devcluster::meta_store;

struct DcStoreSessions : ::testing::Test {
  std::string path = ::testing::TempDir() + "dc-sessions-" + std::to_string(getpid()) + ".sqlite";
  meta_store st;
  void SetUp() override { clear(); }
  void TearDown() override {
    st.close();
    clear();
  }
  void clear() {
    for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path + ext);
  }
  void open() {
    std::string err;
    ASSERT_TRUE(st.open(path, 1, 0755, &err)) << err;
  }
};

TEST_F(DcStoreSessions, ClientIdsAndRunsNeverComeAgainAfterAReopen) {
  uint32_t last = 0;
  uint64_t run = 0;
  for (int open_no = 0; open_no < 3; open_no++) {
    ASSERT_NO_FATAL_FAILURE(open());
    const uint64_t r = st.next_run();
    EXPECT_EQ(r, run + 1);
    run = r;
    for (int i = 0; i < 3; i++) {
      const uint32_t id = st.next_client_id();
      EXPECT_GT(id, std::max(last, 1000u));
      last = id;
    }
    st.close();
  }
}

// A store of a run that gave ids from 1001 on each time, without a counter of them.
TEST_F(DcStoreSessions, AStoreWithoutTheCounterStartsAboveItsKeptAnswers) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(st.answer_put({5000, 77, 2007, {'x'}}, 16));
  EXPECT_GT(st.next_client_id(), 5000u);
}

}  // namespace

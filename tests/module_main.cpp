// The main of the test programs that run module code: the module is loaded once before the first
// test and unloaded once after the last, as the host loads it once for all its mounts, so that
// tests share the process-wide pools, caches and poll file instead of making their own.
#include <gtest/gtest.h>

#include "source/main/main.h"

namespace {

class module_environment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(init_module(), 0) << "the module did not load"; }
  void TearDown() override { cleanup_module(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new module_environment);
  return RUN_ALL_TESTS();
}

// The simulator checks every kernel array index: an access outside its array
// ends the run with the index and the array's bounds.
#define TX4_KERNEL_INDEX_CHECKS
#include "gpu/kernels/Portability.h"

#include <gtest/gtest.h>

namespace {

TEST(KernelIndexCheckDeathTest, AnIndexOutsideItsArrayEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(TX4_INDEX(3, 4), 3);
  EXPECT_DEATH(TX4_INDEX(-1, 4), "index -1 outside 0..3");
  EXPECT_DEATH(TX4_INDEX(4, 4), "index 4 outside 0..3");
}

}  // namespace

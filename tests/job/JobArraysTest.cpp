/*
 * Checks how job arrays are created, released and counted against a memory budget. The ALLOCATE
 * routines fill members of a JobArrays, and RELEASEJOBARRAYS empties them again so that the same
 * object can be allocated anew. The byte counter and the refusal hook live outside any one
 * JobArrays, so the tests compare the counter with a starting value and clear the hook after use.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/JobArrays.h"
#include "job/JobArrayAllocation.h"

namespace tx4 {
namespace {

JobArraySizes sizes(int rows, int staticColumns, int wells, int coefficients) {
  JobArraySizes s;
  s.rows = rows;
  s.staticColumns = staticColumns;
  s.wells = wells;
  s.coefficients = coefficients;
  return s;
}

TEST(JobArrays, SampleArraysHaveTheirShapesAndStaticDataOnlyWithStaticColumns) {
  JobArrays a;
  ASSERT_TRUE(ALLOCATESAMPLEARRAYS(a, 10, sizes(5, 0, 2, 10)));
  EXPECT_EQ(a.DDCSAMPDATA.rows(), 5u);
  EXPECT_EQ(a.DDCSAMPDATA.cols(), 10u);
  EXPECT_EQ(a.IICWELLINFO.size(), 10u);
  EXPECT_EQ(a.DDCSAMPAVG.size(), 5u);
  EXPECT_FALSE(a.DDCSTCDATA.exists());
  a.DDCSAMPDATA(2, 3) = 7.0;  // first index fastest
  // Indices start at 1, so element (2, 3) with five rows lies at (2 - 1) + (3 - 1) * 5 = 11.
  EXPECT_EQ(a.DDCSAMPDATA.data()[1 + 2 * 5], 7.0);
  RELEASEJOBARRAYS(a);
  ASSERT_TRUE(ALLOCATESAMPLEARRAYS(a, 4, sizes(5, 3, 1, 10)));
  EXPECT_EQ(a.DDCSTCDATA.size(), 12u);
}

TEST(JobArrays, ZeroOrNegativeCapacityGivesEmptyArrays) {
  JobArrays a;
  EXPECT_TRUE(ALLOCATESAMPLEARRAYS(a, 0, sizes(5, 0, 1, 1)));
  EXPECT_EQ(a.DDCSAMPDATA.size(), 0u);
  RELEASEJOBARRAYS(a);
  EXPECT_TRUE(ALLOCATESAMPLEARRAYS(a, -9, sizes(5, 0, -1, 1)));
  EXPECT_EQ(a.IICWELLINFO.size(), 0u);
}

TEST(JobArrays, CreatingTwiceFailsAndReleaseLeavesNothing) {
  JobArrays a;
  ASSERT_TRUE(ALLOCATECOEFFICIENTARRAYS(a, sizes(1, 0, 1, 6)));
  EXPECT_FALSE(ALLOCATECOEFFICIENTARRAYS(a, sizes(1, 0, 1, 6)));
  RELEASEJOBARRAYS(a);
  EXPECT_FALSE(a.anyExists());
  EXPECT_TRUE(ALLOCATECOEFFICIENTARRAYS(a, sizes(1, 0, 1, 6)));
}

TEST(JobArrays, OversizedRequestFailsInsteadOfOverflowing) {
  JobArrays a;
  // Half the 64-bit maximum times 63 rows passes 2^64, so an unchecked product would wrap to a
  // smaller size.
  EXPECT_FALSE(ALLOCATESAMPLEARRAYS(a, std::numeric_limits<std::int64_t>::max() / 2, sizes(63, 0, 1, 1)));
  RELEASEJOBARRAYS(a);
  EXPECT_FALSE(a.anyExists());
}

TEST(JobArrays, ArraysBeyondTheMemoryBudgetAreRefusedAndBytesAreAccounted) {
  const std::uint64_t before = jobArrayBytesInUse();
  {
    JobArray<double> a;
    ASSERT_TRUE(a.create(10, 3));
    EXPECT_EQ(jobArrayBytesInUse(), before + 240);
    // The move hands over the 240 bytes (10 * 3 doubles of 8), so they stay counted once and are
    // given back once when the scope ends.
    JobArray<double> moved(std::move(a));
    EXPECT_EQ(jobArrayBytesInUse(), before + 240);
    // One element more than the whole budget holds, so the request is refused whatever is already
    // in use.
    const auto tooMany = static_cast<std::int64_t>(jobArrayByteBudget() / sizeof(double) + 1);
    JobArray<double> huge;
    EXPECT_FALSE(huge.create(tooMany));
    EXPECT_FALSE(huge.exists());
  }
  EXPECT_EQ(jobArrayBytesInUse(), before);

  JobArrays arrays;
  JobArraySizes sizes;
  sizes.rows = 4;
  EXPECT_FALSE(ALLOCATESAMPLEARRAYS(arrays, std::int64_t{1} << 40, sizes));
  EXPECT_FALSE(arrays.DDCSAMPMIN.exists()) << "nothing is created for a request that cannot fit";
}

TEST(JobArrays, TimeDepthArraysUseTheLargerExtentForSplines) {
  JobArrays a;
  a.NNCMAXDPTHSAMPS = 40;
  a.NNCMAXTRACELEN = 25;
  ASSERT_TRUE(ALLOCATETIMEDEPTHARRAYS(a));
  EXPECT_EQ(a.NNCSPLNEXTENT, 40);
  // Eight values per sample: 8 * 40 = 320 here, and 8 * 25 = 200 for the trace length below.
  EXPECT_EQ(a.DDCWELLIND.size(), 320u);
  EXPECT_EQ(a.DDCWELLINT.size(), 200u);
  EXPECT_EQ(a.DDCSPLNBUFF.size(), 40u);
}

TEST(JobArrays, RefusalSeamFailsTheNamedRoutineOnly) {
  setAllocationRefusal([](std::string_view routine) { return routine == "ALLOCATEWEIGHTSETS"; });
  JobArrays a;
  EXPECT_TRUE(ALLOCATECOEFFICIENTARRAYS(a, sizes(1, 0, 1, 2)));
  EXPECT_FALSE(ALLOCATEWEIGHTSETS(a, sizes(1, 0, 1, 2)));
  // The hook outlasts this test unless it is cleared. The checks before this line are EXPECT, so a
  // failure there still gets here.
  setAllocationRefusal(nullptr);
  EXPECT_TRUE(ALLOCATEWEIGHTSETS(a, sizes(1, 0, 1, 2)));
}

}  // namespace
}  // namespace tx4
